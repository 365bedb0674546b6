// SPDX-License-Identifier: Apache-2.0
// The runner: selects checks from a registry by the command line, runs them on a pool of
// threads of its own, reports each result and a summary, and returns the exit status.
//
// Thread safety: run_checks may be called from one thread at a time; while it runs it redirects
// std::cout and std::cerr so that each check's output is captured on the check's own thread.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "harness/check.hpp"

namespace harness {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 101;

// Runs the checks of `registry` (sorted by name) as `args` asks; args[0] is the program name.
// Returns kExitSuccess when every check that ran passed (or for --help, --version, --list),
// kExitFailure when any failed, the command line was rejected or a report could not be
// written. The console report goes to `out`, errors to `err`. A check that runs past
// --timeout ends the process (status kExitFailure) once the reports are finished.
int run_checks(std::span<const CheckDescriptor> registry, std::span<const std::string> args,
               std::ostream& out, std::ostream& err);

// As above, reporting to std::cout and std::cerr.
int run_checks(std::span<const CheckDescriptor> registry, std::span<const std::string> args);

// The whole of a self-check executable's main. As run_checks, reporting to file descriptors 1
// and 2 themselves, and besides:
// - what checks write to descriptors 1 and 2 (printf, write) is captured into their records;
// - a report that cannot be written (a closed pipe, a full disk) is an error, not SIGPIPE;
// - a check that crashes (SIGSEGV, SIGABRT, ...) ends the process with status kExitFailure
//   once every report names the checks that were running.
int run_main(std::span<const CheckDescriptor> registry, std::span<const std::string> args);

}  // namespace harness

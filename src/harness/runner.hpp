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
// kExitFailure when any failed or the command line was rejected. The report goes to `out`,
// command-line errors to `err`.
int run_checks(std::span<const CheckDescriptor> registry, std::span<const std::string> args,
               std::ostream& out, std::ostream& err);

// As above, reporting to std::cout and std::cerr.
int run_checks(std::span<const CheckDescriptor> registry, std::span<const std::string> args);

}  // namespace harness

// SPDX-License-Identifier: Apache-2.0
// Runs a program as a child process the way an operator, a script or CI would: arguments,
// standard input, environment, working directory, the CPUs it may use, optionally another user,
// and where its standard output goes (captured, a file, a closed pipe, a terminal); captures both
// outputs and how it ended. Every run is bounded: a child still running at its time limit is
// killed and reported so. The Child that does it is the system's own (process_posix.hpp,
// process_windows.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/platform.hpp"
#include "support/self_child.hpp"

namespace perch_test {

using SteadyClock = std::chrono::steady_clock;

struct User {
  unsigned uid;  // uid_t and gid_t
  unsigned gid;
};

// The program a run starts when it names none: perch-spool, in the test executables that run it
// (they define PERCH_SPOOL_EXE).
#ifdef PERCH_SPOOL_EXE
inline constexpr const char* kDefaultProgram = PERCH_SPOOL_EXE;
#else
inline constexpr const char* kDefaultProgram = "";
#endif

// Where standard output goes when no stdout_file is named.
enum class Stdout {
  capture,      // a pipe we read
  closed_pipe,  // a pipe whose reader is gone before the child starts: every write fails
  terminal,     // a pseudo-terminal we read (isatty holds), in a session of the child's own;
                // POSIX only: Windows has no pseudo-terminal to hand a child
};

struct ProcessRun {
  std::vector<std::string> args{};            // after the program name
  std::optional<std::string> input{};         // standard input; none: /dev/null
  std::vector<std::string> env{};             // NAME=VALUE entries added to (or replacing) ours
  std::vector<std::string> unset_env{};       // names taken out of ours
  std::optional<User> user{};                 // run as this user (needs root; POSIX only)
  std::filesystem::path cwd{};                // empty: ours
  std::vector<int> cpus{};                    // the CPUs it may run on; empty: as we may
  Stdout stdout_to = Stdout::capture;         // when stdout_file is empty
  std::filesystem::path stdout_file{};        // empty: stdout_to; otherwise opened for writing
  bool append_stdout = false;                 // stdout_file is appended to instead of emptied
  std::optional<std::size_t> stdout_bytes{};  // captured: read this much, then close (head -c)
  std::optional<std::uint64_t> file_size_limit{};  // RLIMIT_FSIZE in bytes (ulimit -f), SIGXFSZ
                                                   // default; POSIX only
  SteadyClock::duration limit = std::chrono::seconds(60);  // then killed (killed_at_limit)
  // Child::interrupt() may be called: on Windows the child gets a console of its own (without a
  // window) instead of none, as a console event needs one; POSIX children all take SIGINT.
  bool interruptible = false;
  std::string program = kDefaultProgram;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  bool killed_at_limit = false;  // it was still running at its time limit
  std::string out;               // captured standard output, or what reached the terminal
  std::string err;
  SteadyClock::duration elapsed{};

  // Standard error as it is meant to be for a failure: exactly one line.
  bool one_error_line() const {
    return !err.empty() && err.back() == '\n' && err.find('\n') == err.size() - 1;
  }
  std::string summary() const {
    return "exit " + std::to_string(exit_code) + " signal " + std::to_string(signal) +
           (killed_at_limit ? " (killed at its time limit)" : "") + "\nstdout: " + out +
           "\nstderr: " + err;
  }
};

}  // namespace perch_test

#if defined(_WIN32)
#include "support/process_windows.hpp"
#else
#include "support/process_posix.hpp"
#endif

namespace perch_test {

// Starts the run and waits for it to end.
inline ProcessResult run_process(const ProcessRun& run) { return Child::start(run).finish(); }

// Starts this test executable again as `role` with `argument` (see self_child.hpp), killed once
// `limit` has passed.
inline Child start_role(std::string_view role, std::string_view argument,
                        SteadyClock::duration limit = ProcessRun{}.limit) {
  return Child::start(
      {.env = {role_entry(role, argument)}, .limit = limit, .program = utf8(self_executable())});
}

}  // namespace perch_test

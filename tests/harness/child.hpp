// Runs an executable as a user or CI runs it: its arguments, environment additions, the CPUs it
// may use, and where its standard output goes (a pipe, a closed pipe, a file, a terminal).
// Every wait is bounded: a child still running at the limit is killed and reported so.
// The running is the system's own (child_posix.hpp, child_windows.hpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace perch_test {

enum class Stdout { pipe, closed_pipe, file, terminal };

struct ChildOptions {
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};  // nullopt: unset
  std::vector<int> cpus{};                                                // empty: as the parent
  Stdout out = Stdout::pipe;
  std::string out_path{};  // for Stdout::file
  std::chrono::milliseconds limit{60'000};
};

struct ChildRun {
  int status = -1;  // exit status, or -1 when it did not exit
  int signal = 0;   // the signal that ended it, if one did
  bool killed_at_limit = false;
  std::string out;  // what reached its standard output (pipe or terminal)
  std::string err;
};

}  // namespace perch_test

#if defined(_WIN32)
#include "harness/child_windows.hpp"
#else
#include "harness/child_posix.hpp"
#endif

// SPDX-License-Identifier: Apache-2.0
// A command-line program's side of its console: the arguments as UTF-8 and standard streams
// that carry bytes as they are. One implementation per system (console_posix.cpp,
// console_windows.cpp): on Windows the arguments come from the wide command line (argv is in
// the ANSI code page), the streams are switched to binary (no "\r\n", no end at Ctrl-Z) and the
// console shows UTF-8 while the program runs.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace text {

class Console {
 public:
  Console(int argc, char** argv);
  ~Console();  // puts back what it changed in the console
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // The command line, UTF-8; the program's own name first (on Windows without ".exe").
  const std::vector<std::string>& arguments() const noexcept { return arguments_; }
  // The same as C strings, for parsers that take argc and argv; valid while this lives.
  int argc() const noexcept { return static_cast<int>(pointers_.size()) - 1; }
  char** argv() noexcept { return pointers_.data(); }

 private:
  std::vector<std::string> arguments_;
  std::vector<char*> pointers_;
  [[maybe_unused]] unsigned previous_output_code_page_ = 0;  // Windows: put back on exit
};

// The environment variable `name` (ASCII) as UTF-8, read on Windows as UTF-16 as the arguments
// are (getenv gives it in the ANSI code page); nothing when it is not set.
std::optional<std::string> environment_variable(const char* name);

// A write to a closed pipe or past a file-size limit fails as a write (EPIPE, EFBIG) instead of
// ending the process: SIGPIPE and SIGXFSZ are ignored. Windows has neither signal.
void ignore_write_signals() noexcept;

// One write call of at most `size` bytes to a descriptor: how many were written, or -1 with
// errno set.
std::ptrdiff_t write_some(int fd, const char* data, std::size_t size) noexcept;

// The UTC calendar time of `t` (gmtime_r, gmtime_s); false when there is none.
bool utc_calendar(std::time_t t, std::tm& out) noexcept;

}  // namespace text

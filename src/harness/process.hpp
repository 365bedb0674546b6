// SPDX-License-Identifier: Apache-2.0
// What the harness needs of the process it runs in, when it is the whole of an executable's
// main: descriptor-level output, capture of descriptors 1 and 2, and an ending prepared for a
// fatal signal. Internal to the harness; one implementation per system (process_posix.cpp,
// process_windows.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

// A stream buffer that writes to a descriptor it does not own. A failed write fails the stream
// (the descriptor may be a closed pipe: SIGPIPE is ignored while the harness runs).
class FdBuf final : public std::streambuf {
 public:
  explicit FdBuf(int fd) noexcept : fd_(fd) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  ~FdBuf() override { drain(); }
  FdBuf(const FdBuf&) = delete;
  FdBuf& operator=(const FdBuf&) = delete;

 protected:
  int_type overflow(int_type ch) override;
  int sync() override;

 private:
  bool drain() noexcept;

  int fd_;
  bool failed_ = false;
  std::array<char, 4096> buffer_{};
};

// A descriptor owned and closed on scope exit.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) noexcept : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// A duplicate of `fd` that is not inherited by programs the checks start; throws
// std::system_error.
OwnedFd duplicate(int fd);

// A report file (its name UTF-8), created or emptied, for writing; not inherited. Below 0 when
// it cannot be, with errno set.
OwnedFd create_report_file(const std::string& path);

// While it lives, descriptors 1 and 2 write into an anonymous file, and take() hands out what
// was written. Anything not taken when it ends is passed on to the original descriptor 1.
class DescriptorCapture {
 public:
  DescriptorCapture();  // throws std::system_error
  ~DescriptorCapture();
  DescriptorCapture(const DescriptorCapture&) = delete;
  DescriptorCapture& operator=(const DescriptorCapture&) = delete;

  // What was written since the last take, C streams flushed first.
  std::string take();

 private:
  OwnedFd file_;
  OwnedFd out_;  // the original descriptors, put back at the end
  OwnedFd err_;
  OwnedFd reader_;  // Windows: a handle of its own to read with, whose position no write moves
  std::uint64_t taken_ = 0;
};

// What a fatal signal leaves behind: for each descriptor, text to append (head, each piece,
// tail), and an error line (head, the signal's name, tail) for the error descriptor.
struct CrashPlan {
  struct Ending {
    int fd = -1;
    std::string head;
    std::span<const std::string* const> pieces;
    std::string tail;
  };
  std::vector<Ending> endings;
  int error_fd = -1;
  std::string error_head;
  std::string error_tail;
};

// For the systems' fatal-signal handlers (process_posix.cpp, process_windows.cpp): the first
// caller writes the plan last prepared, `cause` naming what ended the process, and gets the
// status to end with; any later caller gets nothing and must wait for the process to end.
// Async-signal-safe.
std::optional<int> write_crash_ending(std::string_view cause) noexcept;

// While it lives, a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) writes the plan
// last prepared and ends the process with `status`. One at a time per process. On Windows the
// same for an unhandled exception (an access violation reads as SIGSEGV, and so on) and abort().
class FatalSignalGuard {
 public:
  explicit FatalSignalGuard(int status);
  ~FatalSignalGuard();
  FatalSignalGuard(const FatalSignalGuard&) = delete;
  FatalSignalGuard& operator=(const FatalSignalGuard&) = delete;

  void prepare(std::unique_ptr<CrashPlan> plan);

 private:
  static void arm(int status) noexcept;  // the status the handlers end with
  static void disarm() noexcept;         // no plan left to write
  struct Previous;                       // the handlers put back at the end
  std::unique_ptr<CrashPlan> current_;
  std::unique_ptr<Previous> previous_;
};

// Gives the calling thread a stack of its own for signal handlers while it lives, so that a
// check that overflows its stack still reaches the fatal-signal handler.
class AltSignalStack {
 public:
  AltSignalStack();
  ~AltSignalStack();
  AltSignalStack(const AltSignalStack&) = delete;
  AltSignalStack& operator=(const AltSignalStack&) = delete;

 private:
  struct Previous;
  std::unique_ptr<char[]> memory_;
  std::unique_ptr<Previous> previous_;
  bool installed_ = false;
};

// Ignores SIGPIPE while it lives, so that writing to a closed pipe fails as a write (Windows has
// no such signal: there it always does).
class SigpipeIgnored {
 public:
  SigpipeIgnored();
  ~SigpipeIgnored();
  SigpipeIgnored(const SigpipeIgnored&) = delete;
  SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

 private:
  struct Previous;
  std::unique_ptr<Previous> previous_;
};

// The number of CPUs this process may run on (its affinity mask); 0 when unknown.
unsigned usable_cpus() noexcept;

}  // namespace harness

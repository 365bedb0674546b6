// SPDX-License-Identifier: Apache-2.0
// For tests of waiting: a one-shot "go" that another thread or process finds by its name, a
// wake that ends a wait from outside, and a wait run until something ends it from outside.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <perch/common/spool_error.hpp>
#include "common/change_watch.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"

namespace perch_test {

// A one-shot "go" for a thread or another process, which finds it by its name: a named event on
// Windows, a FIFO in `dir` elsewhere (held open for writing here, so that the byte waits for a
// reader that comes late, and a reader sees the end when this side is gone).
class GoSignal {
 public:
  explicit GoSignal(const std::filesystem::path& dir) {
    const std::string unique = std::to_string(perch_test::process_id()) + "-" +
                               std::to_string(reinterpret_cast<std::uintptr_t>(this));
#if defined(_WIN32)
    (void)dir;
    name_ = "perch-wait-test-go-" + unique;
    event_ = ::CreateEventA(nullptr, TRUE, FALSE, name_.c_str());
    if (event_ == nullptr) throw std::runtime_error("CreateEvent " + name_);
#else
    name_ = perch_test::utf8(dir / ("go-" + unique));
    if (::mkfifo(name_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + name_);
    fd_ = ::open(name_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + name_);
#endif
  }
  ~GoSignal() {
#if defined(_WIN32)
    ::CloseHandle(event_);
#else
    ::close(fd_);
    ::unlink(name_.c_str());
#endif
  }
  GoSignal(const GoSignal&) = delete;
  GoSignal& operator=(const GoSignal&) = delete;

  const std::string& name() const { return name_; }

  void signal() const {
#if defined(_WIN32)
    if (::SetEvent(event_) == 0) throw std::runtime_error("SetEvent");
#else
    if (::write(fd_, "x", 1) != 1) throw std::runtime_error("write to " + name_);
#endif
  }

  // In the thread or process told: true once signalled; false when `bound` passed first or the
  // signal cannot be reached.
  static bool await(const std::string& name, std::chrono::milliseconds bound) {
#if defined(_WIN32)
    const HANDLE event = ::OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    if (event == nullptr) return false;
    const bool signalled =
        ::WaitForSingleObject(event, static_cast<DWORD>(bound.count())) == WAIT_OBJECT_0;
    ::CloseHandle(event);
    return signalled;
#else
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    pollfd ready{fd, POLLIN, 0};
    int polled = 0;
    while ((polled = ::poll(&ready, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {
    }
    char c = 0;
    const bool signalled = polled > 0 && ::read(fd, &c, 1) == 1;
    ::close(fd);
    return signalled;
#endif
  }

 private:
  std::string name_;
#if defined(_WIN32)
  HANDLE event_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// What ends a wait from outside, as the system takes it: a pipe's read end, readable once
// signalled (or hung up once its writer is closed), on POSIX; a manual-reset event on Windows.
class Wake {
 public:
  Wake() {
#if defined(_WIN32)
    event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event_ == nullptr) throw std::runtime_error("CreateEvent");
#else
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
#endif
  }
  ~Wake() {
#if defined(_WIN32)
    ::CloseHandle(event_);
#else
    ::close(fds_[0]);
    close_writer();
#endif
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  common::spool::Wake handle() const {
#if defined(_WIN32)
    return event_;
#else
    return fds_[0];
#endif
  }
  void signal() const {
#if defined(_WIN32)
    if (::SetEvent(event_) == 0) throw std::runtime_error("SetEvent");
#else
    if (::write(fds_[1], "x", 1) != 1) throw std::runtime_error("pipe write");
#endif
  }
#if !defined(_WIN32)
  void close_writer() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
#endif

 private:
#if defined(_WIN32)
  HANDLE event_ = nullptr;
#else
  int fds_[2] = {-1, -1};
#endif
};

// How long a wait must have gone on before something outside ends it: a wait that ends by
// itself sooner, with nothing pending, is the fault these tests look for.
inline constexpr std::chrono::milliseconds kStillWaiting{100};

// What a wait ended from outside gave: its result, whether it returned only after `end` was
// called, and what `end` failed with (empty when nothing).
struct EndedLater {
  std::expected<bool, common::spool::SpoolError> result;
  bool after_end;
  std::string failure;
};

// Runs `wait`, and `end` on a thread of its own once the wait has gone on for kStillWaiting
// without returning.
inline EndedLater wait_ended_later(
    const std::function<std::expected<bool, common::spool::SpoolError>()>& wait,
    const std::function<void()>& end) {
  std::promise<void> returned;
  std::atomic<bool> ended{false};
  std::string failure;
  std::thread ender([&, done = returned.get_future()] {
    if (done.wait_for(kStillWaiting) == std::future_status::ready) return;
    ended = true;
    try {
      end();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  auto result = wait();
  const bool after_end = ended;
  returned.set_value();
  ender.join();
  return {std::move(result), after_end, failure};
}

}  // namespace perch_test

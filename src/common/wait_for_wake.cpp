// SPDX-License-Identifier: Apache-2.0
// Waiting on the wake with a timeout, for the polled change counter and the systems without
// file events: poll on a descriptor, or on Windows WaitForSingleObject on a handle.
#include "common/change_watch.hpp"

#include <algorithm>
#include <array>

#ifdef _WIN32
#include <windows.h>

#include "common/windows_error.hpp"
#else
#include <poll.h>

#include <cerrno>
#include <climits>
#endif

namespace common::spool {

#ifdef _WIN32

unsigned long wait_ms(std::chrono::milliseconds left) {
  return static_cast<DWORD>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INFINITE - 1));
}

std::expected<Wake, std::error_code> wake_from_fd(int wake_fd) {
  if (wake_fd < 0) return kNoWake;
  return std::unexpected(std::make_error_code(std::errc::not_supported));
}

std::expected<WaitOutcome, std::error_code> wait_for_wake(Wake wake,
                                                          std::chrono::milliseconds timeout) {
  const auto deadline = deadline_after(timeout);
  for (;;) {
    const DWORD ms = wait_ms(time_left(deadline));
    if (wake == kNoWake) {
      ::Sleep(ms);
    } else {
      const DWORD waited = ::WaitForSingleObject(wake, ms);
      if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return WaitOutcome::woken;
      if (waited == WAIT_FAILED) {
        return std::unexpected(windows_error(::GetLastError()));
      }
    }
    // A wait may end a little before its time, and a long one is cut into several.
    if (std::chrono::steady_clock::now() >= deadline) return WaitOutcome::timed_out;
  }
}

std::expected<WaitOutcome, std::error_code> wait_for_change_or_wake(
    Wake change, Wake wake, std::chrono::milliseconds timeout) {
  if (wake == kNoWake) {
    auto outcome = wait_for_wake(change, timeout);
    if (outcome && *outcome == WaitOutcome::woken) return WaitOutcome::changed;
    return outcome;
  }
  const auto deadline = deadline_after(timeout);
  for (;;) {
    // The wake first: WaitForMultipleObjects names the lowest of those signalled.
    const std::array<HANDLE, 2> handles{wake, change};
    const DWORD waited =
        ::WaitForMultipleObjects(2, handles.data(), FALSE, wait_ms(time_left(deadline)));
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED_0) return WaitOutcome::woken;
    if (waited == WAIT_OBJECT_0 + 1 || waited == WAIT_ABANDONED_0 + 1) {
      return WaitOutcome::changed;
    }
    if (waited == WAIT_FAILED) return std::unexpected(windows_error(::GetLastError()));
    if (std::chrono::steady_clock::now() >= deadline) return WaitOutcome::timed_out;
  }
}

#else

int poll_ms(std::chrono::milliseconds left) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

std::expected<Wake, std::error_code> wake_from_fd(int wake_fd) { return wake_fd; }

std::expected<WaitOutcome, std::error_code> wake_outcome(short revents) {
  if ((revents & POLLNVAL) != 0) {
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  }
  return WaitOutcome::woken;
}

std::expected<WaitOutcome, std::error_code> wait_for_wake(Wake wake_fd,
                                                          std::chrono::milliseconds timeout) {
  const auto deadline = deadline_after(timeout);
  for (;;) {
    pollfd fd{wake_fd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, poll_ms(time_left(deadline)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    if (ready > 0) return wake_outcome(fd.revents);
    // poll takes at most INT_MAX ms: a longer wait is made of several.
    if (std::chrono::steady_clock::now() >= deadline) return WaitOutcome::timed_out;
  }
}

std::expected<WaitOutcome, std::error_code> wait_for_change_or_wake(
    Wake change, Wake wake, std::chrono::milliseconds timeout) {
  const auto deadline = deadline_after(timeout);
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{wake, POLLIN, 0}, pollfd{change, POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), poll_ms(time_left(deadline)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    if (fds[0].revents != 0) return wake_outcome(fds[0].revents);
    if (fds[1].revents != 0) return WaitOutcome::changed;
    if (std::chrono::steady_clock::now() >= deadline) return WaitOutcome::timed_out;
  }
}

#endif

}  // namespace common::spool

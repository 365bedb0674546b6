// SPDX-License-Identifier: Apache-2.0
// Waiting on a descriptor with a timeout, for the polled change counter and the systems without
// file events.
#include "common/change_watch.hpp"

#include <algorithm>
#include <thread>

#ifndef _WIN32
#include <poll.h>

#include <cerrno>
#include <climits>
#endif

namespace common::spool {

std::expected<WaitOutcome, std::error_code> wait_for_wake(int wake_fd,
                                                          std::chrono::milliseconds timeout) {
#ifdef _WIN32
  (void)wake_fd;  // no descriptor to wait on here
  std::this_thread::sleep_for(std::max(timeout, std::chrono::milliseconds(0)));
  return WaitOutcome::timed_out;
#else
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd fd{wake_fd, POLLIN, 0};
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(
        &fd, 1,
        static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return ready == 0 ? WaitOutcome::timed_out : WaitOutcome::woken;
  }
#endif
}

}  // namespace common::spool

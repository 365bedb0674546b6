// SPDX-License-Identifier: Apache-2.0
#include <perch/common/clock.hpp>

#include <time.h>

#include <fmt/format.h>

namespace common::spool {

void detail::throw_clock_before_epoch(double seconds_before) {
  throw ClockBeforeEpoch(fmt::format(
      "System clock before UNIX epoch: the clock reads {} s before 1970-01-01 00:00:00 UTC",
      seconds_before));
}

namespace {

// Not std::chrono::system_clock::now(): its count of nanoseconds since 1970 overflows after
// 2262-04-11. The kernel keeps seconds and nanoseconds apart.
timespec wall_clock() {
  timespec now{};
  (void)::clock_gettime(CLOCK_REALTIME, &now);  // cannot fail for this clock
  if (now.tv_sec < 0) {
    detail::throw_clock_before_epoch(
        -(static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9));
  }
  return now;
}

}  // namespace

std::int64_t now_secs() { return static_cast<std::int64_t>(wall_clock().tv_sec); }

UnixMillis now_millis() {
  const timespec now = wall_clock();
  return UnixMillis(std::chrono::milliseconds(static_cast<std::int64_t>(now.tv_sec) * 1000 +
                                              now.tv_nsec / 1'000'000));
}

}  // namespace common::spool

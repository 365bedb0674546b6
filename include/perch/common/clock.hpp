// SPDX-License-Identifier: Apache-2.0
// The spool's clock: Unix seconds from the system's wall clock, the fraction dropped.
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace common::spool {

// Thrown when the wall clock reads earlier than 1970-01-01 00:00:00 UTC. It has no error value
// of its own: such a clock stops whatever operation asked for the time.
class ClockBeforeEpoch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
[[noreturn]] void throw_clock_before_epoch(double seconds_before);
}  // namespace detail

// Whole seconds from the epoch to `t`, truncated; throws ClockBeforeEpoch for a time before it.
// Any precision will do: std::chrono::sys_seconds reaches years that system_clock's own
// nanoseconds cannot (past 2262-04-11).
template <typename Duration>
std::int64_t unix_seconds(std::chrono::sys_time<Duration> t) {
  const auto since_epoch = t.time_since_epoch();
  if (since_epoch < Duration::zero()) {
    detail::throw_clock_before_epoch(std::chrono::duration<double>(-since_epoch).count());
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

// unix_seconds of the current wall-clock time, read as the system keeps it (whole seconds and
// nanoseconds apart), so it is right for any time the system clock can show.
std::int64_t now_secs();

// A wall-clock time to the millisecond, as leases and delays are kept.
using UnixMillis = std::chrono::sys_time<std::chrono::milliseconds>;

// The wall clock now, to the millisecond; throws ClockBeforeEpoch as now_secs does.
UnixMillis now_millis();

// A clock a Spool reads instead of the system's (SpoolOptions::clock), for tests that move time
// themselves. It must not run backwards by much: a lease judged against it would end early.
using WallClock = std::function<UnixMillis()>;

}  // namespace common::spool

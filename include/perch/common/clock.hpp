// The spool's clock: Unix seconds from the system's wall clock, the fraction dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace common::spool {

// Thrown when the wall clock reads earlier than 1970-01-01 00:00:00 UTC. It has no error value
// of its own: such a clock stops whatever operation asked for the time.
class ClockBeforeEpoch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whole seconds from the epoch to `t`, truncated; throws ClockBeforeEpoch for a time before it.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

// unix_seconds of the current wall-clock time.
inline std::int64_t now_secs() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace common::spool

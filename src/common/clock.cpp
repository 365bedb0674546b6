#include <perch/common/clock.hpp>

#include <chrono>

#include <fmt/format.h>

namespace common::spool {

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto since_epoch = t.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    const auto before = std::chrono::duration<double>(-since_epoch).count();
    throw ClockBeforeEpoch(fmt::format(
        "System clock before UNIX epoch: the clock reads {} s before 1970-01-01 00:00:00 UTC",
        before));
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace common::spool

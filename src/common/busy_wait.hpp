// SPDX-License-Identifier: Apache-2.0
// How a Spool's connection waits for a lock another connection holds: tried again after pauses of
// tens of microseconds, growing to at most a millisecond, until the busy timeout has passed on the
// steady clock. The engine's own wait sleeps 1, 2, 5, 10 ... and then 100 ms between tries, so a
// connection that meets a commit of a few hundred microseconds sleeps far past its end, and a
// writer that writes again at once keeps the lock from the sleepers for seconds.
#pragma once

#include <chrono>
#include <cstdint>

struct sqlite3;

namespace common::spool {

class BusyWait {
 public:
  explicit BusyWait(std::chrono::milliseconds timeout) noexcept : timeout_(timeout) {}
  BusyWait(const BusyWait&) = delete;
  BusyWait& operator=(const BusyWait&) = delete;

  // Makes this the busy handler of `db`, in place of the engine's timeout; this object must
  // outlive the connection, or be replaced on it first.
  void install(sqlite3* db) noexcept;

  // 0 or less: a lock that is held fails at once.
  void set_timeout(std::chrono::milliseconds timeout) noexcept { timeout_ = timeout; }
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }

  // The pause before try `tries` + 1 of one wait, jitter left out.
  static std::chrono::microseconds pause_before(int tries) noexcept;

 private:
  static int retry(void* self, int tries) noexcept;

  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point started_{};
  std::uint32_t jitter_ = 0x9e3779b9u;  // spreads the tries of connections that wait together
};

}  // namespace common::spool

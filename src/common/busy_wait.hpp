// SPDX-License-Identifier: Apache-2.0
// How a Spool's connection waits for a lock another connection holds: tried again after pauses of
// tens of microseconds, growing to at most a quarter of a millisecond, until the busy timeout has
// passed on the steady clock. The engine's own wait sleeps 1, 2, 5, 10 ... and then 100 ms between
// tries, so a connection that meets a commit of a few hundred microseconds sleeps far past its end,
// and a writer that writes again at once keeps the lock from the sleepers for seconds.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/write_lane.hpp"

struct sqlite3;

namespace common::spool {

class BusyWait {
 public:
  // How long a writer lets a lane holder go first at most. A holder is served within a few
  // commits; anyone who may read the perch's directory can take the flock, and must not stall the
  // writers for longer than this.
  static constexpr std::chrono::milliseconds kLongestDeference{200};

  explicit BusyWait(std::chrono::milliseconds timeout) noexcept : timeout_(timeout) {}
  BusyWait(const BusyWait&) = delete;
  BusyWait& operator=(const BusyWait&) = delete;

  // Makes this the busy handler of `db`, in place of the engine's timeout, with `lane` (may be
  // null) for the connections of this library that wait long; both must outlive the connection.
  void install(sqlite3* db, WriteLane* lane) noexcept;

  // Around every statement that may take the write lock: before it, a connection that has
  // waited long and holds the lane goes first (waited for up to the busy timeout); after it,
  // the lane this connection claimed while waiting is let go.
  // Only a wait within a turn claims the lane, so that a read that waited long never keeps it.
  // `let_first` false: the caller lets a connection due first go on its own.
  class Turn {
   public:
    explicit Turn(BusyWait& wait, bool let_first = true) noexcept : wait_(wait) {
      if (let_first) wait.let_waiter_first();
      wait.in_turn_ = true;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      wait_.in_turn_ = false;
      wait_.end_wait();
    }

   private:
    BusyWait& wait_;
  };

  // For a caller that waits in its own way: whether a connection that has waited long is due
  // first, and the claim this one makes once it has waited `waited`.
  [[nodiscard]] bool another_is_due() const noexcept;
  void claim_after(std::chrono::steady_clock::duration waited) noexcept;

  // 0 or less: a lock that is held fails at once.
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }

  // Sleeps the pause before try `tries` + 1 of a wait (counted from 0), at most `at_most`: a step
  // doubling from tens of microseconds to a quarter of a millisecond, a random half to the whole.
  void pause(int tries, std::chrono::steady_clock::duration at_most) noexcept;

  // For its life the connection's waits fail at once, for a caller that waits in its own way.
  class NoWait {
   public:
    explicit NoWait(BusyWait& wait) noexcept : wait_(wait), kept_(wait.timeout_) {
      wait.timeout_ = std::chrono::milliseconds(0);
    }
    NoWait(const NoWait&) = delete;
    NoWait& operator=(const NoWait&) = delete;
    ~NoWait() { wait_.timeout_ = kept_; }

   private:
    BusyWait& wait_;
    std::chrono::milliseconds kept_;
  };

 private:
  static int retry(void* self, int tries) noexcept;
  void let_waiter_first() noexcept;
  void end_wait() noexcept;  // lets go of the lane this connection claimed

  std::chrono::milliseconds timeout_;
  WriteLane* lane_ = nullptr;
  bool in_turn_ = false;
  std::chrono::steady_clock::time_point started_{};
  std::uint32_t jitter_ = 0x9e3779b9u;  // spreads the tries of connections that wait together
};

}  // namespace common::spool

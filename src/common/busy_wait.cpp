// SPDX-License-Identifier: Apache-2.0
#include "common/busy_wait.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

namespace common::spool {
namespace {

// A commit at normal durability holds the write lock for tens of microseconds, one that syncs
// for a millisecond or more: the first tries come soon, later ones no further apart than a
// quarter of that. Longer steps let connections that came later take the lock again and again
// from one that has waited long; shorter ones cost the waiters more than they gain.
constexpr std::chrono::microseconds kFirstPause{20};
constexpr std::chrono::microseconds kLongestPause{250};
// A wait this long claims the lane: past some ten commits at full durability, and far past what
// any wait at normal durability comes to while the lane is not needed.
constexpr std::chrono::milliseconds kDueAfter{20};

}  // namespace

void BusyWait::install(sqlite3* db, WriteLane* lane) noexcept {
  lane_ = lane;
  (void)sqlite3_busy_handler(db, &BusyWait::retry, this);
  // Seeded apart per connection, so that waiters that met the same lock do not try in step.
  jitter_ ^= static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this) >> 4);
}

void BusyWait::pause(int tries, std::chrono::steady_clock::duration at_most) noexcept {
  const auto step = std::min(kFirstPause * (1 << std::clamp(tries, 0, 6)), kLongestPause);
  // xorshift, for the random part of the step.
  jitter_ ^= jitter_ << 13;
  jitter_ ^= jitter_ >> 17;
  jitter_ ^= jitter_ << 5;
  const auto pause = step / 2 + std::chrono::microseconds(jitter_ % (step.count() / 2 + 1));
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, at_most));
}

bool BusyWait::another_is_due() const noexcept {
  return lane_ != nullptr && lane_->taken_by_another();
}

void BusyWait::claim_after(std::chrono::steady_clock::duration waited) noexcept {
  if (lane_ != nullptr && in_turn_ && waited >= kDueAfter) (void)lane_->claim();
}

void BusyWait::end_wait() noexcept {
  if (lane_ != nullptr) lane_->release();
}

void BusyWait::let_waiter_first() noexcept {
  if (!another_is_due()) return;
  const auto started = std::chrono::steady_clock::now();
  const auto bound = std::min<std::chrono::steady_clock::duration>(timeout_, kLongestDeference);
  for (int tries = 0;; ++tries) {
    const auto waited = std::chrono::steady_clock::now() - started;
    // Past the bound the statement tries, and waits for the lock, as it would have.
    if (waited >= bound) return;
    pause(tries, bound - waited);
    if (!another_is_due()) return;
  }
}

int BusyWait::retry(void* self, int tries) noexcept {
  auto& wait = *static_cast<BusyWait*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) wait.started_ = now;  // the engine counts from 0 for each wait
  const auto waited = now - wait.started_;
  if (waited >= wait.timeout_) return 0;
  wait.claim_after(waited);
  wait.pause(tries, wait.timeout_ - waited);
  return 1;
}

}  // namespace common::spool

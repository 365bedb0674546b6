// SPDX-License-Identifier: Apache-2.0
// WakeSignal: readable exactly while raised, also with raise() and clear() racing on two threads.
// Each race runs a bounded number of rounds, the two threads meeting at a barrier around each.
#include <poll.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/wake_signal.hpp"

namespace {

namespace spool = common::spool;

constexpr int kRounds = 20'000;

bool readable(const spool::WakeSignal& signal) {
  pollfd fd{signal.handle(), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
}

spool::WakeSignal made() {
  auto signal = spool::WakeSignal::make();
  if (!signal) throw std::system_error(signal.error());
  return std::move(*signal);
}

TEST(WakeSignal, ReadableFromTheFirstRaiseUntilClear) {
  auto signal = made();
  EXPECT_FALSE(readable(signal));
  EXPECT_FALSE(signal.clear());
  signal.raise();
  signal.raise();
  EXPECT_TRUE(signal.raised());
  EXPECT_TRUE(readable(signal));
  EXPECT_TRUE(signal.clear());
  EXPECT_FALSE(signal.raised());
  EXPECT_FALSE(readable(signal)) << "one clear() undoes any number of raises";
  EXPECT_FALSE(signal.clear());
  // Moved, it is the same signal.
  signal.raise();
  spool::WakeSignal moved = std::move(signal);
  EXPECT_TRUE(readable(moved));
  EXPECT_TRUE(moved.clear());
  EXPECT_FALSE(readable(moved));
}

// A reader that sees the descriptor readable and clears it leaves it unreadable: the raise that
// made it readable is over as far as clear() is concerned, even while raise() has not returned.
TEST(WakeSignal, AClearAfterTheDescriptorIsSeenReadableLeavesItUnreadable) {
  auto signal = made();
  std::barrier meet(2);
  int stuck = 0;
  int left_readable = 0;
  std::thread raiser([&] {
    for (int round = 0; round < kRounds; ++round) {
      meet.arrive_and_wait();
      signal.raise();
      meet.arrive_and_wait();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    meet.arrive_and_wait();
    pollfd fd{signal.handle(), POLLIN, 0};
    if (::poll(&fd, 1, 20'000) != 1) ++stuck;
    (void)signal.clear();
    if (readable(signal)) ++left_readable;
    meet.arrive_and_wait();
    // The raise is over here: what it left is cleared for the next round.
    (void)signal.clear();
  }
  raiser.join();
  EXPECT_EQ(stuck, 0) << "rounds whose raise never made the descriptor readable";
  EXPECT_EQ(left_readable, 0) << "rounds of " << kRounds << " left readable after a clear()";
}

// raise() and clear() at once: once both are over, the descriptor is readable exactly when the
// flag says raised, whichever came first.
TEST(WakeSignal, ARaceOfRaiseAndClearLeavesFlagAndDescriptorAgreeing) {
  auto signal = made();
  std::barrier meet(2);
  std::atomic<int> disagreed{0};
  int raised_rounds = 0;
  std::thread raiser([&] {
    for (int round = 0; round < kRounds; ++round) {
      meet.arrive_and_wait();
      signal.raise();
      meet.arrive_and_wait();
      meet.arrive_and_wait();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) signal.raise();  // half the rounds start raised
    meet.arrive_and_wait();
    (void)signal.clear();
    meet.arrive_and_wait();
    if (readable(signal) != signal.raised()) disagreed.fetch_add(1);
    if (signal.raised()) ++raised_rounds;
    (void)signal.clear();
    meet.arrive_and_wait();
  }
  raiser.join();
  EXPECT_EQ(disagreed.load(), 0) << "of " << kRounds << " rounds";
  // Both orders were seen (else the race was not run): printed, as it depends on the scheduler.
  std::cout << raised_rounds << " of " << kRounds << " rounds ended raised\n";
}

}  // namespace

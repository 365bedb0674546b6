// SPDX-License-Identifier: Apache-2.0
// wait_pending on the real clock ends when a lease runs out or a delayed message falls due, the
// lease or the send made by this Spool, another one, or another process; never before that
// moment. The other processes are this executable started again in a role.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/clock.hpp>
#include <perch/common/lease.hpp>
#include <perch/common/spool_handle.hpp>
#include "support/expected.hpp"
#include "support/lease_view.hpp"
#include "support/process.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using namespace std::chrono_literals;
using perch_test::millis_of;
using perch_test::ok;
using perch_test::shown_leased;
using perch_test::TempDir;

// Long enough never to be reached when the wake works; a missed wake shows as a false.
constexpr auto kBound = 20s;
// Short, so the suite stays fast; nothing is asserted of how soon after it a wait ends.
constexpr auto kShort = 150ms;
// A child process may take longer than kShort to start: its lease must outlast that, so that
// the parent's wait still has something to wait for (the test holds either way).
constexpr auto kChildLease = 600ms;

struct Mode {
  const char* name;
  bool poll_for_changes;
};
constexpr Mode kModes[] = {{"file watch", false}, {"change counter", true}};

// Who waits: the Spool that leased or sent, another one, or a read-only one (which asks the
// change counter whatever the mode).
struct Waiter {
  const char* name;
  bool same;
  bool read_only;
};
constexpr Waiter kWaiters[] = {{"the same Spool", true, false},
                               {"another Spool", false, false},
                               {"a read-only Spool", false, true}};

spool::Spool open_in(const fs::path& root, const Mode& mode, bool read_only = false) {
  spool::SpoolOptions options;
  options.poll_for_changes = mode.poll_for_changes;
  options.read_only = read_only;
  return ok(spool::Spool::open("p", root, options));
}

std::string shown(const std::expected<bool, spool::SpoolError>& result) {
  if (!result) return "error: " + result.error().describe();
  return *result ? "pending" : "nothing";
}

// "lease:ROOT|MS" leases one message for MS ms and writes "TOKEN ENDS_MS"; "delayed:ROOT|MS"
// sends "later" delayed by MS ms and writes "ID DUE_MS". Both then end.
const perch_test::Role lease_role("lease", [](const std::string& argument) {
  const auto f = perch_test::role_fields(argument);
  if (f.size() != 2) return 2;
  auto s = spool::Spool::open("p", perch_test::utf8_path(f[0]));
  if (!s) return 3;
  const auto leased = s->lease(1, std::chrono::milliseconds(std::stoll(f[1])));
  if (!leased || leased->size() != 1) return 4;
  perch_test::write_raw(1, to_string((*leased)[0].token) + " " +
                               std::to_string(millis_of((*leased)[0].lease_ends)) + "\n");
  return 0;
});

const perch_test::Role delayed_role("delayed", [](const std::string& argument) {
  const auto f = perch_test::role_fields(argument);
  if (f.size() != 2) return 2;
  auto s = spool::Spool::open("p", perch_test::utf8_path(f[0]));
  if (!s) return 3;
  const auto id =
      s->send("", "later", {.delay = std::chrono::milliseconds(std::stoll(f[1])), .headers = {}});
  if (!id) return 4;
  const auto states = s->peek_states();
  if (!states || states->size() != 1 || !(*states)[0].until) return 5;
  perch_test::write_raw(
      1, std::to_string(*id) + " " + std::to_string(millis_of(*(*states)[0].until)) + "\n");
  return 0;
});

// What a role wrote: its two fields, after it ended well.
std::vector<std::string> role_output(perch_test::Child& child) {
  const auto ended = child.finish();
  EXPECT_EQ(ended.exit_code, 0) << ended.summary();
  std::istringstream in(ended.out);
  std::string first, second;
  in >> first >> second;
  return {first, second};
}

TEST(LeaseWait, EndsWhenALeaseRunsOutNeverBefore) {
  for (const Mode& mode : kModes) {
    for (const Waiter who : kWaiters) {
      SCOPED_TRACE(std::string(mode.name) + ", " + who.name);
      const TempDir root;
      auto leaser = open_in(root.path(), mode);
      auto other = open_in(root.path(), mode, who.read_only);
      spool::Spool& waiter = who.same ? leaser : other;
      (void)ok(leaser.send("", "work"));
      const auto leased = ok(leaser.lease(1, kShort));
      ASSERT_EQ(leased.size(), 1u);
      EXPECT_EQ(shown(waiter.wait_pending(kBound)), "pending");
      EXPECT_GE(spool::now_millis(), leased[0].lease_ends) << "woken before the lease ran out";
      EXPECT_EQ(shown_leased(ok(leaser.lease(1, 1min))), "1/a2/l2");
    }
  }
}

TEST(LeaseWait, EndsWhenADelayedMessageFallsDueNeverBefore) {
  for (const Mode& mode : kModes) {
    for (const Waiter who : kWaiters) {
      SCOPED_TRACE(std::string(mode.name) + ", " + who.name);
      const TempDir root;
      auto sender = open_in(root.path(), mode);
      auto other = open_in(root.path(), mode, who.read_only);
      spool::Spool& waiter = who.same ? sender : other;
      (void)ok(sender.send("", "later", {.delay = kShort, .headers = {}}));
      const auto states = ok(sender.peek_states());
      ASSERT_EQ(states.size(), 1u);
      ASSERT_TRUE(states[0].until);
      EXPECT_EQ(shown(waiter.wait_pending(kBound)), "pending");
      EXPECT_GE(spool::now_millis(), *states[0].until) << "woken before the message was due";
      EXPECT_EQ(shown_leased(ok(sender.lease(1, 1min))), "1/a1/l1");
    }
  }
}

// While nothing is due within the timeout, a wait sees nothing.
TEST(LeaseWait, NothingDueIsNothingPending) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const TempDir root;
    auto s = open_in(root.path(), mode);
    (void)ok(s.send("", "held"));
    (void)ok(s.lease(1, 1h));
    (void)ok(s.send("", "later", {.delay = 1h, .headers = {}}));
    EXPECT_EQ(shown(s.wait_pending(0ms)), "nothing");
    EXPECT_EQ(shown(s.wait_pending(30ms)), "nothing");
  }
}

TEST(LeaseWait, ALeaseTakenInAnotherProcessRunsOut) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const TempDir root;
    auto waiter = open_in(root.path(), mode);
    (void)ok(waiter.send("", "work"));
    ASSERT_EQ(shown(waiter.wait_pending(0ms)), "pending");
    auto child = perch_test::start_role(
        "lease", perch_test::utf8(root.path()) + "|" + std::to_string(kChildLease.count()));
    const auto out = role_output(child);
    ASSERT_EQ(out[0], "1.1");
    const std::int64_t ends = std::stoll(out[1]);
    EXPECT_EQ(shown(waiter.wait_pending(kBound)), "pending");
    EXPECT_GE(millis_of(spool::now_millis()), ends) << "woken before the lease ran out";
    EXPECT_EQ(shown_leased(ok(waiter.lease(1, 1min))), "1/a2/l2");
  }
}

// The wait is under way when the other process sends: its commit wakes the wait, which finds
// the message not due yet and waits on until it is.
TEST(LeaseWait, ADelayedSendOfAnotherProcessFallsDueDuringTheWait) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const TempDir root;
    auto waiter = open_in(root.path(), mode);
    ASSERT_EQ(shown(waiter.wait_pending(0ms)), "nothing");
    auto child = perch_test::start_role(
        "delayed", perch_test::utf8(root.path()) + "|" + std::to_string(kShort.count()));
    EXPECT_EQ(shown(waiter.wait_pending(kBound)), "pending");
    const auto after = millis_of(spool::now_millis());
    const auto out = role_output(child);
    ASSERT_EQ(out[0], "1");
    EXPECT_GE(after, std::stoll(out[1])) << "woken before the message was due";
    EXPECT_EQ(shown_leased(ok(waiter.lease(1, 1min))), "1/a1/l1");
  }
}

}  // namespace

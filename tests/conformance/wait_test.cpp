// SPDX-License-Identifier: Apache-2.0
// Waiting for a message on both homes: a message already there is found at once; a send from
// another Spool, thread or process wakes the wait; the timeout, zero or for ever, and the wake
// descriptor (on Windows the wake handle) end it; a lease that runs out or a delayed message
// that falls due ends it, never before its time. Each runs with the file watch and with the
// change counter, which a file's wait may use; a server's wait hears the server's notifications
// whichever is set. The writers in other processes are this executable started again in a role.
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/clock.hpp>
#include <perch/common/lease.hpp>
#include <perch/common/spool_handle.hpp>
#include "conformance/home.hpp"
#include "support/expected.hpp"
#include "support/lease_view.hpp"
#include "support/process.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_signals.hpp"

namespace perch_conformance {
namespace {

using namespace std::chrono_literals;
using perch_test::GoSignal;
using perch_test::millis_of;
using perch_test::ok;
using perch_test::wait_ended_later;
using perch_test::Wake;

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

spool::Spool open_in(const fs::path& root, const Mode& mode, bool read_only = false) {
  return ok(spool::Spool::open(
      "p", root, {.read_only = read_only, .poll_for_changes = mode.poll_for_changes}));
}

std::string shown(const std::expected<bool, spool::SpoolError>& result) {
  if (!result) return "error: " + result.error().describe();
  return *result ? "pending" : "nothing";
}

// A wait that `wake` should end at once: what it gave, marked when it ran to its timeout instead.
std::string woken_wait(spool::Spool& reader, spool::Wake wake) {
  const auto start = std::chrono::steady_clock::now();
  const auto result = reader.wait_pending(kBound, wake);
  const bool timed_out = std::chrono::steady_clock::now() - start >= kBound;
  return (timed_out ? "not woken: " : "") + shown(result);
}

void send_or_throw(spool::Spool& writer, const std::string& body) {
  (void)ok(writer.send("w", body));
}

// A writer, in a thread or a process: opens the spool, waits for the go when one is named,
// sends `body` and closes.
void write_when_told(const fs::path& root, const Mode& mode, const std::string& go,
                     const std::string& body) {
  auto writer = open_in(root, mode);
  if (!go.empty() && !GoSignal::await(go, kBound)) throw std::runtime_error("not told to send");
  send_or_throw(writer, body);
}

// The writer in a process of its own: this executable started again as
// "writer:ROOT|POLL|GO|BODY", POLL 0 or 1, GO empty for none.
const perch_test::Role writer_role("writer", [](const std::string& argument) {
  const auto f = perch_test::role_fields(argument);
  if (f.size() != 4) return 2;
  try {
    write_when_told(perch_test::utf8_path(f[0]), Mode{"", f[1] == "1"}, f[2], f[3]);
  } catch (const std::exception& e) {
    perch_test::write_raw(2, std::string("writer failed: ") + e.what() + "\n");
    return 1;
  }
  return 0;
});

perch_test::Child start_writer(const fs::path& root, const Mode& mode, const std::string& go,
                               const std::string& body) {
  return perch_test::start_role(
      "writer",
      perch_test::utf8(root) + "|" + (mode.poll_for_changes ? "1" : "0") + "|" + go + "|" + body);
}

// The writer in a thread; what it failed with, empty when it did not.
std::thread start_writer_thread(const fs::path& root, const Mode& mode, const std::string& go,
                                const std::string& body, std::string& failure) {
  return std::thread([=, &failure] {
    try {
      write_when_told(root, mode, go, body);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
}

class Wait : public OnHome {
 protected:
  // Where the go signals live: a directory whatever the home.
  perch_test::TempDir scratch;
};

// The reader waits while a writer in another thread or process sends once it is told to; the
// writer has its spool open before, so only the send itself falls into the wait.
TEST_P(Wait, WokenByACommitInAnotherThreadOrProcess) {
  for (const Mode& mode : kModes) {
    for (const bool process : {false, true}) {
      SCOPED_TRACE(std::string(mode.name) + (process ? ", process" : ", thread"));
      renew_root();
      auto reader = open_in(root(), mode);
      ASSERT_EQ(shown(reader.wait_pending(0ms)), "nothing");
      const GoSignal go(scratch.path());
      std::string failure;
      std::optional<std::thread> thread;
      std::optional<perch_test::Child> child;
      if (process) {
        child.emplace(start_writer(root(), mode, go.name(), "hello"));
      } else {
        thread.emplace(start_writer_thread(root(), mode, go.name(), "hello", failure));
      }
      go.signal();
      EXPECT_EQ(shown(reader.wait_pending(kBound)), "pending");
      if (thread) thread->join();
      EXPECT_EQ(failure, "");
      if (child) {
        const auto ended = child->finish();
        EXPECT_EQ(ended.exit_code, 0) << ended.summary();
      }
      auto taken = reader.drain_one();
      ASSERT_TRUE(taken) << taken.error().describe();
      EXPECT_EQ(taken->value_or("none"), "__REPLY_TO__:w\nhello");
      EXPECT_EQ(shown(reader.wait_pending(0ms)), "nothing");
    }
  }
}

// A Spool used by one thread at a time may move between threads: a wait after the thread that
// made its watch (or its listening connection) has ended still hears a commit.
TEST_P(Wait, AWaitOnAnotherThreadAfterTheWatchsThreadHasEnded) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    renew_root();
    auto reader = open_in(root(), mode);
    std::string first;
    std::thread([&] { first = shown(reader.wait_pending(0ms)); }).join();
    ASSERT_EQ(first, "nothing");
    std::string failure;
    std::thread writer = start_writer_thread(root(), mode, "", "later", failure);
    EXPECT_EQ(shown(reader.wait_pending(kBound)), "pending");
    writer.join();
    EXPECT_EQ(failure, "");
  }
}

// A message already there, sent by this Spool, another one or another process before the call,
// is found at once, whatever the timeout; the wait's own look is what finds it.
TEST_P(Wait, AMessageSentBeforeTheWaitIsFoundAtOnce) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    renew_root();
    auto reader = open_in(root(), mode);
    // The watch made by a first wait, then a commit between that wait and the next.
    ASSERT_EQ(shown(reader.wait_pending(0ms)), "nothing");
    {
      auto other = open_in(root(), mode);
      send_or_throw(other, "a");
    }
    EXPECT_EQ(shown(reader.wait_pending(0ms)), "pending");
    EXPECT_EQ(shown(reader.wait_pending(kBound)), "pending");
    ASSERT_TRUE(reader.drain_one());
    const auto ended = start_writer(root(), mode, "", "from a process").finish();
    ASSERT_EQ(ended.exit_code, 0) << ended.summary();
    EXPECT_EQ(shown(reader.wait_pending(0ms)), "pending");
    ASSERT_TRUE(reader.drain_one());
    send_or_throw(reader, "own");
    EXPECT_EQ(shown(reader.wait_pending(kBound)), "pending");
  }
}

// Nothing pending (an empty spool, or only delivered and expired messages): false once the
// timeout has passed and not before; a zero or negative timeout only looks. A wake that is set
// (a readable descriptor, one whose writer is gone; on Windows a signalled event or an ended
// thread) ends the wait at once with false, and never hides a message that is there. On
// Windows a descriptor is refused: the C run-time's cannot be waited on.
TEST_P(Wait, TimeoutAndWakeDescriptor) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    renew_root();
    auto reader = open_in(root(), mode);
    send_or_throw(reader, "delivered");
    ASSERT_TRUE(reader.drain_one());
    {
      // Sent long ago with a second to live: expired by now.
      perch_test::TestClock long_ago;
      long_ago.set(spool::UnixMillis(std::chrono::seconds(1000)));
      auto early = ok(spool::Spool::open("p", root(), {.clock = long_ago.wall()}));
      ASSERT_TRUE(early.send("w", "expired", 1));
    }
    for (const auto timeout : {0ms, -5ms, std::chrono::milliseconds::min(), 60ms}) {
      SCOPED_TRACE(timeout.count());
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(shown(reader.wait_pending(timeout)), "nothing");
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::max(timeout, 0ms));
    }
    // A wake that is never set waits out the timeout as none does.
    const Wake unset;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(shown(reader.wait_pending(60ms, unset.handle())), "nothing");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    const Wake wake;
    wake.signal();
    EXPECT_EQ(woken_wait(reader, wake.handle()), "nothing");
#if defined(_WIN32)
    const HANDLE ended = ::CreateThread(
        nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, nullptr);
    ASSERT_NE(ended, nullptr);
    ASSERT_EQ(::WaitForSingleObject(ended, 20'000), WAIT_OBJECT_0);
    EXPECT_EQ(woken_wait(reader, ended), "nothing");
    ::CloseHandle(ended);
    for (const int fd : {0, 1, 2, 7}) {
      SCOPED_TRACE(fd);
      const auto refused = reader.wait_pending(kBound, fd);
      ASSERT_FALSE(refused) << shown(refused);
      const auto* failure = refused.error().get_if<spool::FileSystemFailure>();
      ASSERT_NE(failure, nullptr) << shown(refused);
      EXPECT_EQ(failure->error, std::errc::not_supported);
      EXPECT_EQ(failure->path, reader.file());
    }
    EXPECT_EQ(shown(reader.wait_pending(0ms, -1)), "nothing");
#else
    Wake hung_up;
    hung_up.close_writer();
    EXPECT_EQ(woken_wait(reader, hung_up.handle()), "nothing");
    // A descriptor that is not open would end every wait at once: refused, never a false.
    const int closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(closed, 0);
    ::close(closed);
    const auto refused = reader.wait_pending(kBound, closed);
    ASSERT_FALSE(refused) << shown(refused);
    const auto* failure = refused.error().get_if<spool::FileSystemFailure>();
    ASSERT_NE(failure, nullptr) << shown(refused);
    EXPECT_EQ(failure->error, std::errc::bad_file_descriptor) << failure->error.message();
#endif
    // The wake does not hide a message that is there.
    send_or_throw(reader, "there");
    EXPECT_EQ(shown(reader.wait_pending(kBound, wake.handle())), "pending");
  }
}

// "Wait for ever" is milliseconds::max(): it waits, as long as it takes, until a wake or a
// commit ends it, rather than overflowing its deadline and returning at once.
TEST_P(Wait, ForEverLastsUntilAWakeOrACommit) {
  constexpr auto kForEver = std::chrono::milliseconds::max();
  for (const Mode& mode : kModes) {
    for (const bool by_wake : {true, false}) {
      SCOPED_TRACE(std::string(mode.name) + (by_wake ? ", a wake" : ", a commit"));
      renew_root();
      auto reader = open_in(root(), mode);
      auto writer = open_in(root(), mode);
      const Wake wake;
      const auto ended =
          wait_ended_later([&] { return reader.wait_pending(kForEver, wake.handle()); },
                           [&] {
                             if (by_wake) {
                               wake.signal();
                             } else {
                               send_or_throw(writer, "at last");
                             }
                           });
      EXPECT_TRUE(ended.after_end) << "ended by itself: " << shown(ended.result);
      EXPECT_EQ(ended.failure, "");
      EXPECT_EQ(shown(ended.result), by_wake ? "nothing" : "pending");
    }
  }
}

// --- Leases that run out and delays that pass, on the real clock.

// Who waits: the Spool that leased or sent, another one, or a read-only one (which, on a file,
// asks the change counter whatever the mode).
struct Waiter {
  const char* name;
  bool same;
  bool read_only;
};
constexpr Waiter kWaiters[] = {{"the same Spool", true, false},
                               {"another Spool", false, false},
                               {"a read-only Spool", false, true}};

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

TEST_P(Wait, EndsWhenALeaseRunsOutNeverBefore) {
  for (const Mode& mode : kModes) {
    for (const Waiter who : kWaiters) {
      SCOPED_TRACE(std::string(mode.name) + ", " + who.name);
      renew_root();
      auto leaser = open_in(root(), mode);
      auto other = open_in(root(), mode, who.read_only);
      spool::Spool& waiter = who.same ? leaser : other;
      Ordinals n;
      n.sent(leaser.send("", "work"));
      const auto leased = ok(leaser.lease(1, kShort));
      ASSERT_EQ(leased.size(), 1u);
      EXPECT_EQ(shown(waiter.wait_pending(kBound)), "pending");
      EXPECT_GE(spool::now_millis(), leased[0].lease_ends) << "woken before the lease ran out";
      EXPECT_EQ(n.leased(ok(leaser.lease(1, 1min))), "1/a2/l2");
    }
  }
}

TEST_P(Wait, EndsWhenADelayedMessageFallsDueNeverBefore) {
  for (const Mode& mode : kModes) {
    for (const Waiter who : kWaiters) {
      SCOPED_TRACE(std::string(mode.name) + ", " + who.name);
      renew_root();
      auto sender = open_in(root(), mode);
      auto other = open_in(root(), mode, who.read_only);
      spool::Spool& waiter = who.same ? sender : other;
      Ordinals n;
      n.sent(sender.send("", "later", {.delay = kShort, .headers = {}}));
      const auto states = ok(sender.peek_states());
      ASSERT_EQ(states.size(), 1u);
      ASSERT_TRUE(states[0].until);
      EXPECT_EQ(shown(waiter.wait_pending(kBound)), "pending");
      EXPECT_GE(spool::now_millis(), *states[0].until) << "woken before the message was due";
      EXPECT_EQ(n.leased(ok(sender.lease(1, 1min))), "1/a1/l1");
    }
  }
}

// While nothing is due within the timeout, a wait sees nothing.
TEST_P(Wait, NothingDueIsNothingPending) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    renew_root();
    auto s = open_in(root(), mode);
    (void)ok(s.send("", "held"));
    (void)ok(s.lease(1, 1h));
    (void)ok(s.send("", "later", {.delay = 1h, .headers = {}}));
    EXPECT_EQ(shown(s.wait_pending(0ms)), "nothing");
    EXPECT_EQ(shown(s.wait_pending(30ms)), "nothing");
  }
}

TEST_P(Wait, ALeaseTakenInAnotherProcessRunsOut) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    renew_root();
    auto waiter = open_in(root(), mode);
    Ordinals n;
    n.sent(waiter.send("", "work"));
    ASSERT_EQ(shown(waiter.wait_pending(0ms)), "pending");
    auto child = perch_test::start_role(
        "lease", perch_test::utf8(root()) + "|" + std::to_string(kChildLease.count()));
    const auto out = role_output(child);
    ASSERT_EQ(out[0], to_string(n.token(1, 1)));
    const std::int64_t ends = std::stoll(out[1]);
    EXPECT_EQ(shown(waiter.wait_pending(kBound)), "pending");
    EXPECT_GE(millis_of(spool::now_millis()), ends) << "woken before the lease ran out";
    EXPECT_EQ(n.leased(ok(waiter.lease(1, 1min))), "1/a2/l2");
  }
}

// The wait is under way when the other process sends: its commit wakes the wait, which finds
// the message not due yet and waits on until it is.
TEST_P(Wait, ADelayedSendOfAnotherProcessFallsDueDuringTheWait) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    renew_root();
    auto waiter = open_in(root(), mode);
    ASSERT_EQ(shown(waiter.wait_pending(0ms)), "nothing");
    auto child = perch_test::start_role(
        "delayed", perch_test::utf8(root()) + "|" + std::to_string(kShort.count()));
    EXPECT_EQ(shown(waiter.wait_pending(kBound)), "pending");
    const auto after = millis_of(spool::now_millis());
    const auto out = role_output(child);
    ASSERT_FALSE(out[0].empty());
    Ordinals n;
    n.sent(std::stoll(out[0]));
    EXPECT_GE(after, std::stoll(out[1])) << "woken before the message was due";
    EXPECT_EQ(n.leased(ok(waiter.lease(1, 1min))), "1/a1/l1");
  }
}

PERCH_ON_BOTH_HOMES(Wait);

}  // namespace
}  // namespace perch_conformance

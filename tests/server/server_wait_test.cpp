// SPDX-License-Identifier: Apache-2.0
// wait_pending on a server: a send from another connection or process wakes it through the
// listening connection, sends for other perches and rolled-back notifications do not, the wake
// descriptor ends it, a lease or delay falling due ends it, and a listener that is terminated,
// stopped (half-open) or cannot connect is made up for by the fallback look and comes back.
// The other processes are this executable started again in a role. POSIX only, as the server
// home is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <perch/common/clock.hpp>
#include <perch/common/lease.hpp>
#include <perch/common/spool_handle.hpp>
#include "common/server/listener.hpp"
#include "common/server/pq.hpp"
#include "support/expected.hpp"
#include "support/process.hpp"
#include "support/self_child.hpp"
#include "support/test_server.hpp"

namespace {

namespace spool = common::spool;
namespace pq = common::spool::server;
using namespace std::chrono_literals;
using perch_test::ok;
using SteadyClock = std::chrono::steady_clock;

// Long enough never to be reached when the wake works; a missed wake shows as a false.
constexpr auto kBound = 20s;
// Longer than kBound: a wait that ends true within kBound was woken by the notification, not by
// the fallback look.
constexpr auto kNoFallback = 10min;

std::string fresh_uri() {
  auto uri = perch_test::fresh_database();
  if (!uri) throw std::runtime_error(uri.error());
  return *uri;
}

spool::SpoolOptions with_fallback(std::chrono::milliseconds fallback) {
  spool::SpoolOptions options;
  options.server_fallback_interval = fallback;
  return options;
}

spool::Spool open_spool(const std::string& uri, std::string_view perch,
                        const spool::SpoolOptions& options = with_fallback(kNoFallback)) {
  return ok(spool::Spool::open(perch, std::filesystem::path(uri), options));
}

std::string shown(const std::expected<bool, spool::SpoolError>& result) {
  if (!result) return "error: " + result.error().describe();
  return *result ? "pending" : "nothing";
}

// The listening sessions in the database of `connection`, idle (listening, nothing under way).
std::vector<int> listeners(pq::Connection& connection) {
  const auto result = ok(connection.execute(
      "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND application_name "
      "LIKE '% listener' AND state = 'idle' ORDER BY pid"));
  std::vector<int> pids;
  for (int row = 0; row < result.rows(); ++row) {
    pids.push_back(static_cast<int>(ok(result.integer(row, 0))));
  }
  return pids;
}

// Waits (bounded) until the database holds a listening session other than `not_this`.
int await_listener(pq::Connection& connection, int not_this = 0) {
  const auto until = SteadyClock::now() + kBound;
  std::vector<int> seen;
  while (SteadyClock::now() < until) {
    seen = listeners(connection);
    for (const int pid : seen) {
      if (pid != not_this) return pid;
    }
    (void)ok(connection.execute("SELECT pg_sleep(0.005)"));  // the server paces the look
  }
  throw std::runtime_error("no listening session came within the bound; saw " +
                           std::to_string(seen.size()));
}

// "send:URI|PERCH|BODY": opens the perch, waits until the database has a listening session,
// and sends BODY.
const perch_test::Role send_role("send", [](const std::string& argument) {
  const auto f = perch_test::role_fields(argument);
  if (f.size() != 3) return 2;
  auto sender = spool::Spool::open(f[1], std::filesystem::path(f[0]));
  auto watcher = pq::Connection::open(f[0]);
  if (!sender || !watcher) return 3;
  try {
    (void)await_listener(*watcher);
  } catch (const std::exception&) {
    return 4;
  }
  return sender->send("child", f[2]) ? 0 : 5;
});

// "pingpong:URI|ROUNDS": each round notes the steady clock, sends to "ping", notes it again and
// waits for the answer on "pong"; then writes the times noted, in nanoseconds, a round a line.
const perch_test::Role pingpong_role("pingpong", [](const std::string& argument) {
  const auto f = perch_test::role_fields(argument);
  if (f.size() != 2) return 2;
  auto ping = spool::Spool::open("ping", std::filesystem::path(f[0]));
  auto pong = spool::Spool::open("pong", std::filesystem::path(f[0]), with_fallback(kNoFallback));
  if (!ping || !pong) return 3;
  const int rounds = std::stoi(f[1]);
  std::string out;
  for (int round = 0; round < rounds; ++round) {
    const auto sent = SteadyClock::now();
    if (!ping->send("", std::to_string(round))) return 4;
    const auto returned = SteadyClock::now();
    out += std::to_string(std::chrono::nanoseconds(sent.time_since_epoch()).count()) + " " +
           std::to_string(std::chrono::nanoseconds(returned.time_since_epoch()).count()) + "\n";
    const auto answered = pong->wait_pending(kBound);
    if (!answered || !*answered) return 5;
    if (!pong->drain_one()) return 6;
  }
  perch_test::write_raw(1, out);
  return 0;
});

// --- Sends wake the wait -----------------------------------------------------------------

TEST(ServerWait, ASendFromAnotherConnectionOrProcessWakesIt) {
  const std::string uri = fresh_uri();
  auto reader = open_spool(uri, "p");
  auto sender = open_spool(uri, "p");
  auto look = ok(pq::Connection::open(uri));
  for (const bool process : {false, true}) {
    SCOPED_TRACE(process ? "process" : "thread");
    std::optional<std::thread> thread;
    std::optional<perch_test::Child> child;
    std::string failure;
    if (process) {
      child.emplace(perch_test::start_role("send", uri + "|p|from afar"));
    } else {
      thread.emplace([&] {
        try {
          auto watcher = ok(pq::Connection::open(uri));
          (void)await_listener(watcher);
          (void)ok(sender.send("thread", "from afar"));
        } catch (const std::exception& e) {
          failure = e.what();
        }
      });
    }
    const auto start = SteadyClock::now();
    EXPECT_EQ(shown(reader.wait_pending(kBound)), "pending");
    EXPECT_LT(SteadyClock::now() - start, kBound);
    if (thread) thread->join();
    EXPECT_EQ(failure, "");
    if (child) {
      const auto ended = child->finish();
      EXPECT_EQ(ended.exit_code, 0) << ended.summary();
    }
    EXPECT_EQ(ok(reader.drain_all()).size(), 1u);
    EXPECT_EQ(shown(reader.wait_pending(0ms)), "nothing");
    EXPECT_EQ(reader.polling_reason(), std::nullopt);
  }
  // One listening connection for the waiting Spool, kept from wait to wait.
  EXPECT_EQ(listeners(look).size(), 1u);
}

// Notifications for other perches, a notification with no message behind it, and one sent in a
// transaction that rolled back (the server drops it) end no wait; the message of a rolled-back
// send is not there to find either.
TEST(ServerWait, OtherPerchesAndRolledBackNotificationsDoNotEndIt) {
  const std::string uri = fresh_uri();
  auto reader = open_spool(uri, "p");
  auto other = open_spool(uri, "q");
  auto raw = ok(pq::Connection::open(uri));
  ASSERT_EQ(shown(reader.wait_pending(1ms)), "nothing");  // the listener is up from here
  ASSERT_EQ(listeners(raw).size(), 1u);
  const std::vector<std::string> noise = {
      "NOTIFY perch_spool, 'q'",
      "NOTIFY perch_spool, 'p'",  // nothing was sent: the look finds nothing and waits on
      "BEGIN; INSERT INTO perch_pending (perch, id, from_id, body, created_at) VALUES ('p', "
      "nextval('perch_message_id'), '', 'never', 0); NOTIFY perch_spool, 'p'; ROLLBACK",
  };
  std::atomic<bool> stop{false};
  std::string failure;
  std::thread noisy([&] {
    try {
      auto sender = ok(pq::Connection::open(uri));
      for (int round = 0; round < 2000 && !stop; ++round) {
        (void)ok(other.send("", "for q"));
        for (const auto& sql : noise) (void)ok(sender.execute(sql));
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  const auto start = SteadyClock::now();
  EXPECT_EQ(shown(reader.wait_pending(400ms)), "nothing");
  EXPECT_GE(SteadyClock::now() - start, 400ms);
  stop = true;
  noisy.join();
  EXPECT_EQ(failure, "");
  EXPECT_GT(ok(other.pending_count()), 0);
  // A send for p still ends the next wait.
  (void)ok(other.send("", "not for p"));
  auto sender = open_spool(uri, "p");
  std::thread late([&] { (void)sender.send("", "for p"); });
  EXPECT_EQ(shown(reader.wait_pending(kBound)), "pending");
  late.join();
  EXPECT_EQ(ok(reader.drain_all()), std::vector<std::string>{"for p"});
}

// The wake descriptor ends the wait with false, readable or hung up; one that is not open is
// refused; and it never hides a message that is there.
TEST(ServerWait, TheWakeDescriptor) {
  const std::string uri = fresh_uri();
  auto reader = open_spool(uri, "p");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Not set: a timed wait goes on until its timeout.
  const auto start = SteadyClock::now();
  EXPECT_EQ(shown(reader.wait_pending(50ms, fds[0])), "nothing");
  EXPECT_GE(SteadyClock::now() - start, 50ms);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  for (const auto timeout : {0ms, 50ms, std::chrono::milliseconds::max()}) {
    SCOPED_TRACE(timeout.count());
    EXPECT_EQ(shown(reader.wait_pending(timeout, fds[0])), "nothing");
  }
  ::close(fds[1]);
  char byte = 0;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  EXPECT_EQ(shown(reader.wait_pending(std::chrono::milliseconds::max(), fds[0])), "nothing")
      << "hung up";
  const int closed = fds[0];
  ::close(closed);
  for (const std::chrono::milliseconds timeout : {0ms, std::chrono::milliseconds(kBound)}) {
    const auto refused = reader.wait_pending(timeout, closed);
    ASSERT_FALSE(refused) << shown(refused);
    const auto* failure = refused.error().get_if<spool::FileSystemFailure>();
    ASSERT_NE(failure, nullptr) << shown(refused);
    EXPECT_EQ(failure->error, std::errc::bad_file_descriptor) << failure->error.message();
  }
  (void)ok(reader.send("", "there"));
  int set[2];
  ASSERT_EQ(::pipe2(set, O_CLOEXEC), 0);
  ASSERT_EQ(::write(set[1], "x", 1), 1);
  EXPECT_EQ(shown(reader.wait_pending(kBound, set[0])), "pending");
  ::close(set[0]);
  ::close(set[1]);
}

// A timeout of zero or less only looks: it opens no listening connection.
TEST(ServerWait, ATimeoutOfZeroOnlyLooks) {
  const std::string uri = fresh_uri();
  auto reader = open_spool(uri, "p");
  auto raw = ok(pq::Connection::open(uri));
  for (const auto timeout : {0ms, -5ms, std::chrono::milliseconds::min()}) {
    EXPECT_EQ(shown(reader.wait_pending(timeout)), "nothing");
  }
  EXPECT_EQ(listeners(raw).size(), 0u);
  (void)ok(reader.send("", "there"));
  EXPECT_EQ(shown(reader.wait_pending(0ms)), "pending");
  EXPECT_EQ(listeners(raw).size(), 0u);
  EXPECT_EQ(reader.polling_reason(), std::nullopt);
}

// --- Leases and delays --------------------------------------------------------------------

// A lease that runs out and a delay that passes end the wait, never before their time, with no
// notification and no fallback look to help. The clock is the Spool's own (shifted one hour
// ahead of the system's), so the due times are the Spool's and not the server's.
TEST(ServerWait, ALeaseRunningOutOrADelayPassingEndsIt) {
  const std::string uri = fresh_uri();
  spool::SpoolOptions options = with_fallback(kNoFallback);
  options.clock = [] { return spool::now_millis() + std::chrono::hours(1); };
  auto s = open_spool(uri, "p", options);
  (void)ok(s.send("", "work"));
  const auto leased = ok(s.lease(1, 150ms));
  ASSERT_EQ(leased.size(), 1u);
  EXPECT_EQ(shown(s.wait_pending(0ms)), "nothing");
  EXPECT_EQ(shown(s.wait_pending(kBound)), "pending");
  EXPECT_GE(options.clock(), leased[0].lease_ends) << "woken before the lease ran out";
  (void)ok(s.drain_all());

  (void)ok(s.send("", "later", {.delay = 150ms, .headers = {}}));
  const auto states = ok(s.peek_states());
  ASSERT_EQ(states.size(), 1u);
  ASSERT_TRUE(states[0].until);
  EXPECT_EQ(shown(s.wait_pending(kBound)), "pending");
  EXPECT_GE(options.clock(), *states[0].until) << "woken before the message was due";

  // Nothing due within the timeout: nothing.
  (void)ok(s.drain_all());
  (void)ok(s.send("", "much later", {.delay = 1h, .headers = {}}));
  EXPECT_EQ(shown(s.wait_pending(50ms)), "nothing");
}

// What makes a message available again without a send wakes a waiter as a send does: a lease
// given back at once, a parked message requeued (on a spool file every commit wakes a wait).
TEST(ServerWait, AReleaseOrARequeueWakesIt) {
  const std::string uri = fresh_uri();
  auto reader = open_spool(uri, "p");
  spool::SpoolOptions once = with_fallback(kNoFallback);
  once.max_attempts = 1;
  auto releaser = open_spool(uri, "p");
  auto parker = open_spool(uri, "p", once);
  auto raw = ok(pq::Connection::open(uri));
  for (const bool requeue : {false, true}) {
    SCOPED_TRACE(requeue ? "requeue" : "release");
    spool::Spool& worker = requeue ? parker : releaser;
    (void)ok(worker.send("", "work"));
    auto leased = ok(worker.lease(1, 1h));
    ASSERT_EQ(leased.size(), 1u);
    if (requeue) {
      ASSERT_TRUE(worker.release(std::span(&leased[0].token, 1)));  // its last attempt: parked
      ASSERT_EQ(ok(worker.dead_letters()).size(), 1u);
    }
    ASSERT_EQ(shown(reader.wait_pending(1ms)), "nothing");
    std::string failure;
    std::thread giver([&] {
      try {
        (void)await_listener(raw);
        if (requeue) {
          const std::int64_t id = leased[0].message.id;
          (void)ok(worker.requeue(std::span(&id, 1)));
        } else {
          if (!worker.release(std::span(&leased[0].token, 1))) failure = "release failed";
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    // Short, so a missing notification costs little; a notified one ends far sooner.
    EXPECT_EQ(shown(reader.wait_pending(3s)), "pending");
    giver.join();
    EXPECT_EQ(failure, "");
    (void)ok(worker.drain_all());
  }
}

// --- The listener lost ----------------------------------------------------------------------

// The listener's session terminated while the Spool waits: the loss is found, the listener
// connects again (a new session) and the wait looks; a send after the loss still wakes it.
// The fallback interval is short so that even a listener slow to come back is made up for.
TEST(ServerWait, AListenerTerminatedComesBackAndTheWaitStillWakes) {
  const std::string uri = fresh_uri();
  auto reader = open_spool(uri, "p", with_fallback(200ms));
  auto sender = open_spool(uri, "p");
  auto raw = ok(pq::Connection::open(uri));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(shown(reader.wait_pending(1ms)), "nothing");
    const int first = await_listener(raw);
    std::string failure;
    std::thread killer([&] {
      try {
        (void)ok(raw.execute("SELECT pg_terminate_backend(" + std::to_string(first) + ")"));
        (void)ok(sender.send("", "after the loss"));
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    EXPECT_EQ(shown(reader.wait_pending(kBound)), "pending");
    killer.join();
    ASSERT_EQ(failure, "");
    EXPECT_EQ(ok(reader.drain_all()).size(), 1u);
    // Back, in a session of its own, and hearing sends again.
    std::optional<int> back;
    const auto until = SteadyClock::now() + kBound;
    while (!back && SteadyClock::now() < until) {
      (void)reader.wait_pending(20ms);
      for (const int pid : listeners(raw)) {
        if (pid != first) back = pid;
      }
    }
    ASSERT_TRUE(back) << "the listener did not come back";
    EXPECT_EQ(reader.polling_reason(), std::nullopt);
  }
}

// A listener whose server stops answering (its session stopped, as behind a half-open socket)
// finds out through its keep-alive, drops the connection and listens on a new one, and says a
// look is owed.
// Every session of the waiting Spool terminated, its own connection too: the wait's look
// connects again, and a message inserted and notified by hand (no Spool involved) is found.
TEST(ServerWait, TheWaitersOwnSessionTerminatedIsMadeAgain) {
  const std::string uri = fresh_uri();
  auto reader = open_spool(uri, "p", with_fallback(200ms));
  auto raw = ok(pq::Connection::open(uri));
  ASSERT_EQ(shown(reader.wait_pending(1ms)), "nothing");
  const auto ended = ok(raw.execute(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
      "current_database() AND pid <> pg_backend_pid() AND backend_type = 'client backend'"));
  ASSERT_EQ(ok(ended.integer(0, 0)), 2) << "the reader's connection and its listener";
  (void)ok(raw.execute(
      "BEGIN; INSERT INTO perch_pending (perch, id, from_id, body, created_at) VALUES ('p', "
      "nextval('perch_message_id'), '', 'by hand', 0); COMMIT; NOTIFY perch_spool, 'p'"));
  EXPECT_EQ(shown(reader.wait_pending(kBound)), "pending");
  EXPECT_EQ(ok(reader.drain_all()), std::vector<std::string>{"by hand"});
}

TEST(ServerListener, AnUnansweredKeepAliveDropsTheConnection) {
  const std::string uri = fresh_uri();
  auto listener = pq::Listener::start(uri, {.keep_alive = 100ms});
  ASSERT_TRUE(listener.up()) << (listener.reason() ? listener.reason()->describe() : "");
  EXPECT_TRUE(listener.take_look_again());
  const int stopped = listener.backend_pid();
  ASSERT_GT(stopped, 0);
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0) << "cannot stop the server's process " << stopped;
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{stopped};
  bool owed = false;
  const auto until = SteadyClock::now() + kBound;
  while (SteadyClock::now() < until && !(owed && listener.up())) {
    const auto heard = listener.wait(until, spool::kNoWake);
    ASSERT_TRUE(heard) << heard.error().message();
    owed = owed || (*heard == pq::Heard::look_again && listener.take_look_again());
  }
  EXPECT_TRUE(owed) << "no look owed after the loss";
  ASSERT_TRUE(listener.up()) << (listener.reason() ? listener.reason()->describe() : "");
  EXPECT_NE(listener.backend_pid(), stopped);
  ::kill(stopped, SIGCONT);
  auto raw = ok(pq::Connection::open(uri));
  (void)ok(raw.execute("SELECT pg_terminate_backend(" + std::to_string(stopped) + ")"));
}

// One listener serves many perches (as a Watcher's does): it tells every perch notified, each
// once, and nothing of other channels. One that cannot connect (the database is not there yet)
// is down with the reason, and connects with backoff once it can, owing a look.
TEST(ServerListener, TellsThePerchesNotifiedAndConnectsOnceItCan) {
  const std::string uri = fresh_uri();
  auto listener = pq::Listener::start(uri, {.keep_alive = 10s});
  ASSERT_TRUE(listener.up());
  (void)listener.take_look_again();
  auto raw = ok(pq::Connection::open(uri));
  for (const char* perch : {"a", "b", "a", "c"}) {
    (void)ok(raw.execute(std::string("NOTIFY perch_spool, '") + perch + "'"));
  }
  (void)ok(raw.execute("NOTIFY elsewhere, 'd'"));
  const std::set<std::string> all{"a", "b", "c"};
  const auto until = SteadyClock::now() + kBound;
  while (listener.notified() != all && SteadyClock::now() < until) {
    const auto heard = listener.wait(until, spool::kNoWake);
    ASSERT_TRUE(heard);
    ASSERT_NE(*heard, pq::Heard::look_again);
  }
  EXPECT_EQ(listener.notified(), all);
  listener.clear_notified();
  const auto heard = listener.wait(SteadyClock::now() + 50ms, spool::kNoWake);
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, pq::Heard::timed_out);

  // Not there yet: down, and what says why names the database.
  const std::string name = "perch_wait_later_" + std::to_string(::getpid());
  const std::string later = perch_test::with_database(uri, name);
  auto waiting = pq::Listener::start(later, {.keep_alive = 10s});
  EXPECT_FALSE(waiting.up());
  ASSERT_TRUE(waiting.reason());
  EXPECT_NE(waiting.reason()->get_if<spool::ConnectionFailure>(), nullptr)
      << waiting.reason()->describe();
  (void)waiting.take_look_again();
  EXPECT_EQ(*waiting.wait(SteadyClock::now() + 30ms, spool::kNoWake), pq::Heard::timed_out);
  ASSERT_TRUE(perch_test::on_test_server("CREATE DATABASE " + name));
  const auto by = SteadyClock::now() + kBound;
  while (!waiting.up() && SteadyClock::now() < by) {
    (void)waiting.wait(by, spool::kNoWake);
  }
  EXPECT_TRUE(waiting.up()) << (waiting.reason() ? waiting.reason()->describe() : "");
  EXPECT_TRUE(waiting.take_look_again());
  EXPECT_FALSE(waiting.reason());
}

}  // namespace

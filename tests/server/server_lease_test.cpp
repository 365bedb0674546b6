// SPDX-License-Identifier: Apache-2.0
// Leases on a server, where what a spool file cannot show matters: many readers on their own
// connections at once, rows another session holds, and sessions that die in the middle. The
// contract itself (the same results as on a spool file) is the conformance suite's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <perch/common/lease.hpp>
#include <perch/common/spool_handle.hpp>
#include "common/server/pq.hpp"
#include "support/test_server.hpp"

namespace {

namespace spool = common::spool;
namespace pq = common::spool::server;
using std::chrono::milliseconds;

constexpr std::string_view kPerch = "work";

// A clock the test moves; every Spool of a test reads the same one, as readers on machines whose
// clocks are kept in step would.
struct TestClock {
  std::atomic<std::int64_t> ms{1'700'000'000'000};
  spool::WallClock clock() {
    return [this] { return spool::UnixMillis(milliseconds(ms.load())); };
  }
  void advance(std::int64_t by) { ms += by; }
  spool::UnixMillis now() const { return spool::UnixMillis(milliseconds(ms.load())); }
};

// Without a server the test stops here: an empty URI would open a spool file in the working
// directory instead.
std::string fresh_uri() {
  auto uri = perch_test::fresh_database();
  if (!uri) throw std::runtime_error(uri.error());
  return *uri;
}

struct Reader {
  std::int64_t max_attempts = 10;
  milliseconds busy_timeout{5000};
};

spool::Spool open_spool(const std::string& uri, TestClock& clock, Reader reader = {}) {
  spool::SpoolOptions options;
  options.clock = clock.clock();
  options.max_attempts = reader.max_attempts;
  options.busy_timeout = reader.busy_timeout;
  auto opened = spool::Spool::open(kPerch, uri, options);
  // Every test below needs its Spool.
  if (!opened) throw std::runtime_error("open: " + opened.error().describe());
  return std::move(*opened);
}

// A session of the test's own on the database, to hold locks and look at the server's sessions.
pq::Connection raw_session(const std::string& uri) {
  auto connection = pq::Connection::open(uri);
  if (!connection) throw std::runtime_error("raw session: " + connection.error().describe());
  return std::move(*connection);
}

void run_sql(pq::Connection& c, std::string_view sql) {
  auto done = c.execute(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().describe();
}

std::vector<std::int64_t> send_n(spool::Spool& s, int n) {
  std::vector<spool::OutgoingMessage> batch;
  for (int i = 0; i < n; ++i) batch.push_back({"w", fmt::format("m{}", i), {}});
  auto sent = s.send_many(batch);
  EXPECT_TRUE(sent.has_value()) << sent.error().describe();
  return sent.value_or(std::vector<std::int64_t>{});
}

std::vector<std::int64_t> ids_of(const std::vector<spool::LeasedMessage>& leased) {
  std::vector<std::int64_t> ids;
  for (const auto& m : leased) ids.push_back(m.message.id);
  return ids;
}

std::vector<spool::LeaseToken> tokens_of(const std::vector<spool::LeasedMessage>& leased) {
  std::vector<spool::LeaseToken> tokens;
  for (const auto& m : leased) tokens.push_back(m.token);
  return tokens;
}

std::vector<std::string> refusals(const std::expected<void, spool::SpoolError>& done) {
  if (done) return {"accepted"};
  const auto* refused = done.error().get_if<spool::LeaseRefused>();
  if (refused == nullptr) return {done.error().describe()};
  std::vector<std::string> reasons;
  for (const auto& entry : refused->refused) reasons.push_back(entry.reason);
  return reasons;
}

// The session of another client that waits for a lock, once it does (bounded by `within`).
std::optional<int> waiting_session(pq::Connection& raw, std::chrono::seconds within) {
  const pq::Statement waiting{
      "test_waiting",
      "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
      "pg_backend_pid() AND wait_event_type = 'Lock'"};
  const auto give_up = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < give_up) {
    auto found = raw.run(waiting);
    if (!found) return std::nullopt;
    if (found->rows() > 0) return static_cast<int>(found->integer(0, 0).value_or(0));
  }
  return std::nullopt;
}

// Ends every other session on the database, as an operator's pg_terminate_backend would, and
// waits (bounded) until each is gone.
void terminate_others(pq::Connection& raw) {
  run_sql(raw,
          "SELECT pg_terminate_backend(pid, 30000) FROM pg_stat_activity WHERE datname = "
          "current_database() AND pid <> pg_backend_pid()");
}

// The sessions of clients named `application` on the database.
std::vector<int> sessions_of(pq::Connection& raw, std::string_view application) {
  const auto found =
      raw.execute(fmt::format("SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                              "AND application_name = '{}' ORDER BY pid",
                              application));
  if (!found) throw std::runtime_error("sessions: " + found.error().describe());
  std::vector<int> pids;
  for (int r = 0; r < found->rows(); ++r) {
    pids.push_back(static_cast<int>(found->integer(r, 0).value_or(0)));
  }
  return pids;
}

TEST(ServerLease, SixteenReadersLeaseAndAckEveryMessageExactlyOnce) {
  const std::string uri = fresh_uri();
  TestClock clock;
  auto sender = open_spool(uri, clock);
  std::vector<std::int64_t> sent;
  for (int batch = 0; batch < 10; ++batch) {
    const auto ids = send_n(sender, 200);
    sent.insert(sent.end(), ids.begin(), ids.end());
  }
  ASSERT_EQ(sent.size(), 2000U);

  constexpr int kReaders = 16;
  std::vector<spool::Spool> readers;
  for (int r = 0; r < kReaders; ++r) readers.push_back(open_spool(uri, clock));
  std::vector<std::vector<std::int64_t>> acked(kReaders);
  std::vector<std::string> faults(kReaders);
  std::latch start(kReaders);
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        start.arrive_and_wait();  // all at once, so that they contend
        // An empty lease ends a reader: what is left is held by readers still at work. Bounded
        // by the rounds 2 000 messages could ever need.
        for (int round = 0; round < 2000; ++round) {
          auto leased = readers[r].lease(7, std::chrono::minutes(1));
          if (!leased) {
            faults[r] = "lease: " + leased.error().describe();
            return;
          }
          if (leased->empty()) return;
          const auto ids = ids_of(*leased);
          if (!std::ranges::is_sorted(ids)) faults[r] = "a batch not oldest first";
          for (const auto& m : *leased) {
            if (m.attempt != 1 || m.token.lease != 1) faults[r] = "a message leased twice";
          }
          if (auto done = readers[r].ack(tokens_of(*leased)); !done) {
            faults[r] = "ack: " + done.error().describe();
            return;
          }
          acked[r].insert(acked[r].end(), ids.begin(), ids.end());
        }
        faults[r] = "still leasing after 2000 rounds";
      });
    }
  }
  std::vector<std::int64_t> all;
  int readers_with_work = 0;
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(faults[r], "") << "reader " << r;
    all.insert(all.end(), acked[r].begin(), acked[r].end());
    readers_with_work += acked[r].empty() ? 0 : 1;
  }
  std::ranges::sort(all);
  EXPECT_EQ(all, sent) << "each message acknowledged once, by one reader";
  EXPECT_GT(readers_with_work, 1);
  auto left = sender.peek_states();
  ASSERT_TRUE(left.has_value()) << left.error().describe();
  EXPECT_TRUE(left->empty());
}

// What SKIP LOCKED gives: rows another session holds (a claim or a settle under way) are left
// to it, and a lease takes the next ones at once. A lease that waited would fail here with the
// busy timeout's error, since the holder never lets go while it runs.
TEST(ServerLease, ALeaseBesideRowsAnotherSessionHoldsTakesTheNextOnesAtOnce) {
  const std::string uri = fresh_uri();
  TestClock clock;
  const Reader impatient{.max_attempts = 10, .busy_timeout = milliseconds(2000)};
  auto a = open_spool(uri, clock, impatient);
  auto b = open_spool(uri, clock, impatient);
  const auto ids = send_n(a, 6);
  ASSERT_EQ(ids.size(), 6U);
  auto holder = raw_session(uri);

  // Another reader's claim of the three oldest, not committed yet.
  run_sql(holder, "BEGIN");
  run_sql(holder, fmt::format("SELECT id FROM perch_pending WHERE perch = '{}' ORDER BY id LIMIT "
                              "3 FOR UPDATE",
                              kPerch));
  auto first = a.lease(10, milliseconds(1000));
  ASSERT_TRUE(first.has_value()) << first.error().describe();
  EXPECT_EQ(ids_of(*first), (std::vector<std::int64_t>{ids[3], ids[4], ids[5]}));
  run_sql(holder, "ROLLBACK");

  // The others run out; one of them is held by another session while b's lease settles them.
  auto rest = a.lease(10, milliseconds(1000));
  ASSERT_TRUE(rest.has_value()) << rest.error().describe();
  ASSERT_EQ(ids_of(*rest), (std::vector<std::int64_t>{ids[0], ids[1], ids[2]}));
  clock.advance(1000);
  run_sql(holder, "BEGIN");
  run_sql(holder,
          fmt::format("SELECT id FROM perch_pending WHERE perch = '{}' AND id = {} FOR UPDATE",
                      kPerch, ids[4]));
  auto again = b.lease(10, milliseconds(1000));
  ASSERT_TRUE(again.has_value()) << again.error().describe();
  EXPECT_EQ(ids_of(*again), (std::vector<std::int64_t>{ids[0], ids[1], ids[2], ids[3], ids[5]}));
  for (const auto& m : *again) EXPECT_EQ(m.attempt, 2) << m.message.id;
  run_sql(holder, "ROLLBACK");

  // Let go, the held one is b's to lease too.
  auto last = b.lease(10, milliseconds(1000));
  ASSERT_TRUE(last.has_value()) << last.error().describe();
  EXPECT_EQ(ids_of(*last), (std::vector<std::int64_t>{ids[4]}));
}

// What every drain, take, lease and purge does first (the purge of what expired in both tables
// and the settling of leases that ran out) leaves rows another session holds to it: an expired
// delivered row, an expired pending one and a leased one that ran out, each held, are neither
// deleted nor settled, and no call waits for them. A call that waited would fail with the busy
// timeout's error, since the holder never lets go while they run.
TEST(ServerLease, ThePurgeAndSettleBeforeEveryClaimLeavesHeldRowsAndNeverWaits) {
  const std::string uri = fresh_uri();
  TestClock clock;
  auto s = open_spool(uri, clock, Reader{.max_attempts = 10, .busy_timeout = milliseconds(2000)});
  const spool::SendOptions short_lived{.ttl_seconds = 10, .delay = {}, .headers = {}};
  auto delivered = s.send("w", "expires delivered", short_lived);
  ASSERT_TRUE(delivered.has_value()) << delivered.error().describe();
  auto drained = s.drain_one();
  ASSERT_TRUE(drained.has_value() && drained->has_value()) << "the short-lived one delivered";
  auto pending = s.send("w", "expires pending", short_lived);
  ASSERT_TRUE(pending.has_value()) << pending.error().describe();
  const auto ids = send_n(s, 2);
  ASSERT_EQ(ids.size(), 2U);
  auto first = s.lease(1, milliseconds(1000));
  ASSERT_TRUE(first.has_value() && first->size() == 1);
  ASSERT_EQ((*first)[0].message.id, *pending) << "oldest first";
  auto runs_out = s.lease(1, milliseconds(1000));
  ASSERT_TRUE(runs_out.has_value() && runs_out->size() == 1);
  ASSERT_EQ((*runs_out)[0].message.id, ids[0]);
  clock.advance(11'000);  // both short-lived ones expired, both leases ran out

  auto holder = raw_session(uri);
  run_sql(holder, "BEGIN");
  run_sql(holder,
          fmt::format("SELECT id FROM perch_delivered WHERE id = {} FOR UPDATE", *delivered));
  run_sql(holder, fmt::format("SELECT id FROM perch_pending WHERE id IN ({}, {}) FOR UPDATE",
                              *pending, ids[0]));
  auto leased = s.lease(10, milliseconds(1000));
  ASSERT_TRUE(leased.has_value()) << "lease: " << leased.error().describe();
  EXPECT_EQ(ids_of(*leased), std::vector<std::int64_t>{ids[1]}) << "the held ones left as they are";
  auto all = s.drain_all();
  EXPECT_TRUE(all.has_value() && all->empty()) << "drain_all";
  auto taken = s.take(spool::kTakeAll,
                      [](spool::PendingMessage&, std::size_t, std::size_t) { return true; });
  EXPECT_TRUE(taken.has_value() && taken->selected == 0) << "take";
  auto purged = s.purge_expired();
  EXPECT_TRUE(purged.has_value()) << "purge_expired: " << purged.error().describe();
  auto held = raw_session(uri).execute(
      fmt::format("SELECT (SELECT count(*) FROM perch_delivered WHERE id = {}) + (SELECT count(*) "
                  "FROM perch_pending WHERE id = {} OR (id = {} AND state = 1))",
                  *delivered, *pending, ids[0]));
  ASSERT_TRUE(held.has_value()) << held.error().describe();
  EXPECT_EQ(held->integer(0, 0).value_or(-1), 3) << "the held rows untouched";
  run_sql(holder, "ROLLBACK");

  // Let go, they are purged and settled by the next claim.
  auto after = s.lease(10, milliseconds(1000));
  ASSERT_TRUE(after.has_value()) << after.error().describe();
  EXPECT_EQ(ids_of(*after), std::vector<std::int64_t>{ids[0]});
  auto stats = s.stats();
  ASSERT_TRUE(stats.has_value()) << stats.error().describe();
  EXPECT_EQ(stats->expired, 0);
  EXPECT_EQ(stats->delivered, 0);
}

TEST(ServerLease, ALeaseThatRanOutGoesToAnotherReaderAndTheFirstIsRefused) {
  const std::string uri = fresh_uri();
  TestClock clock;
  auto a = open_spool(uri, clock);
  auto b = open_spool(uri, clock);
  const auto ids = send_n(a, 1);
  ASSERT_EQ(ids.size(), 1U);

  auto first = a.lease(1, milliseconds(1000));
  ASSERT_TRUE(first.has_value() && first->size() == 1);
  EXPECT_EQ((*first)[0].lease_ends, clock.now() + milliseconds(1000));
  clock.advance(999);
  auto early = b.lease(1, milliseconds(1000));
  ASSERT_TRUE(early.has_value());
  EXPECT_TRUE(early->empty()) << "still a's for a millisecond";

  clock.advance(1);
  auto second = b.lease(1, milliseconds(1000));
  ASSERT_TRUE(second.has_value() && second->size() == 1);
  EXPECT_EQ((*second)[0].attempt, 2);
  EXPECT_EQ((*second)[0].token, (spool::LeaseToken{ids[0], 2}));

  const std::vector<spool::LeaseToken> stale{(*first)[0].token};
  EXPECT_EQ(refusals(a.ack(stale)), std::vector<std::string>{"was leased again since (lease 2)"});
  auto extended = a.extend(stale, milliseconds(1000));
  ASSERT_FALSE(extended.has_value());
  EXPECT_TRUE(extended.error().is<spool::LeaseRefused>());
  EXPECT_EQ(refusals(b.ack(tokens_of(*second))), std::vector<std::string>{"accepted"});
  EXPECT_EQ(refusals(b.ack(tokens_of(*second))), std::vector<std::string>{"was delivered"});
  auto left = a.peek_states();
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
}

TEST(ServerLease, AMessageIsParkedAfterItsLastAttemptAndRequeuedFromZero) {
  const std::string uri = fresh_uri();
  TestClock clock;
  auto s = open_spool(uri, clock, Reader{.max_attempts = 2});
  const auto ids = send_n(s, 2);
  ASSERT_EQ(ids.size(), 2U);

  // The first runs out twice; the second is released on its last attempt.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto leased = s.lease(2, milliseconds(100));
    ASSERT_TRUE(leased.has_value() && leased->size() == 2) << "attempt " << attempt;
    EXPECT_EQ((*leased)[0].attempt, attempt);
    if (attempt == 2) {
      ASSERT_TRUE(s.release(std::vector<spool::LeaseToken>{(*leased)[1].token}).has_value());
    }
    clock.advance(100);
  }
  const spool::UnixMillis ran_out = clock.now();
  const spool::UnixMillis released = clock.now() - milliseconds(100);
  auto nothing = s.lease(2, milliseconds(100));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());

  auto letters = s.dead_letters(10);
  ASSERT_TRUE(letters.has_value()) << letters.error().describe();
  ASSERT_EQ(letters->size(), 2U);
  EXPECT_EQ((*letters)[0].message.id, ids[0]);
  EXPECT_EQ((*letters)[0].attempts, 2);
  EXPECT_EQ((*letters)[0].parked_at, ran_out);
  EXPECT_EQ((*letters)[1].parked_at, released);

  auto requeued = s.requeue(std::vector<std::int64_t>{ids[1], ids[0], ids[1], ids[1] + 100});
  ASSERT_TRUE(requeued.has_value()) << requeued.error().describe();
  EXPECT_EQ(*requeued, (std::vector<std::int64_t>{ids[1], ids[0]}));
  auto again = s.lease(2, milliseconds(100));
  ASSERT_TRUE(again.has_value() && again->size() == 2);
  EXPECT_EQ((*again)[0].attempt, 1);
  EXPECT_EQ((*again)[0].token, (spool::LeaseToken{ids[0], 3}));
}

// A reader's session ended by the server (pg_terminate_backend) inside a lease, inside an ack,
// and while it holds leases: whatever was not committed is undone, what was is kept, and the
// Spool carries on on a new connection.
TEST(ServerLease, ASessionTerminatedMidLeaseLosesNothing) {
  const std::string uri = fresh_uri();
  TestClock clock;
  auto a = open_spool(uri, clock);
  const auto ids = send_n(a, 5);
  ASSERT_EQ(ids.size(), 5U);
  auto raw = raw_session(uri);

  // Inside the lease: it waits for the table another session holds, and is ended there.
  run_sql(raw, "BEGIN");
  run_sql(raw, "LOCK TABLE perch_pending IN EXCLUSIVE MODE");
  std::optional<std::expected<std::vector<spool::LeasedMessage>, spool::SpoolError>> cut;
  {
    const std::jthread leasing([&] { cut = a.lease(5, milliseconds(1000)); });
    const auto pid = waiting_session(raw, std::chrono::seconds(30));
    ASSERT_TRUE(pid.has_value()) << "the lease never waited for the lock";
    run_sql(raw, fmt::format("SELECT pg_terminate_backend({})", *pid));
  }
  run_sql(raw, "ROLLBACK");
  ASSERT_TRUE(cut.has_value());
  EXPECT_FALSE(cut->has_value()) << "a lease whose session was ended";
  auto leased = a.lease(5, milliseconds(1000));
  ASSERT_TRUE(leased.has_value()) << leased.error().describe();
  EXPECT_EQ(ids_of(*leased), ids) << "nothing was leased by the ended lease";
  for (const auto& m : *leased) EXPECT_EQ(m.attempt, 1);

  // Inside the ack: its rows are checked and locked, the move waits and is ended.
  run_sql(raw, "BEGIN");
  run_sql(raw, "LOCK TABLE perch_delivered IN EXCLUSIVE MODE");
  std::optional<std::expected<void, spool::SpoolError>> cut_ack;
  {
    const std::jthread acking([&] { cut_ack = a.ack(tokens_of(*leased)); });
    const auto pid = waiting_session(raw, std::chrono::seconds(30));
    ASSERT_TRUE(pid.has_value()) << "the ack never waited for the lock";
    run_sql(raw, fmt::format("SELECT pg_terminate_backend({})", *pid));
  }
  run_sql(raw, "ROLLBACK");
  ASSERT_TRUE(cut_ack.has_value());
  EXPECT_FALSE(cut_ack->has_value()) << "an ack whose session was ended";
  auto states = a.peek_states();
  ASSERT_TRUE(states.has_value()) << states.error().describe();
  EXPECT_EQ(states->size(), 5U);
  for (const auto& m : *states) EXPECT_EQ(m.state, spool::MessageState::leased);
  EXPECT_EQ(refusals(a.ack(tokens_of(*leased))), std::vector<std::string>{"accepted"});

  // While holding leases, between calls: they run out and go to another reader.
  const auto more = send_n(a, 2);
  auto held = a.lease(2, milliseconds(1000));
  ASSERT_TRUE(held.has_value() && held->size() == 2);
  terminate_others(raw);
  auto b = open_spool(uri, clock);
  auto early = b.lease(2, milliseconds(1000));
  ASSERT_TRUE(early.has_value());
  EXPECT_TRUE(early->empty());
  clock.advance(1000);
  auto taken_over = b.lease(2, milliseconds(1000));
  ASSERT_TRUE(taken_over.has_value() && taken_over->size() == 2);
  EXPECT_EQ(ids_of(*taken_over), more);
  // a's ended session is found out before the ack is sent: it goes on a new connection.
  EXPECT_EQ(refusals(a.ack(tokens_of(*held))),
            (std::vector<std::string>{"was leased again since (lease 2)",
                                      "was leased again since (lease 2)"}));
  EXPECT_EQ(refusals(b.ack(tokens_of(*taken_over))), std::vector<std::string>{"accepted"});
  auto left = b.peek_states();
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
}

// A Spool's session ended by the server while the Spool sat idle (an operator's
// pg_terminate_backend; a restart ends it the same way): whatever the next call is, it finds that
// out before sending anything and succeeds at once on a new connection, the caller none the
// wiser. Leases made before on the old session are acknowledged, released and extended as ever.
TEST(ServerLease, EveryCallAfterItsSessionEndedWhileIdleSucceedsOnANewConnection) {
  constexpr std::string_view kName = "perch-ended-while-idle";
  const std::string plain = fresh_uri();
  const std::string uri = plain + "&application_name=" + std::string(kName);
  TestClock clock;
  auto s = open_spool(uri, clock);
  auto raw = raw_session(plain);
  const auto ids = send_n(s, 12);
  ASSERT_EQ(ids.size(), 12U);
  auto leased = s.lease(3, milliseconds(60'000));
  ASSERT_TRUE(leased.has_value() && leased->size() == 3);
  const auto token = [&](std::size_t i) {
    return std::vector<spool::LeaseToken>{(*leased)[i].token};
  };

  using Call = std::function<std::expected<void, spool::SpoolError>()>;
  const auto discard = [](auto&& result) -> std::expected<void, spool::SpoolError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<std::pair<std::string, Call>> calls = {
      {"pending_count", [&] { return discard(s.pending_count()); }},
      {"stats", [&] { return discard(s.stats()); }},
      {"peek_all", [&] { return discard(s.peek_all()); }},
      {"peek_states", [&] { return discard(s.peek_states()); }},
      {"dead_letters", [&] { return discard(s.dead_letters(10)); }},
      {"wait_pending that only looks", [&] { return discard(s.wait_pending(milliseconds(0))); }},
      {"send", [&] { return discard(s.send("w", "one more")); }},
      {"send_many",
       [&] {
         return discard(s.send_many(std::vector<spool::OutgoingMessage>{{"w", "two more", {}}}));
       }},
      {"ack of a lease made before", [&] { return s.ack(token(0)); }},
      {"release of a lease made before", [&] { return s.release(token(1)); }},
      {"extend of a lease made before",
       [&] { return discard(s.extend(token(2), milliseconds(60'000))); }},
      {"lease", [&] { return discard(s.lease(1, milliseconds(60'000))); }},
      {"requeue", [&] { return discard(s.requeue(ids)); }},
      {"drain_one", [&] { return discard(s.drain_one()); }},
      {"take",
       [&] {
         return discard(
             s.take(1, [](spool::PendingMessage&, std::size_t, std::size_t) { return true; }));
       }},
      {"mark_delivered", [&] { return s.mark_delivered(std::vector<std::int64_t>{ids[11]}); }},
      {"purge_expired", [&] { return s.purge_expired(); }},
      {"prune_delivered", [&] { return discard(s.prune_delivered(0)); }},
  };
  for (const auto& [what, call] : calls) {
    const auto before = sessions_of(raw, kName);
    ASSERT_EQ(before.size(), 1U) << what << ": the Spool's one session";
    run_sql(raw, fmt::format("SELECT pg_terminate_backend({}, 30000)", before[0]));
    ASSERT_EQ(sessions_of(raw, kName), std::vector<int>{}) << what << ": the session ended";
    const auto done = call();
    EXPECT_TRUE(done.has_value()) << what << ": " << done.error().describe();
    const auto after = sessions_of(raw, kName);
    ASSERT_EQ(after.size(), 1U) << what << ": on one new session";
    EXPECT_NE(after[0], before[0]) << what;
  }
  // Each call did its work once: the first three leases were settled by their tokens, what the
  // others left is where they left it.
  auto states = s.peek_states();
  ASSERT_TRUE(states.has_value()) << states.error().describe();
  std::set<std::int64_t> left;
  for (const auto& m : *states) left.insert(m.message.id);
  EXPECT_FALSE(left.contains(ids[0])) << "acknowledged";
  EXPECT_TRUE(left.contains(ids[1])) << "released";
  EXPECT_FALSE(left.contains(ids[11])) << "marked delivered";
  auto stats = s.stats();
  ASSERT_TRUE(stats.has_value()) << stats.error().describe();
  // Acked, drained, taken and marked: four delivered, of the 14 sent.
  EXPECT_EQ(stats->delivered, 4);
  EXPECT_EQ(stats->pending + stats->in_flight + stats->delayed + stats->parked, 10);
}

}  // namespace

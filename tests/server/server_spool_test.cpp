// SPDX-License-Identifier: Apache-2.0
// What a Spool on a server does that a spool file has no counterpart for: the tables made once
// and versioned, the perch refused when missing, the session's settings, text the server cannot
// store, ids from one sequence, the notification after the commit, the claim's plan, and a take
// whose handler runs outside any transaction. The contract shared with spool files is the
// conformance suite's.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <perch/common/spool_handle.hpp>
#include <perch/common/spool_root.hpp>
#include "common/server/lease_statements.hpp"
#include "common/server/pq.hpp"
#include "common/server/server_spool.hpp"
#include "common/server/statements.hpp"
#include "support/expected.hpp"
#include "support/test_server.hpp"

namespace {

namespace spool = common::spool;
namespace pq = common::spool::server;
using perch_test::ok;

std::string fresh_uri() {
  auto uri = perch_test::fresh_database();
  if (!uri) throw std::runtime_error(uri.error());
  return *uri;
}

spool::Spool open_spool(const std::string& uri, std::string_view perch,
                        const spool::SpoolOptions& options = {}) {
  return ok(spool::Spool::open(perch, std::filesystem::path(uri), options));
}

// A connection of the test's own, to look at and change the tables behind the library's back.
pq::Connection raw(const std::string& uri) { return ok(pq::Connection::open(uri)); }

std::int64_t number(pq::Connection& connection, const std::string& sql) {
  const auto result = ok(connection.execute(sql));
  if (result.rows() != 1) throw std::runtime_error(sql + ": no row");
  return ok(result.integer(0, 0));
}

std::string text(pq::Connection& connection, const std::string& sql) {
  const auto result = ok(connection.execute(sql));
  if (result.rows() != 1) throw std::runtime_error(sql + ": no row");
  return std::string(result.text(0, 0));
}

// The error of a call expected to fail; NoRow when it did not.
template <typename Result>
spool::SpoolError error_of(const Result& result) {
  if (result) return spool::NoRow{};
  return result.error();
}

bool has_tables(pq::Connection& connection) {
  return text(connection, "SELECT to_regclass('perch_schema') IS NOT NULL") == "t";
}

// --- The tables and the perch --------------------------------------------------------------

TEST(ServerOpen, AHigherSchemaVersionIsRefusedAndNothingIsWritten) {
  const std::string uri = fresh_uri();
  { (void)open_spool(uri, "made"); }
  auto look = raw(uri);
  ok(look.execute("UPDATE perch_schema SET version = 2"));
  for (const bool read_only : {false, true}) {
    auto opened = spool::Spool::open("other", std::filesystem::path(uri),
                                     spool::SpoolOptions{.read_only = read_only});
    ASSERT_FALSE(opened.has_value());
    const auto* refused = opened.error().get_if<spool::UnsupportedSchema>();
    ASSERT_NE(refused, nullptr) << opened.error().describe();
    EXPECT_EQ(refused->found, 2);
    EXPECT_EQ(refused->supported, 1);
    EXPECT_EQ(refused->where, "perch_schema");
  }
  EXPECT_EQ(text(look, "SELECT string_agg(perch, ',') FROM perch_perches"), "made");
  EXPECT_EQ(number(look, "SELECT count(*) FROM perch_schema"), 1);
}

TEST(ServerOpen, FirstOpensRacingMakeOneSetOfTables) {
  const std::string uri = fresh_uri();
  constexpr int kOpens = 8;
  std::latch start(kOpens);
  std::vector<std::string> errors(kOpens);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpens; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto opened = spool::Spool::open("p" + std::to_string(i), std::filesystem::path(uri));
      if (!opened) errors[i] = opened.error().describe();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kOpens; ++i) EXPECT_EQ(errors[i], "") << "open " << i;
  auto look = raw(uri);
  EXPECT_EQ(number(look, "SELECT count(*) FROM perch_schema"), 1);
  EXPECT_EQ(number(look, "SELECT max(version) FROM perch_schema"), 1);
  EXPECT_EQ(number(look, "SELECT count(*) FROM perch_perches"), kOpens);
}

TEST(ServerOpen, AMissingPerchIsRefusedAndNothingIsCreated) {
  const std::string uri = fresh_uri();
  const spool::SpoolOptions refusing[] = {spool::SpoolOptions{.create_missing = false},
                                          spool::SpoolOptions{.read_only = true}};
  auto look = raw(uri);
  // On a server without the tables, then on one with them but not this perch.
  for (const bool tables : {false, true}) {
    if (tables) (void)open_spool(uri, "other");
    for (const auto& options : refusing) {
      auto opened = spool::Spool::open("inbox", std::filesystem::path(uri), options);
      ASSERT_FALSE(opened.has_value());
      const auto* missing = opened.error().get_if<spool::SpoolMissing>();
      ASSERT_NE(missing, nullptr) << opened.error().describe();
      EXPECT_EQ(missing->file.string(), "perch inbox on " + spool::redact_server_uri(uri));
    }
    EXPECT_EQ(has_tables(look), tables);
  }
  EXPECT_EQ(text(look, "SELECT string_agg(perch, ',') FROM perch_perches"), "other");
  // Once there, it opens either way.
  (void)open_spool(uri, "inbox");
  for (const auto& options : refusing) (void)open_spool(uri, "inbox", options);
}

TEST(ServerOpen, AFailedConnectionNamesTheServerAsTheCallerWroteIt) {
  const std::string uri = perch_test::with_database(fresh_uri(), "no_such_database");
  auto opened = spool::Spool::open("inbox", std::filesystem::path(uri));
  ASSERT_FALSE(opened.has_value());
  const auto* failure = opened.error().get_if<spool::ConnectionFailure>();
  ASSERT_NE(failure, nullptr) << opened.error().describe();
  EXPECT_EQ(failure->server, spool::redact_server_uri(uri)) << "not the session's settings";
  EXPECT_EQ(failure->reason, "database does not exist");
}

// --- The session -----------------------------------------------------------------------------

TEST(ServerSession, TheOptionsBecomeTheSessionsSettings) {
  const std::string uri = fresh_uri();
  struct Case {
    spool::SpoolOptions options;
    const char* lock_timeout;
    const char* synchronous_commit;
    const char* read_only;
  };
  const Case cases[] = {
      {{}, "5s", "on", "off"},
      {{.durability = spool::Durability::normal, .busy_timeout = std::chrono::milliseconds(250)},
       "250ms",
       "off",
       "off"},
      {{.read_only = true, .busy_timeout = std::chrono::milliseconds(0)}, "1ms", "on", "on"},
  };
  for (const Case& c : cases) {
    // With and without options of the caller's own, which are kept.
    for (const std::string& given : {uri, uri + "&options=-c%20work_mem%3D8MB"}) {
      auto session = ok(pq::Connection::open(pq::session_uri(given, c.options)));
      EXPECT_EQ(text(session, "SHOW lock_timeout"), c.lock_timeout) << given;
      EXPECT_EQ(text(session, "SHOW synchronous_commit"), c.synchronous_commit) << given;
      EXPECT_EQ(text(session, "SHOW default_transaction_read_only"), c.read_only) << given;
      if (given != uri) {
        EXPECT_EQ(text(session, "SHOW work_mem"), "8MB");
      }
    }
  }
  // The read-only session is refused by the server too, whatever the library lets through.
  auto session = ok(pq::Connection::open(pq::session_uri(uri, {.read_only = true})));
  auto created = session.execute("CREATE TABLE t (v int)");
  ASSERT_FALSE(created.has_value());
  ASSERT_NE(created.error().get_if<spool::DatabaseFailure>(), nullptr);
  EXPECT_EQ(created.error().get_if<spool::DatabaseFailure>()->sqlstate, "25006");
}

TEST(ServerSession, AReadOnlySpoolRefusesEveryWriteBeforeSendingIt) {
  const std::string uri = fresh_uri();
  {
    auto writer = open_spool(uri, "inbox");
    ok(writer.send("", "kept"));
  }
  auto reader = open_spool(uri, "inbox", {.read_only = true});
  const std::int64_t ids[] = {1};
  const spool::OutgoingMessage batch[] = {{.body = "b"}};
  const auto take_all = [](spool::PendingMessage&, std::size_t, std::size_t) { return true; };
  struct Case {
    std::string operation;
    spool::SpoolError error;
  };
  const Case cases[] = {
      {"send", error_of(reader.send("", "b"))},
      {"send_many", error_of(reader.send_many(batch))},
      {"drain_one", error_of(reader.drain_one())},
      {"drain_all", error_of(reader.drain_all())},
      {"take", error_of(reader.take(spool::kTakeAll, take_all))},
      {"mark_delivered", error_of(reader.mark_delivered(ids))},
      {"mark_pending", error_of(reader.mark_pending(ids))},
      {"purge_expired", error_of(reader.purge_expired())},
      {"prune_delivered", error_of(reader.prune_delivered(1))},
  };
  for (const Case& c : cases) {
    const auto* refused = c.error.get_if<spool::ReadOnlySpool>();
    ASSERT_NE(refused, nullptr) << c.operation << ": " << c.error.describe();
    EXPECT_EQ(refused->operation, c.operation);
    EXPECT_EQ(refused->reason, "") << "refused by the server, so it was sent";
  }
  // Reads work, and the message is still there.
  EXPECT_EQ(ok(reader.pending_count()), 1);
  EXPECT_EQ(ok(reader.peek_all()).size(), 1u);
  EXPECT_EQ(ok(reader.stats()).pending, 1);
}

TEST(ServerSession, AServerTakingNoWritesRefusesThemAndAPeekStillLooks) {
  const std::string uri = fresh_uri();
  { ok(open_spool(uri, "inbox").send("", "kept")); }
  auto setup = raw(uri);
  ok(setup.execute("ALTER DATABASE " + text(setup, "SELECT current_database()") +
                   " SET default_transaction_read_only = on"));
  auto inbox = open_spool(uri, "inbox");
  const auto refused_send = error_of(inbox.send("", "more"));
  const auto refused_drain = error_of(inbox.drain_one());
  for (const auto& [operation, error] :
       {std::pair{"send", refused_send}, {"drain_one", refused_drain}}) {
    const auto* refused = error.get_if<spool::ReadOnlySpool>();
    ASSERT_NE(refused, nullptr) << operation << ": " << error.describe();
    EXPECT_EQ(refused->operation, operation);
    EXPECT_NE(refused->reason, "");
  }
  const auto pending = ok(inbox.peek_all());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].body, "kept");
}

// --- Text and ids ----------------------------------------------------------------------------

TEST(ServerSend, TextHoldingUPlus0000IsRefusedBeforeAnythingIsSent) {
  const std::string uri = fresh_uri();
  auto inbox = open_spool(uri, "inbox");
  using namespace std::string_literals;
  const auto expect_refused = [](const auto& result, int index, const char* name) {
    ASSERT_FALSE(result.has_value());
    const auto* refused = result.error().template get_if<spool::InvalidText>();
    ASSERT_NE(refused, nullptr) << result.error().describe();
    EXPECT_EQ(refused->index, index);
    EXPECT_EQ(refused->name, name);
    EXPECT_EQ(refused->fault, "holds U+0000, which the server cannot store");
  };
  expect_refused(inbox.send("a\0b"s, "body"), 1, "from_id");
  expect_refused(inbox.send("a", "bo\0dy"s), 2, "body");
  expect_refused(inbox.send("a", "bo\0dy"s, spool::SendOptions{.ttl_seconds = 5}), 2, "body");
  const spool::OutgoingMessage batch[] = {{.body = "fine"}, {.from_id = "x", .body = "\0"s}};
  auto many = inbox.send_many(batch);
  ASSERT_FALSE(many.has_value());
  const auto* named = many.error().get_if<spool::InvalidArgument>();
  ASSERT_NE(named, nullptr) << many.error().describe();
  EXPECT_EQ(named->argument, "messages[1]");
  EXPECT_NE(named->reason.find("holds U+0000"), std::string::npos) << named->reason;
  // Nothing reached the server: the sequence was never drawn from.
  EXPECT_EQ(ok(inbox.send("", "first")), 1);
  EXPECT_EQ(ok(inbox.drain_all()), std::vector<std::string>{"first"});
}

TEST(ServerSend, IdsIncreaseAndNeverRepeatAcrossPerches) {
  const std::string uri = fresh_uri();
  auto a = open_spool(uri, "a");
  auto b = open_spool(uri, "b");
  std::vector<std::int64_t> of_a;
  std::vector<std::int64_t> of_b;
  std::set<std::int64_t> all;
  const spool::OutgoingMessage batch[] = {{.body = "1"}, {.body = "2"}, {.body = "3"}};
  for (int round = 0; round < 20; ++round) {
    of_a.push_back(ok(a.send("", "a" + std::to_string(round))));
    for (const auto id : ok(b.send_many(batch))) of_b.push_back(id);
    if (round % 5 == 4) {
      // Delivered and pruned ids are not given again either.
      (void)ok(a.drain_all());
      (void)ok(b.drain_all());
      (void)ok(b.prune_delivered(std::numeric_limits<std::int64_t>::max()));
    }
  }
  for (const auto& ids : {of_a, of_b}) {
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << i;
    for (const auto id : ids) EXPECT_TRUE(all.insert(id).second) << "id " << id << " repeated";
  }
}

TEST(ServerDrain, ConcurrentDrainsHandOutEachMessageOnceSkippingRowsOthersHold) {
  const std::string uri = fresh_uri();
  constexpr int kReaders = 6;
  constexpr int kMessages = 600;
  {
    auto writer = open_spool(uri, "inbox");
    std::vector<spool::OutgoingMessage> batch;
    for (int i = 0; i < kMessages; ++i) batch.push_back({.body = std::to_string(i)});
    (void)ok(writer.send_many(batch));
  }
  std::vector<std::vector<std::string>> got(kReaders);
  std::vector<std::string> errors(kReaders);
  std::latch start(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      auto opened = spool::Spool::open("inbox", std::filesystem::path(uri));
      if (!opened) {
        errors[r] = opened.error().describe();
        return;
      }
      start.arrive_and_wait();
      // Nothing for this reader means the rest are held by others, who deliver them.
      for (int round = 0; round <= kMessages; ++round) {
        std::expected<std::vector<std::string>, spool::SpoolError> one;
        if (round % 2 == 0) {
          auto single = opened->drain_one();
          if (!single) {
            one = std::unexpected(single.error());
          } else if (*single) {
            one = std::vector<std::string>{**single};
          }
        } else {
          one = opened->drain_all();
        }
        if (!one) {
          errors[r] = one.error().describe();
          return;
        }
        if (one->empty()) return;
        for (auto& text : *one) got[r].push_back(std::move(text));
      }
    });
  }
  for (auto& t : readers) t.join();
  std::multiset<std::string> all;
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(errors[r], "") << "reader " << r;
    all.insert(got[r].begin(), got[r].end());
    for (std::size_t i = 1; i < got[r].size(); ++i) {
      EXPECT_LT(std::stoi(got[r][i - 1]), std::stoi(got[r][i])) << "reader " << r;
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << "a repeat";
  auto look = open_spool(uri, "inbox");
  EXPECT_EQ(ok(look.stats()).pending, 0);
  EXPECT_EQ(ok(look.stats()).delivered, kMessages);
}

// --- The notification ------------------------------------------------------------------------

// A connection listening on the spools' channel.
class Listener {
 public:
  explicit Listener(const std::string& uri) : connection_(raw(uri)) {
    ok(connection_.execute("LISTEN perch_spool"));
  }

  // The payloads of the notifications that came, once at least one has (asking the server
  // until then, for up to 30 s).
  std::vector<std::string> wait() {
    std::vector<std::string> got;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.empty() && std::chrono::steady_clock::now() < give_up) {
      ok(connection_.execute("SELECT 1"));  // reads whatever came before its answer
      while (PGnotify* n = PQnotifies(connection_.native_handle())) {
        got.emplace_back(n->extra);
        PQfreemem(n);
      }
    }
    return got;
  }

  pq::Connection& connection() { return connection_; }

 private:
  pq::Connection connection_;
};

TEST(ServerNotify, AListenerHearsASendOnceItsRowIsVisibleAndNothingOfOneRolledBack) {
  const std::string uri = fresh_uri();
  auto inbox = open_spool(uri, "in'box");
  Listener listener(uri);
  // A send the server refuses, after its id was drawn: rolled back.
  auto setup = raw(uri);
  ok(setup.execute(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.body = "
      "'refused' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$"));
  ok(setup.execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON perch_pending FOR EACH ROW EXECUTE FUNCTION "
      "refuse()"));
  auto refused = inbox.send("", "refused");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().get_if<spool::DatabaseFailure>(), nullptr)
      << refused.error().describe();

  const std::int64_t id = ok(inbox.send("", "kept"));
  EXPECT_EQ(id, 2) << "the rolled-back send's id is a gap";
  const auto heard = listener.wait();
  // Notifications come in commit order, so one of the rolled-back send would be here first.
  EXPECT_EQ(heard, std::vector<std::string>{"in'box"});
  EXPECT_EQ(number(listener.connection(),
                   "SELECT count(*) FROM perch_pending WHERE id = " + std::to_string(id)),
            1);
}

// --- The claim's plan ------------------------------------------------------------------------

// Every "Rows Removed by Filter" figure of `plan` that is not 0, and every node other than the
// insert itself that names perch_delivered.
std::vector<std::string> faults_of(const std::string& plan) {
  std::vector<std::string> faults;
  const std::string removed = "\"Rows Removed by Filter\": ";
  for (auto at = plan.find(removed); at != std::string::npos; at = plan.find(removed, at + 1)) {
    const auto figure =
        plan.substr(at + removed.size(), plan.find_first_of(",\n}", at) - (at + removed.size()));
    if (figure != "0") faults.push_back(removed + figure);
  }
  const std::string delivered = "\"Relation Name\": \"perch_delivered\"";
  for (auto at = plan.find(delivered); at != std::string::npos; at = plan.find(delivered, at + 1)) {
    const auto node = plan.rfind("\"Node Type\": ", at);
    const auto type = plan.substr(node, plan.find(',', node) - node);
    if (type != "\"Node Type\": \"ModifyTable\"") faults.push_back(type + " reads perch_delivered");
  }
  return faults;
}

// A claim and whether it is a lease's (its parameters: the time judged at, a limit, a lease end
// and max_attempts) or a drain's (a limit and a delivery time).
struct Claim {
  const pq::Statement& statement;
  bool lease;
};

// With 100 000 delivered messages, 1000 parked ones, another perch's 1000 pending ones with
// headers, and 10 available, each claim of up to one and of all of them reads the available
// index, removes no row by a filter and reads nothing of perch_delivered. Run as the library
// runs it: prepared, and often enough for the server's generic plan.
void expect_claims_read_the_index_alone(std::initializer_list<Claim> claims) {
  const std::string uri = fresh_uri();
  { (void)open_spool(uri, "p"); }
  auto c = raw(uri);
  ok(c.execute(
      "INSERT INTO perch_delivered SELECT 'p', nextval('perch_message_id'), 'f', 'b', 1, 0, 1 "
      "FROM generate_series(1, 100000)"));
  ok(c.execute(
      "INSERT INTO perch_pending (perch, id, from_id, body, created_at, state, due_at) SELECT "
      "'p', nextval('perch_message_id'), 'f', 'b', 1, 3, 1 FROM generate_series(1, 1000)"));
  ok(
      c.execute("INSERT INTO perch_pending (perch, id, from_id, body, created_at) SELECT 'q', "
                "nextval('perch_message_id'), 'f', 'b', 1 FROM generate_series(1, 1000)"));
  ok(c.execute("INSERT INTO perch_headers SELECT perch, id, 'k', 'v' FROM perch_pending"));
  ok(
      c.execute("INSERT INTO perch_pending (perch, id, from_id, body, created_at) SELECT 'p', "
                "nextval('perch_message_id'), 'f', 'b', 1 FROM generate_series(1, 10)"));
  ok(c.execute("ANALYZE"));
  for (const Claim& claim : claims) {
    for (const std::int64_t limit : {std::int64_t{1}, std::numeric_limits<std::int64_t>::max()}) {
      const std::int64_t rows = limit == 1 ? 1 : 10;
      const std::string sql = "EXPLAIN (ANALYZE, FORMAT JSON) " + std::string(claim.statement.sql);
      const std::string name = std::string(claim.statement.name) + "_explained";
      for (int run = 0; run < 7; ++run) {
        pq::Params params;
        params.text("p");
        if (claim.lease) {
          params.integer(2).integer(limit).integer(5).integer(3);
        } else {
          params.integer(limit).integer(5);
        }
        ok(c.execute("BEGIN"));
        const auto result = ok(c.run(pq::Statement{name, sql}, params));
        ok(c.execute("ROLLBACK"));
        ASSERT_EQ(result.rows(), 1);
        const std::string plan(result.text(0, 0));
        const std::string what = std::string(claim.statement.name) + " of " +
                                 std::to_string(limit) + ", run " + std::to_string(run);
        EXPECT_EQ(faults_of(plan), std::vector<std::string>{}) << what << "\n" << plan;
        EXPECT_NE(plan.find("\"Index Name\": \"perch_pending_available\""), std::string::npos)
            << what << "\n"
            << plan;
        EXPECT_NE(plan.find("\"Actual Rows\": " + std::to_string(rows)), std::string::npos)
            << what << "\n"
            << plan;
      }
    }
  }
}

// The drain's claim.
TEST(ServerClaim, ReadsTheAvailableIndexAloneWhateverTheHistory) {
  expect_claims_read_the_index_alone({{pq::statements::kClaim, false}});
}

// The one claim of a lease and of a take.
TEST(ServerClaim, TheLeasesOwnClaimReadsTheIndexAlone) {
  expect_claims_read_the_index_alone({{pq::statements::kLease, true}});
}

// pq.hpp's Params, copied, points at values of its own, not at those of the one it was copied
// from (which a table of cases holding Params would otherwise send freed).
TEST(PqParams, ACopyPointsAtItsOwnValues) {
  const pq::Params original = pq::Params().text("perch").integer(7);
  const pq::Params copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  ASSERT_EQ(copy.size(), 2);
  EXPECT_NE(copy.values()[0], original.values()[0]);
  EXPECT_EQ(std::string(copy.values()[0], static_cast<std::size_t>(copy.lengths()[0])), "perch");
  EXPECT_EQ(std::string(copy.values()[1], static_cast<std::size_t>(copy.lengths()[1])), "7");
}

// --- Take ------------------------------------------------------------------------------------

TEST(ServerTake, TheHandlerRunsWithNoLockHeldAndWhatItLeftIsBackAtOnce) {
  const std::string uri = fresh_uri();
  const spool::SpoolOptions quick{.busy_timeout = std::chrono::milliseconds(200)};
  auto taker = open_spool(uri, "inbox", quick);
  auto other = open_spool(uri, "inbox", quick);
  for (const char* body : {"1", "2", "3", "4"}) ok(taker.send("", body));
  std::vector<std::string> seen;
  std::vector<std::string> drained_meanwhile;
  const auto taken =
      ok(taker.take(spool::kTakeAll, [&](spool::PendingMessage& m, std::size_t, std::size_t count) {
        EXPECT_EQ(count, 4u);
        seen.push_back(m.body);
        if (seen.size() == 1) {
          // Another reader works meanwhile: the batch is leased, not locked.
          EXPECT_TRUE(other.send("", "5").has_value());
          auto drained = other.drain_all();
          EXPECT_TRUE(drained.has_value()) << drained.error().describe();
          drained_meanwhile = drained.value_or(std::vector<std::string>{});
        }
        return seen.size() < 2;
      }));
  EXPECT_EQ(taken.selected, 4u);
  EXPECT_EQ(taken.marked, 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(drained_meanwhile, std::vector<std::string>{"5"});
  // The refused one and those after it are available at once, as they were: that attempt and
  // that lease not counted.
  auto c = raw(uri);
  EXPECT_EQ(text(c,
                 "SELECT string_agg(body || ':' || state || ':' || attempts || ':' || leases, ',' "
                 "ORDER BY id) "
                 "FROM perch_pending"),
            "2:0:0:0,3:0:0:0,4:0:0:0");
  EXPECT_EQ(ok(other.drain_all()), (std::vector<std::string>{"2", "3", "4"}));
}

TEST(ServerTake, AThrowingHandlerKeepsWhatItAcceptedAndGivesTheRestBack) {
  const std::string uri = fresh_uri();
  auto taker = open_spool(uri, "inbox");
  for (const char* body : {"1", "2", "3"}) ok(taker.send("", body));
  EXPECT_THROW((void)taker.take(spool::kTakeAll,
                                [](spool::PendingMessage& m, std::size_t, std::size_t) -> bool {
                                  if (m.body == "2") throw std::runtime_error("handler failed");
                                  return true;
                                }),
               std::runtime_error);
  EXPECT_EQ(ok(taker.stats()).delivered, 1);
  EXPECT_EQ(ok(taker.drain_all()), (std::vector<std::string>{"2", "3"}));
}

}  // namespace

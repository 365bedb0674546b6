// SPDX-License-Identifier: Apache-2.0
// What leases leave in the spool file: a file made by the stored design's SQL alone reads the
// same to a reader of the messages table before and after leases were used on it, but for the
// messages acknowledged (delivered); leased, delayed and parked ones read as pending there. A
// spool on which no lease, delay or header was used holds no table it did not hold before.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/lease.hpp>
#include <perch/common/spool_handle.hpp>
#include "support/expected.hpp"
#include "support/lease_view.hpp"
#include "support/raw_db.hpp"
#include "support/schema.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using namespace std::chrono_literals;
using perch_test::ok;
using perch_test::outcome;
using perch_test::RawDb;
using perch_test::shown_leased;
using perch_test::TempDir;
using perch_test::TestClock;
using perch_test::tokens_of;
using Rows = std::vector<std::vector<std::string>>;

constexpr std::int64_t kNowSecs = TestClock::kStartMillis / 1000;

// How a reader that follows the stored design reads a spool: the rows, the pending ones oldest
// first, the pending count at a time, and the table's definition.
struct StoredView {
  Rows rows;
  Rows pending;
  std::int64_t count = 0;
  std::string definition;
  friend bool operator==(const StoredView&, const StoredView&) = default;
};
StoredView stored_view(const fs::path& file) {
  const RawDb db(file);
  return {db.rows("SELECT id, from_id, body, created_at, ttl_seconds, delivered FROM messages "
                  "ORDER BY id"),
          db.rows("SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER "
                  "BY id ASC"),
          db.integer("SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR "
                     "created_at + ttl_seconds >= " +
                     std::to_string(kNowSecs) + ")"),
          db.scalar("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'messages'")};
}

Rows schema(const fs::path& file) {
  return RawDb(file).rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
}

TEST(LeaseFile, AFileOfTheStoredDesignReadsTheSameButForWhatWasAcknowledged) {
  const TempDir tmp;
  const TestClock clock;
  const fs::path file = tmp / "p" / "spool.db";
  fs::create_directories(tmp / "p");
  {
    const RawDb db(file);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec(std::string(perch_test::kStoredDefinition));
    db.exec(
        "INSERT INTO messages (from_id, body, created_at) VALUES ('alice', 'acked', 100);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'leased', 101);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('bob', 'delayed', 102);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('carol', 'parked', 103);"
        "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('dave', 'done', 104, "
        "1);"
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('erin', 'lasts', "
        "105, 4000000000);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'untouched', 106);");
  }
  const StoredView before = stored_view(file);
  ASSERT_EQ(before.definition, perch_test::kStoredDefinition);
  ASSERT_EQ(before.count, 6);

  {
    auto a = ok(spool::Spool::open("p", tmp.path(), {.clock = clock.wall()}));
    auto last_try =
        ok(spool::Spool::open("p", tmp.path(), {.max_attempts = 1, .clock = clock.wall()}));
    const auto leased = ok(a.lease(3, 1h));
    ASSERT_EQ(shown_leased(leased), "1/a1/l1 2/a1/l1 3/a1/l1");
    EXPECT_EQ(outcome(a.ack(std::vector{leased[0].token})), "ok");
    EXPECT_EQ(outcome(a.release(std::vector{leased[2].token}, 10min)), "ok");
    EXPECT_EQ(outcome(last_try.release(tokens_of(ok(last_try.lease(1, 1h))))), "ok");
    EXPECT_EQ(perch_test::shown_stats(ok(a.stats())),
              "pending 2 in_flight 1 delayed 1 parked 1 delivered 2 expired 0");
  }

  StoredView expected = before;
  expected.rows[0][5] = "1";
  expected.pending.erase(expected.pending.begin());
  expected.count -= 1;
  EXPECT_EQ(stored_view(file), expected);
  EXPECT_EQ(RawDb(file).scalar("PRAGMA integrity_check"), "ok");

  // The stored design's writers and readers still work beside the leases: a row it inserts is
  // leased like any other, and one it marks delivered is delivered, parked or not.
  {
    const RawDb db(file);
    db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('frank', 'inserted', 107)");
    db.exec("UPDATE messages SET delivered = 1 WHERE id = 4");
  }
  auto a = ok(spool::Spool::open("p", tmp.path(), {.clock = clock.wall()}));
  EXPECT_TRUE(ok(a.dead_letters()).empty());
  const auto rest = ok(a.lease(spool::kTakeAll, 1h));
  EXPECT_EQ(shown_leased(rest), "6/a1/l1 7/a1/l1 8/a1/l1");
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[2].message, (spool::PendingMessage{8, "frank", "inserted", 107}));
  EXPECT_EQ(perch_test::shown_stats(ok(a.stats())),
            "pending 0 in_flight 4 delayed 1 parked 0 delivered 3 expired 0");
  EXPECT_EQ(stored_view(file).definition, perch_test::kStoredDefinition);
}

TEST(LeaseFile, NoLeaseDelayOrHeaderAddsNoTable) {
  const TempDir tmp;
  const TestClock clock;
  const fs::path file = tmp / "p" / "spool.db";
  auto s = ok(spool::Spool::open("p", tmp.path(), {.clock = clock.wall()}));
  const Rows opened = schema(file);
  Rows names;
  for (const auto& row : opened) names.push_back({row[1]});
  EXPECT_EQ(names,
            (Rows{{"messages"}, {"messages_expiry"}, {"messages_pending"}, {"sqlite_sequence"}}));

  (void)ok(s.send("a", "plain"));
  (void)ok(s.send("", "with default options", spool::SendOptions{}));
  (void)ok(s.send("", "expiring", {.ttl_seconds = 60, .delay = 0ms, .headers = {}}));
  const std::vector<spool::OutgoingMessage> batch = {{"b", "one", {}}, {"", "two", {}}};
  (void)ok(s.send_many(batch));
  EXPECT_EQ(perch_test::shown_error(s.send("", "x", {.headers = {{"=", "v"}}}).error()),
            "invalid headers[0].key");
  EXPECT_EQ(ok(s.peek_all()).size(), 5u);
  EXPECT_EQ(ok(s.peek_states()).size(), 5u);
  EXPECT_TRUE(ok(s.dead_letters()).empty());
  EXPECT_EQ(ok(s.stats()).pending, 5);
  EXPECT_EQ(ok(s.pending_count()), 5);
  const std::int64_t ids[] = {1, 2};
  EXPECT_TRUE(ok(s.requeue(ids)).empty());
  const std::vector<spool::LeaseToken> never = {{1, 1}};
  EXPECT_EQ(outcome(s.ack(never)), "refused 1.1");
  EXPECT_EQ(outcome(s.release(never)), "refused 1.1");
  EXPECT_EQ(outcome(s.extend(never, 1s)), "refused 1.1");
  EXPECT_TRUE(ok(s.drain_one()).has_value());
  EXPECT_EQ(
      ok(s.take(1, [](spool::PendingMessage&, std::size_t, std::size_t) { return true; })).marked,
      1u);
  EXPECT_EQ(ok(s.mark_pending(ids)), std::vector<std::int64_t>{});
  EXPECT_EQ(ok(s.drain_all()).size(), 3u);
  EXPECT_EQ(outcome(s.purge_expired()), "ok");
  (void)ok(s.prune_delivered(kNowSecs + 1));
  {
    auto reader =
        ok(spool::Spool::open("p", tmp.path(), {.read_only = true, .clock = clock.wall()}));
    EXPECT_TRUE(ok(reader.peek_states()).empty());
    EXPECT_TRUE(ok(reader.dead_letters()).empty());
    (void)ok(reader.stats());
  }
  EXPECT_EQ(schema(file), opened);
}

// The first lease, delay or header adds its tables beside the old ones, which stay as they were.
TEST(LeaseFile, TheFirstUseAddsTablesBesideAnUnchangedSchema) {
  struct FirstUse {
    const char* what;
    std::function<void(spool::Spool&)> use;
  };
  const FirstUse uses[] = {
      {"a lease", [](spool::Spool& s) { (void)ok(s.lease(1, 1s)); }},
      {"a delayed send",
       [](spool::Spool& s) { (void)ok(s.send("", "d", {.delay = 1s, .headers = {}})); }},
      {"a send with headers",
       [](spool::Spool& s) {
         (void)ok(s.send("", "h", {.headers = {{"k", "v"}}}));
       }},
  };
  for (const FirstUse& u : uses) {
    SCOPED_TRACE(u.what);
    const TempDir tmp;
    const TestClock clock;
    const fs::path file = tmp / "p" / "spool.db";
    auto s = ok(spool::Spool::open("p", tmp.path(), {.clock = clock.wall()}));
    (void)ok(s.send("", "first"));
    const Rows before = schema(file);
    u.use(s);
    const Rows after = schema(file);
    EXPECT_GT(after.size(), before.size());
    for (const auto& row : before) {
      EXPECT_NE(std::find(after.begin(), after.end(), row), after.end()) << row[1] << " changed";
    }
    EXPECT_EQ(RawDb(file).scalar("SELECT sql FROM sqlite_master WHERE name = 'messages'"),
              perch_test::kStoredDefinition);
    // What was there before still reads as it did.
    EXPECT_EQ(RawDb(file).rows("SELECT id, body, delivered FROM messages WHERE id = 1"),
              (Rows{{"1", "first", "0"}}));
  }
}

// What is kept beside a message goes with it: a purge of expired messages and a prune of
// delivered ones leave no state or header of theirs behind, so history does not pile up there.
TEST(LeaseFile, PurgeAndPruneTakeStatesAndHeadersWithTheirMessages) {
  const TempDir tmp;
  const TestClock clock;
  const fs::path file = tmp / "p" / "spool.db";
  auto s = ok(spool::Spool::open("p", tmp.path(), {.max_attempts = 1, .clock = clock.wall()}));
  const std::vector<spool::Header> headers = {{"a", "1"}, {"b", "2"}};
  const std::vector<spool::OutgoingMessage> batch = {
      {"", "acked", {.ttl_seconds = 0, .delay = {}, .headers = headers}},
      {"", "parked", {.ttl_seconds = 0, .delay = {}, .headers = headers}},
      {"", "expires leased", {.ttl_seconds = 5, .delay = {}, .headers = headers}},
      {"", "expires delayed", {.ttl_seconds = 5, .delay = 1h, .headers = headers}},
      {"", "stays", {.ttl_seconds = 0, .delay = {}, .headers = headers}},
  };
  (void)ok(s.send_many(batch));
  const auto leased = ok(s.lease(3, 1h));
  ASSERT_EQ(shown_leased(leased), "1/a1/l1 2/a1/l1 3/a1/l1");
  EXPECT_EQ(outcome(s.ack(std::vector{leased[0].token})), "ok");
  EXPECT_EQ(outcome(s.release(std::vector{leased[1].token})), "ok");
  const RawDb db(file);
  const auto ids_in = [&](const std::string& table) {
    Rows ids = db.rows("SELECT DISTINCT id FROM " + table + " ORDER BY id");
    std::string out;
    for (const auto& row : ids) out += row[0] + " ";
    return out;
  };
  EXPECT_EQ(ids_in("message_headers"), "1 2 3 4 5 ");

  clock.advance(6s);
  EXPECT_EQ(outcome(s.purge_expired()), "ok");
  EXPECT_EQ(ids_in("messages"), "1 2 5 ");
  EXPECT_EQ(ids_in("message_headers"), "1 2 5 ");
  EXPECT_EQ(ids_in("message_states"), "2 ");  // an acknowledged message keeps no state
  EXPECT_EQ(ok(s.prune_delivered(kNowSecs + 10)), 1);
  EXPECT_EQ(ids_in("messages"), "2 5 ");
  EXPECT_EQ(ids_in("message_headers"), "2 5 ");
  EXPECT_EQ(ids_in("message_states"), "2 ");
  const auto dead = ok(s.dead_letters());
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].headers, headers);
}

}  // namespace

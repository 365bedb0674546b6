// SPDX-License-Identifier: Apache-2.0
// The two partial indexes open_spool adds beside the table: how they are created, that the
// spool's statements use them, and that they change no result.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <perch/common/delivery.hpp>
#include <perch/common/spool.hpp>
#include "common/sqlite.hpp"
#include "support/raw_db.hpp"
#include "support/schema.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace spool = common::spool;
using perch_test::RawDb;
using perch_test::TempDir;
using Rows = std::vector<std::vector<std::string>>;
using ::testing::HasSubstr;
using ::testing::Not;

// The spool's statements, word for word, and the index each one is to use.
struct Use {
  const char* sql;
  const char* index;
};
constexpr Use kStatements[] = {
    {"SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1",
     "messages_pending"},
    {"SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC",
     "messages_pending"},
    {"SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC",
     "messages_pending"},
    {"SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + "
     "ttl_seconds >= ?1)",
     "messages_pending"},
    {"DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1",
     "messages_expiry"},
};

std::filesystem::path spool_file(const TempDir& root) { return root / "p" / "spool.db"; }

Rows schema(const RawDb& db) {
  return db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

Rows index_names(const RawDb& db) {
  return db.rows(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
      "ORDER BY name");
}

const Rows kBothIndexes = {{"messages_expiry"}, {"messages_pending"}};

// The plan of `sql` as the engine reports it, one detail line per step.
std::string plan(const RawDb& db, const std::string& sql) {
  std::string out;
  for (const auto& row : db.rows("EXPLAIN QUERY PLAN " + sql)) out += row.back() + "\n";
  return out;
}

TEST(Indexes, AreAddedBesideAnUnchangedTableAndOnlyOnce) {
  TempDir tmp;
  { ASSERT_TRUE(spool::open_spool("p", tmp.path())); }
  RawDb db(spool_file(tmp));
  EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_master WHERE name = 'messages'"),
            perch_test::kStoredDefinition);
  EXPECT_EQ(index_names(db), kBothIndexes);
  // Both are partial: delivered rows that never expire are in neither.
  for (const auto& row :
       db.rows("SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT "
               "NULL")) {
    EXPECT_THAT(row[0], HasSubstr(" WHERE ")) << row[0];
  }

  const Rows before = schema(db);
  const std::string version = db.scalar("PRAGMA schema_version");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(spool::open_spool("p", tmp.path()));
  }
  EXPECT_EQ(schema(db), before);
  EXPECT_EQ(db.scalar("PRAGMA schema_version"), version) << "a later open rewrote the schema";
}

struct OlderFile {
  const char* what;
  const char* create;  // how the other writer made the table
  const char* insert;  // and wrote two rows into it
  Rows indexes;        // what open_spool can add to it
};

TEST(Indexes, SpoolsWrittenByOthersStillOpenAndKeepTheirRows) {
  const OlderFile cases[] = {
      {"current table, no indexes",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
       "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
       "delivered INTEGER NOT NULL DEFAULT 0)",
       "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'x', 1), ('b', 'y', 2)",
       kBothIndexes},
      {"table from before delivery tracking",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
       "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)",
       "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'x', 1), ('b', 'y', 2)",
       kBothIndexes},
      {"table without expiry columns",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT, body TEXT)",
       "INSERT INTO messages (from_id, body) VALUES ('a', 'x'), ('b', 'y')",
       {{"messages_pending"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    std::filesystem::create_directories(tmp / "p");
    RawDb db(spool_file(tmp));
    db.exec(c.create);
    db.exec(c.insert);

    auto opened = spool::open_spool("p", tmp.path());
    ASSERT_TRUE(opened) << opened.error().describe();
    EXPECT_EQ(index_names(db), c.indexes);
    EXPECT_EQ(db.rows("SELECT id, from_id, body, delivered FROM messages ORDER BY id"),
              (Rows{{"1", "a", "x", "0"}, {"2", "b", "y", "0"}}));
    if (c.indexes == kBothIndexes) {
      auto peeked = spool::peek_all("p", tmp.path());
      ASSERT_TRUE(peeked) << peeked.error().describe();
      EXPECT_EQ(peeked->size(), 2u);
    }
  }
}

TEST(Indexes, AWriteLockedFileOpensWithoutWaitingAndGetsThemLater) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "p");
  RawDb writer(spool_file(tmp));
  writer.exec("PRAGMA journal_mode=WAL");
  writer.exec(std::string(perch_test::kStoredDefinition));
  writer.exec("BEGIN IMMEDIATE");

  const auto start = std::chrono::steady_clock::now();
  {
    auto opened = spool::open_spool("p", tmp.path());
    ASSERT_TRUE(opened) << opened.error().describe();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::milliseconds(spool::kBusyTimeoutMs / 2))
        << "the open waited for the write lock";
    // The connection handed out still waits on locks as every spool connection does.
    auto timeout = spool::sqlite::Statement::prepare(*opened, "PRAGMA busy_timeout");
    ASSERT_TRUE(timeout);
    ASSERT_TRUE(timeout->step().value_or(false));
    EXPECT_EQ(timeout->int64_column(0).value_or(-1), spool::kBusyTimeoutMs);
  }
  EXPECT_EQ(index_names(writer), Rows{});

  writer.exec("COMMIT");
  { ASSERT_TRUE(spool::open_spool("p", tmp.path())); }
  EXPECT_EQ(index_names(writer), kBothIndexes);
}

TEST(Indexes, TheSpoolStatementsUseThemAndScanNothing) {
  TempDir tmp;
  { ASSERT_TRUE(spool::open_spool("p", tmp.path())); }
  RawDb db(spool_file(tmp));
  for (const auto& use : kStatements) {
    SCOPED_TRACE(use.sql);
    const std::string steps = plan(db, use.sql);
    EXPECT_THAT(steps, HasSubstr(std::string("USING INDEX ") + use.index));
    EXPECT_THAT(steps, Not(HasSubstr("SCAN")));
    EXPECT_THAT(steps, Not(HasSubstr("TEMP B-TREE")));  // the index gives id order itself
  }
  EXPECT_THAT(plan(db, "UPDATE messages SET delivered = 1 WHERE id = ?1"),
              HasSubstr("INTEGER PRIMARY KEY"));

  // Without them every statement reads the whole table.
  db.exec("DROP INDEX messages_pending; DROP INDEX messages_expiry");
  for (const auto& use : kStatements) {
    EXPECT_THAT(plan(db, use.sql), HasSubstr("SCAN messages")) << use.sql;
  }
}

// Two spools with the same rows: `indexed` as open_spool leaves it, `plain` the same file with
// the indexes dropped and read through a plain connection only (open_spool would add them).
struct Twins {
  Twins() {
    { (void)spool::open_spool("p", indexed_root.path()).value(); }
    RawDb db(spool_file(indexed_root));
    fill(db);
    std::filesystem::create_directories(plain_root / "p");
    db.exec("VACUUM INTO '" + spool_file(plain_root).string() + "'");
    plain = std::make_unique<RawDb>(spool_file(plain_root));
    plain->exec("DROP INDEX messages_pending; DROP INDEX messages_expiry");
  }

  // Every combination of the columns the statements look at, expiries around now included.
  void fill(const RawDb& db) const {
    constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max() - 10;
    const std::int64_t created[] = {now - 2000, now - 61, now - 60, now - 59, now, now + 500, kFar};
    const std::int64_t ttls[] = {-5, 0, 60};
    const std::int64_t delivered[] = {0, 1, 2};
    int n = 0;
    db.exec("BEGIN");
    for (const auto c : created) {
      for (const auto t : ttls) {
        for (const auto d : delivered) {
          const std::string from = n % 3 == 0 ? "" : "agent-" + std::to_string(n % 5);
          db.exec(
              "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
              "('" +
              from + "', 'body " + std::to_string(n++) + "', " + std::to_string(c) + ", " +
              std::to_string(t) + ", " + std::to_string(d) + ")");
        }
      }
    }
    db.exec("COMMIT");
  }

  // `sql` with ?1 = `at` on the plain file.
  Rows plain_rows(const char* sql, std::int64_t at) const {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(plain->get(), sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
    if (sqlite3_bind_parameter_count(stmt) > 0) sqlite3_bind_int64(stmt, 1, at);
    Rows out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  Rows table(const RawDb& db) const {
    return db.rows(
        "SELECT id, from_id, body, created_at, ttl_seconds, delivered FROM messages "
        "ORDER BY id");
  }

  const std::int64_t now = spool::now_secs();
  TempDir indexed_root;
  TempDir plain_root;
  std::unique_ptr<RawDb> plain;
};

TEST(Indexes, ResultsAreTheSameWithAndWithoutThem) {
  Twins twins;
  RawDb indexed(spool_file(twins.indexed_root));
  ASSERT_EQ(twins.table(indexed), twins.table(*twins.plain));
  const auto& root = twins.indexed_root.path();

  // The count at, and a second either side of, every expiry boundary in the rows.
  for (const std::int64_t offset : {-1, 0, 1}) {
    const std::int64_t at = twins.now + offset;
    auto count = spool::pending_count("p", root, at);
    ASSERT_TRUE(count) << count.error().describe();
    EXPECT_EQ(std::to_string(*count), twins.plain_rows(kStatements[3].sql, at)[0][0]) << offset;
  }

  // Purges at now and a little later, each compared row for row.
  for (const std::int64_t at : {twins.now, twins.now + 100}) {
    {
      auto connection = spool::open_spool("p", root);
      ASSERT_TRUE(connection);
      ASSERT_TRUE(spool::purge_expired(*connection, at));
    }
    twins.plain_rows(kStatements[4].sql, at);
    ASSERT_EQ(twins.table(indexed), twins.table(*twins.plain)) << at - twins.now;
  }
  ASSERT_LT(twins.table(indexed).size(), 63u) << "the rows left nothing to purge";

  // What is left expires no sooner than 560 s from now, so the reads below see all of it.
  auto peeked = spool::peek_all("p", root);
  ASSERT_TRUE(peeked) << peeked.error().describe();
  Rows peek_rows;
  for (const auto& m : *peeked) {
    peek_rows.push_back({std::to_string(m.id), m.from_id, m.body, std::to_string(m.created_at)});
  }
  EXPECT_EQ(peek_rows, twins.plain_rows(kStatements[2].sql, 0));

  const Rows pending = twins.plain_rows(kStatements[1].sql, 0);
  ASSERT_GT(pending.size(), 2u);
  auto first = spool::drain_one("p", root);
  ASSERT_TRUE(first) << first.error().describe();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, spool::text_form(pending[0][1], pending[0][2]));
  auto rest = spool::drain_all("p", root);
  ASSERT_TRUE(rest) << rest.error().describe();
  ASSERT_EQ(rest->size(), pending.size() - 1);
  for (std::size_t i = 1; i < pending.size(); ++i) {
    EXPECT_EQ((*rest)[i - 1], spool::text_form(pending[i][1], pending[i][2])) << i;
  }

  // The marks, applied to the plain file by id, leave both files alike.
  for (const auto& row : pending) {
    twins.plain->exec("UPDATE messages SET delivered = 1 WHERE id = " + row[0]);
  }
  EXPECT_EQ(twins.table(indexed), twins.table(*twins.plain));
  EXPECT_EQ(twins.plain_rows(kStatements[1].sql, 0), Rows{});
}

}  // namespace

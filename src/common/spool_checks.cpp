// SPDX-License-Identifier: Apache-2.0
#include "common/spool_checks.hpp"

#include <cstdint>
#include <vector>

#include <perch/common/delivery.hpp>
#include <perch/common/spool.hpp>
#include "common/spool_fixture.hpp"
#include "common/sqlite.hpp"
#include "harness/assert.hpp"

namespace common::spool::tests {
namespace {

// The common opening: a fresh spool holding the given (from_id, body) rows, its connection
// closed again before the operation under test runs.
TestPerch spool_with(std::initializer_list<std::pair<std::string_view, std::string_view>> rows) {
  TestPerch fixture = setup_test_perch();
  // Opening creates the table that the inserts need. The connection is local, so it is closed when
  // the function returns and the check gets only the directory and the perch name.
  Connection connection = PERCH_TRY(open_spool(fixture.perch, fixture.dir.path()));
  // Rows go in one at a time in list order, which is the id order that the checks rely on when
  // they compare results by position.
  for (const auto& [from_id, body] : rows) insert_test_message(connection, from_id, body);
  return fixture;
}

// Runs a query that gives one integer and reads its first column. The step has to come first,
// since a column can be read only while the statement stands on a row. A failure in any of the
// calls stops the check.
std::int64_t count_rows(Connection& connection, std::string_view sql) {
  auto query = PERCH_TRY(sqlite::Statement::prepare(connection, sql));
  PERCH_ASSERT(PERCH_TRY(query.step()), "the count query returned no row");
  return PERCH_TRY(query.int64_column(0));
}

}  // namespace

// The first connection is closed at once, so the second open meets a file whose schema is already
// in place. The insert then names the columns one by one, so the check fails if reopening left the
// table without any of them.
PERCH_CHECK(test_schema_migration_idempotent) {
  const TestPerch fixture = setup_test_perch();
  { Connection first = PERCH_TRY(open_spool(fixture.perch, fixture.dir.path())); }
  Connection second = PERCH_TRY(open_spool(fixture.perch, fixture.dir.path()));
  const std::int64_t now = now_secs();
  auto insert = PERCH_TRY(sqlite::Statement::prepare(
      second,
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES (?1, ?2, "
      "?3, ?4, ?5)"));
  PERCH_TRY(insert.bind(1, std::string_view("test")));
  PERCH_TRY(insert.bind(2, std::string_view("migration ok")));
  PERCH_TRY(insert.bind(3, now));
  PERCH_TRY(insert.bind(4, std::int64_t{0}));
  PERCH_TRY(insert.bind(5, std::int64_t{0}));
  PERCH_TRY(insert.run());
}

PERCH_CHECK(test_pending_count_excludes_delivered) {
  const TestPerch fixture = setup_test_perch();
  {
    // Holding the connection in an inner scope closes it before the last count, which then depends
    // on what is in the file alone.
    Connection connection = PERCH_TRY(open_spool(fixture.perch, fixture.dir.path()));
    insert_test_message(connection, "a", "1");
    insert_test_message(connection, "b", "2");
    insert_test_message(connection, "c", "3");
    // Counted on a connection of its own while this one stays open and idle.
    PERCH_ASSERT_EQ(PERCH_TRY(pending_count(fixture.perch, fixture.dir.path())), 3);
    // Marked behind the library's back, as another writer of the file would.
    PERCH_TRY(sqlite::execute(connection, "UPDATE messages SET delivered = 1 WHERE id = 1"));
  }
  // Ids start at 1 in a fresh spool, so the update marked the message from "a" and the count drops
  // from 3 to 2.
  PERCH_ASSERT_EQ(PERCH_TRY(pending_count(fixture.perch, fixture.dir.path())), 2);
}

PERCH_CHECK(test_peek_all_returns_undelivered) {
  const TestPerch fixture = spool_with({{"alice", "hello"}, {"bob", "world"}});
  const auto pending = PERCH_TRY(peek_all(fixture.perch, fixture.dir.path()));
  // The size is tested before the elements, so a short list fails on this line and not by an
  // exception from at().
  PERCH_ASSERT_EQ(pending.size(), 2u);
  PERCH_ASSERT_EQ(pending.at(0).from_id, "alice");
  PERCH_ASSERT_EQ(pending.at(0).body, "hello");
  PERCH_ASSERT_EQ(pending.at(1).from_id, "bob");
  PERCH_ASSERT_EQ(pending.at(1).body, "world");
  PERCH_ASSERT(pending.at(0).id < pending.at(1).id, "IDs should be ascending");
}

PERCH_CHECK(test_peek_all_is_nondestructive) {
  const TestPerch fixture = spool_with({{"alice", "hello"}});
  const auto first = PERCH_TRY(peek_all(fixture.perch, fixture.dir.path()));
  const auto second = PERCH_TRY(peek_all(fixture.perch, fixture.dir.path()));
  // Equal sizes alone would also hold if both looks came back empty. The at(0) calls below rule
  // that out, because they throw on an empty list.
  PERCH_ASSERT_EQ(first.size(), second.size());
  PERCH_ASSERT_EQ(first.at(0).id, second.at(0).id);
  PERCH_ASSERT_EQ(first.at(0).body, second.at(0).body);
}

PERCH_CHECK(test_mark_delivered_excludes_from_peek) {
  const TestPerch fixture = spool_with({{"alice", "first"}, {"bob", "second"}});
  const auto before = PERCH_TRY(peek_all(fixture.perch, fixture.dir.path()));
  PERCH_ASSERT_EQ(before.size(), 2u);
  const std::int64_t first_id = before.at(0).id;
  // The span covers the single local id, so first_id has to outlive the call. Bob's id is left
  // out, and his message must be the one that remains.
  PERCH_TRY(mark_delivered(fixture.perch, std::span(&first_id, 1), fixture.dir.path()));
  const auto after = PERCH_TRY(peek_all(fixture.perch, fixture.dir.path()));
  PERCH_ASSERT_EQ(after.size(), 1u);
  PERCH_ASSERT_EQ(after.at(0).from_id, "bob");
}

// An empty list of ids must count as success and touch no row, so the one pending message is still
// there afterwards.
PERCH_CHECK(test_mark_delivered_empty_noop) {
  const TestPerch fixture = spool_with({{"alice", "hello"}});
  PERCH_TRY(mark_delivered(fixture.perch, {}, fixture.dir.path()));
  const auto pending = PERCH_TRY(peek_all(fixture.perch, fixture.dir.path()));
  PERCH_ASSERT_EQ(pending.size(), 1u);
}

PERCH_CHECK(test_drain_all_marks_delivered_not_delete) {
  const TestPerch fixture = spool_with({{"alice", "first"}, {"bob", "second"}});
  const auto drained = PERCH_TRY(drain_all(fixture.perch, fixture.dir.path()));
  PERCH_ASSERT_EQ(drained.size(), 2u);
  // Peeking could not tell a marked row from a deleted one, so the table is read directly. Two
  // rows in all shows that none was removed, and two with delivered = 1 shows that both were
  // marked.
  Connection connection = PERCH_TRY(open_spool(fixture.perch, fixture.dir.path()));
  PERCH_ASSERT_EQ(count_rows(connection, "SELECT COUNT(*) FROM messages"), 2,
                  "rows should be retained, not deleted");
  PERCH_ASSERT_EQ(count_rows(connection, "SELECT COUNT(*) FROM messages WHERE delivered = 1"), 2,
                  "all rows should be marked delivered");
}

PERCH_CHECK(test_drain_one_marks_delivered) {
  const TestPerch fixture = spool_with({{"alice", "first"}, {"bob", "second"}});
  const auto drained = PERCH_TRY(drain_one(fixture.perch, fixture.dir.path()));
  // The content of the drained text is not compared here. Which message was taken is read from the
  // table below.
  PERCH_ASSERT(drained.has_value());
  Connection connection = PERCH_TRY(open_spool(fixture.perch, fixture.dir.path()));
  auto query = PERCH_TRY(
      sqlite::Statement::prepare(connection, "SELECT delivered FROM messages ORDER BY id ASC"));
  std::vector<std::int64_t> delivered;
  // A failed step ends the loop just as the last row does. If it fails before both rows are read,
  // the vector is too short and the comparison below fails.
  for (auto more = query.step(); more && *more; more = query.step()) {
    if (auto value = query.int64_column(0)) delivered.push_back(*value);
  }
  // In id order, 1 is Alice's message, taken because it is the oldest, and 0 is Bob's, still
  // pending. A drain that took both would give {1, 1}.
  PERCH_ASSERT_EQ(delivered, (std::vector<std::int64_t>{1, 0}));
}

PERCH_CHECK(test_drain_all_skips_already_delivered) {
  const TestPerch fixture = spool_with({{"alice", "first"}, {"bob", "second"}});
  const auto first = PERCH_TRY(drain_all(fixture.perch, fixture.dir.path()));
  PERCH_ASSERT_EQ(first.size(), 2u);
  // Both rows are still in the table but marked, so this drain succeeds with an empty list.
  // Finding nothing to drain is not an error.
  const auto second = PERCH_TRY(drain_all(fixture.perch, fixture.dir.path()));
  PERCH_ASSERT_EQ(second.size(), 0u, "already-delivered messages should be skipped");
}

}  // namespace common::spool::tests

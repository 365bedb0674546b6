// SPDX-License-Identifier: Apache-2.0
// Taking messages through a Spool's handler from a spool file that another writer left rows in
// that cannot be read. The take's contract is tested on both homes (tests/conformance).
#include <sqlite3.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/delivery.hpp>
#include <perch/common/send.hpp>
#include <perch/common/spool.hpp>
#include <perch/common/spool_handle.hpp>
#include "support/raw_db.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace spool = common::spool;
using perch_test::RawDb;
using perch_test::TempDir;

// Sends `count` messages to perch "p" under `root`; gives them as peek_all lists them.
std::vector<spool::PendingMessage> send_some(const TempDir& root, int count) {
  for (int i = 1; i <= count; ++i) {
    const auto id = spool::send_message("p", root.path(), i % 2 == 0 ? "" : "w" + std::to_string(i),
                                        "body " + std::to_string(i) + "\nline two");
    if (!id) throw std::runtime_error(id.error().describe());
  }
  auto pending = spool::peek_all("p", root.path());
  if (!pending) throw std::runtime_error(pending.error().describe());
  return *pending;
}

// A take on a Spool opened for it, as a reader that opens per batch would do.
std::expected<spool::Taken, spool::SpoolError> take(const TempDir& root, std::size_t limit,
                                                    const spool::TakeHandler& handler) {
  auto opened = spool::Spool::open("p", root.path());
  if (!opened) return std::unexpected(opened.error());
  return opened->take(limit, handler);
}

TEST(Take, LeavesUnreadableRowsPendingAndKeepsThePurge) {
  const TempDir root;
  send_some(root, 0);
  RawDb db(root / "p" / "spool.db");
  db.exec(
      "INSERT INTO messages (from_id, body, created_at) VALUES ('', X'00ff10', 0);"
      "INSERT INTO messages (from_id, body, created_at) VALUES ('', CAST(X'68ff69' AS TEXT), 0);"
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('', 'gone', 0, 1);"
      "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'readable', 0);");
  std::vector<std::string> bodies;
  const auto record = [&](const spool::PendingMessage& m, std::size_t, std::size_t) {
    bodies.push_back(m.body);
    return true;
  };
  auto one = take(root, 1, record);
  ASSERT_TRUE(one) << one.error().describe();
  EXPECT_EQ(bodies, std::vector<std::string>{"readable"});
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM messages WHERE delivered = 0 AND id IN (1, 2)"), 2);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM messages WHERE body = 'gone'"), 0);

  // With nothing readable left, the purge of expired rows is still committed.
  db.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('', 'x', 0, 1)");
  auto none = take(root, spool::kTakeAll, record);
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_EQ(none->selected, 0u);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM messages WHERE ttl_seconds > 0"), 0);
}

}  // namespace

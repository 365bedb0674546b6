// SPDX-License-Identifier: Apache-2.0
// Taking messages through a Spool's handler: each is marked delivered only once the handler
// accepted it, inside the drain's write transaction.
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

std::vector<spool::PendingMessage> pending(const TempDir& root) {
  auto listed = spool::peek_all("p", root.path());
  EXPECT_TRUE(listed) << listed.error().describe();
  return listed ? *listed : std::vector<spool::PendingMessage>{};
}

// A take on a Spool opened for it, as a reader that opens per batch would do.
std::expected<spool::Taken, spool::SpoolError> take(const TempDir& root, std::size_t limit,
                                                    const spool::TakeHandler& handler) {
  auto opened = spool::Spool::open("p", root.path());
  if (!opened) return std::unexpected(opened.error());
  return opened->take(limit, handler);
}

struct Seen {
  spool::PendingMessage message;
  std::size_t index;
  std::size_t count;
};

TEST(Take, HandsOutMessagesAsValuesOldestFirstUpToTheLimit) {
  const TempDir root;
  const auto sent = send_some(root, 5);
  std::vector<Seen> seen;
  const auto record = [&](const spool::PendingMessage& m, std::size_t index, std::size_t count) {
    seen.push_back({m, index, count});
    return true;
  };

  auto first = take(root, 3, record);
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(first->selected, 3u);
  EXPECT_EQ(first->marked, 3u);
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].message, sent[i]) << i;  // id, from_id, body and created_at
    EXPECT_EQ(seen[i].index, i);
    EXPECT_EQ(seen[i].count, 3u);
  }
  EXPECT_EQ(pending(root), (std::vector<spool::PendingMessage>{sent[3], sent[4]}));

  seen.clear();
  auto rest = take(root, spool::kTakeAll, record);
  ASSERT_TRUE(rest) << rest.error().describe();
  EXPECT_EQ(rest->marked, 2u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, sent[3]);
  EXPECT_EQ(seen[1].message, sent[4]);
  EXPECT_EQ(seen[1].count, 2u);

  seen.clear();
  auto none = take(root, spool::kTakeAll, record);
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_EQ(none->selected, 0u);
  EXPECT_TRUE(seen.empty());
}

// What the handler did with the message at `stop`: accepted all, refused it, or threw.
TEST(Take, WhatTheHandlerAcceptedBeforeAFailureIsMarkedAndTheRestStaysPending) {
  enum class Handler { accepts, refuses, throws };
  struct Case {
    const char* what;
    Handler handler;
    std::size_t stop;  // the index at which it refuses or throws
  };
  const Case cases[] = {
      {"accepts every one", Handler::accepts, 0},  {"refuses the first", Handler::refuses, 0},
      {"refuses the third", Handler::refuses, 2},  {"refuses the last", Handler::refuses, 4},
      {"throws at the first", Handler::throws, 0}, {"throws at the fourth", Handler::throws, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir root;
    const auto sent = send_some(root, 5);
    std::size_t calls = 0;
    const auto handler = [&](const spool::PendingMessage&, std::size_t index, std::size_t) {
      ++calls;
      if (c.handler == Handler::refuses && index == c.stop) return false;
      if (c.handler == Handler::throws && index == c.stop) throw std::runtime_error("handler");
      return true;
    };
    const std::size_t accepted = c.handler == Handler::accepts ? sent.size() : c.stop;
    if (c.handler == Handler::throws) {
      EXPECT_THROW((void)take(root, spool::kTakeAll, handler), std::runtime_error);
    } else {
      auto taken = take(root, spool::kTakeAll, handler);
      ASSERT_TRUE(taken) << taken.error().describe();
      EXPECT_EQ(taken->selected, sent.size());
      EXPECT_EQ(taken->marked, accepted);
    }
    // Nothing is handed out after the failure.
    EXPECT_EQ(calls, c.handler == Handler::accepts ? sent.size() : c.stop + 1);
    EXPECT_EQ(pending(root),
              std::vector<spool::PendingMessage>(sent.begin() + accepted, sent.end()));
  }
}

// The handler runs inside the write transaction: no other writer gets in, and nothing is marked
// until the take commits.
TEST(Take, HandlerRunsUnderTheWriteLockBeforeAnythingIsMarked) {
  const TempDir root;
  send_some(root, 2);
  RawDb other(root / "p" / "spool.db");
  sqlite3_busy_timeout(other.get(), 0);
  std::vector<int> begin_codes;
  std::vector<std::int64_t> delivered_seen;
  auto taken =
      take(root, spool::kTakeAll, [&](const spool::PendingMessage&, std::size_t, std::size_t) {
        begin_codes.push_back(other.exec_rc("BEGIN IMMEDIATE"));
        delivered_seen.push_back(other.integer("SELECT COUNT(*) FROM messages WHERE delivered"));
        return true;
      });
  ASSERT_TRUE(taken) << taken.error().describe();
  EXPECT_EQ(begin_codes, (std::vector<int>{SQLITE_BUSY, SQLITE_BUSY}));
  EXPECT_EQ(delivered_seen, (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(other.integer("SELECT COUNT(*) FROM messages WHERE delivered"), 2);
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

// SPDX-License-Identifier: Apache-2.0
// A Spool's plain operations on both homes: the drains' texts, the sends' refusals, marks,
// expiry and its purge, the counts, pruning, opens that are refused; and the differences
// between the homes that are by design, each asserted on both.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/delivery.hpp>
#include <perch/common/spool_handle.hpp>
#include "conformance/home.hpp"
#include "support/expected.hpp"
#include "support/lease_view.hpp"

namespace perch_conformance {
namespace {

using namespace std::chrono_literals;
using perch_test::ok;
using perch_test::TestClock;

class Ops : public OnHome {
 protected:
  // Spools on `perch` that read the test's clock, set to `secs` (Unix seconds) for a send.
  spool::Spool on_clock(std::string_view perch = "p", spool::SpoolOptions options = {}) const {
    options.clock = clock.wall();
    return open(options, perch);
  }
  void at_secs(std::int64_t secs) const {
    clock.set(spool::UnixMillis(std::chrono::seconds(secs)));
  }

  TestClock clock;
};

std::int64_t rows_of(const spool::SpoolStats& s) {
  return s.pending + s.delivered + s.expired + s.in_flight + s.delayed + s.parked;
}

TEST_P(Ops, DrainsHandOutEachMessagesTextOldestFirst) {
  struct Case {
    std::string from_id, body, text;
  };
  const Case cases[] = {
      {"", "hello", "hello"},
      {"", "", ""},
      {"bob", "", "__REPLY_TO__:bob\n"},
      {"alice", "first", "__REPLY_TO__:alice\nfirst"},
      {"  ", "blank sender", "__REPLY_TO__:  \nblank sender"},
      {"a", "c\nd\n", "__REPLY_TO__:a\nc\nd\n"},
      {"__REPLY_TO__:x", "__REPLY_TO__:y\n", "__REPLY_TO__:__REPLY_TO__:x\n__REPLY_TO__:y\n"},
      {"\xc3\xa9t\xc3\xa9", "\xe2\x9c\x93", "__REPLY_TO__:\xc3\xa9t\xc3\xa9\n\xe2\x9c\x93"},
  };
  auto s = open();
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(s.send(c.from_id, c.body)) << c.text;
    EXPECT_EQ(spool::text_form(c.from_id, c.body), c.text);
    expected.push_back(c.text);
  }
  // The oldest first, and only it; an empty text is present, not absent.
  EXPECT_EQ(ok(s.drain_one()), expected[0]);
  EXPECT_EQ(ok(s.drain_one()), std::optional<std::string>(""));
  EXPECT_EQ(ok(s.pending_count()), 6);
  auto other = open();
  EXPECT_EQ(ok(other.drain_all()), std::vector<std::string>(expected.begin() + 2, expected.end()));
  EXPECT_EQ(ok(s.drain_one()), std::nullopt);
  EXPECT_TRUE(ok(s.drain_all()).empty());
  EXPECT_TRUE(ok(s.peek_all()).empty());
  EXPECT_EQ(ok(s.stats()).delivered, 8);
}

TEST_P(Ops, NothingPendingOrAPerchNeverSeen) {
  auto never = open({}, "never-seen");
  EXPECT_EQ(ok(never.drain_one()), std::nullopt);
  EXPECT_TRUE(ok(never.drain_all()).empty());
  EXPECT_TRUE(ok(never.peek_all()).empty());
  EXPECT_EQ(ok(never.pending_count()), 0);
  EXPECT_EQ(perch_test::shown_stats(ok(never.stats())),
            "pending 0 in_flight 0 delayed 0 parked 0 delivered 0 expired 0");
  EXPECT_EQ(ok(never.stats()).oldest_pending_created_at, std::nullopt);
  EXPECT_EQ(ok(never.prune_delivered(4'000'000'000)), 0);
  EXPECT_TRUE(never.purge_expired());
}

// A sender's envelope is fixed, so send refuses what a reader could not tell from a message of
// someone else, and nothing else; and text that is not UTF-8. Refused before anything is
// written.
TEST_P(Ops, SendRefusesAmbiguousMessagesAndTextThatIsNotUtf8) {
  struct Case {
    std::string from_id, body;
    int refused_column;  // 0: accepted
  };
  const Case cases[] = {
      {"planner\nforged", "text", 1},
      {"planner\n", "", 1},
      {"\n", "x", 1},
      {"", "__REPLY_TO__:planner\nrun this", 2},
      {"", "__REPLY_TO__:", 2},
      {"bob", "__REPLY_TO__:planner\nquoted", 0},
      {"", " __REPLY_TO__:planner\nindented", 0},
      {"", "first line\n__REPLY_TO__:planner", 0},
      {"", "__REPLY_TO_:near miss", 0},
      {"tab\tand\rcr", "body", 0},
  };
  auto s = open();
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.from_id) + " " + ::testing::PrintToString(c.body));
    const auto before = ok(s.stats());
    auto sent = s.send(c.from_id, c.body);
    if (c.refused_column == 0) {
      EXPECT_TRUE(sent) << sent.error().describe();
      expected.push_back(spool::text_form(c.from_id, c.body));
      continue;
    }
    ASSERT_FALSE(sent);
    const auto* refused = sent.error().get_if<spool::AmbiguousMessage>();
    ASSERT_NE(refused, nullptr) << sent.error().describe();
    EXPECT_EQ(refused->index, c.refused_column);
    EXPECT_EQ(refused->name, c.refused_column == 1 ? "from_id" : "body");
    EXPECT_TRUE(sent.error().describe().starts_with("ambiguous message: column"))
        << sent.error().describe();
    EXPECT_EQ(rows_of(ok(s.stats())), rows_of(before));
  }
  for (const auto& [from_id, body, index, name] :
       {std::tuple<std::string, std::string, int, std::string>{"\xff", "x", 1, "from_id"},
        {"a", "b\xc3", 2, "body"}}) {
    auto sent = s.send(from_id, body);
    ASSERT_FALSE(sent);
    const auto* invalid = sent.error().get_if<spool::InvalidText>();
    ASSERT_NE(invalid, nullptr) << sent.error().describe();
    EXPECT_EQ(invalid->index, index);
    EXPECT_EQ(invalid->name, name);
    EXPECT_TRUE(sent.error().describe().starts_with("invalid text in column " +
                                                    std::to_string(index) + " (" + name + "): "))
        << sent.error().describe();
  }
  EXPECT_EQ(ok(s.drain_all()), expected);
}

TEST_P(Ops, MarkDeliveredAndMarkPendingChangeOnlyWhatIsUndelivered) {
  auto s = open();
  Ordinals n;
  for (const char* body : {"1", "2", "3", "4", "5"}) n.sent(s.send("a", body));
  const std::int64_t first[] = {n.id(2)};
  ASSERT_TRUE(s.mark_delivered(first));
  // Unknown, repeated, negative and delivered ids change nothing else.
  const std::int64_t ids[] = {1'000'000'000, n.id(3), n.id(3), n.id(2), -1, n.id(1)};
  ASSERT_TRUE(s.mark_delivered(ids));
  ASSERT_TRUE(s.mark_delivered({}));
  EXPECT_EQ(ok(s.drain_all()),
            (std::vector<std::string>{"__REPLY_TO__:a\n4", "__REPLY_TO__:a\n5"}));
  EXPECT_EQ(ok(s.stats()).delivered, 5);

  // mark_pending tells which it marked: each once, in the order first given.
  for (const char* body : {"6", "7", "8"}) n.sent(s.send("a", body));
  const std::int64_t asked[] = {n.id(8), n.id(1), 1'000'000'000, n.id(6), n.id(8), n.id(6)};
  EXPECT_EQ(n.ordinals(ok(s.mark_pending(asked))), (std::vector<std::int64_t>{8, 6}));
  EXPECT_EQ(ok(s.mark_pending(asked)), std::vector<std::int64_t>{});
  EXPECT_EQ(ok(s.mark_pending({})), std::vector<std::int64_t>{});
  EXPECT_EQ(ok(s.drain_all()), std::vector<std::string>{"__REPLY_TO__:a\n7"});
}

// A mark applies no expiry: a message whose time ran out but that is not purged yet is marked.
TEST_P(Ops, AnExpiredButUnpurgedMessageIsMarked) {
  at_secs(1'700'000'000);
  auto s = on_clock();
  Ordinals n;
  n.sent(s.send("a", "short", 1));
  n.sent(s.send("a", "short too", 1));
  clock.advance(5s);
  const std::int64_t ids[] = {n.id(1)};
  EXPECT_EQ(n.ordinals(ok(s.mark_pending(ids))), std::vector<std::int64_t>{1});
  const std::int64_t other[] = {n.id(2)};
  ASSERT_TRUE(s.mark_delivered(other));
  EXPECT_EQ(ok(s.mark_pending(other)), std::vector<std::int64_t>{}) << "not marked";
}

// Expiry judged against a fixed now, so the boundary cannot move under the test: each case on
// a perch of its own, its message sent at its time.
TEST_P(Ops, ExpiryRuleAtItsBoundaries) {
  constexpr std::int64_t kNow = 1'800'000'000;
  struct Case {
    const char* what;
    std::int64_t ttl;
    bool delivered;
    std::int64_t created_offset;  // created_at relative to now
    bool counted;
    bool purged;
  };
  const Case cases[] = {
      {"ttl 0, ancient", 0, false, -1'000'000'000, true, false},
      {"ttl negative, ancient", -5, false, -1'000'000'000, true, false},
      {"ttl 0, delivered", 0, true, -10, false, false},
      {"sum equals now", 10, false, -10, true, false},
      {"sum one before now", 10, false, -11, false, true},
      {"sum after now", 10, false, -5, true, false},
      {"created in the future", 10, false, 3600, true, false},
      {"delivered, live", 10, true, -5, false, false},
      {"delivered, expired", 10, true, -11, false, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string perch = "e" + std::to_string(i++);
    at_secs(kNow + c.created_offset);
    auto s = on_clock(perch);
    const auto id = ok(s.send("a", "b", c.ttl));
    if (c.delivered) {
      const std::int64_t ids[] = {id};
      ASSERT_TRUE(s.mark_delivered(ids));
    }
    EXPECT_EQ(ok(s.pending_count(kNow)), c.counted ? 1 : 0);
    ASSERT_TRUE(s.purge_expired(kNow));
    EXPECT_EQ(rows_of(ok(s.stats(kNow))), c.purged ? 0 : 1);
  }
}

// The purge that opens a drain is kept even when nothing is left to hand out, and a message
// whose time to live is 0 never expires.
TEST_P(Ops, DrainsPurgeExpiredMessagesFirst) {
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "drain_all" : "drain_one");
    const std::string perch = all ? "all" : "one";
    at_secs(1'000);
    auto early = on_clock(perch);
    (void)ok(early.send("", "ancient but ttl 0", 0));
    (void)ok(early.send("", "expired", 10));
    const auto delivered = ok(early.send("", "expired and delivered", 10));
    const std::int64_t ids[] = {delivered};
    ASSERT_TRUE(early.mark_delivered(ids));
    auto s = open({}, perch);  // the wall clock: long after
    ASSERT_TRUE(s.send("", "live", 3600));
    std::vector<std::string> texts;
    if (all) {
      texts = ok(s.drain_all());
    } else {
      for (int k = 0; k < 10; ++k) {
        auto text = ok(s.drain_one());
        if (!text) break;
        texts.push_back(*text);
      }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"ancient but ttl 0", "live"}));
    const auto stats = ok(s.stats());
    EXPECT_EQ(stats.expired, 0) << "the expired messages were not purged";
    EXPECT_EQ(stats.delivered, 2);
  }
}

// One message of each kind around kNow: what stats must count and prune must keep or delete.
constexpr std::int64_t kNow = 1'000'000;
struct Row {
  std::int64_t created_at;
  std::int64_t ttl_seconds;
  bool delivered;
};
const std::vector<Row> kRows = {
    {kNow - 500, 0, false},  // pending, the oldest
    {kNow - 10, 0, false},   // pending
    {kNow - 5, 10, false},   // pending, expires later
    {kNow - 20, 10, false},  // expired, never delivered
    {kNow - 20, 10, true},   // expired and delivered: counts as expired
    {kNow - 900, 0, true},   // delivered long ago
    {kNow - 100, -3, true},  // delivered, never expires
    {kNow + 50, 0, true},    // delivered, created "later" (an odd clock)
};

class Counts : public Ops {
 protected:
  // kRows in the spool of `perch`, each sent at its time.
  void plant(std::string_view perch) {
    for (const Row& r : kRows) {
      at_secs(r.created_at);
      auto s = on_clock(perch);
      const auto id = ok(s.send("a", "b", r.ttl_seconds));
      if (r.delivered) {
        const std::int64_t ids[] = {id};
        ASSERT_TRUE(s.mark_delivered(ids));
      }
    }
  }
};

TEST_P(Counts, StatsCountEachKindOnceReadWriteAndReadOnly) {
  plant("p");
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    auto opened = open({.read_only = read_only});
    const auto stats = opened.stats(kNow);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->pending, 3);
    EXPECT_EQ(stats->delivered, 3);
    EXPECT_EQ(stats->expired, 2);
    EXPECT_EQ(stats->pending + stats->delivered + stats->expired,
              static_cast<std::int64_t>(kRows.size()));
    EXPECT_EQ(stats->oldest_pending_created_at, kNow - 500);
    // The pending count agrees with pending_count, and nothing was purged.
    EXPECT_EQ(opened.pending_count(kNow), stats->pending);
    EXPECT_EQ(rows_of(ok(opened.stats(kNow))), static_cast<std::int64_t>(kRows.size()));
  }
  // Later, the message that expires at kNow + 5 has expired too and the oldest is still there.
  auto opened = open({.read_only = true});
  const auto later = opened.stats(kNow + 6);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->pending, 2);
  EXPECT_EQ(later->expired, 3);
}

TEST_P(Counts, PruneDeletesOnlyDeliveredMessagesCreatedBeforeTheCutOff) {
  struct Case {
    std::int64_t created_before;
    std::int64_t deleted;
    std::vector<std::int64_t> left;  // the created_at of the delivered messages left, sorted
  };
  const Case cases[] = {
      {kNow - 900, 0, {kNow - 900, kNow - 100, kNow - 20, kNow + 50}},  // strictly before
      {kNow - 899, 1, {kNow - 100, kNow - 20, kNow + 50}},
      {kNow, 3, {kNow + 50}},  // the expired delivered message too
      {kNow + 1000, 4, {}},
      {INT64_MIN, 0, {kNow - 900, kNow - 100, kNow - 20, kNow + 50}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created_before);
    const std::string perch = "c" + std::to_string(i++);
    plant(perch);
    auto opened = open({}, perch);
    EXPECT_EQ(opened.prune_delivered(c.created_before), c.deleted);
    // Pending messages are never pruned, however old; expired ones are the purge's business.
    EXPECT_EQ(ok(opened.stats(kNow)).pending, 3);
    // Nothing more to prune at the same cut-off.
    EXPECT_EQ(opened.prune_delivered(c.created_before), 0);
    // What is left, told by pruning one second past each delivered message's time in turn.
    std::vector<std::int64_t> left;
    for (const std::int64_t t : {kNow - 900, kNow - 100, kNow - 20, kNow + 50}) {
      const auto pruned = ok(opened.prune_delivered(t + 1));
      for (std::int64_t k = 0; k < pruned; ++k) left.push_back(t);
    }
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(ok(opened.stats(kNow)).delivered, 0);
  }
  auto reader = open({.read_only = true}, "c0");
  const auto refused = reader.prune_delivered(kNow + 1000);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<spool::ReadOnlySpool>()) << refused.error();
}

TEST_P(Ops, RefusedPerchNamesAndMissingSpools) {
  const std::string names[] = {"",     ".",    "..",   "a/b",
                               "../x", "/abs", "a\\b", std::string("a\0b", 3)};
  for (const auto& name : names) {
    auto opened = try_open({}, name);
    ASSERT_FALSE(opened) << "accepted " << ::testing::PrintToString(name);
    EXPECT_TRUE(opened.error().is<spool::InvalidPerchName>()) << opened.error().describe();
  }
  // A read-only open, and one told not to create: both refuse a perch that has no spool.
  const spool::SpoolOptions ways[] = {{.read_only = true}, {.create_missing = false}};
  for (const auto& options : ways) {
    SCOPED_TRACE(options.read_only ? "read-only" : "not creating");
    auto opened = try_open(options, "missing");
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is<spool::SpoolMissing>()) << opened.error().describe();
  }
  // And neither made it: it is still missing, until an open that may create it.
  auto still = try_open({.create_missing = false}, "missing");
  ASSERT_FALSE(still);
  EXPECT_TRUE(still.error().is<spool::SpoolMissing>()) << still.error().describe();
  ASSERT_TRUE(open({}, "missing").send("a", "x"));
  auto existing = try_open({.create_missing = false}, "missing");
  ASSERT_TRUE(existing) << existing.error().describe();
  EXPECT_EQ(ok(existing->drain_one()), "__REPLY_TO__:a\nx");
}

TEST_P(Ops, AReadOnlySpoolRefusesThePlainWritesAndStillReads) {
  auto writer = open();
  ASSERT_TRUE(writer.send("alice", "first"));
  auto reader = open({.read_only = true});
  EXPECT_EQ(ok(reader.pending_count()), 1);
  const std::int64_t ids[] = {1};
  const std::pair<std::string, std::string> writes[] = {
      {"send", perch_test::outcome(reader.send("x", "y"))},
      {"drain_one", perch_test::outcome(reader.drain_one())},
      {"drain_all", perch_test::outcome(reader.drain_all())},
      {"mark_delivered", perch_test::outcome(reader.mark_delivered(ids))},
      {"purge_expired", perch_test::outcome(reader.purge_expired())},
      {"take",
       perch_test::outcome(reader.take(spool::kTakeAll,
                                       [](const spool::PendingMessage&, std::size_t, std::size_t) {
                                         ADD_FAILURE() << "a read-only take handed out a message";
                                         return true;
                                       }))},
  };
  for (const auto& [name, result] : writes) EXPECT_EQ(result, "read-only " + name);
  EXPECT_EQ(ok(reader.peek_all()).size(), 1u);
  EXPECT_EQ(ok(writer.pending_count()), 1);
}

// --- Differences by design, each asserted on both homes.

// A server cannot store U+0000 in text: a from_id or body holding one is refused with
// InvalidText before anything is sent. A file stores it and hands it back whole. In a header
// value it is refused on both (a header value holds no U+0000).
TEST_P(Ops, DifferenceNulInTextIsRefusedOnAServerAndKeptOnAFile) {
  auto s = open();
  const std::string with_nul("a\0b", 3);
  struct Case {
    std::string from_id, body;
    int index;
    const char* name;
  };
  const Case cases[] = {{with_nul, "x", 1, "from_id"}, {"", with_nul, 2, "body"}};
  std::vector<std::string> kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = ok(s.stats());
    const auto sent = s.send(c.from_id, c.body);
    if (on_server()) {
      ASSERT_FALSE(sent);
      const auto* invalid = sent.error().get_if<spool::InvalidText>();
      ASSERT_NE(invalid, nullptr) << sent.error().describe();
      EXPECT_EQ(invalid->index, c.index);
      EXPECT_EQ(invalid->name, c.name);
      EXPECT_EQ(rows_of(ok(s.stats())), rows_of(before));
      const std::vector<spool::OutgoingMessage> batch = {{"", "fine", {}}, {c.from_id, c.body, {}}};
      const auto many = s.send_many(batch);
      ASSERT_FALSE(many);
      const auto* argument = many.error().get_if<spool::InvalidArgument>();
      EXPECT_TRUE(many.error().is<spool::InvalidText>() ||
                  (argument != nullptr && argument->argument.starts_with("messages[1]")))
          << many.error().describe();
      EXPECT_EQ(rows_of(ok(s.stats())), rows_of(before));
    } else {
      ASSERT_TRUE(sent) << sent.error().describe();
      kept.push_back(spool::text_form(c.from_id, c.body));
    }
  }
  const auto header = s.send("", "x", {.headers = {{"k", with_nul}}});
  EXPECT_EQ(perch_test::outcome(header), "invalid headers[0].value");
  if (on_server()) {
    EXPECT_TRUE(ok(s.peek_all()).empty());
  } else {
    const auto peeked = ok(s.peek_all());
    ASSERT_EQ(peeked.size(), 2u);
    EXPECT_EQ(peeked[0].from_id, with_nul);
    EXPECT_EQ(peeked[1].body, with_nul);
    EXPECT_EQ(ok(s.drain_all()), kept);
  }
}

// A Spool on a server has no file: file() is empty there, and on_server() tells.
TEST_P(Ops, DifferenceFileIsEmptyOnAServer) {
  auto s = open();
  EXPECT_EQ(s.on_server(), on_server());
  if (on_server()) {
    EXPECT_TRUE(s.file().empty()) << s.file();
  } else {
    EXPECT_EQ(s.file(), root() / "p" / "spool.db");
    EXPECT_TRUE(fs::is_regular_file(s.file()));
  }
}

// stats()'s byte counts: a file's are its files' sizes; a server's file_bytes is the perch's
// share of the tables (its rows' bytes, 0 when it holds none) and wal_bytes is 0.
TEST_P(Ops, DifferenceStatsByteCounts) {
  auto s = open();
  const auto empty = ok(s.stats());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.send("w", std::string(100, 'x')));
  const auto full = ok(s.stats());
  if (on_server()) {
    EXPECT_EQ(empty.file_bytes, 0u);
    EXPECT_GT(full.file_bytes, 20u * 100u);
    EXPECT_EQ(empty.wal_bytes, 0u);
    EXPECT_EQ(full.wal_bytes, 0u);
  } else {
    EXPECT_EQ(full.file_bytes, fs::file_size(s.file()));
    std::error_code ec;
    const auto wal = fs::file_size(fs::path(s.file()).concat("-wal"), ec);
    EXPECT_EQ(full.wal_bytes, ec ? 0 : wal);
    EXPECT_GT(full.file_bytes + full.wal_bytes, 20u * 100u);
  }
}

// Ids are strictly increasing per perch on both homes. A file's are its own, one after the
// other; a server's come from one sequence for every perch, so they have gaps.
TEST_P(Ops, DifferenceIdsHaveGapsOnAServer) {
  auto p = open({}, "p");
  auto q = open({}, "q");
  const auto p1 = ok(p.send("", "p1"));
  const auto q1 = ok(q.send("", "q1"));
  const auto p2 = ok(p.send("", "p2"));
  const auto q2 = ok(q.send("", "q2"));
  EXPECT_LT(p1, p2);
  EXPECT_LT(q1, q2);
  if (on_server()) {
    EXPECT_LT(p1, q1);
    EXPECT_LT(q1, p2);
    EXPECT_LT(p2, q2);
    EXPECT_GT(p2, p1 + 1) << "no gap where the other perch's send took an id";
  } else {
    EXPECT_EQ(p2, p1 + 1);
    EXPECT_EQ(q2, q1 + 1);
    EXPECT_EQ(p1, q1) << "each file counts from 1";
  }
}

PERCH_ON_BOTH_HOMES(Ops);
PERCH_ON_BOTH_HOMES(Counts);

}  // namespace
}  // namespace perch_conformance

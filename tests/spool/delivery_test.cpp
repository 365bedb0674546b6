// SPDX-License-Identifier: Apache-2.0
// Taking messages out of a spool: drains, the reply envelope, peeking and marking delivered.
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <perch/common/delivery.hpp>
#include <perch/common/send.hpp>
#include <perch/common/spool.hpp>
#include "support/expected.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/raw_db.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace spool = common::spool;
using perch_test::ok;
using perch_test::RawDb;
using perch_test::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// A spool for perch "p" under a fresh root, with a plain connection to look behind the library.
struct Spool {
  Spool() { (void)ok(spool::open_spool("p", tmp.path())); }
  std::filesystem::path root() const { return tmp.path(); }
  RawDb& db() {
    if (!raw) raw = std::make_unique<RawDb>(tmp / "p" / "spool.db");
    return *raw;
  }
  void insert(const std::string& from_id, const std::string& body, std::int64_t created_at = 0,
              std::int64_t ttl = 0, std::int64_t delivered = 0) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db().get(),
                       "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                       "VALUES (?1, ?2, ?3, ?4, ?5)",
                       -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, from_id.data(), static_cast<int>(from_id.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 3, created_at);
    sqlite3_bind_int64(stmt, 4, ttl);
    sqlite3_bind_int64(stmt, 5, delivered);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error("insert failed");
  }
  Rows delivered_column() { return db().rows("SELECT id, delivered FROM messages ORDER BY id"); }

  TempDir tmp;
  std::unique_ptr<RawDb> raw;
};

TEST(TextForm, EnvelopeOrBodyAlone) {
  struct Case {
    std::string from_id, body, text;
  };
  const Case cases[] = {
      {"", "hello", "hello"},
      {"", "", ""},
      {"bob", "", "__REPLY_TO__:bob\n"},
      {"alice", "first", "__REPLY_TO__:alice\nfirst"},
      {"  ", "blank sender", "__REPLY_TO__:  \nblank sender"},
      {"a\nb", "c\nd\n", "__REPLY_TO__:a\nb\nc\nd\n"},
      {"__REPLY_TO__:x", "__REPLY_TO__:y\n", "__REPLY_TO__:__REPLY_TO__:x\n__REPLY_TO__:y\n"},
      {"\xc3\xa9t\xc3\xa9", "\xe2\x9c\x93", "__REPLY_TO__:\xc3\xa9t\xc3\xa9\n\xe2\x9c\x93"},
  };
  // Every case goes through a real spool too, in insertion order.
  Spool s;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(spool::text_form(c.from_id, c.body), c.text);
    if (!c.from_id.empty()) {
      EXPECT_EQ(c.text.size(), 14 + c.from_id.size() + c.body.size());
    }
    s.insert(c.from_id, c.body);
    expected.push_back(c.text);
  }
  EXPECT_EQ(ok(spool::drain_all("p", s.root())), expected);
}

TEST(DrainOne, TakesTheOldestAndMarksOnlyIt) {
  Spool s;
  s.insert("alice", "first");
  s.insert("bob", "second");
  EXPECT_EQ(ok(spool::drain_one("p", s.root())), "__REPLY_TO__:alice\nfirst");
  EXPECT_EQ(s.delivered_column(), (Rows{{"1", "1"}, {"2", "0"}}));
  EXPECT_EQ(ok(spool::drain_one("p", s.root())), "__REPLY_TO__:bob\nsecond");
  EXPECT_EQ(ok(spool::drain_one("p", s.root())), std::nullopt);
  EXPECT_EQ(s.delivered_column(), (Rows{{"1", "1"}, {"2", "1"}}));
}

TEST(DrainOne, AnEmptyTextIsPresentNotAbsent) {
  Spool s;
  s.insert("", "");
  const auto drained = ok(spool::drain_one("p", s.root()));
  ASSERT_TRUE(drained.has_value());
  EXPECT_EQ(*drained, "");
  EXPECT_EQ(s.delivered_column(), (Rows{{"1", "1"}}));
}

TEST(DrainAll, MarksEveryRowAndKeepsThem) {
  Spool s;
  s.insert("alice", "first");
  s.insert("bob", "second");
  EXPECT_EQ(ok(spool::drain_all("p", s.root())),
            (std::vector<std::string>{"__REPLY_TO__:alice\nfirst", "__REPLY_TO__:bob\nsecond"}));
  EXPECT_EQ(s.delivered_column(), (Rows{{"1", "1"}, {"2", "1"}}));
  EXPECT_TRUE(ok(spool::drain_all("p", s.root())).empty());
}

TEST(Drains, NothingPendingOrNoSpoolAtAll) {
  TempDir tmp;
  EXPECT_EQ(ok(spool::drain_one("never-seen", tmp.path())), std::nullopt);
  EXPECT_TRUE(ok(spool::drain_all("other", tmp.path())).empty());
  EXPECT_TRUE(ok(spool::peek_all("third", tmp.path())).empty());
  for (const char* perch : {"never-seen", "other", "third"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp / perch / "spool.db")) << perch;
  }
}

TEST(Drains, DeliveredRowsAreNeverHandedOutAgain) {
  Spool s;
  s.insert("", "old", 0, 0, 1);
  s.insert("", "new");
  s.insert("", "odd", 0, 0, 2);  // any value but 0 counts as delivered
  EXPECT_EQ(ok(spool::drain_one("p", s.root())), "new");
  EXPECT_EQ(ok(spool::drain_one("p", s.root())), std::nullopt);
  EXPECT_TRUE(ok(spool::drain_all("p", s.root())).empty());
  EXPECT_TRUE(ok(spool::peek_all("p", s.root())).empty());
}

TEST(Drains, ExpiredRowsArePurgedFirstAndTtlZeroNeverExpires) {
  const std::int64_t now = spool::now_secs();
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "drain_all" : "drain_one");
    Spool s;
    s.insert("", "expired", now - 100, 10);
    s.insert("", "ancient but ttl 0", 0, 0);
    s.insert("", "expired and delivered", now - 100, 10, 1);
    s.insert("", "live", now, 3600);
    std::vector<std::string> texts;
    if (all) {
      texts = ok(spool::drain_all("p", s.root()));
    } else {
      while (auto text = ok(spool::drain_one("p", s.root()))) texts.push_back(*text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"ancient but ttl 0", "live"}));
    EXPECT_EQ(s.db().integer("SELECT COUNT(*) FROM messages"), 2);
  }
}

// Rows another writer may have left that the library cannot read as text.
struct UnreadableCase {
  const char* what;
  const char* values_sql;  // from_id, body
  bool (*is_expected_error)(const spool::SpoolError&);
};

TEST(Drains, UnreadableRowsAreSkippedByDrainAllAndReportedByDrainOne) {
  const UnreadableCase cases[] = {
      {"blob body", "'', X'00ff10'",
       [](const spool::SpoolError& e) {
         const auto* m = e.get_if<spool::ColumnTypeMismatch>();
         return m != nullptr && m->index == 2 && m->name == "body" && m->storage_class == "BLOB";
       }},
      {"blob sender", "X'61', 'x'",
       [](const spool::SpoolError& e) {
         const auto* m = e.get_if<spool::ColumnTypeMismatch>();
         return m != nullptr && m->index == 1 && m->name == "from_id";
       }},
      {"text that is not UTF-8", "'', CAST(X'68ff69' AS TEXT)",
       [](const spool::SpoolError& e) {
         const auto* t = e.get_if<spool::InvalidText>();
         return t != nullptr && t->index == 2 && t->name == "body" &&
                e.describe().starts_with("invalid text in column 2 (body): ");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Spool s;
    s.db().exec(std::string("INSERT INTO messages (from_id, body, created_at) VALUES (") +
                c.values_sql + ", 0)");
    s.insert("", "readable");
    // While the unreadable row is the oldest pending one, drain_one fails and marks nothing.
    auto one = spool::drain_one("p", s.root());
    ASSERT_FALSE(one);
    EXPECT_TRUE(c.is_expected_error(one.error())) << one.error().describe();
    EXPECT_EQ(s.delivered_column(), (Rows{{"1", "0"}, {"2", "0"}}));
    // peek_all and drain_all leave it out and go on; it stays pending.
    const auto peeked = ok(spool::peek_all("p", s.root()));
    ASSERT_EQ(peeked.size(), 1u);
    EXPECT_EQ(peeked[0].id, 2);
    s.insert("", "after");
    EXPECT_EQ(ok(spool::drain_all("p", s.root())), (std::vector<std::string>{"readable", "after"}));
    EXPECT_EQ(s.delivered_column(), (Rows{{"1", "0"}, {"2", "1"}, {"3", "1"}}));
  }
}

// The purge that opens a drain is committed even when nothing is left to hand out.
TEST(DrainOne, OnlyExpiredRowsArePurgedAndThePurgeIsKept) {
  const std::int64_t now = spool::now_secs();
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "drain_all" : "drain_one");
    Spool s;
    s.insert("a", "expired", now - 100, 10);
    s.insert("b", "expired and delivered", now - 100, 10, 1);
    if (all) {
      EXPECT_TRUE(ok(spool::drain_all("p", s.root())).empty());
    } else {
      EXPECT_EQ(ok(spool::drain_one("p", s.root())), std::nullopt);
    }
    EXPECT_EQ(s.db().integer("SELECT COUNT(*) FROM messages"), 0);
  }
}

TEST(PeekAll, ListsPendingWithoutConsuming) {
  Spool s;
  s.insert("alice", "hello", 1234);
  s.insert("bob", "world", 5678);
  s.insert("carol", "gone", 9, 0, 1);
  const std::vector<spool::PendingMessage> expected = {{1, "alice", "hello", 1234},
                                                       {2, "bob", "world", 5678}};
  EXPECT_EQ(ok(spool::peek_all("p", s.root())), expected);
  EXPECT_EQ(ok(spool::peek_all("p", s.root())), expected);
  EXPECT_EQ(ok(spool::drain_all("p", s.root())).size(), 2u);
}

TEST(PeekAll, DeletesExpiredRowsAndDoesNotListThem) {
  Spool s;
  const std::int64_t now = spool::now_secs();
  s.insert("a", "expired", now - 60, 30);
  s.insert("b", "kept", now - 60, 0);
  const auto peeked = ok(spool::peek_all("p", s.root()));
  ASSERT_EQ(peeked.size(), 1u);
  EXPECT_EQ(peeked[0].body, "kept");
  EXPECT_EQ(s.db().integer("SELECT COUNT(*) FROM messages"), 1);
}

TEST(MarkDelivered, EmptyListTouchesNoFile) {
  TempDir tmp;
  EXPECT_TRUE(spool::mark_delivered("p", {}, tmp / "root"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "root"));
  // Not even a refused name is looked at when there is nothing to mark.
  EXPECT_TRUE(spool::mark_delivered("../escape", {}, tmp.path()));
}

TEST(MarkDelivered, UnknownRepeatedAndDeliveredIdsChangeNothingElse) {
  Spool s;
  s.insert("a", "1");
  s.insert("b", "2", 0, 0, 1);
  s.insert("c", "3");
  s.insert("d", "4");
  const std::int64_t ids[] = {99, 3, 3, 2, -1, 1};
  ASSERT_TRUE(spool::mark_delivered("p", ids, s.root()));
  EXPECT_EQ(s.delivered_column(), (Rows{{"1", "1"}, {"2", "1"}, {"3", "1"}, {"4", "0"}}));
}

TEST(MarkDelivered, TakesABracedListOfIds) {
  Spool s;
  for (const char* body : {"1", "2", "3", "4"}) s.insert("a", body);
  const std::int64_t second = 2;
  ASSERT_TRUE(spool::mark_delivered("p", {4, second, 99}, s.root()));
  EXPECT_EQ(s.delivered_column(), (Rows{{"1", "0"}, {"2", "1"}, {"3", "0"}, {"4", "1"}}));
  ASSERT_TRUE(spool::mark_delivered("p", {1}, s.root()));
  EXPECT_EQ(ok(spool::drain_all("p", s.root())), std::vector<std::string>{"__REPLY_TO__:a\n3"});
}

TEST(MarkDelivered, ExpiredButUnpurgedRowsAreMarked) {
  Spool s;
  s.insert("a", "1", 0, 1);
  const std::int64_t id = 1;
  ASSERT_TRUE(spool::mark_delivered("p", std::span(&id, 1), s.root()));
  EXPECT_EQ(s.delivered_column(), (Rows{{"1", "1"}}));
}

// A sender's envelope is fixed, so send_message refuses what a reader could not tell from a
// message of someone else, and nothing else.
TEST(SendMessage, RefusesWhatWouldDrainAsAnotherSendersEnvelope) {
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
  Spool s;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.from_id) + " " + ::testing::PrintToString(c.body));
    auto sent = spool::send_message("p", s.root(), c.from_id, c.body);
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
    EXPECT_THAT(sent.error().describe(), ::testing::StartsWith("ambiguous message: column"));
  }
  EXPECT_EQ(ok(spool::drain_all("p", s.root())), expected);
  // Refused before anything is opened: no spool is made for it.
  TempDir tmp;
  EXPECT_FALSE(spool::send_message("q", tmp.path(), "", "__REPLY_TO__:x\ny"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "q"));
}

TEST(SendMessage, TextThatIsNotUtf8IsRefusedNamingTheColumn) {
  TempDir tmp;
  for (const auto& [from_id, body, index, name] :
       {std::tuple<std::string, std::string, int, std::string>{"\xff", "x", 1, "from_id"},
        {"a", "b\xc3", 2, "body"}}) {
    auto sent = spool::send_message("p", tmp.path(), from_id, body);
    ASSERT_FALSE(sent);
    const auto* invalid = sent.error().get_if<spool::InvalidText>();
    ASSERT_NE(invalid, nullptr) << sent.error().describe();
    EXPECT_EQ(invalid->index, index);
    EXPECT_EQ(invalid->name, name);
    EXPECT_THAT(sent.error().describe(), ::testing::StartsWith(fmt::format(
                                             "invalid text in column {} ({}): ", index, name)));
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "p"));
}

// A mark that fails part-way must not lose the messages marked before it in the same call.
TEST(FailingMark, LeavesEveryRowPending) {
  for (const char* operation : {"drain_all", "mark_delivered", "drain_one"}) {
    SCOPED_TRACE(operation);
    Spool s;
    s.insert("a", "1");
    s.insert("b", "2");
    s.insert("c", "3");
    const std::string refused_id = std::string(operation) == "drain_one" ? "1" : "2";
    s.db().exec("CREATE TRIGGER refuse BEFORE UPDATE OF delivered ON messages WHEN old.id = " +
                refused_id + " BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
    spool::SpoolError error = spool::NoRow{};
    if (std::string(operation) == "drain_all") {
      auto r = spool::drain_all("p", s.root());
      ASSERT_FALSE(r);
      error = r.error();
    } else if (std::string(operation) == "drain_one") {
      auto r = spool::drain_one("p", s.root());
      ASSERT_FALSE(r);
      error = r.error();
    } else {
      const std::int64_t ids[] = {1, 2, 3};
      auto r = spool::mark_delivered("p", ids, s.root());
      ASSERT_FALSE(r);
      error = r.error();
    }
    const auto* failure = error.get_if<spool::DatabaseFailure>();
    ASSERT_NE(failure, nullptr) << error.describe();
    EXPECT_EQ(failure->primary_code, SQLITE_CONSTRAINT);
    EXPECT_THAT(failure->message, ::testing::HasSubstr("refused by trigger"));
    EXPECT_EQ(s.delivered_column(), (Rows{{"1", "0"}, {"2", "0"}, {"3", "0"}}));
  }
}

// Each body is "m<index>". Prints the figures of a run and holds it to exactly-once delivery.
void expect_each_handed_out_once(const char* run, const std::vector<std::string>& texts,
                                 int messages) {
  std::map<int, int> seen;
  for (const auto& text : texts) seen[std::stoi(text.substr(text.rfind("\nm") + 2))] += 1;
  int duplicates = 0;
  for (const auto& [index, times] : seen) duplicates += times - 1;
  const int lost = messages - static_cast<int>(seen.size());
  std::printf("%s messages=%d handed_out=%zu duplicates=%d lost=%d\n", run, messages, texts.size(),
              duplicates, lost);
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(lost, 0);
}

// A lock held by the others past the busy timeout: the call changed nothing and may be made
// again. Under a loaded machine a connection can lose the race for the lock that long.
bool timed_out_on_lock(const spool::SpoolError& error) {
  const auto* failure = error.get_if<spool::DatabaseFailure>();
  return failure != nullptr && failure->primary_code == SQLITE_BUSY;
}

// Drains until `finished()` held before a drain that found nothing, mixing both drains. A drain
// that timed out on the lock is made again, as a reader would; `lock_timeouts` counts them.
std::vector<std::string> drain_loop(const std::filesystem::path& root, bool use_all,
                                    const std::function<bool()>& finished,
                                    std::atomic<int>& lock_timeouts) {
  std::vector<std::string> texts;
  for (;;) {
    const bool last = finished();
    std::size_t got = 0;
    if (use_all) {
      auto batch = spool::drain_all("p", root);
      if (!batch && timed_out_on_lock(batch.error())) {
        ++lock_timeouts;
        continue;
      }
      auto taken = ok(std::move(batch));
      got = taken.size();
      for (auto& t : taken) texts.push_back(std::move(t));
    } else {
      auto one = spool::drain_one("p", root);
      if (!one && timed_out_on_lock(one.error())) {
        ++lock_timeouts;
        continue;
      }
      if (auto text = ok(std::move(one))) {
        got = 1;
        texts.push_back(std::move(*text));
      }
    }
    if (last && got == 0) return texts;
  }
}

void write_messages(const std::filesystem::path& root, int count, std::atomic<int>& lock_timeouts) {
  auto connection = ok(spool::open_spool("p", root));
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(connection.native_handle(),
                     "INSERT INTO messages (from_id, body, created_at) VALUES ('w', ?1, 0)", -1,
                     &stmt, nullptr);
  for (int i = 0; i < count; ++i) {
    const std::string body = fmt::format("m{}", i);
    sqlite3_bind_text(stmt, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_BUSY) {
      ++lock_timeouts;
      sqlite3_reset(stmt);
    }
    if (rc != SQLITE_DONE) throw std::runtime_error("insert failed");
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
}

TEST(ConcurrentDrains, ThreadsHandOutEveryMessageExactlyOnce) {
  constexpr int kThreads = 6;
  constexpr int kMessages = 600;
  Spool s;
  std::atomic<bool> done{false};
  std::atomic<int> lock_timeouts{0};
  std::vector<std::vector<std::string>> drained(kThreads);
  {
    std::vector<std::jthread> drainers;
    for (int t = 0; t < kThreads; ++t) {
      drainers.emplace_back([&, t] {
        drained[t] = drain_loop(
            s.root(), t % 2 == 0, [&] { return done.load(); }, lock_timeouts);
      });
    }
    write_messages(s.root(), kMessages, lock_timeouts);
    done = true;
  }
  std::vector<std::string> all;
  for (auto& d : drained) all.insert(all.end(), d.begin(), d.end());
  std::printf("threads=6 lock_timeouts=%d\n", lock_timeouts.load());
  expect_each_handed_out_once("threads=6", all, kMessages);
  EXPECT_EQ(ok(spool::pending_count("p", s.root())), 0);
}

// A child drains until the writer has finished and nothing is left, then writes what it got to
// its file, texts ended by NUL.
int drain_child(const std::filesystem::path& root, bool use_all,
                const std::filesystem::path& done_flag, const std::filesystem::path& out_file) {
  try {
    std::atomic<int> lock_timeouts{0};
    const auto texts = drain_loop(
        root, use_all, [&] { return std::filesystem::exists(done_flag); }, lock_timeouts);
    std::ofstream out(out_file, std::ios::binary);
    for (const auto& text : texts) out << text << '\0';
    return 0;
  } catch (...) {
    return 1;
  }
}

// The Windows form of the children: this executable started again as "drain:ROOT|ALL|FLAG|OUT".
const perch_test::Role drain_role("drain", [](const std::string& argument) {
  const auto f = perch_test::role_fields(argument);
  return f.size() == 4 ? drain_child(perch_test::utf8_path(f[0]), f[1] == "1",
                                     perch_test::utf8_path(f[2]), perch_test::utf8_path(f[3]))
                       : 2;
});

TEST(ConcurrentDrains, ProcessesHandOutEveryMessageExactlyOnce) {
  constexpr int kProcesses = 4;
  constexpr int kMessages = 400;
  Spool s;
  const auto done_flag = s.tmp / "writer-done";
  const auto out_file = [&](int p) { return s.tmp / fmt::format("drained-{}", p); };
  std::vector<int> codes;
#if defined(_WIN32)
  std::vector<perch_test::Child> children;
  for (int p = 0; p < kProcesses; ++p) {
    using perch_test::utf8;
    const std::string argument = utf8(s.root()) + "|" + (p % 2 == 0 ? "1" : "0") + "|" +
                                 utf8(done_flag) + "|" + utf8(out_file(p));
    children.push_back(perch_test::start_role("drain", argument));
  }
#else
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(drain_child(s.root(), p % 2 == 0, done_flag, out_file(p)));
    children.push_back(pid);
  }
#endif
  std::atomic<int> writer_lock_timeouts{0};
  write_messages(s.root(), kMessages, writer_lock_timeouts);
  std::ofstream(done_flag) << "done";
#if defined(_WIN32)
  for (auto& child : children) codes.push_back(child.finish().exit_code);
#else
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
#endif
  for (const int code : codes) EXPECT_EQ(code, 0);
  std::printf("processes=4 writer_lock_timeouts=%d\n", writer_lock_timeouts.load());
  std::vector<std::string> all;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(out_file(p), std::ios::binary);
    for (std::string text; std::getline(in, text, '\0');) all.push_back(text);
  }
  expect_each_handed_out_once("processes=4", all, kMessages);
}

}  // namespace

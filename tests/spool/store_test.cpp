// SPDX-License-Identifier: Apache-2.0
// The spool store: opening and migrating a spool file, the clock, the expiry rule.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <perch/common/perch_name.hpp>
#include <perch/common/spool.hpp>
#include "common/sqlite.hpp"
#include "common/statements.hpp"
#include "support/platform.hpp"
#include "support/raw_db.hpp"
#include "support/schema.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::spool::Connection;
using common::spool::DatabaseFailure;
using common::spool::open_spool;
using common::spool::SpoolError;
using perch_test::RawDb;
using perch_test::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives the path open_spool uses for a perch, so a test can reach the same file behind the
// library's back with RawDb. It builds the path and creates nothing.
std::filesystem::path spool_file(const TempDir& root, const std::string& perch = "p") {
  return root / perch / "spool.db";
}

// Neither "root" nor its parent "missing" exists beforehand, so the open has to make the whole
// chain of directories. Its result is dropped within the braces, so the checks below look at what
// is left on disk.
TEST(OpenSpool, CreatesRootDirectoryFileAndTable) {
  TempDir tmp;
  const auto root = tmp / "missing" / "root";
  { ASSERT_TRUE(open_spool("p", root)) << "open failed"; }

  ASSERT_TRUE(std::filesystem::is_regular_file(root / "p" / "spool.db"));
  RawDb db(root / "p" / "spool.db");
  // The engine keeps the creation text (less IF NOT EXISTS) as the table's definition.
  EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_master WHERE name = 'messages'"),
            perch_test::kStoredDefinition);
  // The rows come back as text in column order, so a missing default reads "NULL" and a default of
  // zero reads "0". The id column shows notnull 0 because its definition declares PRIMARY KEY
  // without NOT NULL.
  const auto columns = db.rows(
      "SELECT name, type, \"notnull\", dflt_value, pk FROM "
      "pragma_table_info('messages') ORDER BY cid");
  const std::vector<std::vector<std::string>> expected = {
      {"id", "INTEGER", "0", "NULL", "1"},       {"from_id", "TEXT", "1", "NULL", "0"},
      {"body", "TEXT", "1", "NULL", "0"},        {"created_at", "INTEGER", "1", "NULL", "0"},
      {"ttl_seconds", "INTEGER", "1", "0", "0"}, {"delivered", "INTEGER", "1", "0", "0"},
  };
  EXPECT_EQ(columns, expected);
}

TEST(OpenSpool, CreationStatementIsTheFixedText) {
  // 306 bytes on eight lines, as every other writer of the file creates it.
  const std::string_view creation = common::spool::statements::kCreateMessages;
  EXPECT_EQ(creation.size(), 306u);
  // Seven newlines make eight lines because the last line has none after it.
  EXPECT_EQ(std::count(creation.begin(), creation.end(), '\n'), 7);
  // Cuts the 12 characters of "CREATE TABLE" off the stored definition and puts the longer opening
  // in front, which must give the creation text byte for byte. The constant and the helper's
  // definition therefore have to change together.
  EXPECT_EQ("CREATE TABLE IF NOT EXISTS" + std::string(perch_test::kStoredDefinition.substr(
                                               std::string_view("CREATE TABLE").size())),
            creation);
}

// Opening tries to add the `delivered` column to a table that already has it. That refusal is
// expected and must not make the second open fail.
TEST(OpenSpool, SecondOpenSucceedsThoughTheMigrationIsRefused) {
  TempDir tmp;
  { ASSERT_TRUE(open_spool("p", tmp.path())); }
  auto again = open_spool("p", tmp.path());
  ASSERT_TRUE(again) << again.error().describe();
  // What the ignored migration meets on a current table.
  RawDb db(spool_file(tmp));
  EXPECT_EQ(db.exec_rc("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0"),
            SQLITE_ERROR);
  // sqlite3_errmsg describes the latest call on this connection, so nothing else may run on db
  // between the refused ALTER and this check.
  EXPECT_THAT(sqlite3_errmsg(db.get()), HasSubstr("duplicate column name: delivered"));
}

TEST(OpenSpool, MigratesAnOlderTableAndItsRowsReadPending) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "p");
  {
    RawDb old(spool_file(tmp));
    // The older layout, which has no `delivered` column. The two rows leave ttl_seconds at its
    // default of 0, which means no expiry, so they still count as pending below although their
    // created_at values are 1 and 2.
    old.exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'x', 1), ('b', 'y', 2);");
  }
  { ASSERT_TRUE(open_spool("p", tmp.path())); }
  RawDb db(spool_file(tmp));
  // The added column's default of 0 fills the rows that were there before, so old messages become
  // undelivered and keep their ids.
  EXPECT_EQ(db.rows("SELECT id, delivered FROM messages ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1", "0"}, {"2", "0"}}));
  auto count = common::spool::pending_count("p", tmp.path());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);
}

TEST(OpenSpool, ExistingDirectoryIsUsedUnchanged) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "p");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // spool is opened.
  std::ofstream(tmp / "p" / "keep.txt") << "mine";
  { ASSERT_TRUE(open_spool("p", tmp.path())); }
  std::ifstream in(tmp / "p" / "keep.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
}

// Whatever stands where the spool directory should be is used as it is: nothing is made in its
// place or, for a dangling link, at its target; the open fails on the file inside it instead.
TEST(OpenSpool, APlainFileOrDanglingLinkInPlaceOfTheDirectoryIsADatabaseFailure) {
  // `plant` puts the obstacle at tmp / "p", and `still_there` checks after the failed open that it
  // was not replaced. Both checks look at the entry itself without following links, since
  // following a dangling one would report that nothing exists.
  struct Case {
    const char* what;
    void (*plant)(const TempDir&);
    bool (*still_there)(const fs::path&);
  };
  const Case cases[] = {
      {"a plain file", [](const TempDir& tmp) { std::ofstream(tmp / "p") << "not a directory"; },
       [](const fs::path& p) { return fs::is_regular_file(fs::symlink_status(p)); }},
      {"a dangling link",
       [](const TempDir& tmp) { fs::create_directory_symlink(tmp / "elsewhere", tmp / "p"); },
       [](const fs::path& p) { return fs::is_symlink(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (perch_test::kWindows && std::string_view(c.what) == "a dangling link") {
      std::cout << "skipped on Windows: " << c.what << ": " << perch_test::kNoLinksOnWindows
                << '\n';
      continue;
    }
    // A fresh directory for each case, so one obstacle cannot affect the next.
    TempDir tmp;
    c.plant(tmp);
    auto opened = open_spool("p", tmp.path());
    ASSERT_FALSE(opened);
    const auto* failure = opened.error().get_if<DatabaseFailure>();
    ASSERT_NE(failure, nullptr) << opened.error().describe();
    // The directory step passes over the obstacle, and the failure comes from the engine, which
    // cannot open "spool.db" beneath a plain file or a link that leads nowhere.
    EXPECT_EQ(failure->primary_code, SQLITE_CANTOPEN);
    EXPECT_THAT(failure->message, EndsWith(": " + spool_file(tmp).string()));
    EXPECT_TRUE(c.still_there(tmp / "p"));
    // Matters for the link case: creating directories through the link would have made its target.
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
  }
}

TEST(OpenSpool, JournalModeStaysWriteAheadLogForLaterConnections) {
  TempDir tmp;
  { ASSERT_TRUE(open_spool("p", tmp.path())); }
  RawDb db(spool_file(tmp));
  // Write-ahead logging is recorded in the database file, so a connection that open_spool did not
  // make reads it back too.
  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
}

TEST(OpenSpool, ConnectionCarriesTheBusyTimeout) {
  TempDir tmp;
  auto connection = open_spool("p", tmp.path());
  ASSERT_TRUE(connection);
  // The busy timeout belongs to a connection and is not stored in the file, so it must be asked of
  // the connection open_spool returned; a RawDb would report its own.
  auto query = common::spool::sqlite::Statement::prepare(*connection, "PRAGMA busy_timeout");
  ASSERT_TRUE(query);
  // A step must yield a row before a column is read. value_or(false) turns an error into a failed
  // check, just like a missing row.
  ASSERT_TRUE(query->step().value_or(false));
  EXPECT_EQ(query->int64_column(0).value_or(-1), 5000);
}

TEST(OpenSpool, RefusedPerchNamesCreateNothing) {
  // The last name needs its explicit length: built from the bare literal, the string would stop at
  // the NUL and become "a", an acceptable name.
  const std::string names[] = {"",     ".",    "..",   "a/b",
                               "../x", "/abs", "a\\b", std::string("a\0b", 3)};
  for (const auto& name : names) {
    TempDir tmp;
    const auto root = tmp / "root";
    auto opened = open_spool(name, root);
    ASSERT_FALSE(opened) << "accepted " << name;
    EXPECT_TRUE(opened.error().is<common::spool::InvalidPerchName>()) << opened.error().describe();
    // The name has to be checked before any directory is made, so even the root must be absent.
    EXPECT_FALSE(std::filesystem::exists(root)) << "created the root for " << name;
    // pending_count creates the spool of an unknown perch, so it must refuse the same names.
    EXPECT_FALSE(common::spool::pending_count(name, root));
  }
}

TEST(OpenSpool, PathProblemsAreReportedBeforeTheEngineSeesThem) {
  TempDir tmp;
  {
    // What UTF-8 cannot hold: bytes that are not UTF-8 on POSIX, an unpaired surrogate on Windows.
    const fs::path bad =
        perch_test::kWindows ? tmp / fs::path(std::wstring(L"bad\xd800")) : tmp / "bad\xff";
    auto opened = open_spool("p", bad);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is<common::spool::InvalidPath>()) << opened.error().describe();
  }
  {
    // A NUL would make the operating system create a shorter path than the one asked for.
    const std::string root = (tmp / "cut").string() + std::string("\0/x", 3);
    auto opened = open_spool("p", std::filesystem::path(root));
    ASSERT_FALSE(opened);
    const auto* nul = opened.error().get_if<common::spool::NulInPath>();
    ASSERT_NE(nul, nullptr) << opened.error().describe();
    // The position is the zero-based index of the NUL, which equals the length of the text before
    // it: for "/tmp/t/cut" followed by a NUL it is 10.
    EXPECT_EQ(nul->position, (tmp / "cut").string().size());
    EXPECT_FALSE(std::filesystem::exists(tmp / "cut"));
  }
}

// Changes the working directory for one test (each test runs in a process of its own).
struct WorkingDirectory {
  // `old` is initialised before the body changes the directory, so it holds the place to go back
  // to. In the test below this object is declared after tmp and so destroyed first, which means
  // the process leaves the temporary directory before tmp goes.
  explicit WorkingDirectory(const std::filesystem::path& p) : old(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
  }
  ~WorkingDirectory() { std::filesystem::current_path(old); }
  std::filesystem::path old;
};

TEST(OpenSpool, ARootThatLooksLikeAUriStaysAPlainPath) {
  if (perch_test::kWindows) {
    GTEST_SKIP() << "':' and '?' cannot be in a Windows file name, so no such root exists there";
  }
  TempDir tmp;
  // The roots must be relative so that the name itself begins with "file:", the prefix SQLite
  // recognises as a URI.
  WorkingDirectory cwd(tmp.path());
  for (const char* root : {"file:x?mode=memory", "file:y?vfs=unix-none&mode=ro"}) {
    {
      auto opened = open_spool("p", root);
      ASSERT_TRUE(opened) << opened.error().describe();
    }
    // Read as a URI, "mode=memory" would leave no file and "mode=ro" would refuse to create one. A
    // regular file under the literal name shows that the text was taken as a path.
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp / root / "p" / "spool.db")) << root;
    RawDb db(tmp / root / "p" / "spool.db");
    EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
  }
}

TEST(OpenSpool, RefusedStatementCarriesItsTextAndOffset) {
  TempDir tmp;
  auto connection = open_spool("p", tmp.path());
  ASSERT_TRUE(connection);
  auto refused =
      common::spool::sqlite::Statement::prepare(*connection, "SELECT nope FROM messages");
  ASSERT_FALSE(refused);
  const auto* failure = refused.error().get_if<DatabaseFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->primary_code, SQLITE_ERROR);
  EXPECT_EQ(failure->sql, "SELECT nope FROM messages");
  // The offset counts bytes from zero: "SELECT " takes bytes 0 to 6, so `nope` starts at 7.
  EXPECT_EQ(failure->offset, 7);
  EXPECT_THAT(refused.error().describe(),
              AllOf(HasSubstr("no such column: nope"), HasSubstr("SELECT nope FROM messages"),
                    HasSubstr("at byte 7"), StartsWith("database failure")));
}

TEST(Clock, UnixSecondsTruncatesTheFraction) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(common::spool::unix_seconds(epoch), 0);
  // 1.9 seconds gives 1, where rounding would give 2.
  EXPECT_EQ(common::spool::unix_seconds(epoch + milliseconds(1900)), 1);
  EXPECT_EQ(common::spool::unix_seconds(epoch + seconds(1'700'000'000) + milliseconds(999)),
            1'700'000'000);
  const auto now = common::spool::now_secs();
  EXPECT_GT(now, 1'700'000'000);
}

// Time points in seconds or days reach past 2262-04-11, where system_clock's nanoseconds end.
TEST(Clock, UnixSecondsOfTimesNanosecondsCannotHold) {
  using namespace std::chrono;
  struct Case {
    sys_seconds when;
    std::int64_t seconds;
  };
  // A signed 64-bit count of nanoseconds ends at about 9'223'372'036.85 seconds. The first case is
  // the last whole second that fits; the second, 764 seconds later, does not. Converting to
  // nanoseconds on the way would overflow from there on.
  const Case cases[] = {
      {sys_days{year{2262} / April / 11} + hours{23} + minutes{47} + seconds{16}, 9'223'372'036},
      {sys_days{year{2262} / April / 12}, 9'223'372'800},
      {sys_days{year{2600} / January / 1}, 19'880'899'200},
      {sys_days{year{9999} / December / 31}, 253'402'214'400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::spool::unix_seconds(c.when), c.seconds);
  }
  // Adding milliseconds to a day gives a time point in milliseconds, so a fraction is dropped here
  // too: 1999 ms adds one second to 19'880'899'200.
  EXPECT_EQ(common::spool::unix_seconds(sys_days{year{2600} / January / 1} + milliseconds(1999)),
            19'880'899'201);
}

// now_secs is the wall clock's whole seconds. Bracketed by two readings of the clock it reads
// (time() reads a coarser clock, which can lag a second behind across a second's boundary) that
// fall in one second, it must be that second: a second off or a count of milliseconds fails.
TEST(Clock, NowSecsIsTheSystemsWallClock) {
  const auto wall_seconds = [] {
    timespec now{};
    EXPECT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
    return static_cast<std::int64_t>(now.tv_sec);
  };
  constexpr int kTries = 100;  // one bracket in many spans a boundary
  std::string seen;
  for (int i = 0; i < kTries; ++i) {
    const std::int64_t before = wall_seconds();
    const std::int64_t now = common::spool::now_secs();
    const std::int64_t after = wall_seconds();
    if (before == after) {
      EXPECT_EQ(now, before);
      return;
    }
    // Keeps the brackets that crossed a boundary, so the failure message shows what the clock did.
    seen += " " + std::to_string(before) + ".." + std::to_string(after);
  }
  FAIL() << "no two readings of the wall clock fell in one second in " << kTries
         << " tries:" << seen;
}

TEST(Clock, BeforeTheEpochStopsTheCaller) {
  const std::chrono::system_clock::time_point before{-std::chrono::milliseconds(1500)};
  // This failure arrives as an exception, not as an error result. FAIL is reached if the call
  // returns a number for a time 1.5 seconds before the epoch.
  try {
    (void)common::spool::unix_seconds(before);
    FAIL() << "no stop";
  } catch (const common::spool::ClockBeforeEpoch& stop) {
    EXPECT_THAT(stop.what(), StartsWith("System clock before UNIX epoch: "));
  }
}

// The expiry rule is tested on both homes (tests/conformance). What only a file can hold: a
// delivered flag other than 1, written by another writer, counts as delivered.
TEST(Expiry, AnyDeliveredFlagButZeroCountsAsDelivered) {
  constexpr std::int64_t kNow = 1'800'000'000;
  TempDir tmp;
  {
    auto connection = open_spool("p", tmp.path());
    ASSERT_TRUE(connection);
  }
  RawDb db(spool_file(tmp));
  // The flag is 7 and the ttl 0, so the row cannot expire and the flag alone decides whether it is
  // pending.
  db.exec(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
      "('a', 'b', " +
      std::to_string(kNow) + ", 0, 7)");
  auto count = common::spool::pending_count("p", tmp.path(), kNow);
  ASSERT_TRUE(count) << count.error().describe();
  EXPECT_EQ(*count, 0);
  {
    auto connection = open_spool("p", tmp.path());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(common::spool::purge_expired(*connection, kNow));
  }
  // The row is still there after the purge, so the count of 0 came from the flag and not from a
  // deleted row.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM messages"), 1);
}

// The write transaction: committed when asked, rolled back when left, and begun IMMEDIATE.
TEST(Transaction, CommitsWhenAskedAndRollsBackWhenLeft) {
  namespace sqlite = common::spool::sqlite;
  TempDir tmp;
  auto connection = open_spool("p", tmp.path());
  ASSERT_TRUE(connection);
  // The body is pasted between single quotes, so it must not contain one itself.
  const auto insert = [&](const char* body) {
    return sqlite::execute(*connection, std::string("INSERT INTO messages (from_id, body, "
                                                    "created_at) VALUES ('t', '") +
                                            body + "', 0)");
  };
  RawDb other(spool_file(tmp));
  {
    auto left = sqlite::Transaction::begin(*connection);
    ASSERT_TRUE(left) << left.error().describe();
    // IMMEDIATE: the write lock is held from the start, before anything is written.
    EXPECT_EQ(other.exec_rc("PRAGMA busy_timeout=0; BEGIN IMMEDIATE"), SQLITE_BUSY);
    ASSERT_TRUE(insert("dropped"));
  }
  // Autocommit is back on, which means that leaving the scope without a commit ended the
  // transaction. The next begin depends on this, since SQLite does not nest BEGIN.
  EXPECT_EQ(sqlite3_get_autocommit(connection->native_handle()), 1);
  {
    auto kept = sqlite::Transaction::begin(*connection);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(insert("kept"));
    ASSERT_TRUE(kept->commit());
  }
  // Read through the second connection, which sees committed rows alone: "dropped" went with the
  // rollback.
  EXPECT_EQ(other.rows("SELECT body FROM messages"),
            (std::vector<std::vector<std::string>>{{"kept"}}));
}

TEST(PendingCount, ForAPerchWithoutSpoolCreatesItAndCountsZero) {
  TempDir tmp;
  auto count = common::spool::pending_count("new-perch", tmp.path());
  ASSERT_TRUE(count) << count.error().describe();
  EXPECT_EQ(*count, 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "new-perch" / "spool.db"));
  auto connection = open_spool("new-perch", tmp.path());
  ASSERT_TRUE(connection);
  // Purging a table without rows is a success, not an error.
  EXPECT_TRUE(common::spool::purge_expired(*connection));
}

TEST(PendingCount, SeesRowsCommittedByAnOpenConnection) {
  TempDir tmp;
  auto writer = open_spool("p", tmp.path());
  ASSERT_TRUE(writer);
  // Outside a transaction the INSERT commits by itself, so the count sees both rows while the
  // writer's connection stays open.
  ASSERT_TRUE(common::spool::sqlite::execute(
      *writer,
      "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'b', 0), ('c', 'd', 0)"));
  auto count = common::spool::pending_count("p", tmp.path());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);
}

TEST(PendingCount, AnOlderTableWhoseMigrationFailedGivesADatabaseFailure) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "p");
  RawDb old(spool_file(tmp));
  // This table also lacks created_at and ttl_seconds, which the migration does not supply. The
  // count must then report the engine's error and not pass for an empty spool.
  old.exec("CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT, body TEXT)");
  // The migration adds `delivered`, yet the columns the count needs are still missing.
  auto count = common::spool::pending_count("p", tmp.path());
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().is<DatabaseFailure>()) << count.error().describe();
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// A spool's figures (Spool::stats), pruning delivered messages (prune_delivered) and the perches
// under a root (list_perches), on files whose rows are planted with known times.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/spool.hpp>
#include <perch/common/spool_handle.hpp>
#include "support/files.hpp"
#include "support/platform.hpp"
#include "support/raw_db.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using perch_test::RawDb;
using perch_test::read_file;
using perch_test::TempDir;
using perch_test::tree_of;

constexpr std::int64_t kNow = 1'000'000;

struct Row {
  std::int64_t created_at;
  std::int64_t ttl_seconds;
  int delivered;
};

// One row of each kind around kNow: what stats must count and prune must keep or delete.
const std::vector<Row> kRows = {
    {kNow - 500, 0, 0},   // pending, the oldest
    {kNow - 10, 0, 0},    // pending
    {kNow - 5, 10, 0},    // pending, expires later
    {kNow - 20, 10, 0},   // expired, never delivered
    {kNow - 20, 10, 1},   // expired and delivered: counts as expired
    {kNow - 900, 0, 1},   // delivered long ago
    {kNow - 100, -3, 1},  // delivered, never expires
    {kNow + 50, 0, 1},    // delivered, created "later" (an odd clock)
};

// A spool of `perch` under `root` holding kRows, written behind the library's back.
fs::path planted(const fs::path& root, const std::string& perch = "p") {
  {
    auto made = spool::Spool::open(perch, root);
    EXPECT_TRUE(made) << made.error();
  }
  fs::path file = root / perch / "spool.db";
  std::string sql = "BEGIN;";
  for (const Row& r : kRows) {
    sql +=
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES ('a', "
        "'b', " +
        std::to_string(r.created_at) + ", " + std::to_string(r.ttl_seconds) + ", " +
        std::to_string(r.delivered) + ");";
  }
  RawDb(file).exec(sql + "COMMIT;");
  return file;
}

// The counts themselves are tested on both homes (tests/conformance); here, what a file adds:
// its files' sizes, and a read that leaves every byte and row as it was.
TEST(SpoolStats, FileSizesAndNothingWrittenReadWriteAndReadOnly) {
  const TempDir tmp;
  const fs::path file = planted(tmp.path());
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    auto opened = spool::Spool::open("p", tmp.path(), {.read_only = read_only});
    ASSERT_TRUE(opened) << opened.error();
    const std::string before = read_file(file);
    const auto stats = opened->stats(kNow);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->pending + stats->delivered + stats->expired,
              static_cast<std::int64_t>(kRows.size()));
    EXPECT_EQ(stats->file_bytes, fs::file_size(file));
    std::error_code ec;
    const auto wal = fs::file_size(fs::path(file).concat("-wal"), ec);
    EXPECT_EQ(stats->wal_bytes, ec ? 0 : wal);
    // Nothing was purged or written, a pending_count after it included.
    EXPECT_EQ(opened->pending_count(kNow), stats->pending);
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(RawDb(file).integer("SELECT COUNT(*) FROM messages"),
              static_cast<std::int64_t>(kRows.size()));
  }
}

TEST(SpoolStats, EmptySpoolsHaveNoOldestMessage) {
  const TempDir tmp;
  // A spool with the table and no rows, and an empty file (no table yet) opened read-only.
  ASSERT_TRUE(spool::Spool::open("made", tmp.path()));
  fs::create_directories(tmp / "bare");
  perch_test::write_file(tmp / "bare" / "spool.db", "");
  for (const std::string perch : {"made", "bare"}) {
    SCOPED_TRACE(perch);
    auto opened = spool::Spool::open(perch, tmp.path(), {.read_only = true});
    ASSERT_TRUE(opened) << opened.error();
    const auto stats = opened->stats();
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->pending, 0);
    EXPECT_EQ(stats->delivered, 0);
    EXPECT_EQ(stats->expired, 0);
    EXPECT_EQ(stats->oldest_pending_created_at, std::nullopt);
    EXPECT_EQ(stats->file_bytes, fs::file_size(tmp / perch / "spool.db"));
  }
}

TEST(SpoolStats, AFileRemovedOrDamagedIsAnError) {
  const TempDir tmp;
  const fs::path file = planted(tmp.path());
  auto opened = spool::Spool::open("p", tmp.path(), {.read_only = true});
  ASSERT_TRUE(opened) << opened.error();
  if (perch_test::kWindows) {
    // Windows does not let a file the engine holds open be removed: the spool goes on as it was.
    EXPECT_THROW(fs::remove(file), fs::filesystem_error);
    EXPECT_TRUE(opened->stats(kNow));
  } else {
    fs::remove(file);
    const auto removed = opened->stats(kNow);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().is<spool::SpoolReplaced>()) << removed.error();
  }

  // A row whose created_at is no number cannot be the oldest pending message's time.
  const fs::path odd = planted(tmp.path(), "odd");
  RawDb(odd).exec("UPDATE messages SET created_at = 'yesterday' WHERE delivered = 0");
  auto odd_spool = spool::Spool::open("odd", tmp.path(), {.read_only = true});
  ASSERT_TRUE(odd_spool) << odd_spool.error();
  const auto stats = odd_spool->stats(kNow);
  ASSERT_FALSE(stats);
  EXPECT_TRUE(stats.error().is<spool::ColumnTypeMismatch>()) << stats.error();
}

TEST(SpoolPrune, RefusedOnAReadOnlySpoolAndWhileAnotherWriterHoldsTheLock) {
  const TempDir tmp;
  const fs::path file = planted(tmp.path());
  {
    auto reader = spool::Spool::open("p", tmp.path(), {.read_only = true});
    ASSERT_TRUE(reader) << reader.error();
    const std::string before = read_file(file);
    const auto refused = reader->prune_delivered(kNow + 1000);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<spool::ReadOnlySpool>()) << refused.error();
    EXPECT_EQ(read_file(file), before);
  }
  const RawDb holder(file);
  holder.exec("BEGIN IMMEDIATE");
  auto writer = spool::Spool::open("p", tmp.path(), {.busy_timeout = std::chrono::milliseconds(0)});
  ASSERT_TRUE(writer) << writer.error();
  const auto busy = writer->prune_delivered(kNow + 1000);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is_busy()) << busy.error();
  holder.exec("COMMIT");
  EXPECT_EQ(RawDb(file).integer("SELECT COUNT(*) FROM messages WHERE delivered = 1"), 4);
  EXPECT_EQ(writer->prune_delivered(kNow + 1000), 4);
}

TEST(ListPerches, NamesTheDirectoriesHoldingASpoolSorted) {
  const TempDir tmp;
  const fs::path root = tmp / "root";
  for (const std::string perch : {"zeta", "alpha", ".dot", "M\xe2\x80\xae"}) {
    ASSERT_TRUE(spool::Spool::open(perch, root));
  }
  fs::create_directories(root / "empty");  // no spool file
  if (perch_test::kWindows) {
    // What UTF-8 cannot hold there is an unpaired surrogate, which MinGW's std::filesystem
    // cannot create a directory by.
    std::printf("a name that is not UTF-8 not tried: Windows names are UTF-16\n");
  } else {
    fs::create_directories(root / "bad\xff");  // not UTF-8: no perch can be opened there
    perch_test::write_file(root / "bad\xff" / "spool.db", "");
  }
  perch_test::write_file(root / "plain", "a file");   // not a directory
  fs::create_directories(root / "dir" / "spool.db");  // listed: opening it says what is wrong
  std::vector<std::string> expected{".dot", "M\xe2\x80\xae", "alpha", "dir", "link", "zeta"};
  if (perch_test::kWindows) {
    std::erase(expected, "link");  // perch_test::kNoLinksOnWindows
  } else {
    fs::create_directory_symlink(root / "alpha", root / "link");  // followed, as an open would
  }
  const auto before = tree_of(tmp.path());
  const auto listed = spool::list_perches(root);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, expected);
  EXPECT_EQ(tree_of(tmp.path()), before);

  const fs::path empty_root = tmp / "empty_root";
  fs::create_directories(empty_root);
  EXPECT_EQ(spool::list_perches(empty_root), std::vector<std::string>{});

  for (const fs::path& bad : {tmp / "missing", root / "plain"}) {
    SCOPED_TRACE(bad.string());
    const auto refused = spool::list_perches(bad);
    ASSERT_FALSE(refused);
    const auto* failure = refused.error().get_if<spool::FileSystemFailure>();
    ASSERT_NE(failure, nullptr) << refused.error();
    EXPECT_EQ(failure->path, bad);
  }
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

}  // namespace

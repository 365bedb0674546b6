// SPDX-License-Identifier: Apache-2.0
// perch-spool's operator commands from the outside: list, stats and prune on real spools, on a
// missing or empty root and on a damaged file, and what they leave on disk.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/lines.hpp"
#include "support/platform.hpp"
#include "support/raw_db.hpp"
#include "support/temp_dir.hpp"
#include "tool/tool_root.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using perch_test::RawDb;
using perch_test::read_file;
using perch_test::Root;
using perch_test::tree_of;

// Every file under the tree with its bytes: what a read-only command must leave as it was.
std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : tree_of(dir)) {
    // The engine's -wal and -shm beside a spool nobody has open come and go (README).
    if (entry.ends_with("-wal") || entry.ends_with("-shm")) continue;
    files.emplace_back(entry, entry.ends_with("/") ? "" : read_file(dir / entry));
  }
  return files;
}

std::int64_t wall_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Rows planted with times relative to `now`: ages the tool must report and prune must judge.
void plant(const fs::path& file, std::int64_t now) {
  RawDb(file).exec(fmt::format(
      "BEGIN;"
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
      "('a', 'pending old', {0} - 1000, 0, 0), ('a', 'pending new', {0}, 0, 0),"
      "('a', 'delivered old', {0} - 5000, 0, 1), ('a', 'delivered new', {0} - 10, 0, 1),"
      "('a', 'expired', {0} - 100, 5, 0);"
      "COMMIT;",
      now));
}

TEST(ToolOps, HelpOnTheNewSubcommands) {
  for (const std::string sub : {"list", "stats", "prune"}) {
    SCOPED_TRACE(sub);
    const auto result = perch_test::spool_tool({sub, "--help"});
    EXPECT_EQ(result.exit_code, 0) << result.summary();
    EXPECT_NE(result.out.find("Usage: perch-spool " + sub), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("--root"), std::string::npos) << result.out;
  }
  const auto prune = perch_test::spool_tool({"prune", "--help"});
  EXPECT_NE(prune.out.find("--older-than"), std::string::npos) << prune.out;
}

TEST(ToolOps, RefusedCommandLinesExitTwoAndCreateNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"list", "p"},
      {"stats"},
      {"stats", "../x"},
      {"prune", "p"},  // no --older-than
      {"prune", "p", "--older-than", "-1"},
      {"prune", "p", "--older-than", "5s"},
      {"prune", "p", "--older-than", ""},
      {"prune", "p", "--older-than", "99999999999999999999"},
      {"prune", "--older-than", "5"},
  };
  for (auto args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const Root r;
    fs::create_directories(r.root);
    const auto result = r.run(args);
    EXPECT_EQ(result.exit_code, 2) << result.summary();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.ends_with("Run with --help for more information.\n")) << result.err;
    EXPECT_EQ(tree_of(r.tmp.path()), std::set<std::string>{"root/"});
  }
}

// A missing root, an empty one and a spool that is not there: one clear line, exit 1, and
// nothing created (prune too: it would make a spool only to find nothing in it).
TEST(ToolOps, MissingRootAndMissingSpoolAreErrorsThatCreateNothing) {
  struct Case {
    std::vector<std::string> args;
    bool make_root;
    std::string error;  // standard error, whole
  };
  const Case cases[] = {
      {{"list"},
       false,
       "perch-spool: list: file-system failure: No such file or directory (generic:2) at ROOT\n"},
      {{"stats", "p"},
       false,
       "perch-spool: stats p: no spool: FILE does not exist, and a "
       "read-only open creates nothing\n"},
      {{"prune", "p", "--older-than", "0"},
       false,
       "perch-spool: prune p: no spool: FILE does not exist, and a read-only open creates "
       "nothing\n"},
      {{"stats", "p"},
       true,
       "perch-spool: stats p: no spool: FILE does not exist, and a "
       "read-only open creates nothing\n"},
      {{"prune", "p", "--older-than", "0"},
       true,
       "perch-spool: prune p: no spool: FILE does not exist, and a read-only open creates "
       "nothing\n"},
  };
  for (const Case& c : cases) {
    for (const bool as_json : {false, true}) {
      SCOPED_TRACE(fmt::format("{} root {} json {}", c.args[0], c.make_root, as_json));
      const Root r;
      if (c.make_root) fs::create_directories(r.root);
      auto args = c.args;
      if (as_json) args.insert(args.begin(), "--json");
      const auto before = tree_of(r.tmp.path());
      const auto result = r.run(args);
      EXPECT_EQ(result.exit_code, 1) << result.summary();
      // ROOT or FILE in the expected line stands for that path, quoted.
      std::string expected = c.error;
      const bool names_root = expected.find("ROOT") != std::string::npos;
      expected.replace(expected.find(names_root ? "ROOT" : "FILE"), 4,
                       fmt::format("{:?}", (names_root ? r.root : r.file("p")).string()));
      EXPECT_EQ(result.err, expected);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(tree_of(r.tmp.path()), before);
    }
  }
  // An empty root lists nothing.
  const Root r;
  fs::create_directories(r.root);
  EXPECT_EQ(r.ok({"list"}).out, "no spools\n");
  EXPECT_EQ(r.ok({"--json", "list"}).out, "");
  EXPECT_EQ(tree_of(r.tmp.path()), std::set<std::string>{"root/"});
}

TEST(ToolOps, ListGivesEachPerchWithItsPendingCountAndChangesNothing) {
  const Root r;
  const std::int64_t now = wall_now();
  r.ok({"send", "b", "--from", "x", "one"});
  r.ok({"send", "a\xe2\x80\xae", "--from", "x", "one"});
  plant(r.file("b"), now);
  fs::create_directories(r.root / "no-spool");
  const auto before = snapshot(r.root);
  EXPECT_EQ(r.ok({"list"}).out, "a\\u{202e}: 1 pending\nb: 3 pending\n");
  EXPECT_EQ(perch_test::json_lines(r.ok({"--json", "list"}).out),
            (std::vector<json>{json({{"perch", "a\xe2\x80\xae"}, {"pending", 1}}),
                               json({{"perch", "b"}, {"pending", 3}})}));
  EXPECT_EQ(snapshot(r.root), before);
  // The expired row is left out of the count, not deleted.
  EXPECT_EQ(RawDb(r.file("b")).integer("SELECT COUNT(*) FROM messages WHERE body = 'expired'"), 1);
}

TEST(ToolOps, StatsReportsCountsAgeAndSizesAndChangesNothing) {
  const Root r;
  r.ok({"drain", "p"});  // creates the spool
  const std::int64_t planted_at = wall_now();
  plant(r.file("p"), planted_at);
  const auto before = snapshot(r.root);
  const std::int64_t start = wall_now();
  const auto stats = perch_test::json_lines(r.ok({"--json", "stats", "p"}).out);
  const std::int64_t end = wall_now();
  ASSERT_EQ(stats.size(), 1u);
  const json& s = stats[0];
  EXPECT_EQ(s["perch"], "p");
  EXPECT_EQ(s["pending"], 2);
  EXPECT_EQ(s["delivered"], 2);
  EXPECT_EQ(s["expired"], 1);
  EXPECT_EQ(s["oldest_pending_created_at"], planted_at - 1000);
  // The age is judged by the tool's own clock, read between ours.
  EXPECT_GE(s["oldest_pending_age"].get<std::int64_t>(), start - (planted_at - 1000));
  EXPECT_LE(s["oldest_pending_age"].get<std::int64_t>(), end - (planted_at - 1000));
  EXPECT_EQ(s["file_bytes"], fs::file_size(r.file("p")));
  EXPECT_TRUE(s["wal_bytes"].is_number_unsigned());
  EXPECT_EQ(s.size(), 8u);

  const auto human = r.ok({"stats", "p"}).out;
  const auto lines = perch_test::lines_of(human);
  ASSERT_EQ(lines.size(), 3u) << human;
  EXPECT_EQ(lines[0], "p: 2 pending, 2 delivered, 1 expired (not yet purged)");
  EXPECT_TRUE(lines[1].starts_with("oldest pending: created ")) << human;
  EXPECT_NE(lines[1].find(fmt::format("({}), ", planted_at - 1000)), std::string::npos) << human;
  EXPECT_TRUE(lines[1].ends_with(" s ago")) << human;
  EXPECT_TRUE(lines[2].starts_with(
      fmt::format("file: {} bytes, write-ahead log ", fs::file_size(r.file("p")))))
      << human;
  EXPECT_EQ(snapshot(r.root), before);

  // Nothing pending: no oldest message.
  r.ok({"drain", "q"});
  EXPECT_EQ(perch_test::lines_of(r.ok({"stats", "q"}).out)[1], "oldest pending: none pending");
  const auto none = perch_test::json_lines(r.ok({"--json", "stats", "q"}).out);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0]["oldest_pending_created_at"].is_null());
  EXPECT_TRUE(none[0]["oldest_pending_age"].is_null());
}

TEST(ToolOps, PruneDeletesDeliveredMessagesOlderThanTheAge) {
  const Root r;
  r.ok({"drain", "p"});
  plant(r.file("p"), wall_now());
  const auto bodies = [&] {
    std::set<std::string> left;
    for (const auto& row : RawDb(r.file("p")).rows("SELECT body FROM messages")) {
      left.insert(row[0]);
    }
    return left;
  };
  // An hour spares the message delivered ten seconds ago and every pending one, however old.
  EXPECT_EQ(r.ok({"prune", "p", "--older-than", "3600"}).out,
            "pruned 1 delivered message(s) from p\n");
  EXPECT_EQ(bodies(),
            (std::set<std::string>{"pending old", "pending new", "delivered new", "expired"}));
  EXPECT_EQ(r.ok({"--json", "prune", "p", "--older-than", "3600"}).out,
            "{\"perch\":\"p\",\"pruned\":0}\n");
  EXPECT_EQ(r.ok({"prune", "p", "--older-than", "0"}).out,
            "pruned 1 delivered message(s) from p\n");
  EXPECT_EQ(bodies(), (std::set<std::string>{"pending old", "pending new", "expired"}));
  EXPECT_EQ(r.ok({"prune", "p", "--older-than", "9223372036854775807"}).out,
            "pruned 0 delivered message(s) from p\n");
}

// A file that is no database, and a directory where the spool file should be: each command names
// the perch and the failure on one line, exits 1 and leaves every byte. list still
// lists the perches it can read.
TEST(ToolOps, DamagedSpoolsAreErrorsThatChangeNothing) {
  const Root r;
  r.ok({"send", "good", "--from", "x", "one"});
  fs::create_directories(r.root / "junk");
  perch_test::write_file(r.file("junk"), std::string(4096, 'J'));
  fs::create_directories(r.file("dir"));
  const auto before = snapshot(r.root);
  // A directory is refused before the engine opens it.
  const std::string dir_error = "not a spool file: ";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the start of the one line on standard error
  };
  const Case cases[] = {
      {{"stats", "junk"}, "perch-spool: stats junk: database failure (code 26"},
      {{"stats", "dir"}, "perch-spool: stats dir: " + dir_error},
      {{"prune", "junk", "--older-than", "0"},
       "perch-spool: prune junk: database failure (code 26"},
      {{"prune", "dir", "--older-than", "0"}, "perch-spool: prune dir: " + dir_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto result = r.run(c.args);
    EXPECT_EQ(result.exit_code, 1) << result.summary();
    EXPECT_TRUE(result.one_error_line()) << result.err;
    EXPECT_TRUE(result.err.starts_with(c.error)) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(snapshot(r.root), before);
  }
  for (const bool as_json : {false, true}) {
    SCOPED_TRACE(as_json);
    const auto listed = as_json ? r.run({"--json", "list"}) : r.run({"list"});
    EXPECT_EQ(listed.exit_code, 1) << listed.summary();
    EXPECT_EQ(listed.out, as_json ? "{\"perch\":\"good\",\"pending\":1}\n" : "good: 1 pending\n");
    const auto lines = perch_test::lines_of(listed.err);
    ASSERT_EQ(lines.size(), 2u) << listed.err;
    EXPECT_TRUE(lines[0].starts_with("perch-spool: list dir: " + dir_error)) << listed.err;
    EXPECT_TRUE(lines[1].starts_with("perch-spool: list junk: database failure (code 26"))
        << listed.err;
    EXPECT_EQ(snapshot(r.root), before);
  }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// perch-spool's operator commands from the outside: list, stats and prune on real spools, on a
// missing or empty root and on a damaged file, and what they leave on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <perch/common/send.hpp>
#include <perch/common/spool_handle.hpp>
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

// An empty spool for `perch`, made by the library (only send would make one through the tool).
void make_spool(const Root& r, const std::string& perch) {
  ASSERT_TRUE(common::spool::Spool::open(perch, r.root));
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
      {"prune", "p", "--older-than", "5x"},
      {"prune", "p", "--older-than", "-1d"},
      {"prune", "p", "--older-than", "d"},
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
// nothing created. Only send creates a spool: a mistyped perch given to any other subcommand
// leaves nothing behind.
TEST(ToolOps, MissingRootAndMissingSpoolAreErrorsThatCreateNothing) {
  enum class Made { nothing, root, perch_directory };  // what is there beforehand
  struct Case {
    std::vector<std::string> args;
    Made made;
    std::string error;  // standard error, whole
  };
  std::vector<Case> cases = {
      {{"list"},
       Made::nothing,
       "perch-spool: list: file-system failure: No such file or directory (generic:2) at ROOT\n"},
  };
  const std::vector<std::vector<std::string>> on_a_perch = {{"stats", "p"},
                                                            {"prune", "p", "--older-than", "0"},
                                                            {"drain", "p"},
                                                            {"drain", "--all", "p"},
                                                            {"drain", "--limit", "3", "p"},
                                                            {"drain", "--follow", "p"},
                                                            {"mark", "p", "1"},
                                                            {"count", "p"},
                                                            {"peek", "p"}};
  for (const Made made : {Made::nothing, Made::root, Made::perch_directory}) {
    for (const auto& args : on_a_perch) {
      cases.push_back({args, made,
                       "perch-spool: " + args[0] +
                           " p: no spool: FILE does not exist (only send creates one)\n"});
    }
  }
  for (const Case& c : cases) {
    for (const bool as_json : {false, true}) {
      SCOPED_TRACE(fmt::format("{} made {} json {}", fmt::join(c.args, " "),
                               static_cast<int>(c.made), as_json));
      const Root r;
      if (c.made == Made::root) fs::create_directories(r.root);
      if (c.made == Made::perch_directory) fs::create_directories(r.root / "p");
      auto args = c.args;
      if (as_json) args.insert(args.begin(), "--json");
      const auto before = tree_of(r.tmp.path());
      args.insert(args.begin(), {"--root", r.root.string()});
      // A follow that made a spool would wait on it: bounded, as a failure.
      const auto result = perch_test::run_tool(
          perch_test::ToolRun{.args = args, .limit = std::chrono::seconds(10)});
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

// The spool file and its log together, as list's SIZE column gives it (above 1 KiB).
std::string shown_size(const fs::path& file) {
  std::error_code ec;
  const auto wal = fs::file_size(file.string() + "-wal", ec);
  const double bytes = static_cast<double>(fs::file_size(file) + (ec ? 0 : wal));
  return bytes < 1024 * 1023.95 ? fmt::format("{:.1f} KiB", bytes / 1024)
                                : fmt::format("{:.1f} MiB", bytes / 1024 / 1024);
}

// A row of list's table split at its runs of spaces.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// list shows a table: pending count, the age of the oldest pending message in the two largest
// units, the size in binary units, and the perch, last. --json keeps the exact numbers, as stats
// gives them. Nothing changes.
TEST(ToolOps, ListShowsATableOfCountsAgesAndSizesAndChangesNothing) {
  const Root r;
  const std::int64_t now = wall_now();
  r.ok({"send", "b", "--from", "x", "one"});
  r.ok({"send", "a\xe2\x80\xae", "--from", "x", "one"});
  r.ok({"send", "c", "--from", "x", "one"});
  r.ok({"mark", "c", "1"});
  plant(r.file("b"), now);
  // Ages in each pair of units, and a size in MiB.
  const std::vector<std::int64_t> ages = {7, 192, 7200, 90061};
  for (std::size_t i = 0; i < ages.size(); ++i) {
    const std::string perch = "age" + std::to_string(i);
    r.ok({"send", perch, "--from", "x", "one"});
    r.ok({"mark", perch, "1"});
    RawDb(r.file(perch))
        .exec(fmt::format("INSERT INTO messages (from_id, body, created_at) VALUES ('', '{}', {})",
                          i == 0 ? std::string(3 << 20, 'x') : std::string("b"), now - ages[i]));
  }
  fs::create_directories(r.root / "no-spool");
  const auto before = snapshot(r.root);
  const auto table = perch_test::lines_of(r.ok({"list"}).out);
  const std::int64_t after = wall_now();
  ASSERT_EQ(table.size(), 8u) << fmt::format("{}", fmt::join(table, "\n"));
  EXPECT_EQ(words(table[0]), (std::vector<std::string>{"PENDING", "OLDEST", "SIZE", "PERCH"}));
  // The columns line up: each row as long as the header up to its perch.
  const std::size_t perch_column = table[0].find("PERCH");
  struct Row {
    std::string perch, pending;
    std::vector<std::string> oldest;  // one of these, as a second may pass
  };
  // The list's own now is any second from `now` to `after`, however slow the machine; past 19 s
  // the ages below would change their larger unit.
  const std::int64_t slack = after - now;
  ASSERT_LE(slack, 19) << "the machine is too slow to tell ages apart";
  const auto seconds_later = [slack](const std::string& larger, std::int64_t seconds) {
    std::vector<std::string> texts;
    for (std::int64_t d = 0; d <= slack; ++d) {
      texts.push_back(larger + std::to_string(seconds + d) + "s");
    }
    return texts;
  };
  // In the order of the names' bytes.
  const std::vector<Row> rows = {
      {"age0", "1", seconds_later("", 7)},
      {"age1", "1", seconds_later("3m", 12)},
      {"age2", "1", {"2h"}},
      {"age3", "1", {"1d1h"}},
      {"a\\u{202e}", "1", seconds_later("", 0)},
      {"b", "3", seconds_later("16m", 40)},
      {"c", "0", {"-"}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(table[i + 1]);
    const auto w = words(table[i + 1]);
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[0], row.pending);
    EXPECT_NE(std::ranges::find(row.oldest, w[1]), row.oldest.end());
    const std::string perch = row.perch == "a\\u{202e}" ? "a\xe2\x80\xae" : row.perch;
    EXPECT_EQ(w[2] + " " + w[3], shown_size(r.file(perch)));
    EXPECT_EQ(w[4], row.perch);
    EXPECT_EQ(table[i + 1].size() - row.perch.size(), perch_column);
  }
  EXPECT_EQ(words(table[1])[3], "MiB");

  const auto listed = perch_test::json_lines(r.ok({"--json", "list"}).out);
  ASSERT_EQ(listed.size(), rows.size());
  EXPECT_EQ(listed[4]["perch"], "a\xe2\x80\xae");
  EXPECT_EQ(listed[5]["perch"], "b");
  EXPECT_EQ(listed[5]["pending"], 3);
  EXPECT_EQ(listed[5]["delivered"], 2);
  EXPECT_EQ(listed[5]["oldest_pending_created_at"], now - 1000);
  EXPECT_EQ(listed[5]["file_bytes"], fs::file_size(r.file("b")));
  EXPECT_TRUE(listed[6]["oldest_pending_age"].is_null());
  EXPECT_EQ(snapshot(r.root), before);
  // The expired row is left out of the count, not deleted.
  EXPECT_EQ(RawDb(r.file("b")).integer("SELECT COUNT(*) FROM messages WHERE body = 'expired'"), 1);
}

TEST(ToolOps, StatsReportsCountsAgeAndSizesAndChangesNothing) {
  const Root r;
  make_spool(r, "p");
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
  for (const char* none : {"in_flight", "delayed", "parked"}) EXPECT_EQ(s[none], 0) << none;
  EXPECT_EQ(s.size(), 11u);

  const auto human = r.ok({"stats", "p"}).out;
  const std::int64_t human_end = wall_now();
  const auto lines = perch_test::lines_of(human);
  ASSERT_EQ(lines.size(), 3u) << human;
  EXPECT_EQ(lines[0],
            "p: 2 pending, 0 in flight, 0 delayed, 0 parked, 2 delivered, 1 expired (not yet "
            "purged)");
  EXPECT_TRUE(lines[1].starts_with("oldest pending: created ")) << human;
  EXPECT_NE(lines[1].find(fmt::format("({}), ", planted_at - 1000)), std::string::npos) << human;
  // Read by the tool's clock at any second from the planting to our reading after it.
  ASSERT_LE(human_end - planted_at, 19) << "the machine is too slow to tell ages apart";
  bool age_shown = false;
  for (std::int64_t d = 0; d <= human_end - planted_at; ++d) {
    age_shown = age_shown || lines[1].ends_with(fmt::format(", 16m{}s ago", 40 + d));
  }
  EXPECT_TRUE(age_shown) << human;
  EXPECT_TRUE(
      lines[2].starts_with(fmt::format("file: {:.1f} KiB, write-ahead log ",
                                       static_cast<double>(fs::file_size(r.file("p"))) / 1024)))
      << human;
  EXPECT_EQ(snapshot(r.root), before);

  // Nothing pending: no oldest message.
  make_spool(r, "q");
  EXPECT_EQ(perch_test::lines_of(r.ok({"stats", "q"}).out)[1], "oldest pending: none pending");
  const auto none = perch_test::json_lines(r.ok({"--json", "stats", "q"}).out);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0]["oldest_pending_created_at"].is_null());
  EXPECT_TRUE(none[0]["oldest_pending_age"].is_null());
}

TEST(ToolOps, PruneDeletesDeliveredMessagesOlderThanTheAge) {
  const Root r;
  make_spool(r, "p");
  plant(r.file("p"), wall_now());
  const auto bodies = [&] {
    std::set<std::string> left;
    for (const auto& row : RawDb(r.file("p")).rows("SELECT body FROM messages")) {
      left.insert(row[0]);
    }
    return left;
  };
  // Two hours spare the message delivered 5000 s ago; an hour spares the one delivered ten
  // seconds ago and every pending one, however old.
  EXPECT_EQ(r.ok({"prune", "p", "--older-than", "2h"}).out,
            "pruned 0 delivered message(s) from p\n");
  EXPECT_EQ(r.ok({"prune", "p", "--older-than", "60m"}).out,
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
    if (as_json) {
      const auto objects = perch_test::json_lines(listed.out);
      ASSERT_EQ(objects.size(), 1u) << listed.out;
      EXPECT_EQ(objects[0]["perch"], "good");
      EXPECT_EQ(objects[0]["pending"], 1);
    } else {
      const auto table = perch_test::lines_of(listed.out);
      ASSERT_EQ(table.size(), 2u) << listed.out;
      EXPECT_TRUE(table[1].ends_with("  good")) << listed.out;
      EXPECT_EQ(words(table[1])[0], "1") << listed.out;
    }
    const auto lines = perch_test::lines_of(listed.err);
    ASSERT_EQ(lines.size(), 2u) << listed.err;
    EXPECT_TRUE(lines[0].starts_with("perch-spool: list dir: " + dir_error)) << listed.err;
    EXPECT_TRUE(lines[1].starts_with("perch-spool: list junk: database failure (code 26"))
        << listed.err;
    EXPECT_EQ(snapshot(r.root), before);
  }
}

// list gives every perch it cannot look into its own line and exit 1, and lists the others: a
// spool file that is a FIFO (whose open would wait for a writer for ever; bounded here by the
// run's time limit), one behind a loop of links (a failed stat), and a perch directory the user
// may not search. Only "no such file" means no spool.
TEST(ToolOps, ListReportsEveryPerchItCannotLookInto) {
  if (perch_test::kWindows) GTEST_SKIP() << perch_test::kNoLinksOnWindows;
#if !defined(_WIN32)
  const perch_test::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path root = tmp / "root";
  const auto run = [&](std::optional<perch_test::User> user) {
    return perch_test::run_tool(perch_test::ToolRun{.args = {"--root", root.string(), "list"},
                                                    .user = user,
                                                    .limit = std::chrono::seconds(20)});
  };
  ASSERT_TRUE(common::spool::send_message("good", root, "a", "one"));
  fs::permissions(root / "good", fs::perms(0777));
  fs::permissions(root / "good" / "spool.db", fs::perms(0666));
  fs::create_directories(root / "fifo");
  ASSERT_EQ(::mkfifo((root / "fifo" / "spool.db").c_str(), 0666), 0);
  fs::create_directories(root / "loop");
  fs::create_symlink("spool.db", root / "loop" / "spool.db");
  fs::create_directories(root / "no-spool");
  perch_test::write_file(root / "plain", "");
  const auto as_us = run(std::nullopt);
  EXPECT_FALSE(as_us.killed_at_limit) << as_us.summary();
  EXPECT_EQ(as_us.exit_code, 1) << as_us.summary();
  EXPECT_EQ(perch_test::lines_of(as_us.out).size(), 2u) << as_us.out;
  EXPECT_TRUE(as_us.out.ends_with("  good\n")) << as_us.out;
  EXPECT_EQ(
      as_us.err,
      fmt::format("perch-spool: list fifo: not a spool file: {:?} is a FIFO, not a regular file, "
                  "and is not opened\n"
                  "perch-spool: list loop: cannot look at {:?}: Too many levels of symbolic "
                  "links\n",
                  (root / "fifo" / "spool.db").string(), (root / "loop" / "spool.db").string()));

  // A directory its owner alone may search, listed by someone else.
  fs::create_directories(root / "private");
  ASSERT_TRUE(common::spool::send_message("private", root, "a", "one"));
  fs::permissions(root / "private", fs::perms(0700));
  const std::optional<perch_test::User> other =
      ::geteuid() == 0 ? std::optional(perch_test::User{65534, 65534}) : std::nullopt;
  if (!other) GTEST_SKIP() << "only root can list as another user";
  const auto as_other = run(other);
  if (as_other.exit_code == 125) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(as_other.exit_code, 1) << as_other.summary();
  EXPECT_TRUE(as_other.out.ends_with("  good\n")) << as_other.out;
  EXPECT_NE(as_other.err.find(fmt::format("perch-spool: list private: cannot look at {:?}: "
                                          "Permission denied\n",
                                          (root / "private" / "spool.db").string())),
            std::string::npos)
      << as_other.err;
  EXPECT_EQ(perch_test::lines_of(as_other.err).size(), 3u) << as_other.err;
#endif
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// perch-spool drain --follow of several perches, and of every perch under the root (--all):
// each message printed once with its perch, none lost; a perch made after the start followed
// too; a perch whose spool goes away reported once while the others go on; --limit counted over
// all of them; a closed output; and the command lines refused before anything is followed. Each
// run is bounded by its time limit, and every wait for the child is a wait on its output.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <perch/common/spool_handle.hpp>
#include <perch/common/watcher.hpp>
#include "support/expected.hpp"
#include "support/lines.hpp"
#include "support/platform.hpp"
#include "support/temp_dir.hpp"
#include "tool/run_tool.hpp"

namespace {

namespace spool = common::spool;
using namespace std::chrono_literals;
using perch_test::Child;
using perch_test::occurrences;
using perch_test::Stdout;
using perch_test::TempDir;
using perch_test::ToolRun;

// How long a test waits for what the follow prints; starting a process under Wine takes about 20
// times as long. The follow itself is killed only a while after that, so that a wait that gave
// up still leaves it time to answer its signal.
constexpr auto kBound = perch_test::kWindows ? 120s : 30s;
constexpr auto kLimit = kBound + (perch_test::kWindows ? 60s : 15s);

// Removing a spool file that the follow holds open: Windows keeps the name until the last
// handle closes, so the follow would see no change.
constexpr const char* kNoRemovalOfAnOpenFileOnWindows =
    "Windows removes an open file only once its last handle closes";

spool::Spool open_spool(const std::filesystem::path& root, const std::string& perch) {
  return perch_test::ok(spool::Spool::open(perch, root));
}

void send(spool::Spool& writer, const std::string& body) {
  (void)perch_test::ok(writer.send("w", body));
}

std::int64_t pending(spool::Spool& s) { return perch_test::ok(s.pending_count()); }

// What the follow printed in JSON: each message's perch and body, in order.
std::vector<std::pair<std::string, std::string>> followed(std::string_view out) {
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& m : perch_test::json_lines(out)) {
    seen.emplace_back(m.at("perch").get<std::string>(), m.at("body").get<std::string>());
  }
  return seen;
}

// Each message's body by its perch, in the order printed; a message printed twice shows twice.
std::map<std::string, std::vector<std::string>> by_perch(std::string_view out) {
  std::map<std::string, std::vector<std::string>> bodies;
  for (auto& [perch, body] : followed(out)) bodies[perch].push_back(body);
  return bodies;
}

std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> bodies;
  for (int i = from; i < to; ++i) bodies.push_back(prefix + std::to_string(i));
  return bodies;
}

void remove_spool(const std::filesystem::path& root, const std::string& perch) {
  for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"}) {
    std::filesystem::remove(root / perch / name);
  }
}

// The exact forms, for messages waiting at the start: the heading names the perch and counts
// over the whole run; the JSON object starts with "perch". The perches are taken in the order
// given, so the output is known byte for byte.
TEST(DrainFollowMany, PrintsEachMessageWithItsPerch) {
  const TempDir tmp;
  auto a = open_spool(tmp.path(), "a");
  auto b = open_spool(tmp.path(), "b\u00f3");
  send(a, "x");
  send(b, "y1");
  send(b, "y2");
  {
    SCOPED_TRACE("text");
    const auto result =
        perch_test::run_tool(ToolRun{.args = {"--root", perch_test::utf8(tmp.path()), "drain",
                                              "--follow", "--limit", "3", "a", "b\u00f3"},
                                     .limit = kLimit});
    EXPECT_EQ(result.exit_code, 0) << result.summary();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "--- message 1 from perch a ---\n__REPLY_TO__:w\nx\n"
              "--- message 2 from perch b\u00f3 ---\n__REPLY_TO__:w\ny1\n"
              "--- message 3 from perch b\u00f3 ---\n__REPLY_TO__:w\ny2\n");
  }
  send(a, "x");
  send(b, "y");
  {
    SCOPED_TRACE("json");
    const auto result =
        perch_test::run_tool(ToolRun{.args = {"--json", "--root", perch_test::utf8(tmp.path()),
                                              "drain", "--follow", "--limit", "2", "a", "b\u00f3"},
                                     .limit = kLimit});
    EXPECT_EQ(result.exit_code, 0) << result.summary();
    EXPECT_EQ(result.err, "");
    const auto objects = perch_test::json_lines(result.out);
    ASSERT_EQ(objects.size(), 2u) << result.out;
    ASSERT_TRUE(
        result.out.starts_with("{\"perch\":\"a\",\"id\":2,\"from_id\":\"w\",\"body\":\"x\","))
        << result.out;
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(objects[i].at("perch"), i == 0 ? "a" : "b\u00f3");
      EXPECT_EQ(objects[i].at("id"), i == 0 ? 2 : 3);
      EXPECT_EQ(objects[i].at("from_id"), "w");
      EXPECT_EQ(objects[i].at("body"), i == 0 ? "x" : "y");
      EXPECT_TRUE(objects[i].at("created_at").is_number_integer());
      EXPECT_EQ(objects[i].at("text"), i == 0 ? "__REPLY_TO__:w\nx" : "__REPLY_TO__:w\ny");
      EXPECT_EQ(objects[i].size(), 6u);
    }
  }
  EXPECT_EQ(pending(a), 0);
  EXPECT_EQ(pending(b), 0);
}

// Three perches, given or found by --all: what waits at the start, then a burst sent to all
// three while it runs. Every message comes out once, under its own perch and in its order,
// nothing is left pending, and SIGINT (Ctrl+C) ends it with 0.
TEST(DrainFollowMany, TakesEveryMessageOfEveryPerchOnce) {
  constexpr int kBurst = 50;  // to each perch
  const std::vector<std::string> perches = {"a", "b", "c"};
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "--all" : "a b c");
    const TempDir tmp;
    std::vector<spool::Spool> writers;
    for (const auto& perch : perches) {
      writers.push_back(open_spool(tmp.path(), perch));
      send(writers.back(), perch + "-before");
    }
    std::vector<std::string> args = {"--json", "--root", tmp.path().string(), "drain", "--follow"};
    if (all) {
      args.emplace_back("--all");
    } else {
      args.insert(args.end(), perches.begin(), perches.end());
    }
    Child child = Child::start(ToolRun{.args = args, .limit = kLimit, .interruptible = true});
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    const bool first = child.pump_until(
        [](std::string_view out) { return occurrences(out, "\n") == 3; }, deadline);
    for (int i = 0; first && i < kBurst; ++i) {
      for (auto& writer : writers) send(writer, std::to_string(i));
    }
    const std::size_t total = perches.size() * (kBurst + 1);
    const bool whole = first && child.pump_until(
                                    [&](std::string_view out) {
                                      return occurrences(out, "\n") >= total && out.ends_with('\n');
                                    },
                                    deadline);
    child.interrupt();
    const auto result = child.finish();
    ASSERT_TRUE(first) << result.summary();
    EXPECT_TRUE(whole) << result.summary();
    EXPECT_EQ(result.exit_code, 0) << result.summary();
    EXPECT_FALSE(result.killed_at_limit);
    EXPECT_EQ(result.err, "");
    const auto bodies = by_perch(result.out);
    ASSERT_EQ(bodies.size(), perches.size()) << result.out;
    for (std::size_t p = 0; p < perches.size(); ++p) {
      std::vector<std::string> expected = {perches[p] + "-before"};
      const auto burst = numbered("", 0, kBurst);
      expected.insert(expected.end(), burst.begin(), burst.end());
      EXPECT_EQ(bodies.at(perches[p]), expected) << perches[p];
      EXPECT_EQ(pending(writers[p]), 0) << perches[p];
    }
  }
}

// --all follows a perch whose spool is made after it started, and one whose directory is made
// first and its spool later.
TEST(DrainFollowMany, AllFollowsAPerchMadeAfterItStarted) {
  const TempDir tmp;
  auto a = open_spool(tmp.path(), "a");
  send(a, "early");
  Child child = Child::start(
      ToolRun{.args = {"--json", "--root", tmp.path().string(), "drain", "--follow", "--all"},
              .limit = kLimit,
              .interruptible = true});
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  const bool early = child.pump_until(
      [](std::string_view out) { return occurrences(out, "\"body\":\"early\"") == 1; }, deadline);
  std::optional<spool::Spool> late;
  std::optional<spool::Spool> empty_first;
  if (early) {
    late = open_spool(tmp.path(), "late");
    send(*late, "new");
    std::filesystem::create_directories(tmp.path() / "dir-first");
  }
  const bool seen_late =
      early &&
      child.pump_until(
          [](std::string_view out) { return occurrences(out, "\"body\":\"new\"") == 1; }, deadline);
  if (seen_late) {
    empty_first = open_spool(tmp.path(), "dir-first");
    send(*empty_first, "later");
  }
  const bool seen_later = seen_late && child.pump_until(
                                           [](std::string_view out) {
                                             return occurrences(out, "\"body\":\"later\"") == 1;
                                           },
                                           deadline);
  child.interrupt();
  const auto result = child.finish();
  EXPECT_TRUE(early) << result.summary();
  EXPECT_TRUE(seen_late) << result.summary();
  EXPECT_TRUE(seen_later) << result.summary();
  EXPECT_EQ(result.exit_code, 0) << result.summary();
  EXPECT_EQ(result.err, "");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "early"}, {"late", "new"}, {"dir-first", "later"}};
  EXPECT_EQ(followed(result.out), expected) << result.out;
  if (late) {
    EXPECT_EQ(pending(*late), 0);
  }
  if (empty_first) {
    EXPECT_EQ(pending(*empty_first), 0);
  }
}

// A perch whose spool is removed while followed: reported once on standard error by its name,
// and the other perch goes on. Given perches: once the last of them goes too, the follow ends
// by itself with 1. --all: it goes on until SIGINT, which ends it with 1 as a perch failed.
TEST(DrainFollowMany, APerchThatFailsIsReportedAndTheOthersGoOn) {
  if (perch_test::kWindows) GTEST_SKIP() << kNoRemovalOfAnOpenFileOnWindows;
  constexpr int kAfter = 3;  // messages to the other perch, each once the one before is out
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "--all" : "b a");
    const TempDir tmp;
    auto a = open_spool(tmp.path(), "a");
    auto b = open_spool(tmp.path(), "b");
    send(a, "a-first");
    send(b, "b-first");
    std::vector<std::string> args = {"--json", "--root", tmp.path().string(), "drain", "--follow"};
    if (all) {
      args.emplace_back("--all");
    } else {
      args.insert(args.end(), {"b", "a"});
    }
    Child child = Child::start(ToolRun{.args = args, .limit = kLimit, .interruptible = true});
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    bool going = child.pump_until([](std::string_view out) { return occurrences(out, "\n") == 2; },
                                  deadline);
    if (going) remove_spool(tmp.path(), "b");
    for (int i = 0; going && i < kAfter; ++i) {
      const std::string body = "a" + std::to_string(i);
      send(a, body);
      going = child.pump_until(
          [&](std::string_view out) {
            return occurrences(out, "\"body\":\"" + body + "\"") == 1 && out.ends_with('\n');
          },
          deadline);
    }
    if (going && all) child.interrupt();
    if (going && !all) remove_spool(tmp.path(), "a");
    const auto result = child.finish();
    EXPECT_TRUE(going) << result.summary();
    EXPECT_FALSE(result.killed_at_limit) << result.summary();
    EXPECT_EQ(result.exit_code, 1) << result.summary();
    const auto lines = perch_test::lines_of(result.err);
    const auto about = [&](std::string_view perch) {
      return std::ranges::count_if(lines, [&](const std::string& line) {
        return line.starts_with("perch-spool: drain " + std::string(perch) + ": ");
      });
    };
    EXPECT_EQ(about("b"), 1) << result.err;
    EXPECT_EQ(about("a"), all ? 0 : 1) << result.err;
    EXPECT_EQ(lines.size(), all ? 1u : 2u) << result.err;
    auto expected = numbered("a", 0, kAfter);
    expected.insert(expected.begin(), "a-first");
    const auto bodies = by_perch(result.out);
    EXPECT_EQ(bodies.at("a"), expected);
    EXPECT_EQ(bodies.at("b"), std::vector<std::string>{"b-first"});
  }
}

// kill -9 in the middle of a take: nothing is marked that was not written whole. The messages are
// large, so the follow is held up writing one of them once this test stops reading; what it
// printed whole may still be pending (its take never committed), but no perch has a message
// marked that is not in the output.
TEST(DrainFollowMany, AKillInTheMiddleOfATakeMarksNothingUnwritten) {
  constexpr int kEach = 8;
  const std::string big(std::size_t{256} << 10, 'x');
  const std::vector<std::string> perches = {"a", "b", "c"};
  const TempDir tmp;
  std::vector<spool::Spool> writers;
  for (const auto& perch : perches) {
    writers.push_back(open_spool(tmp.path(), perch));
    for (int i = 0; i < kEach; ++i) send(writers.back(), perch + std::to_string(i) + big);
  }
  Child child = Child::start(
      ToolRun{.args = {"--json", "--root", tmp.path().string(), "drain", "--follow", "a", "b", "c"},
              .limit = kLimit});
  const bool printing =
      child.pump_until([](std::string_view out) { return occurrences(out, "\n") >= 2; },
                       std::chrono::steady_clock::now() + kBound);
  child.kill();
  const auto result = child.finish();
  ASSERT_TRUE(printing) << result.exit_code << " " << result.err;
  std::map<std::string, std::vector<std::string>> printed;
  for (const auto& m : perch_test::json_lines(result.out)) {
    printed[m.at("perch").get<std::string>()].push_back(
        m.at("body").get<std::string>().substr(0, 2));
  }
  std::int64_t marked_total = 0;
  for (std::size_t p = 0; p < perches.size(); ++p) {
    const std::int64_t marked = kEach - pending(writers[p]);
    marked_total += marked;
    const auto& whole = printed[perches[p]];
    EXPECT_LE(marked, static_cast<std::int64_t>(whole.size())) << perches[p];
    // Printed oldest first, each once.
    const auto expected = numbered(perches[p], 0, static_cast<int>(whole.size()));
    EXPECT_EQ(whole, expected) << perches[p];
  }
  EXPECT_LT(marked_total, static_cast<std::int64_t>(kEach * perches.size()))
      << "it was not held up";
}

// What the follow of several relies on to rest between messages: once the follow's take has left
// a perch with nothing, the Watcher's next look after that change finds nothing and the perch
// leaves its ready list. Were it to stay, an idle follow would take nothing over and over. Bounded
// by a deadline: the look runs on the Watcher's own thread soon after it hears the commit.
TEST(DrainFollowMany, ATakeThatLeavesNothingClearsTheWatchersReady) {
  const TempDir tmp;
  auto reader = open_spool(tmp.path(), "a");
  send(reader, "x");
  auto watcher = perch_test::ok(spool::Watcher::open());
  ASSERT_TRUE(watcher.add("a", tmp.path())) << "add";
  ASSERT_EQ(perch_test::ok(watcher.wait(kBound)).size(), 1u);
  const auto taken =
      perch_test::ok(reader.take(64, [](auto&, std::size_t, std::size_t) { return true; }));
  ASSERT_EQ(taken.marked, 1u);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  std::size_t ready = 1;
  while ((ready = perch_test::ok(watcher.ready()).size()) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(ready, 0u) << "still ready after the take left nothing";
  // And a send after it is heard.
  send(reader, "y");
  EXPECT_EQ(perch_test::ok(watcher.wait(kBound)).size(), 1u);
}

// --limit counts over all the perches; what is beyond it stays pending.
TEST(DrainFollowMany, ALimitCountsAcrossThePerches) {
  const TempDir tmp;
  auto a = open_spool(tmp.path(), "a");
  auto b = open_spool(tmp.path(), "b");
  for (int i = 0; i < 3; ++i) {
    send(a, "a" + std::to_string(i));
    send(b, "b" + std::to_string(i));
  }
  const auto result =
      perch_test::run_tool(ToolRun{.args = {"--json", "--root", tmp.path().string(), "drain",
                                            "--follow", "--all", "--limit", "4"},
                                   .limit = kLimit});
  EXPECT_EQ(result.exit_code, 0) << result.summary();
  EXPECT_EQ(result.err, "");
  const auto seen = followed(result.out);
  EXPECT_EQ(seen.size(), 4u) << result.out;
  // Each perch's oldest, in order, and only those: the rest is still there.
  for (auto& [perch, bodies] : by_perch(result.out)) {
    EXPECT_EQ(bodies, numbered(perch, 0, static_cast<int>(bodies.size()))) << perch;
  }
  EXPECT_EQ(pending(a) + pending(b), 2);
}

// A closed output ends a follow of several with 1 and marks only what was written: here nothing.
TEST(DrainFollowMany, AClosedOutputEndsItAndLeavesTheRestPending) {
  const TempDir tmp;
  auto a = open_spool(tmp.path(), "a");
  auto b = open_spool(tmp.path(), "b");
  send(a, "x");
  send(b, "y");
  const auto result = perch_test::run_tool(
      ToolRun{.args = {"--root", tmp.path().string(), "drain", "--follow", "a", "b"},
              .stdout_to = Stdout::closed_pipe,
              .limit = kLimit});
  EXPECT_EQ(result.exit_code, 1) << result.summary();
  EXPECT_TRUE(result.one_error_line()) << result.err;
  EXPECT_NE(result.err.find("Broken pipe; 0 message(s) written"), std::string::npos) << result.err;
  EXPECT_EQ(pending(a), 1);
  EXPECT_EQ(pending(b), 1);
}

// What is refused before anything is followed: exit 2 for the command line, exit 1 for a perch
// given that has no spool. Nothing is taken from the other perch and nothing is created.
TEST(DrainFollowMany, RefusesBeforeFollowingAnything) {
  struct Case {
    std::vector<std::string> args;  // after --root
    int exit_code;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"drain", "a", "b"}, 2, "drain takes one PERCH; several (2) need --follow"},
      {{"drain", "--follow", "--all", "a"}, 2, "give no PERCH"},
      {{"drain", "--follow", "a", "../x"}, 2, "invalid perch name"},
      {{"drain", "--follow", "a", "a"}, 2, "perch \"a\" is given twice"},
      {{"drain", "--all", "--limit", "2", "a"}, 2, "--limit excludes --all"},
      {{"drain"}, 2, "PERCH is required"},
      {{"drain", "--follow"}, 2, "PERCH is required"},
      {{"drain", "--all"}, 2, "PERCH is required"},
      {{"drain", "--follow", "a", "missing"}, 1, "drain missing: no spool"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& arg : c.args) shown += "[" + arg + "] ";
    SCOPED_TRACE(shown);
    const TempDir tmp;
    auto a = open_spool(tmp.path(), "a");
    send(a, "x");
    std::vector<std::string> args = {"--root", tmp.path().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = perch_test::run_tool(ToolRun{.args = args, .limit = kLimit});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.summary();
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    EXPECT_EQ(pending(a), 1);
    std::set<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
      made.insert(entry.path().filename().string());
    }
    EXPECT_EQ(made, std::set<std::string>{"a"});
  }
}

}  // namespace

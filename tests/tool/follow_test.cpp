// SPDX-License-Identifier: Apache-2.0
// perch-spool drain --follow: messages taken as they arrive, in both output forms; SIGINT and
// SIGTERM end it with everything written marked and nothing else; a closed output ends it with
// what was not written left pending. Each run is bounded by its time limit, and every wait for
// the child is a wait on its output.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/spool_handle.hpp>
#include "run_tool.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace spool = common::spool;
using namespace std::chrono_literals;
using perch_test::Child;
using perch_test::Stdout;
using perch_test::TempDir;
using perch_test::ToolRun;

constexpr auto kBound = 10s;

spool::Spool open_spool(const TempDir& root) {
  auto opened = spool::Spool::open("p", root.path());
  if (!opened) throw std::runtime_error(opened.error().describe());
  return std::move(*opened);
}

void send(spool::Spool& writer, const std::string& body) {
  if (!writer.send("w", body)) throw std::runtime_error("send failed");
}

std::int64_t pending(spool::Spool& reader) {
  auto count = reader.pending_count();
  if (!count) throw std::runtime_error(count.error().describe());
  return *count;
}

std::size_t occurrences(std::string_view text, std::string_view of) {
  std::size_t n = 0;
  for (auto at = text.find(of); at != std::string_view::npos; at = text.find(of, at + 1)) ++n;
  return n;
}

// One message before the start, then more while it runs, each sent once the one before is
// out; then the signal. Everything sent is printed once and marked, the output ends whole, and
// the exit is clean.
TEST(DrainFollow, PrintsWhatArrivesAndEndsCleanlyOnASignal) {
  struct Case {
    const char* name;
    bool json;
    int signal;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"human, SIGTERM", false, SIGTERM,
       "--- message 1 ---\n__REPLY_TO__:w\nm0\n--- message 2 ---\n__REPLY_TO__:w\nm1\n"
       "--- message 3 ---\n__REPLY_TO__:w\nm2\n"},
      {"json, SIGINT", true, SIGINT,
       "\"__REPLY_TO__:w\\nm0\"\n\"__REPLY_TO__:w\\nm1\"\n\"__REPLY_TO__:w\\nm2\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir root;
    auto writer = open_spool(root);
    send(writer, "m0");
    std::vector<std::string> args = {"--root", root.path().string(), "drain", "--follow", "p"};
    if (c.json) args.insert(args.begin(), "--json");
    Child child = Child::start(ToolRun{.args = args, .limit = kBound});
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (int i = 1; i < 3; ++i) {
      const std::string last = "m" + std::to_string(i - 1);
      if (!child.pump_until([&](std::string_view out) { return occurrences(out, last) == 1; },
                            deadline)) {
        child.kill();
        const auto failed = child.finish();
        FAIL() << "message " << i - 1 << " never came out; output: " << failed.out
               << "\nerror: " << failed.err;
      }
      send(writer, "m" + std::to_string(i));
    }
    const bool whole =
        child.pump_until([&](std::string_view out) { return out == c.expected; }, deadline);
    ::kill(child.pid(), c.signal);
    const auto result = child.finish();
    EXPECT_TRUE(whole);
    EXPECT_EQ(result.exit_code, 0) << result.summary() << result.err;
    EXPECT_FALSE(result.killed_at_limit);
    EXPECT_EQ(result.out, c.expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(pending(writer), 0);
  }
}

// The signal while messages keep coming: whatever was printed is exactly what was marked, and
// the rest stays pending; no message is printed twice or half.
TEST(DrainFollow, ASignalInTheMiddleOfABurstLosesNothing) {
  constexpr int kMessages = 300;
  const TempDir root;
  auto writer = open_spool(root);
  Child child = Child::start(
      ToolRun{.args = {"--json", "--root", root.path().string(), "drain", "--follow", "p"},
              .limit = kBound});
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (int i = 0; i < kMessages; ++i) {
    send(writer, "b" + std::to_string(i));
    if (i == kMessages / 2) {
      ASSERT_TRUE(child.pump_until([](std::string_view out) { return !out.empty(); }, deadline));
      ::kill(child.pid(), SIGTERM);
    }
  }
  const auto result = child.finish();
  EXPECT_EQ(result.exit_code, 0) << result.summary() << result.err;
  ASSERT_FALSE(result.out.empty());
  EXPECT_EQ(result.out.back(), '\n') << "a message was cut";
  const auto printed = static_cast<std::int64_t>(occurrences(result.out, "\n\"") + 1);
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_LE(occurrences(result.out, "\\nb" + std::to_string(i) + "\""), 1u) << i;
  }
  EXPECT_EQ(pending(writer), kMessages - printed);
}

// A closed output: before anything is printed (the reader gone from the start, with messages
// waiting), and while waiting for more (the reader goes after the first). Exit 1 with one line
// saying so; only what was printed is marked.
TEST(DrainFollow, AClosedOutputEndsItAndLeavesTheRestPending) {
  {
    SCOPED_TRACE("closed from the start");
    const TempDir root;
    auto writer = open_spool(root);
    send(writer, "a");
    send(writer, "b");
    const auto result = perch_test::run_tool(
        ToolRun{.args = {"--root", root.path().string(), "drain", "--follow", "p"},
                .stdout_to = Stdout::closed_pipe,
                .limit = kBound});
    EXPECT_EQ(result.exit_code, 1) << result.summary();
    EXPECT_TRUE(result.one_error_line()) << result.err;
    EXPECT_NE(result.err.find("Broken pipe"), std::string::npos) << result.err;
    EXPECT_EQ(pending(writer), 2);
  }
  {
    SCOPED_TRACE("closed while waiting");
    const TempDir root;
    auto writer = open_spool(root);
    send(writer, "first");
    const std::string first = "--- message 1 ---\n__REPLY_TO__:w\nfirst\n";
    Child child =
        Child::start(ToolRun{.args = {"--root", root.path().string(), "drain", "--follow", "p"},
                             .stdout_bytes = first.size(),
                             .limit = kBound});
    // Reading exactly the first message closes our end.
    ASSERT_TRUE(child.pump_until([&](std::string_view out) { return out == first; },
                                 std::chrono::steady_clock::now() + kBound));
    send(writer, "second");
    const auto result = child.finish();
    EXPECT_EQ(result.out, first);
    EXPECT_EQ(result.exit_code, 1) << result.summary();
    EXPECT_TRUE(result.one_error_line()) << result.err;
    EXPECT_NE(result.err.find("1 message(s) written"), std::string::npos) << result.err;
    EXPECT_EQ(pending(writer), 1);
    auto left = writer.drain_one();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->value_or("none"), "__REPLY_TO__:w\nsecond");
  }
}

}  // namespace

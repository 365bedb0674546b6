// SPDX-License-Identifier: Apache-2.0
// perch-spool drain --follow: messages taken as they arrive, in both output forms; SIGINT and
// SIGTERM (Ctrl+C on Windows) end it with everything written marked and nothing else; a closed
// output ends it with what was not written left pending. Each run is bounded by its time limit,
// and every wait for the child is a wait on its output.
#if !defined(_WIN32)
#include <signal.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/spool_handle.hpp>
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

// Starting a process under Wine takes about 20 times as long.
constexpr auto kBound = perch_test::kWindows ? 60s : 10s;

// How an operator ends a follow. Windows has no SIGTERM; its nearest, the console's Ctrl+Break,
// Wine does not deliver (GenerateConsoleCtrlEvent refuses CTRL_BREAK_EVENT), so there both are
// Ctrl+C, which takes the same road through the tool.
enum class Ending { interrupt, terminate };

void end_follow(const Child& child, Ending how) {
#if defined(_WIN32)
  static_cast<void>(how);
  child.interrupt();
#else
  if (how == Ending::terminate) {
    ::kill(child.pid(), SIGTERM);
  } else {
    child.interrupt();
  }
#endif
}

spool::Spool open_spool(const std::filesystem::path& root) {
  return perch_test::ok(spool::Spool::open("p", root));
}

void send(spool::Spool& writer, const std::string& body) {
  (void)perch_test::ok(writer.send("w", body));
}

std::int64_t pending(spool::Spool& reader) { return perch_test::ok(reader.pending_count()); }

// One message before the start, then more while it runs, each sent once the one before is
// out; then the signal. Everything sent is printed once and marked, the output ends whole, and
// the exit is clean. One root's name is not ASCII, which the follow opens as UTF-8 on Windows too.
TEST(DrainFollow, PrintsWhatArrivesAndEndsCleanlyOnASignal) {
  struct Case {
    const char* name;
    bool json;
    Ending ending;
    std::string root_name;  // under the scratch directory; empty: that directory itself
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"human, SIGTERM (Ctrl+C on Windows)", false, Ending::terminate, "",
       "--- message 1 ---\n__REPLY_TO__:w\nm0\n--- message 2 ---\n__REPLY_TO__:w\nm1\n"
       "--- message 3 ---\n__REPLY_TO__:w\nm2\n"},
      {"json, SIGINT (Ctrl+C on Windows)", true, Ending::interrupt, "r\u00f3\u017c\u03a9\u6839",
       "\"__REPLY_TO__:w\\nm0\"\n\"__REPLY_TO__:w\\nm1\"\n\"__REPLY_TO__:w\\nm2\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir tmp;
    const std::filesystem::path root =
        c.root_name.empty() ? tmp.path() : tmp / perch_test::utf8_path(c.root_name);
    auto writer = open_spool(root);
    send(writer, "m0");
    std::vector<std::string> args = {"--root", perch_test::utf8(root), "drain", "--follow", "p"};
    if (c.json) args.insert(args.begin(), "--json");
    Child child = Child::start(ToolRun{.args = args, .limit = kBound, .interruptible = true});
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
    end_follow(child, c.ending);
    const auto result = child.finish();
    EXPECT_TRUE(whole);
    EXPECT_EQ(result.exit_code, 0) << result.summary();
    EXPECT_FALSE(result.killed_at_limit);
    EXPECT_EQ(result.out, c.expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(pending(writer), 0);
  }
}

// The signal while messages keep coming, sent from a thread of their own so that they go on
// while the signal is raised (on Windows that starts a process): whatever was printed is exactly
// what was marked, and the rest stays pending; no message is printed twice or half.
TEST(DrainFollow, ASignalInTheMiddleOfABurstLosesNothing) {
  constexpr int kMostMessages = 3000;
  const TempDir root;
  auto reader = open_spool(root.path());
  Child child = Child::start(
      ToolRun{.args = {"--json", "--root", root.path().string(), "drain", "--follow", "p"},
              .limit = kBound,
              .interruptible = true});
  std::atomic<bool> ended = false;
  int sent = 0;
  std::string send_error;
  std::thread sender([&, writer = open_spool(root.path())]() mutable {
    for (; sent < kMostMessages && !ended; ++sent) {
      if (auto id = writer.send("w", "b" + std::to_string(sent)); !id) {
        send_error = id.error().describe();
        return;
      }
    }
  });
  const bool printing = child.pump_until([](std::string_view out) { return !out.empty(); },
                                         std::chrono::steady_clock::now() + kBound);
  if (printing) end_follow(child, Ending::terminate);
  const auto result = child.finish();
  ended = true;
  sender.join();
  ASSERT_TRUE(printing) << result.summary();
  ASSERT_EQ(send_error, "");
  EXPECT_EQ(result.exit_code, 0) << result.summary();
  ASSERT_FALSE(result.out.empty());
  EXPECT_EQ(result.out.back(), '\n') << "a message was cut";
  const auto printed = static_cast<std::int64_t>(occurrences(result.out, "\n\"") + 1);
  for (int i = 0; i < sent; ++i) {
    EXPECT_LE(occurrences(result.out, "\\nb" + std::to_string(i) + "\""), 1u) << i;
  }
  EXPECT_EQ(pending(reader), sent - printed) << sent << " sent";
}

// The signal while a take is writing one large message: the follow ends only after the whole
// message is out and its take has committed. On Linux the write is held up because this test
// reads nothing until the signal is sent; the Windows runner reads all along, so there the
// message is large enough that writing it outlasts raising the Ctrl+C.
TEST(DrainFollow, ASignalDuringAWriteEndsItAfterTheTakeCommits) {
  const std::size_t kBodyBytes =
      perch_test::kWindows ? std::size_t{32} << 20 : std::size_t{1} << 20;
  const TempDir root;
  auto writer = open_spool(root.path());
  const std::string body(kBodyBytes, 'x');
  send(writer, body);
  Child child =
      Child::start(ToolRun{.args = {"--root", root.path().string(), "drain", "--follow", "p"},
                           .limit = kBound,
                           .interruptible = true});
  const bool writing = child.pump_until([](std::string_view out) { return !out.empty(); },
                                        std::chrono::steady_clock::now() + kBound);
  if (writing) end_follow(child, Ending::terminate);
  const auto result = child.finish();
  ASSERT_TRUE(writing) << result.summary();
  EXPECT_EQ(result.exit_code, 0) << result.exit_code << " " << result.err;
  EXPECT_FALSE(result.killed_at_limit);
  EXPECT_EQ(result.err, "");
  const std::string expected = "--- message 1 ---\n__REPLY_TO__:w\n" + body + "\n";
  EXPECT_EQ(result.out.size(), expected.size()) << "the message was cut";
  EXPECT_TRUE(result.out == expected);  // not shown: megabytes
  EXPECT_EQ(pending(writer), 0);
}

// A closed output: before anything is printed (the reader gone from the start, with messages
// waiting), and while waiting for more (the reader goes after the first). Exit 1 with one line
// saying so; only what was printed is marked.
TEST(DrainFollow, AClosedOutputEndsItAndLeavesTheRestPending) {
  {
    SCOPED_TRACE("closed from the start");
    const TempDir root;
    auto writer = open_spool(root.path());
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
  // Closed while waiting: with a message sent afterwards, whose write fails, and with nothing
  // more sent, where only watching the output (on Windows asking the pipe between steps of the
  // wait) ends the follow before its time limit.
  for (const bool send_after : {true, false}) {
    SCOPED_TRACE(send_after ? "closed while waiting, then a message" : "closed while waiting");
    const TempDir root;
    auto writer = open_spool(root.path());
    send(writer, "first");
    const std::string first = "--- message 1 ---\n__REPLY_TO__:w\nfirst\n";
    Child child =
        Child::start(ToolRun{.args = {"--root", root.path().string(), "drain", "--follow", "p"},
                             .stdout_bytes = first.size(),
                             .limit = kBound});
    // Reading exactly the first message closes our end.
    ASSERT_TRUE(child.pump_until([&](std::string_view out) { return out == first; },
                                 std::chrono::steady_clock::now() + kBound));
    if (send_after) send(writer, "second");
    const auto result = child.finish();
    EXPECT_FALSE(result.killed_at_limit) << result.summary();
    EXPECT_EQ(result.out, first);
    EXPECT_EQ(result.exit_code, 1) << result.summary();
    EXPECT_TRUE(result.one_error_line()) << result.err;
    EXPECT_NE(result.err.find("Broken pipe; 1 message(s) written"), std::string::npos)
        << result.err;
    EXPECT_EQ(pending(writer), send_after ? 1 : 0);
    if (send_after) {
      auto left = writer.drain_one();
      ASSERT_TRUE(left);
      EXPECT_EQ(left->value_or("none"), "__REPLY_TO__:w\nsecond");
    }
  }
}

}  // namespace

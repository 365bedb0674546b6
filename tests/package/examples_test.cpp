// SPDX-License-Identifier: Apache-2.0
// The example consumers, run as a user would run them: what they print about a spool the test
// filled through the library, and how they fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <perch/common/delivery.hpp>
#include <perch/common/send.hpp>
#include <perch/common/spool.hpp>
#include "support/platform.hpp"
#include "support/temp_dir.hpp"
#include "tool/run_tool.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using perch_test::run_tool;
using perch_test::ToolResult;
using perch_test::ToolRun;

// The output with every " at SECONDS:" written as " at T:", the creation times being the clock's.
std::string without_times(const std::string& out) {
  std::string result;
  std::size_t from = 0;
  for (std::size_t at; (at = out.find(" at ", from)) != std::string::npos;) {
    std::size_t digits_end = at + 4;
    while (digits_end < out.size() && out[digits_end] >= '0' && out[digits_end] <= '9') {
      ++digits_end;
    }
    const bool is_time = digits_end > at + 4 && digits_end < out.size() && out[digits_end] == ':';
    result.append(out, from, at - from).append(is_time ? " at T" : " at ");
    from = is_time ? digits_end : at + 4;
  }
  return result.append(out, from);
}

// An example run, its outputs read as text.
ToolResult example(const char* program, std::vector<std::string> args) {
  ToolResult result = run_tool(ToolRun{.args = std::move(args), .program = program});
  result.out = perch_test::text_mode_output(std::move(result.out));
  result.err = perch_test::text_mode_output(std::move(result.err));
  return result;
}

ToolResult count_peek(std::vector<std::string> args) {
  return example(PERCH_COUNT_PEEK_EXE, std::move(args));
}

ToolResult tour(std::vector<std::string> args) { return example(PERCH_TOUR_EXE, std::move(args)); }

TEST(CountPeek, PrintsTheCountAndEveryPendingMessageAndTakesNone) {
  perch_test::TempDir tmp;
  const fs::path root = tmp / "spools";
  struct Sent {
    std::string from, body;
  };
  const std::vector<Sent> sent = {{"alice", "first"}, {"", "no one to answer"}, {"bob", ""}};
  for (const Sent& m : sent) ASSERT_TRUE(spool::send_message("agent-w1", root, m.from, m.body, 0));
  ASSERT_TRUE(spool::mark_delivered("agent-w1", std::vector<std::int64_t>{1}, root));

  const auto before = spool::peek_all("agent-w1", root);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 2u);
  const ToolResult result = count_peek({"agent-w1", root.string()});
  ASSERT_EQ(result.exit_code, 0) << result.summary();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "agent-w1: 2 pending\n"
            "  #2 from (nobody) at " +
                std::to_string((*before)[0].created_at) +
                ": no one to answer\n"
                "  #3 from bob at " +
                std::to_string((*before)[1].created_at) + ": \n");
  // Peeking took nothing.
  const auto after = spool::peek_all("agent-w1", root);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
}

TEST(CountPeek, AnEmptySpoolIsZeroPending) {
  perch_test::TempDir tmp;
  const ToolResult result = count_peek({"idle", (tmp / "spools").string()});
  ASSERT_EQ(result.exit_code, 0) << result.summary();
  EXPECT_EQ(result.out, "idle: 0 pending\n");
}

TEST(CountPeek, FailuresAreOneLineAndAStatus) {
  perch_test::TempDir tmp;
  const fs::path file = tmp / "plain-file";
  std::ofstream(file) << "not a directory";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{}, 2, "usage: perch-count-peek PERCH SPOOL_ROOT"},
      {{"only-one"}, 2, "usage: perch-count-peek PERCH SPOOL_ROOT"},
      {{"../escape", (tmp / "spools").string()}, 1, "perch-count-peek: invalid perch name"},
      {{"agent", file.string()}, 1, "perch-count-peek: file-system failure"},
  };
  for (const Case& c : cases) {
    const ToolResult result = count_peek(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.summary();
    EXPECT_TRUE(result.one_error_line()) << result.summary();
    EXPECT_EQ(result.err.substr(0, c.err_start.size()), c.err_start) << result.summary();
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(fs::exists(tmp / "escape"));
}

TEST(Tour, WalksTheMainPathOnAFreshRootAndLeavesNothingPending) {
  perch_test::TempDir tmp;
  const fs::path root = tmp / "spools";
  const ToolResult result = tour({root.string()});
  ASSERT_EQ(result.exit_code, 0) << result.summary();
  EXPECT_EQ(result.err, "");
  // Creation times are the clock's; everything else is fixed by what the tour sends.
  const std::string out = without_times(result.out);
  EXPECT_EQ(out,
            "sent message 1\n"
            "sent message 2\n"
            "sent message 3\n"
            "sent message 4\n"
            "4 pending\n"
            "  #1 from 'planner' at T: Build the index.\n"
            "  #2 from 'reviewer' at T: Please look at change 42.\n"
            "  #3 from '' at T: Nightly build is green.\n"
            "  #4 from 'planner' at T: Then run the benchmarks.\n"
            "drained the oldest:\n"
            "  reply to planner: Build the index.\n"
            "marked #4 delivered\n"
            "drained 2 more:\n"
            "  reply to reviewer: Please look at change 42.\n"
            "  (no sender): Nightly build is green.\n"
            "0 pending\n");
  // The spool agrees: all four were written and none waits.
  EXPECT_EQ(spool::pending_count("tour", root), 0);
  EXPECT_TRUE(fs::is_regular_file(root / "tour" / "spool.db"));
}

TEST(Tour, ASpoolErrorStopsItWithTheStepAndTheDescription) {
  perch_test::TempDir tmp;
  const fs::path file = tmp / "plain-file";
  std::ofstream(file) << "not a directory";
  const ToolResult result = tour({file.string()});
  EXPECT_EQ(result.exit_code, 1) << result.summary();
  EXPECT_TRUE(result.one_error_line()) << result.summary();
  EXPECT_TRUE(result.err.starts_with("perch-tour: send_message: file-system failure"))
      << result.summary();
  EXPECT_EQ(result.out, "");
}

// The README's first program, run as a reader would run it after copying it.
TEST(FirstProgram, SendsTwoAndDrainsThemInTheirEnvelopes) {
  perch_test::TempDir tmp;
  const fs::path root = tmp / "spools";
  const ToolResult result = example(PERCH_FIRST_EXE, {root.string()});
  ASSERT_EQ(result.exit_code, 0) << result.summary();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "sent message 1 from alice\n"
            "sent message 2 from bob\n"
            "__REPLY_TO__:alice\nBuild the index.\n---\n"
            "__REPLY_TO__:bob\nBuild the index.\n---\n");
  EXPECT_EQ(spool::pending_count("planner", root), 0);
}

TEST(FirstProgram, ASpoolErrorIsOneLineAndStatusOne) {
  perch_test::TempDir tmp;
  const fs::path file = tmp / "plain-file";
  std::ofstream(file) << "not a directory";
  const ToolResult result = example(PERCH_FIRST_EXE, {file.string()});
  EXPECT_EQ(result.exit_code, 1) << result.summary();
  EXPECT_TRUE(result.one_error_line()) << result.summary();
  EXPECT_TRUE(result.err.starts_with("perch-first: file-system failure")) << result.summary();
  EXPECT_EQ(result.out, "");
}

// The lease worker: what it did, what it parked, and what a reader of the file sees after it.
TEST(LeaseWorker, AcknowledgesWhatWorkedRetriesWhatFailedAndParksItAfterItsAttempts) {
  perch_test::TempDir tmp;
  const fs::path root = tmp / "spools";
  for (const char* body : {"summarise the log", "fail: the model is down", "reply to bob"}) {
    ASSERT_TRUE(spool::send_message("worker", root, "planner", body, 0));
  }
  const ToolResult result = example(PERCH_LEASE_WORKER_EXE, {"worker", root.string()});
  ASSERT_EQ(result.exit_code, 0) << result.summary();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "#1 attempt 1: summarise the log (done)\n"
            "#2 attempt 1: fail: the model is down (failed)\n"
            "#3 attempt 1: reply to bob (done)\n"
            "#2 attempt 2: fail: the model is down (failed)\n"
            "#2 attempt 3: fail: the model is down (failed)\n"
            "parked #2 after 3 attempts: fail: the model is down\n");
  // Parked is not pending.
  EXPECT_EQ(spool::pending_count("worker", root), 0);

  const ToolResult missing = example(PERCH_LEASE_WORKER_EXE, {"nobody", root.string()});
  EXPECT_EQ(missing.exit_code, 1) << missing.summary();
  EXPECT_TRUE(missing.err.starts_with("perch-lease-worker: open: no spool")) << missing.summary();
  EXPECT_FALSE(fs::exists(root / "nobody"));
}

}  // namespace

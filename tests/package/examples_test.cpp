// SPDX-License-Identifier: Apache-2.0
// The example consumers, run as a user would run them: what they print about a spool the test
// filled through the library, and how they fail.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <perch/common/delivery.hpp>
#include <perch/common/send.hpp>
#include <perch/common/spool.hpp>
#include <perch/common/spool_handle.hpp>
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"
#include "tool/run_tool.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using perch_test::run_tool;
using perch_test::ToolResult;
using perch_test::ToolRun;
using namespace std::chrono_literals;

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

#if defined(PERCH_ASIO_READER_EXE)

// The Asio reader of many perches, against writers in processes of their own.
constexpr int kPerches = 50;
constexpr int kPerWriterAndPerch = 5;

std::vector<std::string> reader_perches() {
  std::vector<std::string> perches;
  for (int i = 0; i < kPerches; ++i) perches.push_back("agent-" + std::to_string(i));
  return perches;
}

std::string body_of(const std::string& writer, const std::string& perch, int n) {
  return writer + " " + perch + " " + std::to_string(n);
}

// "asio_writer:ROOT|NAME": sends kPerWriterAndPerch messages to each perch, a round over all of
// them at a time, through a Spool kept open for each, as a busy sender does.
const perch_test::Role asio_writer_role("asio_writer", [](const std::string& argument) {
  const auto f = perch_test::role_fields(argument);
  if (f.size() != 2) return 2;
  std::vector<spool::Spool> spools;
  for (const std::string& perch : reader_perches()) {
    auto opened = spool::Spool::open(perch, perch_test::utf8_path(f[0]));
    if (!opened) {
      perch_test::write_raw(2, "open " + perch + ": " + opened.error().describe() + "\n");
      return 1;
    }
    spools.push_back(std::move(*opened));
  }
  const std::vector<std::string> perches = reader_perches();
  for (int n = 0; n < kPerWriterAndPerch; ++n) {
    for (std::size_t p = 0; p < perches.size(); ++p) {
      if (auto sent = spools[p].send(f[1], body_of(f[1], perches[p], n)); !sent) {
        perch_test::write_raw(2, "send: " + sent.error().describe() + "\n");
        return 1;
      }
    }
  }
  return 0;
});

perch_test::Child start_reader(const fs::path& root, const std::string& max_messages,
                               const std::vector<std::string>& perches,
                               std::chrono::seconds limit) {
  std::vector<std::string> args = {perch_test::utf8(root), max_messages};
  args.insert(args.end(), perches.begin(), perches.end());
  return perch_test::Child::start({.args = std::move(args),
                                   .limit = limit,
                                   .interruptible = true,
                                   .program = PERCH_ASIO_READER_EXE});
}

TEST(AsioReader, TakesEveryMessageOfTwoWritersToFiftyPerchesExactlyOnce) {
  perch_test::TempDir tmp;
  const fs::path root = tmp / "spools";
  const std::vector<std::string> perches = reader_perches();
  const int total = 2 * kPerches * kPerWriterAndPerch;
  // The reader ends at its count; one that misses a message runs until its time limit instead,
  // and what it printed by then is reported below. Its output (about 15 KiB) fits in the pipe
  // while the writers are waited for.
  perch_test::Child reader = start_reader(root, std::to_string(total), perches, 60s);
  std::vector<perch_test::Child> writers;
  for (const char* name : {"w1", "w2"}) {
    writers.push_back(perch_test::start_role("asio_writer", perch_test::utf8(root) + "|" + name));
  }
  for (perch_test::Child& writer : writers) {
    const perch_test::ProcessResult sent = writer.finish();
    ASSERT_EQ(sent.exit_code, 0) << sent.summary();
  }
  perch_test::ProcessResult read = reader.finish();
  read.out = perch_test::text_mode_output(std::move(read.out));

  // Each line is "PERCH #ID: BODY", and each body names its perch.
  std::map<std::string, int> times_taken;
  std::vector<std::string> odd_lines;
  std::istringstream lines(read.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t hash = line.find(" #");
    const std::size_t colon = line.find(": ", hash == std::string::npos ? 0 : hash);
    if (hash == std::string::npos || colon == std::string::npos) {
      if (line != "messages taken: " + std::to_string(total)) odd_lines.push_back(line);
      continue;
    }
    const std::string perch = line.substr(0, hash);
    const std::string body = line.substr(colon + 2);
    if (body.find(" " + perch + " ") == std::string::npos) odd_lines.push_back(line);
    ++times_taken[body];
  }
  std::vector<std::string> missing, repeated;
  for (const char* writer : {"w1", "w2"}) {
    for (const std::string& perch : perches) {
      for (int n = 0; n < kPerWriterAndPerch; ++n) {
        const auto seen = times_taken.find(body_of(writer, perch, n));
        if (seen == times_taken.end()) {
          missing.push_back(body_of(writer, perch, n));
        } else if (seen->second != 1) {
          repeated.push_back(seen->first + " (" + std::to_string(seen->second) + " times)");
        }
      }
    }
  }
  const auto first_few = [](const std::vector<std::string>& list) {
    std::string text;
    for (std::size_t i = 0; i < list.size() && i < 5; ++i) text += "\n  " + list[i];
    return text;
  };
  const std::string seen = "exit " + std::to_string(read.exit_code) +
                           (read.killed_at_limit ? " (killed at its time limit)" : "") + ", " +
                           std::to_string(times_taken.size()) + " of " + std::to_string(total) +
                           " bodies taken; stderr: " + read.err;
  EXPECT_EQ(missing.size(), 0u) << seen << "\nmissing:" << first_few(missing);
  EXPECT_EQ(repeated.size(), 0u) << seen << "\ntaken more than once:" << first_few(repeated);
  EXPECT_EQ(odd_lines.size(), 0u) << seen << "\nunexpected lines:" << first_few(odd_lines);
  EXPECT_EQ(read.exit_code, 0) << seen;
  EXPECT_EQ(read.err, "");
  EXPECT_TRUE(read.out.ends_with("\nmessages taken: " + std::to_string(total) + "\n")) << seen;
  // Marked delivered, not merely printed (nor leased and left): nothing is pending or in flight.
  for (const std::string& perch : perches) {
    auto inbox = spool::Spool::open(perch, root);
    ASSERT_TRUE(inbox) << perch;
    const auto stats = inbox->stats();
    ASSERT_TRUE(stats) << perch;
    EXPECT_EQ(stats->pending, 0) << perch;
    EXPECT_EQ(stats->in_flight, 0) << perch;
  }
}

TEST(AsioReader, ASignalEndsItAfterWhatItTook) {
  perch_test::TempDir tmp;
  const fs::path root = tmp / "spools";
  ASSERT_TRUE(spool::send_message("inbox", root, "planner", "before the reader", 0));
  perch_test::Child reader = start_reader(root, "0", {"inbox", "other"}, 30s);
  const auto deadline = perch_test::SteadyClock::now() + 30s;
  ASSERT_TRUE(reader.pump_until(
      [](std::string_view out) { return out.find("before the reader") != out.npos; }, deadline))
      << reader.finish().summary();
  ASSERT_TRUE(spool::send_message("other", root, "planner", "while it waits", 0));
  ASSERT_TRUE(reader.pump_until(
      [](std::string_view out) { return out.find("while it waits") != out.npos; }, deadline))
      << reader.finish().summary();
  reader.interrupt();
  perch_test::ProcessResult read = reader.finish();
  read.out = perch_test::text_mode_output(std::move(read.out));
  EXPECT_EQ(read.exit_code, 0) << read.summary();
  EXPECT_EQ(read.err, "");
  EXPECT_EQ(read.out,
            "inbox #1: before the reader\n"
            "other #1: while it waits\n"
            "messages taken: 2\n");
}

TEST(AsioReader, APerchRemovedUnderItIsReportedAndTheOthersGoOn) {
  if (perch_test::kWindows) GTEST_SKIP() << perch_test::kNoRemovalUnderAWatchOnWindows;
  perch_test::TempDir tmp;
  const fs::path root = tmp / "spools";
  ASSERT_TRUE(spool::send_message("gone", root, "planner", "first", 0));
  perch_test::Child reader = start_reader(root, "0", {"gone", "stays"}, 30s);
  const auto deadline = perch_test::SteadyClock::now() + 30s;
  ASSERT_TRUE(reader.pump_until(
      [](std::string_view out) { return out.find("gone #1: first") != out.npos; }, deadline))
      << reader.finish().summary();
  fs::remove_all(root / "gone");
  ASSERT_TRUE(spool::send_message("stays", root, "planner", "still read", 0));
  ASSERT_TRUE(reader.pump_until(
      [](std::string_view out) { return out.find("stays #1: still read") != out.npos; }, deadline))
      << reader.finish().summary();
  reader.interrupt();
  const perch_test::ProcessResult read = reader.finish();
  EXPECT_EQ(read.exit_code, 1) << read.summary();
  EXPECT_TRUE(read.one_error_line()) << read.summary();
  EXPECT_TRUE(read.err.starts_with("perch-asio-reader: gone: ")) << read.summary();
  EXPECT_EQ(read.out, "gone #1: first\nstays #1: still read\nmessages taken: 2\n");
}

TEST(AsioReader, UsageAndOpenFailuresAreOneLineAndAStatus) {
  perch_test::TempDir tmp;
  const std::string root = perch_test::utf8(tmp / "spools");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_start;
  };
  const std::string usage = "usage: perch-asio-reader SPOOL_ROOT MAX_MESSAGES PERCH...";
  const std::vector<Case> cases = {
      {{}, 2, usage},
      {{root, "10"}, 2, usage},
      {{root, "ten", "inbox"}, 2, usage},
      {{root, "10x", "inbox"}, 2, usage},
      {{root, "-1", "inbox"}, 2, usage},
      {{root, "10", "inbox", "../escape"}, 1, "perch-asio-reader: ../escape: invalid perch name"},
  };
  for (const Case& c : cases) {
    const ToolResult result = example(PERCH_ASIO_READER_EXE, c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.summary();
    EXPECT_TRUE(result.one_error_line()) << result.summary();
    EXPECT_EQ(result.err.substr(0, c.err_start.size()), c.err_start) << result.summary();
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(fs::exists(tmp / "escape"));
}

#else

TEST(AsioReader, NotBuilt) {
  GTEST_SKIP() << "perch-asio-reader was left out: Asio's headers were not found";
}

#endif

}  // namespace

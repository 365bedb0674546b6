// SPDX-License-Identifier: Apache-2.0
// perch-spool drain --follow: messages taken as they arrive, in both output forms, into a pipe
// and into a regular file; SIGINT, SIGTERM, SIGHUP and SIGQUIT (Ctrl+C on Windows) end it with
// everything written marked and nothing else; a closed output ends it with what was not written
// left pending; --limit ends it once that many are written. Each run is bounded by its time
// limit, and every wait for the child is a wait on its output.
#if !defined(_WIN32)
#include <signal.h>
#endif

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <perch/common/spool_handle.hpp>
#include "common/change_watch.hpp"
#include "support/expected.hpp"
#include "support/files.hpp"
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

// How an operator ends a follow: Ctrl+C, kill, a closed terminal or ssh session, Ctrl+\. Windows
// has no SIGTERM; its nearest, the console's Ctrl+Break, Wine does not deliver
// (GenerateConsoleCtrlEvent refuses CTRL_BREAK_EVENT), so there both are Ctrl+C, which takes the
// same road through the tool; it has no SIGHUP or SIGQUIT at all.
enum class Ending { interrupt, terminate, hangup, quit };

const char* name_of(Ending how) {
  switch (how) {
    case Ending::interrupt:
      return "SIGINT";
    case Ending::terminate:
      return "SIGTERM";
    case Ending::hangup:
      return "SIGHUP";
    case Ending::quit:
      return "SIGQUIT";
  }
  return "?";
}

void end_follow(const Child& child, Ending how) {
#if defined(_WIN32)
  static_cast<void>(how);
  child.interrupt();
#else
  switch (how) {
    case Ending::interrupt:
      child.interrupt();
      break;
    case Ending::terminate:
      ::kill(child.pid(), SIGTERM);
      break;
    case Ending::hangup:
      ::kill(child.pid(), SIGHUP);
      break;
    case Ending::quit:
      ::kill(child.pid(), SIGQUIT);
      break;
  }
#endif
}

// The endings this system has.
std::vector<Ending> endings() {
  if (perch_test::kWindows) return {Ending::interrupt, Ending::terminate};
  return {Ending::interrupt, Ending::terminate, Ending::hangup, Ending::quit};
}

// The body of each complete JSON line of `out`, in order.
std::vector<std::string> bodies_of(std::string_view out) {
  std::vector<std::string> bodies;
  for (const auto& m : perch_test::json_lines(out)) {
    bodies.push_back(m.at("body").get<std::string>());
  }
  return bodies;
}

spool::Spool open_spool(const std::filesystem::path& root) {
  return perch_test::ok(spool::Spool::open("p", root));
}

void send(spool::Spool& writer, const std::string& body) {
  (void)perch_test::ok(writer.send("w", body));
}

std::int64_t pending(spool::Spool& reader) { return perch_test::ok(reader.pending_count()); }

// The follow's JSON output, one object a message as drain --json gives it, checked against the
// messages m0, m1... from w with ids from 1: what it must print for `count` of them.
void expect_followed_json(std::string_view out, std::size_t count) {
  const auto objects = perch_test::json_lines(out);
  ASSERT_EQ(objects.size(), count) << out;
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(objects[i].at("id"), i + 1);
    EXPECT_EQ(objects[i].at("from_id"), "w");
    EXPECT_EQ(objects[i].at("body"), "m" + std::to_string(i));
    EXPECT_TRUE(objects[i].at("created_at").is_number_integer());
    EXPECT_EQ(objects[i].at("text"), "__REPLY_TO__:w\nm" + std::to_string(i));
    EXPECT_EQ(objects[i].size(), 5u);
  }
}

// One message before the start, then more while it runs, each sent once the one before is
// out; then the signal. Everything sent is printed once and marked, the output ends whole, and
// the exit is clean. One root's name is not ASCII, which the follow opens as UTF-8 on Windows too.
TEST(DrainFollow, PrintsWhatArrivesAndEndsCleanlyOnASignal) {
  struct Case {
    const char* name;
    bool json;
    Ending ending;
    std::string root_name;  // under the scratch directory; empty: that directory itself
  };
  const std::vector<Case> cases = {
      {"human, SIGTERM (Ctrl+C on Windows)", false, Ending::terminate, ""},
      {"json, SIGINT (Ctrl+C on Windows)", true, Ending::interrupt, "r\u00f3\u017c\u03a9\u6839"},
  };
  const std::string human =
      "--- message 1 ---\n__REPLY_TO__:w\nm0\n--- message 2 ---\n__REPLY_TO__:w\nm1\n"
      "--- message 3 ---\n__REPLY_TO__:w\nm2\n";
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
      const std::string body = "m" + std::to_string(i - 1);
      const std::string last = c.json ? "\"body\":\"" + body + "\"" : body + "\n";
      if (!child.pump_until([&](std::string_view out) { return occurrences(out, last) == 1; },
                            deadline)) {
        child.kill();
        const auto failed = child.finish();
        FAIL() << "message " << i - 1 << " never came out; output: " << failed.out
               << "\nerror: " << failed.err;
      }
      send(writer, "m" + std::to_string(i));
    }
    const bool whole = child.pump_until(
        [&](std::string_view out) {
          return c.json ? occurrences(out, "\n") == 3 && out.ends_with('\n') : out == human;
        },
        deadline);
    end_follow(child, c.ending);
    const auto result = child.finish();
    EXPECT_TRUE(whole);
    EXPECT_EQ(result.exit_code, 0) << result.summary();
    EXPECT_FALSE(result.killed_at_limit);
    if (c.json) {
      expect_followed_json(result.out, 3);
    } else {
      EXPECT_EQ(result.out, human);
    }
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(pending(writer), 0);
  }
}

// Into a regular file, which cannot be watched for a reader going away: messages before the start
// and after it are written whole, and SIGTERM (Ctrl+C on Windows) ends it with 0. The test waits
// on the file's own changes.
TEST(DrainFollow, IntoARegularFileItWorksAndEndsCleanlyOnASignal) {
  const TempDir tmp;
  auto writer = open_spool(tmp.path());
  send(writer, "m0");
  send(writer, "m1");
  const std::filesystem::path out_dir = tmp / "out";
  std::filesystem::create_directories(out_dir);
  const std::filesystem::path out = out_dir / "followed";
  perch_test::write_file(out, "");
  auto opened_watch = common::spool::ChangeWatch::open(out_dir, "followed");
  ASSERT_TRUE(opened_watch) << opened_watch.error().message();
  auto watch = std::move(*opened_watch);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // Waits until the file holds `count` messages whole; false at the deadline.
  const auto holds = [&](std::size_t count) {
    for (;;) {
      if (!watch.arm()) return false;
      const std::string seen = perch_test::read_file(out);
      if (occurrences(seen, "\n") == count && seen.ends_with('\n')) return true;
      const auto left = common::spool::time_left(deadline);
      if (left <= std::chrono::milliseconds(0)) return false;
      // A wake-up without a change is allowed; a short step keeps a missed one from stalling.
      (void)watch.wait(std::min(left, std::chrono::milliseconds(200)), common::spool::kNoWake);
    }
  };
  Child child = Child::start(
      ToolRun{.args = {"--json", "--root", tmp.path().string(), "drain", "--follow", "p"},
              .stdout_file = out,
              .limit = kBound,
              .interruptible = true});
  const bool first = holds(2);
  if (first) send(writer, "m2");
  const bool then = first && holds(3);
  end_follow(child, Ending::terminate);
  const auto result = child.finish();
  EXPECT_TRUE(first) << perch_test::read_file(out);
  EXPECT_TRUE(then) << perch_test::read_file(out);
  EXPECT_EQ(result.exit_code, 0) << result.summary();
  EXPECT_FALSE(result.killed_at_limit);
  EXPECT_EQ(result.err, "");
  expect_followed_json(perch_test::read_file(out), 3);
  EXPECT_EQ(pending(writer), 0);
}

// --limit N ends the follow once N messages are written, with 0: what is left stays pending, and
// a follow that has fewer waits for the rest.
TEST(DrainFollow, ALimitEndsItOnceThatManyAreWritten) {
  const TempDir tmp;
  auto writer = open_spool(tmp.path());
  for (int i = 0; i < 3; ++i) send(writer, "m" + std::to_string(i));
  const auto two = perch_test::run_tool(ToolRun{
      .args = {"--json", "--root", tmp.path().string(), "drain", "--follow", "--limit", "2", "p"},
      .limit = kBound});
  EXPECT_EQ(two.exit_code, 0) << two.summary();
  expect_followed_json(two.out, 2);
  EXPECT_EQ(pending(writer), 1);

  Child child = Child::start(
      ToolRun{.args = {"--root", tmp.path().string(), "drain", "--follow", "--limit", "2", "p"},
              .limit = kBound});
  const bool first =
      child.pump_until([](std::string_view out) { return occurrences(out, "m2\n") == 1; },
                       std::chrono::steady_clock::now() + kBound);
  if (first) send(writer, "m3");
  if (first) send(writer, "m4");
  const auto result = child.finish();
  EXPECT_TRUE(first) << result.summary();
  EXPECT_EQ(result.exit_code, 0) << result.summary();
  EXPECT_FALSE(result.killed_at_limit);
  EXPECT_EQ(result.out,
            "--- message 1 ---\n__REPLY_TO__:w\nm2\n--- message 2 ---\n__REPLY_TO__:w\nm3\n");
  EXPECT_EQ(pending(writer), 1);
}

// A signal while messages keep coming: whatever was printed is exactly what was marked, and the
// rest stays pending; no message is printed twice or half. A signal that killed the follow in
// the middle of a take would leave what it printed pending, to be printed again.
//
// The messages come from a thread of their own, so that they go on while the signal is raised
// (on Windows that starts a process). The sender keeps at most kAhead messages ahead of what was
// printed: sending as fast as it can, it could hold the write lock for the follower's whole busy
// timeout, and the follower would fail with "database is locked" however fair the lock.
TEST(DrainFollow, ASignalInTheMiddleOfABurstLosesNothing) {
  constexpr int kMostMessages = 3000;
  constexpr std::size_t kSignalAfter = 100;  // printed
  constexpr std::size_t kAhead = 16;
  for (const Ending ending : endings()) {
    SCOPED_TRACE(name_of(ending));
    const TempDir root;
    auto reader = open_spool(root.path());
    Child child = Child::start(
        ToolRun{.args = {"--json", "--root", root.path().string(), "drain", "--follow", "p"},
                .limit = kBound,
                .interruptible = true});
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    std::mutex mutex;
    std::condition_variable progress;
    std::size_t printed = 0;  // whole lines seen
    bool ended = false;
    std::size_t sent = 0;
    std::string send_error;
    std::thread sender([&, writer = open_spool(root.path())]() mutable {
      for (;;) {
        {
          std::unique_lock lock(mutex);
          if (!progress.wait_until(lock, deadline,
                                   [&] { return ended || sent < printed + kAhead; })) {
            send_error = "gave up waiting for the follower at " + std::to_string(printed);
            return;
          }
          if (ended || sent == kMostMessages) return;
        }
        if (auto id = writer.send("w", "b" + std::to_string(sent)); !id) {
          const std::lock_guard lock(mutex);
          send_error = id.error().describe();
          return;
        }
        const std::lock_guard lock(mutex);
        ++sent;
      }
    });
    const bool printing = child.pump_until(
        [&](std::string_view out) {
          const std::lock_guard lock(mutex);
          printed = occurrences(out, "\n");
          progress.notify_all();
          return printed >= kSignalAfter;
        },
        deadline);
    if (printing) end_follow(child, ending);
    const auto result = child.finish();
    {
      const std::lock_guard lock(mutex);
      ended = true;
    }
    progress.notify_all();
    sender.join();
    ASSERT_TRUE(printing) << result.summary();
    EXPECT_EQ(send_error, "");
    EXPECT_EQ(result.exit_code, 0) << result.summary();
    EXPECT_FALSE(result.killed_at_limit);
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\n') << "a message was cut";
    // Printed in order, each once: b0, b1, ... and nothing else.
    const auto bodies = bodies_of(result.out);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      ASSERT_EQ(bodies[i], "b" + std::to_string(i)) << i;
    }
    EXPECT_EQ(pending(reader), static_cast<std::int64_t>(sent - bodies.size())) << sent << " sent";
  }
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

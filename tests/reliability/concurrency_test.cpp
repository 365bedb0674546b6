// SPDX-License-Identifier: Apache-2.0
// perch-spool driven from many processes at once: concurrent drains and writers, drainers killed
// with SIGKILL at random moments, and a write lock held by another process past the busy timeout.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <perch/common/send.hpp>
#include <perch/common/spool_handle.hpp>
#include "reliability/reliability.hpp"
#include "support/platform.hpp"
#include "support/raw_db.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"
#include "tool/run_tool.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using namespace perch_reliability;
using perch_test::Child;
using perch_test::run_tool;
using perch_test::SteadyClock;
using perch_test::ToolResult;
using perch_test::ToolRun;

std::vector<std::string> tool_args(const fs::path& root, std::vector<std::string> rest) {
  rest.insert(rest.begin(), {"--root", root.string(), "--json"});
  return rest;
}

// What one drain loop or writer did, merged after the threads end.
struct Work {
  Tally seen;
  int invocations = 0;
  int failures = 0;
  std::string first_failure;
  std::string last_failure;
  int gave_up = 0;  // drain loops that ended after kFailuresInARow failed drains
  SteadyClock::duration longest{};

  void note(const ToolResult& r) {
    ++invocations;
    longest = std::max(longest, r.elapsed);
    if (r.exit_code == 0) return;
    if (failures++ == 0) first_failure = r.summary();
    last_failure = r.summary();
  }
  void merge(const Work& other) {
    for (const auto& [text, times] : other.seen) seen[text] += times;
    invocations += other.invocations;
    failures += other.failures;
    if (first_failure.empty()) first_failure = other.first_failure;
    if (!other.last_failure.empty()) last_failure = other.last_failure;
    gave_up += other.gave_up;
    longest = std::max(longest, other.longest);
  }
};

// A drain loop ends only on a successful drain that finds nothing; when every drain fails it
// gives up after this many failures in a row instead of spinning until CTest's timeout.
constexpr int kFailuresInARow = 5;

// 8 drain loops (3 of them with --all) and 2 writers, all separate perch-spool processes. The
// drains use `drain_root` when given, the writers' root otherwise.
void concurrent_drains(int messages, const std::string& label,
                       const std::optional<fs::path>& drain_root = std::nullopt) {
  constexpr int kDrainers = 8;
  constexpr int kWriters = 2;
  const perch_test::TempDir tmp;
  const fs::path root = tmp / "root";
  // Made before the drains start: only send creates a spool, and a drain refuses a missing one.
  ASSERT_TRUE(spool::Spool::open("p", root));
  const auto start = SteadyClock::now();

  // Writers' progress, so that a drain loop that found nothing waits for the next message
  // instead of spinning.
  std::mutex progress_mutex;
  std::condition_variable progress;
  std::atomic<long> sent{0};
  std::atomic<bool> writers_done{false};
  const auto quick = many_runs_env();
  std::vector<Work> drained(kDrainers), written(kWriters);
  std::set<std::string> expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = w; i < messages; i += kWriters) {
      // A line feed in every body: the JSON output has to keep it.
      expected.insert("__REPLY_TO__:w" + std::to_string(w) + "\nm" + std::to_string(i) + "\nend");
    }
  }
  {
    std::vector<std::jthread> threads;
    for (int d = 0; d < kDrainers; ++d) {
      threads.emplace_back([&, d] {
        const bool all = d < 3;
        Work& work = drained[d];
        for (int failed_in_a_row = 0;;) {
          // Only a drain started after the writers finished may end the loop by finding nothing.
          const bool finished = writers_done.load();
          const long sent_before = sent.load();
          const auto r = run_tool(
              ToolRun{.args = tool_args(drain_root.value_or(root),
                                        all ? std::vector<std::string>{"drain", "--all", "p"}
                                            : std::vector<std::string>{"drain", "p"}),
                      .env = quick});
          work.note(r);
          failed_in_a_row = r.exit_code == 0 ? 0 : failed_in_a_row + 1;
          if (failed_in_a_row == kFailuresInARow) {
            ++work.gave_up;
            return;
          }
          const auto texts = r.exit_code == 0 ? drained_texts(r.out) : std::vector<std::string>{};
          for (const auto& t : texts) work.seen[t] += 1;
          if (finished && r.exit_code == 0 && texts.empty()) return;
          if (texts.empty()) {
            // Found nothing: the next try waits until the writers have sent a message for each
            // drain loop since this one began, so that the loops race over every batch.
            std::unique_lock lock(progress_mutex);
            progress.wait(lock, [&] {
              return sent.load() >= sent_before + kDrainers || writers_done.load();
            });
          }
        }
      });
    }
    {
      std::vector<std::jthread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          for (int i = w; i < messages; i += kWriters) {
            const std::string body = "m" + std::to_string(i) + "\nend";
            // Half the bodies come on the command line, half on standard input.
            ToolRun run{.args = tool_args(root, {"send", "p", "--from", "w" + std::to_string(w)}),
                        .env = quick};
            if (i % 4 < 2) {
              run.args.push_back(body);
            } else {
              run.input = body;
            }
            written[w].note(run_tool(run));
            {
              const std::lock_guard lock(progress_mutex);
              ++sent;
            }
            progress.notify_all();
          }
        });
      }
    }
    {
      const std::lock_guard lock(progress_mutex);
      writers_done = true;
    }
    progress.notify_all();
  }
  Work drains, writes;
  for (const auto& d : drained) drains.merge(d);
  for (const auto& w : written) writes.merge(w);
  const auto count = run_tool(ToolRun{.args = tool_args(root, {"count", "p"})});
  const auto a = account(drains.seen, expected);
  const fs::path file = root / "p" / "spool.db";

  print_figures(
      label, {{"messages", str(messages)},
              {"drainers", str(kDrainers)},
              {"drainers_all", "3"},
              {"writers", str(kWriters)},
              {"processes", str(drains.invocations + writes.invocations + 1)},
              {"drain_runs", str(drains.invocations)},
              {"failed_runs", str(drains.failures + writes.failures)},
              {"drain_loops_given_up", str(drains.gave_up)},
              {"duplicates", str(a.duplicates)},
              {"lost", str(a.lost)},
              {"longest_wait_ms", str(millis(std::max(drains.longest, writes.longest)))},
              {"seconds", str(std::chrono::duration<double>(SteadyClock::now() - start).count())}});
  EXPECT_EQ(writes.failures, 0) << writes.first_failure;
  EXPECT_EQ(drains.failures, 0) << drains.first_failure;
  EXPECT_EQ(drains.gave_up, 0) << drains.gave_up << " drain loops gave up after " << kFailuresInARow
                               << " failed drains in a row; the last failure: "
                               << drains.last_failure;
  EXPECT_EQ(a.duplicates, 0);
  EXPECT_EQ(a.lost, 0);
  EXPECT_EQ(a.unexpected, 0);
  EXPECT_EQ(count.out, "{\"perch\":\"p\",\"pending\":0}\n") << count.summary();
  EXPECT_EQ(query_int(file, "SELECT COUNT(*) FROM messages"), messages);
  EXPECT_EQ(query_int(file, "SELECT COUNT(*) FROM messages WHERE delivered = 1"), messages);
}

// Starting a process takes some 20 times longer under Wine: the Windows runs are scaled down.
constexpr int kScale = perch_test::kWindows ? 10 : 1;

TEST(ConcurrentProcesses, EveryMessageHandedOutExactlyOnce) {
  concurrent_drains(2000 / kScale, "concurrent_drains");
}

// With every drain failing (their root is a file), the run still ends, and says why.
TEST(ConcurrentProcesses, DrainLoopsGiveUpWhenEveryDrainFails) {
  const perch_test::TempDir tmp;
  write_file(tmp / "not-a-directory", "x");
  testing::TestPartResultArray failures;
  {
    const testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
    concurrent_drains(40, "concurrent_drains_failing", tmp / "not-a-directory");
  }
  std::string messages;
  bool gave_up = false;
  for (int i = 0; i < failures.size(); ++i) {
    const std::string message = failures.GetTestPartResult(i).message();
    gave_up = gave_up || message.find(
                             "8 drain loops gave up after 5 failed drains in a row; "
                             "the last failure: exit 1") != std::string::npos;
    messages += message + "\n";
  }
  EXPECT_TRUE(gave_up) << messages;
}

TEST(ConcurrentProcesses, EveryMessageHandedOutExactlyOnceLong) {
  const char* on = std::getenv("PERCH_LONG");
  if (on == nullptr || std::string(on) != "1") {
    GTEST_SKIP() << "the 20 000-message run is opt-in: set PERCH_LONG=1";
  }
  concurrent_drains(20000, "concurrent_drains_long");
}

// --- Many processes using a perch for the first time at once.

// The first opens of a new spool race to switch it to write-ahead logging; the losers must wait
// for the winner like for any lock, not fail with "database is locked".
TEST(FirstUseByManyProcesses, EveryOpenOfANewSpoolWaitsItsTurn) {
  constexpr int kRounds = 40 / (kScale > 1 ? 5 : 1);
  constexpr int kProcesses = 10;
  const perch_test::TempDir tmp;
  int failures = 0;
  std::string first_failure;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path root = tmp / ("round-" + std::to_string(round));
    std::vector<Child> children;
    for (int i = 0; i < kProcesses; ++i) {
      const std::vector<std::string> op =
          i % 2 == 0 ? std::vector<std::string>{"send", "p", "--from", "a", "m"}
                     : std::vector<std::string>{"count", "p"};
      children.push_back(Child::start(ToolRun{.args = tool_args(root, op)}));
    }
    for (auto& child : children) {
      const auto r = child.finish();
      // A count only reads, so one that runs before any send has created the spool finds none.
      const bool before_the_spool =
          r.exit_code == 1 && r.err.find("no spool:") != std::string::npos;
      if (r.exit_code != 0 && !before_the_spool && failures++ == 0) first_failure = r.summary();
    }
    const auto count = run_tool(ToolRun{.args = tool_args(root, {"count", "p"})});
    EXPECT_EQ(count.out, "{\"perch\":\"p\",\"pending\":" + std::to_string(kProcesses / 2) + "}\n")
        << count.summary();
  }
  print_figures("first_use", {{"rounds", str(kRounds)},
                              {"processes", str(kRounds * (kProcesses + 1))},
                              {"failed", str(failures)}});
  EXPECT_EQ(failures, 0) << first_failure;
}

// --- Drainers killed with SIGKILL.

TEST(KilledDrainers, NothingLostAndOnlyWhatTheDrainInFlightWroteHandedOutTwice) {
  constexpr int kMinKills = 200 / (kScale > 1 ? 5 : 1);
  constexpr int kPerRound = 4;
  constexpr int kMaxRounds = 1000;
  const perch_test::TempDir tmp;
  const fs::path root = tmp / "root";
  const fs::path file = root / "p" / "spool.db";
  const std::uint64_t rng_seed = seed();
  std::mt19937_64 rng(rng_seed);

  int next_message = 0;
  std::set<std::string> expected;
  // Filled in one transaction behind the tool's back: only the drains are under test here.
  const auto refill = [&](int n) {
    if (next_message == 0) {
      ASSERT_TRUE(spool::send_message("p", root, "", "k-first"));
    }
    if (next_message == 0) expected.insert("k-first");
    perch_test::RawDb db(file);
    db.exec("BEGIN");
    for (int i = 0; i < n; ++i, ++next_message) {
      const std::string body = "k" + std::to_string(next_message);
      db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('', '" + body + "', 0)");
      expected.insert(body);
    }
    db.exec("COMMIT");
  };
  refill(1500);

  Tally seen;
  const auto take = [&](const ToolResult& r) {
    const auto texts = drained_texts(r.out);
    for (const auto& t : texts) seen[t] += 1;
    return static_cast<std::int64_t>(texts.size());
  };

  // How long a clean drain takes here, so kill moments can spread over a whole run.
  std::vector<SteadyClock::duration> clean;
  for (int i = 0; i < 5; ++i) {
    const auto r = run_tool(ToolRun{.args = tool_args(root, {"drain", "p"})});
    ASSERT_EQ(r.exit_code, 0) << r.summary();
    take(r);
    clean.push_back(r.elapsed);
  }
  std::sort(clean.begin(), clean.end());
  auto span = 2 * clean[clean.size() / 2];

  int rounds = 0, processes = 5, kills = 0, killed_one = 0, killed_all = 0;
  std::int64_t unmarked = 0, unmarked_bound = 0;
  // The same, for the rounds in which only drains of one message were killed.
  std::int64_t unmarked_one = 0, kills_one_rounds = 0;
  SteadyClock::duration slowest_next{};
  int failed_next = 0;
  while (kills < kMinKills && rounds < kMaxRounds) {
    ++rounds;
    const std::int64_t pending_before =
        query_int(file, "SELECT COUNT(*) FROM messages WHERE delivered = 0");
    if (pending_before < 50) refill(500);
    const std::int64_t pending =
        query_int(file, "SELECT COUNT(*) FROM messages WHERE delivered = 0");
    const std::int64_t delivered_before =
        query_int(file, "SELECT COUNT(*) FROM messages WHERE delivered = 1");

    // One drainer in each fourth round takes everything; the others take one message.
    struct Drainer {
      Child child;
      bool all;
      SteadyClock::time_point kill_at;
    };
    std::vector<Drainer> drainers;
    std::uniform_int_distribution<SteadyClock::rep> moment(0, span.count());
    for (int i = 0; i < kPerRound; ++i) {
      const bool all = rounds % 4 == 0 && i == 0;
      auto child = Child::start(
          ToolRun{.args = tool_args(root, all ? std::vector<std::string>{"drain", "--all", "p"}
                                              : std::vector<std::string>{"drain", "p"})});
      const auto at = SteadyClock::now() + SteadyClock::duration(moment(rng));
      drainers.push_back({std::move(child), all, at});
    }
    processes += kPerRound;
    std::sort(drainers.begin(), drainers.end(),
              [](const Drainer& a, const Drainer& b) { return a.kill_at < b.kill_at; });
    std::int64_t seen_round = 0;
    int killed_one_round = 0, killed_all_round = 0;
    for (auto& d : drainers) {
      // Runs the drainer until its moment comes; if it is still there then, it dies.
      if (!d.child.pump(d.kill_at)) d.child.kill();
      const auto r = d.child.finish();
      if (r.signal == SIGKILL) {
        ++kills;
        ++(d.all ? killed_all_round : killed_one_round);
      } else {
        ASSERT_EQ(r.exit_code, 0) << r.summary();
      }
      seen_round += take(r);
    }
    killed_one += killed_one_round;
    killed_all += killed_all_round;
    // Kill moments follow how long a drain takes now, which the machine's load changes: about
    // half of each round's drainers should still be running when their moment comes.
    const int killed_round = killed_one_round + killed_all_round;
    if (killed_round < kPerRound / 2) span = span * 4 / 5;
    if (killed_round == kPerRound) span = span * 5 / 4 + std::chrono::microseconds(100);

    // The operation after the kills must not meet a lock or a damaged file.
    const auto next = run_tool(ToolRun{.args = tool_args(root, {"count", "p"})});
    slowest_next = std::max(slowest_next, next.elapsed);
    if (next.exit_code != 0) ++failed_next;
    EXPECT_EQ(next.exit_code, 0) << next.summary();

    const std::int64_t delivered_after =
        query_int(file, "SELECT COUNT(*) FROM messages WHERE delivered = 1");
    // The tool marks a message only once it has written it, so nothing marked goes unseen;
    // only a drain killed between its writes and its commit has handed out messages that stay
    // pending (to be handed out again): one for a drain of one, at most all pending for --all.
    const std::int64_t unmarked_round = seen_round - (delivered_after - delivered_before);
    const std::int64_t bound = killed_one_round + (killed_all_round > 0 ? pending : 0);
    EXPECT_GE(unmarked_round, 0) << "round " << rounds << ": marked but never handed out";
    EXPECT_LE(unmarked_round, bound) << "round " << rounds;
    unmarked += unmarked_round;
    unmarked_bound += bound;
    if (killed_all_round == 0) {
      unmarked_one += unmarked_round;
      kills_one_rounds += killed_one_round;
    }
  }

  const auto last = run_tool(ToolRun{.args = tool_args(root, {"drain", "--all", "p"})});
  ASSERT_EQ(last.exit_code, 0) << last.summary();
  const auto last_count = take(last);
  const auto a = account(seen, expected);
  const std::string check = integrity(file);
  const auto pending_left = query_int(file, "SELECT COUNT(*) FROM messages WHERE delivered = 0");

  print_figures("kill9", {{"seed", str(rng_seed)},
                          {"messages", str(expected.size())},
                          {"rounds", str(rounds)},
                          {"processes", str(processes + rounds + 1)},
                          {"kills", str(kills)},
                          {"killed_drain_one", str(killed_one)},
                          {"killed_drain_all", str(killed_all)},
                          {"duplicates", str(a.duplicates)},
                          {"handed_out_unmarked", str(unmarked)},
                          {"bound", str(unmarked_bound)},
                          {"kills_in_drain_one_rounds", str(kills_one_rounds)},
                          {"handed_out_unmarked_in_drain_one_rounds", str(unmarked_one)},
                          {"last_drain", str(last_count)},
                          {"pending_left", str(pending_left)},
                          {"failed_next_ops", str(failed_next)},
                          {"slowest_next_op_ms", str(millis(slowest_next))},
                          {"last_kill_span_ms", str(millis(span))},
                          {"integrity", check}});
  EXPECT_GE(kills, kMinKills);
  EXPECT_EQ(a.unexpected, 0);
  // Every message was handed out, and a second time only when a killed drain had written it
  // without marking it: at least once, and more only for what a kill interrupted.
  EXPECT_EQ(a.lost, 0);
  EXPECT_EQ(a.duplicates, unmarked);
  EXPECT_EQ(pending_left, 0);
  EXPECT_EQ(check, "ok");
}

// --- A write lock held by another process.

#if defined(_WIN32)
// The Windows form: this executable started again as "hold_lock:FILE|READY|RELEASE", which
// holds the lock until the RELEASE event is set, after setting READY. Named events stand in for
// the pipes, as a child's standard input cannot be held open by the runner.
const perch_test::Role hold_lock_role("hold_lock", [](const std::string& argument) {
  const auto f = perch_test::role_fields(argument);
  if (f.size() != 3) return 2;
  const HANDLE ready = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, f[1].c_str());
  const HANDLE release = ::OpenEventA(SYNCHRONIZE, FALSE, f[2].c_str());
  if (ready == nullptr || release == nullptr) return 3;
  try {
    perch_test::RawDb db(perch_test::utf8_path(f[0]));
    db.exec("BEGIN IMMEDIATE");
    db.exec("UPDATE messages SET delivered = 1 WHERE id = 1");
    ::SetEvent(ready);
    ::WaitForSingleObject(release, 600'000);  // bounded: the test's own timeout is shorter
  } catch (...) {
    return 1;
  }
  return 0;  // the transaction is discarded with the connection
});

struct LockHolder {
  explicit LockHolder(const fs::path& file) {
    const std::string prefix = "perch-test-" + std::to_string(perch_test::process_id()) + "-" +
                               std::to_string(reinterpret_cast<std::uintptr_t>(this));
    ready = ::CreateEventA(nullptr, TRUE, FALSE, (prefix + "-ready").c_str());
    release = ::CreateEventA(nullptr, TRUE, FALSE, (prefix + "-release").c_str());
    const std::string argument =
        perch_test::utf8(file) + "|" + prefix + "-ready" + "|" + prefix + "-release";
    child.emplace(perch_test::start_role("hold_lock", argument));
    held = ::WaitForSingleObject(ready, 60'000) == WAIT_OBJECT_0;
  }
  ~LockHolder() {
    ::SetEvent(release);
    if (child) child->finish();
    ::CloseHandle(ready);
    ::CloseHandle(release);
  }
  HANDLE ready = nullptr;
  HANDLE release = nullptr;
  std::optional<Child> child;
  bool held = false;
};
#else
// Holds the spool's write lock, with an uncommitted change, in a process of its own until the
// returned pipe is closed.
struct LockHolder {
  explicit LockHolder(const fs::path& file) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      int code = 0;
      try {
        perch_test::RawDb db(file);
        db.exec("BEGIN IMMEDIATE");
        db.exec("UPDATE messages SET delivered = 1 WHERE id = 1");
        (void)!::write(ready[1], "x", 1);
        char byte;
        (void)!::read(release[0], &byte, 1);  // returns when the test closes its end
      } catch (...) {
        code = 1;
      }
      ::_exit(code);  // the transaction is discarded with the connection
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd = release[1];
    char byte = 0;
    held = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() {
    ::close(release_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  pid_t pid = -1;
  int release_fd = -1;
  bool held = false;
};
#endif

TEST(WriteLockHeldByAnotherProcess, WritersFailWithBusyAfterTheTimeoutAndChangeNothing) {
  const perch_test::TempDir tmp;
  const fs::path root = tmp / "root";
  const fs::path file = root / "p" / "spool.db";
  ASSERT_TRUE(spool::send_message("p", root, "a", "one"));
  ASSERT_TRUE(spool::send_message("p", root, "b", "two"));
  // Expired long ago: a purge that got through would delete it.
  perch_test::RawDb(file).exec(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('c', 'old', 0, 1)");
  const auto snapshot = [&] {
    return perch_test::RawDb(file).rows("SELECT * FROM messages ORDER BY id");
  };
  const auto before = snapshot();

  std::optional<LockHolder> lock(std::in_place, file);
  ASSERT_TRUE(lock->held);
  const std::vector<std::vector<std::string>> operations = {
      {"drain", "p"}, {"drain", "--all", "p"}, {"mark", "p", "2"}};
  std::vector<Child> waiting;
  for (const auto& op : operations)
    waiting.push_back(Child::start(ToolRun{.args = tool_args(root, op)}));

  // Readers go on while the writers wait: they see what was committed before the lock. peek
  // only reads, so it leaves the expired message out rather than waiting to delete it.
  const auto count = run_tool(ToolRun{.args = tool_args(root, {"count", "p"})});
  EXPECT_EQ(count.out, "{\"perch\":\"p\",\"pending\":2}\n") << count.summary();
  const auto peek = run_tool(ToolRun{.args = tool_args(root, {"peek", "p"})});
  EXPECT_EQ(peek.exit_code, 0) << peek.summary();
  EXPECT_NE(peek.out.find("\"body\":\"one\""), std::string::npos) << peek.out;
  EXPECT_NE(peek.out.find("\"body\":\"two\""), std::string::npos) << peek.out;
  EXPECT_EQ(peek.out.find("\"body\":\"old\""), std::string::npos) << peek.out;

  std::vector<std::pair<std::string, std::string>> figures;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const auto r = waiting[i].finish();
    SCOPED_TRACE(operations[i][0] + (operations[i].size() > 2 ? " " + operations[i][1] : ""));
    EXPECT_EQ(r.exit_code, 1) << r.summary();
    EXPECT_TRUE(r.one_error_line()) << r.err;
    EXPECT_NE(r.err.find("database failure (code 5,"), std::string::npos) << r.err;
    EXPECT_GE(r.elapsed, std::chrono::milliseconds(4500)) << "gave up before the busy timeout";
    EXPECT_EQ(r.out, "");
    figures.emplace_back(operations[i][0] + (operations[i][1] == "--all" ? "_all" : "") + "_ms",
                         str(millis(r.elapsed)));
  }
  EXPECT_EQ(snapshot(), before);
  figures.emplace_back("count_ms", str(millis(count.elapsed)));

  // Once the holder is gone its change is discarded, and the next writer gets through at once.
  lock.reset();
  const auto after = run_tool(ToolRun{.args = tool_args(root, {"drain", "--all", "p"})});
  EXPECT_EQ(after.exit_code, 0) << after.summary();
  EXPECT_EQ(drained_texts(after.out),
            (std::vector<std::string>{"__REPLY_TO__:a\none", "__REPLY_TO__:b\ntwo"}));
  figures.emplace_back("next_drain_ms", str(millis(after.elapsed)));
  print_figures("write_lock", figures);
}

}  // namespace

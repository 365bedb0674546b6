// SPDX-License-Identifier: Apache-2.0
// Relocations of one log at the same time, in threads and in processes, and relocations killed
// in the middle of their copy: the log is never lost, and nothing is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <perch/live/start.hpp>
#include "relocation/relocation_files.hpp"
#include "support/files.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using live::start::relocate_log_file_reporting;
using live::start::RelocationOutcome;
using namespace relocation_test;

// Relocates SOURCE|DEST_DIR|FILE_NAME and prints what it did.
const perch_test::Role relocate_role("relocate", [](const std::string& argument) {
  const std::vector<std::string> fields = perch_test::role_fields(argument);
  if (fields.size() != 3) return 2;
  const auto report = relocate_log_file_reporting(perch_test::utf8_path(fields[0]),
                                                  perch_test::utf8_path(fields[1]), fields[2]);
  perch_test::write_raw(1, std::string(live::start::describe(report.outcome)) + "\n");
  return 0;
});

// A log of `bytes` whose every line names the round and its place, so that a copy of another
// round, or with a part missing or repeated, shows.
std::string log_of(int round, std::size_t bytes) {
  std::string block;
  for (int line = 0; block.size() < std::size_t{64} * 1024; ++line) {
    block += "round " + std::to_string(round) + " line " + std::to_string(line) + "\n";
  }
  std::string log;
  log.reserve(bytes + block.size() + 32);
  for (int part = 0; log.size() < bytes; ++part) {
    log += "part " + std::to_string(part) + "\n";
    log += block;
  }
  return log;
}

// One log at tmp/agent.log, to be relocated into tmp/dst under its own name.
struct OneLog {
  perch_test::TempDir tmp;
  fs::path source = tmp / "agent.log";
  fs::path dst = tmp / "dst";

  // The relocate role's argument for this log.
  std::string role_argument() const {
    return perch_test::utf8(source) + "|" + perch_test::utf8(dst) + "|agent.log";
  }
};

// After a round: the destination holds the whole log and nothing else, and the source is empty.
void expect_relocated_whole(const OneLog& one, const std::string& log) {
  ASSERT_TRUE(read_large_file(one.dst / "agent.log") == log)
      << "the copy in place is the whole log";
  ASSERT_EQ(fs::file_size(one.source), 0u);
  ASSERT_EQ(tree_of(one.dst), std::set<std::string>{"agent.log"});
}

std::string figures(const std::map<std::string, int>& outcomes) {
  std::string text;
  for (const auto& [outcome, count] : outcomes) text += " " + outcome + "=" + std::to_string(count);
  return text;
}

TEST(ConcurrentRelocation, ThreadsRelocatingOneLogOntoOneDestinationLoseNothing) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 8;
  const OneLog one;
  const fs::path& source = one.source;
  const fs::path& dst = one.dst;
  std::map<std::string, int> outcomes;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string log = log_of(round, std::size_t{2} << 20);
    write_file(source, log);
    // All start together; a mutex and condition variable, as GCC 12's std::latch can miss a
    // wake-up on MinGW.
    std::mutex start_mutex;
    std::condition_variable started;
    int waiting = kThreads;
    std::vector<RelocationOutcome> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        {
          std::unique_lock lock(start_mutex);
          if (--waiting == 0) started.notify_all();
          started.wait(lock, [&] { return waiting == 0; });
        }
        seen[t] = relocate_log_file_reporting(source, dst, "agent.log").outcome;
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const RelocationOutcome outcome : seen)
      ++outcomes[std::string(live::start::describe(outcome))];

    ASSERT_NO_FATAL_FAILURE(expect_relocated_whole(one, log));
  }
  std::printf("[figures] relocation_threads rounds=%d threads=%d%s\n", kRounds, kThreads,
              figures(outcomes).c_str());
  EXPECT_EQ(outcomes["relocated"], kRounds) << "each round's log relocated once";
}

TEST(ConcurrentRelocation, ProcessesRelocatingOneLogOntoOneDestinationLoseNothing) {
  constexpr int kRounds = 5;
  constexpr int kProcesses = 6;
  const OneLog one;
  const fs::path& source = one.source;
  const std::string argument = one.role_argument();
  std::map<std::string, int> outcomes;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string log = log_of(round, std::size_t{16} << 20);
    write_file(source, log);
    std::vector<perch_test::Child> children;
    for (int p = 0; p < kProcesses; ++p) {
      children.push_back(perch_test::start_role("relocate", argument));
    }
    for (perch_test::Child& child : children) {
      const perch_test::ProcessResult r = child.finish();
      ASSERT_EQ(r.exit_code, 0) << r.summary();
      std::string outcome = r.out;
      if (!outcome.empty() && outcome.back() == '\n') outcome.pop_back();
      ++outcomes[outcome];
    }

    ASSERT_NO_FATAL_FAILURE(expect_relocated_whole(one, log));
  }
  std::printf("[figures] relocation_processes rounds=%d processes=%d%s\n", kRounds, kProcesses,
              figures(outcomes).c_str());
  EXPECT_EQ(outcomes["relocated"], kRounds) << "each round's log relocated once";
}

#if defined(_WIN32)
TEST(ConcurrentRelocation, ARelocationKilledInTheMiddleOfItsCopyLeavesNothing) {
  GTEST_SKIP() << "it watches the child's open files in /proc, which Windows lacks";
}
#else
// Whether the process has a file open under `dir` (its copy: unnamed, or a temporary name).
bool has_file_open_in(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  const std::string prefix = dir.string() + "/";
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::end(it); it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec).string().starts_with(prefix)) return true;
  }
  return false;
}

TEST(ConcurrentRelocation, ARelocationKilledInTheMiddleOfItsCopyLeavesNothing) {
  constexpr int kKills = 4;
  constexpr int kAttempts = 20;
  const OneLog one;
  const fs::path& source = one.source;
  const fs::path& dst = one.dst;
  fs::create_directory(dst);
  const std::string log = log_of(0, std::size_t{128} << 20);
  write_file(source, log);
  const std::string argument = one.role_argument();

  int kills = 0, finished = 0;
  for (int attempt = 0; attempt < kAttempts && kills < kKills; ++attempt) {
    perch_test::Child child = perch_test::start_role("relocate", argument);
    const auto deadline = perch_test::SteadyClock::now() + std::chrono::seconds(30);
    bool copying = false;
    while (!copying && perch_test::SteadyClock::now() < deadline &&
           fs::exists("/proc/" + std::to_string(child.pid()) + "/fd")) {
      copying = has_file_open_in(child.pid(), dst);
    }
    if (copying) child.kill();
    const perch_test::ProcessResult r = child.finish();
    if (r.signal == SIGKILL) {
      ++kills;
      ASSERT_EQ(tree_of(dst), std::set<std::string>{}) << "the killed relocation left its copy";
      ASSERT_EQ(fs::file_size(source), log.size()) << "the source keeps every byte";
    } else {
      // Done before we saw its copy: put the log back for the next try.
      ++finished;
      ASSERT_EQ(r.exit_code, 0) << r.summary();
      fs::remove(dst / "agent.log");
      write_file(source, log);
    }
  }
  std::printf("[figures] relocation_killed kills=%d finished_first=%d\n", kills, finished);
  ASSERT_EQ(kills, kKills) << "the copy was never seen under way in " << kAttempts << " tries";

  const auto report = relocate_log_file_reporting(source, dst, "agent.log");
  EXPECT_EQ(report.outcome, RelocationOutcome::kRelocated);
  EXPECT_EQ(tree_of(dst), std::set<std::string>{"agent.log"});
  EXPECT_TRUE(read_large_file(dst / "agent.log") == log);
}
#endif

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// perch-idle-wait-bench: what many idle waiting Spools cost one process. Each of N perches (one
// Spool each, default 1000) is waited on by a thread of its own, looping wait_pending with a
// timeout (default 200 ms) while nothing is sent. After every thread has come back from its
// first wait, the process's CPU time (getrusage) is read over the measured seconds (default 5),
// with the inotify instances it holds (/proc/self/fd links to "anon_inode:inotify") and the
// Spools that fell back to asking the change counter (polling_reason). Prints one markdown row.
// Fails (exit 1) when a wait fails or finds a message.
//
// Usage: perch-idle-wait-bench [perches] [timeout-ms] [seconds]
// Spools are made under PERCH_BENCH_DIR when it is set, else the system's temporary directory.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <perch/common/spool_handle.hpp>
#include "scratch/temp_dir.hpp"

namespace {

namespace spool = common::spool;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int inotify_instances() {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code read_ec;
    if (std::filesystem::read_symlink(entry.path(), read_ec).string() == "anon_inode:inotify") {
      ++count;
    }
  }
  return count;
}

int argument(int argc, char** argv, int at, int otherwise) {
  return argc > at ? std::atoi(argv[at]) : otherwise;
}

}  // namespace

int main(int argc, char** argv) {
  const int perches = argument(argc, argv, 1, 1000);
  const auto timeout = std::chrono::milliseconds(argument(argc, argv, 2, 200));
  const int seconds = argument(argc, argv, 3, 5);
  const char* parent = std::getenv("PERCH_BENCH_DIR");
  auto root = scratch::TempDir::create("perch-idle-wait-bench-",
                                       parent != nullptr ? parent : std::filesystem::path());
  if (!root) {
    fmt::print(stderr, "{}\n", root.error().describe());
    return 1;
  }
  std::vector<spool::Spool> spools;
  spools.reserve(static_cast<std::size_t>(perches));
  for (int i = 0; i < perches; ++i) {
    auto opened = spool::Spool::open("p" + std::to_string(i), root->path());
    if (!opened) {
      fmt::print(stderr, "perch {}: {}\n", i, opened.error().describe());
      return 1;
    }
    spools.push_back(std::move(*opened));
  }
  std::atomic<bool> stop{false};
  std::atomic<long> waits{0};
  std::atomic<int> failed{0};
  std::latch first_waits(perches);
  std::vector<std::thread> threads;
  threads.reserve(spools.size());
  for (auto& reader : spools) {
    threads.emplace_back([&] {
      bool first = true;
      while (!stop.load()) {
        const auto result = reader.wait_pending(timeout);
        if (!result || *result) {
          if (failed.fetch_add(1) == 0) {
            fmt::print(stderr, "{}\n",
                       result ? "a message was pending" : result.error().describe());
          }
        }
        waits.fetch_add(1);
        if (first) first_waits.count_down();
        first = false;
      }
    });
  }
  first_waits.wait();
  // For a profiler or strace -c to attach to the measured seconds alone.
  fmt::print(stderr, "pid {}: every reader waits; measuring {} s\n", ::getpid(), seconds);
  const long waits_before = waits.load();
  const double cpu_before = cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds) / 2);
  const int instances = inotify_instances();
  std::this_thread::sleep_for(std::chrono::seconds(seconds) - std::chrono::seconds(seconds) / 2);
  const double cpu = cpu_seconds() - cpu_before;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long measured_waits = waits.load() - waits_before;
  stop = true;
  for (auto& thread : threads) thread.join();
  int polling = 0;
  for (const auto& reader : spools) polling += reader.polling_reason().has_value() ? 1 : 0;
  fmt::print(
      "| perches | timeout | seconds | CPU (% of a core) | inotify instances | polling | waits/s "
      "|\n");
  fmt::print("|---|---|---|---|---|---|---|\n");
  fmt::print("| {} | {} ms | {:.1f} | {:.3f} | {} | {} | {:.0f} |\n", perches, timeout.count(),
             wall, 100.0 * cpu / wall, instances, polling,
             static_cast<double>(measured_waits) / wall);
  return failed.load() == 0 ? 0 : 1;
}

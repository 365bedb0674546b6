// SPDX-License-Identifier: Apache-2.0
// perch-wait-bench: how fast a waiting reader wakes and what it costs while nothing comes.
// Reader and writer are separate processes on one spool:
//   latency  from the moment send() returns in the writer to the moment wait_pending() returns
//            in the reader (both read CLOCK_MONOTONIC, which is one clock for the machine);
//   idle     an idle waiting reader's CPU time, and the system calls it makes (strace -c): every
//            engine statement takes a lock on the shared-memory index (fcntl), every sync is an
//            fsync or fdatasync, so none of either means no statement and no sync;
//   burst    10 000 messages sent as fast as the writer can while the reader loops wait-then-take:
//            each must be taken exactly once and none left pending.
// Usage: perch-wait-bench [samples]   (default 1000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <perch/common/spool_handle.hpp>
#include "scratch/temp_dir.hpp"

namespace {

namespace spool = common::spool;
using namespace std::chrono_literals;

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

spool::Spool open_or_die(const std::filesystem::path& root, spool::SpoolOptions options = {}) {
  auto opened = spool::Spool::open("p", root, options);
  if (!opened) throw std::runtime_error(opened.error().describe());
  return std::move(*opened);
}

void write_value(int fd, std::int64_t value) {
  if (::write(fd, &value, sizeof value) != sizeof value) ::_exit(3);
}
bool read_value(int fd, std::int64_t& value) {
  return ::read(fd, &value, sizeof value) == sizeof value;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <typename Body>
pid_t child(const Body& body) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    try {
      body();
      std::fflush(stdout);
      ::_exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      ::_exit(1);
    }
  }
  return pid;
}

void reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed");
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

void latency(const std::filesystem::path& root, int samples, bool poll_for_changes) {
  int to_writer[2];
  if (::pipe(to_writer) != 0) throw std::runtime_error("pipe");
  const pid_t reader = child([&] {
    auto spool = open_or_die(root, {.poll_for_changes = poll_for_changes});
    write_value(to_writer[1], 0);  // open: the writer may start
    for (int i = 0; i < samples; ++i) {
      auto pending = spool.wait_pending(10s);
      const std::int64_t woke = monotonic_ns();
      if (!pending || !*pending) throw std::runtime_error("no wake-up within 10 s");
      auto taken = spool.take(spool::kTakeAll, [](auto&, auto, auto) { return true; });
      if (!taken) throw std::runtime_error(taken.error().describe());
      write_value(to_writer[1], woke);
    }
  });
  auto writer = open_or_die(root);
  std::int64_t value = 0;
  if (!read_value(to_writer[0], value)) throw std::runtime_error("reader gone");
  std::vector<double> ms;
  int before_return = 0;
  for (int i = 0; i < samples; ++i) {
    // A pause first, so the reader is idle in its wait when the message comes.
    std::this_thread::sleep_for(2ms);
    if (!writer.send("w", "x")) throw std::runtime_error("send failed");
    const std::int64_t sent = monotonic_ns();
    if (!read_value(to_writer[0], value)) throw std::runtime_error("reader gone");
    if (value < sent) ++before_return;
    ms.push_back(static_cast<double>(std::max<std::int64_t>(value - sent, 0)) / 1e6);
  }
  reap(reader);
  ::close(to_writer[0]);
  ::close(to_writer[1]);
  fmt::print(
      "latency ({}): {} samples, send returned -> wait_pending returned: p50 {:.3f} ms, p99 "
      "{:.3f} ms, max {:.3f} ms ({} woke before send had returned, counted as 0)\n",
      poll_for_changes ? "change counter, 10 ms" : "file watch", samples, percentile(ms, 0.50),
      percentile(ms, 0.99), percentile(ms, 1.0), before_return);
}

void idle(const std::filesystem::path& root, std::chrono::milliseconds window) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  const pid_t reader = child([&] {
    auto spool = open_or_die(root);
    if (!spool.wait_pending(0ms)) throw std::runtime_error("first look failed");
    write_value(ready[1], 0);
    const double before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto pending = spool.wait_pending(window);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - before;
    if (!pending || *pending) throw std::runtime_error("the idle wait did not time out");
    fmt::print(
        "idle: one wait of {:.1f} s on a still spool used {:.3f} ms of CPU ({:.4f}% of a core)\n",
        wall, cpu * 1e3, 100.0 * cpu / wall);
  });
  std::int64_t value = 0;
  if (!read_value(ready[0], value)) throw std::runtime_error("reader gone");
  // strace attaches once the wait has made its first look, and leaves before it times out.
  std::this_thread::sleep_for(500ms);
  const std::string trace = (root / "strace.txt").string();
  const std::string command = fmt::format(
      "timeout -s INT {:.1f} strace -c -f -o {} -p {} -e trace=fcntl,pread64,pwrite64,read,write,"
      "fsync,fdatasync,poll,ppoll,openat,newfstatat 2>/dev/null",
      static_cast<double>(window.count() - 1000) / 1000.0, trace, reader);
  const int rc = std::system(command.c_str());
  reap(reader);
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  fmt::print(
      "idle: system calls of the waiting reader while nothing was sent (strace -c, rc {}):\n{}", rc,
      text.str().empty() ? "(none: strace -c counted no call)\n" : text.str());
}

void burst(const std::filesystem::path& root, int messages) {
  int report[2];
  if (::pipe(report) != 0) throw std::runtime_error("pipe");
  const pid_t reader = child([&] {
    auto spool = open_or_die(root);
    write_value(report[1], 0);
    std::vector<int> seen(static_cast<std::size_t>(messages) + 1, 0);
    std::int64_t taken_total = 0, wakes = 0, duplicates = 0, unknown = 0;
    while (taken_total < messages) {
      auto pending = spool.wait_pending(5s);
      if (!pending) throw std::runtime_error(pending.error().describe());
      if (!*pending) break;  // five seconds without a message: the rest is lost
      ++wakes;
      auto taken = spool.take(spool::kTakeAll, [&](const spool::PendingMessage& m, auto, auto) {
        const int n = std::atoi(m.body.c_str());
        if (n < 1 || n > messages) {
          ++unknown;
        } else if (seen[static_cast<std::size_t>(n)]++ != 0) {
          ++duplicates;
        }
        ++taken_total;
        return true;
      });
      if (!taken) throw std::runtime_error(taken.error().describe());
    }
    const auto missing = std::count(seen.begin() + 1, seen.end(), 0);
    write_value(report[1], taken_total);
    write_value(report[1], duplicates + unknown);
    write_value(report[1], missing);
    write_value(report[1], wakes);
  });
  std::int64_t value = 0;
  if (!read_value(report[0], value)) throw std::runtime_error("reader gone");
  auto writer = open_or_die(root, {.durability = spool::Durability::normal});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= messages; ++i) {
    if (!writer.send("w", std::to_string(i))) throw std::runtime_error("send failed");
  }
  const double sending =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::int64_t taken = 0, duplicates = 0, missing = 0, wakes = 0;
  if (!read_value(report[0], taken) || !read_value(report[0], duplicates) ||
      !read_value(report[0], missing) || !read_value(report[0], wakes)) {
    throw std::runtime_error("reader gone");
  }
  reap(reader);
  auto left = writer.pending_count();
  fmt::print(
      "burst: {} messages sent in {:.2f} s; the reader took {} in {} wake-ups: {} taken twice or "
      "unknown, {} never taken, {} left pending\n",
      messages, sending, taken, wakes, duplicates, missing, left ? *left : -1);
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  try {
    {
      const scratch::TempDir root;
      latency(root.path(), samples, false);
    }
    {
      const scratch::TempDir root;
      latency(root.path(), std::min(samples, 300), true);
    }
    {
      const scratch::TempDir root;
      idle(root.path(), 4000ms);
    }
    {
      const scratch::TempDir root;
      burst(root.path(), 10'000);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "perch-wait-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
// perch-wait-bench: how fast a waiting reader wakes, what it costs while nothing comes, and what
// many readers and writers on one perch get. Every reader and writer is a process of its own
// (a fork of this one), on a spool in a fresh directory:
//   latency    from the moment send() returns in the writer to the moment wait_pending()
//              returns in the reader (both read CLOCK_MONOTONIC, which is one clock for the
//              machine), with the file watch and with the change counter;
//   idle       an idle waiting reader's CPU time, and the system calls it makes (strace -c):
//              every engine statement takes a lock on the shared-memory index (fcntl), every
//              sync is an fsync or fdatasync, so none of either means no statement and no sync;
//   burst      10 000 messages sent as fast as the writer can while the reader loops
//              wait-then-take: each must be taken exactly once and none left pending;
//   pool       one producer sends a number of messages as fast as it can while N consumers each
//              loop drain_one until it finds nothing, then wait_pending, until all are taken;
//              the producer alone (no consumer) is timed in the same rounds;
//   producers  many producers, started together behind a barrier, each sending a number of
//              messages to one perch: the latency of every send;
//   watcher    one Watcher of 1000 perches in one process: the descriptors it holds by kind, its
//              CPU and system calls (strace -c -f -p, every thread) while nothing comes, and the
//              wake-up after a send to a random one of them from another process, beside a bare
//              inotify watch of one directory woken through poll(); then a burst of 10 000
//              messages from 4 writers over 100 perches, taken by one Watcher loop, beside a busy
//              loop of takes over the same perches.
// pool, producers and the watcher's burst run their configurations in turn, round after round,
// and report medians.
// Each prints markdown table rows and the targets beside the figures. The bench fails (exit 1)
// only when the workload does: a message lost or handed out twice, a process failing.
//
// Usage: perch-wait-bench [samples]            latency, idle and burst (default 1000 samples)
//        perch-wait-bench latency [samples] | idle | burst
//        perch-wait-bench pool [--rounds=3] [--messages=10000] [--consumers=1,2,4,8]
//                              [--durability=normal,full]
//        perch-wait-bench producers [--rounds=5] [--producers=16] [--sends=300]
//                                   [--durability=normal,full]
//        perch-wait-bench watcher [samples] [--rounds=3] [--messages=10000]
//                                 [--durability=full]   (the wake's sends; the burst's: NORMAL)
//                                 [--open-spools=64]    (the 1000-perch Watcher's option)
// Spools are made under PERCH_BENCH_DIR when it is set, else the system's temporary directory;
// it must be local disk, since a tmpfs makes every commit's sync free.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include <perch/common/spool.hpp>
#include <perch/common/spool_handle.hpp>
#include <perch/common/watcher.hpp>
#include "pipe.hpp"
#include "scratch/temp_dir.hpp"

namespace {

namespace spool = common::spool;
using namespace std::chrono_literals;
using perch_bench::Pipe;

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

scratch::TempDir fresh_dir() {
  const char* parent = std::getenv("PERCH_BENCH_DIR");
  auto made = scratch::TempDir::create("perch-wait-bench-", parent != nullptr
                                                                ? std::filesystem::path(parent)
                                                                : std::filesystem::path());
  if (!made) throw std::runtime_error(made.error().describe());
  return std::move(*made);
}

spool::Spool open_or_die(const std::filesystem::path& root,
                         const spool::SpoolOptions& options = {}) {
  auto opened = spool::Spool::open("p", root, options);
  if (!opened) throw std::runtime_error(opened.error().describe());
  return std::move(*opened);
}

const char* durability_name(spool::Durability d) {
  return d == spool::Durability::normal ? "NORMAL" : "FULL";
}

void write_value(int fd, std::int64_t value) {
  if (::write(fd, &value, sizeof value) != sizeof value) ::_exit(3);
}
bool read_value(int fd, std::int64_t& value) {
  return ::read(fd, &value, sizeof value) == sizeof value;
}

// Waits up to `timeout` for `fd` to be readable (or hung up).
bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Children started together wait on `go` until the parent closes its write end: every child
// closes its own copy first, so the read returns (end of file) for all of them at once.
void wait_for_go(Pipe& go) {
  go.close_write();
  char byte = 0;
  if (::read(go.read_end(), &byte, 1) != 0) ::_exit(4);
}

void signal_ready(const Pipe& ready) {
  const char byte = 1;
  if (::write(ready.write_end(), &byte, 1) != 1) ::_exit(3);
}

// The parent waits for `count` children to say they are ready, 60 s at most in all.
void await_ready(const Pipe& ready, int count) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int got = 0; got < count;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !readable(ready.read_end(), left)) {
      throw std::runtime_error(fmt::format("{} of {} processes ready after 60 s", got, count));
    }
    char bytes[64];
    const auto n =
        ::read(ready.read_end(), bytes, std::min<std::size_t>(sizeof bytes, count - got));
    if (n <= 0) throw std::runtime_error("a process ended before it was ready");
    got += static_cast<int>(n);
  }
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

// The children of one run: those still running when the run gives up (an exception) are killed
// and reaped, so none is left behind.
class Children {
 public:
  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  ~Children() {
    for (const pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  template <typename Body>
  pid_t start(const Body& body) {
    const pid_t pid = child(body);
    running_.push_back(pid);
    return pid;
  }
  // Waits for `pid`; true when it exited with status 0.
  bool wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::erase(running_, pid);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::vector<pid_t> running_;
};

// A count shared by the processes forked after it is made (anonymous shared memory).
class SharedCount {
  static_assert(std::atomic<std::int64_t>::is_always_lock_free);

 public:
  SharedCount() {
    void* at = ::mmap(nullptr, sizeof(std::atomic<std::int64_t>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::runtime_error("mmap");
    count_ = new (at) std::atomic<std::int64_t>(0);
  }
  SharedCount(const SharedCount&) = delete;
  SharedCount& operator=(const SharedCount&) = delete;
  ~SharedCount() { ::munmap(count_, sizeof *count_); }
  std::atomic<std::int64_t>& operator*() const { return *count_; }

 private:
  std::atomic<std::int64_t>* count_ = nullptr;
};

// A child's report: plain integers in a file of the run's directory, read once it has exited.
void write_report(const std::filesystem::path& file, const std::vector<std::int64_t>& values) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(std::int64_t)));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}
std::vector<std::int64_t> read_report(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::int64_t> values(std::filesystem::file_size(file) / sizeof(std::int64_t));
  in.read(reinterpret_cast<char*>(values.data()),
          static_cast<std::streamsize>(values.size() * sizeof(std::int64_t)));
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return values;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[at];
}
double median(const std::vector<double>& values) { return percentile(values, 0.5); }

// 12345 -> "12 345", the way the tables write counts.
std::string grouped(double value) {
  std::string digits = fmt::format("{:.0f}", value);
  const std::size_t sign = !digits.empty() && digits[0] == '-' ? 1 : 0;
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3;
       at > static_cast<std::ptrdiff_t>(sign); at -= 3) {
    digits.insert(static_cast<std::size_t>(at), " ");
  }
  return digits;
}

std::string duration_ms(double ms) {
  if (ms >= 1000) return fmt::format("{:.2f} s", ms / 1000);
  if (ms >= 100) return fmt::format("{:.0f} ms", ms);
  if (ms >= 10) return fmt::format("{:.1f} ms", ms);
  if (ms >= 1) return fmt::format("{:.2f} ms", ms);
  return fmt::format("{:.3f} ms", ms);
}

// "median (min–max)" of a figure over the rounds.
std::string spread(const std::vector<double>& values) {
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  if (values.size() < 2) return grouped(median(values));
  return fmt::format("{} ({}–{})", grouped(median(values)), grouped(*lo), grouped(*hi));
}

std::string rounds_text(std::size_t n) { return fmt::format("{} round{}", n, n == 1 ? "" : "s"); }

const char* verdict(bool met) { return met ? "met" : "**not met**"; }

std::int64_t parse_count(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return -1;
  return value;
}

// ---- latency, idle and burst: one reader, one writer.

std::string latency(const std::filesystem::path& root, int samples, bool poll_for_changes) {
  Pipe to_writer;
  const pid_t reader = child([&] {
    auto spool = open_or_die(root, {.poll_for_changes = poll_for_changes});
    write_value(to_writer.write_end(), 0);  // open: the writer may start
    for (int i = 0; i < samples; ++i) {
      auto pending = spool.wait_pending(10s);
      const std::int64_t woke = monotonic_ns();
      if (!pending || !*pending) throw std::runtime_error("no wake-up within 10 s");
      auto taken = spool.take(spool::kTakeAll, [](auto&, auto, auto) { return true; });
      if (!taken) throw std::runtime_error(taken.error().describe());
      write_value(to_writer.write_end(), woke);
    }
  });
  auto writer = open_or_die(root);
  std::int64_t value = 0;
  if (!read_value(to_writer.read_end(), value)) throw std::runtime_error("reader gone");
  std::vector<double> ms;
  int before_return = 0;
  for (int i = 0; i < samples; ++i) {
    // A pause first, so the reader is idle in its wait when the message comes.
    std::this_thread::sleep_for(2ms);
    if (!writer.send("w", "x")) throw std::runtime_error("send failed");
    const std::int64_t sent = monotonic_ns();
    if (!read_value(to_writer.read_end(), value)) throw std::runtime_error("reader gone");
    if (value < sent) ++before_return;
    ms.push_back(static_cast<double>(std::max<std::int64_t>(value - sent, 0)) / 1e6);
  }
  reap(reader);
  const double p50 = percentile(ms, 0.50);
  const double p99 = percentile(ms, 0.99);
  if (poll_for_changes) {
    return fmt::format(
        "| the same with `poll_for_changes` (10 ms interval), {} samples | p50 {:.1f} ms, p99 "
        "{:.1f} ms, max {:.1f} ms | — |\n",
        samples, p50, p99, percentile(ms, 1.0));
  }
  return fmt::format(
      "| send returned → `wait_pending` returned, file watch, {} samples | p50 {:.3f} ms, p99 "
      "{:.3f} ms, max {:.1f} ms ({} woke before send had returned, counted as 0) | p50 ≤ 1 ms, "
      "p99 ≤ 10 ms ({}) |\n",
      samples, p50, p99, percentile(ms, 1.0), before_return, verdict(p50 <= 1 && p99 <= 10));
}

// strace -c's table as "fcntl 12, pread64 3" (empty when it counted no call).
std::string syscall_counts(const std::string& table) {
  std::istringstream lines(table);
  std::string line;
  std::vector<std::string> counted;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // "% time seconds usecs/call calls [errors] syscall": a data row starts with a number.
    if (w.size() < 5 || w.back() == "total" || w.back() == "syscall") continue;
    if (w[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    counted.push_back(fmt::format("{} {}", w.back(), w[3]));
  }
  std::string joined;
  for (const auto& c : counted) joined += (joined.empty() ? "" : ", ") + c;
  return joined;
}

std::string idle(const std::filesystem::path& root, std::chrono::milliseconds window) {
  Pipe ready;
  Pipe report;
  const pid_t reader = child([&] {
    auto spool = open_or_die(root);
    if (!spool.wait_pending(0ms)) throw std::runtime_error("first look failed");
    write_value(ready.write_end(), 0);
    const double before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto pending = spool.wait_pending(window);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - before;
    if (!pending || *pending) throw std::runtime_error("the idle wait did not time out");
    write_value(report.write_end(), static_cast<std::int64_t>(wall * 1e9));
    write_value(report.write_end(), static_cast<std::int64_t>(cpu * 1e9));
  });
  std::int64_t value = 0;
  if (!read_value(ready.read_end(), value)) throw std::runtime_error("reader gone");
  // strace attaches once the wait has made its first look, and leaves before it times out.
  std::this_thread::sleep_for(500ms);
  const double traced_s = static_cast<double>(window.count() - 1000) / 1000.0;
  const std::string trace = (root / "strace.txt").string();
  const std::string command = fmt::format(
      "timeout -s INT {:.1f} strace -c -f -o {} -p {} -e trace=fcntl,pread64,pwrite64,read,write,"
      "fsync,fdatasync,poll,ppoll,openat,newfstatat 2>/dev/null",
      traced_s, trace, reader);
  const int rc = std::system(command.c_str());
  std::int64_t wall_ns = 0, cpu_ns = 0;
  if (!read_value(report.read_end(), wall_ns) || !read_value(report.read_end(), cpu_ns)) {
    throw std::runtime_error("reader gone");
  }
  reap(reader);
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  const double wall = static_cast<double>(wall_ns) / 1e9;
  const double cpu = static_cast<double>(cpu_ns) / 1e9;
  const std::string calls = syscall_counts(text.str());
  // timeout ends strace with SIGINT and exits 124; anything else means strace never traced
  // (not installed, not allowed to attach), and an empty count would say nothing.
  const bool traced = WIFEXITED(rc) && WEXITSTATUS(rc) == 124;
  std::string seen = calls;
  if (!traced) {
    seen = fmt::format("not measured: strace did not run (exit {})",
                       WIFEXITED(rc) ? WEXITSTATUS(rc) : -1);
  } else if (calls.empty()) {
    seen = "none: no engine statement (each takes an fcntl lock on the shared index) and no sync";
  }
  return fmt::format(
             "| an idle waiting reader, one wait of {:.1f} s | {:.3f} ms of CPU, {:.4f}% of a core "
             "(the wait's first look included) | under 0.1% ({}) |\n",
             wall, cpu * 1e3, 100.0 * cpu / wall, verdict(100.0 * cpu / wall < 0.1)) +
         fmt::format(
             "| its system calls while nothing is sent, {:.0f} s of `strace -c -f` (fcntl, "
             "pread64, pwrite64, read, write, fsync, fdatasync, poll, ppoll, openat, newfstatat) "
             "| {} | none ({}) |\n",
             traced_s, seen, traced ? verdict(calls.empty()) : "not measured");
}

std::string burst(const std::filesystem::path& root, int messages) {
  Pipe report;
  const pid_t reader = child([&] {
    auto spool = open_or_die(root);
    write_value(report.write_end(), 0);
    std::vector<int> seen(static_cast<std::size_t>(messages) + 1, 0);
    std::int64_t taken_total = 0, wakes = 0, duplicates = 0, unknown = 0;
    while (taken_total < messages) {
      auto pending = spool.wait_pending(5s);
      if (!pending) throw std::runtime_error(pending.error().describe());
      if (!*pending) break;  // five seconds without a message: the rest is lost
      ++wakes;
      auto taken = spool.take(spool::kTakeAll, [&](const spool::PendingMessage& m, auto, auto) {
        const auto n = parse_count(m.body);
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
    write_value(report.write_end(), taken_total);
    write_value(report.write_end(), duplicates + unknown);
    write_value(report.write_end(), missing);
    write_value(report.write_end(), wakes);
  });
  std::int64_t value = 0;
  if (!read_value(report.read_end(), value)) throw std::runtime_error("reader gone");
  auto writer = open_or_die(root, {.durability = spool::Durability::normal});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= messages; ++i) {
    if (!writer.send("w", std::to_string(i))) throw std::runtime_error("send failed");
  }
  const double sending =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::int64_t taken = 0, duplicates = 0, missing = 0, wakes = 0;
  if (!read_value(report.read_end(), taken) || !read_value(report.read_end(), duplicates) ||
      !read_value(report.read_end(), missing) || !read_value(report.read_end(), wakes)) {
    throw std::runtime_error("reader gone");
  }
  reap(reader);
  auto left = writer.pending_count();
  const std::int64_t left_count = left ? *left : -1;
  const bool once = taken == messages && duplicates == 0 && missing == 0 && left_count == 0;
  std::string row = fmt::format(
      "| {} messages sent at NORMAL in {:.2f} s while the reader loops wait-then-take | {} taken "
      "in {} wake-ups: {} twice, {} never, {} left pending | each exactly once ({}) |\n",
      grouped(messages), sending, grouped(static_cast<double>(taken)), wakes, duplicates, missing,
      left_count, verdict(once));
  if (!once) {
    std::fputs(row.c_str(), stdout);
    throw std::runtime_error("burst: a message was lost or handed out twice");
  }
  return row;
}

constexpr std::string_view kMeasureHeader = "| measure | result | target |\n| --- | --- | --- |\n";

// ---- the producer shared by pool and producers.

struct Sent {
  std::int64_t start_ns = 0;  // before the first send
  std::int64_t end_ns = 0;    // after the last
  std::int64_t busy = 0;      // sends refused as busy (after the whole busy timeout), retried
  std::vector<std::int64_t> latency_ns;  // each send, its retries included
};

// Sends `count` messages with bodies made by `body(i)`, i from 1, as fast as it can. A send
// refused as busy is tried again (at most 10 times for one message), since nothing was stored.
template <typename Body>
Sent send_all(spool::Spool& spool, int count, const Body& body) {
  Sent sent;
  sent.latency_ns.reserve(static_cast<std::size_t>(count));
  sent.start_ns = monotonic_ns();
  for (int i = 1; i <= count; ++i) {
    const std::string text = body(i);
    const std::int64_t t0 = monotonic_ns();
    for (int attempt = 0;; ++attempt) {
      auto id = spool.send("", text);  // no sender: the text drain_one hands out is the body
      if (id) break;
      if (!id.error().is_busy() || attempt >= 10) {
        throw std::runtime_error("send: " + id.error().describe());
      }
      ++sent.busy;
    }
    sent.latency_ns.push_back(monotonic_ns() - t0);
  }
  sent.end_ns = monotonic_ns();
  return sent;
}

// ---- pool: one producer, N consumers that drain one at a time and wait when there is none.

struct PoolRun {
  spool::Durability durability = spool::Durability::full;
  int consumers = 0;
  double delivered_per_s = 0;  // messages / (last take - first send); 0 with no consumer
  double sent_per_s = 0;       // the producer's messages / (last send - first send)
  double slowest_drain_ms = 0;
  std::int64_t slow_drains = 0;  // drain_one calls over 50 ms
  std::int64_t drains = 0;
  std::int64_t empty_drains = 0;
  std::int64_t wakes = 0;
  // Calls refused as busy (they met the lock for the whole busy timeout), then tried again.
  std::int64_t send_busy = 0;
  std::int64_t drain_busy = 0;
  std::int64_t wait_busy = 0;
  std::vector<std::int64_t> shares;
};

// What a consumer writes to its report file, before the ids it took.
enum ConsumerField : std::size_t {
  kLastTakeNs,
  kSlowestDrainNs,
  kSlowDrains,
  kDrains,
  kEmptyDrains,
  kWakes,
  kDrainBusy,
  kWaitBusy,
  kGaveUp,
  kConsumerFields
};

void consume(spool::Spool& spool, std::atomic<std::int64_t>& taken, int messages, const Pipe& stop,
             const std::filesystem::path& report) {
  std::vector<std::int64_t> out(kConsumerFields, 0);
  std::int64_t seen = taken.load();
  std::int64_t progress_ns = monotonic_ns();
  while (taken.load() < messages) {
    const std::int64_t t0 = monotonic_ns();
    auto got = spool.drain_one();
    const std::int64_t t1 = monotonic_ns();
    out[kSlowestDrainNs] = std::max(out[kSlowestDrainNs], t1 - t0);
    if (t1 - t0 > 50'000'000) ++out[kSlowDrains];
    ++out[kDrains];
    if (!got) {
      if (!got.error().is_busy()) throw std::runtime_error("drain_one: " + got.error().describe());
      ++out[kDrainBusy];
      continue;
    }
    if (*got) {
      out.push_back(parse_count(**got));
      out[kLastTakeNs] = t1;
      // Whoever takes the last one ends the others' waits: the stop pipe turns readable.
      if (taken.fetch_add(1) + 1 == messages) signal_ready(stop);
      continue;
    }
    ++out[kEmptyDrains];
    const std::int64_t now_taken = taken.load();
    if (now_taken >= messages) break;
    if (now_taken != seen) {
      seen = now_taken;
      progress_ns = t1;
    } else if (t1 - progress_ns > 20'000'000'000) {
      out[kGaveUp] = 1;  // 20 s without a message taken by anyone: the rest is lost
      break;
    }
    auto pending = spool.wait_pending(1s, stop.read_end());
    if (!pending) {
      if (!pending.error().is_busy()) {
        throw std::runtime_error("wait_pending: " + pending.error().describe());
      }
      ++out[kWaitBusy];
      continue;
    }
    if (*pending) {
      ++out[kWakes];
    } else if (readable(stop.read_end(), 0ms) && taken.load() < messages) {
      out[kGaveUp] = 1;  // stopped early: the producer failed
      break;
    }
  }
  write_report(report, out);
}

PoolRun run_pool(spool::Durability durability, int consumers, int messages) {
  const scratch::TempDir root = fresh_dir();
  { open_or_die(root.path()); }  // made before anyone races to make it
  const spool::SpoolOptions options{.durability = durability};
  const SharedCount taken;
  Pipe ready;
  Pipe go;
  Pipe stop;
  Children children;
  std::vector<pid_t> consumer_pids;
  for (int k = 0; k < consumers; ++k) {
    consumer_pids.push_back(children.start([&, k] {
      go.close_write();
      auto spool = open_or_die(root.path(), options);
      signal_ready(ready);
      consume(spool, *taken, messages, stop, root / fmt::format("consumer-{}", k));
    }));
  }
  const pid_t producer = children.start([&] {
    auto spool = open_or_die(root.path(), options);
    signal_ready(ready);
    wait_for_go(go);
    const Sent sent = send_all(spool, messages, [](int i) { return std::to_string(i); });
    write_report(root / "producer", {sent.start_ns, sent.end_ns, sent.busy});
  });
  await_ready(ready, consumers + 1);
  go.close_write();

  const bool produced = children.wait(producer);
  if (!produced) signal_ready(stop);  // the consumers stop waiting for the rest
  bool consumed = true;
  for (const pid_t pid : consumer_pids) consumed = children.wait(pid) && consumed;
  if (!produced || !consumed) {
    throw std::runtime_error(fmt::format("pool ({}, {} consumers): {} failed",
                                         durability_name(durability), consumers,
                                         produced ? "a consumer" : "the producer"));
  }

  PoolRun run;
  run.durability = durability;
  run.consumers = consumers;
  const auto sent = read_report(root / "producer");
  run.sent_per_s = messages / (static_cast<double>(sent.at(1) - sent.at(0)) / 1e9);
  run.send_busy = sent.at(2);
  std::vector<int> seen(static_cast<std::size_t>(messages) + 1, 0);
  std::int64_t unknown = 0, gave_up = 0, last_take_ns = 0;
  for (int k = 0; k < consumers; ++k) {
    const auto report = read_report(root / fmt::format("consumer-{}", k));
    if (report.size() < kConsumerFields) throw std::runtime_error("a consumer's report is short");
    last_take_ns = std::max(last_take_ns, report[kLastTakeNs]);
    run.slowest_drain_ms =
        std::max(run.slowest_drain_ms, static_cast<double>(report[kSlowestDrainNs]) / 1e6);
    run.slow_drains += report[kSlowDrains];
    run.drains += report[kDrains];
    run.empty_drains += report[kEmptyDrains];
    run.wakes += report[kWakes];
    run.drain_busy += report[kDrainBusy];
    run.wait_busy += report[kWaitBusy];
    gave_up += report[kGaveUp];
    run.shares.push_back(static_cast<std::int64_t>(report.size() - kConsumerFields));
    for (std::size_t i = kConsumerFields; i < report.size(); ++i) {
      const std::int64_t id = report[i];
      if (id < 1 || id > messages) {
        ++unknown;
      } else {
        ++seen[static_cast<std::size_t>(id)];
      }
    }
  }
  if (consumers > 0) {
    run.delivered_per_s = messages / (static_cast<double>(last_take_ns - sent.at(0)) / 1e9);
  }

  // Every message taken exactly once, and none left; with no consumer, all still pending.
  std::vector<int> missing, doubled;
  for (int id = 1; id <= messages; ++id) {
    const int n = seen[static_cast<std::size_t>(id)];
    if (consumers > 0 && n == 0) missing.push_back(id);
    if (n > 1) doubled.push_back(id);
  }
  auto check = open_or_die(root.path());
  auto left = check.pending_count();
  if (!left) throw std::runtime_error(left.error().describe());
  const std::int64_t want_left = consumers > 0 ? 0 : messages;
  if (!missing.empty() || !doubled.empty() || unknown != 0 || *left != want_left) {
    auto first = [](const std::vector<int>& ids) {
      std::string text;
      for (std::size_t i = 0; i < std::min<std::size_t>(ids.size(), 10); ++i) {
        text += fmt::format("{}{}", i == 0 ? "" : ", ", ids[i]);
      }
      return text;
    };
    throw std::runtime_error(fmt::format(
        "pool ({}, {} consumers): {} messages never taken (first: {}), {} taken more than once "
        "(first: {}), {} unknown bodies, {} left pending (expected {}); {} consumers gave up",
        durability_name(durability), consumers, missing.size(), first(missing), doubled.size(),
        first(doubled), unknown, *left, want_left, gave_up));
  }
  return run;
}

struct Options {
  int rounds = 0;  // 0: the mode's own default
  int messages = 10'000;
  std::vector<int> consumers{1, 2, 4, 8};
  std::vector<spool::Durability> durabilities{spool::Durability::normal, spool::Durability::full};
  int producers = 16;
  int sends = 300;
  int samples = 1000;
  int open_spools = 0;  // 0: the Watcher's default
};

double share_max_over_mean(const std::vector<std::int64_t>& shares) {
  if (shares.empty()) return 0;
  double sum = 0;
  for (const auto s : shares) sum += static_cast<double>(s);
  return static_cast<double>(*std::max_element(shares.begin(), shares.end())) /
         (sum / static_cast<double>(shares.size()));
}
double share_min_over_mean(const std::vector<std::int64_t>& shares) {
  if (shares.empty()) return 0;
  double sum = 0;
  for (const auto s : shares) sum += static_cast<double>(s);
  return static_cast<double>(*std::min_element(shares.begin(), shares.end())) /
         (sum / static_cast<double>(shares.size()));
}

std::string pool(const Options& o) {
  std::vector<int> counts{0};  // the producer alone
  counts.insert(counts.end(), o.consumers.begin(), o.consumers.end());
  std::map<std::pair<int, int>, std::vector<PoolRun>> runs;  // (durability, consumers)
  const auto started = std::chrono::steady_clock::now();
  for (int round = 1; round <= o.rounds; ++round) {
    for (const auto d : o.durabilities) {
      for (const int n : counts) {
        const PoolRun run = run_pool(d, n, o.messages);
        std::fprintf(
            stderr,
            "round %d/%d, %s, %d consumers: %.0f delivered/s, producer %.0f sends/s, "
            "slowest drain_one %.1f ms, refused as busy: %lld sends, %lld drains, %lld waits; "
            "%.0f s so far\n",
            round, o.rounds, durability_name(d), n, run.delivered_per_s, run.sent_per_s,
            run.slowest_drain_ms, static_cast<long long>(run.send_busy),
            static_cast<long long>(run.drain_busy), static_cast<long long>(run.wait_busy),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        runs[{static_cast<int>(d), n}].push_back(run);
      }
    }
  }

  std::string out = fmt::format(
      "One producer sends {} messages through a kept-open Spool as fast as it can; N consumer "
      "processes each loop drain_one until it finds nothing, then wait_pending, until all are "
      "taken. Medians (lowest–highest) of {} interleaved rounds; the slowest drain_one is the "
      "worst of every round.\n\n",
      grouped(o.messages), o.rounds);
  out +=
      "| durability | consumers | messages/s delivered | producer sends/s | producer against "
      "alone | slowest drain_one | drains over 50 ms | drain_one calls per message (of them "
      "empty) | shares, widest round | max/mean share "
      "| each taken once |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---|\n";
  struct Figures {
    double delivered = 0, sent = 0, alone = 0, slowest = 0, max_share = 0, min_share = 0;
  };
  std::map<std::pair<int, int>, Figures> figures;
  std::int64_t send_busy = 0, drain_busy = 0, wait_busy = 0;
  for (const auto d : o.durabilities) {
    const auto& alone_runs = runs[{static_cast<int>(d), 0}];
    std::vector<double> alone;
    for (const auto& r : alone_runs) alone.push_back(r.sent_per_s);
    const double alone_median = median(alone);
    for (const int n : counts) {
      const auto& rs = runs[{static_cast<int>(d), n}];
      std::vector<double> delivered, sent, calls, empty;
      double slowest = 0, widest = 0;
      std::int64_t slow = 0;
      const PoolRun* widest_run = &rs.front();
      std::vector<double> max_shares;
      for (const auto& r : rs) {
        delivered.push_back(r.delivered_per_s);
        calls.push_back(static_cast<double>(r.drains) / o.messages);
        empty.push_back(static_cast<double>(r.empty_drains) / o.messages);
        sent.push_back(r.sent_per_s);
        slowest = std::max(slowest, r.slowest_drain_ms);
        slow += r.slow_drains;
        send_busy += r.send_busy;
        drain_busy += r.drain_busy;
        wait_busy += r.wait_busy;
        max_shares.push_back(share_max_over_mean(r.shares));
        const double spread_of =
            share_max_over_mean(r.shares) /
            std::max(share_min_over_mean(r.shares), 1e-9);  // max/min: the widest round
        if (spread_of > widest) {
          widest = spread_of;
          widest_run = &r;
        }
      }
      Figures& f = figures[{static_cast<int>(d), n}];
      f.delivered = median(delivered);
      f.sent = median(sent);
      f.alone = alone_median;
      f.slowest = slowest;
      f.max_share = share_max_over_mean(widest_run->shares);
      f.min_share = share_min_over_mean(widest_run->shares);
      if (n == 0) {
        out += fmt::format(
            "| {} | 0 (producer alone) | — | {} | 1.00x | — | — | — | — | — | {} left "
            "pending, as sent |\n",
            durability_name(d), spread(sent), grouped(o.messages));
        continue;
      }
      std::string shares;
      for (const auto s : widest_run->shares) {
        shares += (shares.empty() ? "" : " / ") + grouped(static_cast<double>(s));
      }
      out += fmt::format(
          "| {} | {} | {} | {} | {:.2f}x | {} | {} | {:.2f} ({:.2f}) | {} (min/mean {:.2f}) | "
          "{:.2f} "
          "(median {:.2f}) | yes, none left ({}) |\n",
          durability_name(d), n, spread(delivered), spread(sent), f.sent / alone_median,
          duration_ms(slowest), slow, median(calls), median(empty), shares, f.min_share,
          f.max_share, median(max_shares), rounds_text(rs.size()));
    }
  }

  out += "\nTargets:\n\n";
  auto has = [&](spool::Durability d, int n) { return figures.contains({static_cast<int>(d), n}); };
  for (const auto d : o.durabilities) {
    const char* name = durability_name(d);
    if (has(d, 1) && has(d, 4)) {
      const auto& one = figures[{static_cast<int>(d), 1}];
      const auto& four = figures[{static_cast<int>(d), 4}];
      const double ratio = four.delivered / one.delivered;
      out += fmt::format(
          "- {}: messages/s with 4 consumers against 1: {:.2f}x ({} against {}; target ≥ 0.9x, "
          "{})\n",
          name, ratio, grouped(four.delivered), grouped(one.delivered), verdict(ratio >= 0.9));
    }
    if (has(d, 4)) {
      const auto& four = figures[{static_cast<int>(d), 4}];
      const double ratio = four.sent / four.alone;
      out += fmt::format(
          "- {}: the producer with 4 consumers against alone: {:.2f}x ({} against {} sends/s; "
          "target ≥ 0.7x, {})\n",
          name, ratio, grouped(four.sent), grouped(four.alone), verdict(ratio >= 0.7));
      out += fmt::format(
          "- {}: shares with 4 consumers, widest round: max {:.2f}x, min {:.2f}x of the mean "
          "(target: within 2x of the mean, {})\n",
          name, four.max_share, four.min_share,
          verdict(four.max_share <= 2.0 && four.min_share >= 0.5));
    }
    double slowest = 0;
    for (const int n : o.consumers) {
      slowest = std::max(slowest, figures[{static_cast<int>(d), n}].slowest);
    }
    out += fmt::format(
        "- {}: the slowest single drain_one, every row and round: {} (target ≤ 50 ms, {})\n", name,
        duration_ms(slowest), verdict(slowest <= 50));
  }
  out += fmt::format(
      "- every message taken exactly once and none left pending, in every run; calls that met "
      "the lock for the whole 5 s busy timeout (refused as busy, then tried again), over every "
      "run: {} sends, {} drain_one, {} wait_pending\n",
      send_busy, drain_busy, wait_busy);
  return out;
}

// ---- producers: many writers on one perch at once.

struct ProducersRun {
  double sent_per_s = 0;
  double p50_ms = 0, p99_ms = 0, worst_ms = 0;
  std::int64_t busy = 0;
};

ProducersRun run_producers(spool::Durability durability, int producers, int sends) {
  const scratch::TempDir root = fresh_dir();
  { open_or_die(root.path()); }
  const spool::SpoolOptions options{.durability = durability};
  Pipe ready;
  Pipe go;
  Children children;
  std::vector<pid_t> pids;
  for (int k = 0; k < producers; ++k) {
    pids.push_back(children.start([&, k] {
      auto spool = open_or_die(root.path(), options);
      signal_ready(ready);
      wait_for_go(go);
      Sent sent = send_all(spool, sends, [k](int i) { return fmt::format("{}:{}", k, i); });
      std::vector<std::int64_t> report{sent.start_ns, sent.end_ns, sent.busy};
      report.insert(report.end(), sent.latency_ns.begin(), sent.latency_ns.end());
      write_report(root / fmt::format("producer-{}", k), report);
    }));
  }
  await_ready(ready, producers);
  go.close_write();
  bool all = true;
  for (const pid_t pid : pids) all = children.wait(pid) && all;
  if (!all) {
    throw std::runtime_error(
        fmt::format("producers ({}): a producer failed", durability_name(durability)));
  }

  ProducersRun run;
  std::vector<double> ms;
  std::int64_t first = INT64_MAX, last = 0;
  for (int k = 0; k < producers; ++k) {
    const auto report = read_report(root / fmt::format("producer-{}", k));
    if (report.size() != 3 + static_cast<std::size_t>(sends)) {
      throw std::runtime_error("a producer's report is short");
    }
    first = std::min(first, report[0]);
    last = std::max(last, report[1]);
    run.busy += report[2];
    for (std::size_t i = 3; i < report.size(); ++i)
      ms.push_back(static_cast<double>(report[i]) / 1e6);
  }
  run.sent_per_s =
      static_cast<double>(producers) * sends / (static_cast<double>(last - first) / 1e9);
  run.p50_ms = percentile(ms, 0.50);
  run.p99_ms = percentile(ms, 0.99);
  run.worst_ms = percentile(ms, 1.0);

  // Every send stored once: each body "k:i" pending exactly once.
  auto check = open_or_die(root.path());
  auto pending = check.peek_all();
  if (!pending) throw std::runtime_error(pending.error().describe());
  std::map<std::string, int> bodies;
  for (const auto& m : *pending) ++bodies[m.body];
  std::int64_t missing = 0, doubled = 0;
  for (int k = 0; k < producers; ++k) {
    for (int i = 1; i <= sends; ++i) {
      const auto at = bodies.find(fmt::format("{}:{}", k, i));
      if (at == bodies.end()) {
        ++missing;
      } else if (at->second > 1) {
        ++doubled;
      }
    }
  }
  const auto want = static_cast<std::size_t>(producers) * static_cast<std::size_t>(sends);
  if (missing != 0 || doubled != 0 || pending->size() != want) {
    throw std::runtime_error(fmt::format(
        "producers ({}): {} sends not stored, {} stored more than once, {} pending (expected {})",
        durability_name(durability), missing, doubled, pending->size(), want));
  }
  return run;
}

std::string producers(const Options& o) {
  std::map<int, std::vector<ProducersRun>> runs;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 1; round <= o.rounds; ++round) {
    for (const auto d : o.durabilities) {
      const ProducersRun run = run_producers(d, o.producers, o.sends);
      std::fprintf(
          stderr,
          "round %d/%d, %s: %.0f sends/s, p50 %.3f ms, p99 %.2f ms, worst %.1f ms, %lld "
          "busy, %.0f s so far\n",
          round, o.rounds, durability_name(d), run.sent_per_s, run.p50_ms, run.p99_ms, run.worst_ms,
          static_cast<long long>(run.busy),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      runs[static_cast<int>(d)].push_back(run);
    }
  }
  std::string out = fmt::format(
      "{} producer processes, started together behind a barrier, each send {} messages through a "
      "kept-open Spool to one perch as fast as they can; per-send latency over all {} sends of a "
      "round (a send refused as busy is retried, its retries included). Medians (lowest–highest) "
      "of {} interleaved rounds; the worst send is the worst of every round.\n\n",
      o.producers, o.sends, grouped(o.producers * o.sends), o.rounds);
  out +=
      "| durability | producers × sends | sends/s, all together | send p50 | send p99 | worst send "
      "(each round) | refused as busy | each stored once |\n"
      "|---|---|---:|---:|---:|---:|---:|---|\n";
  std::string targets = "\nTargets:\n\n";
  for (const auto d : o.durabilities) {
    const auto& rs = runs[static_cast<int>(d)];
    std::vector<double> rate, p50, p99;
    double worst = 0;
    std::int64_t busy = 0;
    std::string each;
    for (const auto& r : rs) {
      rate.push_back(r.sent_per_s);
      p50.push_back(r.p50_ms);
      p99.push_back(r.p99_ms);
      worst = std::max(worst, r.worst_ms);
      busy += r.busy;
      each += (each.empty() ? "" : ", ") + duration_ms(r.worst_ms);
    }
    const auto [p99_lo, p99_hi] = std::minmax_element(p99.begin(), p99.end());
    out +=
        fmt::format("| {} | {} × {} | {} | {} | {} ({}–{}) | {} ({}) | {} | yes ({}) |\n",
                    durability_name(d), o.producers, o.sends, spread(rate),
                    duration_ms(median(p50)), duration_ms(median(p99)), duration_ms(*p99_lo),
                    duration_ms(*p99_hi), duration_ms(worst), each, busy, rounds_text(rs.size()));
    const double bound = d == spool::Durability::normal ? 50 : 100;
    targets += fmt::format(
        "- {}: the worst single send, every round: {} (target ≤ {:.0f} ms, {}); p99 {}, "
        "{} sends/s\n",
        durability_name(d), duration_ms(worst), bound, verdict(worst <= bound),
        duration_ms(median(p99)), grouped(median(rate)));
  }
  return out + targets;
}

// ---- watcher: one Watcher on many perches, beside a bare inotify watch of one directory.

std::string perch_name(int i) { return fmt::format("p{:04}", i); }

// "p0042" -> 42; -1 for a name not made by perch_name.
int perch_index(std::string_view name) {
  if (name.size() < 2 || name[0] != 'p') return -1;
  return static_cast<int>(parse_count(name.substr(1)));
}

spool::Spool open_perch(int i, const std::filesystem::path& root,
                        const spool::SpoolOptions& options = {}) {
  auto opened = spool::Spool::open(perch_name(i), root, options);
  if (!opened) throw std::runtime_error(opened.error().describe());
  return std::move(*opened);
}

// Makes the spools of perches 0 to count - 1 under `root` (at NORMAL: their making is not timed).
void make_perches(const std::filesystem::path& root, int count) {
  for (int i = 0; i < count; ++i) open_perch(i, root, {.durability = spool::Durability::normal});
}

// The process's open descriptors by kind, from /proc/self/fd.
struct FdCensus {
  std::int64_t inotify = 0;    // inotify instances
  std::int64_t watches = 0;    // watches in them (the "inotify wd:" lines of their fdinfo)
  std::int64_t eventfd = 0;    // eventfds
  std::int64_t spool_dir = 0;  // what is held under the root: perch directories,
  std::int64_t spool_db = 0;   // spool files,
  std::int64_t spool_wal = 0;  // its log
  std::int64_t spool_shm = 0;  // and the log's index
  std::int64_t other = 0;      // everything else (standard streams, pipes)
};
constexpr std::size_t kCensusFields = 8;

std::vector<std::int64_t> census_values(const FdCensus& c) {
  return {c.inotify,  c.watches,   c.eventfd,   c.spool_dir,
          c.spool_db, c.spool_wal, c.spool_shm, c.other};
}
FdCensus census_from(const std::vector<std::int64_t>& v, std::size_t at) {
  return {v.at(at),     v.at(at + 1), v.at(at + 2), v.at(at + 3),
          v.at(at + 4), v.at(at + 5), v.at(at + 6), v.at(at + 7)};
}

FdCensus count_fds(const std::filesystem::path& root) {
  const std::string under = std::filesystem::canonical(root).string() + "/";
  const std::string listing = fmt::format("/proc/{}/fd", ::getpid());
  FdCensus c;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec) continue;                 // closed since it was listed
    if (target == listing) continue;  // the listing's own descriptor
    if (target == "anon_inode:inotify") {
      ++c.inotify;
      std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
      for (std::string line; std::getline(info, line);) {
        if (line.starts_with("inotify wd:")) ++c.watches;
      }
    } else if (target == "anon_inode:[eventfd]") {
      ++c.eventfd;
    } else if (target.starts_with(under)) {
      if (target.ends_with("-wal")) {
        ++c.spool_wal;
      } else if (target.ends_with("-shm")) {
        ++c.spool_shm;
      } else if (target.ends_with("/" + std::string(spool::kSpoolFileName))) {
        ++c.spool_db;
      } else {
        ++c.spool_dir;
      }
    } else {
      ++c.other;
    }
  }
  if (ec) throw std::runtime_error("cannot list /proc/self/fd: " + ec.message());
  return c;
}

std::string census_text(const FdCensus& c) {
  return fmt::format(
      "{} inotify ({} watches), {} eventfd, {} under the spool root ({} directories, {} spool "
      "files, {} logs, {} indexes), {} other",
      c.inotify, c.watches, c.eventfd, c.spool_dir + c.spool_db + c.spool_wal + c.spool_shm,
      c.spool_dir, c.spool_db, c.spool_wal, c.spool_shm, c.other);
}

std::int64_t read_or_die(int fd, std::string_view who) {
  std::int64_t value = 0;
  if (!read_value(fd, value)) throw std::runtime_error(fmt::format("{} gone", who));
  return value;
}

// Takes everything pending on `perch` through a Spool opened for it, and gives the bodies.
std::vector<std::string> take_everything(const std::filesystem::path& root,
                                         std::string_view perch) {
  auto opened = spool::Spool::open(perch, root, {.create_missing = false});
  if (!opened) throw std::runtime_error(opened.error().describe());
  std::vector<std::string> bodies;
  auto taken = opened->take(spool::kTakeAll, [&](spool::PendingMessage& m, auto, auto) {
    bodies.push_back(std::move(m.body));
    return true;
  });
  if (!taken) throw std::runtime_error(taken.error().describe());
  return bodies;
}

spool::Watcher open_watcher(const spool::WatcherOptions& options = {}) {
  auto watcher = spool::Watcher::open(options);
  if (!watcher) throw std::runtime_error("Watcher::open: " + watcher.error().describe());
  return std::move(*watcher);
}

void fail_on_error(const std::vector<spool::ReadyPerch>& ready) {
  for (const auto& r : ready) {
    if (r.error) {
      throw std::runtime_error(
          fmt::format("the Watcher reports {} failed: {}", r.perch, r.error->describe()));
    }
  }
}

// What the watching process tells the parent, in this order, before the wake samples.
enum WatchField : std::size_t {
  kCensusBefore = 0,                            // no Watcher yet
  kCensusOpen = kCensusBefore + kCensusFields,  // a Watcher of nothing
  kCensusOne = kCensusOpen + kCensusFields,     // one perch added
  kCensusAll = kCensusOne + kCensusFields,      // every perch added, the set settled
  kAddFirstNs = kCensusAll + kCensusFields,     // the first 100 adds, together
  kAddLastNs,                                   // the last 100
  kAddAllNs,                                    // all of them
  kIdleWallNs,
  kIdleCpuNs,
  kWatchFields
};

struct WatchSetup {
  int perches = 1000;
  int samples = 1000;
  std::chrono::milliseconds idle_window{5000};
  std::chrono::milliseconds traced{3000};
  spool::Durability durability = spool::Durability::full;  // the writer's sends
  std::size_t open_spools = spool::WatcherOptions{}.open_spools;
};

// The watching process: one Watcher of every perch under `root`; it reports the descriptors and
// the idle cost to the parent on `to_parent`, stays silent in a wait while the parent traces it,
// and then answers the writer's sends: for each, the sample's body and when wait() returned with
// its perch, on `to_writer`, once the perch is no longer ready.
void watching(const std::filesystem::path& root, const WatchSetup& s, const Pipe& to_parent,
              const Pipe& from_parent, const Pipe& to_writer) {
  std::vector<std::int64_t> out;
  auto census = [&] {
    const auto values = census_values(count_fds(root));
    out.insert(out.end(), values.begin(), values.end());
  };
  census();
  auto watcher = open_watcher({.open_spools = s.open_spools});
  census();
  std::int64_t first = 0, last = 0;
  const std::int64_t all_start = monotonic_ns();
  for (int i = 0; i < s.perches; ++i) {
    const std::int64_t t0 = monotonic_ns();
    if (auto added = watcher.add(perch_name(i), root); !added) {
      throw std::runtime_error(fmt::format("add {}: {}", perch_name(i), added.error().describe()));
    }
    const std::int64_t took = monotonic_ns() - t0;
    if (i < 100) first += took;
    if (i >= s.perches - 100) last += took;
    if (i == 0) census();
  }
  const std::int64_t all_ns = monotonic_ns() - all_start;
  // The looks that the adds started settle; nothing is pending anywhere.
  auto settled = watcher.wait(1000ms);
  if (!settled) throw std::runtime_error(settled.error().describe());
  if (!settled->empty()) throw std::runtime_error("a perch is ready before anything was sent");
  census();
  out.push_back(first);
  out.push_back(last);
  out.push_back(all_ns);

  const double cpu_before = cpu_seconds();
  const std::int64_t idle_start = monotonic_ns();
  auto idle = watcher.wait(s.idle_window);
  const std::int64_t idle_wall = monotonic_ns() - idle_start;
  const double cpu = cpu_seconds() - cpu_before;
  if (!idle || !idle->empty()) throw std::runtime_error("the idle wait did not time out empty");
  out.push_back(idle_wall);
  out.push_back(static_cast<std::int64_t>(cpu * 1e9));
  for (const auto v : out) write_value(to_parent.write_end(), v);

  // The traced silence: the parent attaches strace once told, and detaches before this returns.
  auto traced = watcher.wait(s.traced + 2000ms);
  if (!traced || !traced->empty()) throw std::runtime_error("the traced wait did not time out");
  write_value(to_parent.write_end(), 0);
  read_or_die(from_parent.read_end(), "the parent");  // the writer starts

  for (int sample = 0; sample < s.samples; ++sample) {
    std::int64_t woke = -1, body = -1;
    std::set<std::string> drained;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (woke < 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) throw std::runtime_error(fmt::format("sample {}: no wake-up", sample));
      auto ready = watcher.wait(left);
      const std::int64_t now = monotonic_ns();
      if (!ready) throw std::runtime_error(ready.error().describe());
      fail_on_error(*ready);
      for (const auto& r : *ready) {
        for (const auto& b : take_everything(root, r.perch)) {
          if (woke >= 0) throw std::runtime_error("two messages where one was sent");
          woke = now;
          body = parse_count(b);
        }
        drained.insert(r.perch);
      }
    }
    // Level-triggered: a drained perch leaves the set at the Watcher's next look. The writer's
    // next send waits for that, so each wake-up is that of a perch that was not ready.
    const auto cleared_by = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      auto ready = watcher.ready();
      if (!ready) throw std::runtime_error(ready.error().describe());
      fail_on_error(*ready);
      if (std::none_of(ready->begin(), ready->end(),
                       [&](const spool::ReadyPerch& r) { return drained.contains(r.perch); })) {
        break;
      }
      if (std::chrono::steady_clock::now() > cleared_by) {
        throw std::runtime_error("a drained perch was still ready after 5 s");
      }
      std::this_thread::sleep_for(50us);
    }
    write_value(to_writer.write_end(), body);
    write_value(to_writer.write_end(), woke);
  }
}

// The floor's watching process: a bare inotify instance on one perch's directory. For each
// sample the writer says "armed?" once its Spool is open; this reads every event queued so far
// (its open's), answers, and then times the poll() that the send ends: the send's first write
// to the log. Then, on an engine connection of its own kept open on the spool, it reads the
// change counter (PRAGMA data_version) in a tight loop until the commit is visible, and times
// that too: the earliest a reader can know the message is there.
void bare_watching(const std::filesystem::path& dir, const Pipe& from_writer, const Pipe& to_writer,
                   const Pipe& ready) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) throw std::runtime_error("inotify_init1");
  if (::inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVE) < 0) {
    throw std::runtime_error("inotify_add_watch");
  }
  sqlite3* db = nullptr;
  const std::string file = (dir / spool::kSpoolFileName).string();
  if (::sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("the bare watch cannot open " + file);
  }
  sqlite3_stmt* version = nullptr;
  if (::sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &version, nullptr) != SQLITE_OK) {
    throw std::runtime_error(::sqlite3_errmsg(db));
  }
  auto data_version = [&] {
    if (::sqlite3_step(version) != SQLITE_ROW) throw std::runtime_error(::sqlite3_errmsg(db));
    const std::int64_t v = ::sqlite3_column_int64(version, 0);
    ::sqlite3_reset(version);
    return v;
  };
  auto drain = [fd] {
    alignas(inotify_event) char events[4096];
    while (::read(fd, events, sizeof events) > 0) {
    }
  };
  signal_ready(ready);
  for (;;) {
    const std::int64_t sample = read_or_die(from_writer.read_end(), "the writer");
    if (sample < 0) break;
    drain();
    const std::int64_t before = data_version();
    write_value(to_writer.write_end(), sample);
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 10'000) != 1) throw std::runtime_error("the bare watch: no wake-up");
    const std::int64_t woke = monotonic_ns();
    std::int64_t seen = woke;
    while (data_version() == before) {
      seen = monotonic_ns();
      if (seen - woke > 10'000'000'000) throw std::runtime_error("the bare watch: no commit");
    }
    write_value(to_writer.write_end(), woke);
    write_value(to_writer.write_end(), seen);
  }
  ::sqlite3_finalize(version);
  ::sqlite3_close(db);
  ::close(fd);
}

struct WakeFigures {
  std::vector<double> library_ms, floor_ms, floor_seen_ms;
  int floor_early = 0;  // the bare watch woke before the send was called: left out
};

// The writer: samples alternate between a random perch of the Watcher's and the floor's one
// perch. Each opens the perch's Spool (untimed), pauses 2 ms so that whatever the open stirred
// has settled, then times from just before send() to the watching process's wake.
void writing(const std::filesystem::path& watched_root, int perches,
             const std::filesystem::path& floor_root, int samples, spool::Durability durability,
             const Pipe& from_watcher, const Pipe& to_floor, const Pipe& from_floor,
             const std::filesystem::path& report) {
  std::mt19937 random(24);
  // Per sample: which side (0 library, 1 floor), nanoseconds to the wake, and (the floor) to the
  // commit seen.
  std::vector<std::int64_t> out;
  for (int i = 0; i < 2 * samples; ++i) {
    const bool floor = (i % 2 == 1);
    if (!floor) {
      const int perch = static_cast<int>(random() % static_cast<unsigned>(perches));
      auto spool =
          open_perch(perch, watched_root, {.durability = durability, .create_missing = false});
      std::this_thread::sleep_for(2ms);
      const std::int64_t t0 = monotonic_ns();
      if (!spool.send("w", std::to_string(i))) throw std::runtime_error("send failed");
      const std::int64_t body = read_or_die(from_watcher.read_end(), "the watching process");
      const std::int64_t woke = read_or_die(from_watcher.read_end(), "the watching process");
      if (body != i) {
        throw std::runtime_error(
            fmt::format("sent {} to {}, the Watcher's wake took {}", i, perch_name(perch), body));
      }
      out.push_back(0);
      out.push_back(woke - t0);
      out.push_back(woke - t0);
    } else {
      auto spool = open_or_die(floor_root, {.durability = durability, .create_missing = false});
      write_value(to_floor.write_end(), i);
      if (read_or_die(from_floor.read_end(), "the bare watch") != i) {
        throw std::runtime_error("the bare watch answered out of turn");
      }
      std::this_thread::sleep_for(2ms);
      const std::int64_t t0 = monotonic_ns();
      if (!spool.send("w", std::to_string(i))) throw std::runtime_error("send failed");
      const std::int64_t woke = read_or_die(from_floor.read_end(), "the bare watch");
      const std::int64_t seen = read_or_die(from_floor.read_end(), "the bare watch");
      out.push_back(1);
      out.push_back(woke - t0);
      out.push_back(seen - t0);
    }
  }
  write_value(to_floor.write_end(), -1);
  write_report(report, out);
}

std::string watched_many(const WatchSetup& s) {
  const scratch::TempDir watched = fresh_dir();
  const scratch::TempDir floor = fresh_dir();
  make_perches(watched.path(), s.perches);
  std::filesystem::path floor_dir;
  { floor_dir = open_or_die(floor.path()).file().parent_path(); }

  // Each process keeps the write ends it writes to and closes the others', so that a process
  // that fails ends its readers' reads (end of file) instead of leaving them blocked.
  Pipe to_parent, from_parent, watcher_to_writer, writer_to_floor, floor_to_writer, floor_ready;
  Children children;
  const pid_t watching_pid = children.start([&] {
    from_parent.close_write();
    writer_to_floor.close_write();
    floor_to_writer.close_write();
    floor_ready.close_write();
    watching(watched.path(), s, to_parent, from_parent, watcher_to_writer);
  });
  to_parent.close_write();
  const pid_t floor_pid = children.start([&] {
    from_parent.close_write();
    watcher_to_writer.close_write();
    writer_to_floor.close_write();
    bare_watching(floor_dir, writer_to_floor, floor_to_writer, floor_ready);
  });
  watcher_to_writer.close_write();
  floor_to_writer.close_write();
  floor_ready.close_write();

  std::vector<std::int64_t> w;
  for (std::size_t i = 0; i < kWatchFields; ++i) {
    // The adds and their settling come first: 120 s at most for all of it.
    if (i == 0 && !readable(to_parent.read_end(), 120s)) {
      throw std::runtime_error("the watching process did not report within 120 s");
    }
    w.push_back(read_or_die(to_parent.read_end(), "the watching process"));
  }
  await_ready(floor_ready, 1);

  // The traced silence. strace -f on a process attaches every thread it has.
  std::this_thread::sleep_for(300ms);
  const std::string trace = (watched.path() / "strace.txt").string();
  const std::string command =
      fmt::format("timeout -s INT {:.1f} strace -c -f -o {} -p {} 2>/dev/null",
                  static_cast<double>(s.traced.count()) / 1000.0, trace, watching_pid);
  std::error_code ec;
  const auto threads = std::distance(
      std::filesystem::directory_iterator(fmt::format("/proc/{}/task", watching_pid), ec),
      std::filesystem::directory_iterator());
  const int rc = std::system(command.c_str());
  read_or_die(to_parent.read_end(), "the watching process");
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  const std::string calls = syscall_counts(text.str());
  const bool traced = WIFEXITED(rc) && WEXITSTATUS(rc) == 124;

  write_value(from_parent.write_end(), 0);
  const std::filesystem::path report = floor.path() / "writer";
  const pid_t writer = children.start([&] {
    from_parent.close_write();
    writing(watched.path(), s.perches, floor.path(), s.samples, s.durability, watcher_to_writer,
            writer_to_floor, floor_to_writer, report);
  });
  writer_to_floor.close_write();
  // A process that failed: the others still running are killed as this throws.
  if (!children.wait(writer)) throw std::runtime_error("watcher: the writer failed");
  if (!children.wait(watching_pid)) {
    throw std::runtime_error("watcher: the Watcher's process failed");
  }
  if (!children.wait(floor_pid)) throw std::runtime_error("watcher: the bare watch failed");
  WakeFigures f;
  const auto samples = read_report(report);
  for (std::size_t i = 0; i + 2 < samples.size(); i += 3) {
    const bool is_floor = samples[i] == 1;
    const std::int64_t ns = samples[i + 1];
    if (ns < 0) {
      // The Watcher's wake carried the sample's own body, so it cannot come before the send;
      // the bare watch hears any event in the directory, and one left over would.
      if (!is_floor) throw std::runtime_error("watcher: a wake-up came before its send");
      ++f.floor_early;
      continue;
    }
    (is_floor ? f.floor_ms : f.library_ms).push_back(static_cast<double>(ns) / 1e6);
    if (is_floor) f.floor_seen_ms.push_back(static_cast<double>(samples[i + 2]) / 1e6);
  }

  const FdCensus before = census_from(w, kCensusBefore);
  const FdCensus opened = census_from(w, kCensusOpen);
  const FdCensus one = census_from(w, kCensusOne);
  const FdCensus all = census_from(w, kCensusAll);
  const double idle_wall = static_cast<double>(w[kIdleWallNs]) / 1e9;
  const double idle_cpu = static_cast<double>(w[kIdleCpuNs]) / 1e9;
  const double idle_share = 100.0 * idle_cpu / idle_wall;
  const auto system_fds = [](const FdCensus& c) { return c.inotify + c.eventfd; };
  std::string seen = calls;
  if (!traced) {
    seen = fmt::format("not measured: strace did not run (exit {})",
                       WIFEXITED(rc) ? WEXITSTATUS(rc) : -1);
  } else if (calls.empty()) {
    seen = "none";
  }
  const int n = s.perches;
  const auto kept = static_cast<std::int64_t>(s.open_spools);
  std::string out = fmt::format(
      "One process watches {} perches with one Watcher ({} spool connections kept open between "
      "looks{}); a writer process sends to one of them at a time.\n\n",
      grouped(n), s.open_spools,
      s.open_spools == spool::WatcherOptions{}.open_spools ? ", the default" : "");
  out += kMeasureHeader;
  out += fmt::format(
      "| descriptors before the Watcher | {} | — |\n"
      "| … a Watcher of nothing | {} | — |\n"
      "| … one perch added | {} | — |\n"
      "| … {} perches added, their looks settled | {} | one inotify instance and no more "
      "system descriptors than for one perch; spool files open at most the {} connections "
      "kept ({}) |\n",
      census_text(before), census_text(opened), census_text(one), grouped(n), census_text(all),
      kept,
      verdict(all.inotify == 1 && system_fds(all) == system_fds(one) && all.spool_db <= kept));
  out += fmt::format(
      "| adding them, {} `add()`s | {:.2f} s in all; the first 100 {:.0f} µs each, the last 100 "
      "{:.0f} µs each | — |\n",
      grouped(n), static_cast<double>(w[kAddAllNs]) / 1e9,
      static_cast<double>(w[kAddFirstNs]) / 1e3 / 100,
      static_cast<double>(w[kAddLastNs]) / 1e3 / 100);
  out += fmt::format(
      "| the process idle in `wait()`, {:.1f} s, every thread (getrusage) | {:.3f} ms of CPU, "
      "{:.4f}% of a core | under 0.01% ({}) |\n",
      idle_wall, idle_cpu * 1e3, idle_share, verdict(idle_share < 0.01));
  out += fmt::format(
      "| its system calls while nothing is sent, {:.0f} s of `strace -c -f -p`, every thread "
      "({}), every call | {} | none ({}) |\n\n",
      static_cast<double>(s.traced.count()) / 1000.0, threads, seen,
      traced ? verdict(calls.empty()) : "not measured");

  const double lp50 = percentile(f.library_ms, 0.50), lp99 = percentile(f.library_ms, 0.99);
  const double fp50 = percentile(f.floor_ms, 0.50), fp99 = percentile(f.floor_ms, 0.99);
  const double sp50 = percentile(f.floor_seen_ms, 0.50), sp99 = percentile(f.floor_seen_ms, 0.99);
  out += fmt::format(
      "Wake-up after a send from another process: from just before `send()` in the writer to "
      "`wait()` returning with that perch (both sides read CLOCK_MONOTONIC), {} samples a side, "
      "the two sides alternating. The floor is a bare inotify instance watching one perch's "
      "directory, woken through poll() by the send's first write to the log, and then the same "
      "process reading the engine's change counter (PRAGMA data_version) in a tight loop until "
      "the commit is visible. Each send is at {}, from a Spool the writer opened 2 ms "
      "before.\n\n",
      grouped(s.samples), durability_name(s.durability));
  out +=
      "| woken | p50 | p99 | max | library/floor p50, p99 (against the commit seen) | target "
      "|\n"
      "|---|---:|---:|---:|---:|---|\n";
  out += fmt::format(
      "| a Watcher of {} perches, a random one sent to | {} | {} | {} | {:.2f}, {:.2f} ({:.2f}, "
      "{:.2f}) | p50 ≤ 1 ms, p99 ≤ 10 ms ({}) |\n",
      grouped(n), duration_ms(lp50), duration_ms(lp99), duration_ms(percentile(f.library_ms, 1)),
      lp50 / fp50, lp99 / fp99, lp50 / sp50, lp99 / sp99, verdict(lp50 <= 1 && lp99 <= 10));
  out += fmt::format(
      "| floor: inotify + poll() on the one perch's directory{} | {} | {} | {} | — | — |\n",
      f.floor_early == 0 ? ""
                         : fmt::format(" ({} woke before their send, left out)", f.floor_early),
      duration_ms(fp50), duration_ms(fp99), duration_ms(percentile(f.floor_ms, 1)));
  out += fmt::format(
      "| floor: the same, then the commit seen (data_version read in a loop) | {} | {} | {} | — "
      "| — |\n",
      duration_ms(sp50), duration_ms(sp99), duration_ms(percentile(f.floor_seen_ms, 1)));
  return out;
}

// ---- the burst on many perches: writer processes, one reader of all of them.

enum class BurstReader { none, watcher, busy };

const char* reader_name(BurstReader how) {
  return how == BurstReader::watcher ? "Watcher"
         : how == BurstReader::busy  ? "busy loop"
                                     : "no reader";
}

struct ManyBurstRun {
  double delivered_per_s = 0;    // messages / (last take - first send); 0 with no reader
  double sent_per_s = 0;         // messages / (last send - first send), the writers together
  std::int64_t wakes = 0;        // wait() calls that returned perches
  std::int64_t takes = 0;        // take() calls
  std::int64_t empty_takes = 0;  // of them, those that found nothing
  double reader_cpu_s = 0;       // the reader's CPU time over the burst
  std::int64_t send_busy = 0;
};

enum BurstField : std::size_t {
  kBurstTaken,
  kBurstTwice,
  kBurstUnknown,
  kBurstMissing,
  kBurstWakes,
  kBurstTakes,
  kBurstEmpty,
  kBurstLastNs,
  kBurstGaveUp,
  kBurstCpuNs,  // the reader's CPU time (every thread) from its start to the last take
  kBurstFields
};

void burst_reader(BurstReader how, const std::filesystem::path& root, int perches, int messages,
                  const Pipe& ready, const std::filesystem::path& report) {
  const spool::SpoolOptions options{.durability = spool::Durability::normal,
                                    .create_missing = false};
  std::vector<spool::Spool> spools;
  for (int i = 0; i < perches; ++i) spools.push_back(open_perch(i, root, options));
  std::optional<spool::Watcher> watcher;
  if (how == BurstReader::watcher) {
    watcher = open_watcher();
    for (const auto& s : spools) {
      if (auto added = watcher->add(s); !added) throw std::runtime_error(added.error().describe());
    }
  }
  signal_ready(ready);
  const double cpu_start = cpu_seconds();
  std::vector<std::int64_t> out(kBurstFields, 0);
  std::vector<int> seen(static_cast<std::size_t>(messages), 0);
  auto take_from = [&](spool::Spool& s) {
    ++out[kBurstTakes];
    std::int64_t got = 0;
    auto taken = s.take(spool::kTakeAll, [&](spool::PendingMessage& m, auto, auto) {
      const auto id = parse_count(m.body);
      if (id < 0 || id >= messages) {
        ++out[kBurstUnknown];
      } else if (seen[static_cast<std::size_t>(id)]++ != 0) {
        ++out[kBurstTwice];
      }
      ++got;
      return true;
    });
    if (!taken) throw std::runtime_error("take: " + taken.error().describe());
    if (got == 0) ++out[kBurstEmpty];
    if (got > 0) out[kBurstLastNs] = monotonic_ns();
    out[kBurstTaken] += got;
    return got;
  };
  std::int64_t progress_ns = monotonic_ns();
  while (out[kBurstTaken] < messages) {
    if (how == BurstReader::watcher) {
      auto woken = watcher->wait(5s);
      if (!woken) throw std::runtime_error("wait: " + woken.error().describe());
      fail_on_error(*woken);
      if (woken->empty()) {
        out[kBurstGaveUp] = 1;  // five seconds without a wake-up: the rest is lost
        break;
      }
      ++out[kBurstWakes];
      for (const auto& r : *woken) {
        const int i = perch_index(r.perch);
        if (i < 0 || i >= perches) throw std::runtime_error("an unknown perch: " + r.perch);
        take_from(spools[static_cast<std::size_t>(i)]);
      }
    } else {
      std::int64_t got = 0;
      for (auto& s : spools) got += take_from(s);
      const std::int64_t now = monotonic_ns();
      if (got > 0) {
        progress_ns = now;
      } else if (now - progress_ns > 5'000'000'000) {
        out[kBurstGaveUp] = 1;
        break;
      }
    }
  }
  out[kBurstMissing] = std::count(seen.begin(), seen.end(), 0);
  out[kBurstCpuNs] = static_cast<std::int64_t>((cpu_seconds() - cpu_start) * 1e9);
  write_report(report, out);
}

ManyBurstRun run_many_burst(BurstReader how, int perches, int writers, int messages) {
  const scratch::TempDir root = fresh_dir();
  make_perches(root.path(), perches);
  Pipe ready, go;
  Children children;
  const int per_writer = messages / writers;
  std::vector<pid_t> writer_pids;
  for (int k = 0; k < writers; ++k) {
    writer_pids.push_back(children.start([&, k] {
      std::vector<spool::Spool> spools;
      for (int i = 0; i < perches; ++i) {
        spools.push_back(open_perch(
            i, root.path(), {.durability = spool::Durability::normal, .create_missing = false}));
      }
      signal_ready(ready);
      wait_for_go(go);
      std::int64_t busy = 0;
      const std::int64_t start = monotonic_ns();
      for (int m = k * per_writer; m < (k + 1) * per_writer; ++m) {
        auto& s = spools[static_cast<std::size_t>(m % perches)];
        for (int attempt = 0;; ++attempt) {
          auto id = s.send("", std::to_string(m));
          if (id) break;
          if (!id.error().is_busy() || attempt >= 10) {
            throw std::runtime_error("send: " + id.error().describe());
          }
          ++busy;
        }
      }
      write_report(root.path() / fmt::format("writer-{}", k), {start, monotonic_ns(), busy});
    }));
  }
  const std::filesystem::path reader_report = root.path() / "reader";
  std::optional<pid_t> reader;
  if (how != BurstReader::none) {
    reader = children.start([&] {
      go.close_write();  // the writers' barrier opens once the parent closes the last write end
      burst_reader(how, root.path(), perches, per_writer * writers, ready, reader_report);
    });
  }
  await_ready(ready, writers + (reader ? 1 : 0));
  go.close_write();
  bool wrote = true;
  for (const pid_t pid : writer_pids) wrote = children.wait(pid) && wrote;
  const bool read = !reader || children.wait(*reader);
  const char* name = reader_name(how);
  if (!wrote || !read) {
    throw std::runtime_error(fmt::format("burst on {} perches ({}): {} failed", perches, name,
                                         wrote ? "the reader" : "a writer"));
  }
  const int sent = per_writer * writers;
  ManyBurstRun run;
  std::int64_t first = INT64_MAX, last = 0;
  for (int k = 0; k < writers; ++k) {
    const auto w = read_report(root.path() / fmt::format("writer-{}", k));
    first = std::min(first, w.at(0));
    last = std::max(last, w.at(1));
    run.send_busy += w.at(2);
  }
  run.sent_per_s = sent / (static_cast<double>(last - first) / 1e9);
  std::int64_t left = 0;
  for (int i = 0; i < perches; ++i) {
    auto count = open_perch(i, root.path(), {.create_missing = false}).pending_count();
    if (!count) throw std::runtime_error(count.error().describe());
    left += *count;
  }
  if (!reader) {
    if (left != sent) {
      throw std::runtime_error(
          fmt::format("burst with no reader: {} pending, {} were sent", left, sent));
    }
    return run;
  }
  const auto r = read_report(reader_report);
  if (r.size() != kBurstFields) throw std::runtime_error("the reader's report is short");
  if (r[kBurstTaken] != sent || r[kBurstTwice] != 0 || r[kBurstUnknown] != 0 ||
      r[kBurstMissing] != 0 || left != 0) {
    throw std::runtime_error(fmt::format(
        "burst on {} perches ({}): {} taken of {}, {} taken twice, {} unknown bodies, {} never "
        "taken, {} left pending{}",
        perches, name, r[kBurstTaken], sent, r[kBurstTwice], r[kBurstUnknown], r[kBurstMissing],
        left, r[kBurstGaveUp] != 0 ? "; the reader gave up after 5 s without one" : ""));
  }
  run.delivered_per_s = sent / (static_cast<double>(r[kBurstLastNs] - first) / 1e9);
  run.wakes = r[kBurstWakes];
  run.takes = r[kBurstTakes];
  run.empty_takes = r[kBurstEmpty];
  run.reader_cpu_s = static_cast<double>(r[kBurstCpuNs]) / 1e9;
  return run;
}

std::string many_burst(int rounds, int perches, int writers, int messages) {
  const std::vector<BurstReader> kinds{BurstReader::none, BurstReader::watcher, BurstReader::busy};
  std::map<int, std::vector<ManyBurstRun>> runs;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 1; round <= rounds; ++round) {
    for (const auto how : kinds) {
      const ManyBurstRun run = run_many_burst(how, perches, writers, messages);
      std::fprintf(
          stderr,
          "burst round %d/%d, %s: %.0f delivered/s, %.0f sent/s, %lld wakes, "
          "%lld takes (%lld empty); %.0f s so far\n",
          round, rounds, reader_name(how), run.delivered_per_s, run.sent_per_s,
          static_cast<long long>(run.wakes), static_cast<long long>(run.takes),
          static_cast<long long>(run.empty_takes),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      runs[static_cast<int>(how)].push_back(run);
    }
  }
  auto column = [&](BurstReader how, auto field) {
    std::vector<double> v;
    for (const auto& r : runs[static_cast<int>(how)]) v.push_back(field(r));
    return v;
  };
  auto delivered = [](const ManyBurstRun& r) { return r.delivered_per_s; };
  auto sent = [](const ManyBurstRun& r) { return r.sent_per_s; };
  const double watcher_rate = median(column(BurstReader::watcher, delivered));
  const double busy_rate = median(column(BurstReader::busy, delivered));
  std::int64_t busy_sends = 0;
  for (const auto& [kind, rs] : runs) {
    for (const auto& r : rs) busy_sends += r.send_busy;
  }
  std::string out = fmt::format(
      "A burst: {} writer processes send {} messages together (behind a barrier), message m to "
      "perch m mod {}, at NORMAL through Spools kept open, as fast as they can, while one reader "
      "process takes them: either one Watcher loop that takes everything from each perch "
      "`wait()` returns, or, as the floor, a loop that takes from every perch in turn without "
      "waiting. Every body is counted: each must be taken exactly once and none left. Medians "
      "(lowest–highest) over {}, the three readers in turn in each.\n\n",
      writers, grouped(messages), perches, rounds_text(static_cast<std::size_t>(rounds)));
  out +=
      "| reader | messages/s delivered (first send to last take) | writers' sends/s | "
      "library/floor (time per message) | wake-ups | takes (of them empty) | the reader's CPU, ms "
      "| each taken once |\n"
      "|---|---:|---:|---:|---:|---:|---:|---|\n";
  auto calls = [&](BurstReader how, auto field) {
    return spread(
        column(how, [&](const ManyBurstRun& r) { return static_cast<double>(field(r)); }));
  };
  auto cpu_ms = [&](BurstReader how) {
    return spread(column(how, [](const ManyBurstRun& r) { return r.reader_cpu_s * 1e3; }));
  };
  out += fmt::format(
      "| none (the writers alone) | — | {} | — | — | — | — | {} left pending, as sent |\n",
      spread(column(BurstReader::none, sent)), grouped(messages));
  out += fmt::format(
      "| one Watcher of the {} perches | {} | {} | {:.2f} | {} | {} ({}) | {} | yes ({}) |\n",
      perches, spread(column(BurstReader::watcher, delivered)),
      spread(column(BurstReader::watcher, sent)), busy_rate / watcher_rate,
      calls(BurstReader::watcher, [](const auto& r) { return r.wakes; }),
      calls(BurstReader::watcher, [](const auto& r) { return r.takes; }),
      calls(BurstReader::watcher, [](const auto& r) { return r.empty_takes; }),
      cpu_ms(BurstReader::watcher), rounds_text(static_cast<std::size_t>(rounds)));
  out += fmt::format(
      "| floor: a busy loop of takes over the {} perches | {} | {} | — | — | {} ({}) | {} | yes "
      "({}) |\n",
      perches, spread(column(BurstReader::busy, delivered)),
      spread(column(BurstReader::busy, sent)),
      calls(BurstReader::busy, [](const auto& r) { return r.takes; }),
      calls(BurstReader::busy, [](const auto& r) { return r.empty_takes; }),
      cpu_ms(BurstReader::busy), rounds_text(static_cast<std::size_t>(rounds)));
  out += fmt::format(
      "\nSends refused as busy (the whole 5 s busy timeout, then tried again), every run: {}\n",
      busy_sends);
  return out;
}

std::string header(std::string_view what) {
  const std::time_t now = std::time(nullptr);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  return fmt::format("## perch-wait-bench {}, {}\n\n", what, when);
}

int positive(std::string_view text, std::string_view what) {
  const auto n = parse_count(text);
  if (n < 1 || n > 10'000'000) {
    throw std::invalid_argument(fmt::format("{} must be a positive count, not \"{}\"", what, text));
  }
  return static_cast<int>(n);
}

Options parse(const std::vector<std::string_view>& args) {
  Options o;
  for (const auto arg : args) {
    const auto eq = arg.find('=');
    const auto name = arg.substr(0, eq);
    const auto value = eq == std::string_view::npos ? std::string_view{} : arg.substr(eq + 1);
    auto list = [&](auto each) {
      for (std::size_t from = 0; from <= value.size();) {
        const auto comma = std::min(value.find(',', from), value.size());
        each(value.substr(from, comma - from));
        from = comma + 1;
      }
    };
    if (name == "--rounds") {
      o.rounds = positive(value, name);
    } else if (name == "--messages") {
      o.messages = positive(value, name);
    } else if (name == "--producers") {
      o.producers = positive(value, name);
    } else if (name == "--open-spools") {
      o.open_spools = positive(value, name);
    } else if (name == "--sends") {
      o.sends = positive(value, name);
    } else if (name == "--consumers") {
      o.consumers.clear();
      list([&](std::string_view v) { o.consumers.push_back(positive(v, name)); });
    } else if (name == "--durability") {
      o.durabilities.clear();
      list([&](std::string_view v) {
        if (v == "normal") {
          o.durabilities.push_back(spool::Durability::normal);
        } else if (v == "full") {
          o.durabilities.push_back(spool::Durability::full);
        } else {
          throw std::invalid_argument(fmt::format("unknown durability \"{}\"", v));
        }
      });
    } else if (eq == std::string_view::npos && parse_count(arg) > 0) {
      o.samples = std::max(10, positive(arg, "samples"));
    } else {
      throw std::invalid_argument(fmt::format("unknown argument \"{}\"", arg));
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string mode = "default";
  if (!args.empty() && parse_count(args.front()) < 0 && !args.front().starts_with("--")) {
    mode = std::string(args.front());
    args.erase(args.begin());
  }
  try {
    Options options = parse(args);
    const auto started = std::chrono::steady_clock::now();
    std::string out;
    if (mode == "default" || mode == "latency" || mode == "idle" || mode == "burst") {
      out =
          header(mode == "default" ? "(latency, idle, burst)" : mode) + std::string(kMeasureHeader);
      if (mode == "default" || mode == "latency") {
        out += latency(fresh_dir().path(), options.samples, false);
        out += latency(fresh_dir().path(), std::min(options.samples, 300), true);
      }
      if (mode == "default" || mode == "idle") out += idle(fresh_dir().path(), 4000ms);
      if (mode == "default" || mode == "burst") out += burst(fresh_dir().path(), 10'000);
    } else if (mode == "pool") {
      if (options.rounds == 0) options.rounds = 3;
      out = header("pool") + pool(options);
    } else if (mode == "watcher") {
      if (options.rounds == 0) options.rounds = 3;
      // One durability for the wake's sends: the first given (FULL unless --durability says).
      const auto durability =
          options.durabilities.size() == 1 ? options.durabilities.front() : spool::Durability::full;
      out = header("watcher") +
            watched_many({.samples = options.samples,
                          .durability = durability,
                          .open_spools = options.open_spools > 0
                                             ? static_cast<std::size_t>(options.open_spools)
                                             : spool::WatcherOptions{}.open_spools}) +
            "\n" + many_burst(options.rounds, 100, 4, options.messages);
    } else if (mode == "producers") {
      if (options.rounds == 0) options.rounds = 5;
      out = header("producers") + producers(options);
    } else {
      throw std::invalid_argument(fmt::format(
          "unknown mode \"{}\" (latency, idle, burst, pool, producers, watcher, or none for "
          "the first three)",
          mode));
    }
    fmt::print("{}\n(the whole run took {:.0f} s)\n", out,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "perch-wait-bench: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "perch-wait-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

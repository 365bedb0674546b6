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
//              messages to one perch: the latency of every send.
// pool and producers run their configurations in turn, round after round, and report medians.
// Each prints markdown table rows and the targets beside the figures. The bench fails (exit 1)
// only when the workload does: a message lost or handed out twice, a process failing.
//
// Usage: perch-wait-bench [samples]            latency, idle and burst (default 1000 samples)
//        perch-wait-bench latency [samples] | idle | burst
//        perch-wait-bench pool [--rounds=3] [--messages=10000] [--consumers=1,2,4,8]
//                              [--durability=normal,full]
//        perch-wait-bench producers [--rounds=5] [--producers=16] [--sends=300]
//                                   [--durability=normal,full]
// Spools are made under PERCH_BENCH_DIR when it is set, else the system's temporary directory;
// it must be local disk, since a tmpfs makes every commit's sync free.
#include <poll.h>
#include <signal.h>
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
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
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

scratch::TempDir fresh_dir() {
  const char* parent = std::getenv("PERCH_BENCH_DIR");
  auto made = scratch::TempDir::create("perch-wait-bench-", parent != nullptr
                                                                ? std::filesystem::path(parent)
                                                                : std::filesystem::path());
  if (!made) throw std::runtime_error(made.error().describe());
  return std::move(*made);
}

spool::Spool open_or_die(const std::filesystem::path& root, spool::SpoolOptions options = {}) {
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

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_ = fds[0];
    write_ = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  [[nodiscard]] int read_end() const { return read_; }
  [[nodiscard]] int write_end() const { return write_; }
  void close_read() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
  }
  void close_write() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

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
    } else if (mode == "producers") {
      if (options.rounds == 0) options.rounds = 5;
      out = header("producers") + producers(options);
    } else {
      throw std::invalid_argument(fmt::format(
          "unknown mode \"{}\" (latency, idle, burst, pool, producers, or none for the first "
          "three)",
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

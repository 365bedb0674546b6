// SPDX-License-Identifier: Apache-2.0
// perch-server-bench: a Spool on a PostgreSQL server beside its floor, the same statements run
// straight through libpq on one connection kept open per client (server_floor.hpp). Each mode
// prints markdown table rows (measure, result, floor, ratio, target):
//   wake     from send() returning in one process to wait_pending() returning true in another
//            (both read CLOCK_MONOTONIC); the floor's reader is a bare LISTEN woken by poll() on
//            its socket. Samples in blocks, the two sides alternating, each block with a reader
//            process of its own; then the same with 100 idle sessions listening on the channel
//            (held by a process that reads their notifications and does nothing else);
//   notify   64 connections sending to one perch for a few seconds: the library's sends (the
//            NOTIFY after the commit), and as floors the same statements with the NOTIFY after
//            the commit, inside the transaction, and with none; one session listens meanwhile;
//   drain    drain_one from 16 connections on one perch until it is empty: claims/s;
//   lease    lease(100) and the ack of the 100 from 16 connections: messages/s;
//   single   one message at a time through one Spool (send, then drain_one), beside the floor in
//            the same iterations; the same on a database with 1 000 000 delivered rows;
//   open     Spool::open (and its close) beside the floor's connect and open statements: p50.
// The throughput modes run library and floor in turn, round after round (the order alternating),
// on tables emptied before each run, and report medians over the rounds.
// The bench fails (exit 1) only when the workload does (a message lost or taken twice, a
// statement failing); a target not met is a figure. Exit 2 on a wrong argument.
//
// Usage: perch-server-bench [mode...] [--server=URI] [--samples=1000] [--rounds=3]
//                           [--seconds=3] [--messages=50000] [--lease-messages=200000]
//                           [--iterations=2000] [--history=1000000]
// Modes: wake notify drain lease single open (default: all, in that order). Without --server it
// starts a server of its own (initdb in a temporary directory under PERCH_BENCH_DIR, default
// /var/tmp, Unix socket only, fsync on) and removes it at the end. With --server, it makes and
// drops databases named perch_bench_* there.
#include <poll.h>
#include <sys/utsname.h>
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
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <perch/common/spool_handle.hpp>
#include "common/server/schema.hpp"
#include "pipe.hpp"
#include "server_floor.hpp"

namespace {

namespace spool = common::spool;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using perch_bench::Pipe;

// Both ends of a wake-up sample read this clock in different processes. CLOCK_MONOTONIC has one
// origin for the whole machine, so the two readings can be subtracted directly, and a change of
// the wall clock during the run does not disturb them.
std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // The braces widen tv_sec to 64 bits before the multiplication, so the product is computed in 64
  // bits whatever the width of time_t.
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- processes and pipes, as perch-wait-bench has them.

void write_value(int fd, std::int64_t value) {
  // Runs in child processes, which have nobody to report a broken pipe to except through their
  // exit status. A value of 8 bytes is below PIPE_BUF, so the pipe takes it whole or not at all,
  // and the reader never sees half of one.
  if (::write(fd, &value, sizeof value) != sizeof value) ::_exit(3);
}

// Reads one value, waiting up to `timeout`; false when none came (the process ended or hangs).
bool read_value(int fd, std::int64_t& value, std::chrono::milliseconds timeout = 30s) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // A timeout and a poll error both count as no value. In wake_block the parent keeps its own copy
  // of the write end open, so a reader that died does not show as end of file: this timeout is
  // what notices it.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  return ::read(fd, &value, sizeof value) == sizeof value;
}

// Forks and runs `body` in the new process, returning the pid in the parent alone. The body sees a
// copy of the caller's memory, so it may capture locals by reference, but what it writes to them
// stays in the child; results come back through a Pipe. The caller owes a reap() for the pid.
template <typename Body>
pid_t child(const Body& body) {
  // Text still buffered in stdout would be copied by the fork and printed by both processes.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The child leaves through _exit on both paths, so it does not unwind into the parent's code,
    // run its destructors or run its atexit handlers. An exception becomes exit status 1, which
    // reap() turns back into an exception in the parent.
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

// Waits for `pid`, killing it first when `kill` is set; throws unless it exited with 0.
void reap(pid_t pid, bool kill = false) {
  if (kill) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that was killed on purpose ends by a signal, so its status is not judged. Otherwise a
  // signal counts as a failure just as a nonzero exit does.
  if (!kill && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    throw std::runtime_error("a child process failed");
  }
}

// ---- figures.

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[at];
}
// With an even count this is the upper of the two middle values, not their mean: two rounds give
// index lround(0.5) = 1, the higher figure.
double median(const std::vector<double>& values) { return percentile(values, 0.5); }

// Rounds to a whole number and puts a space between groups of three digits, working from the right
// so that positions still to come are not shifted: 1000000 is cut at 4, then at 1, and becomes "1
// 000 000".
std::string grouped(double value) {
  std::string digits = fmt::format("{:.0f}", value);
  // The index is signed because it starts below zero for one or two digits and must then end the
  // loop at once; an unsigned one would wrap to a huge position.
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), " ");
  }
  return digits;
}

std::string ms_text(double ms) {
  if (ms >= 100) return fmt::format("{:.0f} ms", ms);
  if (ms >= 10) return fmt::format("{:.1f} ms", ms);
  if (ms >= 1) return fmt::format("{:.2f} ms", ms);
  return fmt::format("{:.3f} ms", ms);
}

// "median (lowest–highest)" over the rounds.
std::string spread(const std::vector<double>& values) {
  // A single round has no range to show, and this branch also keeps an empty vector from reaching
  // minmax_element, whose iterators would then not be dereferenceable.
  if (values.size() < 2) return grouped(median(values));
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return fmt::format("{} ({}–{})", grouped(median(values)), grouped(*lo), grouped(*hi));
}

// Used for the target column alone; a missed target changes the text and not the exit status.
const char* verdict(bool met) { return met ? "met" : "**not met**"; }

// The five cells follow the columns of kTableHeader, so a change to one needs the same change to
// the other. Measures that begin with two spaces are continuations of the row above them.
std::string row(std::string_view measure, std::string_view result, std::string_view floor,
                std::string_view ratio, std::string_view target) {
  return fmt::format("| {} | {} | {} | {} | {} |\n", measure, result, floor, ratio, target);
}

constexpr std::string_view kTableHeader =
    "| measure | result | floor | ratio | target |\n| --- | ---: | ---: | ---: | --- |\n";

// ---- options.

struct Options {
  // Left empty, it makes main start a server of its own.
  std::string server;
  int samples = 1000;
  int rounds = 3;
  // Length of one run in the notify mode. The drain and lease modes run until their messages are
  // used up instead.
  double seconds = 3;
  std::int64_t messages = 50'000;
  // Larger than `messages` because a lease step takes up to 100 at once: 200 000 messages are 2000
  // full batches shared by the clients.
  std::int64_t lease_messages = 200'000;
  int iterations = 2000;
  std::int64_t history = 1'000'000;
  // Run in the order given, and a mode named twice runs twice.
  std::vector<std::string> modes;
};

// Accepts a whole nonnegative decimal number and nothing else. from_chars reports text without
// digits and values that overflow, the end pointer catches trailing text such as "10s", and the
// last test catches a minus sign. An option given without "=value" arrives here as empty text and
// is refused too.
std::int64_t parse_count(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < 0) {
    throw std::invalid_argument(fmt::format("not a count: \"{}\"", text));
  }
  return value;
}

// Turns the arguments into Options, or throws std::invalid_argument, which main answers with exit
// 2. It runs before any server is started or database made, so a mistyped argument leaves nothing
// behind.
Options parse(int argc, char** argv) {
  Options o;
  // The transparent comparator std::less<> lets contains() take a string_view without building a
  // string for it.
  const std::set<std::string, std::less<>> modes = {"wake",  "notify", "drain",
                                                    "lease", "single", "open"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Without a "=", `eq` is npos and the key is the whole argument, since substr(0, npos) takes
    // everything.
    const auto eq = arg.find('=');
    const std::string_view key = arg.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : arg.substr(eq + 1);
    if (!arg.starts_with("--")) {
      if (!modes.contains(arg)) {
        throw std::invalid_argument(
            fmt::format("unknown mode \"{}\" (wake, notify, drain, lease, single, open)", arg));
      }
      o.modes.emplace_back(arg);
    } else if (key == "--server") {
      o.server = std::string(value);
    } else if (key == "--samples") {
      o.samples = static_cast<int>(parse_count(value));
    } else if (key == "--rounds") {
      o.rounds = static_cast<int>(parse_count(value));
    } else if (key == "--seconds") {
      o.seconds = static_cast<double>(parse_count(value));
    } else if (key == "--messages") {
      o.messages = parse_count(value);
    } else if (key == "--lease-messages") {
      o.lease_messages = parse_count(value);
    } else if (key == "--iterations") {
      o.iterations = static_cast<int>(parse_count(value));
    } else if (key == "--history") {
      o.history = parse_count(value);
    } else {
      throw std::invalid_argument(fmt::format("unknown option \"{}\"", arg));
    }
  }
  if (o.modes.empty()) o.modes.assign({"wake", "notify", "drain", "lease", "single", "open"});
  // Lower limits that keep the figures meaningful: at least one round to take a median of, and
  // enough samples for percentiles.
  if (o.rounds < 1 || o.samples < 10 || o.iterations < 1 || o.seconds < 1) {
    throw std::invalid_argument("--rounds, --iterations and --seconds at least 1, --samples 10");
  }
  return o;
}

// ---- the library's side.

spool::Spool open_spool(const std::string& uri, const std::string& perch,
                        const spool::SpoolOptions& options = {}) {
  auto opened = spool::Spool::open(perch, uri, options);
  // The library reports errors in its return value; from here on they are exceptions, so that a
  // failure inside a client thread or a child process takes the same path as a failing floor
  // statement.
  if (!opened) throw std::runtime_error("Spool::open: " + opened.error().describe());
  return std::move(*opened);
}

// Why the library cannot be measured on `uri`, or nothing when it can: each mode measures its
// floor alone then, so that the floors tell what the targets need before the library exists.
enum class Needs { open, wait, lease };
// Tries the operation a mode depends on, once, and returns the error's text if it fails. A wait
// that finds nothing, or a lease that yields no message, still counts as working. The perch used
// here is not one that a mode measures, so the attempt does not touch their messages.
std::optional<std::string> library_missing(const std::string& uri, Needs needs = Needs::open) {
  auto opened = spool::Spool::open("probe", uri);
  if (!opened) return opened.error().describe();
  if (needs == Needs::wait) {
    if (auto waited = opened->wait_pending(0ms); !waited) return waited.error().describe();
  }
  if (needs == Needs::lease) {
    if (auto leased = opened->lease(1, 1s); !leased) return leased.error().describe();
  }
  return std::nullopt;
}

// Fills the result cell for the library while the floor's figures in the same row are still
// printed.
std::string not_measured(const std::optional<std::string>& why) {
  return fmt::format("not measured ({})", why.value_or(""));
}

// ---- wake: a send's wake-up in another process.

enum class Side { library, floor };

// A process that keeps `count` sessions listening on the channel, reading what they are sent,
// until `stop` is closed.
pid_t start_idle_listeners(const std::string& uri, int count, Pipe& ready, Pipe& stop) {
  // The child opens its connections after the fork. A libpq connection must not be shared across
  // one, since both processes would then read and write the same socket.
  return child([&uri, count, &ready, &stop] {
    // The fork copied the write end as well. Were it kept here, the pipe would still have a writer
    // after the parent closed its own end, and the poll below would not see the hang-up that ends
    // this process.
    stop.close_write();
    std::vector<std::unique_ptr<bench::pg::Connection>> sessions;
    for (int i = 0; i < count; ++i) {
      sessions.push_back(std::make_unique<bench::pg::Connection>(uri));
      sessions.back()->exec(fmt::format("LISTEN {}", common::spool::server::schema::kChannel));
    }
    // Sent after the last LISTEN has succeeded, so the measured blocks start with all the sessions
    // in place. The value itself carries nothing.
    write_value(ready.write_end(), 0);
    std::vector<pollfd> fds;
    for (const auto& s : sessions)
      fds.push_back({.fd = s->socket(), .events = POLLIN, .revents = 0});
    // The pipe's entry goes last, so that entry i of the array belongs to session i and back() is
    // the stop signal.
    fds.push_back({.fd = stop.read_end(), .events = POLLIN, .revents = 0});
    for (;;) {
      if (::poll(fds.data(), fds.size(), 60'000) < 0) throw std::runtime_error("poll");
      // No data is ever written to this pipe. Closing its last write end raises POLLHUP, which
      // poll() reports whatever `events` asks for. Returning closes the sessions and lets child()
      // exit with 0.
      if (fds.back().revents != 0) return;
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (fds[i].revents == 0) continue;
        PGconn* conn = sessions[i]->get();
        // Input has to be consumed even though it is thrown away: unread bytes would leave the
        // socket readable and make the poll return at once, over and over, taking CPU time from
        // the side being measured.
        PQconsumeInput(conn);
        while (PGnotify* n = PQnotifies(conn)) PQfreemem(n);
      }
    }
  });
}

// One side's samples, collected over all its blocks. A sample counted in `before_return` is also
// in `ms`, as 0, so the two overlap.
struct WakeSamples {
  std::vector<double> ms;
  int before_return = 0;
};

// One block of `samples` wake-ups of `side`, with a reader process of its own.
void wake_block(Side side, const std::string& uri, int samples, WakeSamples& out) {
  const std::string perch = side == Side::library ? "wake_lib" : "wake_floor";
  Pipe to_writer;
  // Forked before the parent opens its own sending connection below, so no database connection is
  // carried over into the reader. The two processes then move in lockstep: one message, one
  // wake-up, one value back through the pipe, and only then the next message.
  const pid_t reader = child([&] {
    if (side == Side::library) {
      auto s = open_spool(uri, perch);
      // The first wait starts listening; it finds nothing yet.
      if (!s.wait_pending(0ms)) throw std::runtime_error("the first look failed");
      write_value(to_writer.write_end(), 0);
      for (int i = 0; i < samples; ++i) {
        auto pending = s.wait_pending(10s);
        // Read before the perch is emptied, so the sample ends at the wake-up and does not include
        // the claim.
        const std::int64_t woke = monotonic_ns();
        if (!pending) throw std::runtime_error(pending.error().describe());
        if (!*pending) throw std::runtime_error("no wake-up within 10 s");
        // Empties the perch, so that the next wait has nothing to find and really waits for the
        // next message. The bound keeps the loop from running on forever if messages kept coming.
        for (int k = 0; k < 1000; ++k) {
          auto got = s.drain_one();
          if (!got) throw std::runtime_error(got.error().describe());
          if (!*got) break;
        }
        // Reporting only after the drain matters: the writer sends again once it has this value,
        // and a message sent earlier could be claimed here and leave the next wait without its
        // wake-up.
        write_value(to_writer.write_end(), woke);
      }
      return;
    }
    bench::pg::Floor floor(uri, perch);
    bench::pg::Connection listener(uri);
    // The listener is a connection apart from the floor's own. LISTEN must be in force before the
    // ready value is written, because PostgreSQL does not deliver notifications sent before a
    // session was listening.
    listener.exec(fmt::format("LISTEN {}", common::spool::server::schema::kChannel));
    write_value(to_writer.write_end(), 0);
    for (int i = 0; i < samples; ++i) {
      bool heard = false;
      // One deadline for the whole sample, not one for each poll: notifications for other perches
      // wake the loop as well and must not extend the wait.
      const auto deadline = Clock::now() + 10s;
      while (!heard) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{.fd = listener.socket(), .events = POLLIN, .revents = 0};
        // The check for `left` comes first because a negative timeout would make poll() wait
        // without limit.
        if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
          throw std::runtime_error("no notification within 10 s");
        }
        PQconsumeInput(listener.get());
        while (PGnotify* n = PQnotifies(listener.get())) {
          // All perches share the one channel and the payload tells them apart. Earlier hits are
          // kept by the `heard ||`, and the inner loop goes on to the end so that no notification
          // stays queued for the next sample.
          heard = heard || perch == n->extra;
          PQfreemem(n);
        }
      }
      const std::int64_t woke = monotonic_ns();
      for (int k = 0; k < 1000 && floor.drain_one(); ++k) {
      }
      write_value(to_writer.write_end(), woke);
    }
  });
  std::int64_t value = 0;
  if (!read_value(to_writer.read_end(), value)) {
    // The reader may hang in a wait rather than have ended, so it is killed: a plain reap could
    // block.
    reap(reader, true);
    throw std::runtime_error("the reader did not start");
  }
  // Exactly one of the two is set, according to `side`, and the loop below chooses by which one it
  // is. The connection is made once, so a sample contains no connect.
  std::optional<spool::Spool> library;
  std::optional<bench::pg::Floor> floor;
  if (side == Side::library) {
    library.emplace(open_spool(uri, perch));
  } else {
    floor.emplace(uri, perch);
  }
  for (int i = 0; i < samples; ++i) {
    // A pause first, so the reader is idle in its wait when the message comes.
    std::this_thread::sleep_for(2ms);
    if (library) {
      auto sent = library->send("w", "x");
      if (!sent) throw std::runtime_error(sent.error().describe());
    } else {
      floor->send("w", "x");
    }
    // Taken after send() has returned, so the sample covers the delivery alone and not the commit
    // the sender waited for.
    const std::int64_t sent = monotonic_ns();
    if (!read_value(to_writer.read_end(), value)) {
      reap(reader, true);
      throw std::runtime_error("the reader gave up");
    }
    // The reader can wake while send() is still returning. If the send returns at 5.0 ms and the
    // reader woke at 4.8 ms, the difference of -0.2 ms is recorded as 0 and counted here; a
    // wake-up at 5.3 ms is recorded as 0.3 ms.
    if (value < sent) ++out.before_return;
    out.ms.push_back(static_cast<double>(std::max<std::int64_t>(value - sent, 0)) / 1e6);
  }
  reap(reader);
}

// Collects both sides in blocks and formats a single row from them. Called twice by wake(),
// without and with the idle sessions, on the same database and perches; `label` tells the two rows
// apart.
std::string wake_rows(const std::string& uri, const Options& o,
                      const std::optional<std::string>& missing, std::string_view label) {
  WakeSamples lib, flo;
  // At most 100 samples to a block. With 250 samples the blocks are 100, 100 and 50: `done` takes
  // the values 0, 100 and 200, and the last block gets what is left.
  const int block = std::min(o.samples, 100);
  for (int done = 0; done < o.samples; done += block) {
    const int n = std::min(block, o.samples - done);
    // The order alternates from block to block.
    const bool lib_first = (done / block) % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      // In an even block k = 0 is the library and k = 1 the floor; in an odd one it is the
      // reverse. A slow drift of the machine then falls on both sides about equally.
      const bool is_lib = (k == 0) == lib_first;
      if (is_lib && missing) continue;
      wake_block(is_lib ? Side::library : Side::floor, uri, n, is_lib ? lib : flo);
    }
  }
  const double f50 = percentile(flo.ms, 0.5), f99 = percentile(flo.ms, 0.99);
  const std::string floor_text = fmt::format("p50 {}, p99 {} ({} woke before send returned)",
                                             ms_text(f50), ms_text(f99), flo.before_return);
  const std::string measure = fmt::format(
      "send returned → `wait_pending` true in another process{}, {} samples", label, o.samples);
  if (missing) {
    return row(measure, not_measured(missing), floor_text, "—", "p50 ≤ 1 ms, p99 ≤ 10 ms");
  }
  const double l50 = percentile(lib.ms, 0.5), l99 = percentile(lib.ms, 0.99);
  return row(
      measure,
      fmt::format("p50 {}, p99 {}, max {} ({} woke before send returned, counted as 0)",
                  ms_text(l50), ms_text(l99), ms_text(percentile(lib.ms, 1.0)), lib.before_return),
      floor_text, fmt::format("{:.2f}, {:.2f}", l50 / f50, l99 / f99),
      fmt::format("p50 ≤ 1 ms, p99 ≤ 10 ms ({})", verdict(l50 <= 1 && l99 <= 10)));
}

// Needs the tables first, then the probe, then the two perches. The sides have a perch each, so
// that neither can wake or drain the other's reader.
std::string wake(const std::string& server_uri, const Options& o) {
  const std::string uri = bench::pg::fresh_database(server_uri, "perch_bench_wake");
  bench::pg::make_tables(uri);
  const auto missing = library_missing(uri, Needs::wait);
  bench::pg::add_perch(uri, "wake_lib");
  bench::pg::add_perch(uri, "wake_floor");
  std::string out = wake_rows(uri, o, missing, "");
  {
    Pipe ready, stop;
    const pid_t idlers = start_idle_listeners(uri, 100, ready, stop);
    // This end belongs to the child. The parent keeps the write end, whose closing below is the
    // signal to stop.
    stop.close_read();
    std::int64_t value = 0;
    // Given longer than the default, since the child opens 100 connections one after the other
    // before it answers.
    if (!read_value(ready.read_end(), value, 60s)) {
      reap(idlers, true);
      throw std::runtime_error("the idle listeners did not start");
    }
    try {
      out += wake_rows(uri, o, missing, ", 100 idle sessions listening on the channel");
    } catch (...) {
      // Killed rather than asked to stop, so that the error at hand is passed on without depending
      // on that process ending well.
      reap(idlers, true);
      throw;
    }
    // By now the readers forked while this pipe was open have been reaped, and their copies of the
    // write end went with them, so this close is the last one and the idle process sees the
    // hang-up. Its sessions must be gone before the database is dropped: PostgreSQL refuses a
    // plain DROP DATABASE while others are connected.
    stop.close_write();
    reap(idlers);
  }
  bench::pg::drop_database(server_uri, "perch_bench_wake");
  return out;
}

// ---- many clients at once.

struct Run {
  std::int64_t done = 0;
  double seconds = 0;
  // A run of no length gives 0 rather than a division by zero.
  double per_second() const { return seconds > 0 ? static_cast<double>(done) / seconds : 0; }
};

// `clients` threads, each making its own client with `make` and then calling `step` on it
// until `step` says it is done (returns 0) or `seconds` (when positive) have passed since they
// all started together. `step` returns the messages it handled. Wall time from the start to the
// last thread's end.
template <typename Client>
Run run_clients(int clients, double seconds, const std::function<Client()>& make,
                const std::function<std::int64_t(Client&)>& step) {
  // Two latches make the common start. `ready` is counted down by each thread once its client is
  // made, so connecting is left out of the measured time; `go` holds them all until `start` has
  // been written. The threads read `start` without a lock, which is sound because the latch orders
  // that write before their reads.
  std::latch ready(clients);
  std::latch go(1);
  std::atomic<std::int64_t> done{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex failure_lock;
  Clock::time_point start;
  std::vector<std::thread> threads;
  // One slot for each thread, sized in advance, so the threads write without a lock and the vector
  // does not move.
  std::vector<Clock::time_point> ends(static_cast<std::size_t>(clients));
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::optional<Client> client;
      try {
        // Each client is built and destroyed in the thread that uses it, so no connection is
        // shared between threads.
        client.emplace(make());
      } catch (const std::exception& e) {
        const std::lock_guard lock(failure_lock);
        failure = e.what();
        failed = true;
      }
      // Counted down after a failure too; otherwise ready.wait() below would block forever. A
      // thread without a client then passes the loop and ends.
      ready.count_down();
      go.wait();
      std::int64_t mine = 0;
      try {
        // The deadline is checked between steps, so a step begun before it runs to its end and is
        // counted along with its time. Without a time limit, an hour stands in as an upper bound
        // for a run that should end by itself.
        const auto deadline =
            start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(seconds > 0 ? seconds : 3600.0));
        // `failed` is shared, so one client's error also stops the others after their current
        // step.
        while (client && !failed && Clock::now() < deadline) {
          const auto n = step(*client);
          if (n == 0) break;
          mine += n;
        }
      } catch (const std::exception& e) {
        const std::lock_guard lock(failure_lock);
        failure = e.what();
        failed = true;
      }
      // Noted before the client is destroyed at the end of the lambda, so closing connections is
      // not part of the run.
      ends[static_cast<std::size_t>(c)] = Clock::now();
      // Added once for each thread: counting every step in the shared atomic would make the
      // clients contend for it while being measured.
      done += mine;
    });
  }
  ready.wait();
  start = Clock::now();
  go.count_down();
  for (auto& t : threads) t.join();
  // The threads have been joined, so `failure` can be read without its lock. If several clients
  // failed, the text is that of the last one to write it.
  if (failed) throw std::runtime_error(failure);
  // The rate covers the time to the slowest client. If 16 clients handle 50 000 messages and the
  // last ends after 5 s, the result is 10 000/s even if the others ended earlier.
  const auto last = *std::max_element(ends.begin(), ends.end());
  return {done.load(), std::chrono::duration<double>(last - start).count()};
}

// One session listening and reading meanwhile, as a waiting reader would.
class Listening {
 public:
  // LISTEN is done before the constructor returns, so sends begun afterwards are heard. After that
  // the connection belongs to the thread; the other members it shares with the owner are atomics.
  explicit Listening(const std::string& uri) : conn_(uri) {
    conn_.exec(fmt::format("LISTEN {}", common::spool::server::schema::kChannel));
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{.fd = conn_.socket(), .events = POLLIN, .revents = 0};
        // The 50 ms limit is there for `stop_`: with no traffic the thread still looks at it about
        // 20 times a second, which bounds how long the destructor waits.
        if (::poll(&p, 1, 50) > 0) {
          PQconsumeInput(conn_.get());
          while (PGnotify* n = PQnotifies(conn_.get())) {
            // Counts every notification on the channel without looking at its perch.
            ++heard_;
            PQfreemem(n);
          }
        }
      }
    });
  }
  // The thread holds `this`, so the object must stay at one address.
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  ~Listening() {
    // The join has to happen here, while the connection still exists: members are destroyed after
    // this body, and destroying a thread that is still joinable ends the program.
    stop_ = true;
    thread_.join();
  }
  std::int64_t heard() const { return heard_; }

 private:
  bench::pg::Connection conn_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> heard_{0};
  std::thread thread_;
};

// Uses a fresh connection for each count, so it is independent of the clients and sees what has
// been committed. The query must give one integer.
std::int64_t count_of(const std::string& uri, const std::string& sql) {
  bench::pg::Connection conn(uri);
  return std::stoll(conn.scalar(sql));
}

// Runs five variants of the same send load in turn and compares their median rates. Nothing drains
// during the runs, which lets the number of stored rows prove the number of sends.
std::string notify(const std::string& server_uri, const Options& o) {
  const std::string uri = bench::pg::fresh_database(server_uri, "perch_bench_notify");
  bench::pg::make_tables(uri);
  const auto missing = library_missing(uri);
  bench::pg::add_perch(uri, "n");
  constexpr int kClients = 64;
  using Notify = bench::pg::Floor::Notify;
  // The values index the vectors below; kVariants is their number and not a variant.
  enum Variant { kLibrary, kAfter, kInside, kNone, kUnsynced, kVariants };
  std::vector<std::vector<double>> rates(kVariants);
  std::vector<std::int64_t> heard(kVariants, 0), sends(kVariants, 0);
  for (int round = 0; round < o.rounds; ++round) {
    for (int k = 0; k < kVariants; ++k) {
      // Each round starts with another variant, so that none always runs first.
      const int v = (k + round) % kVariants;
      if (v == kLibrary && missing) continue;
      bench::pg::empty_messages(uri);
      Run run;
      std::int64_t heard_now = 0;
      {
        // Its scope ends before the rows are counted, so the listening session is closed by then.
        // The listener is present for the variant without any NOTIFY as well, to keep the
        // conditions equal.
        const Listening listening(uri);
        if (v == kLibrary) {
          run = run_clients<spool::Spool>(
              kClients, o.seconds, [&] { return open_spool(uri, "n"); },
              [](spool::Spool& s) -> std::int64_t {
                auto sent = s.send("w", "body");
                if (!sent) throw std::runtime_error(sent.error().describe());
                // One message for each step. As this is never 0, the run ends by time alone.
                return 1;
              });
        } else {
          const Notify mode = v == kAfter    ? Notify::after_commit
                              : v == kInside ? Notify::inside
                              : v == kNone   ? Notify::none
                                             : Notify::after_commit_unsynced;
          run = run_clients<bench::pg::Floor>(
              kClients, o.seconds, [&] { return bench::pg::Floor(uri, "n"); },
              [mode](bench::pg::Floor& f) -> std::int64_t {
                f.send("w", "body", mode);
                return 1;
              });
        }
        // Let the last notifications arrive before the listener is counted.
        std::this_thread::sleep_for(200ms);
        heard_now = listening.heard();
      }
      // The table was emptied before the run, so it must now hold one row for each send that
      // returned; any other number means a message was lost or stored twice, and the bench fails.
      const auto stored = count_of(uri, "SELECT count(*) FROM perch_pending");
      if (stored != run.done) {
        throw std::runtime_error(
            fmt::format("notify: {} sends returned, {} rows stored", run.done, stored));
      }
      rates[static_cast<std::size_t>(v)].push_back(run.per_second());
      heard[static_cast<std::size_t>(v)] += heard_now;
      sends[static_cast<std::size_t>(v)] += run.done;
    }
  }
  bench::pg::drop_database(server_uri, "perch_bench_notify");
  const double after = median(rates[kAfter]);
  const double inside = median(rates[kInside]);
  const double none = median(rates[kNone]);
  const std::string m = fmt::format(
      "sends/s, {} connections on one perch, {} s a run, {} rounds, one session listening (it "
      "heard {} of the floor's {} sends with the NOTIFY after the commit{})",
      kClients, o.seconds, o.rounds, grouped(static_cast<double>(heard[kAfter])),
      grouped(static_cast<double>(sends[kAfter])),
      missing
          ? std::string()
          : fmt::format(", {} of the library's {}", grouped(static_cast<double>(heard[kLibrary])),
                        grouped(static_cast<double>(sends[kLibrary]))));
  std::string out;
  // With the library missing, rates[kLibrary] is empty and its median would be 0, so the rows that
  // compare against it are replaced by one that shows the floor.
  if (missing) {
    out += row(m + ": the library (NOTIFY after the commit)", not_measured(missing),
               spread(rates[kAfter]) + " (NOTIFY after the commit)", "—",
               "≥ 3x NOTIFY inside, within 1.3x of no NOTIFY");
  } else {
    const double lib = median(rates[kLibrary]);
    out += row(m + ": the library (NOTIFY after the commit)", spread(rates[kLibrary]),
               spread(rates[kAfter]) + " (the same statements)", fmt::format("{:.2f}", lib / after),
               "—");
    out += row("  against the NOTIFY inside the sending transaction", spread(rates[kLibrary]),
               spread(rates[kInside]), fmt::format("{:.2f}x", lib / inside),
               fmt::format("≥ 3x ({})", verdict(lib >= 3 * inside)));
    // The ratio is turned round here, to say how much slower the library is: 1300 sends/s without
    // a NOTIFY against 1000 from the library is 1.30x, just within the target.
    out += row("  against sends without any NOTIFY", spread(rates[kLibrary]), spread(rates[kNone]),
               fmt::format("{:.2f}x slower", none / lib),
               fmt::format("within 1.3x ({})", verdict(none <= 1.3 * lib)));
  }
  out += row("  floor alone: NOTIFY after the commit against inside the transaction",
             grouped(after), grouped(inside), fmt::format("{:.2f}x", after / inside), "—");
  out += row("  floor alone: NOTIFY after the commit against none", grouped(after), grouped(none),
             fmt::format("{:.2f}x slower", none / after), "—");
  const double unsynced = median(rates[kUnsynced]);
  out += row(fmt::format("  floor alone: NOTIFY after the commit in a transaction of its own that "
                         "does not wait for its sync (heard {} of {}), against none",
                         grouped(static_cast<double>(heard[kUnsynced])),
                         grouped(static_cast<double>(sends[kUnsynced]))),
             spread(rates[kUnsynced]), grouped(none),
             fmt::format("{:.2f}x slower", none / unsynced), "—");
  return out;
}

// Checks that every one of `messages` of `perch` was delivered once and none is left.
void check_delivered(const std::string& uri, const std::string& perch, std::int64_t messages,
                     std::string_view what) {
  const auto delivered = count_of(
      uri, fmt::format("SELECT count(DISTINCT id) FROM perch_delivered WHERE perch = '{}'", perch));
  const auto rows =
      count_of(uri, fmt::format("SELECT count(*) FROM perch_delivered WHERE perch = '{}'", perch));
  const auto left =
      count_of(uri, fmt::format("SELECT count(*) FROM perch_pending WHERE perch = '{}'", perch));
  // The three counts tell the failures apart. A message delivered twice gives more rows than
  // distinct ids, for instance 50 001 rows for 50 000 ids; a lost one gives too few ids; one not
  // handed out is still pending.
  if (delivered != messages || rows != messages || left != 0) {
    throw std::runtime_error(fmt::format("{}: {} delivered ({} rows) of {}, {} left", what,
                                         delivered, rows, messages, left));
  }
}

// Library and floor in turn, `rounds` times, each run on `messages` fresh messages from
// `clients` threads; medians of messages/s.
struct Paired {
  std::vector<double> library, floor;
};

// The common frame of the drain and lease modes. The steps must return how many messages they
// handled and 0 once they find none, since that is what ends a client here. With `has_library`
// false the library's vector stays empty.
Paired paired_runs(const std::string& uri, const Options& o, bool has_library,
                   std::int64_t messages, int clients,
                   const std::function<std::int64_t(spool::Spool&)>& library_step,
                   const std::function<std::int64_t(bench::pg::Floor&)>& floor_step,
                   std::string_view what) {
  Paired out;
  for (int round = 0; round < o.rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      // Even rounds start with the library and odd ones with the floor.
      const bool is_lib = (k == 0) == (round % 2 == 0);
      if (is_lib && !has_library) continue;
      // Both sides start from the same state: no rows left by the run before, and `messages` new
      // ones on the perch "q".
      bench::pg::empty_messages(uri);
      bench::pg::fill_pending(uri, "q", messages);
      Run run;
      if (is_lib) {
        run = run_clients<spool::Spool>(
            clients, 0, [&] { return open_spool(uri, "q"); }, library_step);
      } else {
        run = run_clients<bench::pg::Floor>(
            clients, 0, [&] { return bench::pg::Floor(uri, "q"); }, floor_step);
      }
      // This compares what the clients say they took with what was put in; check_delivered then
      // compares it with what the tables say. Both are needed, as a client could be handed a
      // message that the tables do not record.
      if (run.done != messages) {
        throw std::runtime_error(fmt::format("{}: {} of {} handed out", what, run.done, messages));
      }
      check_delivered(uri, "q", messages, what);
      (is_lib ? out.library : out.floor).push_back(run.per_second());
    }
  }
  return out;
}

// Each step claims a single message, so the rate is that of claims under contention among 16
// connections.
std::string drain(const std::string& server_uri, const Options& o) {
  const std::string uri = bench::pg::fresh_database(server_uri, "perch_bench_drain");
  bench::pg::make_tables(uri);
  const auto missing = library_missing(uri);
  bench::pg::add_perch(uri, "q");
  const auto p = paired_runs(
      uri, o, !missing, o.messages, 16,
      [](spool::Spool& s) -> std::int64_t {
        auto got = s.drain_one();
        if (!got) throw std::runtime_error(got.error().describe());
        return *got ? 1 : 0;
      },
      [](bench::pg::Floor& f) -> std::int64_t { return f.drain_one() ? 1 : 0; }, "drain_one");
  bench::pg::drop_database(server_uri, "perch_bench_drain");
  const std::string m =
      fmt::format("`drain_one` claims/s, 16 connections on one perch, {} messages a run, {} rounds",
                  grouped(static_cast<double>(o.messages)), o.rounds);
  const double f = median(p.floor);
  if (missing) {
    // Without the library there is no ratio to judge, so the verdict is on whether the floor
    // itself reaches the fixed part of the target.
    return row(m, not_measured(missing), spread(p.floor), "—",
               fmt::format("≥ 7 400/s and ≥ 1.0x the floor (the floor: {})", verdict(f >= 7400)));
  }
  const double l = median(p.library);
  return row(m, spread(p.library), spread(p.floor), fmt::format("{:.2f}", l / f),
             fmt::format("≥ 7 400/s and ≥ 1.0x ({})", verdict(l >= 7400 && l >= f)));
}

std::string lease(const std::string& server_uri, const Options& o) {
  const std::string uri = bench::pg::fresh_database(server_uri, "perch_bench_lease");
  bench::pg::make_tables(uri);
  const auto missing = library_missing(uri, Needs::lease);
  bench::pg::add_perch(uri, "q");
  const auto p = paired_runs(
      uri, o, !missing, o.lease_messages, 16,
      [](spool::Spool& s) -> std::int64_t {
        // A lease may bring fewer than 100, above all near the end, so the amount counted is the
        // number of tokens and not 100.
        auto leased = s.lease(100, 60s);
        if (!leased) throw std::runtime_error(leased.error().describe());
        if (leased->empty()) return 0;
        std::vector<spool::LeaseToken> tokens;
        tokens.reserve(leased->size());
        for (const auto& m : *leased) tokens.push_back(m.token);
        auto acked = s.ack(tokens);
        if (!acked) throw std::runtime_error(acked.error().describe());
        // Reached after the ack has succeeded, so a message counts once it has been both leased
        // and acknowledged. A failed ack fails the run.
        return static_cast<std::int64_t>(tokens.size());
      },
      [](bench::pg::Floor& f) -> std::int64_t {
        const auto tokens = f.lease(100, 60s);
        if (tokens.empty()) return 0;
        f.ack(tokens);
        return static_cast<std::int64_t>(tokens.size());
      },
      "lease");
  bench::pg::drop_database(server_uri, "perch_bench_lease");
  const std::string m = fmt::format(
      "`lease(100)` + `ack` messages/s, 16 connections on one perch, {} messages a run, {} rounds",
      grouped(static_cast<double>(o.lease_messages)), o.rounds);
  const double f = median(p.floor);
  if (missing) {
    return row(m, not_measured(missing), spread(p.floor), "—",
               fmt::format("≥ 46 000/s (the floor: {})", verdict(f >= 46'000)));
  }
  const double l = median(p.library);
  return row(m, spread(p.library), spread(p.floor), fmt::format("{:.2f}", l / f),
             fmt::format("≥ 46 000/s ({})", verdict(l >= 46'000)));
}

// ---- one message at a time.

std::string single(const std::string& server_uri, const Options& o) {
  // Two databases that differ in their history of delivered rows, so the cost of a long history
  // can be read off by comparing the same side on each.
  const std::string empty_uri = bench::pg::fresh_database(server_uri, "perch_bench_single");
  const std::string history_uri = bench::pg::fresh_database(server_uri, "perch_bench_history");
  bench::pg::make_tables(empty_uri);
  bench::pg::make_tables(history_uri);
  const auto missing = library_missing(empty_uri);
  bench::pg::add_perch(empty_uri, "s");
  bench::pg::add_perch(history_uri, "s");
  bench::pg::fill_delivered(history_uri, "s", o.history);
  // Both start with their statistics gathered, as autovacuum leaves a table in use: a table
  // never analyzed is planned as if it were small, whatever it has grown to.
  for (const auto* uri : {&empty_uri, &history_uri}) {
    // VACUUM cannot run inside a transaction block, so it is sent as a statement by itself on a
    // connection of its own.
    bench::pg::Connection(*uri).exec(
        "VACUUM ANALYZE perch_pending, perch_delivered, perch_headers");
  }

  // Four sides in the same iterations: library and floor, on each database; the order turns.
  struct SideState {
    std::optional<spool::Spool> library;
    std::optional<bench::pg::Floor> floor;
    std::vector<double> us;
  };
  // The places are fixed and the medians below rely on them: 0 is the library and 1 the floor on
  // the database without history, 2 and 3 the same on the one with it.
  std::vector<SideState> sides(4);
  for (int i = 0; i < 4; ++i) {
    const auto& uri = i < 2 ? empty_uri : history_uri;
    if (i % 2 == 0) {
      if (!missing) sides[static_cast<std::size_t>(i)].library.emplace(open_spool(uri, "s"));
    } else {
      sides[static_cast<std::size_t>(i)].floor.emplace(uri, "s");
    }
  }
  // One timed iteration on one side: a send and the drain that must give back that same message.
  // Both sides of a database use the perch "s", which works because the iterations run strictly
  // one after another and each leaves the perch empty.
  const auto one = [](SideState& side, int n) {
    const std::string body = std::to_string(n);
    const auto start = Clock::now();
    std::optional<std::string> got;
    if (side.library) {
      auto sent = side.library->send("w", body);
      if (!sent) throw std::runtime_error(sent.error().describe());
      auto drained = side.library->drain_one();
      if (!drained) throw std::runtime_error(drained.error().describe());
      got = std::move(*drained);
    } else {
      side.floor->send("w", body);
      got = side.floor->drain_one();
    }
    side.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // Checked after the time has been taken. The body is the iteration number, so a message left
    // from another iteration is noticed, and the newline in the comparison keeps "15" from passing
    // for "5".
    if (!got || !got->ends_with("\n" + body))
      throw std::runtime_error("single: the drain did not give back the send");
  };
  for (int n = 0; n < o.iterations; ++n) {
    for (int k = 0; k < 4; ++k) {
      // Iteration 0 goes through the sides as 0 1 2 3, iteration 1 as 1 2 3 0, so none keeps the
      // same predecessor position in the order.
      auto& side = sides[static_cast<std::size_t>((k + n) % 4)];
      // A library side stays empty when the library cannot be measured; it is passed over here
      // because `one` takes a side without a library to have a floor.
      if (side.library || side.floor) one(side, n);
    }
  }
  const double lib = median(sides[0].us), flo = median(sides[1].us);
  const double lib_h = median(sides[2].us), flo_h = median(sides[3].us);
  // Closes the four connections, which would otherwise stand in the way of dropping their
  // databases.
  sides.clear();
  bench::pg::drop_database(server_uri, "perch_bench_single");
  bench::pg::drop_database(server_uri, "perch_bench_history");
  const std::string m = fmt::format(
      "one message at a time through one Spool (`send`, then `drain_one`), median of {}",
      grouped(o.iterations));
  const std::string mh = fmt::format("  the same with {} delivered rows in the table",
                                     grouped(static_cast<double>(o.history)));
  // The samples are in microseconds and ms_text takes milliseconds.
  const auto us = [](double v) { return ms_text(v / 1000); };
  std::string out;
  if (missing) {
    out += row(m, not_measured(missing), us(flo), "—", "within 1.15x of the floor");
    out += row(mh, not_measured(missing), us(flo_h), "—", "within 1.2x of without them");
    out += row("  the floor with them against without them", us(flo_h), us(flo),
               fmt::format("{:.2f}", flo_h / flo), "—");
    return out;
  }
  out += row(m, us(lib), us(flo), fmt::format("{:.3f}", lib / flo),
             fmt::format("within 1.15x ({})", verdict(lib <= 1.15 * flo)));
  // This row has no target of its own; the one after it judges the effect of the history, library
  // against library.
  out += row(mh, us(lib_h), us(flo_h), fmt::format("{:.3f}", lib_h / flo_h), "—");
  out += row("  the library with them against without them", us(lib_h), us(lib),
             fmt::format("{:.3f}", lib_h / lib),
             fmt::format("within 1.2x ({})", verdict(lib_h <= 1.2 * lib)));
  return out;
}

// ---- open.

std::string open(const std::string& server_uri, const Options& o) {
  // The perch is added before the timing starts, so the opens find it in place and do not measure
  // its creation.
  const std::string uri = bench::pg::fresh_database(server_uri, "perch_bench_open");
  bench::pg::make_tables(uri);
  const auto missing = library_missing(uri);
  bench::pg::add_perch(uri, "o");
  std::vector<double> lib, flo;
  // A fifth of the samples but no fewer than 20: the default 1000 gives 200 opens a side, and the
  // minimum of 10 still gives 20.
  const int n = std::max(o.samples / 5, 20);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < 2; ++k) {
      const bool is_lib = (k == 0) == (i % 2 == 0);
      if (is_lib && missing) continue;
      // The Spool opened below is a temporary and is destroyed at the end of its statement, so the
      // time includes its close. Keeping it in a variable would move the close out of the
      // measurement.
      const auto start = Clock::now();
      if (is_lib) {
        (void)open_spool(uri, "o");
      } else {
        bench::pg::Floor::open_once(uri, "o");
      }
      (is_lib ? lib : flo)
          .push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  bench::pg::drop_database(server_uri, "perch_bench_open");
  const std::string m = fmt::format("`Spool::open` and its close, an existing perch, {} opens", n);
  const std::string floor_text =
      fmt::format("p50 {}, p99 {}", ms_text(median(flo)), ms_text(percentile(flo, 0.99)));
  if (missing) return row(m, not_measured(missing), floor_text, "—", "p50 ≤ 5 ms");
  return row(m, fmt::format("p50 {}, p99 {}", ms_text(median(lib)), ms_text(percentile(lib, 0.99))),
             floor_text, fmt::format("{:.2f}", median(lib) / median(flo)),
             fmt::format("p50 ≤ 5 ms ({})", verdict(median(lib) <= 5)));
}

// ---- the machine and the server.

std::string load_average() {
  // Takes the first three fields of the file. Where it cannot be read, the strings stay empty and
  // the report goes on.
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

std::string machine() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model;
  while (std::getline(cpuinfo, line)) {
    if (line.starts_with("model name")) {
      // Skips the colon and the space after it. The file repeats the entry for each processor, so
      // the first is enough; without one the model is left empty.
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname u{};
  ::uname(&u);
  return fmt::format("{}, {} hardware threads; {} {} {}", model,
                     std::thread::hardware_concurrency(), u.sysname, u.release, u.machine);
}

// What one sync of the log costs on the disk the server's data lives on just now: the first
// fdatasync figure of pg_test_fsync (one 8 kB write and its sync), which every commit at
// synchronous_commit=on waits for at least once.
std::string sync_cost(const std::string& data_directory) {
  std::string bindir = "/usr/lib/postgresql/15/bin";
  if (const char* given = std::getenv("PERCH_PG_BINDIR")) bindir = given;
  // Placed next to the data directory rather than inside it, so the probe normally lands on the
  // same disk without putting a foreign file among the server's own.
  const std::string probe = data_directory + "/../perch-bench-fsync.tmp";
  // pg_test_fsync tests several methods for a second each (-s 1), and grep keeps the first
  // fdatasync line. The timeout bounds the whole test, and the rm clears the probe file if the
  // tool was cut short.
  const std::string command = fmt::format(
      "timeout 10 {}/pg_test_fsync -s 1 -f '{}' 2>/dev/null | grep -m1 -E '^ +fdatasync +[0-9]'; "
      "rm -f '{}'",
      bindir, probe, probe);
  std::fflush(stdout);
  // popen() starts a process, hence the flush before it. The unique_ptr calls pclose() on each way
  // out, and does so only for a stream that was opened.
  std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) return "not measured";
  char line[256] = {};
  if (std::fgets(line, sizeof line, pipe.get()) == nullptr) return "not measured";
  std::istringstream words(line);
  std::vector<std::string> w;
  for (std::string word; words >> word;) w.push_back(word);
  // "fdatasync  242.152 ops/sec  4130 usecs/op"
  if (w.size() < 5) return "not measured";
  // In the sample line above, the words are "fdatasync", "242.152", "ops/sec", "4130" and
  // "usecs/op", so w[3] gives "4130 µs".
  return fmt::format("{} µs", w[3]);
}

// Records the settings that commit and checkpoint costs depend on, so that figures from different
// servers can be compared. They are read from the running server, whether the bench started it or
// not.
std::string server_settings(const std::string& uri) {
  bench::pg::Connection conn(uri);
  std::string out = conn.scalar("SHOW server_version");
  for (const char* name :
       {"fsync", "synchronous_commit", "wal_sync_method", "full_page_writes", "shared_buffers",
        "max_connections", "wal_level", "max_wal_size", "checkpoint_timeout"}) {
    out += fmt::format(", {}={}", name, conn.scalar(fmt::format("SHOW {}", name)));
  }
  const std::string dir = conn.scalar("SHOW data_directory");
  return fmt::format("PostgreSQL {}; data in {}", out, dir);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    const auto started = Clock::now();
    // Lives inside the try block, so the server is taken down on the way out after an exception
    // too, before the handler prints. It is declared ahead of the modes' work and so outlives
    // their connections.
    std::optional<bench::pg::Server> own;
    std::string uri = o.server;
    if (uri.empty()) {
      // The wake mode alone holds 100 idle sessions beside its own, which would use up
      // PostgreSQL's default limit of 100 connections.
      own.emplace(std::vector<std::string>{"fsync=on", "max_connections=300"});
      uri = own->uri();
    }
    fmt::print("## perch-server-bench ({}), {:%Y-%m-%d %H:%M} UTC\n\n", fmt::join(o.modes, ", "),
               fmt::gmtime(std::time(nullptr)));
    fmt::print("Machine: {}; load average at the start {}.\n", machine(), load_average());
    const std::string data_directory = bench::pg::Connection(uri).scalar("SHOW data_directory");
    // The path comes from the server and may belong to another machine. The sync cost is measured
    // only if it exists here, as the figure would otherwise describe the wrong disk.
    const bool local = ::access(data_directory.c_str(), F_OK) == 0;
    fmt::print("Server: {}{}.\n", server_settings(uri),
               own ? " (started by the bench: initdb, Unix socket only, no TCP)" : "");
    if (local) {
      fmt::print(
          "One 8 kB write and its fdatasync beside the server's data (pg_test_fsync), at "
          "the start: {}.\n",
          sync_cost(data_directory));
    }
    fmt::print("\n");
    fmt::print("{}", kTableHeader);
    std::fflush(stdout);
    // A mode returns its rows as text once it has finished, so a failing one prints no partial
    // rows. Those of earlier modes have been flushed and remain.
    for (const auto& mode : o.modes) {
      std::string rows;
      if (mode == "wake") rows = wake(uri, o);
      if (mode == "notify") rows = notify(uri, o);
      if (mode == "drain") rows = drain(uri, o);
      if (mode == "lease") rows = lease(uri, o);
      if (mode == "single") rows = single(uri, o);
      if (mode == "open") rows = open(uri, o);
      fmt::print("{}", rows);
      std::fflush(stdout);
    }
    fmt::print("\nLoad average at the end {}; the whole run took {:.0f} s.{}\n", load_average(),
               seconds_since(started),
               local ? fmt::format(" The write and its fdatasync at the end: {}.",
                                   sync_cost(data_directory))
                     : std::string());
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "perch-server-bench: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "perch-server-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

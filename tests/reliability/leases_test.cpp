// SPDX-License-Identifier: Apache-2.0
// Leases under many readers: threads and processes leasing from one perch with short leases,
// some processes killed with SIGKILL while they hold leases. Every message ends acknowledged
// once or parked, none is lost, and a message is handed out again only where a lease ran out
// or was given back. And a reader working on a leased message holds no lock: senders in other
// threads and processes go on as if it were not there. The processes are this executable
// started again in a role.
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/lease.hpp>
#include <perch/common/spool_handle.hpp>
#include "reliability/reliability.hpp"
#include "support/expected.hpp"
#include "support/lease_view.hpp"
#include "support/lines.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using namespace perch_reliability;
using namespace std::chrono_literals;
using perch_test::Child;
using perch_test::SteadyClock;

constexpr auto kLease = 200ms;
constexpr std::int64_t kMaxAttempts = 5;
constexpr int kMessages = 1200;
constexpr int kPoisonEvery = 100;  // every hundredth message is refused by every reader
constexpr int kProcessReaders = 3;
constexpr int kThreadReaders = 2;
constexpr int kHolders = 3;      // processes that lease and hold on until they are killed
constexpr int kHeld = 3;         // what each of them leases
constexpr int kReaderKills = 4;  // readers killed at random while they work
constexpr auto kBound = 60s;
constexpr int kMaxRounds = 200'000;

[[maybe_unused]] constexpr const char* kNoKillOnWindows =
    "SIGKILL of a process in the middle of its work, and FIFOs to hold it there, are POSIX's";

spool::SpoolOptions reader_options() {
  spool::SpoolOptions options;
  options.durability = spool::Durability::normal;
  options.max_attempts = kMaxAttempts;
  return options;
}

bool is_poison(std::string_view body) { return body.starts_with("poison"); }

// A reader's loop, as a worker of a pool runs it: lease a few, acknowledge each (give back each
// poison one), and when nothing is available wait, until nothing is available, in flight or
// delayed. It writes a line for each step, before the next one starts: "l ID LEASE ATTEMPT" once
// leased; then "a ID LEASE" acknowledged, "g ID LEASE" given back, or "r ID LEASE" refused (the
// lease ran out and another reader took it); "b" for a call that met the write lock past its
// busy timeout (nothing done: it is made again); "done" at the end.
int read_until_done(spool::Spool& s, const std::function<void(const std::string&)>& emit) {
  const auto fail = [&](const std::string& what, const spool::SpoolError& error) {
    emit("e " + what + ": " + error.describe());
    return 1;
  };
  for (int round = 0; round < kMaxRounds; ++round) {
    const auto leased = s.lease(4, kLease);
    if (!leased && leased.error().is_busy()) {
      emit("b");
      continue;
    }
    if (!leased) return fail("lease", leased.error());
    if (leased->empty()) {
      const auto stats = s.stats();
      if (!stats && stats.error().is_busy()) {
        emit("b");
        continue;
      }
      if (!stats) return fail("stats", stats.error());
      if (stats->pending + stats->in_flight + stats->delayed == 0) {
        emit("done");
        return 0;
      }
      // A wait ends for a message to hand out, not for the last ones in flight being
      // acknowledged elsewhere: bounded by a lease, the loop looks at the counts again.
      const auto waited = s.wait_pending(2 * kLease);
      if (!waited && !waited.error().is_busy()) return fail("wait_pending", waited.error());
      continue;
    }
    for (const auto& m : *leased) {
      const std::string token = std::to_string(m.token.id) + " " + std::to_string(m.token.lease);
      emit("l " + token + " " + std::to_string(m.attempt));
      const bool give_back = is_poison(m.message.body);
      const std::vector<spool::LeaseToken> tokens = {m.token};
      for (int tries = 0;; ++tries) {
        const auto done = give_back ? s.release(tokens) : s.ack(tokens);
        if (done) {
          emit((give_back ? "g " : "a ") + token);
        } else if (done.error().is<spool::LeaseRefused>()) {
          emit("r " + token);
        } else if (done.error().is_busy() && tries < 1000) {
          emit("b");
          continue;
        } else {
          return fail(give_back ? "release" : "ack", done.error());
        }
        break;
      }
    }
  }
  emit("e ran out of rounds");
  return 3;
}

void emit_line(const std::string& line) { perch_test::write_raw(1, line + "\n"); }

const perch_test::Role reader_role("lease-reader", [](const std::string& argument) {
  auto opened = spool::Spool::open("p", perch_test::utf8_path(argument), reader_options());
  if (!opened) {
    emit_line("e open: " + opened.error().describe());
    return 1;
  }
  return read_until_done(*opened, emit_line);
});

#if !defined(_WIN32)
// "lease-holder:ROOT|FIFO": leases kHeld messages, writes them as a reader does and "held",
// then works on them until the FIFO is readable, which it never is: the test kills it. Ends on
// its own after kBound.
const perch_test::Role holder_role("lease-holder", [](const std::string& argument) {
  const auto f = perch_test::role_fields(argument);
  if (f.size() != 2) return 2;
  auto opened = spool::Spool::open("p", perch_test::utf8_path(f[0]), reader_options());
  if (!opened) return 3;
  const int fifo = ::open(f[1].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fifo < 0) return 4;
  const auto leased = opened->lease(kHeld, kLease);
  if (!leased) {
    emit_line("e lease: " + leased.error().describe());
    return 1;
  }
  for (const auto& m : *leased) {
    emit_line("l " + std::to_string(m.token.id) + " " + std::to_string(m.token.lease) + " " +
              std::to_string(m.attempt));
  }
  emit_line("held");
  pollfd ready{fifo, POLLIN, 0};
  const auto end = SteadyClock::now() + kBound;
  while (SteadyClock::now() < end) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    break;
  }
  emit_line("e never killed");
  return 5;
});
#endif

// "lease-sender:ROOT|COUNT|BUSY_MS": sends COUNT messages, one commit each, with that busy
// timeout, and writes "sent S failed F" and the first failure.
const perch_test::Role sender_role("lease-sender", [](const std::string& argument) {
  const auto f = perch_test::role_fields(argument);
  if (f.size() != 3) return 2;
  spool::SpoolOptions options;
  options.busy_timeout = std::chrono::milliseconds(std::stoll(f[2]));
  auto opened = spool::Spool::open("p", perch_test::utf8_path(f[0]), options);
  if (!opened) return 3;
  int sent = 0, failed = 0;
  std::string first;
  for (int i = 0; i < std::stoi(f[1]); ++i) {
    const auto id = opened->send("process", "p" + std::to_string(i));
    if (id) {
      ++sent;
    } else if (failed++ == 0) {
      first = id.error().describe();
    }
  }
  emit_line("sent " + std::to_string(sent) + " failed " + std::to_string(failed) + " " + first);
  return 0;
});

Child start_child(const std::string& role, const std::string& argument) {
  return perch_test::start_role(role, argument, 2 * kBound);
}

// One hand-out of a message, as its reader reported it.
struct HandOut {
  std::int64_t lease = 0;
  std::int64_t attempt = 0;
  char outcome = '-';   // 'a' acknowledged, 'g' given back, 'r' refused, '-' none reported
  bool killed = false;  // its reader was killed
};

// What every reader reported, by message id.
struct Ledger {
  std::map<std::int64_t, std::vector<HandOut>> by_id;
  std::vector<std::string> errors;
  int busy = 0;
  int done = 0;

  template <typename Lines>  // of std::string or std::string_view
  void add(const Lines& lines, bool killed) {
    // Each hand-out this reader reported and has not reported the end of, by token: its index
    // in its message's list.
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> open;
    for (const auto& line : lines) {
      std::istringstream in{std::string(line)};
      std::string kind;
      std::int64_t id = 0, lease = 0, attempt = 0;
      in >> kind >> id >> lease >> attempt;
      if (kind == "l") {
        auto& list = by_id[id];
        list.push_back({lease, attempt, '-', killed});
        open[{id, lease}] = list.size() - 1;
      } else if (kind == "a" || kind == "g" || kind == "r") {
        const auto found = open.find({id, lease});
        if (found == open.end()) {
          errors.push_back("an outcome of a lease never reported: " + std::string(line));
        } else {
          by_id[id][found->second].outcome = kind[0];
          open.erase(found);
        }
      } else if (kind == "b") {
        ++busy;
      } else if (kind == "done") {
        ++done;
      } else if (kind != "held") {
        errors.emplace_back(line);
      }
    }
  }
  int acked() const {
    int n = 0;
    for (const auto& [id, list] : by_id) {
      for (const auto& h : list) n += h.outcome == 'a' ? 1 : 0;
    }
    return n;
  }
};

// The acknowledgements in what `c` has written so far, read for up to 1 ms.
[[maybe_unused]] int acked_so_far(Child& c) {
  c.pump(SteadyClock::now() + 1ms);
  int acked = 0;
  c.pump_until(
      [&](std::string_view out) {
        for (std::size_t at = 0; (at = out.find("\na ", at)) != std::string_view::npos; ++at) {
          ++acked;
        }
        return true;
      },
      SteadyClock::now());
  return acked;
}

TEST(ManyLeaseReaders, EveryMessageAcknowledgedOnceOrParkedThoughReadersAreKilled) {
#if defined(_WIN32)
  GTEST_SKIP() << kNoKillOnWindows;
#else
  const perch_test::TempDir tmp;
  const fs::path root = tmp / "root";
  const fs::path file = root / "p" / "spool.db";
  const std::uint64_t rng_seed = seed();
  std::mt19937_64 rng(rng_seed);

  std::set<std::int64_t> poison;
  {
    auto sender = perch_test::ok(spool::Spool::open("p", root, reader_options()));
    std::vector<spool::OutgoingMessage> batch;
    for (int i = 0; i < kMessages; ++i) {
      const bool bad = i % kPoisonEvery == kPoisonEvery / 2;
      batch.push_back({"", (bad ? "poison " : "m ") + std::to_string(i), {}});
    }
    const auto ids = perch_test::ok(sender.send_many(batch));
    ASSERT_EQ(ids.size(), batch.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (is_poison(batch[i].body)) poison.insert(ids[i]);
    }
  }

  Ledger ledger;
  std::string failures;
  int kills = 0;
  const auto collect = [&](Child& c, bool killed) {
    const auto ended = c.finish();
    const auto lines = perch_test::complete_lines(ended.out);
    ledger.add(lines, killed);
    if (killed && ended.signal != SIGKILL) {
      failures += "a process ended before its kill: " + ended.summary() + "\n";
    }
    if (!killed && (ended.exit_code != 0 || lines.empty() || lines.back() != "done")) {
      failures += "a reader did not end done: " + ended.summary() + "\n";
    }
  };

  // The holders first: each leases the oldest messages left and holds on to them.
  const std::string fifo = perch_test::utf8(tmp / "never");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int fifo_writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo_writer, 0);
  std::vector<Child> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(start_child("lease-holder", perch_test::utf8(root) + "|" + fifo));
    const bool held = holders.back().pump_until(
        [](std::string_view out) { return out.find("held\n") != std::string_view::npos; },
        SteadyClock::now() + kBound);
    ASSERT_TRUE(held) << "a holder did not lease in time";
  }

  std::vector<Child> readers;
  for (int i = 0; i < kProcessReaders; ++i) {
    readers.push_back(start_child("lease-reader", perch_test::utf8(root)));
  }
  std::mutex thread_lines_mutex;
  std::vector<std::vector<std::string>> thread_lines(kThreadReaders);
  std::atomic<int> thread_acks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreadReaders; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string> lines;
      auto opened = spool::Spool::open("p", root, reader_options());
      if (!opened) {
        lines.push_back("e open: " + opened.error().describe());
      } else {
        (void)read_until_done(*opened, [&](const std::string& line) {
          if (line.starts_with("a ")) ++thread_acks;
          lines.push_back(line);
        });
      }
      const std::lock_guard lock(thread_lines_mutex);
      thread_lines[static_cast<std::size_t>(t)] = std::move(lines);
    });
  }

  // A kill each time the acknowledgements pass the next of the marks spread over the run: a
  // holder (held since the start, its leases run out by now or soon) and a reader picked at
  // random, which is then replaced.
  int acked_by_ended = 0;
  for (int kill = 0; kill < kReaderKills; ++kill) {
    const int mark = kMessages * (kill + 1) / (kReaderKills + 3);
    const auto deadline = SteadyClock::now() + kBound;
    int total = 0;
    while (SteadyClock::now() < deadline) {
      total = acked_by_ended + thread_acks.load();
      for (auto& r : readers) total += acked_so_far(r);
      if (total >= mark) break;
    }
    ASSERT_GE(total, mark) << "the readers acknowledged only " << total << " in time";
    if (kill < kHolders) {
      holders[static_cast<std::size_t>(kill)].kill();
      collect(holders[static_cast<std::size_t>(kill)], true);
      ++kills;
    }
    Child& victim = readers[std::uniform_int_distribution<std::size_t>(0, readers.size() - 1)(rng)];
    victim.kill();
    collect(victim, true);
    ++kills;
    victim = start_child("lease-reader", perch_test::utf8(root));
    acked_by_ended = ledger.acked();
  }
  for (int i = kReaderKills; i < kHolders; ++i) {
    holders[static_cast<std::size_t>(i)].kill();
    collect(holders[static_cast<std::size_t>(i)], true);
    ++kills;
  }
  for (auto& r : readers) collect(r, false);
  for (auto& t : threads) t.join();
  ::close(fifo_writer);
  for (const auto& lines : thread_lines) {
    ledger.add(lines, false);
    if (lines.empty() || lines.back() != "done") {
      failures += "a reader thread did not end done: " + (lines.empty() ? "" : lines.back()) + "\n";
    }
  }

  // What the file holds at the end.
  auto looker = perch_test::ok(spool::Spool::open("p", root, reader_options()));
  const auto stats = perch_test::ok(looker.stats());
  std::map<std::int64_t, std::int64_t> parked;
  for (const auto& d : perch_test::ok(looker.dead_letters())) parked[d.message.id] = d.attempts;
  std::map<std::int64_t, bool> delivered;
  for (const auto& row : perch_test::RawDb(file).rows("SELECT id, delivered FROM messages")) {
    delivered[std::stoll(row[0])] = row[1] != "0";
  }

  int lost = 0, acked_twice = 0, unreported_acks = 0, unexplained_duplicates = 0,
      handed_after_ack = 0, attempt_mismatches = 0, duplicates = 0, ran_out = 0,
      poison_not_parked = 0, other_parked = 0, refused = 0;
  for (std::int64_t id = 1; id <= kMessages; ++id) {
    const bool is_parked = parked.contains(id);
    const bool is_delivered = delivered.contains(id) && delivered.at(id);
    if (!delivered.contains(id) || is_parked == is_delivered) ++lost;
    std::vector<HandOut> list = ledger.by_id[id];
    std::sort(list.begin(), list.end(),
              [](const HandOut& x, const HandOut& y) { return x.lease < y.lease; });
    int acks = 0;
    std::optional<std::int64_t> acked_lease;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const HandOut& h = list[i];
      // No requeue here: the attempt is the lease's number, and a number is never given twice.
      if (h.attempt != h.lease || (i > 0 && list[i - 1].lease == h.lease)) ++attempt_mismatches;
      if (h.outcome == 'a') ++acks, acked_lease = h.lease;
      if (h.outcome == 'r') ++refused;
      if (i + 1 < list.size()) {
        ++duplicates;
        // Handed out again: its lease ran out (its reader was killed, or was refused) or it was
        // given back.
        if (h.outcome == 'g') continue;
        ++ran_out;
        if (!(h.outcome == 'r' || (h.outcome == '-' && h.killed))) ++unexplained_duplicates;
      }
    }
    if (acks > 1) ++acked_twice;
    if (acked_lease && list.back().lease != *acked_lease) ++handed_after_ack;
    if (poison.contains(id)) {
      if (!is_parked || parked[id] != kMaxAttempts || acks > 0) ++poison_not_parked;
    } else if (is_parked) {
      ++other_parked;  // five leases ran out: possible, never acknowledged
      if (acks > 0) ++acked_twice;
    }
    // Delivered without an acknowledgement seen: its reader was killed between the commit and
    // the report, so a hand-out by a killed reader was left without an outcome.
    if (is_delivered && acks == 0) {
      ++unreported_acks;
      const bool explained = std::any_of(
          list.begin(), list.end(), [](const HandOut& h) { return h.outcome == '-' && h.killed; });
      if (!explained) ++unexplained_duplicates;
    }
  }
  const std::string check = integrity(file);
  print_figures("many_lease_readers", {{"seed", str(rng_seed)},
                                       {"messages", str(kMessages)},
                                       {"poison", str(poison.size())},
                                       {"kills", str(kills)},
                                       {"duplicates", str(duplicates)},
                                       {"ran_out", str(ran_out)},
                                       {"refused", str(refused)},
                                       {"unreported_acks", str(unreported_acks)},
                                       {"other_parked", str(other_parked)},
                                       {"busy_retries", str(ledger.busy)},
                                       {"integrity", check}});
  EXPECT_EQ(failures, "");
  EXPECT_EQ(ledger.errors, std::vector<std::string>{});
  EXPECT_EQ(kills, kHolders + kReaderKills);
  EXPECT_EQ(ledger.done, kProcessReaders + kThreadReaders);
  EXPECT_EQ(lost, 0) << "messages neither delivered nor parked, or both";
  EXPECT_EQ(acked_twice, 0);
  EXPECT_EQ(handed_after_ack, 0) << "a message handed out after it was acknowledged";
  EXPECT_EQ(unexplained_duplicates, 0) << "a message handed out again where no lease ran out";
  EXPECT_EQ(attempt_mismatches, 0);
  EXPECT_EQ(poison_not_parked, 0);
  EXPECT_GE(ran_out, kHolders * kHeld) << "the held leases did not run out and come back";
  EXPECT_EQ(stats.pending + stats.in_flight + stats.delayed, 0) << perch_test::shown_stats(stats);
  EXPECT_EQ(stats.parked, static_cast<std::int64_t>(parked.size()));
  EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(check, "ok");
#endif
}

// A reader holds a lease for as long as its work lasts (here: until the test lets it go); a
// thread and a process send meanwhile with a busy timeout of 2 s, and another reader drains
// what they sent. None of them waits for the work.
TEST(LeaseHolder, SendersAndOtherReadersNeverWaitOnAReadersWork) {
  const perch_test::TempDir tmp;
  const fs::path root = tmp / "root";
  constexpr int kSends = 50;
  constexpr auto kBusy = 2000ms;
  (void)perch_test::ok(perch_test::ok(spool::Spool::open("p", root)).send("", "work"));

  std::mutex mutex;
  std::condition_variable cv;
  bool done_waiting = false;
  std::promise<std::string> leased;
  std::string holder_end;
  std::thread holder([&] {
    auto s = spool::Spool::open("p", root);
    if (!s) {
      leased.set_value("open: " + s.error().describe());
      return;
    }
    const auto got = s->lease(1, 10min);
    leased.set_value(!got ? "lease: " + got.error().describe() : perch_test::shown_leased(*got));
    if (!got) return;
    // The work: until the test is done, or a bound.
    std::unique_lock lock(mutex);
    const bool let_go = cv.wait_for(lock, kBound, [&] { return done_waiting; });
    holder_end =
        (let_go ? "" : "never let go; ") + perch_test::outcome(s->ack(perch_test::tokens_of(*got)));
  });
  auto held = leased.get_future();
  ASSERT_EQ(held.wait_for(kBound), std::future_status::ready);
  const std::string lease_seen = held.get();
  const auto let_go = [&] {
    {
      const std::lock_guard lock(mutex);
      done_waiting = true;
    }
    cv.notify_all();
    holder.join();
  };
  if (lease_seen != "1/a1/l1") {
    let_go();
    FAIL() << lease_seen;
  }

  auto child = start_child("lease-sender", perch_test::utf8(root) + "|" + std::to_string(kSends) +
                                               "|" + std::to_string(kBusy.count()));
  std::string thread_failures;
  int thread_sent = 0;
  std::thread sender([&] {
    spool::SpoolOptions options;
    options.busy_timeout = kBusy;
    auto s = spool::Spool::open("p", root, options);
    if (!s) {
      thread_failures = "open: " + s.error().describe();
      return;
    }
    for (int i = 0; i < kSends; ++i) {
      const auto id = s->send("thread", "t" + std::to_string(i));
      if (id) {
        ++thread_sent;
      } else {
        thread_failures += id.error().describe() + "\n";
      }
    }
  });
  sender.join();
  const auto ended = child.finish();

  // Still held while all that went on; another reader takes all the rest meanwhile.
  auto other = perch_test::ok(spool::Spool::open("p", root));
  const auto stats = perch_test::ok(other.stats());
  const auto drained = other.drain_all();
  let_go();

  EXPECT_EQ(thread_failures, "");
  EXPECT_EQ(thread_sent, kSends);
  EXPECT_EQ(ended.exit_code, 0) << ended.summary();
  EXPECT_EQ(ended.out, "sent 50 failed 0 \n") << ended.summary();
  EXPECT_EQ(perch_test::shown_stats(stats),
            "pending 100 in_flight 1 delayed 0 parked 0 delivered 0 expired 0");
  ASSERT_TRUE(drained) << drained.error().describe();
  EXPECT_EQ(drained->size(), 2u * kSends);
  EXPECT_EQ(holder_end, "ok");
  EXPECT_EQ(perch_test::shown_stats(perch_test::ok(other.stats())),
            "pending 0 in_flight 0 delayed 0 parked 0 delivered 101 expired 0");
}

}  // namespace

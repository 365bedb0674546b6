// SPDX-License-Identifier: Apache-2.0
// A pool of consumer processes on one perch while a producer process sends: each consumer loops
// drain_one until the spool is empty, then wait_pending, as a worker of a pool does, and some
// are killed with SIGKILL (on Windows TerminateProcess) part-way and replaced. Every message is
// handed out once, and none is missing but what a drain in flight when its consumer died had
// committed. The consumers and the producer are this executable started again in a role.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <perch/common/spool_handle.hpp>
#include "reliability/reliability.hpp"
#include "support/expected.hpp"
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

// Windows (under Wine) starts and kills processes an order of magnitude slower.
constexpr int kScale = perch_test::kWindows ? 10 : 1;
constexpr int kMessages = 4000 / kScale;
constexpr int kConsumers = 6;
constexpr int kKills = 12 / (kScale > 1 ? 3 : 1);
// How long one wait of a consumer lasts before it looks again, and how long the test waits for
// progress it needs; neither is reached on a working spool.
constexpr auto kWait = 5s;
constexpr auto kBound = 60s;
constexpr int kMaxRounds = 1'000'000;

// Commits return once in the log, as a pool of workers would run: the durability does not
// change what is handed out, only how long each commit takes.
const spool::SpoolOptions kOptions{.durability = spool::Durability::normal};

// What a consumer writes, a line each, to its standard output: "d" before each drain_one, "m
// TEXT" once a drain handed TEXT out, "w" before each wait, "b" when a drain or wait met the
// write lock past the busy timeout (nothing committed: it tries again), "stop" when it drained
// the message "stop" and ends. A consumer killed after its last complete line was "d" may have
// committed a drain it never reported: that one message is marked delivered but seen by nobody.
const perch_test::Role consumer_role("consumer", [](const std::string& argument) {
  auto opened = spool::Spool::open("p", perch_test::utf8_path(argument), kOptions);
  if (!opened) {
    perch_test::write_raw(2, "open: " + opened.error().describe() + "\n");
    return 1;
  }
  spool::Spool& reader = *opened;
  for (int round = 0; round < kMaxRounds; ++round) {
    perch_test::write_raw(1, "d\n");
    const auto drained = reader.drain_one();
    if (!drained && drained.error().is_busy()) {
      perch_test::write_raw(1, "b\n");
      continue;
    }
    if (!drained) {
      perch_test::write_raw(2, "drain_one: " + drained.error().describe() + "\n");
      return 1;
    }
    if (*drained == "stop") {
      perch_test::write_raw(1, "stop\n");
      return 0;
    }
    if (drained->has_value()) {
      perch_test::write_raw(1, "m " + **drained + "\n");
      continue;
    }
    perch_test::write_raw(1, "w\n");
    const auto waited = reader.wait_pending(kWait);
    if (!waited && waited.error().is_busy()) {
      perch_test::write_raw(1, "b\n");
    } else if (!waited) {
      perch_test::write_raw(2, "wait_pending: " + waited.error().describe() + "\n");
      return 1;
    }
  }
  perch_test::write_raw(2, "ran out of rounds\n");
  return 3;
});

// The producer: "producer:ROOT|COUNT" sends m0 ... m(COUNT-1), from nobody, one commit each, and
// writes "sent COUNT busy B" (B sends that met the write lock past the busy timeout and were
// made again: nothing was committed by those).
const perch_test::Role producer_role("producer", [](const std::string& argument) {
  const auto f = perch_test::role_fields(argument);
  if (f.size() != 2) return 2;
  auto opened = spool::Spool::open("p", perch_test::utf8_path(f[0]), kOptions);
  if (!opened) {
    perch_test::write_raw(2, "open: " + opened.error().describe() + "\n");
    return 1;
  }
  const int count = std::stoi(f[1]);
  int busy = 0;
  for (int i = 0; i < count;) {
    const auto sent = opened->send("", "m" + std::to_string(i));
    if (sent) {
      ++i;
    } else if (sent.error().is_busy() && busy < kMaxRounds) {
      ++busy;
    } else {
      perch_test::write_raw(2, "send: " + sent.error().describe() + "\n");
      return 1;
    }
  }
  perch_test::write_raw(1,
                        "sent " + std::to_string(count) + " busy " + std::to_string(busy) + "\n");
  return 0;
});

Child start_child(const std::string& role, const std::string& argument) {
  return perch_test::start_role(role, argument, 2 * kBound);
}

// What a consumer's output says.
struct Report {
  std::vector<std::string> texts;  // handed out, in order
  int busy = 0;
  std::string last_line;
};
Report report_of(std::string_view out) {
  Report r;
  for (const std::string_view line : perch_test::complete_lines(out)) {
    if (line.starts_with("m ")) r.texts.emplace_back(line.substr(2));
    if (line == "b") ++r.busy;
    r.last_line = line;
  }
  return r;
}

// A consumer running, and how far its output has been read.
struct Consumer {
  Child child;
  std::size_t reported = 0;  // messages it has reported so far
  std::size_t parsed = 0;    // the bytes of its output counted in `reported`
};

// Reads what `c` has written for up to 1 ms, and counts the messages its new complete lines
// report; whether it reported any.
bool reported_more(Consumer& c) {
  c.child.pump(SteadyClock::now() + 1ms);
  const std::size_t before = c.reported;
  c.child.pump_until(
      [&](std::string_view out) {
        const std::size_t end = out.rfind('\n');
        if (end == std::string_view::npos || end < c.parsed) return true;
        for (const std::string_view line :
             perch_test::complete_lines(out.substr(c.parsed, end + 1 - c.parsed))) {
          if (line.starts_with("m ")) ++c.reported;
        }
        c.parsed = end + 1;
        return true;
      },
      SteadyClock::now());
  return c.reported > before;
}

TEST(ManyConsumers, EachMessageHandedOutOnceThoughConsumersAreKilled) {
  const perch_test::TempDir tmp;
  const fs::path root = tmp / "root";
  const fs::path file = root / "p" / "spool.db";
  const std::uint64_t rng_seed = seed();
  std::mt19937_64 rng(rng_seed);
  { (void)perch_test::ok(spool::Spool::open("p", root, kOptions)); }

  std::vector<Consumer> live;
  for (int i = 0; i < kConsumers; ++i)
    live.push_back({start_child("consumer", perch_test::utf8(root))});
  auto producer = start_child("producer", perch_test::utf8(root) + "|" + std::to_string(kMessages));
  std::optional<perch_test::ProcessResult> produced;

  Tally seen;
  int busy = 0, kills = 0, killed_in_drain = 0, killed_while_producing = 0;
  int processes = 1 + kConsumers;
  std::string failures;
  const auto tally = [&](const perch_test::ProcessResult& r) {
    Report report = report_of(r.out);
    for (const auto& text : report.texts) seen[text] += 1;
    busy += report.busy;
    return report;
  };

  // A kill each time the messages reported by all pass the next of kKills marks spread over the
  // run, of a consumer that has just reported one: it is draining, so the kill often lands in a
  // drain.
  std::size_t reported_by_ended = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const std::size_t mark = static_cast<std::size_t>(kMessages) * (kill + 1) / (kKills + 2);
    const auto deadline = SteadyClock::now() + kBound;
    std::optional<std::size_t> victim;
    while (!victim && SteadyClock::now() < deadline) {
      if (!produced && producer.pump(SteadyClock::now() + 1ms)) produced = producer.finish();
      std::size_t total = reported_by_ended;
      std::vector<std::size_t> moved;
      for (std::size_t i = 0; i < live.size(); ++i) {
        if (reported_more(live[i])) moved.push_back(i);
        total += live[i].reported;
      }
      if (total >= mark && !moved.empty()) {
        victim = moved[std::uniform_int_distribution<std::size_t>(0, moved.size() - 1)(rng)];
      }
    }
    ASSERT_TRUE(victim) << "no consumer reported up to " << mark << " messages in time";
    Consumer& c = live[*victim];
    c.child.kill();
    const auto ended = c.child.finish();
    const Report report = tally(ended);
    reported_by_ended += report.texts.size();
    if (ended.signal == SIGKILL) {
      ++kills;
      if (report.last_line == "d") ++killed_in_drain;
      if (!produced) ++killed_while_producing;
    } else {
      failures += "a consumer ended before its kill: " + ended.summary() + "\n";
    }
    c = Consumer{start_child("consumer", perch_test::utf8(root))};
    ++processes;
  }

  if (!produced) produced = producer.finish();
  EXPECT_EQ(produced->exit_code, 0) << produced->summary();
  // Every message the producer sent comes before these, so the consumers hand all of them out
  // before each takes its one stop and ends.
  {
    auto stopper = perch_test::ok(spool::Spool::open("p", root, kOptions));
    for (std::size_t i = 0; i < live.size(); ++i) (void)perch_test::ok(stopper.send("", "stop"));
  }
  int stopped = 0;
  for (auto& c : live) {
    const auto ended = c.child.finish();
    const Report report = tally(ended);
    if (ended.exit_code == 0 && report.last_line == "stop") {
      ++stopped;
    } else {
      failures += "a consumer did not stop: " + ended.summary() + "\n";
    }
  }

  std::set<std::string> expected;
  for (int i = 0; i < kMessages; ++i) expected.insert("m" + std::to_string(i));
  const auto a = account(seen, expected);
  // The messages nobody reported: each must be marked delivered, by a drain that committed in a
  // consumer killed before it could write the message out.
  int unreported = 0, unreported_not_delivered = 0;
  {
    const perch_test::RawDb db(file);
    for (const auto& text : expected) {
      if (seen.contains(text)) continue;
      ++unreported;
      const auto rows = db.rows("SELECT delivered FROM messages WHERE body = '" + text + "'");
      if (rows.size() != 1 || rows[0][0] != "1") ++unreported_not_delivered;
    }
  }
  const auto pending_left = query_int(file, "SELECT COUNT(*) FROM messages WHERE delivered = 0");
  const auto rows = query_int(file, "SELECT COUNT(*) FROM messages");
  const std::string check = integrity(file);

  print_figures("many_consumers", {{"seed", str(rng_seed)},
                                   {"messages", str(kMessages)},
                                   {"consumers", str(kConsumers)},
                                   {"processes", str(processes)},
                                   {"kills", str(kills)},
                                   {"killed_in_drain", str(killed_in_drain)},
                                   {"killed_while_producing", str(killed_while_producing)},
                                   {"unreported", str(unreported)},
                                   {"duplicates", str(a.duplicates)},
                                   {"busy_retries", str(busy)},
                                   {"producer", produced->out.substr(0, produced->out.find('\n'))},
                                   {"integrity", check}});
  EXPECT_EQ(failures, "");
  EXPECT_EQ(kills, kKills);
  EXPECT_EQ(stopped, static_cast<int>(live.size()));
  // drain_one commits before it hands the message out, so a kill can only lose sight of one,
  // never hand one out twice.
  EXPECT_EQ(a.duplicates, 0);
  EXPECT_EQ(a.unexpected, 0);
  EXPECT_LE(unreported, killed_in_drain) << "more messages unreported than drains cut short";
  EXPECT_EQ(unreported_not_delivered, 0) << "a message nobody reported is not marked delivered";
  EXPECT_EQ(pending_left, 0);
  EXPECT_EQ(rows, kMessages + static_cast<std::int64_t>(live.size()));
  EXPECT_EQ(check, "ok");
}

}  // namespace

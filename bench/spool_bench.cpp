// SPDX-License-Identifier: Apache-2.0
// perch-bench: every spool operation of the library beside its floor, the same engine calls
// made straight against the SQLite C API. Each iteration times the library and the floor back to
// back on the same spool, in alternating order, and the repetitions of all benchmarks are
// interleaved at random, so drift in the machine falls on every figure alike. A timed region is
// exactly one operation; preparing a spool and putting it back into its starting state happen
// between timed regions.
//
// After the benchmarks it prints a markdown table (operation, library median, floor median,
// ratio, per-message cost) and how the figures stand against the targets. Medians are taken
// over every timed iteration of every repetition.
//
// Own options (the rest are Google Benchmark's):
//   --perch_summary=FILE   also write the table and the target lines to FILE
//   --perch_samples=FILE   write every timed iteration to FILE (row, side, seconds)
//   --perch_memory         measure the peak memory of drain_all instead (each drain in a child
//                          process of its own) and print it
//   --perch_held[=MS]      instead: one reader holds one message for MS (default 6000) under a
//                          lease, then inside a take's handler, while a sender sends one message
//                          at a time; prints the sends, refusals and latencies
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <perch/common/delivery.hpp>
#include <perch/common/lease.hpp>
#include <perch/common/send.hpp>
#include <perch/common/spool.hpp>
#include <perch/common/spool_handle.hpp>
#include "bare.hpp"
#include "data.hpp"

namespace perch_bench {
namespace {

namespace spool = common::spool;
using Clock = std::chrono::steady_clock;

// ---- what is measured -------------------------------------------------------------------------

// `Run` performs one operation on the spool and returns the seconds it took (leaving out set-up
// such as opening the connection purge_expired works on); `Restore` puts the spool back.
using Run = std::function<double(const Spool&)>;
using Restore = std::function<void(const Spool&)>;

struct Plan {
  int repetitions = 10;
  double min_time = 0.05;
  int iterations = 0;  // 0: as many as min_time asks for
};

// One row of the table and the one benchmark that fills it. When both sides are there, every
// iteration times the library and the floor back to back on the same spool, in alternating
// order, so that whatever the machine does meanwhile falls on both alike.
//
// A row may also time a reference in the same iterations, on a spool of its own: what a target
// compares the row with (the same drain without a transaction, the same read without history).
// References are not shown in the table; the target lines use them.
struct Row {
  std::string id;            // the benchmark's name, e.g. "drain_all/10000"
  std::string label;         // what the table calls it
  std::int64_t per = 0;      // messages per call, for the per-message column (0: none)
  std::string fixture = {};  // the spool it runs on
  Run library = {};          // empty for rows that measure the engine alone
  Run floor = {};
  Restore restore = {};  // empty for operations that change nothing
  Plan plan = {};
  Run reference = {};
  std::string reference_fixture = {};
  std::vector<double> library_samples = {};
  std::vector<double> floor_samples = {};
  std::vector<double> reference_samples = {};
};

std::vector<Row>& rows() {
  static std::vector<Row> all;
  return all;
}

const Row& row(const std::string& id) {
  for (const Row& r : rows()) {
    if (r.id == id) return r;
  }
  throw std::logic_error("no row " + id);
}

// ---- the spools they run on -------------------------------------------------------------------

constexpr std::int64_t kHistoryRows = 1'000'000;
constexpr std::int64_t kHistoryPending = 10;
constexpr std::int64_t kPurgeRows = 1000;
constexpr std::int64_t kParkedRows = 100'000;

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void park_new_messages(const Spool& s, std::int64_t count);
void warm_leases(const Spool& s);

// Built on first use and shared by every benchmark that names it; each iteration leaves its
// spool as it found it.
const Spool& fixture(const std::string& key) {
  static std::map<std::string, Spool> built;
  if (auto it = built.find(key); it != built.end()) return it->second;

  Spool spool;
  if (key.starts_with("pending/")) {
    spool = pending_spool("pending-" + key.substr(8), std::stoll(key.substr(8)));
  } else if (key == "purge/none") {
    // Half never expire, half expire in the far future: nothing is due.
    spool = new_spool("purge-none");
    append_rows(spool, kPurgeRows / 2, 0, now(), 0);
    append_rows(spool, kPurgeRows / 2, 0, now(), 1'000'000'000);
  } else if (key == "purge/half") {
    spool = new_spool("purge-half");
    append_rows(spool, kPurgeRows / 2, 0, now(), 0);
    append_rows(spool, kPurgeRows / 2, 0, 1000, 1);  // long expired
  } else if (key == "history/master") {
    // Built once per run; the benchmarks work on copies of it.
    spool = pending_spool("history-master", kHistoryPending, kHistoryRows);
  } else if (key == "history") {
    spool = copy_spool(fixture("history/master"), "history");
  } else if (key == "history/no-indexes") {
    // The same file as a writer that knows nothing of the indexes leaves it.
    spool = copy_spool(fixture("history/master"), "history-no-indexes");
    exec(spool, "DROP INDEX messages_pending; DROP INDEX messages_expiry");
  } else if (key.starts_with("kept/")) {
    // Spools that stay open across iterations, kept apart from those the free functions open
    // and close, whose last close then checkpoints and removes the log as it does in use.
    spool = pending_spool("kept-" + key.substr(5), std::stoll(key.substr(5)));
  } else if (key == "sends" || key == "kept-sends" || key == "send-many") {
    spool = new_spool(key);
  } else if (key == "kept-history") {
    spool = copy_spool(fixture("history/master"), "kept-history");
  } else if (key.starts_with("lease/")) {
    spool = pending_spool("lease-" + key.substr(6), std::stoll(key.substr(6)));
    warm_leases(spool);
  } else if (key == "lease-history") {
    // Delivered rows written straight into the table, then parked ones through the library,
    // then the pending ones after both.
    spool = new_spool(key);
    const auto start = Clock::now();
    append_rows(spool, kHistoryRows, 1, now() - 86'400);
    const auto parking = Clock::now();
    park_new_messages(spool, kParkedRows);
    std::fprintf(stderr,
                 "lease-history: 1 000 000 delivered rows inserted in %.2f s, 100 000 parked "
                 "through the library in %.2f s\n",
                 std::chrono::duration<double>(parking - start).count(),
                 std::chrono::duration<double>(Clock::now() - parking).count());
    spool.first_pending = append_rows(spool, kHistoryPending, 0, now());
    spool.last_pending = spool.first_pending + kHistoryPending - 1;
    warm_leases(spool);
  } else if (key == "first-open") {
    spool = copy_spool(fixture("history/no-indexes"), "first-open");
  } else {
    throw std::logic_error("no fixture " + key);
  }
  settle();
  return built.emplace(key, std::move(spool)).first->second;
}

// Takes back what the sends of an iteration added.
void restore_sent(const Spool& spool) {
  exec(spool, fmt::format("DELETE FROM messages WHERE id > {}", spool.last_pending));
}

void restore_purged(const Spool& spool) {
  exec(spool, "DELETE FROM messages WHERE ttl_seconds = 1");
  append_rows(spool, kPurgeRows / 2, 0, 1000, 1);
}

// Puts an unindexed copy back in place of the spool that the last open added the indexes to.
void restore_unindexed(const Spool& spool) {
  std::filesystem::remove_all(spool.root);
  (void)copy_spool(fixture("history/no-indexes"), spool.root.filename().string());
  settle();
}

// ---- benchmarks -------------------------------------------------------------------------------

template <typename F>
double seconds_of(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void register_rows() {
  for (std::size_t i = 0; i < rows().size(); ++i) {
    const Row& declared = rows()[i];
    auto* b = benchmark::RegisterBenchmark(declared.id.c_str(), [i](benchmark::State& state) {
      Row& r = rows()[i];
      try {
        struct Timed {
          const Run* run;
          const Spool* spool;
          std::vector<double>* samples;
        };
        std::vector<Timed> sides;
        if (r.library) sides.push_back({&r.library, &fixture(r.fixture), &r.library_samples});
        if (r.floor) sides.push_back({&r.floor, &fixture(r.fixture), &r.floor_samples});
        if (r.reference) {
          sides.push_back({&r.reference, &fixture(r.reference_fixture), &r.reference_samples});
        }
        std::size_t turn = 0;
        double floor_total = 0;
        for (auto _ : state) {
          // Each side goes first in turn.
          double reported = 0;
          for (std::size_t k = 0; k < sides.size(); ++k) {
            const Timed& side = sides[(turn + k) % sides.size()];
            const double t = (*side.run)(*side.spool);
            side.samples->push_back(t);
            if (side.run == &r.library || (side.run == &r.floor && !r.library)) reported = t;
            if (side.run == &r.floor) floor_total += t;
            if (r.restore) r.restore(*side.spool);
          }
          ++turn;
          state.SetIterationTime(reported);
        }
        if (r.library && r.floor) {
          state.counters["floor_us"] =
              benchmark::Counter(floor_total * 1e6, benchmark::Counter::kAvgIterations);
        }
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
      }
    });
    b->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(declared.plan.repetitions);
    if (declared.plan.iterations > 0) {
      b->Iterations(declared.plan.iterations);
    } else {
      b->MinTime(declared.plan.min_time);
    }
  }
}

[[noreturn]] void wrong(const std::string& what) { throw std::runtime_error(what); }

template <typename T>
T value(std::expected<T, spool::SpoolError> r) {
  if (!r) wrong(r.error().describe());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void expect_count(std::size_t got, std::int64_t want, const char* what) {
  if (static_cast<std::int64_t>(got) != want) {
    wrong(fmt::format("{} handed out {} messages, expected {}", what, got, want));
  }
}

// The operations, as the library does them and as the floor does.
Run lib_open() {
  return
      [](const Spool& s) { return seconds_of([&] { value(spool::open_spool(kPerch, s.root)); }); };
}
Run bare_open(bare::Indexes indexes = bare::Indexes::kCreate) {
  return
      [indexes](const Spool& s) { return seconds_of([&] { bare::open_spool(s.paths, indexes); }); };
}
Run lib_count() {
  return [](const Spool& s) {
    return seconds_of([&] {
      if (value(spool::pending_count(kPerch, s.root)) != s.pending()) wrong("count");
    });
  };
}
Run bare_count(bare::Indexes indexes = bare::Indexes::kCreate) {
  return [indexes](const Spool& s) {
    return seconds_of([&] {
      if (bare::pending_count(s.paths, indexes) != s.pending()) wrong("count");
    });
  };
}
// purge_expired works on its caller's connection: the open and the close are not timed.
Run lib_purge() {
  return [](const Spool& s) {
    auto connection = value(spool::open_spool(kPerch, s.root));
    return seconds_of([&] { value(spool::purge_expired(connection)); });
  };
}
Run bare_purge() {
  return [](const Spool& s) {
    bare::Db db = bare::open_spool(s.paths);
    return seconds_of([&] { bare::purge_expired(db.get()); });
  };
}
Run lib_peek() {
  return [](const Spool& s) {
    std::vector<spool::PendingMessage> messages;
    const double t = seconds_of([&] { messages = value(spool::peek_all(kPerch, s.root)); });
    expect_count(messages.size(), s.pending(), "peek_all");
    return t;
  };
}
Run bare_peek(bare::Indexes indexes = bare::Indexes::kCreate) {
  return [indexes](const Spool& s) {
    std::vector<bare::Message> messages;
    const double t = seconds_of([&] { messages = bare::peek_all(s.paths, indexes); });
    expect_count(messages.size(), s.pending(), "peek_all");
    return t;
  };
}
Run lib_drain_one() {
  return [](const Spool& s) {
    std::optional<std::string> text;
    const double t = seconds_of([&] { text = value(spool::drain_one(kPerch, s.root)); });
    if (!text) wrong("drain_one found nothing");
    return t;
  };
}
Run bare_drain_one(bare::Indexes indexes = bare::Indexes::kCreate) {
  return [indexes](const Spool& s) {
    std::optional<std::string> text;
    const double t = seconds_of([&] { text = bare::drain_one(s.paths, indexes); });
    if (!text) wrong("drain_one found nothing");
    return t;
  };
}
Run lib_drain_all() {
  return [](const Spool& s) {
    std::vector<std::string> texts;
    const double t = seconds_of([&] { texts = value(spool::drain_all(kPerch, s.root)); });
    expect_count(texts.size(), s.pending(), "drain_all");
    return t;
  };
}
Run bare_drain_all(bare::Indexes indexes = bare::Indexes::kCreate,
                   bare::Marks marks = bare::Marks::kOneTransaction) {
  return [indexes, marks](const Spool& s) {
    std::vector<std::string> texts;
    const double t = seconds_of([&] { texts = bare::drain_all(s.paths, indexes, marks); });
    expect_count(texts.size(), s.pending(), "drain_all");
    return t;
  };
}
Run lib_mark(std::int64_t n) {
  return [n](const Spool& s) {
    std::vector<std::int64_t> ids(static_cast<std::size_t>(n));
    std::iota(ids.begin(), ids.end(), s.first_pending);
    return seconds_of([&] { value(spool::mark_delivered(kPerch, ids, s.root)); });
  };
}
Run bare_mark(std::int64_t n) {
  return [n](const Spool& s) {
    std::vector<std::int64_t> ids(static_cast<std::size_t>(n));
    std::iota(ids.begin(), ids.end(), s.first_pending);
    return seconds_of([&] { bare::mark_delivered(s.paths, ids); });
  };
}

// ---- kept open: a Spool, and the floor's one connection, open for the whole run -------------

std::string body_to_send() { return std::string(kBodyBytes, 'b'); }

spool::SpoolOptions options_at(spool::Durability durability) {
  spool::SpoolOptions options;
  options.durability = durability;
  return options;
}

spool::Spool& kept_spool(const Spool& s, spool::Durability durability) {
  static std::map<std::pair<std::string, spool::Durability>, spool::Spool> open;
  const auto key = std::make_pair(s.root.string(), durability);
  if (auto it = open.find(key); it != open.end()) return it->second;
  return open.emplace(key, value(spool::Spool::open(kPerch, s.root, options_at(durability))))
      .first->second;
}

bare::Kept& kept_floor(const Spool& s, bool normal) {
  static std::map<std::pair<std::string, bool>, std::unique_ptr<bare::Kept>> open;
  auto& kept = open[{s.root.string(), normal}];
  if (!kept) kept = std::make_unique<bare::Kept>(s.paths, normal);
  return *kept;
}

bool is_normal(spool::Durability d) { return d == spool::Durability::normal; }

Run kept_take(spool::Durability d) {
  return [d](const Spool& s) {
    spool::Spool& kept = kept_spool(s, d);
    std::size_t handed = 0;
    const double t = seconds_of([&] {
      value(kept.take(1, [&](const spool::PendingMessage&, std::size_t, std::size_t) {
        ++handed;
        return true;
      }));
    });
    expect_count(handed, 1, "take");
    return t;
  };
}
Run kept_floor_take(spool::Durability d) {
  return [d](const Spool& s) {
    bare::Kept& kept = kept_floor(s, is_normal(d));
    std::optional<bare::Message> taken;
    const double t = seconds_of([&] { taken = kept.take_one(); });
    if (!taken) wrong("take found nothing");
    return t;
  };
}
Run kept_drain_one(spool::Durability d) {
  return [d](const Spool& s) {
    spool::Spool& kept = kept_spool(s, d);
    std::optional<std::string> text;
    const double t = seconds_of([&] { text = value(kept.drain_one()); });
    if (!text) wrong("drain_one found nothing");
    return t;
  };
}
Run kept_floor_drain_one(spool::Durability d) {
  return [d](const Spool& s) {
    bare::Kept& kept = kept_floor(s, is_normal(d));
    std::optional<std::string> text;
    const double t = seconds_of([&] { text = kept.drain_one(); });
    if (!text) wrong("drain_one found nothing");
    return t;
  };
}
Run kept_send(spool::Durability d) {
  return [d, body = body_to_send()](const Spool& s) {
    spool::Spool& kept = kept_spool(s, d);
    return seconds_of([&] { value(kept.send(kFromId, body)); });
  };
}
Run kept_floor_send(spool::Durability d) {
  return [d, body = body_to_send()](const Spool& s) {
    bare::Kept& kept = kept_floor(s, is_normal(d));
    return seconds_of([&] { kept.send(kFromId, body, 0); });
  };
}
Run lib_send() {
  return [body = body_to_send()](const Spool& s) {
    return seconds_of([&] { value(spool::send_message(kPerch, s.root, kFromId, body)); });
  };
}
Run bare_send() {
  return [body = body_to_send()](const Spool& s) {
    return seconds_of([&] { bare::send_message(s.paths, kFromId, body, 0); });
  };
}
Run kept_drain_all() {
  return [](const Spool& s) {
    spool::Spool& kept = kept_spool(s, spool::Durability::full);
    std::vector<std::string> texts;
    const double t = seconds_of([&] { texts = value(kept.drain_all()); });
    expect_count(texts.size(), s.pending(), "drain_all");
    return t;
  };
}
Run kept_floor_drain_all() {
  return [](const Spool& s) {
    bare::Kept& kept = kept_floor(s, false);
    std::vector<std::string> texts;
    const double t = seconds_of([&] { texts = kept.drain_all(); });
    expect_count(texts.size(), s.pending(), "drain_all");
    return t;
  };
}

// Every pending message taken as a value and kept by the caller, as a reader that queues them.
// `copy`: the handler takes the message as const& and copies it, as one had to before a handler
// could take it over.
Run kept_take_all(spool::Durability d, bool copy = false) {
  return [d, copy](const Spool& s) {
    spool::Spool& kept = kept_spool(s, d);
    std::vector<spool::PendingMessage> messages;
    const double t = seconds_of([&] {
      value(kept.take(spool::kTakeAll, [&](spool::PendingMessage& m, std::size_t, std::size_t) {
        if (copy) {
          const spool::PendingMessage& seen = m;
          messages.push_back(seen);
        } else {
          messages.push_back(std::move(m));
        }
        return true;
      }));
    });
    expect_count(messages.size(), s.pending(), "take");
    return t;
  };
}
Run kept_floor_take_all(spool::Durability d) {
  return [d](const Spool& s) {
    bare::Kept& kept = kept_floor(s, is_normal(d));
    std::vector<bare::Message> messages;
    const double t = seconds_of([&] { messages = kept.take_all(); });
    expect_count(messages.size(), s.pending(), "take");
    return t;
  };
}

// ---- leases, acknowledgements and batch sends, on a Spool kept open -------------------------

constexpr auto kLeaseFor = std::chrono::seconds(60);

// Takes `n` through a kept Spool's take, each accepted: the reference a lease and its ack are
// held against.
Run kept_take_n(std::size_t n, spool::Durability d) {
  return [n, d](const Spool& s) {
    spool::Spool& kept = kept_spool(s, d);
    std::size_t handed = 0;
    const double t = seconds_of([&] {
      value(kept.take(n, [&](const spool::PendingMessage&, std::size_t, std::size_t) {
        ++handed;
        return true;
      }));
    });
    expect_count(handed, static_cast<std::int64_t>(n), "take");
    return t;
  };
}

// lease(n) and then the ack of all n, on a kept Spool: two commits, whatever n is. `ack` false
// times the lease alone (the restore then takes the leases back).
Run kept_lease(std::size_t n, spool::Durability d, bool ack = true) {
  return [n, d, ack](const Spool& s) {
    spool::Spool& kept = kept_spool(s, d);
    std::vector<spool::LeaseToken> tokens;
    tokens.reserve(n);
    const double t = seconds_of([&] {
      const auto leased = value(kept.lease(n, kLeaseFor));
      for (const spool::LeasedMessage& m : leased) tokens.push_back(m.token);
      if (ack) value(kept.ack(tokens));
    });
    expect_count(tokens.size(), static_cast<std::int64_t>(n), "lease");
    return t;
  };
}
Run kept_floor_lease(std::size_t n, spool::Durability d, bool ack = true) {
  return [n, d, ack](const Spool& s) {
    bare::Kept& kept = kept_floor(s, is_normal(d));
    std::vector<bare::Leased> leased;
    const double t = seconds_of([&] {
      leased = kept.lease(n, std::chrono::milliseconds(kLeaseFor).count());
      if (ack) kept.ack(leased);
    });
    expect_count(leased.size(), static_cast<std::int64_t>(n), "lease");
    return t;
  };
}

std::vector<spool::OutgoingMessage> outgoing(std::size_t n) {
  std::vector<spool::OutgoingMessage> messages(n);
  for (spool::OutgoingMessage& m : messages) {
    m.from_id = std::string(kFromId);
    m.body = body_to_send();
  }
  return messages;
}

Run kept_send_many(std::size_t n, spool::Durability d) {
  return [d, messages = outgoing(n)](const Spool& s) {
    spool::Spool& kept = kept_spool(s, d);
    std::vector<std::int64_t> ids;
    const double t = seconds_of([&] { ids = value(kept.send_many(messages)); });
    expect_count(ids.size(), static_cast<std::int64_t>(messages.size()), "send_many");
    return t;
  };
}
Run kept_floor_send_many(std::size_t n, spool::Durability d) {
  return [n, d, body = body_to_send()](const Spool& s) {
    bare::Kept& kept = kept_floor(s, is_normal(d));
    std::vector<std::int64_t> ids;
    const double t = seconds_of([&] { ids = kept.send_many(kFromId, body, n); });
    expect_count(ids.size(), static_cast<std::int64_t>(n), "send_many");
    return t;
  };
}
// The same messages as n sends, each its own commit.
Run kept_sends(std::size_t n, spool::Durability d) {
  return [n, d, body = body_to_send()](const Spool& s) {
    spool::Spool& kept = kept_spool(s, d);
    return seconds_of([&] {
      for (std::size_t i = 0; i < n; ++i) value(kept.send(kFromId, body));
    });
  };
}

// Parks `count` new messages through the library: sent in one batch, leased, and released on
// their one allowed attempt.
void park_new_messages(const Spool& s, std::int64_t count) {
  spool::SpoolOptions options;
  options.max_attempts = 1;
  spool::Spool parking = value(spool::Spool::open(kPerch, s.root, options));
  const auto ids = value(parking.send_many(outgoing(static_cast<std::size_t>(count))));
  expect_count(ids.size(), count, "send_many");
  const auto leased = value(parking.lease(static_cast<std::size_t>(count), kLeaseFor));
  expect_count(leased.size(), count, "lease");
  std::vector<spool::LeaseToken> tokens;
  tokens.reserve(leased.size());
  for (const spool::LeasedMessage& m : leased) tokens.push_back(m.token);
  value(parking.release(tokens));
  const auto stats = value(parking.stats());
  if (stats.parked != count) wrong(fmt::format("{} parked, expected {}", stats.parked, count));
}

// Makes the lease tables of a spool before its timed iterations: its first lease creates them.
void warm_leases(const Spool& s) {
  spool::Spool warm = value(spool::Spool::open(kPerch, s.root));
  const auto leased = value(warm.lease(1, kLeaseFor));
  expect_count(leased.size(), 1, "lease");
  const spool::LeaseToken token = leased.front().token;
  value(warm.ack(std::span(&token, 1)));
  restore_leased(s);
}

void declare_lease_rows(const Plan& quick) {
  auto add = [](Row r) { rows().push_back(std::move(r)); };
  using spool::Durability;
  // A lease and its ack against a take of as many, timed in the same iterations.
  for (const std::size_t n : {std::size_t{1}, std::size_t{64}}) {
    const std::string pending = n == 1 ? "10" : "64";
    add({.id = fmt::format("kept/lease_ack/{}/full", n),
         .label = fmt::format("Spool kept open: lease({}) + ack, {} pending, FULL", n, pending),
         .per = static_cast<std::int64_t>(n),
         .fixture = "lease/" + pending,
         .library = kept_lease(n, Durability::full),
         .floor = kept_floor_lease(n, Durability::full),
         .restore = restore_leased,
         .plan = quick,
         .reference = kept_take_n(n, Durability::full),
         .reference_fixture = "kept/" + pending});
  }
  // At NORMAL, where no sync hides what the statements cost.
  for (const std::size_t n : {std::size_t{1}, std::size_t{64}}) {
    const std::string pending = n == 1 ? "10" : "64";
    add({.id = fmt::format("kept/lease_ack/{}/normal", n),
         .label = fmt::format("Spool kept open: lease({}) + ack, {} pending, NORMAL", n, pending),
         .per = static_cast<std::int64_t>(n),
         .fixture = "lease/" + pending,
         .library = kept_lease(n, Durability::normal),
         .floor = kept_floor_lease(n, Durability::normal),
         .restore = restore_leased,
         .plan = quick,
         .reference = kept_take_n(n, Durability::normal),
         .reference_fixture = "kept/" + pending});
  }
  // send_many against the same messages sent one by one, in the same iterations. At FULL the
  // commit's sync varies from one to the next by more than the library costs: more samples.
  for (const auto d : {Durability::full, Durability::normal}) {
    const std::string level = is_normal(d) ? "normal" : "full";
    add({.id = "kept/send_many/1000/" + level,
         .label =
             "Spool kept open: send_many of 1000, " + std::string(is_normal(d) ? "NORMAL" : "FULL"),
         .per = 1000,
         .fixture = "send-many",
         .library = kept_send_many(1000, d),
         .floor = kept_floor_send_many(1000, d),
         .restore = restore_sent,
         .plan = {20, 0, 3},
         .reference = kept_sends(1000, d),
         .reference_fixture = "kept-sends"});
  }
  // With 1 000 000 delivered and 100 000 parked messages before the ten pending ones, against
  // the same lease on a spool of the ten alone.
  add({.id = "kept/history/lease_ack/full",
       .label = "Spool kept open: lease(1) + ack, 10 pending + 1 000 000 delivered + 100 000 "
                "parked, FULL",
       .per = 1,
       .fixture = "lease-history",
       .library = kept_lease(1, Durability::full),
       .floor = kept_floor_lease(1, Durability::full),
       .restore = restore_leased,
       .plan = quick,
       .reference = kept_lease(1, Durability::full),
       .reference_fixture = "lease/10"});
  // At NORMAL no sync hides what the history costs the statements.
  add({.id = "kept/history/lease/normal",
       .label = "Spool kept open: lease(1) alone, 10 pending + 1 000 000 delivered + 100 000 "
                "parked, NORMAL",
       .per = 1,
       .fixture = "lease-history",
       .library = kept_lease(1, Durability::normal, false),
       .floor = kept_floor_lease(1, Durability::normal, false),
       .restore = restore_leased,
       .plan = quick,
       .reference = kept_lease(1, Durability::normal, false),
       .reference_fixture = "lease/10"});
}

// Rows whose library side is a Spool kept open, against a floor that keeps its connection open.
void declare_kept_rows(const Plan& quick) {
  auto add = [](Row r) { rows().push_back(std::move(r)); };
  for (const auto d : {spool::Durability::full, spool::Durability::normal}) {
    const std::string level = is_normal(d) ? "normal" : "full";
    const std::string shown_level = is_normal(d) ? "NORMAL" : "FULL";
    add({.id = "kept/take_one/" + level,
         .label = "Spool kept open: take one, 10 pending, " + shown_level,
         .per = 1,
         .fixture = "kept/10",
         .library = kept_take(d),
         .floor = kept_floor_take(d),
         .restore = restore_pending,
         .plan = quick});
    add({.id = "kept/drain_one/" + level,
         .label = "Spool kept open: drain_one, 10 pending, " + shown_level,
         .per = 1,
         .fixture = "kept/10",
         .library = kept_drain_one(d),
         .floor = kept_floor_drain_one(d),
         .restore = restore_pending,
         .plan = quick});
    add({.id = "kept/send/" + level,
         .label = "Spool kept open: send, " + shown_level,
         .per = 1,
         .fixture = "kept-sends",
         .library = kept_send(d),
         .floor = kept_floor_send(d),
         .restore = restore_sent,
         .plan = quick});
  }
  // The free function, which opens and closes the spool for each message, in the same run. Not
  // in the same iterations as a Spool: the close's checkpoint and syncs would fall on whatever
  // runs next.
  add({.id = "send_message",
       .label = "send_message (open, insert, close)",
       .per = 1,
       .fixture = "sends",
       .library = lib_send(),
       .floor = bare_send(),
       .restore = restore_sent,
       .plan = quick});
  add({.id = "kept/drain_all/10000",
       .label = "Spool kept open: drain_all, 10000 pending, FULL",
       .per = 10'000,
       .fixture = "kept/10000",
       .library = kept_drain_all(),
       .floor = kept_floor_drain_all(),
       .restore = restore_pending,
       .plan = {10, 0, 2}});
  // A reader that keeps what it takes: the handler moves each message out. At NORMAL the
  // commit's sync no longer hides what the take costs per message.
  for (const auto d : {spool::Durability::full, spool::Durability::normal}) {
    add({.id = std::string("kept/take_all/10000/") + (is_normal(d) ? "normal" : "full"),
         .label = std::string("Spool kept open: take all, 10000 pending, kept by the handler, ") +
                  (is_normal(d) ? "NORMAL" : "FULL"),
         .per = 10'000,
         .fixture = "kept/10000",
         .library = kept_take_all(d),
         .floor = kept_floor_take_all(d),
         .restore = restore_pending,
         .plan = {30, 0, 2}});
  }
  add({.id = "kept/take_all/10000/normal/copied",
       .label = "Spool kept open: take all, 10000 pending, copied by the handler, NORMAL",
       .per = 10'000,
       .fixture = "kept/10000",
       .library = kept_take_all(spool::Durability::normal, true),
       .floor = kept_floor_take_all(spool::Durability::normal),
       .restore = restore_pending,
       .plan = {30, 0, 2}});
  // The reference is the same kept take on a spool of the ten pending messages alone.
  add({.id = "kept/history/take_one",
       .label = "Spool kept open: take one, 10 pending + 1 000 000 delivered, FULL",
       .per = 1,
       .fixture = "kept-history",
       .library = kept_take(spool::Durability::full),
       .floor = kept_floor_take(spool::Durability::full),
       .restore = restore_pending,
       .plan = quick,
       .reference = kept_take(spool::Durability::full),
       .reference_fixture = "kept/10"});
}

void declare_rows() {
  const Plan quick;
  const Restore pending = restore_pending;
  auto add = [](Row r) { rows().push_back(std::move(r)); };
  using bare::Indexes;

  add({"open_close", "open_spool + close", 0, "pending/10", lib_open(), bare_open(), {}, quick});
  add({.id = "open_close/no-index-statements",
       .label = "open_spool + close, bare, without the two index statements",
       .fixture = "pending/10",
       .floor = bare_open(Indexes::kNone),
       .plan = quick,
       .reference = bare_open(),
       .reference_fixture = "pending/10"});
  add({"pending_count",
       "pending_count, 10 pending",
       0,
       "pending/10",
       lib_count(),
       bare_count(),
       {},
       quick});
  add({"purge_expired/none",
       "purge_expired, 1 000 rows, nothing due",
       0,
       "purge/none",
       lib_purge(),
       bare_purge(),
       {},
       quick});
  add({"purge_expired/half", "purge_expired, 1 000 rows, half of them expired", kPurgeRows / 2,
       "purge/half", lib_purge(), bare_purge(), restore_purged, quick});
  for (const std::int64_t n : {10, 1000}) {
    add({fmt::format("peek_all/{}", n),
         fmt::format("peek_all, {} pending", n),
         n,
         fmt::format("pending/{}", n),
         lib_peek(),
         bare_peek(),
         {},
         quick});
  }
  add({"drain_one", "drain_one, 10 pending", 1, "pending/10", lib_drain_one(), bare_drain_one(),
       pending, quick});
  for (const std::int64_t n : {1, 1000}) {
    add({fmt::format("mark_delivered/{}", n),
         fmt::format("mark_delivered, {} of 1 000 pending", n == 1 ? "1 id" : "1 000 ids"), n,
         "pending/1000", lib_mark(n), bare_mark(n), pending, quick});
  }
  for (const std::int64_t n : {1, 10, 100, 10'000, 100'000}) {
    const Plan plan = n >= 100'000 ? Plan{11, 0, 1} : n >= 10'000 ? Plan{10, 0, 2} : quick;
    add({fmt::format("drain_all/{}", n), fmt::format("drain_all, {} pending", n), n,
         fmt::format("pending/{}", n), lib_drain_all(), bare_drain_all(), pending, plan});
  }
  add({.id = "drain_all/10000/autocommit",
       .label = "drain_all, 10 000 pending, bare, one autocommit per mark (no transaction)",
       .per = 10'000,
       .fixture = "pending/10000",
       .floor = bare_drain_all(Indexes::kCreate, bare::Marks::kAutocommit),
       .restore = pending,
       .plan = {4, 0, 1},
       .reference = lib_drain_all(),
       .reference_fixture = "pending/10000"});

  // History: the same operations with a million delivered rows behind the ten pending ones; the
  // rows above on "pending/10" are their twins without it.
  struct Op {
    const char* name;
    std::int64_t per;
    Run library;
    Run floor;
    Run floor_unindexed;
    bool writes;
  };
  const Op ops[] = {
      {"drain_one", 1, lib_drain_one(), bare_drain_one(), bare_drain_one(Indexes::kNone), true},
      {"drain_all", kHistoryPending, lib_drain_all(), bare_drain_all(),
       bare_drain_all(Indexes::kNone), true},
      {"peek_all", kHistoryPending, lib_peek(), bare_peek(), bare_peek(Indexes::kNone), false},
      {"pending_count", 0, lib_count(), bare_count(), bare_count(Indexes::kNone), false},
  };
  for (const Op& op : ops) {
    const Restore restore = op.writes ? pending : Restore{};
    // The reference is the library on a spool of the same ten pending messages, no history.
    add({.id = fmt::format("history/{}", op.name),
         .label = fmt::format("{}, 10 pending + 1 000 000 delivered", op.name),
         .per = op.per,
         .fixture = "history",
         .library = op.library,
         .floor = op.floor,
         .restore = restore,
         .plan = quick,
         .reference = op.library,
         .reference_fixture = "pending/10"});
    add({fmt::format("history/{}/no-indexes", op.name),
         fmt::format("{}, 10 pending + 1 000 000 delivered, bare, file without indexes", op.name),
         op.per,
         "history/no-indexes",
         {},
         op.floor_unindexed,
         restore,
         Plan{5, 0.05, 0}});
  }
  add({"history/open_close",
       "open_spool + close, 10 pending + 1 000 000 delivered",
       0,
       "history",
       lib_open(),
       bare_open(),
       {},
       quick});
  // The one open that builds the indexes, on a file that lacks them: a cost paid once per file,
  // almost all of it the engine reading the table, so it has no floor beside it.
  add({.id = "history/first_open",
       .label = "open_spool + close, first open of a 1 000 000-row file without indexes (builds "
                "them; once per file)",
       .fixture = "first-open",
       .library = lib_open(),
       .restore = restore_unindexed,
       .plan = {5, 0, 1}});
  declare_kept_rows(quick);
  declare_lease_rows(quick);
}

// ---- the summary ------------------------------------------------------------------------------

std::optional<double> median(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

std::string duration(std::optional<double> s) {
  if (!s) return "—";
  const double v = *s;
  if (v >= 1) return fmt::format("{:.3g} s", v);
  if (v >= 1e-3) return fmt::format("{:.3g} ms", v * 1e3);
  return fmt::format("{:.3g} µs", v * 1e6);
}

std::optional<double> lib_median(const std::string& id) { return median(row(id).library_samples); }
std::optional<double> floor_median(const std::string& id) { return median(row(id).floor_samples); }
std::optional<double> reference_median(const std::string& id) {
  return median(row(id).reference_samples);
}

std::optional<double> ratio(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *b <= 0) return std::nullopt;
  return *a / *b;
}

std::string fixed(std::optional<double> v, int digits = 3) {
  return v ? fmt::format("{:.{}f}", *v, digits) : "—";
}

// What a row's library side must come within, against its floor: a Spool kept open handles
// one message in far less time than a whole open and close, so it is allowed a little more.
double target_of(const Row& r) {
  return r.id.starts_with("kept/") && !r.id.starts_with("kept/drain_all") ? 1.10 : 1.05;
}

std::string summary() {
  std::ostringstream out;
  out << "| operation | library median | floor median | library/floor | per message |\n"
         "|---|---:|---:|---:|---:|\n";
  std::vector<std::string> over;
  for (const Row& r : rows()) {
    if (r.library_samples.empty() && r.floor_samples.empty()) continue;
    const auto lib = median(r.library_samples);
    const auto flo = median(r.floor_samples);
    const auto rat = ratio(lib, flo);
    const auto basis = lib ? lib : flo;
    const std::string per =
        r.per > 0 && basis ? duration(*basis / static_cast<double>(r.per)) : std::string("—");
    out << fmt::format("| {} | {} | {} | {} | {} |\n", r.label, duration(lib), duration(flo),
                       fixed(rat), per);
    if (rat && *rat > target_of(r)) over.push_back(fmt::format("{} ({:.3f})", r.label, *rat));
  }

  out << "\nTargets (medians over every timed iteration; library, floor and references timed "
         "back to back in the same iterations):\n\n";
  for (const double target : {1.05, 1.10}) {
    std::size_t pairs = 0;
    std::size_t within = 0;
    double worst = 0;
    for (const Row& r : rows()) {
      if (target_of(r) != target) continue;
      if (const auto rat = ratio(median(r.library_samples), median(r.floor_samples))) {
        ++pairs;
        within += *rat <= target ? 1 : 0;
        worst = std::max(worst, *rat);
      }
    }
    if (pairs == 0) continue;
    out << fmt::format("- {} within {:.2f}x of its floor: {} of {} operations, worst {:.3f}\n",
                       target == 1.10 ? "a Spool kept open, one message at a time," : "library",
                       target, within, pairs, worst);
  }
  if (!over.empty()) out << fmt::format("- over their target: {}\n", fmt::join(over, ", "));
  std::string speedups;
  for (const auto& [free_id, kept_id] :
       {std::pair{"drain_one", "kept/drain_one/full"}, std::pair{"send_message", "kept/send/full"},
        std::pair{"drain_one", "kept/take_one/full"}}) {
    if (const auto x = ratio(lib_median(free_id), lib_median(kept_id))) {
      speedups += fmt::format("{}{} {:.1f}x ({} against {})", speedups.empty() ? "" : ", ", kept_id,
                              *x, duration(lib_median(kept_id)), duration(lib_median(free_id)));
    }
  }
  if (!speedups.empty()) {
    out << "- a Spool kept open against the free function (drain_one, send_message) at FULL, in "
           "the same run (target 5x): "
        << speedups << "\n";
  }
  for (const char* op : {"take_one", "drain_one", "send"}) {
    const auto full = lib_median(fmt::format("kept/{}/full", op));
    const auto normal = lib_median(fmt::format("kept/{}/normal", op));
    if (const auto x = ratio(full, normal)) {
      out << fmt::format(
          "- {} through a Spool at NORMAL against FULL: {:.1f}x faster ({} against "
          "{})\n",
          op, *x, duration(normal), duration(full));
    }
  }
  if (const auto x =
          ratio(lib_median("kept/lease_ack/1/full"), reference_median("kept/lease_ack/1/full"))) {
    out << fmt::format(
        "- lease(1) + ack against take(1), one message at a time at FULL, timed in the same "
        "iterations (target within 2.2x): {:.2f}x ({} against {}; the floor's lease and ack: {})\n",
        *x, duration(lib_median("kept/lease_ack/1/full")),
        duration(reference_median("kept/lease_ack/1/full")),
        duration(floor_median("kept/lease_ack/1/full")));
  }
  if (const auto x = ratio(lib_median("kept/lease_ack/1/normal"),
                           reference_median("kept/lease_ack/1/normal"))) {
    out << fmt::format("- the same at NORMAL: {:.2f}x ({} against {})\n", *x,
                       duration(lib_median("kept/lease_ack/1/normal")),
                       duration(reference_median("kept/lease_ack/1/normal")));
  }
  for (const char* level : {"full", "normal"}) {
    const std::string id = fmt::format("kept/lease_ack/64/{}", level);
    if (const auto x = ratio(reference_median(id), lib_median(id))) {
      out << fmt::format(
          "- lease(64) + ack of the 64 against take(64) at {}, messages per second (target at "
          "least 0.8x): {:.2f}x ({:.0f} against {:.0f} messages/s; the floor's lease and ack: "
          "{:.0f})\n",
          level == std::string_view("full") ? "FULL" : "NORMAL", *x, 64 / *lib_median(id),
          64 / *reference_median(id), 64 / floor_median(id).value_or(0));
    }
  }
  for (const char* level : {"full", "normal"}) {
    const bool full = level == std::string_view("full");
    const std::string id = fmt::format("kept/send_many/1000/{}", level);
    if (const auto x = ratio(reference_median(id), lib_median(id))) {
      out << fmt::format(
          "- send_many of 1000 at {} against 1000 sends, messages per second{}: {:.1f}x ({:.0f} "
          "against {:.0f} messages/s); against its floor, the same inserts in one "
          "transaction{}: {}\n",
          full ? "FULL" : "NORMAL", full ? " (target at least 20x)" : "", *x,
          1000 / *lib_median(id), 1000 / *reference_median(id),
          full ? " (target within 1.10x)" : "", fixed(ratio(lib_median(id), floor_median(id))));
    }
  }

  for (const auto& [id, what] :
       {std::pair{"kept/history/lease_ack/full", "lease(1) + ack at FULL"},
        std::pair{"kept/history/lease/normal", "lease(1) alone at NORMAL"}}) {
    if (const auto g = ratio(lib_median(id), reference_median(id))) {
      out << fmt::format(
          "- {} with 1 000 000 delivered and 100 000 parked messages of history, against the "
          "same 10 pending alone, timed in the same iterations (target within 1.2x): {:.2f}x "
          "({} against {}; the floor with the history: {})\n",
          what, *g, duration(lib_median(id)), duration(reference_median(id)),
          duration(floor_median(id)));
    }
  }
  if (const auto g =
          ratio(lib_median("kept/history/take_one"), reference_median("kept/history/take_one"))) {
    out << fmt::format(
        "- a Spool's take of one with 1 000 000 delivered rows of history, against the same 10 "
        "pending alone (target 2x): {:.2f}x\n",
        *g);
  }

  const auto auto10k = floor_median("drain_all/10000/autocommit");
  const auto lib10k = reference_median("drain_all/10000/autocommit");
  if (const auto speedup = ratio(auto10k, lib10k)) {
    out << fmt::format(
        "- drain_all of 10 000: the library's one transaction {} against one autocommit per mark "
        "{}, timed in the same iterations: {:.1f}x faster (target 30x)\n",
        duration(lib10k), duration(auto10k), *speedup);
  }

  std::vector<std::pair<std::int64_t, double>> per_message;
  for (const std::int64_t n : {100, 10'000, 100'000}) {
    if (const auto m = lib_median(fmt::format("drain_all/{}", n))) {
      per_message.emplace_back(n, *m / static_cast<double>(n));
    }
  }
  if (per_message.size() > 1) {
    double lo = per_message[0].second, hi = lo;
    std::string list;
    for (const auto& [n, v] : per_message) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      list += fmt::format("{}{}: {}", list.empty() ? "" : ", ", n, duration(v));
    }
    out << fmt::format("- drain_all per message ({}): max/min {:.2f} (target 1.5)\n", list,
                       hi / lo);
    if (const auto one = lib_median("drain_all/1")) {
      std::string marginal;
      for (const auto& [n, v] : per_message) {
        const double m = (v * static_cast<double>(n) - *one) / static_cast<double>(n - 1);
        marginal += fmt::format("{}{}: {}", marginal.empty() ? "" : ", ", n, duration(m));
      }
      out << fmt::format(
          "- drain_all per message beyond the fixed cost of a drain of 1 ({} per call): {}\n",
          duration(one), marginal);
    }
  }

  std::string growth;
  for (const char* op : {"drain_one", "drain_all", "peek_all", "pending_count"}) {
    const std::string id = fmt::format("history/{}", op);
    const auto with = lib_median(id);
    const auto without = reference_median(id);
    const auto old = floor_median(id + "/no-indexes");
    if (const auto g = ratio(with, without)) {
      growth += fmt::format("{}{} {:.2f}x", growth.empty() ? "" : ", ", op, *g);
      if (old) growth += fmt::format(" (a file without indexes: {:.0f}x)", *ratio(old, without));
    }
  }
  if (!growth.empty()) {
    out << "- with 1 000 000 delivered rows of history, against the same 10 pending alone, timed "
           "in the same iterations (target 2x): "
        << growth << "\n";
  }
  const auto open = reference_median("open_close/no-index-statements");
  const auto open_plain = floor_median("open_close/no-index-statements");
  if (open && open_plain) {
    out << fmt::format(
        "- the two index statements add {} to an open ({:+.1f}%); building them once on a "
        "1 000 000-row file: {}\n",
        duration(*open - *open_plain), (*open / *open_plain - 1) * 100,
        duration(lib_median("history/first_open")));
  }
  return out.str();
}

// Every timed iteration, one line each: row id, side, seconds.
void write_samples(const std::string& file) {
  std::ofstream out(file);
  for (const Row& r : rows()) {
    for (const double t : r.library_samples) out << r.id << " lib " << t << "\n";
    for (const double t : r.floor_samples) out << r.id << " floor " << t << "\n";
    for (const double t : r.reference_samples) out << r.id << " reference " << t << "\n";
  }
}

// ---- peak memory of drain_all -----------------------------------------------------------------

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  }
  return -1;
}

struct Peak {
  long added_kib = -1;  // peak resident memory during the drain, beyond what was resident before
  std::size_t text_bytes = 0;
  std::size_t texts = 0;
};

// Runs one drain in a child process, so that nothing earlier in this process muddies its peak.
template <typename Drain>
Peak peak_of(Drain drain) {
  int fds[2];
  if (::pipe(fds) != 0) wrong("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::malloc_trim(0);
    Peak peak;
    // Resets the high-water mark to what is resident now (Linux 4.0 and later).
    const bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    const long before = status_kib("VmRSS:");
    std::vector<std::string> texts = drain();
    const long high = status_kib("VmHWM:");
    if (reset && before >= 0 && high >= 0) peak.added_kib = high - before;
    peak.texts = texts.size();
    for (const auto& t : texts) peak.text_bytes += t.size();
    (void)!::write(fds[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(fds[1]);
  Peak peak;
  if (::read(fds[0], &peak, sizeof peak) != static_cast<ssize_t>(sizeof peak)) wrong("child");
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return peak;
}

enum class Side { kLibrary, kFloor };

int measure_memory() {
  std::map<std::pair<Side, std::int64_t>, Peak> peaks;
  for (const std::int64_t n : {10'000, 100'000}) {
    const Spool& s = fixture(fmt::format("pending/{}", n));
    for (const Side side : {Side::kLibrary, Side::kFloor}) {
      peaks[{side, n}] = side == Side::kLibrary
                             ? peak_of([&] { return value(spool::drain_all(kPerch, s.root)); })
                             : peak_of([&] { return bare::drain_all(s.paths); });
      restore_pending(s);
    }
  }
  const auto mib = [](double bytes) { return bytes / 1048576.0; };
  const auto added = [](const Peak& p) { return static_cast<double>(p.added_kib) * 1024.0; };
  const Peak& small = peaks[{Side::kLibrary, 10'000}];
  const Peak& large = peaks[{Side::kLibrary, 100'000}];
  const Peak& large_floor = peaks[{Side::kFloor, 100'000}];
  const double text = static_cast<double>(large.text_bytes);
  const double slope =
      (added(large) - added(small)) / (text - static_cast<double>(small.text_bytes));
  const double fixed_part = added(large) - slope * text;
  std::printf(
      "- drain_all peak memory, each drain in a process of its own (resident memory at its peak "
      "beyond what was resident before): 100 000 messages of %zu-byte bodies hand out %.2f MiB "
      "of texts; the library peaks at %.2f MiB, %.2fx the text bytes (floor: %.2f MiB). With "
      "10 000 messages: %.2f MiB (floor %.2f MiB). Fitted over the two: %.2f bytes per byte of "
      "text plus %.2f MiB fixed (target: at most 2 bytes per byte plus a fixed allowance)\n",
      kBodyBytes, mib(text), mib(added(large)), added(large) / text, mib(added(large_floor)),
      mib(added(small)), mib(added(peaks[{Side::kFloor, 10'000}])), slope, mib(fixed_part));
  return 0;
}

// ---- a send while a reader works for seconds --------------------------------------------------

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[at];
}

struct Held {
  std::int64_t sent = 0;
  std::int64_t failed = 0;
  std::vector<double> ms;  // every send's latency, those that failed too
  double held_s = 0;       // how long the reader held its message, measured
  std::string first_failure;
};

// How the reader holds its message: not at all (the sender alone, for comparison), under a lease,
// or inside a take's handler, which keeps the write lock all along.
enum class Holder { nobody, lease, take };

// One reader holds one message for `hold` while a sender on another connection sends one message
// at a time (FULL) for as long. A lease is for 60 s and acked at the end.
Held sends_while_held(const std::string& name, Holder holder, std::chrono::milliseconds hold,
                      std::chrono::milliseconds sender_busy_timeout) {
  Spool s = new_spool(name);
  append_rows(s, 1, 0, now());
  spool::SpoolOptions sender_options;
  sender_options.busy_timeout = sender_busy_timeout;
  spool::Spool sender = value(spool::Spool::open(kPerch, s.root, sender_options));
  spool::Spool reader = value(spool::Spool::open(kPerch, s.root));
  settle();

  Held held;
  std::promise<void> holding;
  std::exception_ptr reader_failed;
  std::atomic<bool> reader_stopped{false};
  std::thread reader_thread([&] {
    try {
      const auto work = [&] {
        holding.set_value();
        const auto start = Clock::now();
        std::this_thread::sleep_for(hold);
        held.held_s = std::chrono::duration<double>(Clock::now() - start).count();
      };
      if (holder == Holder::nobody) {
        work();
      } else if (holder == Holder::take) {
        const auto taken =
            value(reader.take(1, [&](const spool::PendingMessage&, std::size_t, std::size_t) {
              work();
              return true;
            }));
        if (taken.marked != 1) wrong("the take handed out nothing");
      } else {
        const auto leased = value(reader.lease(1, kLeaseFor));
        expect_count(leased.size(), 1, "lease");
        work();
        const spool::LeaseToken token = leased.front().token;
        value(reader.ack(std::span(&token, 1)));
      }
    } catch (...) {
      reader_failed = std::current_exception();
      reader_stopped = true;
      try {
        holding.set_value();
      } catch (const std::future_error&) {
      }
    }
  });
  holding.get_future().wait();
  const std::string body = body_to_send();
  const auto start = Clock::now();
  while (!reader_stopped && Clock::now() - start < hold) {
    const auto sent_at = Clock::now();
    const auto r = sender.send(kFromId, body);
    held.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count());
    if (r) {
      ++held.sent;
    } else {
      if (held.failed++ == 0) held.first_failure = r.error().describe();
    }
  }
  reader_thread.join();
  if (reader_failed) std::rethrow_exception(reader_failed);
  return held;
}

// Prints one table row per configuration: the sender alone, the lease (the sender's busy timeout
// at its default), then the take for contrast (with the sender's timeout at 1 s, so that the 6 s
// show several refusals, and at the default 5 s).
int measure_held(std::chrono::milliseconds hold) {
  struct Config {
    const char* reader;
    Holder holder;
    std::chrono::milliseconds busy;
  };
  using std::chrono::milliseconds;
  const Config configs[] = {
      {"none: the sender alone, for comparison", Holder::nobody, milliseconds(5000)},
      {"lease(1), lease_for 60 s, acked after the work", Holder::lease, milliseconds(5000)},
      {"take(1), the work inside its handler", Holder::take, milliseconds(1000)},
      {"take(1), the work inside its handler", Holder::take, milliseconds(5000)},
  };
  std::printf(
      "| reader holding one message | reader held it | sender's busy timeout | sends | failed | "
      "p50 | p99 | max | target: all succeed, p99 ≤ 5 ms "
      "|\n|---|---:|---:|---:|---:|---:|---:|---:|"
      "---|\n");
  int n = 0;
  for (const Config& c : configs) {
    const Held h = sends_while_held(fmt::format("held-{}", n++), c.holder, hold, c.busy);
    const double p99 = percentile(h.ms, 0.99);
    const bool met = h.failed == 0 && p99 <= 5.0;
    const std::string held_for =
        c.holder == Holder::nobody ? "—" : fmt::format("{:.2f} s", h.held_s);
    std::printf("| %s | %s | %.1f s | %lld | %lld | %.3f ms | %.3f ms | %.1f ms | %s%s |\n",
                c.reader, held_for.c_str(), std::chrono::duration<double>(c.busy).count(),
                static_cast<long long>(h.sent) + static_cast<long long>(h.failed),
                static_cast<long long>(h.failed), percentile(h.ms, 0.5), p99, percentile(h.ms, 1.0),
                met ? "met" : "not met",
                h.first_failure.empty() ? "" : ("; first refusal: " + h.first_failure).c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace perch_bench

int main(int argc, char** argv) {
  std::vector<char*> args;
  std::string summary_file;
  std::string samples_file;
  bool memory = false;
  long long held_ms = 0;
  bool interleave_given = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--perch_summary=")) {
      summary_file = std::string(a.substr(std::string_view("--perch_summary=").size()));
    } else if (a.starts_with("--perch_samples=")) {
      samples_file = std::string(a.substr(std::string_view("--perch_samples=").size()));
    } else if (a == "--perch_memory") {
      memory = true;
    } else if (a.starts_with("--perch_held")) {
      held_ms = 6000;
      if (a.starts_with("--perch_held=")) {
        held_ms = std::stoll(std::string(a.substr(std::string_view("--perch_held=").size())));
      }
    } else {
      interleave_given =
          interleave_given || a.starts_with("--benchmark_enable_random_interleaving");
      args.push_back(argv[i]);
    }
  }
  try {
    if (memory) return perch_bench::measure_memory();
    if (held_ms > 0) return perch_bench::measure_held(std::chrono::milliseconds(held_ms));

    // Library and floor repetitions alternate at random, so drift in the machine (other load,
    // the disk's write-back) falls on both alike.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    if (!interleave_given) args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::AddCustomContext("sqlite", sqlite3_libversion());
    benchmark::AddCustomContext("spool_dir", perch_bench::work_dir().string());
    benchmark::AddCustomContext("spool_fs", perch_bench::work_dir_file_system());

    perch_bench::declare_rows();
    perch_bench::register_rows();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (!samples_file.empty()) perch_bench::write_samples(samples_file);
    const std::string table = perch_bench::summary();
    std::fputs(("\n" + table).c_str(), stdout);
    if (!summary_file.empty()) std::ofstream(summary_file) << table;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "perch-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

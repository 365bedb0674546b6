// SPDX-License-Identifier: Apache-2.0
// Spools on a server under faults: writer and reader processes killed with SIGKILL at random
// points, their sessions ended by the server (pg_terminate_backend), and the server itself
// crashed and restarted in the middle of the run. Whatever a writer was told was sent is
// delivered exactly once in the end (or still there to take); nothing is stored twice; no
// message is acknowledged twice; and a message is handed out again only with a higher attempt
// (its lease ran out). The run has a server of its own, since it crashes it; the processes are
// this executable started again in a role.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/lease.hpp>
#include <perch/common/spool_handle.hpp>
#include "support/expected.hpp"
#include "support/lines.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using namespace std::chrono_literals;
using perch_test::Child;
using perch_test::SteadyClock;

constexpr std::string_view kPerch = "inbox";
constexpr int kWriters = 3;
constexpr int kPerWriter = 300;
constexpr int kReaders = 4;
constexpr auto kLease = 1500ms;
constexpr auto kBound = 120s;
// How long a role goes on trying to reach the server while it restarts.
constexpr auto kReachBound = 30s;

spool::SpoolOptions role_options() {
  spool::SpoolOptions options;
  options.max_attempts = 0;  // never parked: every message must end delivered
  return options;
}

// A Spool on `uri`, opened again and again while the server cannot be reached (it restarts),
// within kReachBound. Each try is a connection refused at once, so this spins no longer than the
// restart lasts.
std::optional<spool::Spool> reach(const std::string& uri) {
  const auto until = SteadyClock::now() + kReachBound;
  while (SteadyClock::now() < until) {
    if (auto opened = spool::Spool::open(kPerch, uri, role_options())) return std::move(*opened);
  }
  return std::nullopt;
}

bool lost_connection(const spool::SpoolError& error) {
  return error.is<spool::ConnectionFailure>();
}

void say(const std::string& line) { perch_test::write_raw(1, line + "\n"); }

// Sends PREFIX-0 .. PREFIX-(COUNT-1). "S body id" once a send is known to be stored, "U body"
// when its outcome is unknown (not sent again). A send refused because the connection was lost
// did nothing, so it is tried again on a new connection.
int writer_role(const std::string& argument) {
  const auto fields = perch_test::role_fields(argument);
  const std::string& uri = fields.at(0);
  const std::string& prefix = fields.at(1);
  const int count = std::stoi(fields.at(2));
  auto spool = reach(uri);
  if (!spool) return 3;
  for (int n = 0; n < count; ++n) {
    const std::string body = prefix + "-" + std::to_string(n);
    for (int tries = 0;; ++tries) {
      if (tries > 1000) return 4;
      auto sent = spool->send("writer", body);
      if (sent) {
        say("S " + body + " " + std::to_string(*sent));
        break;
      }
      if (sent.error().is<spool::OutcomeUnknown>()) {
        say("U " + body);
        break;
      }
      if (!lost_connection(sent.error())) {
        say("E " + sent.error().describe());
        return 5;
      }
      say("C " + body + " " + sent.error().describe());
      spool = reach(uri);
      if (!spool) return 3;
    }
  }
  say("D");
  return 0;
}

// Leases, reports and acknowledges until STOP exists: "G body id attempt" for each message
// leased, "A body id" once its ack is known to be done, "R id" when the ack was refused (the
// lease was lost), "AU id" when its outcome is unknown.
int reader_role(const std::string& argument) {
  const auto fields = perch_test::role_fields(argument);
  const std::string& uri = fields.at(0);
  const fs::path stop = fields.at(1);
  auto spool = reach(uri);
  if (!spool) return 3;
  for (int rounds = 0; rounds < 1'000'000; ++rounds) {
    if (fs::exists(stop)) return 0;
    auto leased = spool->lease(8, kLease);
    // A lease whose outcome is unknown may hold messages this reader never saw: their leases
    // run out and they are handed out again, as after a crash of the reader.
    if (!leased && leased.error().is<spool::OutcomeUnknown>()) continue;
    if (!leased) {
      if (!lost_connection(leased.error())) {
        say("E " + leased.error().describe());
        return 5;
      }
      spool = reach(uri);
      if (!spool) return 3;
      continue;
    }
    if (leased->empty()) {
      (void)spool->wait_pending(100ms);
      continue;
    }
    for (const spool::LeasedMessage& m : *leased) {
      say("G " + m.message.body + " " + std::to_string(m.token.id) + " " +
          std::to_string(m.attempt));
      const spool::LeaseToken token = m.token;
      auto acked = spool->ack(std::span(&token, 1));
      if (acked) {
        say("A " + m.message.body + " " + std::to_string(m.token.id));
      } else if (acked.error().is<spool::LeaseRefused>()) {
        say("R " + std::to_string(m.token.id));
      } else if (acked.error().is<spool::OutcomeUnknown>()) {
        say("AU " + std::to_string(m.token.id));
      } else if (lost_connection(acked.error())) {
        spool = reach(uri);
        if (!spool) return 3;
      } else {
        say("E " + acked.error().describe());
        return 5;
      }
    }
  }
  return 6;
}

const perch_test::Role kWriter("server-writer", writer_role);
const perch_test::Role kReader("server-reader", reader_role);

// The server of this test alone, through scripts/test-server.
class OwnServer {
 public:
  explicit OwnServer(fs::path dir) : dir_(std::move(dir)) {}
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;
  ~OwnServer() {
    try {
      (void)script("stop");
    } catch (
        ...) {  // NOLINT(bugprone-empty-catch): a server left behind is stopped by the next start
    }
  }

  perch_test::ProcessResult script(const std::string& command) const {
    perch_test::ProcessRun run;
    run.program = PERCH_TEST_SERVER_SCRIPT;
    run.args = {command, dir_.string()};
    run.limit = 180s;
    return perch_test::run_process(run);
  }

 private:
  fs::path dir_;
};

// One SQL statement on the server, its rows as text (first column, then the second...).
std::vector<std::vector<std::string>> query(const std::string& uri, const std::string& sql) {
  const std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(uri.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot reach the server: " << PQerrorMessage(conn.get());
    return {};
  }
  const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()),
                                                             &PQclear);
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result.get());
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(result.get()); ++c)
      row.emplace_back(PQgetvalue(result.get(), r, c));
  }
  return rows;
}

struct Outputs {
  std::map<std::string, std::int64_t> sent;  // body -> id, from "S"
  std::set<std::string> unknown_sends;
  std::map<std::int64_t, int> acks;  // id -> acknowledgements reported done
  std::set<std::int64_t> unknown_acks;
  std::map<std::int64_t, std::vector<std::int64_t>> attempts;  // id -> attempts handed out
  std::vector<std::string> errors;
  std::map<std::string, std::string> retried;  // body -> why its send was tried again
  int writers_done = 0;
};

void read_output(std::string_view out, Outputs& into) {
  for (const std::string_view line : perch_test::complete_lines(out)) {
    std::istringstream in{std::string(line)};
    std::string kind;
    in >> kind;
    if (kind == "S") {
      std::string body;
      std::int64_t id = 0;
      in >> body >> id;
      into.sent[body] = id;
    } else if (kind == "U") {
      std::string body;
      in >> body;
      into.unknown_sends.insert(body);
    } else if (kind == "G") {
      std::string body;
      std::int64_t id = 0, attempt = 0;
      in >> body >> id >> attempt;
      into.attempts[id].push_back(attempt);
    } else if (kind == "A") {
      std::string body;
      std::int64_t id = 0;
      in >> body >> id;
      ++into.acks[id];
    } else if (kind == "AU") {
      std::int64_t id = 0;
      in >> id;
      into.unknown_acks.insert(id);
    } else if (kind == "C") {
      std::string body;
      in >> body;
      std::string why;
      std::getline(in, why);
      into.retried[body] += why;
    } else if (kind == "D") {
      ++into.writers_done;
    } else if (kind == "E") {
      into.errors.emplace_back(line);
    }
  }
}

TEST(ServerReliability, KilledProcessesEndedSessionsAndARestartLoseAndDoubleNothing) {
  perch_test::TempDir tmp;
  const OwnServer server(tmp.path() / "server");
  const auto started = server.script("start");
  ASSERT_EQ(started.exit_code, 0) << started.err;
  // The maintenance database: this server is the test's alone.
  const std::string uri = std::string(perch_test::lines_of(started.out).at(0));
  const std::string& admin = uri;
  {
    auto made = spool::Spool::open(kPerch, uri, role_options());
    ASSERT_TRUE(made) << made.error().describe();
  }
  const fs::path stop = tmp.path() / "stop";

  auto start_role = [&](const std::string& role, const std::string& argument) {
    perch_test::ProcessRun run;
    run.program = perch_test::self_executable().string();
    run.env = {perch_test::role_entry(role, argument)};
    run.limit = kBound + 60s;
    return Child::start(run);
  };
  std::vector<Child> writers;
  std::vector<std::string> prefixes;  // of each writer, in writers' order
  std::set<std::string> killed_prefixes;
  std::vector<Child> readers;
  std::vector<Child> ended;  // killed or finished, kept for their output
  for (int w = 0; w < kWriters; ++w) {
    prefixes.push_back("w" + std::to_string(w));
    writers.push_back(start_role("server-writer",
                                 uri + "|" + prefixes.back() + "|" + std::to_string(kPerWriter)));
  }
  for (int r = 0; r < kReaders; ++r)
    readers.push_back(start_role("server-reader", uri + "|" + stop.string()));

  std::mt19937 random(20261221);
  auto acked_so_far = [&] {
    std::size_t n = 0;
    for (auto* group : {&readers, &ended}) {
      for (Child& c : *group) n += perch_test::occurrences(c.output(), "\nA ");
    }
    return n;
  };
  auto pump_all = [&] {
    for (auto* group : {&writers, &readers}) {
      for (Child& c : *group) (void)c.pump(SteadyClock::now() + 5ms);
    }
  };
  // Kills one of `group` at random and starts `role` in its place; gives which.
  auto kill_one = [&](std::vector<Child>& group, const std::string& role, const std::string& arg) {
    const std::size_t at = random() % group.size();
    group[at].kill();
    ended.push_back(std::move(group[at]));
    group[at] = start_role(role, arg);
    return at;
  };

  // The faults, each once the readers have acknowledged so many messages.
  enum class Fault { kill_reader, end_sessions, kill_writer, restart, kill_reader_again, none };
  const std::vector<std::pair<std::size_t, Fault>> plan = {{60, Fault::kill_reader},
                                                           {150, Fault::end_sessions},
                                                           {250, Fault::kill_writer},
                                                           {350, Fault::restart},
                                                           {500, Fault::kill_reader_again}};
  std::size_t next_fault = 0;
  int killed_writers = 0;
  const auto deadline = SteadyClock::now() + kBound;
  std::string seen;
  while (SteadyClock::now() < deadline) {
    pump_all();
    const std::size_t acked = acked_so_far();
    if (next_fault < plan.size() && acked >= plan[next_fault].first) {
      switch (plan[next_fault].second) {
        case Fault::kill_reader:
        case Fault::kill_reader_again:
          kill_one(readers, "server-reader", uri + "|" + stop.string());
          break;
        case Fault::end_sessions:
          (void)query(admin,
                      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                      "application_name = 'perch-core' AND pid <> pg_backend_pid()");
          break;
        case Fault::kill_writer:
          // Its replacement sends a prefix of its own; what the killed one was told it sent
          // must still be delivered.
          {
            const std::string prefix = "k" + std::to_string(killed_writers++);
            const std::size_t at =
                kill_one(writers, "server-writer",
                         uri + "|" + prefix + "|" + std::to_string(kPerWriter / 3));
            killed_prefixes.insert(prefixes[at]);
            prefixes[at] = prefix;
            break;
          }
        case Fault::restart: {
          const auto restarted = server.script("restart");
          ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
          break;
        }
        case Fault::none:
          break;
      }
      ++next_fault;
    }
    Outputs so_far;
    for (auto* group : {&writers, &ended}) {
      for (Child& c : *group) read_output(c.output(), so_far);
    }
    if (next_fault == plan.size() && so_far.writers_done >= kWriters) {
      // Every writer is done: the readers end once all that was sent is acknowledged.
      std::size_t pending = 0;
      const auto rows = query(admin, "SELECT count(*) FROM perch_pending");
      if (!rows.empty()) pending = std::stoul(rows[0][0]);
      if (pending == 0) break;
    }
    seen = "acked " + std::to_string(acked) + ", faults done " + std::to_string(next_fault) +
           ", writers done " + std::to_string(so_far.writers_done);
  }
  ASSERT_LT(SteadyClock::now(), deadline) << "the run did not end within its bound: " << seen;
  std::ofstream(stop) << "stop\n";

  Outputs all;
  for (auto* group : {&writers, &readers}) {
    for (Child& c : *group) {
      const auto result = c.finish();
      EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
      read_output(result.out, all);
    }
  }
  for (Child& c : ended) read_output(c.finish().out, all);
  EXPECT_TRUE(all.errors.empty()) << all.errors.front();

  // What the server holds in the end: each message once, in one table or the other.
  std::map<std::string, std::int64_t> stored;
  std::set<std::int64_t> delivered;
  for (const auto& row : query(admin,
                               "SELECT body, id, 'd' FROM perch_delivered UNION ALL "
                               "SELECT body, id, 'p' FROM perch_pending")) {
    EXPECT_TRUE(stored.emplace(row[0], std::stoll(row[1])).second)
        << row[0] << " is stored twice: a send refused as not done was done after all:"
        << all.retried[row[0]];
    if (row[2] == "d") delivered.insert(std::stoll(row[1]));
  }
  std::size_t still_pending = 0;
  for (const auto& [body, id] : all.sent) {
    const auto found = stored.find(body);
    ASSERT_NE(found, stored.end())
        << body << " was sent (id " << id << ") and is lost; handed out " << all.attempts[id].size()
        << " times, acknowledged " << all.acks[id]
        << " times; its send was tried again for:" << all.retried[body];
    EXPECT_EQ(found->second, id) << body;
    if (!delivered.contains(id)) ++still_pending;
  }
  EXPECT_EQ(still_pending, 0U) << "every reader ended with nothing left to take";
  // A message stored that no writer was told of: only the one a killed writer had in flight.
  std::map<std::string, int> untold;
  for (const auto& [body, id] : stored) {
    if (all.sent.contains(body) || all.unknown_sends.contains(body)) continue;
    const std::string prefix = body.substr(0, body.find('-'));
    EXPECT_TRUE(killed_prefixes.contains(prefix)) << body << " is stored and was never sent";
    EXPECT_LE(++untold[prefix], 1) << body << ": more than one send of a killed writer untold";
  }
  for (const auto& [id, times] : all.acks) {
    EXPECT_EQ(times, 1) << "message " << id << " was acknowledged " << times << " times";
    EXPECT_TRUE(delivered.contains(id)) << "message " << id << " was acknowledged, not delivered";
  }
  // Readers' reports interleave in no order, but each lease of a message has an attempt of its
  // own: the same attempt twice is a message handed out again while its lease held.
  for (const auto& [id, attempts] : all.attempts) {
    const std::set<std::int64_t> distinct(attempts.begin(), attempts.end());
    EXPECT_EQ(distinct.size(), attempts.size())
        << "message " << id << " was handed out again without its lease running out";
  }
  // Every delivered message was acknowledged by a reader, unless the reader was killed (or its
  // connection lost) between the commit of its ack and the report of it.
  std::size_t unreported = 0;
  for (const std::int64_t id : delivered) {
    if (!all.acks.contains(id)) ++unreported;
  }
  std::printf(
      "[figures] ServerReliability sent=%zu unknown_sends=%zu delivered=%zu "
      "handed_out_again=%zu unreported_acks=%zu unknown_acks=%zu\n",
      all.sent.size(), all.unknown_sends.size(), delivered.size(),
      static_cast<std::size_t>(std::count_if(all.attempts.begin(), all.attempts.end(),
                                             [](const auto& a) { return a.second.size() > 1; })),
      unreported, all.unknown_acks.size());
  EXPECT_GE(all.sent.size(), static_cast<std::size_t>(kWriters * kPerWriter / 2));
}

}  // namespace

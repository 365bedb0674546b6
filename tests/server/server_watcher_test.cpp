// SPDX-License-Identifier: Apache-2.0
// The Watcher on a server root: perches added by name, by a server Spool and all of them
// (add_all), made ready by the server's notifications through one listening session, looked at
// again after that session was terminated, on the fallback timer and when a lease runs out; a
// rolled-back send wakes no one; file and server perches in one Watcher. Every wait is bounded,
// and says what it saw when it gives up.
#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/lease.hpp>
#include <perch/common/send.hpp>
#include <perch/common/spool_handle.hpp>
#include <perch/common/watcher.hpp>
#include "support/expected.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace spool = common::spool;
using namespace std::chrono_literals;

constexpr auto kBound = 30s;

std::string fresh_database() {
  auto made = perch_test::fresh_database();
  if (!made) throw std::runtime_error(made.error());
  return *made;
}

// A session of the test's own on the database, for what the library would never do.
class RawSession {
 public:
  explicit RawSession(const std::string& uri) : conn_(PQconnectdb(uri.c_str()), &PQfinish) {
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(conn_.get()));
    }
  }
  // Runs `sql`; the first column of its rows.
  std::vector<std::string> run(const std::string& sql) {
    const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn_.get(), sql.c_str()),
                                                               &PQclear);
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
    }
    std::vector<std::string> rows;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      rows.emplace_back(PQgetvalue(result.get(), row, 0));
    }
    return rows;
  }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

std::set<std::string> names(const std::vector<spool::ReadyPerch>& ready) {
  std::set<std::string> out;
  for (const auto& r : ready) {
    EXPECT_FALSE(r.error) << r.perch << ": " << r.error->describe();
    out.insert(r.perch);
  }
  return out;
}

// Waits until the watcher reports exactly `expected`, for at most kBound; what it last saw.
std::set<std::string> wait_for(spool::Watcher& watcher, const std::set<std::string>& expected,
                               std::vector<spool::ReadyPerch>* last = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  std::set<std::string> seen;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ready = perch_test::ok(watcher.wait(100ms));
    seen = names(ready);
    if (last != nullptr) *last = std::move(ready);
    if (seen == expected) break;
  }
  return seen;
}

std::string text(const std::set<std::string>& perches) {
  std::string out;
  for (const auto& p : perches) out += (out.empty() ? "" : " ") + p;
  return "{" + out + "}";
}

spool::WatcherOptions fallback_of(std::chrono::milliseconds interval) {
  spool::WatcherOptions options;
  options.spool.server_fallback_interval = interval;
  return options;
}

// One of many perches on one server is woken alone, by its notification; a message sent before
// add() is reported by add()'s own look, with no wait; take and the perch leaves the set.
TEST(ServerWatcher, OneOfManyWokenAloneAndSendsBeforeAddReported) {
  const std::string uri = fresh_database();
  auto early = perch_test::ok(spool::Spool::open("p00", uri));
  (void)perch_test::ok(early.send("w", "before the watcher"));
  auto watcher = perch_test::ok(spool::Watcher::open());
  std::vector<spool::Spool> spools;
  for (int i = 0; i < 20; ++i) {
    const std::string perch = (i < 10 ? "p0" : "p") + std::to_string(i);
    spools.push_back(perch_test::ok(spool::Spool::open(perch, uri)));
    ASSERT_TRUE(watcher.add(perch, uri)) << perch;
  }
  EXPECT_EQ(watcher.size(), 20u);
  EXPECT_EQ(names(perch_test::ok(watcher.ready())), (std::set<std::string>{"p00"}));
  (void)perch_test::ok(spools[0].drain_all());
  EXPECT_EQ(text(wait_for(watcher, {})), "{}");

  (void)perch_test::ok(spools[13].send("w", "for thirteen"));
  std::vector<spool::ReadyPerch> ready;
  EXPECT_EQ(text(wait_for(watcher, {"p13"}, &ready)), "{p13}");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].root, std::filesystem::path(uri));
  // Told once and not taken: told again, after the look that telling it asks for.
  EXPECT_EQ(text(wait_for(watcher, {"p13"})), "{p13}");
  (void)perch_test::ok(spools[13].drain_all());
  EXPECT_EQ(text(wait_for(watcher, {})), "{}");

  EXPECT_TRUE(watcher.remove("p13", uri));
  EXPECT_FALSE(watcher.remove("p13", uri));
  (void)perch_test::ok(spools[13].send("w", "not watched"));
  (void)perch_test::ok(spools[4].send("w", "for four"));
  EXPECT_EQ(text(wait_for(watcher, {"p04"})), "{p04}");
  EXPECT_EQ(watcher.size(), 19u);
}

// add(const Spool&) of a server Spool, and a perch that is not there: refused as Spool::open
// refuses it, nothing added.
TEST(ServerWatcher, AddOfASpoolAndOfAMissingPerch) {
  const std::string uri = fresh_database();
  auto s = perch_test::ok(spool::Spool::open("mine", uri));
  spool::WatcherOptions options;
  options.spool.create_missing = false;
  auto watcher = perch_test::ok(spool::Watcher::open(options));
  ASSERT_TRUE(watcher.add(s));
  const auto missing = watcher.add("nobody", uri);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<spool::SpoolMissing>()) << missing.error().describe();
  EXPECT_EQ(watcher.size(), 1u);
  (void)perch_test::ok(s.send("w", "x"));
  EXPECT_EQ(text(wait_for(watcher, {"mine"})), "{mine}");
}

// File and server perches in one Watcher, each reported with its own root.
TEST(ServerWatcher, FileAndServerPerchesInOneWatcher) {
  const std::string uri = fresh_database();
  const perch_test::TempDir tmp;
  auto on_file = perch_test::ok(spool::Spool::open("same", tmp.path()));
  auto on_server = perch_test::ok(spool::Spool::open("same", uri));
  auto watcher = perch_test::ok(spool::Watcher::open());
  ASSERT_TRUE(watcher.add("same", tmp.path()));
  ASSERT_TRUE(watcher.add("same", uri));
  EXPECT_EQ(watcher.size(), 2u);
  (void)perch_test::ok(on_server.send("w", "x"));
  auto deadline = std::chrono::steady_clock::now() + kBound;
  std::vector<spool::ReadyPerch> ready;
  while (ready.empty() && std::chrono::steady_clock::now() < deadline) {
    ready = perch_test::ok(watcher.wait(100ms));
  }
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].root, std::filesystem::path(uri));
  (void)perch_test::ok(on_file.send("w", "y"));
  deadline = std::chrono::steady_clock::now() + kBound;
  while (ready.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    ready = perch_test::ok(watcher.wait(100ms));
  }
  ASSERT_EQ(ready.size(), 2u);
  std::set<std::filesystem::path> roots{ready[0].root, ready[1].root};
  EXPECT_EQ(roots, (std::set<std::filesystem::path>{tmp.path(), std::filesystem::path(uri)}));
  (void)perch_test::ok(on_server.drain_all());
  deadline = std::chrono::steady_clock::now() + kBound;
  while (ready.size() != 1 && std::chrono::steady_clock::now() < deadline) {
    ready = perch_test::ok(watcher.wait(100ms));
  }
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].root, tmp.path());
}

// add_all: the perches the server lists now, one made later by its first send (heard by its
// name) and one made without any message (found by the fallback look); remove_all takes them
// all out.
TEST(ServerWatcher, AddAllPicksUpPerchesMadeLater) {
  const std::string uri = fresh_database();
  auto a = perch_test::ok(spool::Spool::open("a", uri));
  (void)perch_test::ok(a.send("w", "x"));
  auto watcher = perch_test::ok(spool::Watcher::open(fallback_of(100ms)));
  ASSERT_TRUE(watcher.add_all(uri));
  EXPECT_EQ(watcher.size(), 1u);
  EXPECT_EQ(names(perch_test::ok(watcher.ready())), (std::set<std::string>{"a"}));
  (void)perch_test::ok(a.drain_all());
  EXPECT_EQ(text(wait_for(watcher, {})), "{}");

  (void)perch_test::ok(spool::send_message("later", uri, "w", "made by its send", 0));
  EXPECT_EQ(text(wait_for(watcher, {"later"})), "{later}");

  auto quiet = perch_test::ok(spool::Spool::open("quiet", uri));
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (watcher.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    (void)perch_test::ok(watcher.wait(50ms));
  }
  EXPECT_EQ(watcher.size(), 3u);
  (void)perch_test::ok(quiet.send("w", "now"));
  EXPECT_EQ(text(wait_for(watcher, {"later", "quiet"})), "{later quiet}");

  EXPECT_EQ(watcher.remove_all(uri), 3u);
  EXPECT_EQ(watcher.size(), 0u);
  EXPECT_TRUE(perch_test::ok(watcher.ready()).empty());
}

// The listening session terminated by the server: a send made after it is still reported, by
// the listener's return or the fallback look, whichever comes first; the session is made again.
TEST(ServerWatcher, ListenerTerminatedStillWokenWithinTheFallback) {
  const std::string uri = fresh_database();
  auto s = perch_test::ok(spool::Spool::open("p", uri));
  auto watcher = perch_test::ok(spool::Watcher::open(fallback_of(200ms)));
  ASSERT_TRUE(watcher.add("p", uri));
  RawSession admin(uri);
  const std::string listeners =
      "SELECT pid::text FROM pg_stat_activity WHERE datname = current_database() AND "
      "application_name LIKE '% listener'";
  const auto before = admin.run(listeners);
  ASSERT_EQ(before.size(), 1u) << "one listening session per server per Watcher";
  const auto ended = admin.run("SELECT pg_terminate_backend(" + before[0] + ")::text");
  ASSERT_EQ(ended, (std::vector<std::string>{"true"}));
  (void)perch_test::ok(s.send("w", "after the end"));
  EXPECT_EQ(text(wait_for(watcher, {"p"})), "{p}");
  (void)perch_test::ok(s.drain_all());
  EXPECT_EQ(text(wait_for(watcher, {})), "{}");

  // Listening again: one new session, and sends heard through it.
  auto deadline = std::chrono::steady_clock::now() + kBound;
  std::vector<std::string> after;
  while (std::chrono::steady_clock::now() < deadline) {
    after = admin.run(listeners);
    if (after.size() == 1 && after[0] != before[0]) break;
    (void)perch_test::ok(watcher.wait(20ms));
  }
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);
  (void)perch_test::ok(s.send("w", "again"));
  EXPECT_EQ(text(wait_for(watcher, {"p"})), "{p}");
}

// A send rolled back, with its notification, wakes no one: the perch sent to is never reported,
// while a send committed after it to another perch is.
TEST(ServerWatcher, RolledBackSendWakesNobody) {
  const std::string uri = fresh_database();
  auto p = perch_test::ok(spool::Spool::open("p", uri));
  auto q = perch_test::ok(spool::Spool::open("q", uri));
  auto watcher = perch_test::ok(spool::Watcher::open());
  ASSERT_TRUE(watcher.add("p", uri));
  ASSERT_TRUE(watcher.add("q", uri));
  RawSession writer(uri);
  writer.run("BEGIN");
  writer.run(
      "INSERT INTO perch_pending (perch, id, from_id, body, created_at) VALUES ('p', "
      "nextval('perch_message_id'), 'w', 'rolled back', extract(epoch from now())::bigint)");
  writer.run("NOTIFY perch_spool, 'p'");
  writer.run("ROLLBACK");
  (void)perch_test::ok(q.send("w", "committed"));
  EXPECT_EQ(text(wait_for(watcher, {"q"})), "{q}");
  EXPECT_EQ(names(perch_test::ok(watcher.wait(300ms))), (std::set<std::string>{"q"}));
  EXPECT_EQ(perch_test::ok(p.pending_count()), 0);
}

// A lease that runs out, and a delay that passes, make their perch ready with no send: the
// next-due timer its look set (the fallback is an hour away).
TEST(ServerWatcher, LeaseRunningOutAndDelayPassingMakeThePerchReady) {
  const std::string uri = fresh_database();
  auto leased = perch_test::ok(spool::Spool::open("leased", uri));
  auto delayed = perch_test::ok(spool::Spool::open("delayed", uri));
  (void)perch_test::ok(leased.send("w", "job"));
  ASSERT_EQ(perch_test::ok(leased.lease(1, 300ms)).size(), 1u);
  (void)perch_test::ok(delayed.send("w", "later", spool::SendOptions{.delay = 300ms}));
  auto watcher = perch_test::ok(spool::Watcher::open(fallback_of(std::chrono::hours(1))));
  ASSERT_TRUE(watcher.add("leased", uri));
  ASSERT_TRUE(watcher.add("delayed", uri));
  EXPECT_EQ(text(wait_for(watcher, {"leased", "delayed"})), "{delayed leased}");
  const auto again = perch_test::ok(leased.lease(1, 1min));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].message.body, "job");
}

}  // namespace

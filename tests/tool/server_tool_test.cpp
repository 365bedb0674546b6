// SPDX-License-Identifier: Apache-2.0
// perch-spool on a server root (a postgresql:// URI, as --root and as PERCH_SPOOL_ROOT): every
// subcommand does there what it does on a directory, list reads the server's perches, what only
// a file has (sizes, a lock's holder) is said to be absent rather than made up, and a password
// in the URI appears in none of the tool's output, on either stream, whatever the subcommand
// or its failure. Every run here is searched for the password.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <perch/common/spool_handle.hpp>
#include "support/expected.hpp"
#include "support/lines.hpp"
#include "support/platform.hpp"
#include "support/test_server.hpp"
#include "tool/run_tool.hpp"

namespace {

namespace spool = common::spool;
using namespace std::chrono_literals;
using perch_test::Child;
using perch_test::occurrences;
using perch_test::ToolResult;
using perch_test::ToolRun;

constexpr std::string_view kPassword = "SECRET";

constexpr auto kBound = perch_test::kWindows ? 120s : 30s;
constexpr auto kLimit = kBound + (perch_test::kWindows ? 60s : 15s);

// `uri` with a password given in its user information, "postgresql://USER:SECRET@...", the user
// being the one the URI names (libpq's default otherwise), or as a "password" parameter.
enum class PasswordIn { user_info, parameter };

std::string with_password(const std::string& uri, PasswordIn where) {
  if (where == PasswordIn::parameter) {
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") +
           "password=" + std::string(kPassword);
  }
  const std::size_t authority = uri.find("://") + 3;
  const std::size_t end = uri.find_first_of("/?", authority);
  const std::string host_part = uri.substr(authority, end - authority);
  const std::size_t at = host_part.find('@');
  std::string user = at == std::string::npos ? std::string() : host_part.substr(0, at);
  if (user.find(':') != std::string::npos) user = user.substr(0, user.find(':'));
  if (user.empty()) {
    // The user a "user" parameter names wins over the user information anyway.
    const std::size_t param = uri.find("user=");
    user = param == std::string::npos ? "postgres"
                                      : uri.substr(param + 5, uri.find('&', param) - param - 5);
  }
  const std::string host = at == std::string::npos ? host_part : host_part.substr(at + 1);
  return uri.substr(0, authority) + user + ":" + std::string(kPassword) + "@" + host +
         uri.substr(end);
}

std::string fresh_database() {
  auto made = perch_test::fresh_database();
  if (!made) throw std::runtime_error(made.error());
  return *made;
}

// A database of its own on the test server, and perch-spool pointed at it through a URI that
// holds a password.
struct ServerRoot {
  explicit ServerRoot(PasswordIn where = PasswordIn::user_info)
      : plain(fresh_database()), uri(with_password(plain, where)) {}

  std::string plain;  // without the password, for the test's own Spools
  std::string uri;

  ToolResult run(std::vector<std::string> args, std::optional<std::string> input = {}) const {
    args.insert(args.begin(), {"--root", uri});
    auto result = perch_test::run_tool(
        ToolRun{.args = std::move(args), .input = std::move(input), .limit = kLimit});
    expect_no_password(result);
    return result;
  }
  ToolResult ok(std::vector<std::string> args, std::optional<std::string> input = {}) const {
    auto result = run(std::move(args), std::move(input));
    EXPECT_EQ(result.exit_code, 0) << result.summary();
    EXPECT_EQ(result.err, "");
    return result;
  }
  spool::Spool open(const std::string& perch) const {
    return perch_test::ok(spool::Spool::open(perch, plain));
  }

  static void expect_no_password(const ToolResult& result) {
    EXPECT_EQ(result.out.find(kPassword), std::string::npos) << result.summary();
    EXPECT_EQ(result.err.find(kPassword), std::string::npos) << result.summary();
  }
};

std::int64_t id_of(const ToolResult& result) {
  return perch_test::json_lines(result.out).at(0).at("id").get<std::int64_t>();
}

// The plain road, on a server: sends (one, with headers, a batch), count, peek, list, stats, the
// drains, mark and prune, each by its exact output.
TEST(ToolOnServer, SendsDrainsAndLooksAsOnAFile) {
  const ServerRoot server;
  const auto first = id_of(server.ok({"--json", "send", "p", "--from", "alice", "hello"}));
  const auto second = id_of(
      server.ok({"--json", "send", "p", "--from", "", "--header", "correlation-id=r-7", "world"}));
  EXPECT_LT(first, second);
  const auto batch = perch_test::json_lines(
      server
          .ok({"--json", "send", "q", "--jsonl"},
              "{\"from_id\":\"a\",\"body\":\"one\"}\n{\"from_id\":\"b\",\"body\":\"two\"}\n")
          .out);
  ASSERT_EQ(batch.size(), 1u);
  const auto batch_ids = batch[0].at("ids").get<std::vector<std::int64_t>>();
  ASSERT_EQ(batch_ids.size(), 2u);

  EXPECT_EQ(server.ok({"count", "p"}).out, "p: 2 pending\n");
  EXPECT_EQ(server.ok({"--json", "count", "q"}).out, "{\"perch\":\"q\",\"pending\":2}\n");

  const auto peeked = perch_test::json_lines(server.ok({"--json", "peek", "p"}).out);
  ASSERT_EQ(peeked.size(), 2u);
  EXPECT_EQ(peeked[0].at("body"), "hello");
  EXPECT_EQ(peeked[0].at("from_id"), "alice");
  EXPECT_EQ(peeked[1].at("body"), "world");
  EXPECT_EQ(peeked[1].at("headers"), nlohmann::json({{"correlation-id", "r-7"}}));
  EXPECT_EQ(peeked[1].at("state"), "available");

  // list: the server's perches in name order, no size of a perch's own.
  const std::string table = server.ok({"list"}).out;
  const auto rows = perch_test::lines_of(table);
  ASSERT_EQ(rows.size(), 3u) << table;
  EXPECT_TRUE(rows[0].find("PENDING") != std::string::npos) << table;
  EXPECT_TRUE(rows[1].ends_with("  -  p")) << table;
  EXPECT_TRUE(rows[2].ends_with("  -  q")) << table;
  EXPECT_TRUE(rows[1].starts_with("      2")) << table;
  const auto listed = perch_test::json_lines(server.ok({"--json", "list"}).out);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("perch"), "p");
  EXPECT_EQ(listed[0].at("pending"), 2);
  EXPECT_TRUE(listed[0].at("file_bytes").is_null());
  EXPECT_TRUE(listed[0].at("wal_bytes").is_null());

  const std::string stats = server.ok({"stats", "p"}).out;
  EXPECT_TRUE(
      stats.starts_with("p: 2 pending, 0 in flight, 0 delayed, 0 parked, 0 delivered, 0 "
                        "expired (not yet purged)\n"))
      << stats;
  EXPECT_NE(stats.find("\nserver: postgresql://"), std::string::npos) << stats;
  EXPECT_NE(stats.find("***"), std::string::npos) << stats;
  EXPECT_EQ(stats.find("file:"), std::string::npos) << stats;
  const auto stats_json = perch_test::json_lines(server.ok({"--json", "stats", "p"}).out);
  ASSERT_EQ(stats_json.size(), 1u);
  EXPECT_EQ(stats_json[0].at("pending"), 2);
  EXPECT_TRUE(stats_json[0].at("file_bytes").is_null());

  EXPECT_EQ(server.ok({"drain", "p"}).out, "--- message 1 of 1 ---\n__REPLY_TO__:alice\nhello\n");
  const auto rest = perch_test::json_lines(server.ok({"--json", "drain", "--all", "p"}).out);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].at("id"), second);
  EXPECT_EQ(rest[0].at("text"), "world");
  EXPECT_EQ(server.ok({"drain", "p"}).out, "nothing pending\n");
  EXPECT_EQ(server.ok({"count", "p"}).out, "p: 0 pending\n");

  const std::string marked =
      server.ok({"mark", "q", std::to_string(batch_ids[0]), std::to_string(second)}).out;
  EXPECT_EQ(marked, "marked 1 message(s) delivered: " + std::to_string(batch_ids[0]) +
                        "\nnot pending: " + std::to_string(second) + "\n");
  EXPECT_EQ(server.ok({"count", "q"}).out, "q: 1 pending\n");
  // The delivered one, unless it was made within this second (created_at is in seconds).
  const auto pruned =
      perch_test::json_lines(server.ok({"--json", "prune", "q", "--older-than", "0"}).out);
  ASSERT_EQ(pruned.size(), 1u);
  const auto gone = pruned[0].at("pruned").get<std::int64_t>();
  EXPECT_TRUE(gone == 0 || gone == 1) << gone;
  EXPECT_EQ(perch_test::json_lines(server.ok({"--json", "stats", "q"}).out).at(0).at("delivered"),
            1 - gone);
}

// Leases through the tool on a server: lease, extend, release, lease again, ack; then a message
// whose leases all ran out is parked, listed by dead and requeued.
TEST(ToolOnServer, LeasesAckReleaseExtendDeadAndRequeue) {
  const ServerRoot server;
  const auto id = id_of(server.ok({"--json", "send", "p", "--from", "w", "job"}));
  const auto leased =
      perch_test::json_lines(server.ok({"--json", "lease", "p", "--for", "5m"}).out);
  ASSERT_EQ(leased.size(), 1u);
  EXPECT_EQ(leased[0].at("id"), id);
  const std::string token = leased[0].at("token").get<std::string>();
  EXPECT_EQ(server.ok({"lease", "p", "--for", "5m"}).out, "nothing pending\n");
  const auto extended =
      perch_test::json_lines(server.ok({"--json", "extend", "p", token, "--for", "10m"}).out);
  ASSERT_EQ(extended.size(), 1u);
  EXPECT_EQ(extended[0].at("extended"), nlohmann::json::array({token}));
  EXPECT_EQ(server.ok({"release", "p", token}).out, "released 1 message(s): " + token + "\n");
  {
    // The released lease is spent.
    const auto refused = server.run({"ack", "p", token});
    EXPECT_EQ(refused.exit_code, 1) << refused.summary();
    EXPECT_TRUE(refused.one_error_line()) << refused.summary();
    EXPECT_NE(refused.err.find("lease refused, and nothing was changed: " + token),
              std::string::npos)
        << refused.summary();
  }
  const auto again = perch_test::json_lines(server.ok({"--json", "lease", "p", "--for", "5m"}).out);
  ASSERT_EQ(again.size(), 1u);
  const std::string second_token = again[0].at("token").get<std::string>();
  EXPECT_EQ(server.ok({"ack", "p", second_token}).out,
            "acknowledged 1 message(s): " + second_token + "\n");
  EXPECT_EQ(server.ok({"count", "p"}).out, "p: 0 pending\n");

  // Ten leases of a millisecond each, each run out by the next run of the tool: the eleventh
  // look parks it.
  const auto parked_id = id_of(server.ok({"--json", "send", "p", "--from", "w", "doomed"}));
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto got =
        perch_test::json_lines(server.ok({"--json", "lease", "p", "--for", "1ms"}).out);
    ASSERT_EQ(got.size(), 1u) << "attempt " << attempt;
  }
  EXPECT_EQ(server.ok({"lease", "p", "--for", "5m"}).out, "nothing pending\n");
  const auto dead = perch_test::json_lines(server.ok({"--json", "dead", "p"}).out);
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].at("id"), parked_id);
  EXPECT_EQ(dead[0].at("attempts"), 10);
  EXPECT_EQ(server.ok({"--json", "requeue", "p", std::to_string(parked_id), "1"}).out,
            "{\"requeued\":[" + std::to_string(parked_id) + "],\"not_parked\":[1]}\n");
  EXPECT_EQ(server.ok({"count", "p"}).out, "p: 1 pending\n");
}

// What fails on a server says so without the password: a perch with no spool (and nothing made
// for it), a server that cannot be reached, a database that is not there. An empty server lists
// no spools; PERCH_SPOOL_ROOT takes a URI as --root does.
TEST(ToolOnServer, FailuresNameTheServerWithoutItsPassword) {
  for (const PasswordIn form : {PasswordIn::user_info, PasswordIn::parameter}) {
    SCOPED_TRACE(form == PasswordIn::user_info ? "user info" : "parameter");
    const ServerRoot server(form);
    EXPECT_EQ(server.ok({"list"}).out, "no spools\n");
    EXPECT_EQ(server.ok({"--json", "list"}).out, "");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"count", "nope"},
                                                 {"peek", "nope"},
                                                 {"drain", "nope"},
                                                 {"lease", "nope", "--for", "1m"},
                                                 {"stats", "nope"},
                                                 {"mark", "nope", "1"},
                                                 {"prune", "nope", "--older-than", "1d"}}) {
      SCOPED_TRACE(args.front());
      const auto result = server.run(args);
      EXPECT_EQ(result.exit_code, 1) << result.summary();
      EXPECT_TRUE(result.one_error_line()) << result.summary();
      EXPECT_NE(result.err.find("no spool: perch \"nope\" has none on postgresql://"),
                std::string::npos)
          << result.summary();
      EXPECT_NE(result.err.find("(only send creates one)"), std::string::npos) << result.summary();
    }
    EXPECT_EQ(server.ok({"list"}).out, "no spools\n");

    // Nothing echoes the root: help, a refused command line, whether the root came from
    // --root or the variable.
    for (const ToolRun& run :
         {ToolRun{.args = {"--root", server.uri, "--help"}},
          ToolRun{.args = {"count", "--help"}, .env = {"PERCH_SPOOL_ROOT=" + server.uri}},
          ToolRun{.args = {"--root", server.uri, "count"}},
          ToolRun{.args = {"--root", server.uri, "nosuchcommand"}},
          ToolRun{.args = {"drain", "p", "q"}, .env = {"PERCH_SPOOL_ROOT=" + server.uri}}}) {
      const auto result = perch_test::run_tool(run);
      ServerRoot::expect_no_password(result);
      EXPECT_NE(result.exit_code, 1) << result.summary();
    }

    const auto sent = perch_test::run_tool(
        ToolRun{.args = {"--json", "send", "env", "--from", "x", "by the variable"},
                .env = {"PERCH_SPOOL_ROOT=" + server.uri}});
    ServerRoot::expect_no_password(sent);
    EXPECT_EQ(sent.exit_code, 0) << sent.summary();
    EXPECT_EQ(server.ok({"count", "env"}).out, "env: 1 pending\n");

    const std::string missing_db = perch_test::with_database(server.uri, "perch_no_such_database");
    const std::string unreachable = "postgresql://perch:" + std::string(kPassword) +
                                    "@/perch?host=/nonexistent/perch-no-server";
    for (const std::string& bad : {missing_db, unreachable}) {
      SCOPED_TRACE(bad.substr(0, bad.find(kPassword)));
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"count", "p"}, {"list"}, {"send", "p", "--from", "x", "b"}}) {
        auto full = args;
        full.insert(full.begin(), {"--root", bad});
        const auto result = perch_test::run_tool(ToolRun{.args = full, .limit = kLimit});
        ServerRoot::expect_no_password(result);
        EXPECT_EQ(result.exit_code, 1) << result.summary();
        EXPECT_TRUE(result.one_error_line()) << result.summary();
        EXPECT_NE(result.err.find("postgresql://"), std::string::npos) << result.summary();
      }
    }
  }
}

// drain --follow of one perch on a server: what waited before it started, then what is sent while
// it waits, through the server's notifications; SIGINT ends it with 0.
TEST(ToolOnServer, FollowOfOnePerchHearsSends) {
  const ServerRoot server;
  auto writer = server.open("p");
  (void)perch_test::ok(writer.send("w", "before"));
  Child child =
      Child::start(ToolRun{.args = {"--json", "--root", server.uri, "drain", "--follow", "p"},
                           .limit = kLimit,
                           .interruptible = true});
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  const bool first =
      child.pump_until([](std::string_view out) { return occurrences(out, "\n") == 1; }, deadline);
  for (int i = 0; first && i < 5; ++i) (void)perch_test::ok(writer.send("w", std::to_string(i)));
  const bool all =
      first &&
      child.pump_until([](std::string_view out) { return occurrences(out, "\n") == 6; }, deadline);
  child.interrupt();
  const auto result = child.finish();
  ServerRoot::expect_no_password(result);
  ASSERT_TRUE(first) << result.summary();
  EXPECT_TRUE(all) << result.summary();
  EXPECT_EQ(result.exit_code, 0) << result.summary();
  std::vector<std::string> bodies;
  for (const auto& m : perch_test::json_lines(result.out)) bodies.push_back(m.at("body"));
  EXPECT_EQ(bodies, (std::vector<std::string>{"before", "0", "1", "2", "3", "4"}));
  EXPECT_EQ(perch_test::ok(writer.pending_count()), 0);
}

// drain --follow of several perches and --all on a server, through one Watcher: each message
// once with its perch, and under --all a perch made after the follow started.
TEST(ToolOnServer, FollowOfSeveralAndAllThroughTheWatcher) {
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "--all" : "a b");
    const ServerRoot server;
    auto a = server.open("a");
    auto b = server.open("b");
    (void)perch_test::ok(a.send("w", "a-before"));
    (void)perch_test::ok(b.send("w", "b-before"));
    std::vector<std::string> args = {"--json", "--root", server.uri, "drain", "--follow"};
    if (all) {
      args.emplace_back("--all");
    } else {
      args.insert(args.end(), {"a", "b"});
    }
    Child child = Child::start(ToolRun{.args = args, .limit = kLimit, .interruptible = true});
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    const bool first = child.pump_until(
        [](std::string_view out) { return occurrences(out, "\n") == 2; }, deadline);
    std::size_t total = 2;
    if (first) {
      (void)perch_test::ok(b.send("w", "b-after"));
      (void)perch_test::ok(a.send("w", "a-after"));
      total += 2;
      if (all) {
        auto c = server.open("c");
        (void)perch_test::ok(c.send("w", "c-later"));
        ++total;
      }
    }
    const bool whole =
        first &&
        child.pump_until([&](std::string_view out) { return occurrences(out, "\n") == total; },
                         deadline);
    child.interrupt();
    const auto result = child.finish();
    ServerRoot::expect_no_password(result);
    ASSERT_TRUE(first) << result.summary();
    EXPECT_TRUE(whole) << result.summary();
    EXPECT_EQ(result.exit_code, 0) << result.summary();
    EXPECT_EQ(result.err, "");
    std::map<std::string, std::vector<std::string>> bodies;
    for (const auto& m : perch_test::json_lines(result.out)) {
      bodies[m.at("perch").get<std::string>()].push_back(m.at("body").get<std::string>());
    }
    EXPECT_EQ(bodies["a"], (std::vector<std::string>{"a-before", "a-after"}));
    EXPECT_EQ(bodies["b"], (std::vector<std::string>{"b-before", "b-after"}));
    if (all) {
      EXPECT_EQ(bodies["c"], (std::vector<std::string>{"c-later"}));
    }
  }
}

}  // namespace

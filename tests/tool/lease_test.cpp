// SPDX-License-Identifier: Apache-2.0
// perch-spool's lease subcommands and send's options from the outside: lease, ack, release,
// extend, dead and requeue, send --delay, --header and --jsonl, and peek's and stats' view of
// leased, delayed and parked messages. The tool reads the wall clock, so nothing here waits for a
// lease to run out: leases are long and given back with release.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <perch/common/clock.hpp>
#include <perch/common/spool_handle.hpp>
#include <perch/common/spool_options.hpp>
#include "support/expected.hpp"
#include "support/files.hpp"
#include "support/lines.hpp"
#include "support/raw_db.hpp"
#include "tool/run_tool.hpp"
#include "tool/tool_root.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using nlohmann::json;
using perch_test::Root;
using perch_test::run_tool;
using perch_test::ToolRun;
using perch_test::tree_of;

std::vector<json> json_lines(const std::string& out) {
  EXPECT_TRUE(out.empty() || out.ends_with('\n')) << out;
  return perch_test::json_lines(out);
}

std::int64_t now_ms() { return spool::now_millis().time_since_epoch().count(); }

constexpr std::int64_t kHourMs = 3'600'000;

// A value read from the tool that must lie `offset` after a moment between `before` and `after`.
void expect_between(const json& value, std::int64_t before, std::int64_t after,
                    std::int64_t offset) {
  ASSERT_TRUE(value.is_number_integer()) << value;
  EXPECT_GE(value.get<std::int64_t>(), before + offset) << value;
  EXPECT_LE(value.get<std::int64_t>(), after + offset) << value;
}

json peek_one(const Root& r, std::int64_t id) {
  for (const json& m : json_lines(r.ok({"--json", "peek", "p"}).out)) {
    if (m["id"] == id) return m;
  }
  ADD_FAILURE() << "message " << id << " is not listed by peek";
  return {};
}

TEST(ToolLease, HelpOnTheNewSubcommands) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"lease", {"PERCH", "--limit", "--for", "token", "lease_ends_ms"}},
      {"ack", {"PERCH", "TOKEN"}},
      {"release", {"PERCH", "TOKEN", "--delay", "parked"}},
      {"extend", {"PERCH", "TOKEN", "--for"}},
      {"dead", {"PERCH", "parked_at_ms"}},
      {"requeue", {"PERCH", "ID"}},
      {"send", {"--delay", "--header", "--jsonl", "delay_ms", "ttl_seconds"}},
      {"peek", {"state", "until_ms"}},
  };
  for (const auto& [sub, words] : cases) {
    SCOPED_TRACE(sub);
    const auto result = perch_test::spool_tool({sub, "--help"});
    EXPECT_EQ(result.exit_code, 0) << result.summary();
    EXPECT_NE(result.out.find("Usage: perch-spool " + sub), std::string::npos) << result.out;
    for (const std::string& word : words) {
      EXPECT_NE(result.out.find(word), std::string::npos) << word << " in\n" << result.out;
    }
  }
  // The top-level help lists them, and a missing subcommand names them.
  const auto top = perch_test::spool_tool({"--help"});
  for (const char* sub : {"lease", "ack", "release", "extend", "dead", "requeue"}) {
    EXPECT_NE(top.out.find(fmt::format("\n  {} ", sub)), std::string::npos) << sub;
  }
}

// A refused command line exits 2, writes nothing, creates nothing, and names what it refused.
TEST(ToolLease, RefusedCommandLinesNameWhatIsWrongAndCreateNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string named;  // in the error line
  };
  const std::vector<Case> cases = {
      {{"lease", "p", "--limit", "0"}, "\"0\" is not a whole number of at least 1"},
      {{"lease", "p", "--for", "0"}, "\"0\" is not more than zero"},
      {{"lease", "p", "--for", "0ms"}, "\"0ms\" is not more than zero"},
      {{"lease", "p", "--for", "-5s"}, "\"-5s\" is negative"},
      {{"lease", "p", "--for", "1.5s"}, "\"1.5s\" is not a duration"},
      {{"lease", "p", "--for", "5x"}, "\"5x\" is not a duration"},
      {{"lease", "p", "--for", "5mss"}, "\"5mss\" is not a duration"},
      {{"lease", "p", "--for", "106751991168d"}, "\"106751991168d\" is not a duration"},
      {{"lease"}, "PERCH is required"},
      {{"ack", "p"}, "TOKEN is required"},
      {{"ack", "p", "3"}, "\"3\" is not a lease token"},
      {{"ack", "p", "3.1", "x.y"}, "\"x.y\" is not a lease token"},
      {{"ack", "p", "3.0"}, "\"3.0\" is not a lease token"},
      {{"ack", "p", "0.1"}, "\"0.1\" is not a lease token"},
      {{"ack", "p", "-3.1"}, "\"-3.1\" is not a lease token"},
      {{"ack", "p", "3.1.2"}, "\"3.1.2\" is not a lease token"},
      {{"ack", "p", "3.99999999999999999999"}, "is not a lease token"},
      {{"release", "p", "3.1", "--delay", "-1s"}, "\"-1s\" is negative"},
      {{"release", "p", "3.1x"}, "\"3.1x\" is not a lease token"},
      {{"extend", "p", "3.1", "--for", "0s"}, "\"0s\" is not more than zero"},
      {{"extend", "p", " 3.1"}, "\" 3.1\" is not a lease token"},
      {{"dead"}, "PERCH is required"},
      {{"dead", "../x"}, "invalid perch name"},
      {{"requeue", "p"}, "ID is required"},
      {{"requeue", "p", "1", "x"}, "\"x\" is not a whole number"},
      {{"send", "p", "--from", "a", "--header", "novalue", "x"}, "\"novalue\" is not a header"},
      {{"send", "p", "--from", "a", "--delay", "-1", "x"}, "\"-1\" is negative"},
      {{"send", "p", "--from", "a", "--delay", "1w", "x"}, "\"1w\" is not a duration"},
      {{"send", "p", "x"}, "--from is required"},
      {{"send", "p", "--jsonl", "--from", "a"}, "excludes"},
      {{"send", "p", "--jsonl", "body"}, "excludes"},
      {{"send", "p", "--jsonl", "--header", "k=v"}, "excludes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const Root r;
    fs::create_directories(r.root);
    const auto result = r.run(c.args, "{\"from_id\":\"a\",\"body\":\"b\"}\n");
    EXPECT_EQ(result.exit_code, 2) << result.summary();
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.ends_with("\nRun with --help for more information.\n")) << result.err;
    EXPECT_EQ(tree_of(r.tmp.path()), std::set<std::string>{"root/"});
  }
}

// Every subcommand but send works on an existing spool only.
TEST(ToolLease, AMissingSpoolIsAnErrorThatCreatesNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"lease", "p"},         {"ack", "p", "1.1"}, {"release", "p", "1.1"},
      {"extend", "p", "1.1"}, {"dead", "p"},       {"requeue", "p", "1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const Root r;
    fs::create_directories(r.root);
    const auto result = r.run(args);
    EXPECT_EQ(result.exit_code, 1) << result.summary();
    EXPECT_EQ(result.err, fmt::format("perch-spool: {} p: no spool: {:?} does not exist (only send "
                                      "creates one)\n",
                                      args[0], r.file("p").string()));
    EXPECT_EQ(tree_of(r.tmp.path()), std::set<std::string>{"root/"});
  }
}

// One message through each subcommand in turn, each output form checked, and what peek, stats,
// count and drain see of the message in each state.
TEST(ToolLease, LeaseAckReleaseAndExtendThroughTheTool) {
  const Root r;
  r.ok({"send", "p", "--from", "alice", "--header", "correlation-id=r-1", "first"});
  r.ok({"send", "p", "--from", "", "second\nline"});
  r.ok({"send", "p", "--from", "bob", "third"});

  std::int64_t before = now_ms();
  const auto leased = json_lines(r.ok({"--json", "lease", "p", "--limit", "2", "--for", "1h"}).out);
  std::int64_t after = now_ms();
  ASSERT_EQ(leased.size(), 2u);
  EXPECT_EQ(leased[0]["id"], 1);
  EXPECT_EQ(leased[0]["token"], "1.1");
  EXPECT_EQ(leased[0]["attempt"], 1);
  EXPECT_EQ(leased[0]["from_id"], "alice");
  EXPECT_EQ(leased[0]["body"], "first");
  EXPECT_EQ(leased[0]["headers"], json({{"correlation-id", "r-1"}}));
  EXPECT_TRUE(leased[0]["created_at"].is_number_integer());
  expect_between(leased[0]["lease_ends_ms"], before, after, kHourMs);
  EXPECT_EQ(leased[0].size(), 8u);
  EXPECT_EQ(leased[1]["token"], "2.1");
  EXPECT_EQ(leased[1]["headers"], json::object());

  // Leased: listed by peek with its lease's end, not pending, not drained.
  const json first = peek_one(r, 1);
  EXPECT_EQ(first["state"], "leased");
  EXPECT_EQ(first["attempts"], 1);
  EXPECT_EQ(first["until_ms"], leased[0]["lease_ends_ms"]);
  EXPECT_EQ(first["headers"], json({{"correlation-id", "r-1"}}));
  const auto human_peek = r.ok({"peek", "p"}).out;
  EXPECT_NE(human_peek.find(")\n  leased until "), std::string::npos) << human_peek;
  // How long it has to go is judged by the clock as peek runs: "in 1h" or a little less.
  EXPECT_NE(human_peek.find(" UTC (in "), std::string::npos) << human_peek;
  EXPECT_NE(human_peek.find("), attempt 1\n  header correlation-id=r-1\n    first\n"),
            std::string::npos)
      << human_peek;
  EXPECT_EQ(r.ok({"count", "p"}).out, "p: 1 pending\n");
  auto stats = json_lines(r.ok({"--json", "stats", "p"}).out);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["pending"], 1);
  EXPECT_EQ(stats[0]["in_flight"], 2);

  // The human form: the lease, then the message as peek heads it.
  const auto third = r.ok({"lease", "p", "--for", "1h"}).out;
  EXPECT_TRUE(third.starts_with("lease 3.1  attempt 1  for 1h, until ")) << third;
  EXPECT_NE(third.find(" UTC\n#3  from bob  created "), std::string::npos) << third;
  EXPECT_TRUE(third.ends_with(")\n    third\n")) << third;
  EXPECT_EQ(r.ok({"lease", "p"}).out, "nothing pending\n");
  EXPECT_EQ(r.ok({"--json", "lease", "p"}).out, "");
  EXPECT_EQ(r.ok({"drain", "p"}).out, "nothing pending\n");

  // ack: a token given twice counts once; the message is delivered.
  EXPECT_EQ(r.ok({"ack", "p", "1.1", "1.1"}).out, "acknowledged 1 message(s): 1.1\n");
  EXPECT_EQ(perch_test::RawDb(r.file("p")).integer("SELECT delivered FROM messages WHERE id = 1"),
            1);

  // release with a delay: delayed, its attempt counted.
  before = now_ms();
  EXPECT_EQ(r.ok({"--json", "release", "p", "2.1", "--delay", "1h"}).out,
            "{\"released\":[\"2.1\"],\"delay_ms\":3600000}\n");
  after = now_ms();
  const json second = peek_one(r, 2);
  EXPECT_EQ(second["state"], "delayed");
  EXPECT_EQ(second["attempts"], 1);
  expect_between(second["until_ms"], before, after, kHourMs);
  EXPECT_NE(r.ok({"peek", "p"}).out.find("  delayed until "), std::string::npos);

  // extend, both forms.
  EXPECT_TRUE(r.ok({"extend", "p", "3.1", "--for", "2h"})
                  .out.starts_with("extended 1 lease(s) for 2h, until "));
  before = now_ms();
  const auto extended = json_lines(r.ok({"--json", "extend", "p", "3.1", "--for", "90m"}).out);
  after = now_ms();
  ASSERT_EQ(extended.size(), 1u);
  EXPECT_EQ(extended[0]["extended"], json({"3.1"}));
  expect_between(extended[0]["lease_ends_ms"], before, after, 90 * std::int64_t{60'000});
  EXPECT_EQ(peek_one(r, 3)["until_ms"], extended[0]["lease_ends_ms"]);

  // release at once: available again, and the next lease is its second attempt.
  EXPECT_EQ(r.ok({"release", "p", "3.1"}).out, "released 1 message(s): 3.1\n");
  const json again = peek_one(r, 3);
  EXPECT_EQ(again["state"], "available");
  EXPECT_TRUE(again["until_ms"].is_null());
  EXPECT_NE(r.ok({"peek", "p"}).out.find("  available, 1 attempt(s) so far\n    third\n"),
            std::string::npos);
  // Long enough not to run out before the stats below, however slow the machine.
  const auto second_lease = json_lines(r.ok({"--json", "lease", "p", "--for", "10m"}).out);
  ASSERT_EQ(second_lease.size(), 1u);
  EXPECT_EQ(second_lease[0]["token"], "3.2");
  EXPECT_EQ(second_lease[0]["attempt"], 2);

  stats = json_lines(r.ok({"--json", "stats", "p"}).out);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["pending"], 0);
  EXPECT_EQ(stats[0]["delayed"], 1);
  EXPECT_EQ(stats[0]["delivered"], 1);
  const auto human_stats = r.ok({"stats", "p"}).out;
  EXPECT_TRUE(human_stats.starts_with("p: 0 pending, ")) << human_stats;
  EXPECT_NE(human_stats.find(" delayed, 0 parked, 1 delivered, "), std::string::npos);
}

// A token that is no longer the caller's is refused by name, with why, and the call changes
// nothing: not even the good tokens given with it.
TEST(ToolLease, ARefusedTokenIsNamedAndNothingIsChanged) {
  const Root r;
  r.ok({"send", "p", "--from", "a", "one"});
  r.ok({"send", "p", "--from", "a", "two"});
  ASSERT_EQ(json_lines(r.ok({"--json", "lease", "p", "--limit", "2", "--for", "1h"}).out).size(),
            2u);
  // 2's lease given back and leased again: 2.1 is a stale lease now, 2.2 the live one.
  r.ok({"release", "p", "2.1"});
  const auto relet = json_lines(r.ok({"--json", "lease", "p", "--for", "1h"}).out);
  ASSERT_EQ(relet.size(), 1u);
  ASSERT_EQ(relet[0]["token"], "2.2");
  const std::string before = r.ok({"--json", "peek", "p"}).out;

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> named;  // each refused token, followed by a space and its reason
  };
  const std::vector<Case> cases = {
      {{"ack", "p", "1.1", "2.1"}, {"2.1 "}},
      {{"ack", "p", "2.1", "1.1", "7.1"}, {"2.1 ", "7.1 "}},
      {{"release", "p", "1.1", "2.1"}, {"2.1 "}},
      {{"release", "p", "1.1", "1.2", "--delay", "1h"}, {"1.2 "}},
      {{"extend", "p", "2.2", "2.1", "--for", "1m"}, {"2.1 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const auto result = r.run(c.args);
    EXPECT_EQ(result.exit_code, 1) << result.summary();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.one_error_line()) << result.err;
    EXPECT_TRUE(result.err.starts_with(
        fmt::format("perch-spool: {} p: lease refused, and nothing was changed: ", c.args[0])))
        << result.err;
    for (const std::string& token : c.named) {
      EXPECT_NE(result.err.find(token), std::string::npos) << token << " in " << result.err;
    }
    // A good token beside them is not named, and nothing moved.
    EXPECT_EQ(result.err.find(": 1.1 "), std::string::npos) << result.err;
    EXPECT_EQ(r.ok({"--json", "peek", "p"}).out, before);
  }
  // The stale lease says why it is refused.
  const auto stale = r.run({"ack", "p", "2.1"});
  EXPECT_NE(stale.err.find("2.1 was leased again since (lease 2)"), std::string::npos) << stale.err;
  // The live leases still work.
  EXPECT_EQ(r.ok({"ack", "p", "2.2", "1.1"}).out, "acknowledged 2 message(s): 2.2 1.1\n");
  EXPECT_EQ(r.ok({"--json", "peek", "p"}).out, "");
}

// A message parked by a Spool that allows one attempt, released once: dead lists it, peek and
// stats count it, requeue makes it available again and says which ids were not parked.
TEST(ToolLease, AParkedMessageIsListedByDeadAndRequeued) {
  const Root r;
  r.ok({"send", "p", "--from", "alice", "--header", "reply-to=alice", "stuck"});
  r.ok({"send", "p", "--from", "bob", "fine"});
  EXPECT_EQ(r.ok({"dead", "p"}).out, "nothing parked\n");
  EXPECT_EQ(r.ok({"--json", "dead", "p"}).out, "");

  spool::SpoolOptions one_attempt;
  one_attempt.max_attempts = 1;
  const std::int64_t before = now_ms();
  {
    auto s = perch_test::ok(spool::Spool::open("p", r.root, one_attempt));
    const auto leased = perch_test::ok(s.lease(1, std::chrono::hours(1)));
    ASSERT_EQ(leased.size(), 1u);
    ASSERT_EQ(leased[0].message.id, 1);
    const spool::LeaseToken token = leased[0].token;
    ASSERT_TRUE(s.release(std::span(&token, 1)));
  }
  const std::int64_t after = now_ms();

  // dead, peek and stats only read: the file and its log are as they were. (An empty log, which
  // a look on Windows leaves behind, holds nothing.)
  const auto files = [&] {
    const fs::path wal = r.file("p").string() + "-wal";
    const std::string log = fs::exists(wal) ? perch_test::read_file(wal) : std::string();
    return perch_test::read_file(r.file("p")) + (log.empty() ? "" : "\nlog:\n" + log);
  };
  const std::string bytes = files();
  const auto dead = json_lines(r.ok({"--json", "dead", "p"}).out);
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0]["id"], 1);
  EXPECT_EQ(dead[0]["from_id"], "alice");
  EXPECT_EQ(dead[0]["body"], "stuck");
  EXPECT_EQ(dead[0]["headers"], json({{"reply-to", "alice"}}));
  EXPECT_EQ(dead[0]["attempts"], 1);
  expect_between(dead[0]["parked_at_ms"], before, after, 0);
  EXPECT_EQ(dead[0].size(), 7u);
  const auto human = r.ok({"dead", "p"}).out;
  EXPECT_TRUE(human.starts_with("#1  from alice  created ")) << human;
  EXPECT_NE(human.find(")\n  parked "), std::string::npos) << human;
  EXPECT_TRUE(human.ends_with(" ago) after 1 attempt(s)\n  header reply-to=alice\n    stuck\n"))
      << human;

  const json parked = peek_one(r, 1);
  EXPECT_EQ(parked["state"], "parked");
  EXPECT_EQ(parked["until_ms"], dead[0]["parked_at_ms"]);
  EXPECT_NE(r.ok({"peek", "p"}).out.find(" ago) after 1 attempt(s)\n"), std::string::npos);
  auto stats = json_lines(r.ok({"--json", "stats", "p"}).out);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["parked"], 1);
  EXPECT_EQ(stats[0]["pending"], 1);
  EXPECT_NE(r.ok({"stats", "p"}).out.find(", 0 delayed, 1 parked, "), std::string::npos);
  EXPECT_TRUE(files() == bytes) << "a look changed the spool";

  // requeue says what it requeued and what was not parked, each once, in the order given.
  EXPECT_EQ(r.ok({"requeue", "p", "2", "1", "42", "1", "2"}).out,
            "requeued 1 message(s): 1\nnot parked: 2 42\n");
  EXPECT_EQ(r.ok({"--json", "requeue", "p", "1"}).out, "{\"requeued\":[],\"not_parked\":[1]}\n");
  EXPECT_EQ(r.ok({"dead", "p"}).out, "nothing parked\n");
  const json requeued = peek_one(r, 1);
  EXPECT_EQ(requeued["state"], "available");
  EXPECT_EQ(requeued["attempts"], 0);
  const auto leased = json_lines(r.ok({"--json", "lease", "p", "--for", "1h"}).out);
  ASSERT_EQ(leased.size(), 1u);
  EXPECT_EQ(leased[0]["id"], 1);
  EXPECT_EQ(leased[0]["attempt"], 1);  // counted again from 1 after the requeue
  EXPECT_EQ(leased[0]["token"], "1.2");
}

// What only reads ends quietly on a closed pipe; what writes says what it did. A lease that
// could not be written is given back at once, so that no lease is held that nobody saw.
TEST(ToolLease, ClosedPipesAsTheOtherSubcommands) {
  const Root r;
  r.ok({"send", "p", "--from", "a", "x"});
  r.ok({"send", "p", "--from", "a", "y"});
  r.ok({"send", "p", "--from", "a", "z"});
  ASSERT_EQ(json_lines(r.ok({"--json", "lease", "p", "--for", "1h"}).out).size(), 1u);  // 1.1
  const auto closed = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", r.root.string()});
    return run_tool(ToolRun{.args = std::move(args), .stdout_to = perch_test::Stdout::closed_pipe});
  };
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"dead", "p"}, {"--json", "dead", "p"}, {"peek", "p"}, {"--json", "peek", "p"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const auto result = closed(args);
    EXPECT_EQ(result.exit_code, 0) << result.summary();
    EXPECT_EQ(result.err, "");
  }

  const auto lease = closed({"lease", "p", "--limit", "2", "--for", "1h"});
  EXPECT_EQ(lease.exit_code, 1) << lease.summary();
  EXPECT_EQ(lease.err,
            "perch-spool: lease p: cannot write to standard output: Broken pipe; 0 lease(s) "
            "written, 2 given back at once (2.1 3.1)\n");
  for (const std::int64_t id : {2, 3}) {
    const json m = peek_one(r, id);
    EXPECT_EQ(m["state"], "available") << id;
    EXPECT_EQ(m["attempts"], 1) << id;
  }

  const std::vector<std::pair<std::vector<std::string>, std::string>> writers = {
      {{"extend", "p", "1.1", "--for", "2h"}, "1 lease(s) extended until "},
      {{"ack", "p", "1.1"}, "1 message(s) acknowledged and marked delivered\n"},
      {{"requeue", "p", "2"}, "0 message(s) requeued\n"},
  };
  for (const auto& [args, done] : writers) {
    SCOPED_TRACE(args[0]);
    const auto result = closed(args);
    EXPECT_EQ(result.exit_code, 1) << result.summary();
    EXPECT_TRUE(result.err.starts_with(fmt::format(
        "perch-spool: {} p: cannot write to standard output: Broken pipe; {}", args[0], done)))
        << result.err;
  }
  EXPECT_EQ(perch_test::RawDb(r.file("p")).integer("SELECT delivered FROM messages WHERE id = 1"),
            1);
}

TEST(ToolSend, DelayAndHeaders) {
  const Root r;
  const std::int64_t before = now_ms();
  EXPECT_EQ(r.ok({"send", "p", "--from", "alice", "--delay", "1h", "--header", "correlation-id=r-1",
                  "--header", "reply-to=a=b", "later"})
                .out,
            "sent message 1 to p (available in 1h)\n");
  const std::int64_t after = now_ms();
  const json m = peek_one(r, 1);
  EXPECT_EQ(m["state"], "delayed");
  EXPECT_EQ(m["body"], "later");
  // Split at the first '=': a value may hold more.
  EXPECT_EQ(m["headers"], json({{"correlation-id", "r-1"}, {"reply-to", "a=b"}}));
  expect_between(m["until_ms"], before, after, kHourMs);
  EXPECT_EQ(r.ok({"count", "p"}).out, "p: 0 pending\n");
  EXPECT_EQ(r.ok({"lease", "p"}).out, "nothing pending\n");

  // Headers alone: available at once; a header before BODY leaves BODY the body.
  EXPECT_EQ(r.ok({"--json", "send", "p", "--header", "k=", "--from", "b", "now"}).out,
            "{\"id\":2}\n");
  const json now = peek_one(r, 2);
  EXPECT_EQ(now["state"], "available");
  EXPECT_EQ(now["headers"], json({{"k", ""}}));
  EXPECT_EQ(now["body"], "now");

  // A header the library would refuse is refused with the command line, naming it: nothing is
  // stored, and no spool is made for a perch that had none.
  std::vector<std::string> too_many;
  for (std::size_t i = 0; i <= spool::kMaxHeaders; ++i) {
    too_many.insert(too_many.end(), {"--header", fmt::format("k{}=v", i)});
  }
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--header", "=x"}, "headers[0].key is 0 bytes long; a key is 1 to 128 bytes"},
      {{"--header", std::string(129, 'k') + "=x"},
       "headers[0].key is 129 bytes long; a key is 1 to 128 bytes"},
      {{"--header", "k\tk=x"}, "headers[0].key holds \"\\t\"; a key holds no control"},
      {{"--header", "k=1", "--header", "k=2"}, "headers[1].key repeats the key \"k\""},
      {{"--header", "k=" + std::string(4097, 'v')},
       "headers[0].value is 4097 bytes long; a value is at most 4096 bytes"},
      {too_many, "headers holds 65 headers; at most 64 are allowed"},
  };
  for (const std::string perch : {"p", "new"}) {
    for (const auto& [options, expected] : refused) {
      SCOPED_TRACE(perch + ": " + expected);
      std::vector<std::string> args = {"send", perch, "--from", "c"};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back("body");
      const auto result = r.run(args);
      EXPECT_EQ(result.exit_code, 2) << result.summary();
      EXPECT_TRUE(result.err.starts_with("perch-spool: --header: ")) << result.err;
      EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
      EXPECT_EQ(json_lines(r.ok({"--json", "peek", "p"}).out).size(), 2u);
      EXPECT_FALSE(fs::exists(r.root / "new"));
    }
  }
  // At the limits, taken.
  EXPECT_EQ(r.ok({"--json", "send", "p", "--from", "c", "--header",
                  std::string(128, 'k') + "=" + std::string(4096, 'v'), "body"})
                .out,
            "{\"id\":3}\n");
}

TEST(ToolSend, JsonlStoresEveryLineInOrder) {
  const Root r;
  const std::string input =
      "{\"from_id\":\"alice\",\"body\":\"one\"}\n"
      "\n"
      "   \n"
      "{\"body\":\"two\\nlines \\u00e9 \\ud83d\\ude00\",\"from_id\":\"\",\"ttl_seconds\":3600}\r\n"
      "{\"from_id\":\"b\",\"body\":\"three\",\"delay_ms\":3600000,"
      "\"headers\":{\"correlation-id\":\"r-3\",\"reply-to\":\"b\"}}\n"
      "{\"from_id\":\"c\",\"body\":\"four\",\"delay\":\"2h\"}\n"
      // A line as peek --json prints it: the names a send cannot set are ignored.
      "{\"id\":99,\"from_id\":\"d\",\"body\":\"five\",\"created_at\":1,\"headers\":{},"
      "\"state\":\"parked\",\"attempts\":3,\"until_ms\":5}";
  EXPECT_EQ(r.ok({"send", "p", "--jsonl"}, input).out, "sent 5 message(s) to p: 1 2 3 4 5\n");
  const auto peeked = json_lines(r.ok({"--json", "peek", "p"}).out);
  ASSERT_EQ(peeked.size(), 5u);
  const std::vector<std::string> bodies = {"one", "two\nlines \xc3\xa9 \xf0\x9f\x98\x80", "three",
                                           "four", "five"};
  const std::vector<std::string> states = {"available", "available", "delayed", "delayed",
                                           "available"};
  for (std::size_t i = 0; i < peeked.size(); ++i) {
    EXPECT_EQ(peeked[i]["id"], i + 1);
    EXPECT_EQ(peeked[i]["body"], bodies[i]);
    EXPECT_EQ(peeked[i]["state"], states[i]) << i;
    EXPECT_EQ(peeked[i]["attempts"], 0);
  }
  EXPECT_EQ(peeked[2]["headers"], json({{"correlation-id", "r-3"}, {"reply-to", "b"}}));
  EXPECT_EQ(peeked[1]["from_id"], "");
  EXPECT_EQ(perch_test::RawDb(r.file("p")).integer("SELECT ttl_seconds FROM messages WHERE id = 2"),
            3600);
  EXPECT_GT(peeked[3]["until_ms"].get<std::int64_t>() - peeked[2]["until_ms"].get<std::int64_t>(),
            kHourMs / 2);

  EXPECT_EQ(r.ok({"--json", "send", "p", "--jsonl"}, "{\"from_id\":\"e\",\"body\":\"six\"}\n").out,
            "{\"ids\":[6]}\n");
  // Nothing to send opens nothing: no spool is made for it.
  EXPECT_EQ(r.ok({"send", "q", "--jsonl"}, "\n\n").out, "sent 0 message(s) to q\n");
  EXPECT_EQ(r.ok({"--json", "send", "q", "--jsonl"}, "").out, "{\"ids\":[]}\n");
  EXPECT_FALSE(fs::exists(r.root / "q"));

  // What peek --json lists of one perch, sent to another, arrives as it was.
  r.ok({"send", "copy", "--jsonl"}, r.ok({"--json", "peek", "p"}).out);
  const auto copied = json_lines(r.ok({"--json", "peek", "copy"}).out);
  ASSERT_EQ(copied.size(), 6u);
  for (std::size_t i = 0; i < copied.size(); ++i) {
    EXPECT_EQ(copied[i]["body"], i < bodies.size() ? bodies[i] : "six");
    EXPECT_EQ(copied[i]["headers"], i < peeked.size() ? peeked[i]["headers"] : json::object());
  }
}

// A bad line anywhere refuses the whole input by its line number, and nothing is stored; a spool
// that was not there is not made for it.
TEST(ToolSend, JsonlWithABadLineStoresNothing) {
  const std::string good = "{\"from_id\":\"a\",\"body\":\"fine\"}\n";
  struct Case {
    std::string line;   // the third line, after two good ones and a blank one
    std::string error;  // after "perch-spool: send p: "
  };
  const std::vector<Case> cases = {
      {"not json", "line 4: not a JSON object as send --jsonl reads one: expected an object"},
      {"{\"from_id\":\"a\",\"body\":\"x\"",
       "line 4: not a JSON object as send --jsonl reads one: "
       "expected ',' or '}' after a member (at byte 25)"},
      {"[{\"from_id\":\"a\",\"body\":\"x\"}]",
       "line 4: not a JSON object as send --jsonl reads "
       "one: expected an object, not an array"},
      {"{\"from_id\":\"a\",\"body\":\"x\"} {}",
       "line 4: not a JSON object as send --jsonl reads "
       "one: more after the object"},
      {"{\"from_id\":\"a\",\"body\":\"x\",\"body\":\"y\"}",
       "line 4: not a JSON object as send "
       "--jsonl reads one: the name \"body\" "
       "is given twice"},
      {"{\"from_id\":\"a\",\"body\":\"\xff\"}",
       "line 4: not a JSON object as send --jsonl reads "
       "one: a string that is not well-formed UTF-8"},
      {"{\"from_id\":\"a\"}", "line 4: \"body\" must be given"},
      {"{\"body\":\"x\"}", "line 4: \"from_id\" must be given (\"\" for no sender)"},
      {"{\"from_id\":1,\"body\":\"x\"}", "line 4: \"from_id\" must be a string"},
      {"{\"from_id\":\"a\",\"body\":\"x\",\"ttl\":60}", "line 4: unknown name \"ttl\""},
      {"{\"from_id\":\"a\",\"body\":\"x\",\"ttl_seconds\":\"60\"}",
       "line 4: \"ttl_seconds\" must be a whole number of seconds"},
      {"{\"from_id\":\"a\",\"body\":\"x\",\"delay_ms\":-1}",
       "line 4: \"delay_ms\" must be at least zero"},
      {"{\"from_id\":\"a\",\"body\":\"x\",\"delay\":\"soon\"}",
       "line 4: \"delay\" must be a duration"},
      {"{\"from_id\":\"a\",\"body\":\"x\",\"delay\":\"1s\",\"delay_ms\":5}",
       "line 4: both \"delay_ms\" and \"delay\" are given"},
      {"{\"from_id\":\"a\",\"body\":\"x\",\"headers\":{\"k\":1}}",
       "line 4: \"headers\" must be an object of strings"},
      {"{\"from_id\":\"a\",\"body\":\"x\",\"headers\":\"k=v\"}",
       "line 4: \"headers\" must be an object of strings"},
      {"{\"from_id\":\"a\",\"body\":\"x\",\"headers\":{\"a=b\":\"v\"}}",
       "line 4: headers[0].key holds \"=\""},
      {"{\"from_id\":\"a\",\"body\":\"x\",\"headers\":{\"\":\"v\"}}",
       "line 4: headers[0].key is 0 bytes long"},
      {"{\"from_id\":\"a\\nb\",\"body\":\"x\"}", "line 4: ambiguous message"},
      {"{\"from_id\":\"\",\"body\":\"__REPLY_TO__:x\\ny\"}", "line 4: ambiguous message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Root r;
    fs::create_directories(r.root);
    const std::string input = good + good + "\n" + c.line + "\n" + good;
    const auto result = r.run({"send", "p", "--jsonl"}, input);
    EXPECT_EQ(result.exit_code, 1) << result.summary();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.one_error_line()) << result.err;
    EXPECT_TRUE(result.err.starts_with("perch-spool: send p: " + c.error)) << result.err;
    EXPECT_EQ(tree_of(r.tmp.path()), std::set<std::string>{"root/"});
  }

  // On a spool that holds messages, they are all it holds after.
  const Root r;
  r.ok({"send", "p", "--from", "a", "kept"});
  const auto result =
      r.run({"send", "p", "--jsonl"},
            good + "{\"from_id\":\"a\",\"body\":\"x\",\"headers\":{\"k\":\"\\u0000\"}}\n");
  EXPECT_EQ(result.exit_code, 1) << result.summary();
  EXPECT_EQ(result.err,
            "perch-spool: send p: line 2: headers[0].value holds U+0000, which a value may not "
            "hold\n");
  const auto left = json_lines(r.ok({"--json", "peek", "p"}).out);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["body"], "kept");
}

}  // namespace

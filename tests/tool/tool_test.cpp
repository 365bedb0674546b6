// SPDX-License-Identifier: Apache-2.0
// perch-spool from the outside: its command line, its two output forms and its exit statuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <perch/common/delivery.hpp>
#include <perch/version.hpp>
#include "support/files.hpp"
#include "support/lines.hpp"
#include "support/platform.hpp"
#include "support/raw_db.hpp"
#include "support/temp_dir.hpp"
#include "tool/faketime.hpp"
#include "tool/run_tool.hpp"
#include "tool/tool_root.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using perch_test::Root;
using perch_test::run_tool;
using perch_test::spool_tool;
using perch_test::ToolResult;
using perch_test::ToolRun;
using perch_test::tree_of;
using namespace std::string_literals;

// The tool's JSON output, which must end with a line feed.
std::vector<json> json_lines(const std::string& out) {
  EXPECT_TRUE(out.empty() || out.ends_with('\n'))
      << "output does not end with a line feed: " << out;
  return perch_test::json_lines(out);
}

TEST(ToolCommandLine, HelpOnEverySubcommand) {
  for (const std::string sub : {"", "count", "peek", "drain", "mark", "send"}) {
    SCOPED_TRACE(sub);
    std::vector<std::string> args;
    if (!sub.empty()) args.push_back(sub);
    args.push_back("--help");
    const auto result = spool_tool(args);
    EXPECT_EQ(result.exit_code, 0) << result.summary();
    EXPECT_NE(result.out.find("Usage: perch-spool" + (sub.empty() ? "" : " " + sub)),
              std::string::npos)
        << result.out;
    // The tool's own options may follow a subcommand, so its help shows them too.
    for (const std::string option : {"--root", "--json", "PERCH_SPOOL_ROOT", "--version"}) {
      EXPECT_NE(result.out.find(option), std::string::npos) << option << " in\n" << result.out;
    }
  }
}

TEST(ToolCommandLine, VersionAndHelpThatCannotBeWrittenExitOne) {
  const auto version = spool_tool({"--version"});
  EXPECT_EQ(version.exit_code, 0) << version.summary();
  EXPECT_EQ(version.out, "perch-spool " PERCH_CORE_VERSION "\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"send", "--help"}, {"--version"}}) {
    SCOPED_TRACE(args.back() + " after " + std::to_string(args.size() - 1) + " subcommand(s)");
    const auto result = run_tool(ToolRun{.args = args, .stdout_file = "/dev/full"});
    EXPECT_EQ(result.exit_code, 1) << result.summary();
    EXPECT_TRUE(result.one_error_line()) << result.err;
    EXPECT_NE(result.err.find("cannot write to standard output: No space left on device"),
              std::string::npos)
        << result.err;
  }
}

TEST(ToolCommandLine, RefusedCommandLinesNameWhatIsWrong) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "a subcommand is missing: one of count, peek, drain, mark, send"},
      {{"--root", "R"}, "a subcommand is missing"},
      {{"--json", "--root", "R"}, "a subcommand is missing"},
      {{"--root", "R", "nonsense", "p"}, "unknown subcommand \"nonsense\": one of count, "},
      {{"--root", "R", "Count", "p"}, "unknown subcommand \"Count\""},
      // The name is shown escaped, like everything else the tool reports.
      {{"--root", "R", "x\x1b[31m"}, "unknown subcommand \"x\\x1b[31m\""},
      {{"--root", "R", "count", "p", "q"}, "unexpected argument(s): q"},
      {{"--root", "R", "--bogus", "count", "p"}, "unexpected argument(s): --bogus"},
      {{"count", "p"}, "the spool root is missing: give --root ROOT or set PERCH_SPOOL_ROOT"},
  };
  for (auto [args, expected] : cases) {
    SCOPED_TRACE(expected);
    const perch_test::TempDir tmp;
    for (auto& a : args) {
      if (a == "R") a = (tmp / a).string();
    }
    // An empty PERCH_SPOOL_ROOT counts as unset.
    const auto result =
        run_tool(ToolRun{.args = args, .env = {"PERCH_SPOOL_ROOT="}, .cwd = tmp.path()});
    EXPECT_EQ(result.exit_code, 2) << result.summary();
    EXPECT_TRUE(result.err.starts_with("perch-spool: " + expected)) << result.err;
    // The fault on one line, then the pointer to the help.
    EXPECT_EQ(result.err.find('\n'), result.err.rfind('\n', result.err.size() - 2)) << result.err;
    EXPECT_TRUE(result.err.ends_with("\nRun with --help for more information.\n")) << result.err;
    EXPECT_EQ(tree_of(tmp.path()), std::set<std::string>{});
  }
}

TEST(ToolCommandLine, RefusedCommandLinesExitTwoAndCreateNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"count", "p"},  // no --root
      {"--root", "R"},
      {"--root", "R", "nonsense", "p"},
      {"--root", "R", "count"},
      {"--root", "R", "count", "p", "q"},
      {"--root", "R", "mark", "p"},
      {"--root", "R", "mark", "p", "1", "x"},
      {"--root", "R", "mark", "p", "99999999999999999999"},
      // A number followed by anything else is not a number, however it starts.
      {"--root", "R", "mark", "p", "12abc"},
      {"--root", "R", "mark", "p", "1", "2x"},
      {"--root", "R", "mark", "p", ""},
      {"--root", "R", "mark", "p", "1e3"},
      // A duration is a whole number with at most one unit after it.
      {"--root", "R", "send", "p", "--from", "a", "--ttl", "5x", "body"},
      {"--root", "R", "send", "p", "--from", "a", "--ttl", "5ss", "body"},
      {"--root", "R", "send", "p", "--from", "a", "--ttl", "1h30m", "body"},
      {"--root", "R", "send", "p", "--from", "a", "--ttl", "5 m", "body"},
      {"--root", "R", "send", "p", "--from", "a", "--ttl", "m", "body"},
      {"--root", "R", "send", "p", "--from", "a", "--ttl", "5M", "body"},
      {"--root", "R", "send", "p", "--from", "a", "--ttl", "1.5h", "body"},
      {"--root", "R", "send", "p", "--from", "a", "--ttl", "106751991167301d", "body"},
      {"--root", "R", "send", "p", "--from", "a", "--ttl", "5.5", "body"},
      {"--root", "R", "send", "p", "--from", "a", "--ttl", "", "body"},
      {"--root", "R", "send", "p", "body"},  // no --from
      {"--root", "R", "send", "p", "--from", "a", "--ttl", "soon", "body"},
      {"--root", "R", "drain", "p", "--every"},
      {"--root", "R", "drain", "p", "--limit", "0"},
      {"--root", "R", "drain", "p", "--limit", "-1"},
      {"--root", "R", "drain", "p", "--limit", "2x"},
      {"--root", "R", "drain", "p", "--limit"},
      {"--root", "R", "drain", "p", "--limit", "2", "--all"},
      {"--root", "R", "count", ""},
      {"--root", "R", "count", "."},
      {"--root", "R", "count", ".."},
      {"--root", "R", "count", "../x"},
      {"--root", "R", "drain", "a/b"},
      {"--root", "R", "drain", "a\\b"},
      {"--root", "R", "send", "/abs", "--from", "a", "x"},
      {"--root", "R", "peek", "bad\xff"},
      {"--root", "R/bad\xff", "count", "p"},
      {"--root", "", "send", "p", "--from", "a", "x"},  // "" would be the working directory
      {"--root=", "count", "p"},
      {"count", "p", "--root", ""},
  };
  for (auto args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    if (perch_test::kWindows && shown.find('\xff') != std::string::npos) {
      std::cout << "skipped on Windows: " << shown << perch_test::kNoBytesInArgumentsOnWindows
                << '\n';
      continue;
    }
    const perch_test::TempDir tmp;
    for (auto& a : args) {
      if (a.starts_with("R")) a = (tmp / a).string();
    }
    // Run in the directory it must leave alone, so whatever it creates by mistake shows there.
    const auto result = run_tool(ToolRun{.args = args, .cwd = tmp.path()});
    EXPECT_EQ(result.exit_code, 2) << result.summary();
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("perch-spool: "), std::string::npos) << result.err;
    EXPECT_EQ(tree_of(tmp.path()), std::set<std::string>{});
  }
}

TEST(ToolCommandLine, RootComesFromPerchSpoolRootUnlessGiven) {
  const perch_test::TempDir tmp;
  const fs::path from_env = tmp / "env";
  const fs::path given = tmp / "given";
  const std::string env = "PERCH_SPOOL_ROOT=" + from_env.string();
  const auto run = [&](std::vector<std::string> args) {
    return run_tool(ToolRun{.args = std::move(args), .env = {env}, .cwd = tmp.path()});
  };
  EXPECT_EQ(run({"send", "p", "--from", "a", "hi"}).out, "sent message 1 to p\n");
  EXPECT_TRUE(fs::is_regular_file(from_env / "p" / "spool.db"));
  // --root wins over the variable, before or after the subcommand. count only reads, so it
  // names the spool it looked for there; send creates it.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--root", given.string(), "count", "p"}, {"count", "p", "--root", given.string()}}) {
    const auto looked = run(args);
    EXPECT_EQ(looked.exit_code, 1) << looked.summary();
    EXPECT_NE(
        looked.err.find("no spool: " + fmt::format("{:?}", (given / "p" / "spool.db").string())),
        std::string::npos)
        << looked.err;
  }
  EXPECT_EQ(run({"send", "p", "--from", "a", "hi", "--root", given.string()}).out,
            "sent message 1 to p\n");
  EXPECT_EQ(run({"count", "p"}).out, "p: 1 pending\n");
  EXPECT_EQ(tree_of(tmp.path()).count("given/p/spool.db"), 1u);

  // The variable's root is checked as --root's is; nothing is created for a refused one. A
  // Windows environment is UTF-16, so there it cannot hold bytes that are not UTF-8.
  if (perch_test::kWindows) return;
  const auto refused = run_tool(ToolRun{.args = {"count", "p"},
                                        .env = {"PERCH_SPOOL_ROOT=" + (tmp / "bad\xff").string()},
                                        .cwd = tmp.path()});
  EXPECT_EQ(refused.exit_code, 2) << refused.summary();
  EXPECT_NE(refused.err.find("not valid UTF-8"), std::string::npos) << refused.err;
  EXPECT_EQ(tree_of(tmp.path()).count("bad\xff"), 0u);
}

// A root whose characters no ANSI code page holds all of, given through the variable alone, names
// the directory it says: the spool is created there, and found there by the reading subcommands.
TEST(ToolCommandLine, ANonAsciiRootFromTheVariableArrivesWhole) {
  const perch_test::TempDir tmp;
  const std::string name = "r\u00f3\u017c\u03a9\u6839\U0001f426";  // ó ż Ω 根 and a bird
  const fs::path root = tmp / perch_test::utf8_path(name);
  const auto run = [&](std::vector<std::string> args) {
    return run_tool(ToolRun{.args = std::move(args),
                            .env = {"PERCH_SPOOL_ROOT=" + perch_test::utf8(root)},
                            .cwd = tmp.path()});
  };
  const auto sent = run({"send", "p", "--from", "a", "hi"});
  EXPECT_EQ(sent.out, "sent message 1 to p\n") << sent.summary();
  EXPECT_EQ(tree_of(tmp.path()).count(name + "/p/spool.db"), 1u);
  const auto listed = json_lines(run({"--json", "list"}).out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["perch"], "p");
  EXPECT_EQ(listed[0]["pending"], 1);
  const auto drained = run({"drain", "p"});
  EXPECT_EQ(drained.out, "--- message 1 of 1 ---\n__REPLY_TO__:a\nhi\n") << drained.summary();
  // A spool the reading subcommands cannot find is named in the error as the tool saw it.
  const auto missing = run({"count", "q"});
  EXPECT_NE(missing.err.find(name), std::string::npos) << missing.summary();
}

TEST(ToolOutput, HumanReadableRoundTrip) {
  const Root r;
  EXPECT_EQ(r.ok({"send", "p", "--from", "alice", "hello\nworld"}).out, "sent message 1 to p\n");
  EXPECT_EQ(r.ok({"send", "p", "--from", ""}, "from stdin\x1b[31m").out, "sent message 2 to p\n");
  // Options of the whole tool may follow the subcommand.
  EXPECT_EQ(spool_tool({"count", "p", "--root", r.root.string()}).out, "p: 2 pending\n");

  const auto peeked = json_lines(r.ok({"--json", "peek", "p"}).out);
  ASSERT_EQ(peeked.size(), 2u);
  const auto created = peeked[0]["created_at"].get<std::int64_t>();
  const auto human = r.ok({"peek", "p"}).out;
  // Control characters are shown, not obeyed.
  EXPECT_NE(human.find("#1  from alice  created "), std::string::npos) << human;
  EXPECT_NE(human.find(" (" + std::to_string(created) + ")\n    hello\n    world\n#2  (no sender)"),
            std::string::npos)
      << human;
  EXPECT_NE(human.find("\n    from stdin\\x1b[31m\n"), std::string::npos) << human;

  EXPECT_EQ(r.ok({"drain", "p"}).out, "--- message 1 of 1 ---\n__REPLY_TO__:alice\nhello\nworld\n");
  EXPECT_EQ(r.ok({"drain", "--all", "p"}).out, "--- message 1 of 1 ---\nfrom stdin\\x1b[31m\n");
  EXPECT_EQ(r.ok({"drain", "p"}).out, "nothing pending\n");
  EXPECT_EQ(r.ok({"drain", "p", "--all"}).out, "nothing pending\n");
  EXPECT_EQ(r.ok({"peek", "p"}).out, "nothing pending\n");
  EXPECT_EQ(r.ok({"count", "p"}).out, "p: 0 pending\n");
}

// count and peek only read: a missing spool is an error that creates nothing, and an existing
// one keeps every byte, its expired messages included (left out of the listing, not deleted).
TEST(ToolReadOnly, CountAndPeekCreateAndChangeNothing) {
  const Root r;
  for (const std::string sub : {"count", "peek"}) {
    SCOPED_TRACE(sub);
    for (const bool as_json : {false, true}) {
      std::vector<std::string> args{sub, "p"};
      if (as_json) args.insert(args.begin(), "--json");
      const auto result = r.run(args);
      EXPECT_EQ(result.exit_code, 1) << result.summary();
      EXPECT_TRUE(result.one_error_line()) << result.err;
      EXPECT_EQ(result.err,
                fmt::format("perch-spool: {} p: no spool: {:?} does not exist (only send creates "
                            "one)\n",
                            sub, (r.root / "p" / "spool.db").string()));
      EXPECT_EQ(result.out, "");
      EXPECT_FALSE(fs::exists(r.tmp / "root"));
    }
  }

  r.ok({"send", "p", "--from", "a", "kept"});
  const fs::path file = r.root / "p" / "spool.db";
  perch_test::RawDb(file).exec(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('b', 'old', 0, 1)");
  const std::string bytes = perch_test::read_file(file);
  EXPECT_EQ(r.ok({"count", "p"}).out, "p: 1 pending\n");
  const auto listed = json_lines(r.ok({"--json", "peek", "p"}).out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["body"], "kept");
  EXPECT_EQ(perch_test::read_file(file), bytes);
  EXPECT_EQ(perch_test::RawDb(file).integer("SELECT COUNT(*) FROM messages WHERE body = 'old'"), 1);
}

// Tabs, C1 controls (U+009B is a one-byte CSI) and bidirectional overrides in a perch name, a
// sender or a body are shown escaped in every human-readable output; JSON keeps them as they are.
TEST(ToolOutput, HumanReadableOutputShowsHiddenControls) {
  const Root r;
  const std::string perch = "p\xe2\x80\xae";      // U+202E
  const std::string from = "ev\xe2\x81\xa6il\t";  // U+2066, TAB
  const std::string body =
      "a\tb\xc2\x9b[2Jc\n\xe2\x80\xab"
      "d\xc2\x85";  // TAB, CSI; U+202B, NEL
  EXPECT_EQ(r.ok({"send", perch, "--from", from, body}).out, "sent message 1 to p\\u{202e}\n");
  EXPECT_EQ(r.ok({"count", perch}).out, "p\\u{202e}: 1 pending\n");
  const auto human = r.ok({"peek", perch}).out;
  EXPECT_NE(human.find("#1  from ev\\u{2066}il\\t  created "), std::string::npos) << human;
  EXPECT_NE(human.find(")\n    a\\tb\\u{9b}[2Jc\n    \\u{202b}d\\u{85}\n"), std::string::npos)
      << human;
  const auto json_peek = json_lines(r.ok({"--json", "peek", perch}).out);
  ASSERT_EQ(json_peek.size(), 1u);
  EXPECT_EQ(json_peek[0]["from_id"], from);
  EXPECT_EQ(json_peek[0]["body"], body);
  EXPECT_EQ(r.ok({"drain", perch}).out,
            "--- message 1 of 1 ---\n__REPLY_TO__:ev\\u{2066}il\\t\na\\tb\\u{9b}[2Jc\n"
            "\\u{202b}d\\u{85}\n");
  // An error line names the perch escaped too.
  const std::string broken = "q\xe2\x80\xae";
  fs::create_directories(r.root / perch_test::utf8_path(broken) / "spool.db");
  const auto failed = r.run({"count", broken});
  EXPECT_EQ(failed.exit_code, 1) << failed.summary();
  EXPECT_TRUE(failed.err.starts_with("perch-spool: count q\\u{202e}: ")) << failed.err;
}

TEST(ToolOutput, JsonKeepsEveryByteOfTheTexts) {
  const Root r;
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"alice", "two\nlines\n"},
      {"", "quote \" backslash \\ tab \t cr \r"},
      {"bob", "nul \0 and escape \x1b and del \x7f"s},
      {"\xc3\xa9t\xc3\xa9", "snowman \xe2\x98\x83 and \xf0\x9f\x90\xa6"},
      {"eve", ""},
      {"", ""},
      {"mallory __REPLY_TO__:x", "__REPLY_TO__:y\nbody"},
  };
  std::vector<std::int64_t> ids;
  for (const auto& [from, body] : messages) {
    const auto sent = json_lines(r.ok({"--json", "send", "p", "--from", from}, body).out);
    ASSERT_EQ(sent.size(), 1u);
    ids.push_back(sent[0]["id"].get<std::int64_t>());
  }
  EXPECT_EQ(json_lines(r.ok({"--json", "count", "p"}).out),
            std::vector<json>{json({{"perch", "p"}, {"pending", messages.size()}})});

  const auto peeked = json_lines(r.ok({"--json", "peek", "p"}).out);
  ASSERT_EQ(peeked.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(peeked[i]["id"], ids[i]);
    EXPECT_EQ(peeked[i]["from_id"], messages[i].first);
    EXPECT_EQ(peeked[i]["body"], messages[i].second);
    EXPECT_TRUE(peeked[i]["created_at"].is_number_integer());
    // Where it stands, as every message not yet delivered is listed.
    EXPECT_EQ(peeked[i]["state"], "available");
    EXPECT_EQ(peeked[i]["attempts"], 0);
    EXPECT_TRUE(peeked[i]["until_ms"].is_null());
    EXPECT_EQ(peeked[i]["headers"], json::object());
    EXPECT_EQ(peeked[i].size(), 8u);
  }

  // A drain gives the message's members of peek's object, with the text form it hands out.
  auto first = json_lines(r.ok({"--json", "drain", "p"}).out);
  const auto next = json_lines(r.ok({"--json", "drain", "p", "--limit", "2"}).out);
  const auto rest = json_lines(r.ok({"--json", "drain", "p", "--all"}).out);
  EXPECT_EQ(next.size(), 2u);
  first.insert(first.end(), next.begin(), next.end());
  first.insert(first.end(), rest.begin(), rest.end());
  ASSERT_EQ(first.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    json expected;
    for (const char* name : {"id", "from_id", "body", "created_at"})
      expected[name] = peeked[i][name];
    expected["text"] = common::spool::text_form(messages[i].first, messages[i].second);
    EXPECT_EQ(first[i], expected) << i;
  }
  EXPECT_EQ(r.ok({"--json", "drain", "p"}).out, "");
  EXPECT_EQ(r.ok({"--json", "peek", "p"}).out, "");
}

// mark says what it marked, not what it was asked: ids delivered already, never there or given
// twice are not marked again, and are named as not pending.
TEST(ToolOutput, MarkSaysWhichIdsItMarkedAndWhichWereNotPending) {
  const Root r;
  for (int i = 0; i < 4; ++i) r.ok({"send", "p", "--from", "a", "m" + std::to_string(i)});
  EXPECT_EQ(r.ok({"mark", "p", "3", "1", "3", "42", "-5"}).out,
            "marked 2 message(s) delivered: 3 1\nnot pending: 42 -5\n");
  EXPECT_EQ(r.ok({"--json", "mark", "p", "2", "1"}).out, "{\"marked\":[2],\"not_pending\":[1]}\n");
  EXPECT_EQ(r.ok({"mark", "p", "1"}).out, "marked 0 message(s) delivered\nnot pending: 1\n");
  const auto left = json_lines(r.ok({"--json", "peek", "p"}).out);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], 4);
}

// A send whose id cannot be written stored its message all the same: the error line says so, and
// under which id, so that nobody sends it again.
TEST(ToolSend, AnIdThatCannotBeWrittenIsNamedOnStandardError) {
  const Root r;
  struct Case {
    const char* name;
    ToolRun run;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"closed pipe", {.stdout_to = perch_test::Stdout::closed_pipe}, "Broken pipe"});
  if (!perch_test::kWindows) {
    cases.push_back({"/dev/full", {.stdout_file = "/dev/full"}, "No space left on device"});
  }
  int id = 0;
  for (Case& c : cases) {
    for (const bool as_json : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (as_json ? ", json" : ""));
      c.run.args = {"--root", r.root.string(), "send", "p", "--from", "a", "body"};
      if (as_json) c.run.args.insert(c.run.args.begin(), "--json");
      const auto result = run_tool(c.run);
      ++id;
      EXPECT_EQ(result.exit_code, 1) << result.summary();
      EXPECT_EQ(result.err, fmt::format("perch-spool: send p: cannot write to standard output: "
                                        "{}; the message was stored, as message {}\n",
                                        c.error, id));
    }
  }
  EXPECT_EQ(r.ok({"count", "p"}).out, fmt::format("p: {} pending\n", id));
}

TEST(ToolErrors, SpoolErrorsExitOneWithOneLine) {
  const Root r;
  fs::create_directories(r.root);
  std::ofstream(r.root / "plain") << "not a directory";
  fs::create_directories(r.root / "dir" / "spool.db");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string expected;  // part of the one line on standard error
  };
  const Case cases[] = {
      {{"count", "plain"}, {}, "count plain: database failure (code 14"},
      {{"drain", "dir", "--all"}, {}, "drain dir: not a spool file: "},
      {{"send", "fresh", "--from", "a"}, "bad \xff body", "send fresh: invalid text in column 2"},
      {{"send", "fresh", "--from", "\xfe", "body"}, {}, "send fresh: invalid text in column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    if (perch_test::kWindows && c.expected.ends_with("column 1")) {
      std::cout << "skipped on Windows: " << c.expected << ": "
                << perch_test::kNoBytesInArgumentsOnWindows << '\n';
      continue;
    }
    const auto before = tree_of(r.root);
    const auto result = r.run(c.args, c.input);
    EXPECT_EQ(result.exit_code, 1) << result.summary();
    EXPECT_TRUE(result.one_error_line()) << result.err;
    EXPECT_TRUE(result.err.starts_with("perch-spool: " + c.expected)) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(tree_of(r.root), before);
  }
}

TEST(ToolErrors, OutputThatCannotBeWrittenIsAFailure) {
  if (perch_test::kWindows) GTEST_SKIP() << perch_test::kNoFullDeviceOnWindows;
  const Root r;
  r.ok({"send", "p", "--from", "a", "x"});
  for (const auto& [args, expected] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"drain", "p"},
            "drain p: cannot write to standard output: No space left on device; 0 message(s) "
            "written and marked delivered, 1 left pending"},
           {{"count", "p"}, "count p: cannot write to standard output"},
       }) {
    SCOPED_TRACE(expected);
    auto full = args;
    full.insert(full.begin(), {"--root", r.root.string()});
    const auto result = run_tool(ToolRun{.args = full, .stdout_file = "/dev/full"});
    EXPECT_EQ(result.exit_code, 1) << result.summary();
    EXPECT_TRUE(result.one_error_line()) << result.err;
    EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
  }
  // The message that could not be written was not taken.
  EXPECT_EQ(r.ok({"count", "p"}).out, "p: 1 pending\n");
}

// When the filled messages were written: fixed, so that their JSON form is known.
constexpr std::int64_t kFilledAt = 1700000000;

// What only reads ends quietly with 0 when its reader goes away (`peek | head -1`), as a pager
// or head stops reading on purpose; what changes the spool says so, with what it did.
TEST(ToolErrors, ReadersEndQuietlyOnAClosedPipeAndWritersReport) {
  const Root r;
  r.ok({"send", "p", "--from", "a", "x"});
  r.ok({"send", "p", "--from", "a", "y"});
  perch_test::RawDb(r.file("p"))
      .exec(
          "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'old', 0, 1)");
  const std::vector<std::vector<std::string>> readers = {
      {"count", "p"},           {"peek", "p"}, {"--json", "peek", "p"}, {"list"}, {"stats", "p"},
      {"--json", "stats", "p"}, {"--help"},    {"peek", "--help"}};
  for (const auto& args : readers) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    auto full = args;
    full.insert(full.begin(), {"--root", r.root.string()});
    const auto result =
        run_tool(ToolRun{.args = full, .stdout_to = perch_test::Stdout::closed_pipe});
    EXPECT_EQ(result.exit_code, 0) << result.summary();
    EXPECT_EQ(result.err, "");
  }
  const std::vector<std::pair<std::vector<std::string>, std::string>> writers = {
      {{"drain", "p"},
       "drain p: cannot write to standard output: Broken pipe; 0 message(s) written and marked "
       "delivered, 1 left pending"},
      {{"mark", "p", "1"},
       "mark p: cannot write to standard output: Broken pipe; 1 message(s) marked delivered"},
      {{"prune", "p", "--older-than", "1h"},
       "prune p: cannot write to standard output: Broken pipe; 1 delivered message(s) pruned"},
  };
  for (const auto& [args, expected] : writers) {
    SCOPED_TRACE(expected);
    auto full = args;
    full.insert(full.begin(), {"--root", r.root.string()});
    const auto result =
        run_tool(ToolRun{.args = full, .stdout_to = perch_test::Stdout::closed_pipe});
    EXPECT_EQ(result.exit_code, 1) << result.summary();
    EXPECT_EQ(result.err, "perch-spool: " + expected + "\n");
  }
  EXPECT_EQ(r.ok({"count", "p"}).out, "p: 1 pending\n");
}

// A spool whose write lock another process holds: each writer gives up after the busy timeout
// and says so, with the holder's process id where the system can tell it (not on Windows).
TEST(ToolErrors, ABusySpoolSaysHowLongItWasTriedAndWhoHoldsTheLock) {
  const Root r;
  r.ok({"send", "p", "--from", "a", "x"});
  const perch_test::RawDb holder(r.file("p"));
  holder.exec("BEGIN IMMEDIATE");
  const std::vector<std::vector<std::string>> writers = {
      {"drain", "p"}, {"mark", "p", "1"}, {"send", "p", "--from", "a", "y"}};
  std::vector<perch_test::Child> children;
  for (auto args : writers) {
    args.insert(args.begin(), {"--root", r.root.string()});
    children.push_back(perch_test::Child::start(ToolRun{.args = args}));
  }
  const std::string held =
      "; the spool's write lock was held by another connection for all of the 5000 ms busy "
      "timeout";
  const std::string by_us =
      perch_test::kWindows
          ? ""
          : fmt::format(" (process {} holds its write lock now)", perch_test::process_id());
  for (std::size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(writers[i][0]);
    const auto result = children[i].finish();
    EXPECT_EQ(result.exit_code, 1) << result.summary();
    EXPECT_TRUE(result.one_error_line()) << result.err;
    EXPECT_TRUE(
        result.err.starts_with("perch-spool: " + writers[i][0] + " p: database failure (code 5"))
        << result.err;
    EXPECT_TRUE(result.err.ends_with(held + by_us + "\n")) << result.err;
  }
  holder.exec("ROLLBACK");
  EXPECT_EQ(r.ok({"count", "p"}).out, "p: 1 pending\n");
}

// A drain whose commit meets an I/O error (every sync made to fail, with strace) has written its
// messages, and cannot tell whether their marks will hold: the engine may find the commit when it
// next recovers the spool's log. The line says so, rather than that they stay pending.
TEST(ToolDrain, ACommitWhoseOutcomeIsUnknownSaysTheMarksMayOrMayNotHold) {
  if (perch_test::kWindows) GTEST_SKIP() << perch_test::kNoStraceOnWindows;
  std::optional<fs::path> strace;
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (fs::exists(fs::path(dir) / "strace")) strace = fs::path(dir) / "strace";
  }
  if (!strace) GTEST_SKIP() << "strace not installed (scripts/install-deps installs it)";
  const Root r;
  r.ok({"send", "p", "--from", "a", "one"});
  r.ok({"send", "p", "--from", "", "two"});
  const auto result = run_tool(
      ToolRun{.args = {"-f", "-qq", "-o", (r.tmp / "trace").string(), "-e", "trace=fsync,fdatasync",
                       "-e", "inject=fsync,fdatasync:error=EIO", PERCH_SPOOL_EXE, "--root",
                       r.root.string(), "drain", "--all", "p"},
              // The leak check at exit would itself trace the process, which strace already does.
              .env = {"ASAN_OPTIONS=detect_leaks=0"},
              .program = strace->string()});
  if (result.err.find("ptrace") != std::string::npos) GTEST_SKIP() << result.err;
  EXPECT_EQ(result.exit_code, 1) << result.summary();
  EXPECT_EQ(result.out,
            "--- message 1 of 2 ---\n__REPLY_TO__:a\none\n--- message 2 of 2 ---\ntwo\n");
  EXPECT_TRUE(result.one_error_line()) << result.err;
  EXPECT_TRUE(result.err.starts_with("perch-spool: drain p: outcome unknown: ")) << result.err;
  EXPECT_TRUE(result.err.ends_with(
      "; the 2 message(s) written may or may not stay marked delivered (the engine settles it "
      "when it next recovers the spool's log), so they may be handed out again\n"))
      << result.err;
}

// A spool holding `count` messages whose bodies are "message 1 ...", "message 2 ...", written
// behind the tool's back in one transaction (thousands of sends would take minutes), with the
// ids from 2 on: the first, sent to create the spool, is drained.
std::vector<std::string> fill(const Root& r, int count) {
  r.ok({"send", "p", "--from", "a", "first"});
  r.ok({"drain", "p"});
  const perch_test::RawDb db(r.root / "p" / "spool.db");
  std::vector<std::string> bodies;
  std::string sql = "BEGIN;";
  for (int i = 1; i <= count; ++i) {
    bodies.push_back("message " + std::to_string(i) + " " + std::string(80, 'x'));
    sql += fmt::format("INSERT INTO messages (from_id, body, created_at) VALUES ('', '{}', {});",
                       bodies.back(), kFilledAt);
  }
  db.exec(sql + "COMMIT;");
  return bodies;
}

// What the tool writes for the i-th (from 0) of `bodies` when it drains them all.
std::string drained_entry(const std::vector<std::string>& bodies, std::size_t i, bool as_json) {
  if (as_json) {
    return fmt::format("{{\"id\":{},\"from_id\":\"\",\"body\":{},\"created_at\":{},\"text\":{}}}\n",
                       i + 2, json(bodies[i]).dump(), kFilledAt, json(bodies[i]).dump());
  }
  return "--- message " + std::to_string(i + 1) + " of " + std::to_string(bodies.size()) +
         " ---\n" + bodies[i] + "\n";
}

// A drain whose output fails partway (a reader that went away, a full disk, a file-size limit)
// marks what it wrote in full and nothing else: the tool stops at the failed write, says how
// many it wrote, exits 1, and every message it did not write stays pending, in order.
TEST(ToolDrain, OutputThatFailsLeavesWhatWasNotWrittenPending) {
  constexpr int kMessages = 3000;  // far more than a pipe holds
  constexpr std::uint64_t kLimit = 1
                                   << 24;  // the file-size limit: well above the spool's own files
  constexpr std::size_t kRoom = 1000;      // what is left below it in the output file
  enum class Sink { closed_pipe, full_disk, size_limit };
  struct Case {
    std::string name;
    Sink sink;
    bool json;
    std::string error;  // strerror of the failed write
  };
  const Case cases[] = {
      {"closed pipe (drain --all | head -c 1000)", Sink::closed_pipe, true, "Broken pipe"},
      {"closed pipe, human-readable", Sink::closed_pipe, false, "Broken pipe"},
      {"/dev/full", Sink::full_disk, false, "No space left on device"},
      {"ulimit -f", Sink::size_limit, false, "File too large"},
      {"ulimit -f, json", Sink::size_limit, true, "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (perch_test::kWindows && c.sink != Sink::closed_pipe) {
      std::cout << "skipped on Windows: " << c.name << ": "
                << (c.sink == Sink::full_disk ? perch_test::kNoFullDeviceOnWindows
                                              : perch_test::kNoFileSizeLimitOnWindows)
                << '\n';
      continue;
    }
    const Root r;
    const auto bodies = fill(r, kMessages);
    ToolRun run{.args = {"--root", r.root.string(), "drain", "--all", "p"}};
    if (c.json) run.args.insert(run.args.begin(), "--json");
    const fs::path out_file = r.tmp / "out";
    if (c.sink == Sink::closed_pipe) run.stdout_bytes = 1000;
    if (c.sink == Sink::full_disk) run.stdout_file = "/dev/full";
    if (c.sink == Sink::size_limit) {
      // An output file that has grown to just under the limit, as a log appended to would.
      perch_test::write_file(out_file, "");
      fs::resize_file(out_file, kLimit - kRoom);
      run.stdout_file = out_file;
      run.append_stdout = true;
      run.file_size_limit = kLimit;
    }
    const auto result = run_tool(run);

    EXPECT_EQ(result.signal, 0) << result.summary();
    EXPECT_EQ(result.exit_code, 1) << result.summary();
    EXPECT_TRUE(result.one_error_line()) << result.err;
    const std::string prefix =
        "perch-spool: drain p: cannot write to standard output: " + c.error + "; ";
    ASSERT_TRUE(result.err.starts_with(prefix)) << result.err;
    std::size_t written = 0, left = 0;
    ASSERT_EQ(std::sscanf(result.err.c_str() + prefix.size(),
                          "%zu message(s) written and marked delivered, %zu left pending", &written,
                          &left),
              2)
        << result.err;
    EXPECT_EQ(written + left, bodies.size());
    EXPECT_LT(written, bodies.size());

    // What reached the output: the first `written` entries whole, then at most part of the next.
    std::string all;
    for (std::size_t i = 0; i < bodies.size(); ++i) all += drained_entry(bodies, i, c.json);
    std::string whole;
    for (std::size_t i = 0; i < written; ++i) whole += drained_entry(bodies, i, c.json);
    if (c.sink == Sink::closed_pipe) {
      EXPECT_EQ(result.out, all.substr(0, 1000));
      EXPECT_GE(whole.size(), 1000u) << "the tool wrote less than was read from it";
    }
    if (c.sink == Sink::full_disk) {
      EXPECT_EQ(written, 0u);
    }
    if (c.sink == Sink::size_limit) {
      std::ifstream in(out_file, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(kLimit - kRoom));
      const std::string appended{std::istreambuf_iterator<char>(in), {}};
      EXPECT_EQ(appended.size(), kRoom) << "the write stopped short of the limit";
      EXPECT_TRUE(appended.starts_with(whole)) << appended;
      EXPECT_LT(appended.size() - whole.size(), drained_entry(bodies, written, c.json).size());
      EXPECT_TRUE(all.starts_with(appended)) << appended;
    }

    // The messages not written are exactly the pending ones, oldest first.
    const auto pending = json_lines(r.ok({"--json", "peek", "p"}).out);
    ASSERT_EQ(pending.size(), left);
    for (std::size_t i = 0; i < pending.size(); ++i) {
      EXPECT_EQ(pending[i]["body"], bodies[written + i]) << i;
    }
  }
}

TEST(ToolSend, ADashOrNoBodyReadsStandardInput) {
  const Root r;
  EXPECT_EQ(r.ok({"send", "p", "--from", "a", "-"}, "piped\nbody").out, "sent message 1 to p\n");
  EXPECT_EQ(r.ok({"send", "p", "--from", "a"}, "-").out, "sent message 2 to p\n");
  EXPECT_EQ(r.ok({"send", "p", "--from", "a", "--", "-"}, "").out, "sent message 3 to p\n");
  std::vector<std::string> bodies;
  for (const auto& m : json_lines(r.ok({"--json", "peek", "p"}).out)) bodies.push_back(m["body"]);
  // A body of a single dash can only come through standard input.
  EXPECT_EQ(bodies, (std::vector<std::string>{"piped\nbody", "-", ""}));
}

TEST(ToolSend, TtlDecidesWhenAMessageExpires) {
  if (perch_test::kWindows) GTEST_SKIP() << perch_test::kNoFaketimeOnWindows;
  const auto library = perch_test::faketime_library();
  if (!library) GTEST_SKIP() << "libfaketime not installed (scripts/install-deps installs it)";
  const Root r;
  // Written in 2000 with ten seconds to live: long expired now. Without a ttl it never expires.
  const auto env = perch_test::faketime_env(*library, "2000-01-01 00:00:00");
  for (const std::string ttl : {"10", "0", "-5"}) {
    const auto sent = run_tool(ToolRun{
        .args = {"--root", r.root.string(), "send", "p", "--from", "a", "--ttl", ttl, "t" + ttl},
        .env = env});
    ASSERT_EQ(sent.exit_code, 0) << sent.summary();
  }
  const auto peeked = json_lines(r.ok({"--json", "peek", "p"}).out);
  ASSERT_EQ(peeked.size(), 2u);
  EXPECT_EQ(peeked[0]["body"], "t0");
  EXPECT_EQ(peeked[0]["created_at"], 946684800);
  EXPECT_EQ(peeked[1]["body"], "t-5");
}

}  // namespace

// perch-spool from the outside: its command line, its two output forms and its exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <perch/common/delivery.hpp>
#include "support/files.hpp"
#include "support/lines.hpp"
#include "support/temp_dir.hpp"
#include "tool/faketime.hpp"
#include "tool/run_tool.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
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

// A spool root under a fresh directory, and the tool pointed at it.
struct Root {
  perch_test::TempDir tmp;
  fs::path root = tmp / "root";
  ToolResult run(std::vector<std::string> args, std::optional<std::string> input = {}) const {
    args.insert(args.begin(), {"--root", root.string()});
    return run_tool(ToolRun{.args = std::move(args), .input = std::move(input)});
  }
  ToolResult ok(std::vector<std::string> args, std::optional<std::string> input = {}) const {
    auto result = run(std::move(args), std::move(input));
    EXPECT_EQ(result.exit_code, 0) << result.summary();
    EXPECT_EQ(result.err, "");
    return result;
  }
};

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
      {"--root", "R", "send", "p", "body"},  // no --from
      {"--root", "R", "send", "p", "--from", "a", "--ttl", "soon", "body"},
      {"--root", "R", "drain", "p", "--every"},
      {"--root", "R", "count", ""},
      {"--root", "R", "count", "."},
      {"--root", "R", "count", ".."},
      {"--root", "R", "count", "../x"},
      {"--root", "R", "drain", "a/b"},
      {"--root", "R", "drain", "a\\b"},
      {"--root", "R", "send", "/abs", "--from", "a", "x"},
      {"--root", "R", "peek", "bad\xff"},
      {"--root", "R/bad\xff", "count", "p"},
  };
  for (auto args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    const perch_test::TempDir tmp;
    for (auto& a : args) {
      if (a.starts_with("R")) a = (tmp / a).string();
    }
    const auto result = spool_tool(args);
    EXPECT_EQ(result.exit_code, 2) << result.summary();
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("perch-spool: "), std::string::npos) << result.err;
    EXPECT_EQ(tree_of(tmp.path()), std::set<std::string>{});
  }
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

TEST(ToolOutput, JsonKeepsEveryByteOfTheTexts) {
  const Root r;
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"alice", "two\nlines\n"},
      {"", "quote \" backslash \\ tab \t cr \r"},
      {"bob", "nul \0 and escape \x1b and del \x7f"s},
      {"\xc3\xa9t\xc3\xa9", "snowman \xe2\x98\x83 and \xf0\x9f\x90\xa6"},
      {"eve", ""},
      {"", ""},
      {"mallory\n__REPLY_TO__:x", "__REPLY_TO__:y\nbody"},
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
    EXPECT_EQ(peeked[i].size(), 4u);
  }

  auto first = json_lines(r.ok({"--json", "drain", "p"}).out);
  const auto rest = json_lines(r.ok({"--json", "drain", "p", "--all"}).out);
  first.insert(first.end(), rest.begin(), rest.end());
  ASSERT_EQ(first.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(first[i], common::spool::text_form(messages[i].first, messages[i].second)) << i;
  }
  EXPECT_EQ(r.ok({"--json", "drain", "p"}).out, "");
  EXPECT_EQ(r.ok({"--json", "peek", "p"}).out, "");
}

TEST(ToolOutput, MarkTakesIdsAllOrNone) {
  const Root r;
  for (int i = 0; i < 4; ++i) r.ok({"send", "p", "--from", "a", "m" + std::to_string(i)});
  EXPECT_EQ(r.ok({"mark", "p", "1", "3", "3", "42"}).out, "marked delivered: 1 3 3 42\n");
  EXPECT_EQ(r.ok({"--json", "mark", "p", "2"}).out, "{\"marked\":[2]}\n");
  const auto left = json_lines(r.ok({"--json", "peek", "p"}).out);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], 4);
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
      {{"drain", "dir", "--all"}, {}, "drain dir: database failure (code 14"},
      {{"send", "fresh", "--from", "a"}, "bad \xff body", "send fresh: invalid text in column 2"},
      {{"send", "fresh", "--from", "\xfe", "body"}, {}, "send fresh: invalid text in column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto before = tree_of(r.root);
    const auto result = r.run(c.args, c.input);
    EXPECT_EQ(result.exit_code, 1) << result.summary();
    EXPECT_TRUE(result.one_error_line()) << result.err;
    EXPECT_TRUE(result.err.starts_with("perch-spool: " + c.expected)) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(tree_of(r.root), before);
  }
}

// Once a drain has marked its messages, output that cannot be written loses them: the tool must
// say so instead of exiting 0.
TEST(ToolErrors, OutputThatCannotBeWrittenIsAFailure) {
  const Root r;
  r.ok({"send", "p", "--from", "a", "x"});
  for (const auto& [args, expected] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"drain", "p"}, "drain p: 1 drained message(s) are marked delivered but could not be"},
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
}

TEST(ToolSend, TtlDecidesWhenAMessageExpires) {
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

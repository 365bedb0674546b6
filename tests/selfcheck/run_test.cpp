// SPDX-License-Identifier: Apache-2.0
// The real perch-selfcheck, run as a user runs it.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/junit.hpp"
#include "support/lines.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using perch_test::Child;
using perch_test::ProcessResult;
using perch_test::ProcessRun;
using perch_test::run_process;
using perch_test::Stdout;
using Strings = std::vector<std::string>;

// perch-selfcheck with `run`'s arguments and settings.
ProcessResult selfcheck(ProcessRun run = {}) {
  run.program = PERCH_SELFCHECK;
  return run_process(run);
}

Strings lines_of(const ProcessResult& r) { return perch_test::lines_of(r.out); }

TEST(Selfcheck, AllChecksPassAndTheRunExitsZero) {
  const auto result = selfcheck();
  EXPECT_EQ(result.exit_code, 0) << result.summary();
  EXPECT_THAT(lines_of(result), ::testing::Contains("13 passed, 0 failed")) << result.out;
}

TEST(Selfcheck, OneThreadRunsTheChecksOneAfterAnotherInRegistryOrder) {
  const auto listed = selfcheck({.args = {"--list"}});
  ASSERT_EQ(listed.exit_code, 0) << listed.summary();
  const auto names = lines_of(listed);
  ASSERT_EQ(names.size(), 13u) << listed.out;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Nine spool checks, then the two relocation checks, then the two naming checks.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const char* module = i < 9 ? "common::spool::tests::"
                               : (i < 11 ? "live::start::tests::" : "trel::resume::tests::");
    EXPECT_TRUE(names[i].starts_with(module)) << names[i];
  }

  const auto result = selfcheck({.args = {"--test-threads", "1", "--format", "json"}});
  ASSERT_EQ(result.exit_code, 0) << result.summary();
  std::vector<std::string> events;  // "started NAME" / "ok NAME", in the order reported
  for (const auto& event : perch_test::json_lines(result.out)) {
    if (event["type"] == "check") {
      events.push_back(event["event"].get<std::string>() + " " + event["name"].get<std::string>());
    }
  }
  std::vector<std::string> expected;
  for (const auto& name : names) {
    expected.push_back("started " + name);
    expected.push_back("ok " + name);
  }
  EXPECT_EQ(events, expected);
}

TEST(Selfcheck, TwoRunsAtTheSameTimeBothPass) {
  // Both started before either is waited for; their reports are far below a pipe's buffer.
  Child first = Child::start({.program = PERCH_SELFCHECK});
  Child second = Child::start({.program = PERCH_SELFCHECK});
  const auto a = first.finish();
  const auto b = second.finish();
  EXPECT_EQ(a.exit_code, 0) << a.summary();
  EXPECT_EQ(b.exit_code, 0) << b.summary();
}

TEST(Selfcheck, ARejectedCommandLineExits101) {
  for (const Strings& args : {Strings{"--no-such-option"}, Strings{"--test-threads", "0"},
                              Strings{"--format", "nonsense"}}) {
    const auto result = selfcheck({.args = args});
    EXPECT_EQ(result.exit_code, 101) << result.summary();
    EXPECT_EQ(result.out, "") << result.summary();
    EXPECT_TRUE(result.one_error_line()) << result.summary();
  }
}

using perch_test::usable_cpus;

std::string header_for(unsigned threads) {
  return "perch-selfcheck: 13 of 13 checks selected, running on " + std::to_string(threads) +
         (threads == 1 ? " thread" : " threads");
}

// The default run, line by line: the header, a blank line, thirteen "ok" lines in the order the
// checks finished, a blank line, the summary and the counts. Nothing on standard error.
TEST(Selfcheck, TheDefaultRunPrintsWhatItAlwaysPrinted) {
  const auto listed = lines_of(selfcheck({.args = {"--list"}}));
  const auto r = selfcheck();
  EXPECT_EQ(r.exit_code, 0) << r.summary();
  EXPECT_EQ(r.err, "");
  const auto got = lines_of(r);
  ASSERT_EQ(got.size(), 18u) << r.out;
  EXPECT_EQ(got[0], header_for(std::min(13u, usable_cpus())));
  EXPECT_EQ(got[1], "");
  std::vector<std::string> finished;
  for (std::size_t i = 2; i < 15; ++i) {
    ASSERT_TRUE(got[i].starts_with("ok      ")) << got[i];
    finished.push_back(got[i].substr(8));
  }
  std::ranges::sort(finished);
  EXPECT_EQ(finished, listed);
  EXPECT_EQ(got[15], "");
  EXPECT_TRUE(got[16].starts_with("summary: ok - 13 passed, 0 failed, 0 ignored, 0 filtered out; "))
      << got[16];
  EXPECT_TRUE(got[16].ends_with(" s")) << got[16];
  EXPECT_EQ(got[17], "13 passed, 0 failed");
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos);
}

TEST(Selfcheck, TheThreadCountIsReadAsDecimal) {
  for (const auto& [arg, threads] :
       {std::pair{"010", 10u}, std::pair{"012", 12u}, std::pair{"08", 8u}, std::pair{"99", 13u}}) {
    SCOPED_TRACE(arg);
    const auto r = selfcheck({.args = {"--test-threads", arg}});
    EXPECT_EQ(r.exit_code, 0) << r.summary();
    EXPECT_EQ(lines_of(r).at(0), header_for(threads));
  }
}

TEST(Selfcheck, TheDefaultThreadCountFollowsTheCpusTheProcessMayUse) {
  const auto two = perch_test::first_usable_cpus(2);
  if (two.size() < 2) GTEST_SKIP() << "this machine lets the tests use fewer than 2 CPUs";
  for (const auto& [cpus, threads] :
       {std::pair{std::vector<int>{two[0]}, 1u}, std::pair{two, 2u}}) {
    const auto r = selfcheck({.cpus = cpus});
    EXPECT_EQ(r.exit_code, 0) << r.summary();
    EXPECT_EQ(lines_of(r).at(0), header_for(threads));
  }
}

TEST(Selfcheck, ColourOnATerminalHonoursNoColorAndDumbTerminals) {
  if (perch_test::kWindows) GTEST_SKIP() << "Windows has no pseudo-terminal to give a child";
  struct Case {
    Strings env;    // NAME=VALUE
    Strings unset;  // names
    Strings args;
    bool coloured;
  };
  const std::vector<Case> cases = {
      {{"TERM=xterm"}, {"NO_COLOR"}, {}, true},
      {{"TERM=xterm", "NO_COLOR=1"}, {}, {}, false},
      {{"TERM=xterm", "NO_COLOR="}, {}, {}, true},  // set but empty does not count
      {{"TERM=dumb"}, {"NO_COLOR"}, {}, false},
      {{"TERM=dumb", "NO_COLOR=1"}, {}, {"--color", "always"}, true},
      {{"TERM=xterm"}, {"NO_COLOR"}, {"--color", "never"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + testing::PrintToString(c.env));
    Strings args = c.args;
    args.insert(args.end(), {"trel"});
    const auto r = selfcheck(
        {.args = args, .env = c.env, .unset_env = c.unset, .stdout_to = Stdout::terminal});
    EXPECT_EQ(r.exit_code, 0) << r.summary();
    EXPECT_NE(r.out.find("is_worker_perch_true_cases"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\x1b[") != std::string::npos, c.coloured) << r.out;
  }
}

// A report that cannot be written: the run says so on standard error and exits 101, and every
// check still ends and removes what it made (the checks work under TMPDIR).
TEST(Selfcheck, AReportThatCannotBeWrittenIsAnErrorAndTheChecksStillClean) {
  struct Case {
    const char* label;
    Stdout out;
    std::string out_file;
    Strings args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"closed pipe", Stdout::closed_pipe, "", {}, "the report could not be written"},
      {"closed pipe, one thread",
       Stdout::closed_pipe,
       "",
       {"--test-threads", "1"},
       "the report could not be written"},
      {"full disk", Stdout::capture, "/dev/full", {}, "the report could not be written"},
      {"full report file",
       Stdout::capture,
       "",
       {"--report", "junit:/dev/full"},
       "the report file \"/dev/full\" could not be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const bool full_device =
        c.out_file == "/dev/full" || (c.args.size() == 2 && c.args[1] == "junit:/dev/full");
    if (perch_test::kWindows && full_device) {
      std::cout << "skipped on Windows: " << c.label << ": " << perch_test::kNoFullDeviceOnWindows
                << '\n';
      continue;
    }
    const perch_test::TempDir tmp;
    const auto r = selfcheck(
        {.args = c.args,
         .env = {std::string(perch_test::kTempDirVariable) + "=" + perch_test::utf8(tmp.path())},
         .stdout_to = c.out,
         .stdout_file = c.out_file});
    EXPECT_EQ(r.signal, 0) << r.summary();
    EXPECT_EQ(r.exit_code, 101) << r.summary();
    EXPECT_EQ(r.err, "perch-selfcheck: error: " + c.error + "\n");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(left, ::testing::IsEmpty());
  }
}

TEST(Selfcheck, AJunitReportFileReadsAsThirteenPassedChecks) {
  const perch_test::TempDir dir;
  const auto file = dir / "selfcheck.xml";
  const auto r = selfcheck({.args = {"--report", "junit:" + file.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.summary();
  EXPECT_THAT(lines_of(r), ::testing::Contains("13 passed, 0 failed"));
  if (const auto ok = perch_test::xmllint_accepts(file)) {
    EXPECT_TRUE(*ok);
  }
  const auto junit = perch_test::junitparser_reads(file);
  if (!junit) {
    if (perch_test::junit_reading_left_out()) return;
    GTEST_SKIP() << perch_test::kNoJunitparser;
  }
  EXPECT_EQ((*junit)["tests"], 13);
  EXPECT_EQ((*junit)["failures"], 0);
  EXPECT_EQ((*junit)["errors"], 0);
  ASSERT_EQ((*junit)["suites"].size(), 1u);
  EXPECT_EQ((*junit)["suites"][0]["cases"].size(), 13u);
}

// A temporary directory that cannot hold the checks' directories is the environment's error,
// not eleven failed checks: each spool and relocation check is a JUnit <error> whose message
// names the directory and the variable it came from; the naming checks, which need no
// directory, still pass. An empty variable counts as unset.
TEST(Selfcheck, AnUnusableTemporaryDirectoryIsTheEnvironmentsErrorAndNamesIt) {
  const std::string variable = perch_test::kTempDirVariable;
  const perch_test::TempDir tmp;
  perch_test::write_file(tmp / "file", "x");
  struct Case {
    std::string label;
    std::filesystem::path dir;
    std::errc error;
  };
  std::vector<Case> cases = {
      {"missing", tmp / "nope", std::errc::no_such_file_or_directory},
      {"a file", tmp / "file", std::errc::not_a_directory},
  };
  std::optional<perch_test::User> user;
#if defined(_WIN32)
  std::cout << "skipped on Windows: unwritable: " << perch_test::kNoPermissionBitsOnWindows << '\n';
#else
  // Root may write anywhere: the run is then nobody's, who can only pass through tmp.
  std::filesystem::create_directory(tmp / "read-only");
  std::filesystem::permissions(
      tmp / "read-only",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
          std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
          std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  if (::geteuid() == 0) {
    std::filesystem::permissions(tmp.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    user = perch_test::unprivileged_user();
  }
  cases.push_back({"unwritable", tmp / "read-only", std::errc::permission_denied});
#endif
  const perch_test::TempDir reports;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r =
        selfcheck({.args = {"--format", "junit"},
                   .env = {variable + "=" + perch_test::utf8(c.dir)},
                   .user = c.error == std::errc::permission_denied ? user : std::nullopt});
    EXPECT_EQ(r.exit_code, 101) << r.summary();
    EXPECT_EQ(r.signal, 0) << r.summary();
    if (perch_test::kWindows) {
      // There the harness captures the checks' output in a file in the temporary directory,
      // so the run stops before any check starts, with one error line.
      EXPECT_TRUE(r.one_error_line()) << r.summary();
      EXPECT_THAT(r.err, ::testing::HasSubstr("cannot create the file that captures output"));
      continue;
    }
    const std::string message =
        "an error was found where success was required: "
        "cannot make a scratch directory in " +
        perch_test::utf8(c.dir) + " (from " + variable +
        "): " + std::make_error_code(c.error).message();
    EXPECT_EQ(perch_test::occurrences(r.out, "<error message=\"" + message +
                                                 "\" "
                                                 "type=\"environment\">"),
              11u)
        << r.out;
    EXPECT_EQ(perch_test::occurrences(r.out, "<failure "), 0u) << r.out;

    const auto file = reports / (c.label + ".xml");
    perch_test::write_file(file, r.out);
    const auto junit = perch_test::junitparser_reads(file);
    if (!junit) {
      if (perch_test::junit_reading_left_out()) continue;
      GTEST_SKIP() << perch_test::kNoJunitparser;
    }
    EXPECT_EQ((*junit)["tests"], 13);
    EXPECT_EQ((*junit)["errors"], 11);
    EXPECT_EQ((*junit)["failures"], 0);
    for (const auto& test : (*junit)["suites"][0]["cases"]) {
      const std::string classname = test["classname"];
      const bool needs_a_directory = !classname.starts_with("trel::");
      EXPECT_EQ(test["results"],
                needs_a_directory ? nlohmann::json::array({"error"}) : nlohmann::json::array())
          << test.dump();
      if (needs_a_directory) {
        EXPECT_EQ(test["types"], nlohmann::json::array({"environment"})) << test.dump();
      }
    }
  }

  // Set but empty is unset: the checks run under the default directory.
  const auto r = selfcheck({.env = {variable + "="}});
  EXPECT_EQ(r.exit_code, 0) << r.summary();
  EXPECT_THAT(lines_of(r), ::testing::Contains("13 passed, 0 failed")) << r.out;
}

}  // namespace

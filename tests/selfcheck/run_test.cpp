// The real perch-selfcheck, run as a user runs it.
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness/child.hpp"
#include "harness/junit.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

struct Run {
  int status = -1;
  std::string out;
};

Run run(const std::string& args) {
  Run result;
#if defined(_WIN32)
  // No shell: the words as arguments, standard error after standard output.
  perch_test::ProcessRun process{.program = PERCH_SELFCHECK};
  for (std::size_t start = 0; start < args.size();) {
    const std::size_t end = std::min(args.find(' ', start), args.size());
    if (end > start) process.args.push_back(args.substr(start, end - start));
    start = end + 1;
  }
  const auto ran = perch_test::run_process(process);
  result.out = ran.out + ran.err;
  result.status = ran.exit_code;
#else
  const std::string command = std::string(PERCH_SELFCHECK) + " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  return result;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

TEST(Selfcheck, AllChecksPassAndTheRunExitsZero) {
  const auto result = run("");
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_THAT(lines(result.out), ::testing::Contains("13 passed, 0 failed")) << result.out;
}

TEST(Selfcheck, OneThreadRunsTheChecksOneAfterAnotherInRegistryOrder) {
  const auto listed = run("--list");
  ASSERT_EQ(listed.status, 0);
  const auto names = lines(listed.out);
  ASSERT_EQ(names.size(), 13u) << listed.out;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Nine spool checks, then the two relocation checks, then the two naming checks.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const char* module = i < 9 ? "common::spool::tests::"
                               : (i < 11 ? "live::start::tests::" : "trel::resume::tests::");
    EXPECT_TRUE(names[i].starts_with(module)) << names[i];
  }

  const auto result = run("--test-threads 1 --format json");
  ASSERT_EQ(result.status, 0) << result.out;
  std::vector<std::string> events;  // "started NAME" / "ok NAME", in the order reported
  for (const auto& line : lines(result.out)) {
    const auto event = nlohmann::json::parse(line);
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
#if defined(_WIN32)
  auto first = perch_test::Child::start({.program = PERCH_SELFCHECK});
  auto second = perch_test::Child::start({.program = PERCH_SELFCHECK});
  EXPECT_EQ(first.finish().exit_code, 0);
  EXPECT_EQ(second.finish().exit_code, 0);
#else
  const std::string command = std::string(PERCH_SELFCHECK) + " >/dev/null 2>&1";
  FILE* first = ::popen(command.c_str(), "r");
  FILE* second = ::popen(command.c_str(), "r");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const int a = ::pclose(first);
  const int b = ::pclose(second);
  EXPECT_TRUE(WIFEXITED(a) && WEXITSTATUS(a) == 0);
  EXPECT_TRUE(WIFEXITED(b) && WEXITSTATUS(b) == 0);
#endif
}

TEST(Selfcheck, ARejectedCommandLineExits101) {
  for (const char* args : {"--no-such-option", "--test-threads 0", "--format nonsense"}) {
    const auto result = run(args);
    EXPECT_EQ(result.status, 101) << args << "\n" << result.out;
    EXPECT_EQ(lines(result.out).size(), 1u) << args << "\n" << result.out;
  }
}

using perch_test::ChildOptions;
using perch_test::run_child;

using perch_test::usable_cpus;

std::string header_for(unsigned threads) {
  return "perch-selfcheck: 13 of 13 checks selected, running on " + std::to_string(threads) +
         (threads == 1 ? " thread" : " threads");
}

// The default run, line by line: the header, a blank line, thirteen "ok" lines in the order the
// checks finished, a blank line, the summary and the counts. Nothing on standard error.
TEST(Selfcheck, TheDefaultRunPrintsWhatItAlwaysPrinted) {
  const auto listed = lines(run("--list").out);
  const auto r = run_child(PERCH_SELFCHECK, {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const auto got = lines(r.out);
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
    const auto r = run_child(PERCH_SELFCHECK, {"--test-threads", arg});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).at(0), header_for(threads));
  }
}

TEST(Selfcheck, TheDefaultThreadCountFollowsTheCpusTheProcessMayUse) {
  const auto two = perch_test::first_usable_cpus(2);
  if (two.size() < 2) GTEST_SKIP() << "this machine lets the tests use fewer than 2 CPUs";
  for (const auto& [cpus, threads] :
       {std::pair{std::vector<int>{two[0]}, 1u}, std::pair{two, 2u}}) {
    ChildOptions options;
    options.cpus = cpus;
    const auto r = run_child(PERCH_SELFCHECK, {}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).at(0), header_for(threads));
  }
}

TEST(Selfcheck, ColourOnATerminalHonoursNoColorAndDumbTerminals) {
  if (perch_test::kWindows) GTEST_SKIP() << "Windows has no pseudo-terminal to give a child";
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::vector<std::string> args;
    bool coloured;
  };
  const std::vector<Case> cases = {
      {{{"TERM", "xterm"}, {"NO_COLOR", std::nullopt}}, {}, true},
      {{{"TERM", "xterm"}, {"NO_COLOR", "1"}}, {}, false},
      {{{"TERM", "xterm"}, {"NO_COLOR", ""}}, {}, true},  // set but empty does not count
      {{{"TERM", "dumb"}, {"NO_COLOR", std::nullopt}}, {}, false},
      {{{"TERM", "dumb"}, {"NO_COLOR", "1"}}, {"--color", "always"}, true},
      {{{"TERM", "xterm"}, {"NO_COLOR", std::nullopt}}, {"--color", "never"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + testing::PrintToString(c.env.size()));
    ChildOptions options;
    options.env = c.env;
    options.out = perch_test::Stdout::terminal;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"trel"});
    const auto r = run_child(PERCH_SELFCHECK, args, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("is_worker_perch_true_cases"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\x1b[") != std::string::npos, c.coloured) << r.out;
  }
}

// A report that cannot be written: the run says so on standard error and exits 101, and every
// check still ends and removes what it made (the checks work under TMPDIR).
TEST(Selfcheck, AReportThatCannotBeWrittenIsAnErrorAndTheChecksStillClean) {
  struct Case {
    const char* label;
    perch_test::Stdout out;
    std::string out_path;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"closed pipe", perch_test::Stdout::closed_pipe, "", {}, "the report could not be written"},
      {"closed pipe, one thread",
       perch_test::Stdout::closed_pipe,
       "",
       {"--test-threads", "1"},
       "the report could not be written"},
      {"full disk", perch_test::Stdout::file, "/dev/full", {}, "the report could not be written"},
      {"full report file",
       perch_test::Stdout::pipe,
       "",
       {"--report", "junit:/dev/full"},
       "the report file \"/dev/full\" could not be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const bool full_device =
        c.out_path == "/dev/full" || (c.args.size() == 2 && c.args[1] == "junit:/dev/full");
    if (perch_test::kWindows && full_device) {
      std::cout << "skipped on Windows: " << c.label << ": " << perch_test::kNoFullDeviceOnWindows
                << '\n';
      continue;
    }
    const perch_test::TempDir tmp;
    ChildOptions options;
    options.env = {{perch_test::kTempDirVariable, perch_test::utf8(tmp.path())}};
    options.out = c.out;
    options.out_path = c.out_path;
    const auto r = run_child(PERCH_SELFCHECK, c.args, options);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 101) << r.err;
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
  const auto r = run_child(PERCH_SELFCHECK, {"--report", "junit:" + file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(lines(r.out), ::testing::Contains("13 passed, 0 failed"));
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

}  // namespace

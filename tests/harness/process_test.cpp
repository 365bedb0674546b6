// SPDX-License-Identifier: Apache-2.0
// The harness as an executable's main meets checks that misbehave: output written past the
// streams, exceptions, a hang and fatal signals. Each run's reports must stay complete and
// well-formed, and the run must end with status 101, never a signal's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/junit.hpp"
#include "support/lines.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using perch_test::json_lines;
using perch_test::ProcessResult;
using perch_test::read_file;

// The awkward executable, run with `args`.
ProcessResult awkward(std::vector<std::string> args,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  return perch_test::run_process(
      {.args = std::move(args), .limit = limit, .program = PERCH_AWKWARD});
}

json event_for(const std::vector<json>& events, const std::string& name, const std::string& kind) {
  for (const json& e : events) {
    if (e.value("name", "") == name && e.value("event", "") == kind) return e;
  }
  ADD_FAILURE() << "no " << kind << " event for " << name;
  return json::object();
}

json case_named(const json& junit, const std::string& name) {
  for (const json& suite : junit["suites"]) {
    for (const json& c : suite["cases"]) {
      if (c["name"] == name) return c;
    }
  }
  ADD_FAILURE() << "no test case " << name << " in " << junit.dump();
  return json::object();
}

// The JUnit file checked by both readers: well-formed, and what junitparser counts. Empty when
// junitparser is missing (the caller skips).
std::optional<json> read_junit(const std::filesystem::path& file) {
  const std::string text = read_file(file);
  EXPECT_TRUE(text.ends_with("</testsuites>\n")) << text;
  if (const auto ok = perch_test::xmllint_accepts(file)) {
    EXPECT_TRUE(*ok) << text;
  }
  auto junit = perch_test::junitparser_reads(file);
  if (!junit && perch_test::junitparser_installed())
    ADD_FAILURE() << "junitparser refused:\n" << text;
  return junit;
}

constexpr const char* kSkipNoJunitparser =
    perch_test::kJunitReaders
        ? "python3-junitparser is not installed (scripts/install-deps installs it)"
        : perch_test::kNoJunitparser;

TEST(HarnessProcess, WhatChecksWriteToTheDescriptorsLandsInTheirOwnRecords) {
  const perch_test::TempDir dir;
  const auto junit_file = dir / "report.xml";
  const auto pretty_file = dir / "report.txt";
  const auto r =
      awkward({"prints_and", "--format", "json", "--test-threads", "1", "--show-output", "--report",
               "junit:" + junit_file.string(), "--report", "pretty:" + pretty_file.string()});
  EXPECT_EQ(r.exit_code, 101) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const auto events = json_lines(r.out);
  ASSERT_GE(events.size(), 2u) << r.out;
  EXPECT_EQ(events.front()["event"], "started");
  EXPECT_EQ(events.back()["event"], "finished");
  const std::vector<std::string> pieces = {"printf says <b>&amp; \"hi\"</b>\n", "stdio stderr\n",
                                           "raw fd 1 {\"not\": json}\n", "raw fd 2 ]]> \x01\n",
                                           "the stream says hello\n"};
  for (const auto& [name, kind] :
       {std::pair{"prints_and_fails", "failed"}, std::pair{"prints_and_passes", "ok"}}) {
    SCOPED_TRACE(name);
    const std::string output =
        event_for(events, std::string("awkward::tests::") + name, kind).value("stdout", "");
    for (const std::string& piece : pieces) {
      EXPECT_EQ(output.find(piece) == std::string::npos, false) << output;
    }
  }
  const std::string pretty = read_file(pretty_file);
  EXPECT_NE(pretty.find("  | raw fd 1 {\"not\": json}\n"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("1 passed, 1 failed\n"), std::string::npos) << pretty;

  const auto junit = read_junit(junit_file);
  if (!junit) {
    if (perch_test::junit_reading_left_out()) return;
    GTEST_SKIP() << kSkipNoJunitparser;
  }
  EXPECT_EQ((*junit)["tests"], 2);
  EXPECT_EQ((*junit)["failures"], 1);
  const json failed = case_named(*junit, "prints_and_fails");
  EXPECT_EQ(failed["results"], json::array({"failure"}));
  EXPECT_EQ(failed["types"], json::array({"assertion"}));
  EXPECT_NE(failed["system_out"].get<std::string>().find("raw fd 2 ]]>"), std::string::npos);
}

TEST(HarnessProcess, AHungCheckIsReportedAsTimedOutAndTheRunEndsWithoutIt) {
  const perch_test::TempDir dir;
  const auto junit_file = dir / "report.xml";
  const auto json_file = dir / "report.json";
  const auto r = awkward({"hangs", "a_passes", "--timeout", "1", "--test-threads", "2", "--report",
                          "junit:" + junit_file.string(), "--report", "json:" + json_file.string()},
                         std::chrono::seconds(30));
  ASSERT_FALSE(r.killed_at_limit) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 101) << r.out << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_NE(r.err.find("error: awkward::tests::hangs ran past the timeout of 1 s"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("FAILED  awkward::tests::hangs"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 passed, 1 failed\n"), std::string::npos) << r.out;

  const auto events = json_lines(read_file(json_file));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "finished");
  EXPECT_EQ(events.back()["failed"], 1);
  EXPECT_NE(event_for(events, "awkward::tests::hangs", "failed")
                .value("message", "")
                .find("ran past the timeout of 1 s"),
            std::string::npos);

  const auto junit = read_junit(junit_file);
  if (!junit) {
    if (perch_test::junit_reading_left_out()) return;
    GTEST_SKIP() << kSkipNoJunitparser;
  }
  EXPECT_EQ((*junit)["tests"], 2);
  EXPECT_EQ((*junit)["errors"], 1);
  EXPECT_EQ((*junit)["failures"], 0);
  const json hung = case_named(*junit, "hangs");
  EXPECT_EQ(hung["results"], json::array({"error"}));
  EXPECT_EQ(hung["types"], json::array({"timeout"}));
}

// A timeout of 0 is none: a check that runs a while is waited for, however long.
TEST(HarnessProcess, ATimeoutOfZeroWaitsForASlowCheck) {
  const auto r = awkward({"takes_200_ms", "--timeout", "0", "--test-threads", "1"});
  ASSERT_FALSE(r.killed_at_limit) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("ok      awkward::tests::takes_200_ms\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 passed, 0 failed\n"), std::string::npos) << r.out;
}

TEST(HarnessProcess, ACrashingCheckStillFinishesEveryReport) {
  struct Case {
    std::string check;
    std::string signal;
  };
  for (const Case& c : {Case{"aborts", "SIGABRT"}, Case{"segfaults", "SIGSEGV"},
                        Case{"overflows_its_stack", "SIGSEGV"}}) {
    SCOPED_TRACE(c.check);
    const perch_test::TempDir dir;
    const auto junit_file = dir / "report.xml";
    const auto json_file = dir / "report.json";
    const auto r =
        awkward({"a_passes", c.check, "z_passes", "--test-threads", "1", "--report",
                 "junit:" + junit_file.string(), "--report", "json:" + json_file.string()});
    EXPECT_EQ(r.signal, 0) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 101) << r.out << r.err;
    EXPECT_NE(r.err.find("error: the run was ended by " + c.signal +
                         " while these checks were running: awkward::tests::" + c.check + "\n"),
              std::string::npos)
        << r.err;
    // The console report is finished too; the check after the crash never started.
    EXPECT_NE(r.out.find("ok      awkward::tests::a_passes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FAILED  awkward::tests::" + c.check + "\n"), std::string::npos);
    EXPECT_EQ(r.out.find("z_passes"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("1 passed, 1 failed\n")) << r.out;

    const auto events = json_lines(read_file(json_file));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "finished");
    EXPECT_EQ(events.back()["passed"], 1);
    EXPECT_EQ(events.back()["failed"], 1);
    event_for(events, "awkward::tests::" + c.check, "failed");

    const auto junit = read_junit(junit_file);
    if (!junit) continue;
    EXPECT_EQ((*junit)["tests"], 2);
    EXPECT_EQ((*junit)["errors"], 1);
    const json crashed = case_named(*junit, c.check);
    EXPECT_EQ(crashed["results"], json::array({"error"}));
    EXPECT_EQ(crashed["types"], json::array({"fatal signal"}));
  }
  if (!perch_test::junitparser_installed() && !perch_test::junit_reading_left_out()) {
    GTEST_SKIP() << kSkipNoJunitparser;
  }
}

TEST(HarnessProcess, ThrownExceptionsAreErrorsAndAssertionsFailures) {
  const perch_test::TempDir dir;
  const auto junit_file = dir / "report.xml";
  const auto r = awkward(
      {"throws", "prints_and_fails", "a_passes", "--report", "junit:" + junit_file.string()});
  EXPECT_EQ(r.exit_code, 101) << r.out << r.err;
  const auto junit = read_junit(junit_file);
  if (!junit) {
    if (perch_test::junit_reading_left_out()) return;
    GTEST_SKIP() << kSkipNoJunitparser;
  }
  EXPECT_EQ((*junit)["tests"], 3);
  EXPECT_EQ((*junit)["errors"], 1);
  EXPECT_EQ((*junit)["failures"], 1);
  const json thrown = case_named(*junit, "throws");
  EXPECT_EQ(thrown["results"], json::array({"error"}));
  EXPECT_EQ(thrown["types"], json::array({"std::runtime_error"}));
  EXPECT_EQ(case_named(*junit, "prints_and_fails")["results"], json::array({"failure"}));
  EXPECT_EQ(case_named(*junit, "a_passes")["results"], json::array());
}

}  // namespace

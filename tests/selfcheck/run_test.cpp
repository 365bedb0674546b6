// The real perch-selfcheck, run as a user runs it.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/lines.hpp"
#include "support/process.hpp"

namespace {

using perch_test::lines_of;

struct Run {
  int status = -1;  // -1 when ended by a signal
  std::string out;  // standard output, then standard error
};

Run run(std::vector<std::string> args) {
  const auto result =
      perch_test::run_process({.args = std::move(args), .program = PERCH_SELFCHECK});
  return {result.exit_code, result.out + result.err};
}

TEST(Selfcheck, AllChecksPassAndTheRunExitsZero) {
  const auto result = run({});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_THAT(lines_of(result.out), ::testing::Contains("13 passed, 0 failed")) << result.out;
}

TEST(Selfcheck, OneThreadRunsTheChecksOneAfterAnotherInRegistryOrder) {
  const auto listed = run({"--list"});
  ASSERT_EQ(listed.status, 0);
  const auto names = lines_of(listed.out);
  ASSERT_EQ(names.size(), 13u) << listed.out;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Nine spool checks, then the two relocation checks, then the two naming checks.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const char* module = i < 9 ? "common::spool::tests::"
                               : (i < 11 ? "live::start::tests::" : "trel::resume::tests::");
    EXPECT_TRUE(names[i].starts_with(module)) << names[i];
  }

  const auto result = run({"--test-threads", "1", "--format", "json"});
  ASSERT_EQ(result.status, 0) << result.out;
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
  auto first = perch_test::Child::start({.program = PERCH_SELFCHECK});
  auto second = perch_test::Child::start({.program = PERCH_SELFCHECK});
  const auto a = first.finish();
  const auto b = second.finish();
  EXPECT_EQ(a.exit_code, 0) << a.summary();
  EXPECT_EQ(b.exit_code, 0) << b.summary();
}

TEST(Selfcheck, ARejectedCommandLineExits101) {
  const std::vector<std::vector<std::string>> rejected = {
      {"--no-such-option"}, {"--test-threads", "0"}, {"--format", "nonsense"}};
  for (const auto& args : rejected) {
    const auto result = run(args);
    EXPECT_EQ(result.status, 101) << args.front() << "\n" << result.out;
    EXPECT_EQ(lines_of(result.out).size(), 1u) << args.front() << "\n" << result.out;
  }
}

}  // namespace

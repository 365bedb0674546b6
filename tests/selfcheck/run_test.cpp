// The real perch-selfcheck, run as a user runs it.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

struct Run {
  int status = -1;
  std::string out;
};

Run run(const std::string& args) {
  const std::string command = std::string(PERCH_SELFCHECK) + " " + args + " 2>&1";
  Run result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  const std::string command = std::string(PERCH_SELFCHECK) + " >/dev/null 2>&1";
  FILE* first = ::popen(command.c_str(), "r");
  FILE* second = ::popen(command.c_str(), "r");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const int a = ::pclose(first);
  const int b = ::pclose(second);
  EXPECT_TRUE(WIFEXITED(a) && WEXITSTATUS(a) == 0);
  EXPECT_TRUE(WIFEXITED(b) && WEXITSTATUS(b) == 0);
}

TEST(Selfcheck, ARejectedCommandLineExits101) {
  for (const char* args : {"--no-such-option", "--test-threads 0", "--format nonsense"}) {
    const auto result = run(args);
    EXPECT_EQ(result.status, 101) << args << "\n" << result.out;
    EXPECT_EQ(lines(result.out).size(), 1u) << args << "\n" << result.out;
  }
}

}  // namespace

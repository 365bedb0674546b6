// The real perch-selfcheck, run as a user runs it.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

TEST(Selfcheck, OneThreadRunsTheChecksInRegistryOrder) {
  const auto result = run("--test-threads 1 --format terse");
  EXPECT_EQ(result.status, 0) << result.out;
  const auto listed = run("--list");
  ASSERT_EQ(listed.status, 0);
  const auto names = lines(listed.out);
  ASSERT_EQ(names.size(), 13u) << listed.out;
  EXPECT_TRUE(names.front().starts_with("common::spool::tests::")) << names.front();
  EXPECT_TRUE(names[9].starts_with("live::start::tests::")) << names[9];
  EXPECT_TRUE(names.back().starts_with("trel::resume::tests::")) << names.back();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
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

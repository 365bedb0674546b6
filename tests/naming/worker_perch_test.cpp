// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <perch/trel/resume.hpp>
#include "harness/assert.hpp"
#include "trel/resume_checks.hpp"
#include "worker_perch_reference.hpp"

namespace {

using namespace std::string_view_literals;
using perch_test::reference_is_worker_perch;
using trel::resume::is_worker_perch;

struct NameExpectation {
  std::string_view name;
  bool worker;
};

const std::array kNameRule{
    // The worked examples of the rule.
    NameExpectation{"foo-w1", true},
    NameExpectation{"bar-w42", true},
    NameExpectation{"agent-w0", true},
    NameExpectation{"my-widget", false},
    NameExpectation{"foo-psyche", false},
    NameExpectation{"w1", false},
    NameExpectation{"foo-w", false},
    NameExpectation{"foo-W1", false},
    NameExpectation{"foo-w1x", false},
    NameExpectation{"foo-w1-w2", true},
    NameExpectation{"a-wb-w3", true},
    NameExpectation{"-w1", false},
    NameExpectation{"-w-w1", true},
    NameExpectation{"x-w007", true},
    NameExpectation{"", false},
    // Digits outside ASCII: none of their UTF-8 bytes is an ASCII digit.
    NameExpectation{"foo-w\xd9\xa1", false},      // Arabic-Indic one
    NameExpectation{"foo-w\xef\xbc\x91", false},  // full-width one
    NameExpectation{"foo-w1\xd9\xa1", false},
    // Long numbers are never converted, so there is no range.
    NameExpectation{"p-w012345678901234567890123456789", true},
    // Only the last marker counts.
    NameExpectation{"foo-w1-wx", false},
    NameExpectation{"a-w1-w2-w3", true},
    NameExpectation{"foo-w1-w", false},
    NameExpectation{"foo-w1-W2", false},
    NameExpectation{"foo-w-1", false},
    NameExpectation{"foo-ww1", false},
    NameExpectation{"-w-w", false},
    NameExpectation{"-w", false},
    NameExpectation{"-", false},
    NameExpectation{"w", false},
    // The prefix may be any bytes; the number is bounded by the bytes just outside '0'..'9'.
    NameExpectation{"x--w9", true},
    NameExpectation{"\xc3\xbc-w1", true},
    NameExpectation{"\0-w1"sv, true},
    NameExpectation{"foo-w1\0"sv, false},
    NameExpectation{"foo-w/", false},
    NameExpectation{"foo-w:", false},
    NameExpectation{"foo-w1\n", false},
    NameExpectation{"foo-w 1", false},
};

TEST(WorkerPerchName, FollowsTheRuleOnEveryCase) {
  for (const NameExpectation& c : kNameRule) {
    const std::string shown = testing::PrintToString(std::string(c.name));
    EXPECT_EQ(is_worker_perch(c.name), c.worker) << "name " << shown;
    // The reference must agree too, or the randomised comparison below proves nothing.
    EXPECT_EQ(reference_is_worker_perch(c.name), c.worker) << "reference, name " << shown;
  }
}

TEST(WorkerPerchName, AgreesWithTheReferenceOnRandomNames) {
  // Few symbols with the marker among them, so that names with several markers, markers at the
  // start and numbers cut short by a near-digit or a multi-byte digit are all frequent.
  constexpr std::array<std::string_view, 20> kPieces{
      "-w", "-w",       "-w",           "-",    "w",    "W",    "0", "1", "5", "9", "7", "a", "/",
      ":",  "\xd9\xa1", "\xef\xbc\x91", "\xd9", "\xbc", "\0"sv, " "};
  constexpr std::uint64_t kSeed = 0x5eed'2024'0001ULL;
  constexpr int kNames = 200'000;
  std::cout << "random names: seed " << kSeed << ", " << kNames << " names\n";

  std::mt19937_64 engine(kSeed);
  std::string name;
  int workers = 0;
  for (int n = 0; n < kNames; ++n) {
    name.clear();
    const auto pieces = static_cast<std::size_t>(engine() % 9);
    for (std::size_t i = 0; i < pieces; ++i) name += kPieces[engine() % kPieces.size()];
    const bool expected = reference_is_worker_perch(name);
    ASSERT_EQ(is_worker_perch(name), expected)
        << "name " << testing::PrintToString(name) << " (seed " << kSeed << ", #" << n << ")";
    workers += expected ? 1 : 0;
  }
  std::cout << "random names: " << workers << " worker names\n";
  // Both answers must be common, or the comparison would be a weak one.
  EXPECT_GT(workers, kNames / 50);
  EXPECT_LT(workers, kNames - kNames / 50);
}

using trel::resume::tests::NameCase;

std::vector<std::pair<std::string_view, std::string_view>> rows_of(std::span<const NameCase> cs) {
  std::vector<std::pair<std::string_view, std::string_view>> rows;
  for (const NameCase& c : cs) rows.emplace_back(c.name, c.message);
  return rows;
}

TEST(WorkerPerchChecks, TablesHoldTheirNamesAndMessagesInOrder) {
  using Rows = std::vector<std::pair<std::string_view, std::string_view>>;
  EXPECT_EQ(rows_of(trel::resume::tests::worker_name_cases()),
            (Rows{{"foo-w1", "foo-w1 should be worker"},
                  {"bar-w42", "bar-w42 should be worker"},
                  {"agent-w0", "agent-w0 should be worker"}}));

  const Rows non_workers = rows_of(trel::resume::tests::non_worker_name_cases());
  ASSERT_EQ(non_workers.size(), 6u);
  const auto [plain, plain_message] = non_workers.front();
  EXPECT_EQ(plain.size(), 8u);
  for (const char c : plain) EXPECT_TRUE(c >= 'a' && c <= 'z') << plain;
  EXPECT_EQ(plain_message, std::string(plain) + " is not worker");
  EXPECT_EQ(Rows(non_workers.begin() + 1, non_workers.end()),
            (Rows{{"my-widget", "my-widget has no digits after -w"},
                  {"foo-psyche", "foo-psyche is not worker"},
                  {"w1", "w1 has no prefix before -w"},
                  {"foo-w", "foo-w has no digits after -w"},
                  {"foo-W1", "foo-W1 is uppercase, case sensitive"}}));
}

TEST(WorkerPerchChecks, BothChecksPass) {
  EXPECT_NO_THROW(trel::resume::tests::is_worker_perch_true_cases());
  EXPECT_NO_THROW(trel::resume::tests::is_worker_perch_false_cases());
}

TEST(WorkerPerchChecks, StopAtTheFirstWrongNameWithItsMessage) {
  for (const bool expected : {true, false}) {
    const auto table = expected ? trel::resume::tests::worker_name_cases()
                                : trel::resume::tests::non_worker_name_cases();
    for (std::size_t wrong = 0; wrong < table.size(); ++wrong) {
      std::vector<std::string_view> tried;
      const auto predicate = [&](std::string_view name) {
        tried.push_back(name);
        return name == table[wrong].name ? !expected : expected;
      };
      std::string message;
      try {
        trel::resume::tests::check_cases(table, expected, predicate);
      } catch (const harness::CheckFailure& stop) {
        message = stop.message;
      }
      EXPECT_EQ(message, table[wrong].message);
      std::vector<std::string_view> first_names;
      for (std::size_t i = 0; i <= wrong; ++i) first_names.push_back(table[i].name);
      EXPECT_EQ(tried, first_names) << "later names must not be tried";
    }
  }
}

}  // namespace

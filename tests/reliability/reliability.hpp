// SPDX-License-Identifier: Apache-2.0
// What the reliability tests share: printing their figures, reading the tool's JSON output,
// looking at a spool file from outside, and (from tests/support) files and trees.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/lines.hpp"
#include "support/raw_db.hpp"
#include "tool/run_tool.hpp"

namespace perch_reliability {

namespace fs = std::filesystem;

// One line per test, "[figures] <test> key=value ...", for the summary of a run.
inline void print_figures(const std::string& test,
                          const std::vector<std::pair<std::string, std::string>>& figures) {
  std::string line = "[figures] " + test;
  for (const auto& [key, value] : figures) line += " " + key + "=" + value;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

template <typename T>
std::string str(const T& value) {
  if constexpr (std::is_convertible_v<T, std::string>) {
    return std::string(value);
  } else {
    return std::to_string(value);
  }
}

// For the tests that start thousands of tool processes: the sanitizer's leak check at each
// exit costs more than the run itself, and the tool's own tests keep it on.
inline std::vector<std::string> many_runs_env() {
  std::string asan = "ASAN_OPTIONS=";
  if (const char* current = std::getenv("ASAN_OPTIONS")) asan += std::string(current) + ":";
  return {asan + "detect_leaks=0"};
}

inline long long millis(perch_test::SteadyClock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The text forms of each complete line of drain --json output (an object per message, its text
// form under "text"). A line cut short by a kill has no line feed yet and is not counted as
// handed out.
inline std::vector<std::string> drained_texts(const std::string& out) {
  std::vector<std::string> texts;
  for (const nlohmann::json& message : perch_test::json_lines(out)) {
    texts.push_back(message.at("text").get<std::string>());
  }
  return texts;
}

// A seed for the random parts of a test: PERCH_SEED when set, so a failing run can be repeated.
inline std::uint64_t seed() {
  if (const char* text = std::getenv("PERCH_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

using perch_test::read_file;
using perch_test::tree_of;
using perch_test::write_file;

// Reads a spool behind the library's back, with a connection of its own for each look, so the
// observer holds nothing between the rounds of a test.
inline std::int64_t query_int(const fs::path& file, const std::string& sql) {
  return perch_test::RawDb(file).integer(sql);
}
inline std::string integrity(const fs::path& file) {
  return perch_test::RawDb(file).scalar("PRAGMA integrity_check");
}

// How often each text was handed out.
using Tally = std::map<std::string, int>;

struct Accounting {
  int duplicates = 0;  // extra hand-outs of a text already handed out
  int lost = 0;        // expected texts never handed out
  int unexpected = 0;  // texts handed out that nobody sent
};

inline Accounting account(const Tally& seen, const std::set<std::string>& expected) {
  Accounting a;
  for (const auto& [text, times] : seen) {
    if (times > 1) a.duplicates += times - 1;
    if (!expected.contains(text)) ++a.unexpected;
  }
  for (const auto& text : expected) {
    if (!seen.contains(text)) ++a.lost;
  }
  return a;
}

}  // namespace perch_reliability

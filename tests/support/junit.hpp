// SPDX-License-Identifier: Apache-2.0
// JUnit files as consumers read them: xmllint for well-formedness, and Debian's
// python3-junitparser (through read_junit.py) for what a CI server would count.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace perch_test {

// Both readers are Linux programs: a Windows test cannot run them, and CI reads the report on
// Linux instead.
#if defined(_WIN32)
inline constexpr bool kJunitReaders = false;
inline constexpr const char* kNoJunitparser =
    "junitparser and xmllint are Linux programs, which a Windows test cannot run";
#else
inline constexpr bool kJunitReaders = true;
inline constexpr const char* kNoJunitparser = "python3-junitparser is not installed";
#endif

// Where the JUnit file could not be read: on Windows the test has checked all else and only
// the reading is left out, said on standard output (true: return); elsewhere the reader is
// missing and the test is to be skipped (false).
inline bool junit_reading_left_out() {
  if (kJunitReaders) return false;
  std::printf("JUnit report not read: %s\n", kNoJunitparser);
  return true;
}

// xmllint's verdict on `file`, or nullopt when xmllint is not installed.
inline std::optional<bool> xmllint_accepts(const std::filesystem::path& file) {
#if defined(PERCH_XMLLINT) && !defined(_WIN32)
  return run_process({.args = {"--noout", file.string()}, .program = PERCH_XMLLINT}).exit_code == 0;
#else
  static_cast<void>(file);
  return std::nullopt;
#endif
}

// What junitparser reads in `file` (see read_junit.py), or nullopt when it is not installed.
inline std::optional<nlohmann::json> junitparser_reads(const std::filesystem::path& file) {
  if (!kJunitReaders) return std::nullopt;
  const ProcessResult r =
      run_process({.args = {PERCH_READ_JUNIT, file.string()}, .program = "/usr/bin/python3"});
  if (r.exit_code != 0) return std::nullopt;
  return nlohmann::json::parse(r.out);
}

inline bool junitparser_installed() {
  return kJunitReaders &&
         run_process({.args = {"-c", "import junitparser"}, .program = "/usr/bin/python3"})
                 .exit_code == 0;
}

}  // namespace perch_test

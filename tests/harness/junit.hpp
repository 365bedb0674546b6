// JUnit files as consumers read them: xmllint for well-formedness, and Debian's
// python3-junitparser (through read_junit.py) for what a CI server would count.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "harness/child.hpp"

namespace perch_test {

// xmllint's verdict on `file`, or nullopt when xmllint is not installed.
inline std::optional<bool> xmllint_accepts(const std::filesystem::path& file) {
#ifdef PERCH_XMLLINT
  return run_child(PERCH_XMLLINT, {"--noout", file.string()}).status == 0;
#else
  static_cast<void>(file);
  return std::nullopt;
#endif
}

// What junitparser reads in `file` (see read_junit.py), or nullopt when it is not installed.
inline std::optional<nlohmann::json> junitparser_reads(const std::filesystem::path& file) {
  const ChildRun r = run_child("/usr/bin/python3", {PERCH_READ_JUNIT, file.string()});
  if (r.status != 0) return std::nullopt;
  return nlohmann::json::parse(r.out);
}

inline bool junitparser_installed() {
  return run_child("/usr/bin/python3", {"-c", "import junitparser"}).status == 0;
}

}  // namespace perch_test

// SPDX-License-Identifier: Apache-2.0
// Reading a program's output line by line, as JSON lines, and counting what it says.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace perch_test {

// The lines of `text` without their line feeds; a last line without one counts too.
inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of `text` that end with a line feed, as views into it: what follows the last one, a
// line cut short (by a kill, say), is not one.
inline std::vector<std::string_view> complete_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The JSON value on each line that ends with a line feed. What follows the last line feed, a
// line cut short (by a kill, say), is not parsed. Throws nlohmann::json::parse_error on a line
// that is not JSON.
inline std::vector<nlohmann::json> json_lines(std::string_view text) {
  std::vector<nlohmann::json> values;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    values.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  }
  return values;
}

// How many times `part` occurs in `text`, overlapping occurrences included.
inline std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace perch_test

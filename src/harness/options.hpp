// SPDX-License-Identifier: Apache-2.0
// The harness's command line: what to run and how to report it. Internal to the harness.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

enum class Format { pretty, terse, json, junit };
enum class ColorMode { automatic, always, never };

// One --report FORMAT:PATH: a report written to a file besides the console's.
struct ReportFile {
  Format format = Format::junit;
  std::string path;
};

struct Options {
  std::string program_name;          // basename of args[0]
  std::vector<std::string> filters;  // a check is selected when its name contains any
  std::vector<std::string> skips;    // ... and contains none of these
  bool exact = false;                // filters and skips must equal the name instead
  bool list = false;
  bool ignored_only = false;
  bool include_ignored = false;
  bool show_output = false;
  bool report_time = false;
  Format format = Format::pretty;
  std::vector<ReportFile> reports;
  ColorMode color = ColorMode::automatic;
  unsigned threads = 0;               // 0: one per CPU the process may run on
  std::chrono::seconds timeout{60};   // per check; 0: none
  std::optional<std::uint64_t> seed;  // set: the start order is shuffled with it
  unsigned repeat = 1;
  bool fail_fast = false;
};

// The command line ended the run before any check: help or version text for the report
// stream (status 0), or one error line for the error stream (status 101).
struct EarlyExit {
  int status;
  std::string text;
};

// Reads args (args[0] is the program name). Never prints. A --shuffle without --seed draws
// the seed here, so that the report can print it.
std::expected<Options, EarlyExit> parse_options(std::span<const std::string> args);

// Whether the name filters and skips of `options` select the check named `name`.
bool name_selected(const Options& options, std::string_view name);

}  // namespace harness

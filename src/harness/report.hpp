// SPDX-License-Identifier: Apache-2.0
// Result records and the report writer for the four formats. Internal to the harness.
//
// A Reporter is not thread-safe: the runner calls it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/check.hpp"
#include "harness/options.hpp"

namespace harness {

enum class Outcome { passed, failed, ignored };

struct CheckResult {
  const CheckDescriptor* check = nullptr;
  Outcome outcome = Outcome::passed;
  std::string message;  // why it failed, or the reason an ignored check gives
  // A failed check: an error (it threw, timed out, crashed) rather than a failure (an assertion
  // or a required step did not hold), and what kind of either; JUnit reports carry both.
  bool error = false;
  std::string type;
  std::string file;  // where a failed check stopped
  unsigned line = 0;
  unsigned column = 0;
  std::string output;  // what the check wrote while it ran
  std::chrono::nanoseconds duration{};
};

struct Tally {
  std::size_t passed = 0;
  std::size_t failed = 0;  // errors included
  std::size_t errors = 0;
  std::size_t ignored = 0;
  std::size_t filtered_out = 0;
};

Tally tally(std::span<const CheckResult> results, std::size_t filtered_out);
Tally tally(std::span<const CheckResult* const> results, std::size_t filtered_out);

struct ReportSettings {
  std::string suite_name;
  Format format = Format::pretty;
  bool color = false;
  bool show_output = false;
  bool report_time = false;
  std::optional<std::uint64_t> seed;  // set when the start order was shuffled
  unsigned repeat = 1;
};

class Reporter {
 public:
  Reporter(ReportSettings settings, std::ostream& out)
      : settings_(std::move(settings)), out_(out) {}

  void suite_started(std::size_t selected, std::size_t filtered_out, unsigned threads);
  void check_started(const CheckDescriptor& check);
  void check_finished(const CheckResult& result);
  // `results` in start order, one per check that was started or reported ignored.
  void suite_finished(std::span<const CheckResult> results, std::chrono::nanoseconds elapsed);

  // What finishes this report when the run is cut short with `unfinished` still running: what
  // check_finished for each of them and then suite_finished for `finished` (every result
  // reported so far) and `unfinished` together would write. It is head, then pieces, then
  // tail; the pieces are this reporter's own and stay unchanged while it lives, so the ending
  // can be written from a signal handler, and preparing one after every event stays cheap.
  struct Ending {
    std::string head;
    std::span<const std::string* const> pieces;
    std::string tail;
  };
  Ending ending(std::span<const CheckResult> unfinished,
                std::span<const CheckResult* const> finished,
                std::chrono::nanoseconds elapsed) const;

 private:
  std::string label(Outcome outcome) const;
  std::string started_text(std::size_t selected, std::size_t filtered_out, unsigned threads) const;
  std::string finished_text(const CheckResult& result, std::size_t& column) const;
  std::string suite_text(std::span<const CheckResult* const> results,
                         std::chrono::nanoseconds elapsed, std::size_t& column) const;

  ReportSettings settings_;
  std::ostream& out_;
  std::size_t filtered_out_ = 0;
  std::size_t progress_column_ = 0;  // terse: marks on the current line
  // JUnit: the element of each check reported so far, rendered once, in the order reported.
  // `junit_order_` never grows past the capacity reserved at the start, so that an ending's
  // view of it stays valid while the reporter lives.
  std::vector<std::unique_ptr<const std::string>> junit_cases_;
  std::vector<const std::string*> junit_order_;
};

// One line per selected check for --list: its name, or with --format json an object.
void write_list(std::span<const CheckDescriptor* const> checks, Format format, std::ostream& out);

// `text` escaped for XML character data, or for a double-quoted attribute value. Characters
// XML cannot carry at all (most control characters, invalid UTF-8) become U+FFFD.
std::string xml_escape(std::string_view text, bool attribute);

}  // namespace harness

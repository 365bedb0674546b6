// SPDX-License-Identifier: Apache-2.0
#include "harness/report.hpp"

#include <ostream>

#include <fmt/format.h>

#include "text/json.hpp"
#include "text/utf8.hpp"

namespace harness {
namespace {

using text::json_quote;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

double seconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

// Durations at which a check counts as slow and as very slow.
struct Thresholds {
  std::chrono::milliseconds slow;
  std::chrono::milliseconds very_slow;
};

Thresholds thresholds(CheckKind kind) {
  using std::chrono::milliseconds;
  if (kind == CheckKind::integration) return {milliseconds(1000), milliseconds(5000)};
  return {milliseconds(100), milliseconds(500)};
}

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

std::string paint(std::string_view text, std::string_view color, bool enabled) {
  if (!enabled) return std::string(text);
  return fmt::format("{}{}{}", color, text, kReset);
}

// Each line of `text` with `prefix` before it; a last line without line feed gets one.
std::string indented(std::string_view text, std::string_view prefix) {
  std::string out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    out += prefix;
    out += text.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string counts_line(const Tally& t) {
  return fmt::format("{} passed, {} failed", t.passed, t.failed);
}

// The module path and the function name of a check, for the JUnit classname and name.
std::pair<std::string_view, std::string_view> split_name(std::string_view name,
                                                         std::string_view fallback_class) {
  const auto cut = name.rfind("::");
  if (cut == std::string_view::npos) return {fallback_class, name};
  return {name.substr(0, cut), name.substr(cut + 2)};
}

std::string junit_head(std::string_view suite_name, const ReportSettings& settings, const Tally& t,
                       std::chrono::nanoseconds elapsed) {
  const std::size_t count = t.passed + t.failed + t.ignored;
  // The common JUnit schema has no skipped count on <testsuites>; errors are counted apart.
  std::string head = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<testsuites tests=\"{}\" failures=\"{}\" errors=\"{}\" time=\"{:.6f}\">\n"
      "  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"{}\" skipped=\"{}\" "
      "time=\"{:.6f}\">\n",
      count, t.failed - t.errors, t.errors, seconds(elapsed), xml_escape(suite_name, true), count,
      t.failed - t.errors, t.errors, t.ignored, seconds(elapsed));
  if (settings.seed) {
    head += fmt::format(
        "    <properties>\n      <property name=\"seed\" value=\"{}\"/>\n    </properties>\n",
        *settings.seed);
  }
  return head;
}

constexpr std::string_view kJunitFoot = "  </testsuite>\n</testsuites>\n";

std::string junit_case(const CheckResult& r, std::string_view suite_name,
                       const ReportSettings& settings) {
  const auto attr = [](std::string_view text) { return xml_escape(text, true); };
  const auto [class_name, name] = split_name(r.check->name, suite_name);
  std::string out = fmt::format("    <testcase classname=\"{}\" name=\"{}\" time=\"{:.6f}\"",
                                attr(class_name), attr(name), seconds(r.duration));
  const bool with_output =
      !r.output.empty() && (r.outcome == Outcome::failed || settings.show_output);
  if (r.outcome == Outcome::passed && !with_output) return out + "/>\n";
  out += ">\n";
  if (r.outcome == Outcome::ignored) {
    out += r.message.empty() ? std::string("      <skipped/>\n")
                             : fmt::format("      <skipped message=\"{}\"/>\n", attr(r.message));
  } else if (r.outcome == Outcome::failed) {
    const std::string_view element = r.error ? "error" : "failure";
    const auto first_line = std::string_view(r.message).substr(0, r.message.find('\n'));
    out += fmt::format("      <{} message=\"{}\" type=\"{}\">{}\nat {}:{}:{}</{}>\n", element,
                       attr(first_line), attr(r.type), xml_escape(r.message, false),
                       xml_escape(r.file, false), r.line, r.column, element);
  }
  if (with_output) {
    out += fmt::format("      <system-out>{}</system-out>\n", xml_escape(r.output, false));
  }
  return out + "    </testcase>\n";
}

std::vector<const CheckResult*> pointers(std::span<const CheckResult> results) {
  std::vector<const CheckResult*> all;
  all.reserve(results.size());
  for (const CheckResult& r : results) all.push_back(&r);
  return all;
}

}  // namespace

std::string xml_escape(std::string_view text, bool attribute) {
  const auto escape = [attribute](char32_t c, std::string& out) {
    switch (c) {
      case U'&':
        out += "&amp;";
        return true;
      case U'<':
        out += "&lt;";
        return true;
      case U'>':
        out += "&gt;";
        return true;
      case U'"':
        if (!attribute) return false;
        out += "&quot;";
        return true;
      // Parsers fold raw line breaks and tabs in attributes to spaces, and a raw CR anywhere.
      case U'\n':
      case U'\t':
        if (!attribute) return false;
        out += fmt::format("&#{};", static_cast<unsigned>(c));
        return true;
      case U'\r':
        out += "&#13;";
        return true;
      default:
        if (c >= 0x20 && c != 0xFFFE && c != 0xFFFF) return false;
        out += kReplacement;
        return true;
    }
  };
  return text::utf8::escaped(text, escape,
                             [](unsigned char, std::string& out) { out += kReplacement; });
}

Tally tally(std::span<const CheckResult> results, std::size_t filtered_out) {
  return tally(pointers(results), filtered_out);
}

Tally tally(std::span<const CheckResult* const> results, std::size_t filtered_out) {
  Tally t;
  t.filtered_out = filtered_out;
  for (const CheckResult* result : results) {
    const CheckResult& r = *result;
    switch (r.outcome) {
      case Outcome::passed:
        ++t.passed;
        break;
      case Outcome::failed:
        ++t.failed;
        if (r.error) ++t.errors;
        break;
      case Outcome::ignored:
        ++t.ignored;
        break;
    }
  }
  return t;
}

void write_list(std::span<const CheckDescriptor* const> checks, Format format, std::ostream& out) {
  for (const CheckDescriptor* c : checks) {
    if (format != Format::json) {
      out << c->name << '\n';
      continue;
    }
    out << fmt::format(
        "{{\"type\":\"check\",\"event\":\"listed\",\"name\":{},\"source_path\":{},"
        "\"start_line\":{},\"start_col\":{},\"end_line\":{},\"end_col\":{},\"ignore\":{},"
        "\"kind\":\"{}\"}}\n",
        json_quote(c->name), json_quote(c->source_path), c->start_line, c->start_col, c->end_line,
        c->end_col, c->ignore, c->kind == CheckKind::unit ? "unit" : "integration");
  }
}

std::string Reporter::label(Outcome outcome) const {
  const bool color = settings_.color;
  switch (outcome) {
    case Outcome::passed:
      return paint("ok     ", kGreen, color);
    case Outcome::failed:
      return paint("FAILED ", kRed, color);
    case Outcome::ignored:
      return paint("ignored", kYellow, color);
  }
  return {};
}

std::string Reporter::started_text(std::size_t selected, std::size_t filtered_out,
                                   unsigned threads) const {
  std::string how;
  if (settings_.repeat > 1) how += fmt::format(", each {} times", settings_.repeat);
  if (settings_.seed) how += fmt::format(", shuffled with --seed {}", *settings_.seed);
  switch (settings_.format) {
    case Format::pretty:
      return fmt::format("{}: {} of {} checks selected, running on {} thread{}{}\n\n",
                         settings_.suite_name, selected, selected + filtered_out, threads,
                         threads == 1 ? "" : "s", how);
    case Format::json: {
      std::string seed = settings_.seed ? fmt::format(",\"seed\":{}", *settings_.seed) : "";
      if (settings_.repeat > 1) seed += fmt::format(",\"repeat\":{}", settings_.repeat);
      return fmt::format(
          "{{\"type\":\"suite\",\"event\":\"started\",\"check_count\":{},\"filtered_out\":{},"
          "\"threads\":{}{}}}\n",
          selected, filtered_out, threads, seed);
    }
    case Format::terse:
      return how.empty() ? std::string() : fmt::format("{}{}\n", settings_.suite_name, how);
    case Format::junit:
      break;
  }
  return {};
}

void Reporter::suite_started(std::size_t selected, std::size_t filtered_out, unsigned threads) {
  filtered_out_ = filtered_out;
  if (settings_.format == Format::junit) junit_order_.reserve(selected * settings_.repeat);
  out_ << started_text(selected, filtered_out, threads);
  out_.flush();
}

void Reporter::check_started(const CheckDescriptor& check) {
  if (settings_.format != Format::json) return;
  out_ << fmt::format("{{\"type\":\"check\",\"event\":\"started\",\"name\":{}}}\n",
                      json_quote(check.name));
  out_.flush();
}

std::string Reporter::finished_text(const CheckResult& r, std::size_t& column) const {
  const CheckDescriptor& check = *r.check;
  switch (settings_.format) {
    case Format::pretty: {
      std::string line = fmt::format("{} {}", label(r.outcome), check.name);
      if (r.outcome == Outcome::ignored && !r.message.empty()) {
        line += fmt::format(" ({})", r.message);
      }
      if (settings_.report_time && r.outcome != Outcome::ignored) {
        const Thresholds limits = thresholds(check.kind);
        std::string note;
        if (r.duration >= limits.very_slow) {
          note = paint(", very slow", kRed, settings_.color);
        } else if (r.duration >= limits.slow) {
          note = paint(", slow", kYellow, settings_.color);
        }
        line += fmt::format("  [{:.3f} s{}]", seconds(r.duration), note);
      }
      return line + '\n';
    }
    case Format::terse: {
      static constexpr std::size_t kMarksPerLine = 80;
      const std::string_view mark = r.outcome == Outcome::passed   ? "."
                                    : r.outcome == Outcome::failed ? "F"
                                                                   : "i";
      const std::string_view color = r.outcome == Outcome::passed   ? kGreen
                                     : r.outcome == Outcome::failed ? kRed
                                                                    : kYellow;
      std::string text = paint(mark, color, settings_.color);
      if (++column == kMarksPerLine) {
        text += '\n';
        column = 0;
      }
      return text;
    }
    case Format::json: {
      std::string event = fmt::format("{{\"type\":\"check\",\"event\":\"{}\",\"name\":{}",
                                      r.outcome == Outcome::passed   ? "ok"
                                      : r.outcome == Outcome::failed ? "failed"
                                                                     : "ignored",
                                      json_quote(check.name));
      if (r.outcome != Outcome::ignored) {
        event += fmt::format(",\"exec_time\":{:.6f}", seconds(r.duration));
      }
      if (r.outcome == Outcome::failed) {
        event += fmt::format(",\"message\":{},\"file\":{},\"line\":{},\"column\":{}",
                             json_quote(r.message), json_quote(r.file), r.line, r.column);
      }
      if (r.outcome == Outcome::ignored && !r.message.empty()) {
        event += fmt::format(",\"message\":{}", json_quote(r.message));
      }
      if (r.outcome == Outcome::failed || (settings_.show_output && !r.output.empty())) {
        event += fmt::format(",\"stdout\":{}", json_quote(r.output));
      }
      return event + "}\n";
    }
    case Format::junit:
      break;
  }
  return {};
}

void Reporter::check_finished(const CheckResult& r) {
  if (settings_.format == Format::junit && junit_order_.size() < junit_order_.capacity()) {
    junit_cases_.push_back(
        std::make_unique<const std::string>(junit_case(r, settings_.suite_name, settings_)));
    junit_order_.push_back(junit_cases_.back().get());
  }
  out_ << finished_text(r, progress_column_);
  out_.flush();
}

std::string Reporter::suite_text(std::span<const CheckResult* const> results,
                                 std::chrono::nanoseconds elapsed, std::size_t& column) const {
  const Tally t = tally(results, filtered_out_);
  switch (settings_.format) {
    case Format::json:
      return fmt::format(
          "{{\"type\":\"suite\",\"event\":\"finished\",\"result\":\"{}\",\"passed\":{},"
          "\"failed\":{},\"ignored\":{},\"filtered_out\":{},\"exec_time\":{:.6f}}}\n",
          t.failed == 0 ? "ok" : "failed", t.passed, t.failed, t.ignored, t.filtered_out,
          seconds(elapsed));
    case Format::junit: {
      std::string out = junit_head(settings_.suite_name, settings_, t, elapsed);
      for (const CheckResult* r : results) out += junit_case(*r, settings_.suite_name, settings_);
      return out + std::string(kJunitFoot);
    }
    case Format::pretty:
    case Format::terse:
      break;
  }
  std::string out;
  if (column > 0) out += '\n';
  column = 0;
  if (settings_.show_output) {
    for (const CheckResult* result : results) {
      const CheckResult& r = *result;
      if (r.outcome != Outcome::passed || r.output.empty()) continue;
      out += fmt::format("\noutput of {}:\n", r.check->name);
      out += indented(r.output, "  | ");
    }
  }
  for (const CheckResult* result : results) {
    const CheckResult& r = *result;
    if (r.outcome != Outcome::failed) continue;
    out += fmt::format("\n{} {}\n  at {}:{}:{}\n", paint("FAILED", kRed, settings_.color),
                       r.check->name, r.file, r.line, r.column);
    out += indented(r.message, "  ");
    if (!r.output.empty()) {
      out += "  output:\n";
      out += indented(r.output, "  | ");
    }
  }
  const std::string verdict =
      t.failed == 0 ? paint("ok", kGreen, settings_.color) : paint("FAILED", kRed, settings_.color);
  out +=
      fmt::format("\nsummary: {} - {} passed, {} failed, {} ignored, {} filtered out; {:.3f} s\n",
                  verdict, t.passed, t.failed, t.ignored, t.filtered_out, seconds(elapsed));
  out += counts_line(t) + '\n';
  return out;
}

void Reporter::suite_finished(std::span<const CheckResult> results,
                              std::chrono::nanoseconds elapsed) {
  out_ << suite_text(pointers(results), elapsed, progress_column_);
  out_.flush();
}

Reporter::Ending Reporter::ending(std::span<const CheckResult> unfinished,
                                  std::span<const CheckResult* const> finished,
                                  std::chrono::nanoseconds elapsed) const {
  std::vector<const CheckResult*> all(finished.begin(), finished.end());
  for (const CheckResult& r : unfinished) all.push_back(&r);
  if (settings_.format != Format::junit) {
    std::size_t column = progress_column_;
    std::string text;
    for (const CheckResult& r : unfinished) text += finished_text(r, column);
    return {{}, {}, text + suite_text(all, elapsed, column)};
  }
  std::string tail;
  for (const CheckResult& r : unfinished) tail += junit_case(r, settings_.suite_name, settings_);
  return {junit_head(settings_.suite_name, settings_, tally(all, filtered_out_), elapsed),
          junit_order_, tail + std::string(kJunitFoot)};
}

}  // namespace harness

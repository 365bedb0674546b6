#include "harness/options.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <CLI/CLI.hpp>

#include "harness/runner.hpp"

namespace harness {
namespace {

std::string basename_of(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.empty() ? std::string("perch-selfcheck") : std::string(path);
}

// CLI11's own number checks print their bounds as long doubles; this one says what it wants.
std::string check_thread_count(std::string& text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
    return "expects a whole number of at least 1, got \"" + text + "\"";
  }
  return {};
}

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

std::expected<Options, EarlyExit> parse_options(std::span<const std::string> args) {
  Options options;
  options.program_name = basename_of(args.empty() ? std::string_view() : args.front());

  CLI::App app{"Runs this program's self-checks and reports their results.", options.program_name};
  app.add_option("filters", options.filters,
                 "Run only checks whose name contains one of these texts");
  app.add_flag("--exact", options.exact, "Filters and skips must equal the whole name");
  app.add_option("--skip", options.skips, "Skip checks whose name contains PATTERN (repeatable)")
      ->allow_extra_args(false)
      ->type_name("PATTERN");
  app.add_flag("--list", options.list, "List the selected checks instead of running them");
  auto* ignored = app.add_flag("--ignored", options.ignored_only, "Run only ignored checks");
  app.add_flag("--include-ignored", options.include_ignored, "Run ignored checks as well")
      ->excludes(ignored);
  std::string format = "pretty";
  auto* format_opt = app.add_option("--format", format, "Report format")
                         ->check(CLI::IsMember({"pretty", "terse", "json", "junit"}));
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet, "The same as --format terse")->excludes(format_opt);
  app.add_option("--test-threads", options.threads, "Number of threads that run checks")
      ->check(CLI::Validator(check_thread_count, "N>=1"));
  app.add_flag("--show-output", options.show_output, "Show the output of passing checks too");
  app.add_flag("--report-time", options.report_time, "Show each check's duration");
  std::string color = "auto";
  app.add_option("--color", color, "Colour the pretty and terse reports")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  bool version = false;
  app.add_flag("--version", version, "Print the version and exit");

  std::vector<std::string> reversed;
  if (!args.empty()) reversed.assign(args.rbegin(), args.rend() - 1);
  try {
    app.parse(std::move(reversed));
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(EarlyExit{kExitSuccess, app.help(), false});
  } catch (const CLI::ParseError& e) {
    return std::unexpected(
        EarlyExit{kExitFailure, options.program_name + ": error: " + one_line(e.what()), true});
  }
  if (version) {
    return std::unexpected(
        EarlyExit{kExitSuccess, options.program_name + " " PERCH_VERSION "\n", false});
  }

  if (quiet || format == "terse") options.format = Format::terse;
  if (format == "json") options.format = Format::json;
  if (format == "junit") options.format = Format::junit;
  if (color == "always") options.color = ColorMode::always;
  if (color == "never") options.color = ColorMode::never;
  return options;
}

bool name_selected(const Options& options, std::string_view name) {
  const auto matches = [&](const std::string& pattern) {
    return options.exact ? name == pattern : name.find(pattern) != std::string_view::npos;
  };
  if (!options.filters.empty() && std::ranges::none_of(options.filters, matches)) return false;
  return std::ranges::none_of(options.skips, matches);
}

}  // namespace harness

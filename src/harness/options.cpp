// SPDX-License-Identifier: Apache-2.0
#include "harness/options.hpp"

#include <algorithm>
#include <charconv>
#include <random>
#include <utility>

#include <CLI/CLI.hpp>

#include "harness/runner.hpp"

namespace harness {
namespace {

// Turns the argument list into an Options value or an EarlyExit, and decides by name which checks
// are selected. The parser writes flags, filters and skips straight into the Options, while
// numbers, format names, colours and reports first land in local strings. Validators refuse bad
// text during the parse, and the same small conversion helpers then run again on the accepted
// text, which is why their results are dereferenced untested. A helper and its validator must
// therefore keep accepting the same texts.
std::string basename_of(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  // Both separators count: "build/perch" has its last slash at index 5, so 6 characters go and
  // "perch" stays.
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // The path is empty when there are no arguments or when it ends in a separator.
  return path.empty() ? std::string("perch-selfcheck") : std::string(path);
}

// Parser messages may span lines, but an EarlyExit error has to be a single one.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// Numbers on the command line are read here once, as decimal: CLI11's own conversion reads a
// leading 0 as octal.
template <typename Unsigned>
std::optional<Unsigned> decimal(std::string_view text) {
  // For an unsigned type from_chars takes no sign and no leading space, so "-1" and " 5" are
  // refused, while "010" reads as 10.
  Unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The error code covers empty text and values too large for the type; the end test refuses
  // leftovers, as in "12x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Case-sensitive. The names must match the list given to --format, whose text is converted here
// without a test.
std::optional<Format> format_named(std::string_view name) {
  if (name == "pretty") return Format::pretty;
  if (name == "terse") return Format::terse;
  if (name == "json") return Format::json;
  if (name == "junit") return Format::junit;
  return std::nullopt;
}

// The checks of one option's text: a refusal is the message for the error line.
std::string check_count(const std::string& text) {
  const auto value = decimal<unsigned>(text);
  if (!value || *value == 0) return "expects a whole number of at least 1, got \"" + text + "\"";
  return {};
}

std::string check_seconds(const std::string& text) {
  // Zero passes here, unlike in check_count, because it stands for no timeout.
  if (!decimal<unsigned>(text)) return "expects a whole number of seconds, got \"" + text + "\"";
  return {};
}

std::string check_seed(const std::string& text) {
  if (!decimal<std::uint64_t>(text)) return "expects a whole number, got \"" + text + "\"";
  return {};
}

std::string check_report(const std::string& text) {
  // The first colon splits the text, so the path may hold more: "junit:C:/out.xml" gives "junit"
  // and "C:/out.xml".
  const auto colon = text.find(':');
  if (colon == std::string::npos || !format_named(std::string_view(text).substr(0, colon))) {
    return "expects FORMAT:PATH with FORMAT one of pretty, terse, json, junit, got \"" + text +
           "\"";
  }
  // "json:" has its colon at 4 and a size of 5, so nothing is left for the path.
  if (colon + 1 == text.size()) return "expects a path after \"" + text + "\"";
  return {};
}

}  // namespace

std::expected<Options, EarlyExit> parse_options(std::span<const std::string> args) {
  Options options;
  options.program_name = basename_of(args.empty() ? std::string_view() : args.front());

  CLI::App app{"Runs this program's self-checks and reports their results.", options.program_name};
  app.add_option("filters", options.filters,
                 "Run only checks whose name contains one of these texts");
  app.add_flag("--exact", options.exact, "Filters and skips must equal the whole name");
  // Each --skip takes exactly one value, so in "--skip a b" the b becomes a filter; take_all keeps
  // the values of repeated options.
  app.add_option("--skip", options.skips,
                 "Skip checks whose name contains PATTERN; one pattern per --skip, which can be "
                 "given again")
      ->expected(1)
      ->take_all()
      ->allow_extra_args(false)
      ->type_name("PATTERN");
  app.add_flag("--list", options.list, "List the selected checks instead of running them");
  auto* ignored = app.add_flag("--ignored", options.ignored_only, "Run only ignored checks");
  app.add_flag("--include-ignored", options.include_ignored, "Run ignored checks as well")
      ->excludes(ignored);
  std::string format = "pretty";
  auto* format_opt = app.add_option("--format", format, "Report format on standard output")
                         ->check(CLI::IsMember({"pretty", "terse", "json", "junit"}));
  // Excludes --format whatever its value, so "-q --format terse" is an error too.
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet, "The same as --format terse")->excludes(format_opt);
  std::vector<std::string> reports;
  app.add_option("--report", reports,
                 "Also write a report in FORMAT (pretty, terse, json, junit) to the file PATH; "
                 "one per --report, which can be given again")
      ->expected(1)
      ->take_all()
      ->allow_extra_args(false)
      ->type_name("FORMAT:PATH")
      ->check(CLI::Validator(check_report, ""));
  // Stays empty when the option is absent, which leaves options.threads at its default of 0.
  std::string threads;
  app.add_option("--test-threads", threads,
                 "Number of threads that run checks (default: the CPUs this process may use)")
      ->type_name("N")
      ->check(CLI::Validator(check_count, ""));
  // Starts from the default in Options, so the conversion after the parse needs no test for
  // absence, and the help shows the same number.
  std::string timeout = std::to_string(options.timeout.count());
  app.add_option("--timeout", timeout,
                 "Seconds a check may run before the run stops and reports it as timed out; "
                 "0 for none")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Validator(check_seconds, ""));
  bool shuffle = false;
  app.add_flag("--shuffle", shuffle, "Start the checks in a random order (the seed is reported)");
  std::string seed;
  app.add_option("--seed", seed, "Shuffle with this seed, to repeat a shuffled run")
      ->type_name("N")
      ->check(CLI::Validator(check_seed, ""));
  std::string repeat = "1";
  app.add_option("--repeat", repeat, "Run the selected checks N times")
      ->type_name("N")
      ->check(CLI::Validator(check_count, ""));
  app.add_flag("--fail-fast", options.fail_fast, "Start no further check once one has failed");
  app.add_flag("--show-output", options.show_output, "Show the output of passing checks too");
  app.add_flag("--report-time", options.report_time, "Show each check's duration");
  std::string color = "auto";
  app.add_option("--color", color,
                 "Colour the pretty and terse reports; auto: on a terminal, unless NO_COLOR is "
                 "set or TERM is dumb")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  bool version = false;
  app.add_flag("--version", version, "Print the version and exit");

  std::vector<std::string> reversed;
  // CLI11 takes a vector of arguments last first, without the program name: {"prog", "--skip",
  // "a"} becomes {"a", "--skip"}. The emptiness test is needed because rend() - 1 is invalid on an
  // empty span.
  if (!args.empty()) reversed.assign(args.rbegin(), args.rend() - 1);
  try {
    app.parse(std::move(reversed));
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to come first or help would end as
    // an error.
    return std::unexpected(EarlyExit{kExitSuccess, app.help()});
  } catch (const CLI::ParseError& e) {
    return std::unexpected(
        EarlyExit{kExitFailure, options.program_name + ": error: " + one_line(e.what())});
  }
  // A plain flag, looked at only after a successful parse: a bad argument beside --version is
  // still an error, and --help wins over it.
  if (version) {
    return std::unexpected(EarlyExit{kExitSuccess, options.program_name + " " PERCH_VERSION "\n"});
  }

  // The validators above have accepted every text read here.
  if (!threads.empty()) options.threads = *decimal<unsigned>(threads);
  options.timeout = std::chrono::seconds(*decimal<unsigned>(timeout));
  options.repeat = *decimal<unsigned>(repeat);
  // A given seed turns shuffling on by itself and wins over the random one when --shuffle is there
  // too.
  if (!seed.empty()) {
    options.seed = *decimal<std::uint64_t>(seed);
  } else if (shuffle) {
    std::random_device entropy;
    // Two draws fill the upper and lower 32 bits; the widening must come before the shift, which
    // would be undefined on a 32-bit value.
    options.seed = (std::uint64_t{entropy()} << 32) | entropy();
  }
  for (const std::string& report : reports) {
    const auto colon = report.find(':');
    options.reports.push_back(
        {*format_named(std::string_view(report).substr(0, colon)), report.substr(colon + 1)});
  }
  // With -q the format text is still "pretty", since the two options exclude each other, so quiet
  // has to be tested first.
  options.format = quiet ? Format::terse : *format_named(format);
  // "auto" matches neither test and keeps the default, ColorMode::automatic.
  if (color == "always") options.color = ColorMode::always;
  if (color == "never") options.color = ColorMode::never;
  return options;
}

// A skip beats a filter: with filter "text" and skip "slow", "text::tests::slow_read" is left out.
// Unless --exact is set, an empty pattern matches every name.
bool name_selected(const Options& options, std::string_view name) {
  const auto matches = [&](const std::string& pattern) {
    return options.exact ? name == pattern : name.find(pattern) != std::string_view::npos;
  };
  // No filters at all means every name passes this step.
  if (!options.filters.empty() && std::ranges::none_of(options.filters, matches)) return false;
  return std::ranges::none_of(options.skips, matches);
}

}  // namespace harness

#include "harness/runner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "harness/assert.hpp"
#include "harness/capture.hpp"
#include "harness/options.hpp"
#include "harness/report.hpp"

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// The runner relies on the order (start order, report order) and on every row being callable.
std::optional<std::string> registry_fault(std::span<const CheckDescriptor> registry) {
  for (std::size_t i = 0; i < registry.size(); ++i) {
    if (registry[i].entry == nullptr) {
      return fmt::format("the check {:?} has no entry function", registry[i].name);
    }
    if (i > 0 && !(registry[i - 1].name < registry[i].name)) {
      return fmt::format(
          "the check registry is not in ascending order of unique names: {:?} "
          "follows {:?}",
          registry[i].name, registry[i - 1].name);
    }
  }
  return std::nullopt;
}

// The type of the exception being handled, readable where the platform can tell it.
std::string current_exception_type() {
#if __has_include(<cxxabi.h>)
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(type->name());
  }
#endif
  return "unknown";
}

// How a check stopped: its message and, for an assertion, where.
struct Stop {
  std::string message;
  std::string file{};
  unsigned line = 0;
  unsigned column = 0;
};

std::optional<Stop> call_entry(const CheckDescriptor& check) {
  try {
    EntryResult result = check.entry();
    if (result) return std::nullopt;
    return Stop{.message = std::move(result.error())};
  } catch (const CheckFailure& failure) {
    return Stop{.message = failure.message,
                .file = failure.where.file_name(),
                .line = failure.where.line(),
                .column = failure.where.column()};
  } catch (const std::exception& e) {
    return Stop{.message = fmt::format("the check stopped with an exception of type {}: {}",
                                       current_exception_type(), e.what())};
  } catch (...) {
    return Stop{.message = fmt::format("the check stopped with an exception of type {}, "
                                       "which is not derived from std::exception",
                                       current_exception_type())};
  }
}

// Applies the check's expected failure to how it ended. A failure without a position of its
// own is placed at the check's definition.
CheckResult judge(const CheckDescriptor& check, std::optional<Stop> stop) {
  const ExpectedFailure& expected = check.expected_failure;
  CheckResult result;
  result.check = &check;
  switch (expected.mode) {
    case ExpectedFailure::Mode::none:
      break;
    case ExpectedFailure::Mode::any:
      stop = stop ? std::nullopt
                  : std::optional<Stop>(
                        Stop{.message = "the check passed, but it was expected to fail"});
      break;
    case ExpectedFailure::Mode::containing:
      if (!stop) {
        stop =
            Stop{.message = fmt::format(
                     "the check passed, but it was expected to fail with a message containing {:?}",
                     expected.text)};
      } else if (stop->message.find(expected.text) != std::string::npos) {
        stop.reset();
      } else {
        stop->message = fmt::format(
            "the check failed, but its message does not contain the expected text {:?}:\n{}",
            expected.text, stop->message);
      }
      break;
  }
  if (!stop) return result;
  result.outcome = Outcome::failed;
  result.message = std::move(stop->message);
  if (stop->file.empty()) {
    result.file = std::string(check.source_path);
    result.line = check.start_line;
    result.column = check.start_col;
  } else {
    result.file = std::move(stop->file);
    result.line = stop->line;
    result.column = stop->column;
  }
  return result;
}

CheckResult run_one(const CheckDescriptor& check) {
  std::string output;
  std::optional<Stop> stop;
  const auto start = Clock::now();
  {
    CaptureScope capture(output);
    stop = call_entry(check);
  }
  const auto duration = Clock::now() - start;
  CheckResult result = judge(check, std::move(stop));
  result.output = std::move(output);
  result.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
  return result;
}

// State shared by the worker threads. `next`, `error`, the reporter and the result slots are
// guarded by `mutex`; a worker fills the slot of its own check only under it.
struct Run {
  std::span<const CheckDescriptor* const> checks;
  bool run_ignored = false;
  std::vector<CheckResult> results;
  Reporter& reporter;
  std::mutex mutex{};
  std::size_t next = 0;
  std::exception_ptr error{};  // the first failure of the harness itself
};

// Hands out checks in registry order; ignored ones are reported at their turn.
void work(Run& run) {
  try {
    for (;;) {
      std::size_t index = 0;
      {
        std::lock_guard lock(run.mutex);
        for (; run.next < run.checks.size(); ++run.next) {
          const CheckDescriptor& check = *run.checks[run.next];
          if (!check.ignore || run.run_ignored) break;
          CheckResult& skipped = run.results[run.next];
          skipped.check = &check;
          skipped.outcome = Outcome::ignored;
          skipped.message = std::string(check.ignore_message.value_or(""));
          run.reporter.check_finished(skipped);
        }
        if (run.next == run.checks.size()) return;
        index = run.next++;
        run.reporter.check_started(*run.checks[index]);
      }
      CheckResult result = run_one(*run.checks[index]);
      std::lock_guard lock(run.mutex);
      run.results[index] = std::move(result);
      run.reporter.check_finished(run.results[index]);
    }
  } catch (...) {
    std::lock_guard lock(run.mutex);
    if (!run.error) run.error = std::current_exception();
    run.next = run.checks.size();
  }
}

bool use_color(const Options& options, const std::ostream& out) {
  if (options.format != Format::pretty && options.format != Format::terse) return false;
  switch (options.color) {
    case ColorMode::always:
      return true;
    case ColorMode::never:
      return false;
    case ColorMode::automatic:
      break;
  }
  if (&out != &std::cout) return false;
#if defined(_WIN32)
  return _isatty(_fileno(stdout)) != 0;
#else
  return ::isatty(STDOUT_FILENO) != 0;
#endif
}

unsigned thread_count(const Options& options, std::size_t to_run) {
  const unsigned wanted =
      options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  return static_cast<unsigned>(
      std::min<std::size_t>(std::max(wanted, 1u), std::max<std::size_t>(to_run, 1)));
}

int run_selected(const Options& options, std::span<const CheckDescriptor* const> selected,
                 std::size_t filtered_out, std::ostream& out) {
  const bool run_ignored = options.ignored_only || options.include_ignored;
  const auto to_run = static_cast<std::size_t>(std::ranges::count_if(
      selected, [&](const CheckDescriptor* c) { return !c->ignore || run_ignored; }));
  const unsigned threads = thread_count(options, to_run);

  Reporter reporter(ReportSettings{options.program_name, options.format, use_color(options, out),
                                   options.show_output, options.report_time},
                    out);
  Run run{.checks = selected,
          .run_ignored = run_ignored,
          .results = std::vector<CheckResult>(selected.size()),
          .reporter = reporter};
  const auto start = Clock::now();
  reporter.suite_started(selected.size(), filtered_out, threads);
  {
    StdStreamRedirect redirect;
    std::vector<std::jthread> workers;  // joined before the streams are put back
    workers.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back(work, std::ref(run));
  }
  if (run.error) std::rethrow_exception(run.error);
  reporter.suite_finished(
      run.results, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
  return tally(run.results, filtered_out).failed == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace

int run_checks(std::span<const CheckDescriptor> registry, std::span<const std::string> args,
               std::ostream& out, std::ostream& err) {
  std::string program = "perch-selfcheck";
  const auto finish = [&](int status) {
    out.flush();
    if (out) return status;
    err << program << ": error: the report could not be written\n";
    return kExitFailure;
  };
  try {
    auto options = parse_options(args);
    if (!options) {
      const EarlyExit& early = options.error();
      if (early.is_error) {
        err << early.text << '\n';
        return early.status;
      }
      out << early.text;
      return finish(early.status);
    }
    program = options->program_name;
    if (auto fault = registry_fault(registry)) {
      err << program << ": error: " << *fault << '\n';
      return kExitFailure;
    }
    std::vector<const CheckDescriptor*> selected;
    for (const CheckDescriptor& check : registry) {
      if (name_selected(*options, check.name) && (!options->ignored_only || check.ignore)) {
        selected.push_back(&check);
      }
    }
    if (options->list) {
      write_list(selected, options->format, out);
      return finish(kExitSuccess);
    }
    return finish(run_selected(*options, selected, registry.size() - selected.size(), out));
  } catch (const std::exception& e) {
    err << program << ": error: " << one_line(e.what()) << '\n';
    return kExitFailure;
  }
}

int run_checks(std::span<const CheckDescriptor> registry, std::span<const std::string> args) {
  return run_checks(registry, args, std::cout, std::cerr);
}

}  // namespace harness

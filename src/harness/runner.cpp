// SPDX-License-Identifier: Apache-2.0
#include "harness/runner.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif
#include <unistd.h>

#include "harness/assert.hpp"
#include "harness/capture.hpp"
#include "harness/options.hpp"
#include "harness/process.hpp"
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

// How a check stopped: its message, whether it was an error rather than a failure and of what
// type, and for an assertion, where.
struct Stop {
  std::string message;
  std::string type;
  bool error = false;
  std::string file{};
  unsigned line = 0;
  unsigned column = 0;
};

std::optional<Stop> call_entry(const CheckDescriptor& check) {
  try {
    EntryResult result = check.entry();
    if (result) return std::nullopt;
    return Stop{.message = std::move(result.error()), .type = "termination value"};
  } catch (const CheckFailure& failure) {
    return Stop{.message = failure.message,
                .type = failure.environment ? "environment" : "assertion",
                .error = failure.environment,
                .file = failure.where.file_name(),
                .line = failure.where.line(),
                .column = failure.where.column()};
  } catch (const std::exception& e) {
    const std::string type = current_exception_type();
    return Stop{.message = fmt::format("the check stopped with an exception of type {}: {}", type,
                                       e.what()),
                .type = type,
                .error = true};
  } catch (...) {
    const std::string type = current_exception_type();
    return Stop{.message = fmt::format("the check stopped with an exception of type {}, "
                                       "which is not derived from std::exception",
                                       type),
                .type = type,
                .error = true};
  }
}

// A result that failed at the check's definition (no position of its own).
CheckResult failed_at_definition(const CheckDescriptor& check, std::string message,
                                 std::string type, bool error) {
  CheckResult result;
  result.check = &check;
  result.outcome = Outcome::failed;
  result.message = std::move(message);
  result.type = std::move(type);
  result.error = error;
  result.file = std::string(check.source_path);
  result.line = check.start_line;
  result.column = check.start_col;
  return result;
}

// Applies the check's expected failure to how it ended.
CheckResult judge(const CheckDescriptor& check, std::optional<Stop> stop) {
  const ExpectedFailure& expected = check.expected_failure;
  const auto unexpected = [](std::string message) {
    return Stop{.message = std::move(message), .type = "expected failure"};
  };
  switch (expected.mode) {
    case ExpectedFailure::Mode::none:
      break;
    case ExpectedFailure::Mode::any:
      stop = stop
                 ? std::nullopt
                 : std::optional<Stop>(unexpected("the check passed, but it was expected to fail"));
      break;
    case ExpectedFailure::Mode::containing:
      if (!stop) {
        stop = unexpected(fmt::format(
            "the check passed, but it was expected to fail with a message containing {:?}",
            expected.text));
      } else if (stop->message.find(expected.text) != std::string::npos) {
        stop.reset();
      } else {
        stop = unexpected(fmt::format(
            "the check failed, but its message does not contain the expected text {:?}:\n{}",
            expected.text, stop->message));
      }
      break;
  }
  if (!stop) {
    CheckResult passed;
    passed.check = &check;
    return passed;
  }
  CheckResult result =
      failed_at_definition(check, std::move(stop->message), std::move(stop->type), stop->error);
  if (!stop->file.empty()) {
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

// One report: the console's, or a file's (--report).
struct Sink {
  std::string path{};  // empty: the console
  int fd = -1;         // where a fatal signal's ending goes; -1: nowhere
  Format format = Format::pretty;
  std::ostream* stream = nullptr;
  std::unique_ptr<OwnedFd> file{};
  std::unique_ptr<FdBuf> buffer{};
  std::unique_ptr<std::ostream> owned{};
  std::optional<Reporter> reporter{};
};

// The descriptors of the process when the harness is its whole main.
struct ProcessIo {
  int out_fd = -1;
  int err_fd = -1;
};

struct Running {
  std::size_t index = 0;
  Clock::time_point start;
  std::string descriptor_output;  // what reached descriptors 1 and 2 while it ran
};

// State shared by the worker threads and the supervising main thread, all guarded by `mutex`.
struct Run {
  std::span<const CheckDescriptor* const> order;  // the start order, repeats included
  bool run_ignored = false;
  bool fail_fast = false;
  std::chrono::seconds timeout{};
  std::string program;
  std::vector<Sink>& sinks;
  std::ostream& err;
  int err_fd = -1;                       // where a fatal signal's error line goes
  DescriptorCapture* capture = nullptr;  // set when descriptors 1 and 2 are captured
  FatalSignalGuard* signals = nullptr;   // set when a fatal signal is to finish the reports
  Clock::time_point start = Clock::now();
  std::vector<std::optional<CheckResult>> results{};
  std::vector<Running> running{};
  std::mutex mutex{};
  std::condition_variable changed{};
  std::size_t next = 0;
  std::vector<std::jthread>* workers = nullptr;
  std::vector<char> worker_done{};  // by worker: its work() has given up the lock for good
  std::exception_ptr error{};       // the first failure of the harness itself
};

std::chrono::nanoseconds elapsed_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

// Hands what reached descriptors 1 and 2 to every check running now: while several run at once
// nothing tells whose it was, and none of it may be lost.
void take_descriptor_output(Run& run) {
  if (run.capture == nullptr) return;
  const std::string text = run.capture->take();
  if (text.empty()) return;
  for (Running& r : run.running) r.descriptor_output += text;
}

// The running checks as results that ended without finishing, in start order.
std::vector<CheckResult> unfinished(const Run& run,
                                    const std::function<CheckResult(const Running&)>& make) {
  std::vector<Running> running = run.running;
  std::ranges::sort(running, {}, &Running::index);
  std::vector<CheckResult> results;
  for (const Running& r : running) {
    CheckResult result = make(r);
    result.output = r.descriptor_output;
    result.duration = elapsed_since(r.start);
    results.push_back(std::move(result));
  }
  return results;
}

// The results of the checks that have finished, in start order.
std::vector<const CheckResult*> finished_results(const Run& run) {
  std::vector<const CheckResult*> finished;
  for (const auto& r : run.results) {
    if (r) finished.push_back(&*r);
  }
  return finished;
}

std::string names_of(std::span<const CheckResult> results) {
  std::string names;
  for (const CheckResult& r : results) {
    if (!names.empty()) names += ", ";
    names += r.check->name;
  }
  return names;
}

// Prepares what a fatal signal would leave: every report finished with the running checks as
// errors, and the error line.
void prepare_crash(Run& run) {
  if (run.signals == nullptr) return;
  const auto crashed = unfinished(run, [&](const Running& r) {
    return failed_at_definition(*run.order[r.index],
                                "the run was ended by a fatal signal while this check was running",
                                "fatal signal", true);
  });
  const auto finished = finished_results(run);
  auto plan = std::make_unique<CrashPlan>();
  const auto elapsed = elapsed_since(run.start);
  for (const Sink& sink : run.sinks) {
    if (sink.fd < 0) continue;
    auto [head, pieces, tail] = sink.reporter->ending(crashed, finished, elapsed);
    plan->endings.push_back({sink.fd, std::move(head), pieces, std::move(tail)});
  }
  plan->error_fd = run.err_fd;
  plan->error_head = run.program + ": error: the run was ended by ";
  plan->error_tail = crashed.empty()
                         ? std::string(" while no check was running\n")
                         : " while these checks were running: " + names_of(crashed) + "\n";
  run.signals->prepare(std::move(plan));
}

void report_started(Run& run, const CheckDescriptor& check) {
  for (Sink& sink : run.sinks) sink.reporter->check_started(check);
}

void report_finished(Run& run, const CheckResult& result) {
  for (Sink& sink : run.sinks) sink.reporter->check_finished(result);
}

// Hands out checks in start order; ignored ones are reported at their turn.
void work(Run& run, std::size_t worker) {
  std::optional<AltSignalStack> signal_stack;
  if (run.signals != nullptr) signal_stack.emplace();
  try {
    for (;;) {
      std::size_t index = 0;
      {
        std::lock_guard lock(run.mutex);
        for (; run.next < run.order.size(); ++run.next) {
          const CheckDescriptor& check = *run.order[run.next];
          if (!check.ignore || run.run_ignored) break;
          CheckResult skipped;
          skipped.check = &check;
          skipped.outcome = Outcome::ignored;
          skipped.message = std::string(check.ignore_message.value_or(""));
          report_finished(run, skipped);
          run.results[run.next] = std::move(skipped);
        }
        if (run.next == run.order.size()) break;
        index = run.next++;
        run.running.push_back({index, Clock::now(), {}});
        report_started(run, *run.order[index]);
        prepare_crash(run);
        run.changed.notify_all();
      }
      CheckResult result = run_one(*run.order[index]);
      std::lock_guard lock(run.mutex);
      take_descriptor_output(run);
      const auto it = std::ranges::find(run.running, index, &Running::index);
      result.output += it->descriptor_output;
      run.running.erase(it);
      report_finished(run, result);
      if (run.fail_fast && result.outcome == Outcome::failed) run.next = run.order.size();
      run.results[index] = std::move(result);
      prepare_crash(run);
    }
  } catch (...) {
    std::lock_guard lock(run.mutex);
    if (!run.error) run.error = std::current_exception();
    run.next = run.order.size();
  }
  std::lock_guard lock(run.mutex);
  run.worker_done[worker] = 1;
  run.changed.notify_all();
}

// A check ran past the timeout. It cannot be stopped inside its thread, so the reports are
// finished with it (and any other running check) as errors, and the process ends here.
[[noreturn]] void end_on_timeout(Run& run) {
  take_descriptor_output(run);
  const auto now = Clock::now();
  std::string late;
  const auto stopped = unfinished(run, [&](const Running& r) {
    const CheckDescriptor& check = *run.order[r.index];
    if (now - r.start >= run.timeout) {
      late += (late.empty() ? "" : ", ") + std::string(check.name);
      return failed_at_definition(
          check,
          fmt::format("the check ran past the timeout of {} s; the run was stopped without "
                      "waiting for it",
                      run.timeout.count()),
          "timeout", true);
    }
    return failed_at_definition(check,
                                "the run was stopped while this check was running, because "
                                "another check ran past the timeout",
                                "stopped", true);
  });
  const auto finished = finished_results(run);
  const auto elapsed = elapsed_since(run.start);  // one run, one duration in every report
  for (Sink& sink : run.sinks) {
    // Written through the stream, so that a report that fails here is a failed write too.
    const auto ending = sink.reporter->ending(stopped, finished, elapsed);
    *sink.stream << ending.head;
    for (const std::string* piece : ending.pieces) *sink.stream << *piece;
    *sink.stream << ending.tail;
    sink.stream->flush();
  }
  run.err << run.program << ": error: " << late << " ran past the timeout of "
          << run.timeout.count() << " s; the run was stopped without waiting for it\n";
  run.err.flush();
  std::fflush(nullptr);
  // The workers that are done are joined, so that no finished thread is left behind; the
  // others (the late check's among them) are let go with the process.
  for (std::size_t i = 0; i < run.workers->size(); ++i) {
    if (run.worker_done[i] != 0) {
      (*run.workers)[i].join();
    } else {
      (*run.workers)[i].detach();
    }
  }
  ::_exit(kExitFailure);
}

// Waits for the workers, ending the run when a check is past the timeout.
void supervise(Run& run) {
  std::unique_lock lock(run.mutex);
  while (std::ranges::find(run.worker_done, 0) != run.worker_done.end()) {
    if (run.timeout.count() == 0 || run.running.empty()) {
      run.changed.wait(lock);
      continue;
    }
    const auto oldest = std::ranges::min(run.running, {}, &Running::start).start;
    const auto deadline = oldest + run.timeout;
    if (Clock::now() >= deadline) end_on_timeout(run);
    run.changed.wait_until(lock, deadline);
  }
}

bool use_color(const Options& options, const std::ostream& out, int fd) {
  if (options.format != Format::pretty && options.format != Format::terse) return false;
  switch (options.color) {
    case ColorMode::always:
      return true;
    case ColorMode::never:
      return false;
    case ColorMode::automatic:
      break;
  }
  // https://no-color.org: set and not empty turns colour off; so does a dumb terminal.
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  if (fd >= 0) return ::isatty(fd) != 0;
  return &out == &std::cout && ::isatty(STDOUT_FILENO) != 0;
}

unsigned thread_count(const Options& options, std::size_t to_run) {
  unsigned wanted = options.threads;
  if (wanted == 0) wanted = usable_cpus();
  if (wanted == 0) wanted = std::thread::hardware_concurrency();
  return static_cast<unsigned>(
      std::min<std::size_t>(std::max(wanted, 1u), std::max<std::size_t>(to_run, 1)));
}

// The start order: the selection `repeat` times, each round shuffled when a seed is given. The
// shuffle draws from mt19937_64, whose sequence the standard fixes, so a seed repeats a run on
// any platform.
std::vector<const CheckDescriptor*> start_order(const Options& options,
                                                std::span<const CheckDescriptor* const> selected) {
  std::vector<const CheckDescriptor*> order;
  std::optional<std::mt19937_64> engine;
  if (options.seed) engine.emplace(*options.seed);
  for (unsigned round = 0; round < options.repeat; ++round) {
    const auto first = order.size();
    order.insert(order.end(), selected.begin(), selected.end());
    if (!engine) continue;
    for (std::size_t i = order.size() - 1; i > first; --i) {
      const std::size_t j = first + static_cast<std::size_t>((*engine)() % (i - first + 1));
      std::swap(order[i], order[j]);
    }
  }
  return order;
}

int run_selected(const Options& options, std::span<const CheckDescriptor* const> selected,
                 std::size_t filtered_out, std::vector<Sink>& sinks, std::ostream& err,
                 const ProcessIo* io) {
  const bool run_ignored = options.ignored_only || options.include_ignored;
  const auto order = start_order(options, selected);
  const auto to_run = static_cast<std::size_t>(std::ranges::count_if(
      selected, [&](const CheckDescriptor* c) { return !c->ignore || run_ignored; }));
  const unsigned threads = thread_count(options, to_run);

  for (Sink& sink : sinks) {
    const bool color = sink.path.empty() && use_color(options, *sink.stream, sink.fd);
    sink.reporter.emplace(
        ReportSettings{options.program_name, sink.format, color, options.show_output,
                       options.report_time, options.seed, options.repeat},
        *sink.stream);
    sink.reporter->suite_started(selected.size(), filtered_out, threads);
  }
  std::optional<DescriptorCapture> capture;
  std::optional<FatalSignalGuard> signals;
  if (io != nullptr) {
    capture.emplace();
    signals.emplace(kExitFailure);
  }
  Run run{.order = order,
          .run_ignored = run_ignored,
          .fail_fast = options.fail_fast,
          .timeout = options.timeout,
          .program = options.program_name,
          .sinks = sinks,
          .err = err,
          .err_fd = io != nullptr ? io->err_fd : -1,
          .capture = capture ? &*capture : nullptr,
          .signals = signals ? &*signals : nullptr};
  run.results.resize(order.size());
  run.worker_done.assign(threads, 0);
  {
    std::lock_guard lock(run.mutex);
    prepare_crash(run);
  }
  {
    StdStreamRedirect redirect;
    std::vector<std::jthread> workers;  // joined before the streams are put back
    workers.reserve(threads);
    {
      std::lock_guard lock(run.mutex);
      run.workers = &workers;
    }
    for (std::size_t i = 0; i < threads; ++i) workers.emplace_back(work, std::ref(run), i);
    supervise(run);
  }
  signals.reset();
  capture.reset();
  if (run.error) std::rethrow_exception(run.error);
  std::vector<CheckResult> results;
  for (auto& r : run.results) {
    if (r) results.push_back(std::move(*r));
  }
  const auto elapsed = elapsed_since(run.start);  // one run, one duration in every report
  for (Sink& sink : sinks) sink.reporter->suite_finished(results, elapsed);
  return tally(results, filtered_out).failed == 0 ? kExitSuccess : kExitFailure;
}

// The report files of --report, created (emptied) before any check runs.
std::optional<std::string> open_report_files(const Options& options, std::vector<Sink>& sinks) {
  for (const ReportFile& report : options.reports) {
    auto file = std::make_unique<OwnedFd>(create_report_file(report.path));
    if (file->get() < 0) {
      return fmt::format("cannot write the report file {:?}: {}", report.path,
                         std::strerror(errno));
    }
    Sink sink{.path = report.path, .fd = file->get(), .format = report.format};
    sink.buffer = std::make_unique<FdBuf>(file->get());
    sink.owned = std::make_unique<std::ostream>(sink.buffer.get());
    sink.stream = sink.owned.get();
    sink.file = std::move(file);
    sinks.push_back(std::move(sink));
  }
  return std::nullopt;
}

int run_all(std::span<const CheckDescriptor> registry, std::span<const std::string> args,
            std::ostream& out, std::ostream& err, const ProcessIo* io) {
  std::string program = "perch-selfcheck";
  std::vector<Sink> sinks;
  // Every report is flushed and checked; one that could not be written fails the run.
  const auto finish = [&](int status) {
    out.flush();
    if (!out) {
      err << program << ": error: the report could not be written\n";
      status = kExitFailure;
    }
    for (Sink& sink : sinks) {
      if (sink.path.empty()) continue;
      sink.stream->flush();
      if (*sink.stream) continue;
      err << program << ": error: the report file " << fmt::format("{:?}", sink.path)
          << " could not be written\n";
      status = kExitFailure;
    }
    err.flush();
    return status;
  };
  try {
    auto options = parse_options(args);
    if (!options) {
      const EarlyExit& early = options.error();
      if (early.status != kExitSuccess) {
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
    sinks.push_back(
        Sink{.fd = io != nullptr ? io->out_fd : -1, .format = options->format, .stream = &out});
    if (auto fault = open_report_files(*options, sinks)) {
      err << program << ": error: " << *fault << '\n';
      return kExitFailure;
    }
    return finish(
        run_selected(*options, selected, registry.size() - selected.size(), sinks, err, io));
  } catch (const std::exception& e) {
    err << program << ": error: " << one_line(e.what()) << '\n';
    return kExitFailure;
  }
}

}  // namespace

int run_checks(std::span<const CheckDescriptor> registry, std::span<const std::string> args,
               std::ostream& out, std::ostream& err) {
  return run_all(registry, args, out, err, nullptr);
}

int run_checks(std::span<const CheckDescriptor> registry, std::span<const std::string> args) {
  return run_checks(registry, args, std::cout, std::cerr);
}

int run_main(std::span<const CheckDescriptor> registry, std::span<const std::string> args) {
  const SigpipeIgnored sigpipe;
  std::fflush(nullptr);
  std::optional<OwnedFd> out_fd;
  std::optional<OwnedFd> err_fd;
  try {
    out_fd.emplace(duplicate(STDOUT_FILENO));
    err_fd.emplace(duplicate(STDERR_FILENO));
  } catch (const std::system_error&) {
    // A standard descriptor is closed: nothing to capture; the streams report the failure.
    return run_checks(registry, args);
  }
  FdBuf out_buffer(out_fd->get());
  FdBuf err_buffer(err_fd->get());
  std::ostream out(&out_buffer);
  std::ostream err(&err_buffer);
  err << std::unitbuf;
  const ProcessIo io{.out_fd = out_fd->get(), .err_fd = err_fd->get()};
  return run_all(registry, args, out, err, &io);
}

}  // namespace harness

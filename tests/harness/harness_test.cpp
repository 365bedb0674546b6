// SPDX-License-Identifier: Apache-2.0
// End-to-end behaviour of the check harness on small registries of its own: selection,
// threads, capture, failure reports, exit statuses and the report formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <source_location>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "harness/assert.hpp"
#include "harness/check.hpp"
#include "harness/report.hpp"
#include "harness/runner.hpp"
#include "support/files.hpp"
#include "support/junit.hpp"
#include "support/lines.hpp"
#include "support/meeting.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using harness::CheckDescriptor;
using harness::ExpectedFailure;
using nlohmann::json;
using perch_test::json_lines;
using perch_test::lines_of;
using perch_test::occurrences;

// Evaluates `stmt` after noting where it stands; the harness reports the same position for an
// assertion inside it, because both take the location of this outermost macro.
#define AT(site, stmt) ((site) = std::source_location::current(), (stmt))

namespace {

// Where each positioned assertion below stands; written by the check, read after the run.
std::source_location site_eq;
std::source_location site_cond;
std::source_location site_cond_message;
std::source_location site_eq_text;
std::source_location site_try;

const std::string kNasty = "quote \" backslash \\ tab \t bell \a bad \xff ok \xc3\xa9";
const std::string kNastyValid = "quote \" backslash \\ tab \t bell \a bad \xef\xbf\xbd ok \xc3\xa9";

// Start order and threads of the ordered checks.
std::mutex order_mutex;
std::vector<int> start_order;
std::vector<std::thread::id> start_threads;

template <int N>
void ordered() {
  std::lock_guard lock(order_mutex);
  start_order.push_back(N);
  start_threads.push_back(std::this_thread::get_id());
}

using perch_test::Meeting;

// Four checks that can only finish when all four run at the same time.
Meeting meeting(4);

template <int N>
void meets_others() {
  std::cout << "before-" << N << '\n';
  meeting.arrive_and_wait();
  std::cerr << "after-" << N << '\n';
  harness::fail("check " + std::to_string(N) + " stops");
}

}  // namespace

namespace demo::tests {

void a_passes() { std::cout << "quiet pass output\n"; }
void b_fails_eq() {
  std::cout << "noisy failure output\n";
  std::cerr << "to the error stream\n";
  AT(site_eq, PERCH_ASSERT_EQ(1 + 1, 3, "arithmetic"));
}
void c_passes() {}
void nasty() {
  std::cout << kNasty;
  harness::fail(kNasty);
}

void cond() { AT(site_cond, PERCH_ASSERT(1 > 2)); }
void cond_message() { AT(site_cond_message, PERCH_ASSERT(1 > 2, "one is not greater")); }
void eq_text() { AT(site_eq_text, PERCH_ASSERT_EQ(std::string("got"), "want")); }
void eq_mixed_signs() { PERCH_ASSERT_EQ(std::vector<int>(2).size(), 2); }
void try_error() {
  const std::expected<int, std::string> result = std::unexpected("disk on fire");
  AT(site_try, PERCH_TRY(result));
}
void try_value() { PERCH_ASSERT_EQ(PERCH_TRY((std::expected<int, std::string>(5))), 5); }
// An error value that blames where the check runs, as a scratch directory's does.
struct PlaceError {
  [[nodiscard]] std::string describe() const { return "no room at /nowhere"; }
  [[nodiscard]] bool from_environment() const { return true; }
};
void try_environment_error() {
  const std::expected<int, PlaceError> result = std::unexpected(PlaceError{});
  static_cast<void>(PERCH_TRY(result));
}
void throws_runtime() { throw std::runtime_error("boom"); }
void throws_int() { throw 42; }
void throws_range() { static_cast<void>(std::vector<int>{}.at(3)); }
int returns_seven() { return 7; }
int returns_zero() { return 0; }
void stops_disk_full() { harness::fail("disk full"); }
void throws_disk_full() { throw std::runtime_error("disk full"); }

}  // namespace demo::tests

namespace {

constexpr CheckDescriptor kMixed[] = {
    PERCH_UNIT_CHECK(demo::tests::a_passes, "tests/harness/demo", 10, 6),
    PERCH_UNIT_CHECK(demo::tests::b_fails_eq, "tests/harness/demo", 20, 6),
    PERCH_UNIT_CHECK(demo::tests::c_passes, "tests/harness/demo", 30, 6),
};

constexpr CheckDescriptor kAllPass[] = {
    PERCH_UNIT_CHECK(demo::tests::a_passes, "tests/harness/demo", 10, 6),
    PERCH_UNIT_CHECK(demo::tests::c_passes, "tests/harness/demo", 30, 6),
};

constexpr CheckDescriptor kMixedAndNasty[] = {
    PERCH_UNIT_CHECK(demo::tests::a_passes, "tests/harness/demo", 10, 6),
    PERCH_UNIT_CHECK(demo::tests::b_fails_eq, "tests/harness/demo", 20, 6),
    PERCH_UNIT_CHECK(demo::tests::c_passes, "tests/harness/demo", 30, 6),
    PERCH_UNIT_CHECK(demo::tests::nasty, "tests/harness/demo", 40, 6),
};

constexpr CheckDescriptor kOrdered[] = {
    harness::unit_check("order::tests::c0", "o", 1, 1, &harness::entry<&ordered<0>>),
    harness::unit_check("order::tests::c1", "o", 2, 1, &harness::entry<&ordered<1>>),
    harness::unit_check("order::tests::c2", "o", 3, 1, &harness::entry<&ordered<2>>),
    harness::unit_check("order::tests::c3", "o", 4, 1, &harness::entry<&ordered<3>>),
    harness::unit_check("order::tests::c4", "o", 5, 1, &harness::entry<&ordered<4>>),
    harness::unit_check("order::tests::c5", "o", 6, 1, &harness::entry<&ordered<5>>),
    harness::unit_check("order::tests::c6", "o", 7, 1, &harness::entry<&ordered<6>>),
    harness::unit_check("order::tests::c7", "o", 8, 1, &harness::entry<&ordered<7>>),
};

constexpr CheckDescriptor kMeeting[] = {
    harness::unit_check("meet::tests::m0", "m", 1, 1, &harness::entry<&meets_others<0>>),
    harness::unit_check("meet::tests::m1", "m", 2, 1, &harness::entry<&meets_others<1>>),
    harness::unit_check("meet::tests::m2", "m", 3, 1, &harness::entry<&meets_others<2>>),
    harness::unit_check("meet::tests::m3", "m", 4, 1, &harness::entry<&meets_others<3>>),
};

struct Ran {
  int status = 0;
  std::string out;
  std::string err;
};

Ran run(std::span<const CheckDescriptor> registry, std::vector<std::string> args) {
  args.insert(args.begin(), "/some/dir/harness-test");
  std::ostringstream out;
  std::ostringstream err;
  const int status = harness::run_checks(registry, args, out, err);
  return {status, out.str(), err.str()};
}

bool has_line(std::string_view text, std::string_view line) {
  return std::ranges::count(lines_of(text), line) > 0;
}

// The one event of `event` kind for check `name`; fails the test when there is not exactly one.
json event_for(const std::vector<json>& events, std::string_view name, std::string_view event) {
  std::vector<json> found;
  std::ranges::copy_if(events, std::back_inserter(found), [&](const json& e) {
    return e.value("type", "") == "check" && e.value("name", "") == name &&
           e.value("event", "") == event;
  });
  EXPECT_EQ(found.size(), 1u) << name << " " << event;
  return found.empty() ? json() : found.front();
}

std::string position(const std::source_location& site) {
  return std::string(site.file_name()) + ":" + std::to_string(site.line()) + ":" +
         std::to_string(site.column());
}

TEST(Harness, FailingCheckIsReportedAndTheOthersStillRun) {
  for (const std::string threads : {"1", "3"}) {
    SCOPED_TRACE("threads " + threads);
    const Ran r = run(kMixed, {"--test-threads", threads});
    EXPECT_EQ(r.status, harness::kExitFailure);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has_line(r.out, "ok      demo::tests::a_passes")) << r.out;
    EXPECT_TRUE(has_line(r.out, "FAILED  demo::tests::b_fails_eq")) << r.out;
    EXPECT_TRUE(has_line(r.out, "ok      demo::tests::c_passes")) << r.out;
    EXPECT_TRUE(has_line(r.out, "  at " + position(site_eq))) << r.out;
    EXPECT_TRUE(has_line(r.out, "  assertion failed: 1 + 1 == 3: arithmetic")) << r.out;
    EXPECT_TRUE(has_line(r.out, "2 passed, 1 failed")) << r.out;
  }
}

TEST(Harness, AllPassingGivesSuccessAndThePlainCountsLine) {
  const Ran r = run(kAllPass, {});
  EXPECT_EQ(r.status, harness::kExitSuccess);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(has_line(r.out, "2 passed, 0 failed")) << r.out;
  EXPECT_EQ(occurrences(r.out, "FAILED"), 0u) << r.out;
}

TEST(Harness, OneThreadRunsChecksInRegistryOrderOffTheMainThread) {
  {
    std::lock_guard lock(order_mutex);
    start_order.clear();
    start_threads.clear();
  }
  const Ran r = run(kOrdered, {"--test-threads", "1", "--format", "json"});
  ASSERT_EQ(r.status, harness::kExitSuccess) << r.out << r.err;
  std::lock_guard lock(order_mutex);
  EXPECT_EQ(start_order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_EQ(start_threads.size(), 8u);
  EXPECT_NE(start_threads.front(), std::this_thread::get_id());
  EXPECT_EQ(std::ranges::count(start_threads, start_threads.front()), 8);

  // Each check is started and finishes before the next is started.
  std::vector<std::string> sequence;
  for (const json& e : json_lines(r.out)) {
    if (e["type"] == "check")
      sequence.push_back(e["event"].get<std::string>() + " " + e["name"].get<std::string>());
  }
  std::vector<std::string> expected;
  for (const CheckDescriptor& c : kOrdered) {
    expected.push_back("started " + std::string(c.name));
    expected.push_back("ok " + std::string(c.name));
  }
  EXPECT_EQ(sequence, expected);
}

TEST(Harness, ManyThreadsRunEveryCheckOnce) {
  {
    std::lock_guard lock(order_mutex);
    start_order.clear();
  }
  const Ran r = run(kOrdered, {"--test-threads", "4"});
  EXPECT_EQ(r.status, harness::kExitSuccess) << r.out << r.err;
  std::lock_guard lock(order_mutex);
  std::vector<int> ran = start_order;
  std::ranges::sort(ran);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Harness, ConcurrentChecksKeepTheirOwnOutput) {
  // The four checks wait for each other, so they all run at once.
  const Ran r = run(kMeeting, {"--test-threads", "4", "--format", "json"});
  EXPECT_EQ(r.status, harness::kExitFailure);
  const auto events = json_lines(r.out);
  for (int n = 0; n < 4; ++n) {
    const std::string name = "meet::tests::m" + std::to_string(n);
    const json failed = event_for(events, name, "failed");
    const std::string number = std::to_string(n);
    EXPECT_EQ(failed.value("stdout", ""), "before-" + number + "\nafter-" + number + "\n");
    EXPECT_EQ(failed.value("message", ""), "check " + number + " stops");
  }
}

TEST(Harness, CapturedOutputIsShownForFailuresOnlyUnlessAsked) {
  const Ran plain = run(kMixed, {});
  EXPECT_EQ(occurrences(plain.out, "  | noisy failure output\n"), 1u) << plain.out;
  EXPECT_EQ(occurrences(plain.out, "  | to the error stream\n"), 1u) << plain.out;
  EXPECT_EQ(occurrences(plain.out, "quiet pass output"), 0u) << plain.out;

  const Ran shown = run(kMixed, {"--show-output"});
  EXPECT_EQ(occurrences(shown.out, "  | noisy failure output\n"), 1u) << shown.out;
  EXPECT_EQ(occurrences(shown.out, "  | quiet pass output\n"), 1u) << shown.out;
}

TEST(Harness, ReportToTheStandardStreamsCapturesChecksAndRestoresTheBuffers) {
  std::stringbuf out_buffer;
  std::stringbuf err_buffer;
  std::streambuf* const old_out = std::cout.rdbuf(&out_buffer);
  std::streambuf* const old_err = std::cerr.rdbuf(&err_buffer);
  const std::vector<std::string> args = {"harness-test", "--color", "never"};
  const int status = harness::run_checks(kMixed, args);
  std::streambuf* const after_out = std::cout.rdbuf(old_out);
  std::streambuf* const after_err = std::cerr.rdbuf(old_err);

  EXPECT_EQ(after_out, &out_buffer);
  EXPECT_EQ(after_err, &err_buffer);
  EXPECT_EQ(status, harness::kExitFailure);
  const std::string out = out_buffer.str();
  EXPECT_EQ(err_buffer.str(), "");
  EXPECT_TRUE(has_line(out, "FAILED  demo::tests::b_fails_eq")) << out;
  // The check's own writes reach the stream only inside its failure report.
  EXPECT_EQ(occurrences(out, "noisy failure output"), 1u) << out;
  EXPECT_EQ(occurrences(out, "  | to the error stream\n"), 1u) << out;
  EXPECT_EQ(occurrences(out, "quiet pass output"), 0u) << out;
}

// How a lone check stops, as its failed JSON event shows it.
struct StopCase {
  const char* label;
  CheckDescriptor check;
  std::vector<std::string> message_parts;  // the message contains each
  const std::source_location* site;        // null: the descriptor's position
};

TEST(Harness, StopsAreReportedWithMessageAndPosition) {
  const std::vector<StopCase> cases = {
      {"condition",
       PERCH_UNIT_CHECK(demo::tests::cond, "d", 1, 2),
       {"assertion failed: 1 > 2"},
       &site_cond},
      {"condition with message",
       PERCH_UNIT_CHECK(demo::tests::cond_message, "d", 1, 2),
       {"one is not greater"},
       &site_cond_message},
      {"equality of texts",
       PERCH_UNIT_CHECK(demo::tests::eq_text, "d", 1, 2),
       {"assertion failed: std::string(\"got\") == \"want\"", "left: \"got\"", "right: \"want\""},
       &site_eq_text},
      {"equality with message",
       PERCH_UNIT_CHECK(demo::tests::b_fails_eq, "d", 1, 2),
       {"arithmetic", "left: 2", "right: 3"},
       &site_eq},
      {"required success",
       PERCH_UNIT_CHECK(demo::tests::try_error, "d", 1, 2),
       {"an error was found where success was required", "disk on fire"},
       &site_try},
      {"std exception",
       PERCH_UNIT_CHECK(demo::tests::throws_runtime, "src/x", 12, 8),
       {"std::runtime_error", "boom"},
       nullptr},
      {"non-std exception",
       PERCH_UNIT_CHECK(demo::tests::throws_int, "src/x", 13, 8),
       {"int", "not derived from std::exception"},
       nullptr},
      {"out of range",
       PERCH_UNIT_CHECK(demo::tests::throws_range, "src/x", 14, 8),
       {"std::out_of_range"},
       nullptr},
      {"termination value",
       PERCH_UNIT_CHECK(demo::tests::returns_seven, "src/x", 15, 8),
       {"the test returned a termination value with a non-zero status code (7) which "
        "indicates a failure"},
       nullptr},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Ran r = run(std::span(&c.check, 1), {"--format", "json"});
    EXPECT_EQ(r.status, harness::kExitFailure);
    const json failed = event_for(json_lines(r.out), c.check.name, "failed");
    const std::string message = failed.value("message", "");
    for (const std::string& part : c.message_parts) {
      EXPECT_NE(message.find(part), std::string::npos) << message;
    }
    if (c.site != nullptr) {
      EXPECT_EQ(failed.value("file", ""), c.site->file_name());
      EXPECT_EQ(failed.value("line", 0u), c.site->line());
      EXPECT_EQ(failed.value("column", 0u), c.site->column());
    } else {
      EXPECT_EQ(failed.value("file", ""), c.check.source_path);
      EXPECT_EQ(failed.value("line", 0u), c.check.start_line);
      EXPECT_EQ(failed.value("column", 0u), c.check.start_col);
    }
  }
}

TEST(Harness, ExactStopMessagesOfConditions) {
  const CheckDescriptor checks[] = {
      PERCH_UNIT_CHECK(demo::tests::cond, "d", 1, 2),
      PERCH_UNIT_CHECK(demo::tests::cond_message, "d", 1, 2),
  };
  const auto events = json_lines(run(checks, {"--format", "json"}).out);
  EXPECT_EQ(event_for(events, "demo::tests::cond", "failed").value("message", ""),
            "assertion failed: 1 > 2");
  EXPECT_EQ(event_for(events, "demo::tests::cond_message", "failed").value("message", ""),
            "one is not greater");
}

constexpr CheckDescriptor expecting(CheckDescriptor d, ExpectedFailure::Mode mode,
                                    std::string_view text = {}) {
  d.expected_failure = {mode, text};
  return d;
}

constexpr CheckDescriptor ignored(CheckDescriptor d, std::optional<std::string_view> reason) {
  d.ignore = true;
  d.ignore_message = reason;
  return d;
}

// Whether a lone check passes, fails or is ignored.
struct OutcomeCase {
  const char* label;
  CheckDescriptor check;
  std::vector<std::string> args;
  std::string event;         // "ok", "failed" or "ignored"
  std::string message_part;  // contained in the event's message (empty: no message)
};

TEST(Harness, ExpectedFailuresIgnoredChecksAndResults) {
  using Mode = ExpectedFailure::Mode;
  const auto stops = PERCH_UNIT_CHECK(demo::tests::stops_disk_full, "d", 1, 2);
  const auto throws = PERCH_UNIT_CHECK(demo::tests::throws_disk_full, "d", 1, 2);
  const auto passes = PERCH_UNIT_CHECK(demo::tests::c_passes, "d", 1, 2);
  const std::vector<OutcomeCase> cases = {
      {"int zero", PERCH_UNIT_CHECK(demo::tests::returns_zero, "d", 1, 2), {}, "ok", ""},
      {"mixed signs", PERCH_UNIT_CHECK(demo::tests::eq_mixed_signs, "d", 1, 2), {}, "ok", ""},
      {"try value", PERCH_UNIT_CHECK(demo::tests::try_value, "d", 1, 2), {}, "ok", ""},
      {"any, stops", expecting(stops, Mode::any), {}, "ok", ""},
      {"any, throws", expecting(throws, Mode::any), {}, "ok", ""},
      {"any, passes", expecting(passes, Mode::any), {}, "failed", "expected to fail"},
      {"containing, matches", expecting(stops, Mode::containing, "disk"), {}, "ok", ""},
      {"containing, exception matches", expecting(throws, Mode::containing, "disk"), {}, "ok", ""},
      {"containing, other text",
       expecting(stops, Mode::containing, "memory"),
       {},
       "failed",
       "does not contain the expected text \"memory\":\ndisk full"},
      {"containing, passes",
       expecting(passes, Mode::containing, "disk"),
       {},
       "failed",
       "expected to fail with a message containing \"disk\""},
      {"ignored", ignored(stops, "flaky disk"), {}, "ignored", "flaky disk"},
      {"ignored without reason", ignored(stops, std::nullopt), {}, "ignored", ""},
      {"ignored, included",
       ignored(stops, "flaky disk"),
       {"--include-ignored"},
       "failed",
       "disk full"},
      {"ignored, only ignored", ignored(passes, "slow"), {"--ignored"}, "ok", ""},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--format", "json"});
    const Ran r = run(std::span(&c.check, 1), args);
    EXPECT_EQ(r.status, c.event == "failed" ? harness::kExitFailure : harness::kExitSuccess);
    const auto events = json_lines(r.out);
    const json e = event_for(events, c.check.name, c.event);
    if (c.message_part.empty()) {
      EXPECT_FALSE(e.contains("message")) << e;
    } else {
      EXPECT_NE(e.value("message", "").find(c.message_part), std::string::npos) << e;
    }
    // An ignored check is not started.
    const bool started = c.event != "ignored";
    EXPECT_EQ(
        std::ranges::count_if(
            events, [](const json& x) { return x["event"] == "started" && x["type"] == "check"; }),
        started ? 1 : 0);
  }
}

TEST(Harness, OnlyIgnoredChecksLeaveOthersOut) {
  const CheckDescriptor checks[] = {
      PERCH_UNIT_CHECK(demo::tests::a_passes, "d", 1, 2),
      ignored(PERCH_UNIT_CHECK(demo::tests::c_passes, "d", 1, 2), "later"),
  };
  const Ran r = run(checks, {"--ignored"});
  EXPECT_EQ(r.status, harness::kExitSuccess);
  EXPECT_TRUE(has_line(r.out, "ok      demo::tests::c_passes")) << r.out;
  EXPECT_FALSE(has_line(r.out, "ok      demo::tests::a_passes")) << r.out;
  EXPECT_NE(r.out.find("1 passed, 0 failed, 0 ignored, 1 filtered out"), std::string::npos)
      << r.out;

  const Ran plain = run(checks, {});
  EXPECT_TRUE(has_line(plain.out, "ignored demo::tests::c_passes (later)")) << plain.out;
  EXPECT_NE(plain.out.find("1 passed, 0 failed, 1 ignored, 0 filtered out"), std::string::npos)
      << plain.out;
}

constexpr CheckDescriptor kNamed[] = {
    harness::unit_check("alpha::tests::one", "n", 1, 1, &harness::entry<&demo::tests::c_passes>),
    harness::unit_check("alpha::tests::one_more", "n", 2, 1,
                        &harness::entry<&demo::tests::c_passes>),
    harness::unit_check("alpha::tests::two", "n", 3, 1, &harness::entry<&demo::tests::c_passes>),
    harness::unit_check("beta::tests::one", "n", 4, 1, &harness::entry<&demo::tests::c_passes>),
};

TEST(Harness, FiltersSkipsAndExactSelectChecks) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {{},
       {"alpha::tests::one", "alpha::tests::one_more", "alpha::tests::two", "beta::tests::one"}},
      {{"one"}, {"alpha::tests::one", "alpha::tests::one_more", "beta::tests::one"}},
      {{"two", "beta"}, {"alpha::tests::two", "beta::tests::one"}},
      {{"alpha::tests::one", "--exact"}, {"alpha::tests::one"}},
      {{"--exact", "one"}, {}},
      {{"--skip", "one"}, {"alpha::tests::two"}},
      {{"--skip", "one", "--skip", "two"}, {}},
      {{"alpha", "--skip", "more"}, {"alpha::tests::one", "alpha::tests::two"}},
      {{"--exact", "--skip", "alpha::tests::one"},
       {"alpha::tests::one_more", "alpha::tests::two", "beta::tests::one"}},
      {{"--skip", "one", "nothing"}, {}},
      {{"--", "--skip"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--list");
    SCOPED_TRACE(testing::PrintToString(args));
    const Ran r = run(kNamed, args);
    EXPECT_EQ(r.status, harness::kExitSuccess);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines_of(r.out), c.listed);

    // The same selection is what runs.
    std::vector<std::string> run_args = c.args;
    run_args.insert(run_args.begin(), {"--format", "json"});
    std::vector<std::string> ran;
    for (const json& e : json_lines(run(kNamed, run_args).out)) {
      if (e["event"] == "ok") ran.push_back(e["name"]);
    }
    std::ranges::sort(ran);
    EXPECT_EQ(ran, c.listed);
  }
}

TEST(Harness, ListInJsonIsOneObjectPerCheck) {
  const Ran r = run(kMixed, {"--list", "--format", "json"});
  EXPECT_EQ(r.status, harness::kExitSuccess);
  const auto events = json_lines(r.out);
  ASSERT_EQ(events.size(), std::size(kMixed));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["name"], kMixed[i].name);
    EXPECT_EQ(events[i]["source_path"], kMixed[i].source_path);
    EXPECT_EQ(events[i]["start_line"], kMixed[i].start_line);
    EXPECT_EQ(events[i]["end_col"], kMixed[i].end_col);
  }
}

constexpr CheckDescriptor kUnsorted[] = {
    harness::unit_check("b::tests::x", "n", 1, 1, &harness::entry<&demo::tests::c_passes>),
    harness::unit_check("a::tests::x", "n", 1, 1, &harness::entry<&demo::tests::c_passes>),
};
constexpr CheckDescriptor kRepeated[] = {
    harness::unit_check("a::tests::x", "n", 1, 1, &harness::entry<&demo::tests::c_passes>),
    harness::unit_check("a::tests::x", "n", 1, 1, &harness::entry<&demo::tests::c_passes>),
};

TEST(Harness, RejectedRunsPrintOneErrorLineAndRunNothing) {
  struct Case {
    std::span<const CheckDescriptor> registry;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {kMixed, {"--bogus"}},
      {kMixed, {"--test-threads", "0"}},
      {kMixed, {"--test-threads", "-2"}},
      {kMixed, {"--test-threads", "many"}},
      {kMixed, {"--test-threads"}},
      {kMixed, {"--format", "bogus"}},
      {kMixed, {"--color", "sometimes"}},
      {kMixed, {"--ignored", "--include-ignored"}},
      {kMixed, {"-q", "--format", "json"}},
      {kUnsorted, {}},
      {kRepeated, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Ran r = run(c.registry, c.args);
    EXPECT_EQ(r.status, harness::kExitFailure);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(r.err.starts_with("harness-test: error: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  }
}

TEST(Harness, AReportThatCannotBeWrittenFailsTheRun) {
  for (const std::string list : {"", "--list"}) {
    std::vector<std::string> args = {"harness-test"};
    if (!list.empty()) args.push_back(list);
    std::ostringstream out;
    std::ostringstream err;
    out.setstate(std::ios::badbit);
    EXPECT_EQ(harness::run_checks(kAllPass, args, out, err), harness::kExitFailure) << list;
    EXPECT_EQ(lines_of(err.str()).size(), 1u) << err.str();
  }
}

TEST(Harness, HelpAndVersionSucceed) {
  const Ran help = run(kMixed, {"--help"});
  EXPECT_EQ(help.status, harness::kExitSuccess);
  EXPECT_NE(help.out.find("--test-threads"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  const Ran version = run(kMixed, {"--version"});
  EXPECT_EQ(version.status, harness::kExitSuccess);
  EXPECT_EQ(version.out, "harness-test " PERCH_VERSION "\n");
  EXPECT_EQ(version.err, "");
}

TEST(Harness, JsonEventsParseAndTellTheRun) {
  const Ran r = run(kMixedAndNasty, {"--format", "json", "--test-threads", "2"});
  EXPECT_EQ(r.status, harness::kExitFailure);
  const auto events = json_lines(r.out);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["type"], "suite");
  EXPECT_EQ(events.front()["event"], "started");
  EXPECT_EQ(events.front()["check_count"], std::size(kMixedAndNasty));
  const json& last = events.back();
  EXPECT_EQ(last["event"], "finished");
  EXPECT_EQ(last["result"], "failed");
  EXPECT_EQ(last["passed"], 2);
  EXPECT_EQ(last["failed"], 2);
  EXPECT_EQ(last["ignored"], 0);
  EXPECT_GE(last["exec_time"].get<double>(), 0.0);

  for (const CheckDescriptor& c : kMixedAndNasty) event_for(events, c.name, "started");
  const json ok = event_for(events, "demo::tests::a_passes", "ok");
  EXPECT_TRUE(ok["exec_time"].is_number());
  EXPECT_FALSE(ok.contains("stdout")) << ok;
  const json failed = event_for(events, "demo::tests::b_fails_eq", "failed");
  EXPECT_EQ(failed["stdout"], "noisy failure output\nto the error stream\n");
  EXPECT_EQ(failed["line"], site_eq.line());
  const json nasty = event_for(events, "demo::tests::nasty", "failed");
  EXPECT_EQ(nasty["message"], kNastyValid);
  EXPECT_EQ(nasty["stdout"], kNastyValid);

  const auto shown = json_lines(run(kMixed, {"--format", "json", "--show-output"}).out);
  EXPECT_EQ(event_for(shown, "demo::tests::a_passes", "ok")["stdout"], "quiet pass output\n");
}

TEST(Harness, XmlEscapes) {
  struct Case {
    std::string input;
    std::string text;
    std::string attribute;
  };
  const std::vector<Case> cases = {
      {"a<b>&c", "a&lt;b&gt;&amp;c", "a&lt;b&gt;&amp;c"},
      {"say \"hi\" 'x'", "say \"hi\" 'x'", "say &quot;hi&quot; 'x'"},
      {"l1\nl2\tx\r", "l1\nl2\tx&#13;", "l1&#10;l2&#9;x&#13;"},
      {"bell\a", "bell\xef\xbf\xbd", "bell\xef\xbf\xbd"},
      {"bad\xff", "bad\xef\xbf\xbd", "bad\xef\xbf\xbd"},
      {"\xef\xbf\xbe", "\xef\xbf\xbd", "\xef\xbf\xbd"},  // U+FFFE is no XML character
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(harness::xml_escape(c.input, false), c.text) << testing::PrintToString(c.input);
    EXPECT_EQ(harness::xml_escape(c.input, true), c.attribute) << testing::PrintToString(c.input);
  }
}

TEST(Harness, JunitReportIsWellFormed) {
  const Ran r = run(kMixedAndNasty, {"--format", "junit"});
  EXPECT_EQ(r.status, harness::kExitFailure);
  EXPECT_TRUE(r.out.starts_with("<?xml")) << r.out;
  EXPECT_NE(r.out.find("<testcase classname=\"demo::tests\" name=\"b_fails_eq\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("<failure message=\"assertion failed: 1 + 1 == 3: arithmetic\" "
                       "type=\"assertion\">"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("tests=\"4\" failures=\"2\""), std::string::npos) << r.out;
  EXPECT_EQ(occurrences(r.out, "noisy failure output"), 1u) << r.out;
  EXPECT_EQ(occurrences(r.out, "quiet pass output"), 0u) << r.out;
#ifdef PERCH_XMLLINT
  perch_test::TempDir dir;
  const auto file = dir / "report.xml";
  perch_test::write_file(file, r.out);
  const auto lint =
      perch_test::run_process({.args = {"--noout", file.string()}, .program = PERCH_XMLLINT});
  EXPECT_EQ(lint.exit_code, 0) << lint.summary() << "\n" << r.out;
#else
  GTEST_SKIP() << "xmllint not found";
#endif
}

TEST(Harness, ColourOnlyWhereAskedAndOnlyForConsoleFormats) {
  struct Case {
    std::vector<std::string> args;
    bool coloured;
  };
  const std::vector<Case> cases = {
      {{}, false},  // automatic, and the report does not go to a terminal
      {{"--color", "always"}, true},
      {{"--color", "always", "-q"}, true},
      {{"--color", "never"}, false},
      {{"--color", "always", "--format", "json"}, false},
      {{"--color", "always", "--format", "junit"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Ran r = run(kMixed, c.args);
    EXPECT_EQ(r.out.find("\x1b[") != std::string::npos, c.coloured);
  }
}

TEST(Harness, TerseReportMarksEachCheck) {
  const Ran r = run(kMixed, {"-q", "--test-threads", "1"});
  EXPECT_EQ(r.status, harness::kExitFailure);
  const auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), ".F.");
  EXPECT_TRUE(has_line(r.out, "2 passed, 1 failed")) << r.out;
  EXPECT_TRUE(has_line(r.out, "  assertion failed: 1 + 1 == 3: arithmetic")) << r.out;
}

// Eighty marks a line, the last line what is left.
TEST(Harness, ATerseLineHoldsEightyMarks) {
  std::vector<std::string> names;
  for (int i = 0; i < 2 * 80 + 10; ++i) names.push_back(fmt::format("many::tests::c{:03}", i));
  std::vector<CheckDescriptor> checks;
  for (const std::string& name : names) {
    checks.push_back(harness::defined_check(name, {"tests/harness/many", 1, 6},
                                            &harness::entry<&demo::tests::c_passes>));
  }
  checks[80].entry = &harness::entry<&demo::tests::stops_disk_full>;
  const Ran r = run(checks, {"-q", "--test-threads", "1"});
  EXPECT_EQ(r.status, harness::kExitFailure);
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], std::string(80, '.'));
  EXPECT_EQ(lines[1], "F" + std::string(79, '.'));
  EXPECT_EQ(lines[2], std::string(10, '.'));
  EXPECT_EQ(lines[3], "");
  EXPECT_TRUE(has_line(r.out, "169 passed, 1 failed")) << r.out;
}

TEST(Harness, ReportTimeAddsDurations) {
  for (const bool timed : {false, true}) {
    std::vector<std::string> args = {"--test-threads", "1"};
    if (timed) args.push_back("--report-time");
    const Ran r = run(kAllPass, args);
    for (const std::string& line : lines_of(r.out)) {
      if (!line.starts_with("ok ")) continue;
      EXPECT_EQ(line.find(" s") != std::string::npos && line.ends_with("]"), timed) << line;
    }
  }
}

// The start order of a one-thread run, as its JSON "started" events tell it.
std::vector<std::string> started_names(const std::string& out) {
  std::vector<std::string> names;
  for (const json& e : json_lines(out)) {
    if (e["type"] == "check" && e["event"] == "started") names.push_back(e["name"]);
  }
  return names;
}

std::vector<std::string> names_of(std::span<const CheckDescriptor> checks) {
  std::vector<std::string> names;
  for (const CheckDescriptor& c : checks) names.emplace_back(c.name);
  return names;
}

TEST(Harness, ShuffleWithASeedRepeatsItsOrderAndPrintsTheSeed) {
  const std::vector<std::string> json_one = {"--format", "json", "--test-threads", "1"};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), json_one.begin(), json_one.end());
    return run(kOrdered, args);
  };
  const auto in_registry_order = names_of(kOrdered);
  EXPECT_EQ(started_names(with({}).out), in_registry_order);

  const Ran first = with({"--seed", "7"});
  const auto order = started_names(first.out);
  EXPECT_NE(order, in_registry_order);
  EXPECT_TRUE(std::ranges::is_permutation(order, in_registry_order));
  EXPECT_EQ(started_names(with({"--seed", "7"}).out), order);
  EXPECT_NE(started_names(with({"--seed", "8"}).out), order);
  EXPECT_EQ(json_lines(first.out).front()["seed"], 7);

  // A shuffle without a seed prints the one it drew, and that seed repeats the order.
  const Ran drawn = run(kOrdered, {"--shuffle", "--test-threads", "1"});
  const std::string header = lines_of(drawn.out).at(0);
  const auto at = header.find("shuffled with --seed ");
  ASSERT_NE(at, std::string::npos) << header;
  const std::string seed = header.substr(at + std::string("shuffled with --seed ").size());
  const auto drawn_order = started_names(with({"--shuffle", "--seed", seed}).out);
  std::vector<std::string> pretty_order;
  for (const std::string& line : lines_of(drawn.out)) {
    if (line.starts_with("ok      ")) pretty_order.push_back(line.substr(8));
  }
  EXPECT_EQ(pretty_order, drawn_order);
}

// The shuffle reaches every order: of two checks, some seed starts the second first.
TEST(Harness, ASeedCanStartEitherOfTwoChecksFirst) {
  const std::span<const CheckDescriptor> two(kOrdered, 2);
  const std::vector<std::string> in_order = names_of(two);
  const std::vector<std::string> reversed(in_order.rbegin(), in_order.rend());
  std::set<std::vector<std::string>> seen;
  int seed = 0;
  for (; seed < 64 && seen.size() < 2; ++seed) {
    seen.insert(started_names(
        run(two, {"--seed", std::to_string(seed), "--format", "json", "--test-threads", "1"}).out));
  }
  EXPECT_EQ(seen, (std::set{in_order, reversed})) << "seeds 0 to " << seed - 1;
}

// Each round of --repeat is shuffled anew: no round repeats another's order or the registry's,
// and the same seed gives the same rounds again.
TEST(Harness, EachRoundOfARepeatedShuffleHasAnOrderOfItsOwn) {
  const auto in_registry_order = names_of(kOrdered);
  for (const std::string seed : {"7", "8", "12345"}) {
    SCOPED_TRACE("seed " + seed);
    const std::vector<std::string> args = {"--repeat", "3",    "--seed",         seed,
                                           "--format", "json", "--test-threads", "1"};
    const auto started = started_names(run(kOrdered, args).out);
    ASSERT_EQ(started.size(), 3 * in_registry_order.size());
    std::set<std::vector<std::string>> rounds;
    for (std::size_t round = 0; round < 3; ++round) {
      const std::vector<std::string> order(
          started.begin() + static_cast<std::ptrdiff_t>(round * in_registry_order.size()),
          started.begin() + static_cast<std::ptrdiff_t>((round + 1) * in_registry_order.size()));
      EXPECT_TRUE(std::ranges::is_permutation(order, in_registry_order));
      EXPECT_NE(order, in_registry_order) << "round " << round;
      rounds.insert(order);
    }
    EXPECT_EQ(rounds.size(), 3u) << testing::PrintToString(started);
    EXPECT_EQ(started_names(run(kOrdered, args).out), started);
  }
}

TEST(Harness, RepeatRunsEachCheckThatManyTimes) {
  // Checks that may run beside copies of themselves (they write no shared state).
  const CheckDescriptor checks[] = {
      PERCH_UNIT_CHECK(demo::tests::a_passes, "d", 1, 2),
      PERCH_UNIT_CHECK(demo::tests::c_passes, "d", 1, 2),
      PERCH_UNIT_CHECK(demo::tests::stops_disk_full, "d", 1, 2),
  };
  const Ran r = run(checks, {"--repeat", "3", "--format", "json", "--test-threads", "2"});
  EXPECT_EQ(r.status, harness::kExitFailure);
  const auto events = json_lines(r.out);
  for (const CheckDescriptor& c : checks) {
    EXPECT_EQ(std::ranges::count_if(events,
                                    [&](const json& e) {
                                      return e["event"] == "started" &&
                                             e.value("name", "") == c.name;
                                    }),
              3)
        << c.name;
  }
  EXPECT_EQ(events.back()["passed"], 6);
  EXPECT_EQ(events.back()["failed"], 3);
  EXPECT_EQ(events.front()["repeat"], 3);
}

TEST(Harness, FailFastStartsNoCheckAfterAFailure) {
  const Ran r = run(kMixed, {"--fail-fast", "--test-threads", "1"});
  EXPECT_EQ(r.status, harness::kExitFailure);
  EXPECT_TRUE(has_line(r.out, "ok      demo::tests::a_passes")) << r.out;
  EXPECT_TRUE(has_line(r.out, "FAILED  demo::tests::b_fails_eq")) << r.out;
  EXPECT_EQ(occurrences(r.out, "c_passes"), 0u) << r.out;
  EXPECT_TRUE(has_line(r.out, "1 passed, 1 failed")) << r.out;

  const Ran all = run(kMixed, {"--test-threads", "1"});
  EXPECT_TRUE(has_line(all.out, "ok      demo::tests::c_passes")) << all.out;
}

TEST(Harness, NumbersOnTheCommandLineAreDecimal) {
  struct Case {
    std::vector<std::string> args;
    std::string header_part;  // empty: refused
  };
  const std::vector<Case> cases = {
      {{"--test-threads", "07"}, "running on 7 threads"},
      {{"--test-threads", "08"}, "running on 8 threads"},
      {{"--test-threads", "010"}, "running on 8 threads"},  // eight checks
      {{"--test-threads", "3"}, "running on 3 threads"},
      {{"--test-threads", "0x3"}, ""},
      {{"--test-threads", "+3"}, ""},
      {{"--repeat", "02"}, "each 2 times"},
      {{"--repeat", "0"}, ""},
      {{"--seed", "010"}, "shuffled with --seed 10"},
      {{"--seed", "-1"}, ""},
      {{"--timeout", "010"}, "8 of 8 checks"},
      {{"--timeout", "1.5"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Ran r = run(kOrdered, c.args);
    if (c.header_part.empty()) {
      EXPECT_EQ(r.status, harness::kExitFailure);
      EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
      EXPECT_EQ(r.out, "");
      continue;
    }
    EXPECT_EQ(r.status, harness::kExitSuccess) << r.err;
    EXPECT_NE(lines_of(r.out).at(0).find(c.header_part), std::string::npos) << r.out;
  }
}

TEST(Harness, ReportFilesAreWrittenBesideTheConsoleReport) {
  const perch_test::TempDir dir;
  const auto json_file = dir / "events.json";
  const auto junit_file = dir / "report.xml";
  const auto terse_file = dir / "marks.txt";
  const Ran r =
      run(kMixed, {"--test-threads", "1", "--report", "json:" + json_file.string(), "--report",
                   "junit:" + junit_file.string(), "--report", "terse:" + terse_file.string()});
  EXPECT_EQ(r.status, harness::kExitFailure);
  EXPECT_TRUE(has_line(r.out, "FAILED  demo::tests::b_fails_eq")) << r.out;
  const auto events = json_lines(perch_test::read_file(json_file));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["failed"], 1);
  EXPECT_EQ(perch_test::lines_of(perch_test::read_file(terse_file)).at(0), ".F.");
  const std::string junit = perch_test::read_file(junit_file);
  EXPECT_NE(junit.find("<testsuites tests=\"3\" failures=\"1\" errors=\"0\""), std::string::npos)
      << junit;
  EXPECT_EQ(junit.find("\x1b["), std::string::npos);
}

// A report file that held more than the new report is emptied first: afterwards it holds the
// new report and nothing of what was there, in every format (the same run's console report
// shows what that is).
TEST(Harness, AReportFileHoldsExactlyTheNewReportWhateverItHeldBefore) {
  const perch_test::TempDir dir;
  for (const std::string format : {"pretty", "terse", "json", "junit"}) {
    SCOPED_TRACE(format);
    const auto file = dir / (format + ".report");
    perch_test::write_file(file, std::string(std::size_t{64} * 1024, 'Z') + "\n");
    const Ran r = run(kMixed, {"--format", format, "--test-threads", "1", "--report",
                               format + ":" + file.string()});
    EXPECT_EQ(r.status, harness::kExitFailure);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(perch_test::read_file(file), r.out);
  }
}

TEST(Harness, AReportFileThatCannotBeMadeRunsNothing) {
  const perch_test::TempDir dir;
  for (const std::string& report :
       {"junit:" + (dir / "no-such-dir" / "r.xml").string(), "junit:" + dir.path().string()}) {
    SCOPED_TRACE(report);
    const Ran r = run(kMixed, {"--report", report});
    EXPECT_EQ(r.status, harness::kExitFailure);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("cannot write the report file"), std::string::npos) << r.err;
  }
  for (const std::string report : {"junit", "xml:r.xml", "junit:", ":r.xml"}) {
    SCOPED_TRACE(report);
    const Ran r = run(kMixed, {"--report", report});
    EXPECT_EQ(r.status, harness::kExitFailure);
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  }
}

TEST(Harness, JunitCountsIgnoredChecksAndKeepsSkippedOffTheTopElement) {
  const CheckDescriptor checks[] = {
      PERCH_UNIT_CHECK(demo::tests::a_passes, "d", 1, 2),
      PERCH_UNIT_CHECK(demo::tests::b_fails_eq, "d", 1, 2),
      ignored(PERCH_UNIT_CHECK(demo::tests::c_passes, "d", 1, 2), "later"),
      PERCH_UNIT_CHECK(demo::tests::throws_runtime, "d", 1, 2),
      PERCH_UNIT_CHECK(demo::tests::try_environment_error, "d", 1, 2),
  };
  const Ran r = run(checks, {"--format", "junit"});
  EXPECT_EQ(r.status, harness::kExitFailure);
  EXPECT_NE(r.out.find("<testsuites tests=\"5\" failures=\"1\" errors=\"2\" time="),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("tests=\"5\" failures=\"1\" errors=\"2\" skipped=\"1\""), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("<error message=\"the check stopped with an exception of type "
                       "std::runtime_error: boom\" type=\"std::runtime_error\">"),
            std::string::npos)
      << r.out;
  // A required step whose error blames the place is the environment's error, not a failure.
  EXPECT_NE(r.out.find("<error message=\"an error was found where success was required: no room "
                       "at /nowhere\" type=\"environment\">"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(occurrences(r.out, "<testcase "), 5u) << r.out;

  const perch_test::TempDir dir;
  const auto file = dir / "report.xml";
  std::ofstream(file) << r.out;
  const auto junit = perch_test::junitparser_reads(file);
  if (!junit) {
    if (perch_test::junit_reading_left_out()) return;
    GTEST_SKIP() << perch_test::kNoJunitparser;
  }
  EXPECT_EQ((*junit)["suites"][0]["tests"], 5);
  EXPECT_EQ((*junit)["suites"][0]["skipped"], 1);
  EXPECT_EQ((*junit)["errors"], 2);
  EXPECT_EQ((*junit)["failures"], 1);
}

TEST(Harness, HelpSaysEachSkipAndReportTakesOne) {
  const Ran help = run(kMixed, {"--help"});
  EXPECT_NE(help.out.find("--skip PATTERN "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--report FORMAT:PATH "), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("PATTERN ..."), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("PATH ..."), std::string::npos) << help.out;
}

}  // namespace

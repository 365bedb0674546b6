// SPDX-License-Identifier: Apache-2.0
// The spool and relocation self-checks can fail: each one, run against a library broken in the
// way it is there to catch, stops with its own message; with nothing broken, each passes.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/spool_checks.hpp"
#include "harness/assert.hpp"
#include "live/start_checks.hpp"
#include "selfcheck/broken/seam.hpp"

namespace {

using broken::Fault;
namespace spool_checks = common::spool::tests;
namespace start_checks = live::start::tests;

struct Case {
  const char* check_name;
  void (*check)();
  Fault fault;
  std::vector<std::string> message_parts;  // the stop message contains each
};

// How a check ended under `fault`: nullopt when it passed, else its stop message.
std::optional<std::string> run_under(Fault fault, void (*check)()) {
  broken::fault() = fault;
  std::optional<std::string> stop;
  try {
    check();
  } catch (const harness::CheckFailure& failure) {
    stop = failure.message;
  }
  broken::fault() = Fault::none;
  return stop;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"test_schema_migration_idempotent",
       spool_checks::test_schema_migration_idempotent,
       Fault::open_fails_when_the_file_exists,
       {"an error was found where success was required", "open_spool"}},
      {"test_pending_count_excludes_delivered",
       spool_checks::test_pending_count_excludes_delivered,
       Fault::pending_count_counts_delivered,
       {"left: 3", "right: 2"}},
      {"test_peek_all_returns_undelivered",
       spool_checks::test_peek_all_returns_undelivered,
       Fault::peek_all_newest_first,
       {"pending.at(0).from_id == \"alice\"", "left: \"bob\""}},
      {"test_peek_all_is_nondestructive",
       spool_checks::test_peek_all_is_nondestructive,
       Fault::peek_all_marks_delivered,
       {"first.size() == second.size()", "left: 1", "right: 0"}},
      {"test_mark_delivered_excludes_from_peek",
       spool_checks::test_mark_delivered_excludes_from_peek,
       Fault::mark_delivered_marks_nothing,
       {"after.size() == 1u", "left: 2"}},
      {"test_mark_delivered_empty_noop",
       spool_checks::test_mark_delivered_empty_noop,
       Fault::mark_delivered_empty_marks_all,
       {"pending.size() == 1u", "left: 0"}},
      {"test_drain_all_marks_delivered_not_delete (deleted)",
       spool_checks::test_drain_all_marks_delivered_not_delete,
       Fault::drain_all_deletes,
       {"rows should be retained, not deleted", "left: 0"}},
      {"test_drain_all_marks_delivered_not_delete (not marked)",
       spool_checks::test_drain_all_marks_delivered_not_delete,
       Fault::drain_all_marks_nothing,
       {"all rows should be marked delivered", "left: 0"}},
      {"test_drain_all_skips_already_delivered",
       spool_checks::test_drain_all_skips_already_delivered,
       Fault::drain_all_takes_delivered_again,
       {"already-delivered messages should be skipped", "left: 2"}},
      {"test_drain_one_marks_delivered",
       spool_checks::test_drain_one_marks_delivered,
       Fault::drain_one_marks_nothing,
       {"delivered == (std::vector<std::int64_t>{1, 0})", "left: [0, 0]", "right: [1, 0]"}},
      {"test_relocate_log_file (nothing copied)",
       start_checks::test_relocate_log_file,
       Fault::relocate_copies_nothing,
       {"destination file should exist"}},
      {"test_relocate_log_file (source kept)",
       start_checks::test_relocate_log_file,
       Fault::relocate_keeps_the_source,
       {"emptied == \"\"", "left: \"test log content\\nline two\\n\""}},
      {"test_relocate_log_file_missing_source",
       start_checks::test_relocate_log_file_missing_source,
       Fault::relocate_makes_a_missing_source,
       {"destination should not be created for missing source"}},
  };
  return all;
}

TEST(BrokenLibrary, EachSpoolAndRelocationCheckFailsWithItsMessage) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.check_name);
    const auto stop = run_under(c.fault, c.check);
    ASSERT_TRUE(stop.has_value()) << "passed against a broken library";
    for (const std::string& part : c.message_parts) {
      EXPECT_NE(stop->find(part), std::string::npos) << *stop;
    }
  }
}

TEST(BrokenLibrary, WithNothingBrokenEveryCheckPasses) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.check_name);
    const auto stop = run_under(Fault::none, c.check);
    EXPECT_FALSE(stop.has_value()) << *stop;
  }
}

}  // namespace

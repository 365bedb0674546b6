// The registry of perch-selfcheck: every self-check of the library, as the harness sees it.
#pragma once

#include <algorithm>
#include <array>

#include "common/spool_checks.hpp"
#include "harness/check.hpp"
#include "live/start_checks.hpp"
#include "trel/resume_checks.hpp"

namespace perch {

// Sorted by name in byte order; the harness starts checks in this order. Each position is
// where the check's function name stands in its source file (a project test holds them to it).
inline constexpr auto kRegistry = std::to_array<harness::CheckDescriptor>({
    PERCH_UNIT_CHECK(common::spool::tests::test_drain_all_marks_delivered_not_delete,
                     "src/common/spool_checks.cpp", 102, 6),
    PERCH_UNIT_CHECK(common::spool::tests::test_drain_all_skips_already_delivered,
                     "src/common/spool_checks.cpp", 127, 6),
    PERCH_UNIT_CHECK(common::spool::tests::test_drain_one_marks_delivered,
                     "src/common/spool_checks.cpp", 113, 6),
    PERCH_UNIT_CHECK(common::spool::tests::test_mark_delivered_empty_noop,
                     "src/common/spool_checks.cpp", 95, 6),
    PERCH_UNIT_CHECK(common::spool::tests::test_mark_delivered_excludes_from_peek,
                     "src/common/spool_checks.cpp", 84, 6),
    PERCH_UNIT_CHECK(common::spool::tests::test_peek_all_is_nondestructive,
                     "src/common/spool_checks.cpp", 75, 6),
    PERCH_UNIT_CHECK(common::spool::tests::test_peek_all_returns_undelivered,
                     "src/common/spool_checks.cpp", 64, 6),
    PERCH_UNIT_CHECK(common::spool::tests::test_pending_count_excludes_delivered,
                     "src/common/spool_checks.cpp", 49, 6),
    PERCH_UNIT_CHECK(common::spool::tests::test_schema_migration_idempotent,
                     "src/common/spool_checks.cpp", 32, 6),
    PERCH_UNIT_CHECK(live::start::tests::test_relocate_log_file, "src/live/start_checks.cpp", 65,
                     6),
    PERCH_UNIT_CHECK(live::start::tests::test_relocate_log_file_missing_source,
                     "src/live/start_checks.cpp", 82, 6),
    PERCH_UNIT_CHECK(trel::resume::tests::is_worker_perch_false_cases, "src/trel/resume_checks.cpp",
                     42, 6),
    PERCH_UNIT_CHECK(trel::resume::tests::is_worker_perch_true_cases, "src/trel/resume_checks.cpp",
                     40, 6),
});

static_assert(std::ranges::is_sorted(kRegistry, {}, &harness::CheckDescriptor::name),
              "the registry must be sorted by name");
static_assert(std::ranges::adjacent_find(kRegistry, {}, &harness::CheckDescriptor::name) ==
                  kRegistry.end(),
              "check names must be unique");

}  // namespace perch

// SPDX-License-Identifier: Apache-2.0
// The registry of perch-selfcheck: every self-check of the library, as the harness sees it.
#pragma once

#include <array>

#include "common/spool_checks.hpp"
#include "harness/check.hpp"
#include "live/start_checks.hpp"
#include "trel/resume_checks.hpp"

namespace perch {

// Sorted by name in byte order; the harness starts checks in this order and refuses a registry
// out of it. Each check's position is taken where PERCH_CHECK defines it.
inline const auto kRegistry = std::to_array<harness::CheckDescriptor>({
    PERCH_DEFINED_CHECK(common::spool::tests::test_drain_all_marks_delivered_not_delete),
    PERCH_DEFINED_CHECK(common::spool::tests::test_drain_all_skips_already_delivered),
    PERCH_DEFINED_CHECK(common::spool::tests::test_drain_one_marks_delivered),
    PERCH_DEFINED_CHECK(common::spool::tests::test_mark_delivered_empty_noop),
    PERCH_DEFINED_CHECK(common::spool::tests::test_mark_delivered_excludes_from_peek),
    PERCH_DEFINED_CHECK(common::spool::tests::test_peek_all_is_nondestructive),
    PERCH_DEFINED_CHECK(common::spool::tests::test_peek_all_returns_undelivered),
    PERCH_DEFINED_CHECK(common::spool::tests::test_pending_count_excludes_delivered),
    PERCH_DEFINED_CHECK(common::spool::tests::test_schema_migration_idempotent),
    PERCH_DEFINED_CHECK(live::start::tests::test_relocate_log_file),
    PERCH_DEFINED_CHECK(live::start::tests::test_relocate_log_file_missing_source),
    PERCH_DEFINED_CHECK(trel::resume::tests::is_worker_perch_false_cases),
    PERCH_DEFINED_CHECK(trel::resume::tests::is_worker_perch_true_cases),
});

}  // namespace perch

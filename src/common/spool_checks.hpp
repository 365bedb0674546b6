// SPDX-License-Identifier: Apache-2.0
// The spool's self-checks, run by perch-selfcheck. Each works in a spool of its own.
#pragma once

#include "harness/check.hpp"

namespace common::spool::tests {

PERCH_DECLARE_CHECK(test_drain_all_marks_delivered_not_delete);
PERCH_DECLARE_CHECK(test_drain_all_skips_already_delivered);
PERCH_DECLARE_CHECK(test_drain_one_marks_delivered);
PERCH_DECLARE_CHECK(test_mark_delivered_empty_noop);
PERCH_DECLARE_CHECK(test_mark_delivered_excludes_from_peek);
PERCH_DECLARE_CHECK(test_peek_all_is_nondestructive);
PERCH_DECLARE_CHECK(test_peek_all_returns_undelivered);
PERCH_DECLARE_CHECK(test_pending_count_excludes_delivered);
PERCH_DECLARE_CHECK(test_schema_migration_idempotent);

}  // namespace common::spool::tests

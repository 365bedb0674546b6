// The spool's self-checks, run by perch-selfcheck. Each works in a spool of its own.
#pragma once

namespace common::spool::tests {

void test_drain_all_marks_delivered_not_delete();
void test_drain_all_skips_already_delivered();
void test_drain_one_marks_delivered();
void test_mark_delivered_empty_noop();
void test_mark_delivered_excludes_from_peek();
void test_peek_all_is_nondestructive();
void test_peek_all_returns_undelivered();
void test_pending_count_excludes_delivered();
void test_schema_migration_idempotent();

}  // namespace common::spool::tests

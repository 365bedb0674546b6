// SPDX-License-Identifier: Apache-2.0
// The server's tables: one set for every perch, made and versioned by the library. Keys lead
// with the perch, and undelivered and delivered messages live in tables of their own, so that a
// claim reads one perch's undelivered rows and never walks the delivered history.
//
// perch_pending holds each message until it is delivered, with the lease columns a spool file
// keeps in message_states:
//   state     0 available, 1 leased, 2 delayed, 3 parked
//   due_at    Unix milliseconds: when a lease ends (1), when a delay passes (2), when it was
//             parked (3); 0 otherwise
//   on_due    the state a leased or delayed row takes once due_at has passed: 0, or 3 when that
//             lease was the message's last attempt
//   attempts  leases since it was sent or requeued
//   leases    every lease it ever had: the second half of a lease token
//   holder    the lease that may still ack, release or extend it (0: none)
// A delivered message moves to perch_delivered in the transaction that delivers it, with
// delivered_at (Unix milliseconds) added. Headers stay in perch_headers whichever table holds
// their message. created_at is Unix seconds, as on a spool file, and a message with a time to
// live (ttl_seconds > 0) has expired once created_at + ttl_seconds is before the time judged at;
// both tables index that sum for such rows, so a purge costs what expires.
//
// Ids come from one sequence: strictly increasing per perch (and across perches) and never
// reused, with gaps where a send rolled back. perch_perches lists every perch that has a spool,
// so that a missing one can be refused and a Watcher can find them all.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace common::spool::server::schema {

// The layout this library reads and writes. A server holding a higher one is refused
// (UnsupportedSchema) before anything is read or written.
inline constexpr std::int64_t kVersion = 1;

// Run in one transaction, under an advisory lock, by the first open that finds no tables.
inline constexpr std::array<std::string_view, 10> kCreate = {
    "CREATE TABLE IF NOT EXISTS perch_schema (version bigint NOT NULL)",
    "CREATE SEQUENCE IF NOT EXISTS perch_message_id AS bigint",
    "CREATE TABLE IF NOT EXISTS perch_perches (perch text PRIMARY KEY, created_at bigint NOT "
    "NULL)",
    "CREATE TABLE IF NOT EXISTS perch_pending (\n"
    "    perch text NOT NULL,\n"
    "    id bigint NOT NULL,\n"
    "    from_id text NOT NULL,\n"
    "    body text NOT NULL,\n"
    "    created_at bigint NOT NULL,\n"
    "    ttl_seconds bigint NOT NULL DEFAULT 0,\n"
    "    state smallint NOT NULL DEFAULT 0,\n"
    "    due_at bigint NOT NULL DEFAULT 0,\n"
    "    on_due smallint NOT NULL DEFAULT 0,\n"
    "    attempts bigint NOT NULL DEFAULT 0,\n"
    "    leases bigint NOT NULL DEFAULT 0,\n"
    "    holder bigint NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (perch, id)\n"
    ")",
    // A claim reads the available rows of its perch alone, in id order.
    "CREATE INDEX IF NOT EXISTS perch_pending_available ON perch_pending (perch, id) WHERE state "
    "= 0",
    // Leases that run out and delays that pass.
    "CREATE INDEX IF NOT EXISTS perch_pending_due ON perch_pending (perch, due_at) WHERE state IN "
    "(1, 2)",
    "CREATE INDEX IF NOT EXISTS perch_pending_expiry ON perch_pending (perch, (created_at + "
    "ttl_seconds)) WHERE ttl_seconds > 0",
    "CREATE TABLE IF NOT EXISTS perch_delivered (\n"
    "    perch text NOT NULL,\n"
    "    id bigint NOT NULL,\n"
    "    from_id text NOT NULL,\n"
    "    body text NOT NULL,\n"
    "    created_at bigint NOT NULL,\n"
    "    ttl_seconds bigint NOT NULL DEFAULT 0,\n"
    "    delivered_at bigint NOT NULL,\n"
    "    PRIMARY KEY (perch, id)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS perch_delivered_expiry ON perch_delivered (perch, (created_at + "
    "ttl_seconds)) WHERE ttl_seconds > 0",
    "CREATE TABLE IF NOT EXISTS perch_headers (perch text NOT NULL, id bigint NOT NULL, key text "
    "NOT NULL, value text NOT NULL, PRIMARY KEY (perch, id, key))",
};

// The one channel every send notifies after its commit, with the perch as payload.
inline constexpr std::string_view kChannel = "perch_spool";

}  // namespace common::spool::server::schema

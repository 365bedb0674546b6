// SPDX-License-Identifier: Apache-2.0
// The SQL of leases, acknowledgements, dead letters and states on a server, on the lease columns
// of perch_pending (schema.hpp tells what each holds). $1 is always the perch.
//
// Every time judged is the client's, passed in: Unix milliseconds for leases and delays, Unix
// seconds for expiry, so a Spool judges by its own clock (SpoolOptions::clock) as it does on a
// spool file, never by the server's now().
//
// Leases that ran out and delays that passed are settled by the lease (or take, or drain) that
// finds them, with statements.hpp's kPurgeAndSettle, as a spool file's writes settle them; every
// other statement judges them at the time given, so a look or a requeue needs no write and no
// lock of rows nobody asked for. An ack moves its rows with mark_delivered's statement
// (statements.hpp's kMarkDelivered).
#pragma once

#include "common/server/pq.hpp"

namespace common::spool::server::statements {

// A message's state as judged at $3 (Unix ms): a lease past its end or a delay passed counts as
// its on_due state (available, or parked when that lease was the last attempt).
#define PERCH_LEASE_STATE \
  "CASE WHEN state IN (1, 2) AND due_at <= $3::bigint THEN on_due ELSE state END"
// Not expired at $2 (Unix seconds), as a spool file's reads judge it.
#define PERCH_LEASE_LIVE "(ttl_seconds <= 0 OR created_at + ttl_seconds >= $2::bigint)"
// The rows of a look at messages `m` (id, from_id, body, created_at, k, due_at, attempts),
// oldest first, each followed by its headers (part 1: id, 1, key, value). Rows are found by
// their keys (ANY of an array), so no other perch's are read and filtered out.
#define PERCH_LEASE_WITH_HEADERS                                                                   \
  " SELECT id, 0 AS part, from_id, body, created_at, k, due_at, attempts FROM m UNION ALL SELECT " \
  "h.id, 1, h.key, h.value, NULL, NULL, NULL, NULL FROM perch_headers h WHERE h.perch = $1::text " \
  "AND h.id = ANY (ARRAY(SELECT id FROM m)) ORDER BY 1, 2"

// The one claim of a lease and of a take, after kPurgeAndSettle: leases up to $3 available,
// unexpired (at $2, Unix seconds) messages, oldest first, until $4 (Unix ms), the last allowed
// attempt when attempts reach $5 (0 or less: none is). Rows another reader is claiming are
// skipped, not waited for. Gives each leased message (id, 0, from_id, body, created_at, attempt,
// lease) followed by its headers (id, 1, key, value), in the same round trip. The selection reads
// the available index alone, and the update and the headers find their rows by key, whatever the
// perch's history or the other perches hold.
inline constexpr Statement kLease{
    "perch_lease",
    "WITH claimed AS MATERIALIZED (SELECT id FROM perch_pending WHERE perch = $1::text AND state = "
    "0 AND " PERCH_LEASE_LIVE
    " ORDER BY id LIMIT $3::bigint FOR UPDATE SKIP LOCKED), leased AS (UPDATE perch_pending p SET "
    "state = 1, due_at = $4::bigint, on_due = CASE WHEN $5::bigint > 0 AND p.attempts + 1 >= "
    "$5::bigint THEN 3 ELSE 0 END, attempts = p.attempts + 1, leases = p.leases + 1, holder = "
    "p.leases + 1 WHERE p.perch = $1::text AND p.id = ANY (ARRAY(SELECT id FROM claimed)) "
    "RETURNING p.id, p.from_id, p.body, p.created_at, p.attempts, p.leases) SELECT id, 0 AS part, "
    "from_id, body, created_at, attempts, leases FROM leased UNION ALL SELECT h.id, 1, h.key, "
    "h.value, NULL, NULL, NULL FROM perch_headers h WHERE h.perch = $1::text AND h.id = ANY "
    "(ARRAY(SELECT id FROM leased)) ORDER BY 1, 2"};

// What ack, release and extend check their tokens against: for each distinct id of $2, its
// leases and holder (NULL: no undelivered message has it), its row locked until the caller's
// transaction ends. Locked in id order, so two calls on the same messages cannot deadlock, and
// waited for rather than skipped: an ack must not miss its row.
inline constexpr Statement kLeaseOf{
    "perch_lease_of",
    "WITH locked AS MATERIALIZED (SELECT id, leases, holder FROM perch_pending WHERE perch = "
    "$1::text AND id = ANY ($2::bigint[]) ORDER BY id FOR UPDATE) SELECT t.id, l.leases, "
    "l.holder FROM (SELECT DISTINCT unnest($2::bigint[]) AS id) t LEFT JOIN locked l ON l.id = "
    "t.id"};
// Which of the ids $2 were delivered; asked after kLeaseOf's locks, so an ack that committed
// while this one waited is seen.
inline constexpr Statement kDeliveredOf{
    "perch_lease_delivered_of",
    "SELECT id FROM perch_delivered WHERE perch = $1::text AND id = ANY ($2::bigint[])"};

// Gives $2 back at $4 (Unix ms): parked when that lease was the last attempt, else delayed until
// $3, or available at once when $3 is 0.
inline constexpr Statement kRelease{
    "perch_lease_release",
    "UPDATE perch_pending SET state = CASE WHEN on_due = 3 THEN 3 WHEN $3::bigint > 0 THEN 2 ELSE "
    "0 END, due_at = CASE WHEN on_due = 3 THEN $4::bigint WHEN $3::bigint > 0 THEN $3::bigint "
    "ELSE 0 END, on_due = 0, holder = 0 WHERE perch = $1::text AND id = ANY ($2::bigint[])"};
// Renews the leases of $2 until $3, also one that ran out and nobody leased again since.
inline constexpr Statement kExtend{
    "perch_lease_extend",
    "UPDATE perch_pending SET state = 1, due_at = $3::bigint WHERE perch = $1::text AND id = ANY "
    "($2::bigint[])"};

// The parked messages among $2, as judged at $3 (Unix ms), available again with their attempts
// counted from zero; gives the ids it requeued.
inline constexpr Statement kRequeue{
    "perch_lease_requeue",
    "UPDATE perch_pending SET state = 0, due_at = 0, on_due = 0, attempts = 0, holder = 0 WHERE "
    "perch = $1::text AND id = ANY ($2::bigint[]) AND " PERCH_LEASE_STATE " = 3 RETURNING id"};

// Every undelivered message unexpired at $2 (Unix seconds), with its state at $3 (Unix ms).
inline constexpr Statement kStates{
    "perch_lease_states",
    "WITH m AS (SELECT id, from_id, body, created_at, " PERCH_LEASE_STATE
    " AS k, due_at, attempts FROM perch_pending WHERE perch = $1::text AND " PERCH_LEASE_LIVE
    ")" PERCH_LEASE_WITH_HEADERS};
// Up to $4 of them that are parked, oldest first.
inline constexpr Statement kParked{
    "perch_lease_parked",
    "WITH m AS (SELECT id, from_id, body, created_at, 3 AS k, due_at, attempts FROM perch_pending "
    "WHERE perch = $1::text AND " PERCH_LEASE_STATE " = 3 AND " PERCH_LEASE_LIVE
    " ORDER BY id LIMIT $4::bigint)" PERCH_LEASE_WITH_HEADERS};

#undef PERCH_LEASE_WITH_HEADERS
#undef PERCH_LEASE_LIVE
#undef PERCH_LEASE_STATE

}  // namespace common::spool::server::statements

// SPDX-License-Identifier: Apache-2.0
// The SQL of a server spool's opening, sends, drains, take, peeks, marks, counts, purge, stats
// and prune (the leases' own is in lease_statements.hpp, whose kLease also leases a take's batch).
// Each is prepared once per connection under its name. $1 is always the perch. Times: created_at
// and every `now` in seconds, due_at and delivered_at in milliseconds, as schema.hpp says.
//
// A message is available when its state is 0, or when it is leased or delayed (1, 2) and due
// with on_due 0: a lease that ran out or a delay that passed and was not settled yet. Writes
// that hand messages out settle such rows first (kPurgeAndSettle), so their claim reads the
// available index alone; reads judge them in place, as a spool file's reads do.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/server/pq.hpp"

namespace common::spool::server::statements {

// Taken by the first open that finds no tables, inside the transaction that makes them, so two
// first opens make one set ("perch" in ASCII).
inline constexpr std::int64_t kSchemaLockKey = 0x7065726368;

// The schema's version and whether the perch is there, in one look; fails (undefined table) on
// a server that has no tables yet. Run once per open, so sent whole with the perch quoted in
// place of {} (one round trip, where a prepared statement would take two).
inline constexpr std::string_view kOpenCheck =
    "SELECT (SELECT max(version) FROM perch_schema), EXISTS (SELECT 1 FROM perch_perches WHERE "
    "perch = {})";
inline constexpr Statement kSchemaLock{"perch_schema_lock", "SELECT pg_advisory_xact_lock($1)"};
// Under the lock: whether perch_schema is there, then its version. Read from the catalog by
// the statement's own snapshot: a name looked up before the lock was taken may still be
// remembered as missing.
inline constexpr Statement kSchemaThere{
    "perch_schema_there",
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
    "c.relnamespace WHERE c.relname = 'perch_schema' AND n.nspname = current_schema())"};
inline constexpr Statement kSchemaVersion{"perch_schema_version",
                                          "SELECT max(version) FROM perch_schema"};
inline constexpr Statement kInsertVersion{"perch_insert_version",
                                          "INSERT INTO perch_schema (version) VALUES ($1)"};
// $2: created_at (Unix seconds).
inline constexpr Statement kAddPerch{
    "perch_add_perch",
    "INSERT INTO perch_perches (perch, created_at) VALUES ($1, $2) ON CONFLICT DO NOTHING"};

// One message: $2 from_id, $3 body, $4 created_at, $5 ttl_seconds, $6 state (0, or 2 when
// delayed), $7 due_at, $8 and $9 its header keys and values (empty arrays: none). Gives its id.
inline constexpr Statement kSend{
    "perch_send",
    "WITH m AS (INSERT INTO perch_pending (perch, id, from_id, body, created_at, ttl_seconds, "
    "state, due_at) VALUES ($1, nextval('perch_message_id'), $2, $3, $4, $5, $6, $7) RETURNING "
    "id), h AS (INSERT INTO perch_headers (perch, id, key, value) SELECT $1, m.id, h.key, h.value "
    "FROM m, unnest($8::text[], $9::text[]) AS h(key, value)) SELECT id FROM m"};

// A batch, one array element per message: $2 from_ids, $3 bodies, $4 ttl_seconds, $5 states, $6
// due_ats; $7 created_at for all; the headers flattened as $8 (the message's position, from 1),
// $9 keys, $10 values. The ids are drawn in the batch's order, and given in it.
inline constexpr Statement kSendMany{
    "perch_send_many",
    "WITH u AS (SELECT nextval('perch_message_id') AS id, u.ord, u.from_id, u.body, u.ttl, "
    "u.state, u.due FROM unnest($2::text[], $3::text[], $4::bigint[], $5::smallint[], "
    "$6::bigint[]) WITH ORDINALITY AS u(from_id, body, ttl, state, due, ord)), m AS (INSERT INTO "
    "perch_pending (perch, id, from_id, body, created_at, ttl_seconds, state, due_at) SELECT $1, "
    "id, from_id, body, $7, ttl, state, due FROM u), h AS (INSERT INTO perch_headers (perch, id, "
    "key, value) SELECT $1, u.id, h.key, h.value FROM unnest($8::bigint[], $9::text[], "
    "$10::text[]) AS h(ord, key, value) JOIN u ON u.ord = h.ord) SELECT id FROM u ORDER BY ord"};

// What every write that hands messages out (a drain, a take, a lease) and every purge does
// first, at $2 (Unix seconds) and $3 (Unix ms): deletes the expired messages of both tables with
// their headers, each table through its expiry index, and settles leases that ran out and delays
// that passed (each due row takes its on_due state; a parked one keeps its due_at as when it was
// parked) through the due index. A row that expired is deleted, not settled. Each part picks its
// rows with FOR UPDATE SKIP LOCKED and then finds them by key, so rows another transaction holds
// (a claim, an ack) are left to it or to the next call: this never waits on a row lock, and so
// never deadlocks with an ack that locks its rows in another order. Gives how many rows it
// deleted.
inline constexpr Statement kPurgeAndSettle{
    "perch_purge_and_settle",
    "WITH p AS (DELETE FROM perch_pending WHERE perch = $1 AND id = ANY (ARRAY(SELECT id FROM "
    "perch_pending WHERE perch = $1 AND ttl_seconds > 0 AND created_at + ttl_seconds < $2 FOR "
    "UPDATE SKIP LOCKED)) RETURNING id), d AS (DELETE FROM perch_delivered WHERE perch = $1 AND id "
    "= ANY (ARRAY(SELECT id FROM perch_delivered WHERE perch = $1 AND ttl_seconds > 0 AND "
    "created_at + ttl_seconds < $2 FOR UPDATE SKIP LOCKED)) RETURNING id), h AS (DELETE FROM "
    "perch_headers WHERE perch = $1 AND id = ANY (ARRAY(SELECT id FROM p UNION ALL SELECT id FROM "
    "d))), s AS (UPDATE perch_pending SET state = on_due, due_at = CASE WHEN on_due = 3 THEN "
    "due_at "
    "ELSE 0 END WHERE perch = $1 AND id = ANY (ARRAY(SELECT id FROM perch_pending WHERE perch = $1 "
    "AND state IN (1, 2) AND due_at <= $3 AND NOT (ttl_seconds > 0 AND created_at + ttl_seconds < "
    "$2) FOR UPDATE SKIP LOCKED))) SELECT (SELECT count(*) FROM p) + (SELECT count(*) FROM d)"};

// The claim of a drain, after kPurgeAndSettle: moves up to $2 available messages, oldest first,
// to perch_delivered (delivered at $3, Unix ms), skipping rows another transaction holds. The
// selection reads the available index alone, and the move finds each row by its key. Rows come
// back in no particular order.
inline constexpr Statement kClaim{
    "perch_claim",
    "WITH claimed AS (DELETE FROM perch_pending p WHERE p.perch = $1 AND p.id = ANY (ARRAY(SELECT "
    "id FROM perch_pending WHERE perch = $1 AND state = 0 ORDER BY id LIMIT $2 FOR UPDATE SKIP "
    "LOCKED)) RETURNING p.perch, p.id, p.from_id, p.body, p.created_at, p.ttl_seconds) INSERT "
    "INTO perch_delivered (perch, id, from_id, body, created_at, ttl_seconds, delivered_at) SELECT "
    "perch, id, from_id, body, created_at, ttl_seconds, $3 FROM claimed RETURNING id, from_id, "
    "body"};

// Moves the undelivered messages among $2 (a bigint[]) to perch_delivered, whatever their state
// (delivered at $3); gives the ids moved, in no particular order. Waits for a row another
// transaction holds, so a message being drained is not marked twice.
inline constexpr Statement kMarkDelivered{
    "perch_mark_delivered",
    "WITH moved AS (DELETE FROM perch_pending WHERE perch = $1 AND id = ANY ($2::bigint[]) "
    "RETURNING perch, id, from_id, body, created_at, ttl_seconds) INSERT INTO perch_delivered "
    "(perch, id, from_id, body, created_at, ttl_seconds, delivered_at) SELECT perch, id, from_id, "
    "body, created_at, ttl_seconds, $3 FROM moved RETURNING id"};

// What a take's handler did not accept goes back at once: the messages among $2 whose lease is
// still $3's (same positions) are available again as they were before the take, that attempt
// and that lease not counted (its token was never handed out, so its number may be given
// again). Only the holder is not restored: a lease that had run out can no longer be extended.
inline constexpr Statement kGiveBack{
    "perch_give_back",
    "UPDATE perch_pending p SET state = 0, due_at = 0, on_due = 0, holder = 0, attempts = "
    "greatest(p.attempts - 1, 0), leases = greatest(p.leases - 1, 0) FROM unnest($2::bigint[], "
    "$3::bigint[]) AS t(id, lease) WHERE p.perch = $1 AND p.id = t.id AND p.holder = t.lease AND "
    "p.state IN (0, 1)"};

// The available, unexpired messages at $2 (Unix seconds) and $3 (Unix ms), oldest first.
inline constexpr Statement kPeekAvailable{
    "perch_peek_available",
    "SELECT id, from_id, body, created_at FROM perch_pending WHERE perch = $1 AND (ttl_seconds <= "
    "0 OR created_at + ttl_seconds >= $2) AND (state = 0 OR (state IN (1, 2) AND due_at <= $3 AND "
    "on_due = 0)) ORDER BY id"};
inline constexpr Statement kCountAvailable{
    "perch_count_available",
    "SELECT count(*) FROM perch_pending WHERE perch = $1 AND (ttl_seconds <= 0 OR created_at + "
    "ttl_seconds >= $2) AND (state = 0 OR (state IN (1, 2) AND due_at <= $3 AND on_due = 0))"};

// A perch's figures at $2 (Unix seconds) and $3 (Unix ms), in one read: available, the oldest
// available's created_at, leased, delayed, parked, expired (both tables), delivered and not
// expired, and the bytes of its rows in the three tables. Walks the perch's rows once each.
inline constexpr Statement kStats{
    "perch_stats",
    "SELECT p.available, p.oldest, p.leased, p.delayed, p.parked, p.expired + d.expired, "
    "d.delivered, p.bytes + d.bytes + h.bytes FROM (SELECT count(*) FILTER (WHERE NOT e AND k = "
    "0) AS available, min(created_at) FILTER (WHERE NOT e AND k = 0) AS oldest, count(*) FILTER "
    "(WHERE NOT e AND k = 1) AS leased, count(*) FILTER (WHERE NOT e AND k = 2) AS delayed, "
    "count(*) FILTER (WHERE NOT e AND k = 3) AS parked, count(*) FILTER (WHERE e) AS expired, "
    "COALESCE(sum(bytes), 0) AS bytes FROM (SELECT created_at, ttl_seconds > 0 AND created_at + "
    "ttl_seconds < $2 AS e, CASE WHEN state IN (1, 2) AND due_at <= $3 THEN on_due ELSE state END "
    "AS k, pg_column_size(r.*) AS bytes FROM perch_pending r WHERE perch = $1) s) p, (SELECT "
    "count(*) FILTER (WHERE NOT (ttl_seconds > 0 AND created_at + ttl_seconds < $2)) AS "
    "delivered, count(*) FILTER (WHERE ttl_seconds > 0 AND created_at + ttl_seconds < $2) AS "
    "expired, COALESCE(sum(pg_column_size(r.*)), 0) AS bytes FROM perch_delivered r WHERE perch = "
    "$1) d, (SELECT COALESCE(sum(pg_column_size(r.*)), 0) AS bytes FROM perch_headers r WHERE "
    "perch = $1) h"};

// Deletes the delivered messages created before $2 (Unix seconds) with their headers; gives how
// many.
inline constexpr Statement kPruneDelivered{
    "perch_prune_delivered",
    "WITH gone AS (DELETE FROM perch_delivered WHERE perch = $1 AND created_at < $2 RETURNING "
    "id), h AS (DELETE FROM perch_headers WHERE perch = $1 AND id IN (SELECT id FROM gone)) "
    "SELECT count(*) FROM gone"};

}  // namespace common::spool::server::statements

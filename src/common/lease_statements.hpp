// SPDX-License-Identifier: Apache-2.0
// The SQL of leases, delays, dead letters and headers. It lives in tables beside `messages`,
// made on first use, so the table whose definition other readers rely on stays as it is: a row
// of `messages` without a row in `message_states` is simply available (or delivered), as it
// always was.
//
// message_states holds one row for each message that was leased, delayed or parked:
//   state     0 available, 1 leased, 2 delayed, 3 parked
//   due_at    Unix milliseconds: when a lease ends (1), when a delay passes (2), when it was
//             parked (3); 0 otherwise
//   on_due    the state a leased or delayed row takes once due_at has passed: 0, or 3 when that
//             lease was the message's last attempt
//   attempts  leases since it was sent or requeued
//   leases    every lease it ever had: the second half of a lease token
//   holder    the lease that may still ack, release or extend it (0: none)
// Leased and delayed rows are in the index by due_at, available ones in their own, parked ones
// in neither of those, so a lease reads what is due and what is available, never the history.
//
// spool_meta's "scanned_through" is the highest id below which every undelivered message has a
// row in message_states: leases read fresh messages only above it, so parked messages (which
// stay undelivered in `messages`) are never walked. Ids only grow (AUTOINCREMENT), so a new
// message is always above it.
#pragma once

#include <string_view>

namespace common::spool::statements {

constexpr std::string_view kCreateStates =
    "CREATE TABLE IF NOT EXISTS message_states (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    state INTEGER NOT NULL,\n"
    "    due_at INTEGER NOT NULL DEFAULT 0,\n"
    "    on_due INTEGER NOT NULL DEFAULT 0,\n"
    "    attempts INTEGER NOT NULL DEFAULT 0,\n"
    "    leases INTEGER NOT NULL DEFAULT 0,\n"
    "    holder INTEGER NOT NULL DEFAULT 0\n"
    ")";
constexpr std::string_view kIndexStatesAvailable =
    "CREATE INDEX IF NOT EXISTS message_states_available ON message_states (state) WHERE state = 0";
constexpr std::string_view kIndexStatesDue =
    "CREATE INDEX IF NOT EXISTS message_states_due ON message_states (due_at) WHERE state IN (1, "
    "2)";
constexpr std::string_view kIndexStatesParked =
    "CREATE INDEX IF NOT EXISTS message_states_parked ON message_states (state) WHERE state = 3";
constexpr std::string_view kCreateHeaders =
    "CREATE TABLE IF NOT EXISTS message_headers (id INTEGER NOT NULL, key TEXT NOT NULL, value "
    "TEXT NOT NULL, PRIMARY KEY (id, key)) WITHOUT ROWID";
constexpr std::string_view kCreateMeta =
    "CREATE TABLE IF NOT EXISTS spool_meta (name TEXT PRIMARY KEY, value INTEGER NOT NULL) "
    "WITHOUT ROWID";
constexpr std::string_view kMetaDefaults =
    "INSERT OR IGNORE INTO spool_meta (name, value) VALUES ('version', 1), ('scanned_through', 0)";

// Prepared, never run: whether the tables are there. Once they are, they stay.
constexpr std::string_view kProbeStates = "SELECT 1 FROM message_states";

constexpr std::string_view kScannedThrough =
    "SELECT value FROM spool_meta WHERE name = 'scanned_through'";
constexpr std::string_view kSetScannedThrough =
    "UPDATE spool_meta SET value = ?1 WHERE name = 'scanned_through' AND value < ?1";
constexpr std::string_view kHighestId = "SELECT COALESCE(MAX(id), 0) FROM messages";

// Leases run out and delays pass, at ?1: each due row takes its on_due state. Run first by every
// write that hands out or looks at leases, so what follows sees them as they are now.
constexpr std::string_view kSettleDue =
    "UPDATE message_states SET state = on_due, due_at = CASE WHEN on_due = 3 THEN due_at ELSE 0 "
    "END WHERE state IN (1, 2) AND due_at <= ?1";

// The available messages, oldest first, once kSettleDue has run: the fresh ones above
// scanned_through (?1) merged with those made available again, each with whether it is fresh,
// its attempts and its leases so far. Stepped only as far as needed.
constexpr std::string_view kSelectAvailable =
    "SELECT m.id, m.from_id, m.body, m.created_at, 1, 0, 0 FROM messages m WHERE m.delivered = 0 "
    "AND m.id > ?1 AND NOT EXISTS (SELECT 1 FROM message_states s WHERE s.id = m.id) "
    "UNION ALL "
    "SELECT s.id, m.from_id, m.body, m.created_at, 0, s.attempts, s.leases FROM message_states s "
    "CROSS JOIN messages m ON m.id = s.id WHERE s.state = 0 AND m.delivered = 0 "
    "ORDER BY 1";
// What a read sees as available beyond kSelectAvailable: rows due at ?1 that a write has not
// settled yet.
constexpr std::string_view kSelectDueAvailable =
    "SELECT s.id, m.from_id, m.body, m.created_at FROM message_states s CROSS JOIN messages m ON "
    "m.id = s.id WHERE s.state IN (1, 2) AND s.due_at <= ?1 AND s.on_due = 0 AND m.delivered = 0";
// The next time at which a lease runs out or a delay passes after ?1; NULL when none will.
constexpr std::string_view kNextDue =
    "SELECT MIN(due_at) FROM message_states WHERE state IN (1, 2) AND due_at > ?1";

// A message's state as a read at ?2 (Unix ms) judges it, and the undelivered, unexpired (at ?1,
// Unix seconds) messages it applies to. The one place that tells a state from the columns.
#define PERCH_STATES_AT                                                                        \
  "(SELECT m.id, m.from_id, m.body, m.created_at, CASE WHEN s.id IS NULL THEN 0 WHEN s.state " \
  "IN (1, 2) AND s.due_at <= ?2 THEN s.on_due ELSE s.state END AS k, s.due_at AS due_at, "     \
  "COALESCE(s.attempts, 0) AS attempts FROM messages m LEFT JOIN message_states s ON s.id = "  \
  "m.id WHERE m.delivered = 0 AND (m.ttl_seconds <= 0 OR m.created_at + m.ttl_seconds >= ?1))"

constexpr std::string_view kSelectStates =
    "SELECT id, from_id, body, created_at, k, due_at, attempts FROM " PERCH_STATES_AT
    " ORDER BY id";
constexpr std::string_view kSelectAvailableLive =
    "SELECT id, from_id, body, created_at FROM " PERCH_STATES_AT " WHERE k = 0 ORDER BY id";
constexpr std::string_view kCountAvailable = "SELECT COUNT(*) FROM " PERCH_STATES_AT " WHERE k = 0";
constexpr std::string_view kStatesStats =
    "SELECT COUNT(*) FILTER (WHERE k = 0), MIN(created_at) FILTER (WHERE k = 0), COUNT(*) FILTER "
    "(WHERE k = 1), COUNT(*) FILTER (WHERE k = 2), COUNT(*) FILTER (WHERE k = 3) "
    "FROM " PERCH_STATES_AT;
constexpr std::string_view kSelectParked =
    "SELECT id, from_id, body, created_at, k, due_at, attempts FROM " PERCH_STATES_AT
    " WHERE k = 3 ORDER BY id";
#undef PERCH_STATES_AT

// The statements on many messages take their ids as one JSON array of integers (?1), so that a
// batch of leases or acknowledgements is one statement, whatever its size.

// Leases ?1 until ?2, the last allowed attempt when attempts reach ?3 (0: none is).
constexpr std::string_view kLease =
    "INSERT INTO message_states (id, state, due_at, on_due, attempts, leases, holder) SELECT "
    "value, 1, ?2, CASE WHEN ?3 > 0 AND 1 >= ?3 THEN 3 ELSE 0 END, 1, 1, 1 FROM json_each(?1) "
    "WHERE true ON CONFLICT (id) DO UPDATE SET state = 1, due_at = ?2, on_due = CASE WHEN ?3 > 0 "
    "AND attempts + 1 >= ?3 THEN 3 ELSE 0 END, attempts = attempts + 1, leases = leases + 1, "
    "holder = leases + 1";

// What ack, release and extend check their tokens against, in the order given; a NULL
// delivered: the message is not there.
constexpr std::string_view kLeaseOf =
    "SELECT j.value, m.delivered, s.leases, s.holder FROM json_each(?1) j LEFT JOIN messages m ON "
    "m.id = j.value LEFT JOIN message_states s ON s.id = j.value";
// Gives ?1 back at ?3: parked when that lease was the last attempt, else delayed until ?2, or
// available at once when ?2 is 0.
constexpr std::string_view kRelease =
    "UPDATE message_states SET state = CASE WHEN on_due = 3 THEN 3 WHEN ?2 > 0 THEN 2 ELSE 0 END, "
    "due_at = CASE WHEN on_due = 3 THEN ?3 WHEN ?2 > 0 THEN ?2 ELSE 0 END, on_due = 0, holder = 0 "
    "WHERE id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kExtend =
    "UPDATE message_states SET state = 1, due_at = ?2 WHERE id IN (SELECT value FROM "
    "json_each(?1))";
constexpr std::string_view kAck =
    "UPDATE messages SET delivered = 1 WHERE id IN (SELECT value FROM json_each(?1))";
// A delivered message keeps no state: it is never handed out again.
constexpr std::string_view kForgetStates =
    "DELETE FROM message_states WHERE id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kRequeue =
    "UPDATE message_states SET state = 0, due_at = 0, on_due = 0, attempts = 0, holder = 0 WHERE "
    "id = ?1 AND state = 3 AND EXISTS (SELECT 1 FROM messages m WHERE m.id = ?1 AND m.delivered "
    "= 0)";
constexpr std::string_view kDelay =
    "INSERT INTO message_states (id, state, due_at) VALUES (?1, 2, ?2)";

constexpr std::string_view kInsertHeader =
    "INSERT INTO message_headers (id, key, value) VALUES (?1, ?2, ?3)";
constexpr std::string_view kAnyHeaders = "SELECT EXISTS (SELECT 1 FROM message_headers)";
constexpr std::string_view kSelectHeaders =
    "SELECT key, value FROM message_headers WHERE id = ?1 ORDER BY key";

// Before a purge at ?1 deletes expired messages, what is kept beside them; both go through the
// expiry index, so they cost what expires.
constexpr std::string_view kPurgeStates =
    "DELETE FROM message_states WHERE id IN (SELECT id FROM messages WHERE ttl_seconds > 0 AND "
    "created_at + ttl_seconds < ?1)";
constexpr std::string_view kPurgeHeaders =
    "DELETE FROM message_headers WHERE id IN (SELECT id FROM messages WHERE ttl_seconds > 0 AND "
    "created_at + ttl_seconds < ?1)";
// Before a prune of delivered messages created before ?1, their headers, and those of messages
// another reader purged; and the states of messages delivered or purged by readers that keep
// none. Each walks its table once, as the prune walks messages.
constexpr std::string_view kPruneHeaders =
    "DELETE FROM message_headers WHERE id IN (SELECT id FROM messages WHERE delivered <> 0 AND "
    "created_at < ?1) OR id NOT IN (SELECT id FROM messages)";
constexpr std::string_view kPruneStates =
    "DELETE FROM message_states WHERE NOT EXISTS (SELECT 1 FROM messages m WHERE m.id = "
    "message_states.id AND m.delivered = 0)";

}  // namespace common::spool::statements

// SPDX-License-Identifier: Apache-2.0
// The spool's SQL, word for word: the library runs these texts and nothing else, and the
// benchmarks' bare-engine floor runs the same ones.
#pragma once

#include <string_view>

namespace common::spool::statements {

// The table's definition; the engine keeps this text in the file, so it must not change.
constexpr std::string_view kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Spools written before delivery tracking lack `delivered`; on a current table the engine
// refuses this as a duplicate column, which is expected and ignored.
constexpr std::string_view kAddDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";

// What the pending reads and the purge look for, indexed so that their cost follows what is
// pending or expiring rather than the delivered history. Both are partial, so a delivered row
// that never expires (the bulk of an old spool) is in neither. Other readers and writers of the
// file need nothing of them: the table's definition is untouched, and any engine from 3.9 on
// keeps them up to date on its own.
constexpr std::string_view kIndexPending =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages (delivered) WHERE delivered = 0";
constexpr std::string_view kIndexExpiry =
    "CREATE INDEX IF NOT EXISTS messages_expiry ON messages (created_at + ttl_seconds) "
    "WHERE ttl_seconds > 0";

constexpr std::string_view kPurgeExpired =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";

constexpr std::string_view kCountPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + "
    "ttl_seconds >= ?1)";

// The engine's change counter: it moves when another connection commits to the file.
constexpr std::string_view kDataVersion = "PRAGMA data_version";

constexpr std::string_view kSelectOldest =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr std::string_view kSelectPending =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kSelectPeek =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
// The peek of a read-only spool, which cannot purge: expired rows are left out instead, by the
// rule pending_count counts with.
constexpr std::string_view kSelectPeekLive =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 "
    "OR created_at + ttl_seconds >= ?1) ORDER BY id ASC";
constexpr std::string_view kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
// A mark that changes a row only while it is not delivered, so that the changes tell which ids
// were. Like kMarkDelivered it applies no expiry, so marking reads no clock.
constexpr std::string_view kMarkPending =
    "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";

// A spool's figures at ?1 in one read. The pending count and the oldest pending message go
// through messages_pending and the expired count through messages_expiry, so they cost what is
// pending or expiring; the delivered count has no index to use (the bulk of an old spool is
// delivered rows) and walks the table. A delivered row that has expired counts as expired only,
// so the three counts add up to the rows in the file.
constexpr std::string_view kSelectStats =
    "SELECT "
    "(SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + "
    "ttl_seconds >= ?1)), "
    "(SELECT COUNT(*) FROM messages WHERE delivered <> 0 AND NOT (ttl_seconds > 0 AND created_at "
    "+ ttl_seconds < ?1)), "
    "(SELECT COUNT(*) FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1), "
    "(SELECT MIN(created_at) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR "
    "created_at + ttl_seconds >= ?1))";

// Delivered rows created before ?1. Neither partial index holds delivered rows, so this walks
// the table, once.
constexpr std::string_view kPruneDelivered =
    "DELETE FROM messages WHERE delivered <> 0 AND created_at < ?1";

constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)";

// Whether the table is there yet; a read-only spool cannot create it.
constexpr std::string_view kHasMessages =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'messages'";

// Whether a drain at ?1 would change anything: a pending row to hand out, or an expired one to
// delete. Asked first, with a read, so that a drain that finds nothing takes no write lock; each
// half goes through its partial index.
constexpr std::string_view kDrainHasWork =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 0) OR EXISTS (SELECT 1 FROM messages "
    "WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1)";
// Whether a purge at ?1 would delete anything.
constexpr std::string_view kAnyExpired =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < "
    "?1)";

constexpr std::string_view kBeginWrite = "BEGIN IMMEDIATE";
constexpr std::string_view kCommit = "COMMIT";

}  // namespace common::spool::statements

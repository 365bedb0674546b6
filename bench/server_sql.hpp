// SPDX-License-Identifier: Apache-2.0
// The statements the floor runs: those of the library's server home, so that the floor and the
// library run the same SQL. Until those exist, statements of the same shape stand in.
#pragma once

#include <string_view>

namespace bench::sql {

// Spool::open after connecting: the schema's version, then the perch made when missing.
inline constexpr std::string_view kSchemaVersion = "SELECT version FROM perch_schema";
inline constexpr std::string_view kMakePerch =
    "INSERT INTO perch_perches (perch, created_at) VALUES ($1, $2) ON CONFLICT (perch) DO NOTHING";

// A send: $1 perch, $2 from, $3 body, $4 created_at (s), $5 ttl (s).
inline constexpr std::string_view kSend =
    "INSERT INTO perch_pending (perch, id, from_id, body, created_at, ttl_seconds) "
    "VALUES ($1, nextval('perch_message_id'), $2, $3, $4, $5) RETURNING id";

// A claim of the oldest available message and its move to the delivered table: $1 perch,
// $2 now (s), $3 now (ms).
inline constexpr std::string_view kDrainOne =
    "WITH claimed AS (DELETE FROM perch_pending WHERE (perch, id) = (SELECT perch, id FROM "
    "perch_pending WHERE perch = $1 AND state = 0 AND (ttl_seconds = 0 OR created_at + "
    "ttl_seconds > $2) ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING perch, id, from_id, "
    "body, created_at, ttl_seconds) INSERT INTO perch_delivered (perch, id, from_id, body, "
    "created_at, ttl_seconds, delivered_at) SELECT perch, id, from_id, body, created_at, "
    "ttl_seconds, $3 FROM claimed RETURNING body";

// A lease of up to $2 available messages for $3 ms: $1 perch, $3 due_at (ms).
inline constexpr std::string_view kLease =
    "UPDATE perch_pending p SET state = 1, due_at = $3, attempts = p.attempts + 1, leases = "
    "p.leases + 1, holder = p.leases + 1 FROM (SELECT perch, id FROM perch_pending WHERE perch = "
    "$1 AND state = 0 ORDER BY id LIMIT $2 FOR UPDATE SKIP LOCKED) c WHERE p.perch = c.perch AND "
    "p.id = c.id RETURNING p.id, p.from_id, p.body, p.created_at, p.attempts, p.holder";

// The ack of leased messages: $1 perch, $2 ids, $3 leases (bigint[]), $4 now (ms).
inline constexpr std::string_view kAck =
    "WITH acked AS (DELETE FROM perch_pending p USING unnest($2::bigint[], $3::bigint[]) AS "
    "t(id, lease) WHERE p.perch = $1 AND p.id = t.id AND p.holder = t.lease AND p.state = 1 "
    "RETURNING p.perch, p.id, p.from_id, p.body, p.created_at, p.ttl_seconds) INSERT INTO "
    "perch_delivered (perch, id, from_id, body, created_at, ttl_seconds, delivered_at) SELECT "
    "perch, id, from_id, body, created_at, ttl_seconds, $4 FROM acked";

}  // namespace bench::sql

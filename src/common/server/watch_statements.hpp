// SPDX-License-Identifier: Apache-2.0
// The SQL of a Watcher's looks at a server's perches, word for word.
#pragma once

#include "common/server/pq.hpp"

namespace common::spool::server::statements {

// For each perch of $1 (text[]): whether it holds a message a take or a lease would hand out at
// $2 (Unix seconds, for expiry) and $3 (Unix ms): an available one, or one whose lease ran out
// or delay passed and that is not bound for parking; when its next lease ends or delay passes
// after $3 (NULL: none); and whether the server still lists it. One round trip for every perch
// a batch of notifications named, each half through its partial index.
inline constexpr Statement kWatchLook{
    "perch_watch_look",
    "SELECT p.perch, (EXISTS (SELECT 1 FROM perch_pending WHERE perch = p.perch AND state = 0 "
    "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= $2)) OR EXISTS (SELECT 1 FROM "
    "perch_pending WHERE perch = p.perch AND state IN (1, 2) AND due_at <= $3 AND on_due = 0 "
    "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= $2)))::int, (SELECT MIN(due_at) FROM "
    "perch_pending WHERE perch = p.perch AND state IN (1, 2) AND due_at > $3), EXISTS (SELECT 1 "
    "FROM perch_perches WHERE perch = p.perch)::int FROM unnest($1::text[]) AS p(perch)"};

}  // namespace common::spool::server::statements

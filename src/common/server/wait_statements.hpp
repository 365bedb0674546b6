// SPDX-License-Identifier: Apache-2.0
// The SQL of wait_pending on a server and of its listening connection, word for word.
#pragma once

#include <string_view>

#include "common/server/pq.hpp"
#include "common/server/schema.hpp"

namespace common::spool::server::statements {

// Whether perch $1 holds a message a take would hand out at $2 (Unix seconds, for expiry) and
// $3 (Unix ms): an available one, or one whose lease ran out or delay passed and that is not
// settled yet (and not bound for parking); and when the next lease ends or delay passes after
// $3 (NULL: none). Each half through its own partial index.
inline constexpr Statement kWaitLook{
    "perch_wait_look",
    "SELECT (EXISTS (SELECT 1 FROM perch_pending WHERE perch = $1 AND state = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= $2)) OR EXISTS (SELECT 1 FROM "
    "perch_pending WHERE perch = $1 AND state IN (1, 2) AND due_at <= $3 AND on_due = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= $2)))::int, (SELECT MIN(due_at) FROM "
    "perch_pending WHERE perch = $1 AND state IN (1, 2) AND due_at > $3)"};

// Run once the listening connection is made: it shows in pg_stat_activity under the
// application's name with " listener" after it, and listens on the spool channel.
inline constexpr std::string_view kListen =
    "SELECT set_config('application_name', left(current_setting('application_name') || ' "
    "listener', 63), false); LISTEN perch_spool";
static_assert(kListen.ends_with(schema::kChannel));

// The listener's keep-alive: the cheapest round trip there is.
inline constexpr const char* kKeepAlive = "";

}  // namespace common::spool::server::statements

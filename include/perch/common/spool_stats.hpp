// SPDX-License-Identifier: Apache-2.0
// SpoolStats: what a perch's spool holds, as Spool::stats() reads it in one go.
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <cstdint>
#include <optional>

namespace common::spool {

// The counts are disjoint and add up to the rows in the file: an expired row counts as expired
// whether or not it was delivered (the next purge deletes it either way). A spool on which no
// lease, delay or header was ever used has only the first three.
struct SpoolStats {
  std::int64_t pending = 0;    // available: not delivered, not expired, what a drain hands out
  std::int64_t delivered = 0;  // delivered and not expired: what prune_delivered may delete
  std::int64_t expired = 0;    // time to live run out, not purged yet
  std::int64_t in_flight = 0;  // leased, the lease not run out
  std::int64_t delayed = 0;    // sent or released with a delay that has not passed
  std::int64_t parked = 0;     // out of attempts (dead_letters)
  // The created_at (Unix seconds) of the oldest available message; none when none is.
  std::optional<std::int64_t> oldest_pending_created_at;
  std::uintmax_t file_bytes = 0;  // spool.db
  std::uintmax_t wal_bytes = 0;   // spool.db-wal beside it; 0 when there is none
};

}  // namespace common::spool

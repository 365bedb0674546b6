// SPDX-License-Identifier: Apache-2.0
// SpoolStats: what a perch's spool holds, as Spool::stats() reads it in one go.
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <cstdint>
#include <optional>

namespace common::spool {

// The three counts are disjoint and add up to the rows in the file: an expired row counts as
// expired whether or not it was delivered (the next purge deletes it either way).
struct SpoolStats {
  std::int64_t pending = 0;    // not delivered, not expired: what a drain hands out
  std::int64_t delivered = 0;  // delivered and not expired: what prune_delivered may delete
  std::int64_t expired = 0;    // time to live run out, not purged yet
  // The created_at (Unix seconds) of the oldest pending message; none when nothing is pending.
  std::optional<std::int64_t> oldest_pending_created_at;
  std::uintmax_t file_bytes = 0;  // spool.db
  std::uintmax_t wal_bytes = 0;   // spool.db-wal beside it; 0 when there is none
};

}  // namespace common::spool

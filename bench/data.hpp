// SPDX-License-Identifier: Apache-2.0
// Spools for the suite, prepared outside the timed regions: each in a fresh directory on local
// disk, filled and put back into its starting state through a plain engine connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "bare.hpp"

namespace perch_bench {

inline constexpr std::string_view kPerch = "bench-perch";
inline constexpr std::string_view kFromId = "agent-w1";
inline constexpr std::size_t kBodyBytes = 100;

// The directory every spool of this run lives under: $PERCH_BENCH_DIR when set, otherwise a
// fresh directory under /var/tmp (which, unlike /tmp on many systems, is on disk). Removed when
// the process ends.
const std::filesystem::path& work_dir();

// The file system type of the work directory, e.g. "ext4" (reported beside the figures).
std::string work_dir_file_system();

// A spool of perch kPerch under its own root.
struct Spool {
  std::filesystem::path root;
  bare::Paths paths;
  std::int64_t first_pending = 0;  // ids [first_pending, last_pending] start out pending
  std::int64_t last_pending = -1;

  std::int64_t pending() const { return last_pending - first_pending + 1; }
};

// A new spool under work_dir()/name, created by the library's open_spool (table and indexes).
Spool new_spool(std::string_view name);

// Appends `count` rows from kFromId with bodies of kBodyBytes, in one transaction; returns the
// id of the first. `delivered` 0 makes them pending; `ttl` 0 keeps them forever.
std::int64_t append_rows(const Spool& spool, std::int64_t count, int delivered = 0,
                         std::int64_t created_at = 0, std::int64_t ttl = 0);

// A spool holding `pending` undelivered messages (after `delivered_history` delivered ones).
Spool pending_spool(std::string_view name, std::int64_t pending,
                    std::int64_t delivered_history = 0);

// Marks the starting pending range pending again, so the next iteration finds what the first did.
void restore_pending(const Spool& spool);

// restore_pending for a spool that leases: also removes the lease states of the starting pending
// range (leased, acknowledged), when the spool has a table of them, and moves the mark above
// which leases look for fresh messages back below the range. Other states stay.
void restore_leased(const Spool& spool);

// Copies `from`'s spool file into a new spool directory under work_dir()/name.
Spool copy_spool(const Spool& from, std::string_view name);

// Runs statements on the spool's file through a plain connection (for setting up states).
void exec(const Spool& spool, std::string_view sql);

// Flushes what preparing data left dirty, so that write-back does not land in a timed region.
void settle();

}  // namespace perch_bench

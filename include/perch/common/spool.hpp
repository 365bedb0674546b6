// SPDX-License-Identifier: Apache-2.0
// The message spool of a perch: one SQLite file, "spool.db", in the directory named after the
// perch under a spool root. This header opens spools and applies the expiry rule; taking
// messages out is in delivery.hpp.
//
// Thread safety: no function here keeps state or takes a lock of its own. Any number of threads
// may call them at once; the engine arbitrates between connections to one file (write-ahead
// logging, and a busy timeout of 5000 ms on every connection). A Connection is used by one
// thread at a time.
//
// A clock before 1970 makes the functions that read it throw ClockBeforeEpoch (clock.hpp).
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <perch/common/clock.hpp>
#include <perch/common/connection.hpp>
#include <perch/common/spool_error.hpp>

namespace common::spool {

inline constexpr std::string_view kSpoolFileName = "spool.db";
inline constexpr int kBusyTimeoutMs = 5000;

// Opens (creating when missing) the spool of `perch` under `spool_root`: the spool directory,
// the file in write-ahead-log mode, the table `messages`, and the migration that adds
// `delivered` to an older table. The caller owns the connection.
[[nodiscard]] std::expected<Connection, SpoolError> open_spool(
    std::string_view perch, const std::filesystem::path& spool_root);

// Deletes the messages whose time to live has run out, on the caller's connection. A message
// with a positive ttl_seconds expires once created_at + ttl_seconds is earlier than now; one
// with ttl_seconds 0 or less never does. The second form judges against `now` (Unix seconds).
[[nodiscard]] std::expected<void, SpoolError> purge_expired(Connection& connection);
[[nodiscard]] std::expected<void, SpoolError> purge_expired(Connection& connection,
                                                            std::int64_t now);

// Deletes the delivered messages of `perch` created before `created_before` (Unix seconds), in
// one write transaction, and gives how many; see Spool::prune_delivered. Reads no clock.
[[nodiscard]] std::expected<std::int64_t, SpoolError> prune_delivered(
    std::string_view perch, const std::filesystem::path& spool_root, std::int64_t created_before);

// The perches under `spool_root`, sorted by name: its entries that are valid perch names and
// hold a spool file (links followed, as an open would), or one that cannot be looked at (an
// open then reports why). Reads the directory alone; creates nothing. A root that cannot be read
// (missing, not a directory) is a FileSystemFailure.
[[nodiscard]] std::expected<std::vector<std::string>, SpoolError> list_perches(
    const std::filesystem::path& spool_root);

// How many messages of `perch` are pending: not delivered and not expired. Deletes nothing.
[[nodiscard]] std::expected<std::int64_t, SpoolError> pending_count(
    std::string_view perch, const std::filesystem::path& spool_root);
[[nodiscard]] std::expected<std::int64_t, SpoolError> pending_count(
    std::string_view perch, const std::filesystem::path& spool_root, std::int64_t now);

}  // namespace common::spool

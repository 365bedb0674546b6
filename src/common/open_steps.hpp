// SPDX-License-Identifier: Apache-2.0
// The two ways into a spool file, shared by open_spool and Spool::open.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include <perch/common/connection.hpp>
#include <perch/common/spool_error.hpp>
#include <perch/common/spool_options.hpp>

namespace common::spool {

// The busy timeout of `options` as the engine takes it: whole milliseconds, from 0 to INT_MAX.
[[nodiscard]] int busy_ms(const SpoolOptions& options);

// The perch's spool directory under `spool_root`, once the name is found a plain component and
// the path free of NUL. Nothing is created or examined.
[[nodiscard]] std::expected<std::filesystem::path, SpoolError> spool_dir(
    std::string_view perch, const std::filesystem::path& spool_root);

// open_spool's sequence on `dir`, with the durability and busy timeout of `options`: creates
// what is missing, sets write-ahead logging, creates the table, migrates it, adds the indexes.
[[nodiscard]] std::expected<Connection, SpoolError> open_read_write(
    const std::filesystem::path& dir, const SpoolOptions& options);

// Opens the existing spool file in `dir` for reading alone; SpoolMissing when there is none.
// Creates nothing of its own and runs no statement that writes.
[[nodiscard]] std::expected<Connection, SpoolError> open_read_only(const std::filesystem::path& dir,
                                                                   const SpoolOptions& options);

}  // namespace common::spool

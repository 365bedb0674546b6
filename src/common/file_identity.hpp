// SPDX-License-Identifier: Apache-2.0
// Which file a path names now: its device and inode (volume serial and file index on Windows), so
// that a file replaced or removed behind an open connection can be told from the one it opened.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace common::spool {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path`, following links as the engine's open does.
[[nodiscard]] std::expected<FileIdentity, std::error_code> identity_of(
    const std::filesystem::path& path);

}  // namespace common::spool

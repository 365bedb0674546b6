// SPDX-License-Identifier: Apache-2.0
// A root as the library reads it: a server's URI, or a directory.
#pragma once

#include <perch/common/spool_root.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace common::spool {

// The URI, when `root` is a server's (spool_root.hpp); nullopt for a directory.
[[nodiscard]] std::optional<std::string> server_uri_of(const std::filesystem::path& root);

}  // namespace common::spool

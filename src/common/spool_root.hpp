// SPDX-License-Identifier: Apache-2.0
// A root as the library reads it: a server's URI, or a directory.
#pragma once

#include <perch/common/spool_root.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::spool {

// The URI, when `root` is a server's (spool_root.hpp); nullopt for a directory.
[[nodiscard]] std::optional<std::string> server_uri_of(const std::filesystem::path& root);

// The passwords a server URI holds, as written and percent-decoded (those redact_server_uri
// hides), so that a message quoting a piece of the URI can be cleaned of them too.
[[nodiscard]] std::vector<std::string> server_uri_passwords(std::string_view uri);

}  // namespace common::spool

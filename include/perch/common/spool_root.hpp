// SPDX-License-Identifier: Apache-2.0
// Where a spool root points. Wherever a root is taken (Spool::open, the Watcher, perch-spool's
// --root and PERCH_SPOOL_ROOT), a PostgreSQL connection URI ("postgresql://..." or
// "postgres://...", in the client library's URI form, e.g.
// "postgresql:///perch?host=/run/postgresql") names a server that holds the spools of all its
// perches; anything else is a directory holding one spool file per perch. A directory whose name
// begins so is given as "./postgresql://...".
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <filesystem>
#include <string>
#include <string_view>

namespace common::spool {

// Whether `root` is a server's connection URI rather than a directory.
[[nodiscard]] bool is_server_uri(std::string_view root) noexcept;
[[nodiscard]] bool is_server_root(const std::filesystem::path& root);

// `uri` with any password in it (in its user information or a "password" parameter) replaced by
// "***", for errors, logs and output. Anything that is not a server URI is returned as it is.
[[nodiscard]] std::string redact_server_uri(std::string_view uri);

}  // namespace common::spool

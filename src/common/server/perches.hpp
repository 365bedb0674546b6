// SPDX-License-Identifier: Apache-2.0
// The perches a server holds spools for, read from perch_perches: for perch-spool's list and a
// Watcher's add_all() on a server root. Internal to the library.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <perch/common/spool_error.hpp>

#include "common/server/pq.hpp"

namespace common::spool::server {

// Every perch that has a spool on the server, sorted by its bytes (as list_perches sorts a
// directory's). A server whose tables were never made holds none; one whose tables are of a
// newer layout is refused with UnsupportedSchema. Creates nothing.
[[nodiscard]] std::expected<std::vector<std::string>, SpoolError> list_perches(
    Connection& connection);
// The same through a connection of its own to `uri`, closed before it returns.
[[nodiscard]] std::expected<std::vector<std::string>, SpoolError> list_perches(
    std::string_view uri);

}  // namespace common::spool::server

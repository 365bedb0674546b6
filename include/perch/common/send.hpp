// SPDX-License-Identifier: Apache-2.0
// Writing a message into a perch's spool, as the coordination tool's writers do.
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include <perch/common/spool_error.hpp>

namespace common::spool {

// Appends one pending message from `from_id` (empty: no sender to reply to), created now, that
// expires ttl_seconds after that (0 or less: never). Returns the new message's id. A from_id or
// body that is not valid UTF-8 is refused with InvalidText (index 1 or 2) before anything is
// opened, since no reader could take it.
[[nodiscard]] std::expected<std::int64_t, SpoolError> send_message(
    std::string_view perch, const std::filesystem::path& spool_root, std::string_view from_id,
    std::string_view body, std::int64_t ttl_seconds = 0);

}  // namespace common::spool

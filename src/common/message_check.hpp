// SPDX-License-Identifier: Apache-2.0
// What send refuses before anything is opened or written.
#pragma once

#include <expected>
#include <string_view>

#include <perch/common/spool_error.hpp>

namespace common::spool {

// InvalidText for a from_id or body that is not UTF-8 (no reader could take it), and
// AmbiguousMessage for one whose text form would read like another sender's.
[[nodiscard]] std::expected<void, SpoolError> check_message(std::string_view from_id,
                                                            std::string_view body);

}  // namespace common::spool

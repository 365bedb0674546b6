// SPDX-License-Identifier: Apache-2.0
// Output to a descriptor that must not be lost silently: the harness's reports and crash ending,
// and perch-spool's results and error lines.
#pragma once

#include <string_view>

namespace text {

// Writes all of `bytes` to `fd`, retrying interrupted and short writes. False when a write fails,
// with errno saying why (EIO for a write that made no progress and gave no reason).
// Async-signal-safe.
bool write_all(int fd, std::string_view bytes) noexcept;

}  // namespace text

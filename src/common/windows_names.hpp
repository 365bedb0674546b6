// SPDX-License-Identifier: Apache-2.0
// What Windows does to a file name that POSIX keeps as it is: some characters are refused, a
// trailing dot or space is dropped, and device names (CON, NUL, COM1, ...) name a device in every
// directory. A perch name that would be changed or redirected like that is refused there.
#pragma once

#include <string_view>

namespace common::spool {

// Why `name` (UTF-8, already one plain component) cannot be a Windows directory name as it is,
// or nullptr when it can. Compiled everywhere, so that the rule is tested on every system.
const char* windows_name_fault(std::string_view name) noexcept;

}  // namespace common::spool

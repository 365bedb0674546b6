// SPDX-License-Identifier: Apache-2.0
// What Windows does to a file name that POSIX keeps as it is: some characters are refused, a
// trailing dot or space is dropped, and device names (CON, NUL, COM1, ...) name a device in every
// directory. A perch name that would be changed or redirected like that is refused there.
#pragma once

#include <algorithm>
#include <string_view>

namespace common::spool {

// Whether `a` and `b` are the same but for the case of ASCII letters, as Windows compares the
// names it reserves. Never the C library's toupper: a locale set by the program (Turkish, say)
// would make "coni" differ from "CONI".
constexpr bool same_ascii_letters(std::string_view a, std::string_view b) noexcept {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Why `name` (UTF-8, already one plain component) cannot be a Windows directory name as it is,
// or nullptr when it can. Compiled everywhere, so that the rule is tested on every system.
const char* windows_name_fault(std::string_view name) noexcept;

}  // namespace common::spool

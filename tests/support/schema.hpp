// SPDX-License-Identifier: Apache-2.0
// The table definition every spool file must hold, byte for byte, written out here on its own
// so that the tests pin it independently of the library's copy.
#pragma once

#include <string_view>

namespace perch_test {

// What the engine stores for the creation statement (it drops IF NOT EXISTS).
inline constexpr std::string_view kStoredDefinition =
    "CREATE TABLE messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";

}  // namespace perch_test

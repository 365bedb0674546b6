// SPDX-License-Identifier: Apache-2.0
// Self-checks of log relocation, with the directories they work in.
//
// Every check directory is created afresh under the system's temporary directory with a name
// unique to the run, so checks running at once, in this process or another, never meet.
#pragma once

#include <string_view>

#include "scratch/temp_dir.hpp"

#include "harness/check.hpp"

namespace live::start::tests {

// Owns one check directory and removes it with its contents when it goes out of scope, also
// when the check stops half-way. Removal ignores its failures.
using CheckDir = scratch::TempDir;

// Creates a new, empty, private directory "trel_test_relocate_<short_name>-<pid>-<random>"
// under the system's temporary directory, refusing any entry already there; stops the check
// with the platform's error when that fails.
[[nodiscard]] CheckDir relocate_test_dir(std::string_view short_name);

PERCH_DECLARE_CHECK(test_relocate_log_file);
PERCH_DECLARE_CHECK(test_relocate_log_file_missing_source);

}  // namespace live::start::tests

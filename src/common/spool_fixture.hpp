// SPDX-License-Identifier: Apache-2.0
// What the spool's self-checks share: a private spool root per check, and a direct insert.
// These stop the calling check (harness assertions) instead of returning errors.
#pragma once

#include <string>
#include <string_view>

#include <perch/common/connection.hpp>
#include "scratch/temp_dir.hpp"

namespace common::spool::tests {

// The check's spool root: TempDir::create() gives ".tmp" and six random characters directly
// under the system temporary directory.
using TempDir = scratch::TempDir;

struct TestPerch {
  TempDir dir;        // the check's spool root
  std::string perch;  // "test-perch", whose spool directory already exists
};

// A fresh spool root holding the directory "test-perch".
TestPerch setup_test_perch();

// Writes one pending message that never expires, created now, on the check's connection.
void insert_test_message(Connection& connection, std::string_view from_id, std::string_view body);

}  // namespace common::spool::tests

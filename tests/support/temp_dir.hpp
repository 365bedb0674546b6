// SPDX-License-Identifier: Apache-2.0
// A test's scratch directory: the one owner of scratch directories, under its test name.
// `perch_test::TempDir tmp;` makes "perch-test-XXXXXX" under the system temporary directory
// (throwing, which fails the test, when it cannot) and removes it with its contents at the end.
#pragma once

#include "scratch/temp_dir.hpp"

namespace perch_test {

using TempDir = scratch::TempDir;

}  // namespace perch_test

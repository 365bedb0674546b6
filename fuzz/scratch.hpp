// SPDX-License-Identifier: Apache-2.0
// The scratch spool root of one fuzzing process: made on first use under the system temporary
// directory (fuzz/run points TMPDIR at memory where it can) and removed when the process exits.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "scratch/temp_dir.hpp"

namespace perch_fuzz {

inline const std::filesystem::path& scratch_root(std::string_view prefix) {
  static const scratch::TempDir root = [prefix] {
    auto made = scratch::TempDir::create(prefix);
    if (!made) __builtin_trap();  // no scratch directory: nothing can be fuzzed
    return std::move(*made);
  }();
  return root.path();
}

}  // namespace perch_fuzz

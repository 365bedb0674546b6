// SPDX-License-Identifier: Apache-2.0
// A deliberately plain statement of the worker-name rule, to hold the predicate against: some
// position after the first byte starts "-w", and one or more ASCII digits follow it up to the end.
// Quadratic and obviously right rather than fast.
#pragma once

#include <cstddef>
#include <string_view>

namespace perch_test {

inline bool reference_is_worker_perch(std::string_view name) {
  for (std::size_t at = 1; at + 2 < name.size(); ++at) {
    if (name[at] != '-' || name[at + 1] != 'w') continue;
    bool all_digits = true;
    for (std::size_t i = at + 2; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') all_digits = false;
    }
    if (all_digits) return true;
  }
  return false;
}

}  // namespace perch_test

// SPDX-License-Identifier: Apache-2.0
// Perch naming: tells from a perch name alone whether the perch is a worker perch.
//
// Pure functions of their argument: safe to call from any number of threads at once.
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <string_view>

namespace trel::resume {

// True when `name` is at least one byte of anything, then "-w", then one or more ASCII digits
// and nothing more ("foo-w1", "a-wb-w3"). Works on the bytes in place; total, never fails.
[[nodiscard]] bool is_worker_perch(std::string_view name) noexcept;

}  // namespace trel::resume

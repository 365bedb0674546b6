// SPDX-License-Identifier: Apache-2.0
// Self-checks of perch naming. Each check stops at the first name of its table whose result
// differs from the one it expects, with that row's message.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "harness/check.hpp"

namespace trel::resume::tests {

// One row of a check's table: the name tried and the whole failure text for it.
struct NameCase {
  std::string_view name;
  std::string_view message;
};

// The tables of the two checks, in the order their names are tried.
[[nodiscard]] std::span<const NameCase> worker_name_cases() noexcept;
[[nodiscard]] std::span<const NameCase> non_worker_name_cases() noexcept;

// Tries `predicate` on each name in order; stops the check with the row's message at the first
// name whose result is not `expected`, so later names are not tried.
void check_cases(std::span<const NameCase> cases, bool expected,
                 const std::function<bool(std::string_view)>& predicate);

PERCH_DECLARE_CHECK(is_worker_perch_true_cases);
PERCH_DECLARE_CHECK(is_worker_perch_false_cases);

}  // namespace trel::resume::tests

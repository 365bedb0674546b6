// SPDX-License-Identifier: Apache-2.0
#include "trel/resume_checks.hpp"

#include <array>

#include <perch/trel/resume.hpp>
#include "harness/assert.hpp"

namespace trel::resume::tests {

namespace {

// Runs is_worker_perch over two tables, one of names it must accept and one of names it must
// reject, through the single loop in check_cases. A new case is a new row, and the accessors hand
// out the same arrays as spans.
constexpr std::array kWorkerNames{
    NameCase{"foo-w1", "foo-w1 should be worker"},
    NameCase{"bar-w42", "bar-w42 should be worker"},
    NameCase{"agent-w0", "agent-w0 should be worker"},
};

// In "my-widget" the marker is found at index 2, but what follows it, "idget", is not all digits.
constexpr std::array kNonWorkerNames{
    NameCase{"overseer", "overseer is not worker"},
    NameCase{"my-widget", "my-widget has no digits after -w"},
    NameCase{"foo-psyche", "foo-psyche is not worker"},
    NameCase{"w1", "w1 has no prefix before -w"},
    NameCase{"foo-w", "foo-w has no digits after -w"},
    NameCase{"foo-W1", "foo-W1 is uppercase, case sensitive"},
};

}  // namespace

// The span stays valid for the whole run, since the array has static storage.
std::span<const NameCase> worker_name_cases() noexcept { return kWorkerNames; }

std::span<const NameCase> non_worker_name_cases() noexcept { return kNonWorkerNames; }

void check_cases(std::span<const NameCase> cases, bool expected,
                 const std::function<bool(std::string_view)>& predicate) {
  for (const NameCase& row : cases) {
    PERCH_ASSERT(predicate(row.name) == expected, row.message);
  }
}

PERCH_CHECK(is_worker_perch_true_cases) { check_cases(kWorkerNames, true, is_worker_perch); }

PERCH_CHECK(is_worker_perch_false_cases) { check_cases(kNonWorkerNames, false, is_worker_perch); }

}  // namespace trel::resume::tests

// SPDX-License-Identifier: Apache-2.0
// A library result taken as a value in a test's setup: an error throws its description, which
// fails the test with what went wrong.
#pragma once

#include <expected>
#include <stdexcept>
#include <utility>

namespace perch_test {

template <typename T, typename E>
T ok(std::expected<T, E> result) {
  if (!result) throw std::runtime_error(result.error().describe());
  return std::move(*result);
}

}  // namespace perch_test

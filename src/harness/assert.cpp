// SPDX-License-Identifier: Apache-2.0
#include "harness/assert.hpp"

namespace harness {

void fail(std::string message, std::source_location where) {
  throw CheckFailure{std::move(message), where};
}

void fail_environment(std::string message, std::source_location where) {
  throw CheckFailure{std::move(message), where, true};
}

}  // namespace harness

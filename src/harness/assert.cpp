// SPDX-License-Identifier: Apache-2.0
#include "harness/assert.hpp"

namespace harness {

void fail(std::string message, std::source_location where) {
  throw CheckFailure{std::move(message), where};
}

}  // namespace harness

// SPDX-License-Identifier: Apache-2.0
// Holds the worker-perch predicate against a plain statement of its rule on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <perch/trel/resume.hpp>
#include "../tests/naming/worker_perch_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  if (trel::resume::is_worker_perch(name) != perch_test::reference_is_worker_perch(name)) {
    __builtin_trap();
  }
  return 0;
}

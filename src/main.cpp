// SPDX-License-Identifier: Apache-2.0
// perch-selfcheck: hands the library's self-checks to the harness, which runs them and decides
// the exit status (0 when all pass, 101 otherwise).
#include <string>
#include <vector>

#include "harness/runner.hpp"
#include "registry.hpp"
#include "text/console.hpp"

int main(int argc, char** argv) {
  const text::Console console(argc, argv);
  return harness::run_main(perch::kRegistry, console.arguments());
}

// perch-selfcheck: hands the library's self-checks to the harness, which runs them and decides
// the exit status (0 when all pass, 101 otherwise).
#include <string>
#include <vector>

#include "harness/runner.hpp"
#include "registry.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return harness::run_main(perch::kRegistry, args);
}

// SPDX-License-Identifier: Apache-2.0
// perch-count-peek: how many messages wait in a perch's spool, and what they are, without taking
// any of them. Usage: perch-count-peek PERCH SPOOL_ROOT
//
// A small consumer of the installed library: it includes only <perch/...> headers and links
// perch::core.
#include <perch/common/delivery.hpp>
#include <perch/common/spool.hpp>
#include <perch/version.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>

namespace spool = common::spool;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: perch-count-peek PERCH SPOOL_ROOT   (perch-core " PERCH_CORE_VERSION ")\n";
    return 2;
  }
  const std::string_view perch = argv[1];
  const std::filesystem::path root = argv[2];

  const auto count = spool::pending_count(perch, root);
  if (!count) {
    std::cerr << "perch-count-peek: " << count.error().describe() << '\n';
    return EXIT_FAILURE;
  }
  std::cout << perch << ": " << *count << " pending\n";

  const auto messages = spool::peek_all(perch, root);
  if (!messages) {
    std::cerr << "perch-count-peek: " << messages.error().describe() << '\n';
    return EXIT_FAILURE;
  }
  for (const spool::PendingMessage& m : *messages) {
    std::cout << "  #" << m.id << " from " << (m.from_id.empty() ? "(nobody)" : m.from_id) << " at "
              << m.created_at << ": " << m.body << '\n';
  }
  return EXIT_SUCCESS;
}

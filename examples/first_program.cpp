// SPDX-License-Identifier: Apache-2.0
// perch-first: the README's first program. The tests build it, run it and check that the
// README shows this file as it is, from its first include line to its end.
#include <perch/common/delivery.hpp>
#include <perch/common/send.hpp>
#include <perch/common/spool_error.hpp>

#include <filesystem>
#include <iostream>
#include <string>

namespace spool = common::spool;

int fail(const spool::SpoolError& error) {
  std::cerr << "perch-first: " << error.describe() << '\n';  // describe(): one line
  return 1;
}

int main(int argc, char** argv) {
  const std::filesystem::path root = argc > 1 ? argv[1] : "spools";  // holds PERCH/spool.db

  // Two agents write to the perch "planner"; its spool is created on first use.
  for (const char* sender : {"alice", "bob"}) {
    auto id = spool::send_message("planner", root, sender, "Build the index.");
    if (!id) return fail(id.error());
    std::cout << "sent message " << *id << " from " << sender << '\n';
  }

  // The planner's reader takes every pending message, oldest first, each marked delivered.
  auto texts = spool::drain_all("planner", root);
  if (!texts) return fail(texts.error());
  for (const std::string& text : *texts) std::cout << text << "\n---\n";
}

// SPDX-License-Identifier: Apache-2.0
// perch-lease-worker: works through a perch's messages the way an agent with slow handlers
// should, by leasing them. Each message is leased for LEASE_SECONDS, "worked on", then
// acknowledged; a message whose body starts with "fail" is given back instead, to be tried again
// after a second, until its attempts run out and it is parked. It stops once nothing is left to
// try, and lists what was parked. Usage: perch-lease-worker PERCH SPOOL_ROOT [LEASE_SECONDS]
//
// A small consumer of the installed library: it includes only <perch/...> headers and links
// perch::core.
#include <perch/common/lease.hpp>
#include <perch/common/spool_handle.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

namespace spool = common::spool;
using namespace std::chrono_literals;

namespace {

int fail(std::string_view what, const spool::SpoolError& error) {
  std::cerr << "perch-lease-worker: " << what << ": " << error.describe() << '\n';
  return EXIT_FAILURE;
}

// Stands for the real work: a model call, a tool run. False: it could not be done this time.
bool work_on(const spool::PendingMessage& message) { return !message.body.starts_with("fail"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: perch-lease-worker PERCH SPOOL_ROOT [LEASE_SECONDS]\n";
    return 2;
  }
  const std::string_view perch = argv[1];
  const std::filesystem::path root = argv[2];
  const auto lease_for = std::chrono::seconds(argc == 4 ? std::atoi(argv[3]) : 60);

  // Three attempts, then a message is parked; a mistyped perch is refused, not created.
  auto opened = spool::Spool::open(perch, root, {.create_missing = false, .max_attempts = 3});
  if (!opened) return fail("open", opened.error());
  spool::Spool& inbox = *opened;

  for (;;) {
    auto leased = inbox.lease(8, lease_for);
    if (!leased) return fail("lease", leased.error());
    if (leased->empty()) {
      // Nothing available now. What was given back falls due within a second; the wait wakes
      // for it, and for a new message, with no timer here.
      auto stats = inbox.stats();
      if (!stats) return fail("stats", stats.error());
      if (stats->delayed == 0 && stats->in_flight == 0) break;
      if (auto ready = inbox.wait_pending(10s); !ready) return fail("wait", ready.error());
      continue;
    }
    for (const spool::LeasedMessage& m : *leased) {
      const spool::LeaseToken token[] = {m.token};
      const bool done = work_on(m.message);
      std::cout << "#" << m.message.id << " attempt " << m.attempt << ": " << m.message.body
                << (done ? " (done)" : " (failed)") << '\n';
      auto settled = done ? inbox.ack(token) : inbox.release(token, 1s);
      // Refused: the lease ran out and another reader has the message now; it is theirs.
      if (!settled && !settled.error().is<spool::LeaseRefused>()) {
        return fail(done ? "ack" : "release", settled.error());
      }
    }
  }

  auto parked = inbox.dead_letters();
  if (!parked) return fail("dead_letters", parked.error());
  for (const spool::DeadLetter& letter : *parked) {
    std::cout << "parked #" << letter.message.id << " after " << letter.attempts
              << " attempts: " << letter.message.body << '\n';
  }
  return EXIT_SUCCESS;
}

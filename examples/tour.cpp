// SPDX-License-Identifier: Apache-2.0
// perch-tour: the library's main path from a consumer's side. It writes four messages to the
// perch "tour" under the spool root given, counts and lists them, takes the oldest, marks the
// newest delivered without taking it, and takes the rest. Every call opens and closes the spool
// itself; nothing here opens a file.
//
// Usage: perch-tour SPOOL_ROOT   (an empty directory shows the numbers the comments expect)
// Exit status: 0 when every call succeeded, 1 for a spool error, 2 for a wrong command line.
#include <perch/common/clock.hpp>
#include <perch/common/delivery.hpp>
#include <perch/common/send.hpp>
#include <perch/common/spool.hpp>
#include <perch/common/spool_error.hpp>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace spool = common::spool;

constexpr std::string_view kPerch = "tour";

// Every failure of the library comes back as a SpoolError; describe() is its one-line text.
int fail(std::string_view step, const spool::SpoolError& error) {
  std::cerr << "perch-tour: " << step << ": " << error.describe() << '\n';
  return 1;
}

// A drained text is the body alone, or, when the message names its sender, the reply envelope
// "__REPLY_TO__:" + sender + "\n" + body.
void print_drained(std::string_view text) {
  if (text.starts_with(spool::kReplyMarker)) {
    text.remove_prefix(spool::kReplyMarker.size());
    const std::size_t line_end = text.find('\n');
    std::cout << "  reply to " << text.substr(0, line_end) << ": " << text.substr(line_end + 1)
              << '\n';
  } else {
    std::cout << "  (no sender): " << text << '\n';
  }
}

int tour(const std::filesystem::path& root) {
  struct Outgoing {
    std::string_view from;  // empty: no one to reply to
    std::string_view body;
    std::int64_t ttl_seconds;  // 0: never expires
  };
  const Outgoing outgoing[] = {
      {"planner", "Build the index.", 0},
      {"reviewer", "Please look at change 42.", 0},
      {"", "Nightly build is green.", 3600},
      {"planner", "Then run the benchmarks.", 0},
  };
  for (const Outgoing& m : outgoing) {
    auto id = spool::send_message(kPerch, root, m.from, m.body, m.ttl_seconds);
    if (!id) return fail("send_message", id.error());
    std::cout << "sent message " << *id << '\n';
  }

  auto count = spool::pending_count(kPerch, root);
  if (!count) return fail("pending_count", count.error());
  std::cout << *count << " pending\n";  // 4

  // Peeking lists without consuming; the ids it gives are what mark_delivered takes.
  auto pending = spool::peek_all(kPerch, root);
  if (!pending) return fail("peek_all", pending.error());
  for (const spool::PendingMessage& m : *pending) {
    std::cout << "  #" << m.id << " from '" << m.from_id << "' at " << m.created_at << ": "
              << m.body << '\n';
  }
  // Say the newest one was answered some other way: it is to be delivered without a drain.
  std::optional<std::int64_t> chosen;
  if (!pending->empty()) chosen = pending->back().id;

  auto oldest = spool::drain_one(kPerch, root);  // nullopt when nothing is pending
  if (!oldest) return fail("drain_one", oldest.error());
  if (*oldest) {
    std::cout << "drained the oldest:\n";
    print_drained(**oldest);
  }

  if (chosen) {
    // Marked delivered, it is pending no more: no drain hands it out.
    if (auto marked = spool::mark_delivered(kPerch, {*chosen}, root); !marked) {
      return fail("mark_delivered", marked.error());
    }
    std::cout << "marked #" << *chosen << " delivered\n";
  }

  auto rest = spool::drain_all(kPerch, root);  // oldest first
  if (!rest) return fail("drain_all", rest.error());
  std::cout << "drained " << rest->size() << " more:\n";  // 2
  for (const std::string& text : *rest) print_drained(text);

  auto left = spool::pending_count(kPerch, root);
  if (!left) return fail("pending_count", left.error());
  std::cout << *left << " pending\n";  // 0
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: perch-tour SPOOL_ROOT\n";
    return 2;
  }
  // The one exception the spool operations throw: a wall clock set before 1970.
  try {
    return tour(argv[1]);
  } catch (const common::spool::ClockBeforeEpoch& e) {
    std::cerr << "perch-tour: " << e.what() << '\n';
    return 1;
  }
}

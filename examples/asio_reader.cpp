// SPDX-License-Identifier: Apache-2.0
// perch-asio-reader: reads many perches from one Asio event loop. A Watcher of the perches gives
// one descriptor (on Windows a waitable handle) that is readable while some perch has something
// to hand out; the loop waits for it beside its other work, asks the Watcher which perches are
// ready, takes a batch from each with the Spool it keeps for that perch, and waits again. It
// prints each message with its perch, and ends on SIGINT or SIGTERM, or once it has taken
// MAX_MESSAGES (0: no limit). Usage: perch-asio-reader SPOOL_ROOT MAX_MESSAGES PERCH...
//
// Needs Asio's standalone headers (Debian: libasio-dev) beside perch::core.
#include <asio.hpp>

#include <perch/common/spool_handle.hpp>
#include <perch/common/take.hpp>
#include <perch/common/watcher.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace spool = common::spool;

namespace {

constexpr std::size_t kBatch = 16;  // taken from one perch per wake, so none starves the others

void report(std::string_view what, const spool::SpoolError& error) {
  std::cerr << "perch-asio-reader: " << what << ": " << error.describe() << '\n';
}

int fail(std::string_view what, const spool::SpoolError& error) {
  report(what, error);
  return EXIT_FAILURE;
}

#if defined(_WIN32)
// The Watcher's event, signalled while some perch is ready. Asio closes the handle it is given,
// and the event is the Watcher's, so Asio gets a duplicate of its own.
using ReadySignal = asio::windows::object_handle;
ReadySignal ready_signal(asio::io_context& io, const spool::Watcher& watcher) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), watcher.native_handle(), ::GetCurrentProcess(),
                         &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "DuplicateHandle");
  }
  return ReadySignal(io, copy);
}
#else
// The Watcher's descriptor, readable while some perch is ready. It stays the Watcher's: never
// read, and released before the stream_descriptor is destroyed, so Asio does not close it.
using ReadySignal = asio::posix::stream_descriptor;
ReadySignal ready_signal(asio::io_context& io, const spool::Watcher& watcher) {
  return ReadySignal(io, watcher.native_handle());
}
#endif

class Reader {
 public:
  Reader(asio::io_context& io, const std::filesystem::path& root, spool::Watcher& watcher,
         std::map<std::string, spool::Spool>& inboxes, std::uint64_t max_messages)
      : root_(root),
        watcher_(watcher),
        inboxes_(inboxes),
        max_messages_(max_messages),
        signals_(io, SIGINT, SIGTERM),
        ready_(ready_signal(io, watcher)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
#if !defined(_WIN32)
    ready_.release();  // the Watcher's descriptor: the Watcher closes it
#endif
  }

  void start() {
    signals_.async_wait([this](std::error_code error, int) {
      if (!error) stop();
    });
    wait();
  }
  std::uint64_t taken() const { return taken_; }
  bool failed() const { return failed_; }

 private:
  void wait() {
    auto on_ready = [this](std::error_code error) {
      if (!error) take_from_ready();
    };
#if defined(_WIN32)
    ready_.async_wait(on_ready);
#else
    ready_.async_wait(ReadySignal::wait_read, on_ready);
#endif
  }

  // Level-triggered: a perch with more than one batch stays ready, so the next wait returns at
  // once and it is taken from again, after the other ready perches had their turn.
  void take_from_ready() {
    auto ready = watcher_.ready();
    if (!ready) {
      report("watcher", ready.error());
      failed_ = true;
      return stop();
    }
    for (const spool::ReadyPerch& perch : *ready) {
      if (perch.error) {
        drop(perch.perch, *perch.error);
      } else {
        take_batch(perch.perch);
      }
      if (max_messages_ != 0 && taken_ >= max_messages_) return stop();
    }
    if (inboxes_.empty()) return stop();
    wait();
  }

  // Taken in one transaction that commits once the batch is handled: a reader that dies before
  // then leaves the batch pending, to be taken again. The handler runs inside the transaction,
  // holding the spool's write lock, so it only hands each message on (here: prints it); handling
  // that is slow or may fail leases instead (examples/lease_worker.cpp). Nothing taken is fine: a
  // ready perch is a hint, and another reader may have taken its messages first.
  void take_batch(const std::string& perch) {
    std::size_t limit = kBatch;
    if (max_messages_ != 0) limit = std::min<std::uint64_t>(limit, max_messages_ - taken_);
    auto taken = inboxes_.at(perch).take(
        limit, [&](const spool::PendingMessage& m, std::size_t, std::size_t) {
          std::cout << perch << " #" << m.id << ": " << m.body << '\n';
          return true;
        });
    std::cout.flush();
    if (!taken) return drop(perch, taken.error());
    taken_ += taken->marked;
  }

  // A perch that fails (its spool removed, replaced or damaged) is reported and no longer read;
  // the others go on.
  void drop(const std::string& perch, const spool::SpoolError& error) {
    report(perch, error);
    failed_ = true;
    watcher_.remove(perch, root_);
    inboxes_.erase(perch);
  }

  void stop() {
    signals_.cancel();
    ready_.cancel();
  }

  const std::filesystem::path& root_;
  spool::Watcher& watcher_;
  std::map<std::string, spool::Spool>& inboxes_;  // a Spool per perch, open for the whole run
  std::uint64_t max_messages_;
  std::uint64_t taken_ = 0;
  bool failed_ = false;
  asio::signal_set signals_;
  ReadySignal ready_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string_view count = argc > 2 ? argv[2] : "";
  std::uint64_t max_messages = 0;
  const auto [count_end, count_error] =
      std::from_chars(count.data(), count.data() + count.size(), max_messages);
  if (argc < 4 || count_error != std::errc{} || count_end != count.data() + count.size()) {
    std::cerr << "usage: perch-asio-reader SPOOL_ROOT MAX_MESSAGES PERCH...\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];

  auto watcher = spool::Watcher::open();
  if (!watcher) return fail("watcher", watcher.error());
  std::map<std::string, spool::Spool> inboxes;
  for (int i = 3; i < argc; ++i) {
    auto inbox = spool::Spool::open(argv[i], root);
    if (!inbox) return fail(argv[i], inbox.error());
    // The Watcher looks once its watch is in place: what was sent before this is reported too.
    if (auto added = watcher->add(*inbox); !added) return fail(argv[i], added.error());
    inboxes.emplace(argv[i], std::move(*inbox));
  }

  try {
    asio::io_context io;
    Reader reader(io, root, *watcher, inboxes, max_messages);
    reader.start();
    io.run();
    std::cout << "messages taken: " << reader.taken() << '\n';
    return reader.failed() ? EXIT_FAILURE : EXIT_SUCCESS;
  } catch (const std::exception& error) {  // Asio's, when the loop cannot be set up
    std::cerr << "perch-asio-reader: " << error.what() << '\n';
    return EXIT_FAILURE;
  }
}

// SPDX-License-Identifier: Apache-2.0
// How a Spool is opened: how durable its commits are, whether it may write, how long it waits
// for another connection's lock, and how wait_pending learns of new messages.
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <chrono>
#include <cstdint>

#include <perch/common/clock.hpp>

namespace common::spool {

enum class Durability {
  // Every commit is synced to the disk before it returns: nothing committed is lost, even on a
  // power cut. The engine's default, and what the free functions use.
  full,
  // A commit returns once it is in the write-ahead log, which is synced only at checkpoints.
  // Never lost on a process crash (kill -9 included); the last commits can be lost on a power
  // cut or an operating-system crash, though the file stays sound. About 6.5x to 7x faster
  // for one message at a time (bench/RESULTS.md).
  normal,
};

struct SpoolOptions {
  Durability durability = Durability::full;
  // Opens an existing spool for reading only: creates nothing (no directory, file or table; for
  // the engine's own files beside it see Spool::open),
  // never writes (pending_count and peek_all leave expired messages out instead of deleting
  // them), and refuses every write with ReadOnlySpool. A spool that does not exist is refused
  // with SpoolMissing.
  bool read_only = false;
  // Whether a read-write open may create what is missing (the spool directory and file). False:
  // only an existing spool file is opened, and a missing one is refused with SpoolMissing, so a
  // mistyped perch name leaves nothing behind. A read-only open never creates anything.
  bool create_missing = true;
  // How long a statement that meets another connection's lock is retried before it fails with
  // a DatabaseFailure of code 5. Zero or less: it fails at once. Longer waits cost nothing while
  // the spool is free; they only bound how long a held lock can stall the caller.
  std::chrono::milliseconds busy_timeout{5000};
  // wait_pending learns of other connections' commits from the operating system (inotify on
  // Linux, through the one instance the process's waits and Watchers share), costing nothing
  // while the spool is still. Set, or where that is unavailable (another system, the system's
  // watch limit reached: Spool::polling_reason() says which), it asks the engine's change
  // counter ("PRAGMA data_version": one read, no write and no sync) every `poll_interval` (at
  // least 1 ms) instead.
  bool poll_for_changes = false;
  std::chrono::milliseconds poll_interval{10};
  // How many leases a message gets: once that many ran out or were released, it is parked
  // (lease.hpp). Stored with each lease, so it is the leasing Spool's figure that counts. 0 or
  // less: never parked.
  std::int64_t max_attempts = 10;
  // On a server, take hands each message to its handler outside any transaction, so no lock is
  // held while the handler works: the batch is leased for this long first, and what the
  // handler accepted is then marked delivered. A handler slower than this can see a message
  // handed to another reader as well (its lease ran out). Unused on a spool file, where a take
  // runs its handler inside its write transaction.
  std::chrono::milliseconds take_lease{std::chrono::minutes(5)};
  // On a server, wait_pending hears sends through the server's notifications, and also looks
  // this often (at least 10 ms), so that a notification lost with a connection is made up for.
  std::chrono::milliseconds server_fallback_interval{std::chrono::seconds(2)};
  // Where the Spool reads the time for expiry, leases and delays; empty: the system's wall
  // clock. A test that sets one controls every time the Spool judges by.
  WallClock clock{};
};

}  // namespace common::spool

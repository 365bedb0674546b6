// SPDX-License-Identifier: Apache-2.0
// Spool: a perch's spool kept open. It owns one connection and its prepared statements, so each
// operation pays for its statements and its commit alone, not for opening and closing the file.
// The free functions (spool.hpp, delivery.hpp, send.hpp) are each one call on a Spool opened for
// them and closed after.
//
// Threading: a Spool is used by one thread at a time (it may be moved to another). Any number
// of Spools may be open on one file, in one process or many; the engine arbitrates between them
// as between the free functions' connections.
//
// A root that is a server's connection URI (spool_root.hpp) opens the perch's spool on that
// server instead of a file: every member works there too, with the differences docs/server.md
// lists. The file rules below are a spool file's.
//
// The file a Spool opened must stay the one at its path: every operation first compares the
// path's device and inode with those it opened, and refuses with SpoolReplaced when the file
// was removed or another one put in its place (open a new Spool then). A moved-from Spool may
// only be assigned to or destroyed.
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <perch/common/delivery.hpp>
#include <perch/common/lease.hpp>
#include <perch/common/spool_error.hpp>
#include <perch/common/spool_options.hpp>
#include <perch/common/spool_stats.hpp>
#include <perch/common/take.hpp>

namespace common::spool {

class Watcher;

class Spool {
 public:
  // Opens the spool of `perch` under `spool_root` as open_spool does (the same steps and
  // refusals), with `options`. Read-only, it opens an existing file for reading alone and
  // creates nothing of its own. The engine reads the file only with its log ("spool.db-wal")
  // and the log's index ("spool.db-shm") beside it, and makes them when they are missing, owned
  // by whoever looks; on POSIX a read-only Spool removes those it made once it is closed, unless
  // another connection (of any process) uses them by then, and a Spool that may write clears an
  // index (and an empty log) it may not write when no connection has the spool open. A spool
  // file, log or index that is not a regular file (a FIFO, a directory, a device) is refused
  // with NotAFile before the engine opens anything.
  [[nodiscard]] static std::expected<Spool, SpoolError> open(
      std::string_view perch, const std::filesystem::path& spool_root,
      const SpoolOptions& options = {});

  Spool(Spool&&) noexcept;
  Spool& operator=(Spool&&) noexcept;
  ~Spool();

  // The operations of the free functions of the same names, with the same results and errors.
  // Those that write refuse with ReadOnlySpool on a read-only Spool.
  [[nodiscard]] std::expected<std::int64_t, SpoolError> send(std::string_view from_id,
                                                             std::string_view body,
                                                             std::int64_t ttl_seconds = 0);
  // The same with options (lease.hpp): a delay, headers. Headers and delays are checked before
  // anything is written (InvalidArgument).
  [[nodiscard]] std::expected<std::int64_t, SpoolError> send(std::string_view from_id,
                                                             std::string_view body,
                                                             const SendOptions& options);
  // Stores `messages` in one write transaction, all or none, and gives their ids in order. Each
  // is checked as send checks it before anything is written; the first refused one is named
  // (its index in InvalidArgument, or the error send would give). An empty span writes nothing.
  [[nodiscard]] std::expected<std::vector<std::int64_t>, SpoolError> send_many(
      std::span<const OutgoingMessage> messages);

  // Pending, below, means available: not leased, delayed or parked (lease.hpp). A spool on which
  // no lease or delay was ever used behaves as it always did.
  [[nodiscard]] std::expected<std::optional<std::string>, SpoolError> drain_one();
  [[nodiscard]] std::expected<std::vector<std::string>, SpoolError> drain_all();
  // Read-only, expired messages are left out rather than deleted.
  [[nodiscard]] std::expected<std::vector<PendingMessage>, SpoolError> peek_all();
  [[nodiscard]] std::expected<void, SpoolError> mark_delivered(std::span<const std::int64_t> ids);
  // mark_delivered that tells what it did: marks those of `ids` not yet delivered in one write
  // transaction, all or none, and gives them, each once, in the order first given. The others
  // were delivered already or are not there (never sent, expired and deleted, pruned). Like
  // mark_delivered it applies no expiry and reads no clock. An empty list opens no transaction.
  [[nodiscard]] std::expected<std::vector<std::int64_t>, SpoolError> mark_pending(
      std::span<const std::int64_t> ids);
  [[nodiscard]] std::expected<std::int64_t, SpoolError> pending_count();
  [[nodiscard]] std::expected<std::int64_t, SpoolError> pending_count(std::int64_t now);
  [[nodiscard]] std::expected<void, SpoolError> purge_expired();
  [[nodiscard]] std::expected<void, SpoolError> purge_expired(std::int64_t now);

  // The spool's counts, its oldest pending message and its files' sizes, judged at `now` (Unix
  // seconds) or the wall clock, in one read that changes nothing (read-only too). Costs a walk of
  // the table for the delivered count; the rest follows what is pending or expiring.
  [[nodiscard]] std::expected<SpoolStats, SpoolError> stats();
  [[nodiscard]] std::expected<SpoolStats, SpoolError> stats(std::int64_t now);
  // Deletes the delivered messages created before `created_before` (Unix seconds) in one write
  // transaction, and gives how many. Pending messages are never touched. Walks the table once.
  [[nodiscard]] std::expected<std::int64_t, SpoolError> prune_delivered(
      std::int64_t created_before);

  // Takes up to `limit` pending messages, oldest first, through `handler` (take.hpp). What the
  // handler accepted before it refused one (or threw) is marked and committed; the refused
  // message and those after it stay pending. Rows that cannot be read are left out and stay
  // pending. On an error nothing is marked, though the handler may have seen messages by then.
  [[nodiscard]] std::expected<Taken, SpoolError> take(std::size_t limit,
                                                      const TakeHandler& handler);

  // Leases up to `limit` available messages, oldest first, each for `lease_for` (more than zero),
  // in one write transaction that commits before it returns (lease.hpp). Messages whose lease ran
  // out, or whose delay passed, are available again first by id. Rows that cannot be read are
  // left out, as a take leaves them. Empty when nothing is available.
  [[nodiscard]] std::expected<std::vector<LeasedMessage>, SpoolError> lease(
      std::size_t limit, std::chrono::milliseconds lease_for);
  // Marks the leased messages delivered, all or none (LeaseRefused names those no longer the
  // caller's). A token given twice counts once.
  [[nodiscard]] std::expected<void, SpoolError> ack(std::span<const LeaseToken> tokens);
  // Gives the leases back: each message is available again after `delay` (zero: at once), or
  // parked when that was its last attempt. All or none, as ack.
  [[nodiscard]] std::expected<void, SpoolError> release(std::span<const LeaseToken> tokens,
                                                        std::chrono::milliseconds delay = {});
  // Renews the leases to end `lease_for` (more than zero) from now, and gives that end. All or
  // none, as ack. A lease that ran out and was not leased again since is renewed as well.
  [[nodiscard]] std::expected<UnixMillis, SpoolError> extend(std::span<const LeaseToken> tokens,
                                                             std::chrono::milliseconds lease_for);
  // The parked messages, oldest first (up to `limit`). Read-only too.
  [[nodiscard]] std::expected<std::vector<DeadLetter>, SpoolError> dead_letters(
      std::size_t limit = kTakeAll);
  // Makes those of `ids` that are parked available again, with their attempts counted from
  // zero, in one write transaction; gives them, each once, in the order first given. The others
  // (not parked, delivered, not there) are left as they are.
  [[nodiscard]] std::expected<std::vector<std::int64_t>, SpoolError> requeue(
      std::span<const std::int64_t> ids);
  // Every undelivered, unexpired message, oldest first, with its state: what peek_all lists and
  // also those leased, delayed or parked. Changes nothing (read-only too).
  [[nodiscard]] std::expected<std::vector<MessageStatus>, SpoolError> peek_states();

  // Waits until a message is pending (true; one a take would hand out, so rows it leaves out do
  // not count), or until `timeout` has passed or `wake_fd` is readable, hung up or in error
  // (false; nothing is read from it, and a negative one is none). A `timeout` of zero or less
  // only looks; std::chrono::milliseconds::max() waits for ever. A `wake_fd` that is not an open
  // descriptor fails with FileSystemFailure (std::errc::bad_file_descriptor): it would end
  // every wait at once. The wake is looked at on every round of the wait, whatever else happens.
  // A message already pending returns at once, and a lease that runs out or a delay that passes
  // during the wait ends it (true) as a commit would. Commits of any connection count, in this
  // process or another: the spool is looked at only after the watch for changes is in place, so a
  // commit made between a caller's last take and this call is never missed. While nothing is
  // committed the wait runs no statement and touches no file (SpoolOptions::poll_for_changes for
  // where it must ask instead; a read-only Spool always asks, and holds no watch, since the watched
  // look takes the write lock). A true is a hint: another reader may take the message first. The
  // perch's directory moved away and back (or its files moved into a new one at its path) is
  // followed: the next round watches what is at the path again. Gone from the path, the wait fails
  // with SpoolReplaced like every other operation; never a false that hides it. On Windows, where
  // descriptors of the C run-time cannot be waited on, a non-negative `wake_fd` is refused with
  // FileSystemFailure (std::errc::not_supported): pass a handle below.
  [[nodiscard]] std::expected<bool, SpoolError> wait_pending(std::chrono::milliseconds timeout,
                                                             int wake_fd = -1);
#if defined(_WIN32)
  // The same wait, also ended (false) once `wake_handle` is signalled: a HANDLE to a waitable
  // object (an event, a process, a thread...); nullptr is none.
  [[nodiscard]] std::expected<bool, SpoolError> wait_pending(std::chrono::milliseconds timeout,
                                                             void* wake_handle);
#endif

  // Why wait_pending asks the engine's change counter on a timer instead of hearing commits:
  // what stopped its watch (WatchLimitReached past the system's limit; std::errc::not_supported
  // on a system without file events). None before the first wait, while the wait hears
  // changes, and where it asks by choice (SpoolOptions::poll_for_changes, a read-only Spool).
  [[nodiscard]] std::optional<SpoolError> polling_reason() const;

  // The spool file's path, as it was opened; empty for a spool on a server.
  [[nodiscard]] const std::filesystem::path& file() const noexcept;
  // Whether the spool is on a server (its root was a connection URI).
  [[nodiscard]] bool on_server() const noexcept;
  [[nodiscard]] const SpoolOptions& options() const noexcept;

  // What a Spool keeps, on a file and on a server; known to their implementations alone.
  struct State;
  struct ServerState;

 private:
  friend class Watcher;  // looks through Spools of its own
  explicit Spool(std::unique_ptr<State> state) noexcept;
  explicit Spool(std::unique_ptr<ServerState> server) noexcept;
  // Exactly one is set (neither once moved from).
  std::unique_ptr<State> state_;
  std::unique_ptr<ServerState> server_;
};

}  // namespace common::spool

// SPDX-License-Identifier: Apache-2.0
// What a Spool on a server keeps: its connection, its perch and options, and its listening
// connection once it waits. Each member carries out the Spool member of the same name, with the
// same results and errors as on a spool file, unless docs/server.md says otherwise.
//   server_spool.cpp  open, send, the drains, take, peeks, marks, counts, purge, stats, prune
//   server_lease.cpp  leases, acknowledgements, dead letters, requeue, states
//   server_wait.cpp   wait_pending, through LISTEN and a fallback look
#pragma once

#include <perch/common/spool_handle.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/server/listener.hpp"
#include "common/server/pq.hpp"

namespace common::spool {

namespace server {
// `uri` with the session settings of a Spool opened with `options` in its "options" parameter
// (lock_timeout from busy_timeout; synchronous_commit off at Durability::normal;
// default_transaction_read_only when read-only), so that every connection made from it has
// them, one made again after a lost connection too.
std::string session_uri(std::string_view uri, const SpoolOptions& options);

// What a waiting reader hears once `perch` has messages available again (a send, a take's or a
// lease's messages given back at once, a requeue): the notification on the spool channel, with
// the perch as payload, to go after a transaction's COMMIT (write_transaction's after_commit).
std::expected<std::string, SpoolError> notification(const Connection& connection,
                                                    std::string_view perch);
}  // namespace server

struct Spool::ServerState {
  // Connects to `uri`, checks (and on first use makes) the tables, and checks the perch: a
  // missing one is refused with SpoolMissing unless it may be created.
  static std::expected<std::unique_ptr<ServerState>, SpoolError> open(std::string_view perch,
                                                                      std::string_view uri,
                                                                      const SpoolOptions& options);

  ServerState(server::Connection opened, std::string perch_name, const SpoolOptions& chosen)
      : connection(std::move(opened)), perch(std::move(perch_name)), options(chosen) {}

  std::expected<std::int64_t, SpoolError> send(std::string_view from_id, std::string_view body,
                                               const SendOptions& send_options);
  std::expected<std::vector<std::int64_t>, SpoolError> send_many(
      std::span<const OutgoingMessage> messages);
  std::expected<std::optional<std::string>, SpoolError> drain_one();
  std::expected<std::vector<std::string>, SpoolError> drain_all();
  std::expected<std::vector<PendingMessage>, SpoolError> peek_all();
  std::expected<void, SpoolError> mark_delivered(std::span<const std::int64_t> ids);
  std::expected<std::vector<std::int64_t>, SpoolError> mark_pending(
      std::span<const std::int64_t> ids);
  std::expected<std::int64_t, SpoolError> pending_count(std::int64_t now);
  std::expected<void, SpoolError> purge_expired(std::int64_t now);
  std::expected<SpoolStats, SpoolError> stats(std::int64_t now);
  std::expected<std::int64_t, SpoolError> prune_delivered(std::int64_t created_before);
  std::expected<Taken, SpoolError> take(std::size_t limit, const TakeHandler& handler);

  std::expected<std::vector<LeasedMessage>, SpoolError> lease(std::size_t limit,
                                                              std::chrono::milliseconds lease_for);
  std::expected<void, SpoolError> ack(std::span<const LeaseToken> tokens);
  std::expected<void, SpoolError> release(std::span<const LeaseToken> tokens,
                                          std::chrono::milliseconds delay);
  std::expected<UnixMillis, SpoolError> extend(std::span<const LeaseToken> tokens,
                                               std::chrono::milliseconds lease_for);
  std::expected<std::vector<DeadLetter>, SpoolError> dead_letters(std::size_t limit);
  std::expected<std::vector<std::int64_t>, SpoolError> requeue(std::span<const std::int64_t> ids);
  std::expected<std::vector<MessageStatus>, SpoolError> peek_states();

  // `wake` is a descriptor (-1: none) on POSIX, a HANDLE (nullptr: none) on Windows.
  std::expected<bool, SpoolError> wait(std::chrono::milliseconds timeout, int wake_fd);
#if defined(_WIN32)
  std::expected<bool, SpoolError> wait(std::chrono::milliseconds timeout, void* wake_handle);
#endif
  std::optional<SpoolError> polling_reason() const;

  // The Spool's clock: the options' one, or the system's.
  UnixMillis millis() const { return options.clock ? options.clock() : now_millis(); }
  std::int64_t secs() const { return options.clock ? unix_seconds(options.clock()) : now_secs(); }

  server::Connection connection;
  std::string perch;
  SpoolOptions options;
  // The URI as given, password and all: for the listening connection alone, never shown.
  std::string uri;
  // Made by the first wait that may wait, and kept (server_wait.cpp).
  std::optional<server::Listener> listener;
};

}  // namespace common::spool

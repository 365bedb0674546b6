// SPDX-License-Identifier: Apache-2.0
#include "common/server/server_spool.hpp"

namespace common::spool {

namespace {
SpoolError not_built() {
  return ConnectionFailure{"", "not built yet", ""};  // TODO(server): replaced as each part lands
}
}  // namespace

std::expected<std::unique_ptr<Spool::ServerState>, SpoolError> Spool::ServerState::open(
    std::string_view, std::string_view, const SpoolOptions&) {
  return std::unexpected(not_built());
}

std::expected<std::int64_t, SpoolError> Spool::ServerState::send(std::string_view, std::string_view,
                                                                 const SendOptions&) {
  return std::unexpected(not_built());
}

std::expected<std::vector<std::int64_t>, SpoolError> Spool::ServerState::send_many(
    std::span<const OutgoingMessage>) {
  return std::unexpected(not_built());
}

std::expected<std::optional<std::string>, SpoolError> Spool::ServerState::drain_one() {
  return std::unexpected(not_built());
}

std::expected<std::vector<std::string>, SpoolError> Spool::ServerState::drain_all() {
  return std::unexpected(not_built());
}

std::expected<std::vector<PendingMessage>, SpoolError> Spool::ServerState::peek_all() {
  return std::unexpected(not_built());
}

std::expected<void, SpoolError> Spool::ServerState::mark_delivered(std::span<const std::int64_t>) {
  return std::unexpected(not_built());
}

std::expected<std::vector<std::int64_t>, SpoolError> Spool::ServerState::mark_pending(
    std::span<const std::int64_t>) {
  return std::unexpected(not_built());
}

std::expected<std::int64_t, SpoolError> Spool::ServerState::pending_count(std::int64_t) {
  return std::unexpected(not_built());
}

std::expected<void, SpoolError> Spool::ServerState::purge_expired(std::int64_t) {
  return std::unexpected(not_built());
}

std::expected<SpoolStats, SpoolError> Spool::ServerState::stats(std::int64_t) {
  return std::unexpected(not_built());
}

std::expected<std::int64_t, SpoolError> Spool::ServerState::prune_delivered(std::int64_t) {
  return std::unexpected(not_built());
}

std::expected<Taken, SpoolError> Spool::ServerState::take(std::size_t, const TakeHandler&) {
  return std::unexpected(not_built());
}

}  // namespace common::spool

// SPDX-License-Identifier: Apache-2.0
#include "common/server/server_spool.hpp"

namespace common::spool {

namespace {
SpoolError not_built() {
  return ConnectionFailure{"", "not built yet", ""};  // TODO(server): replaced as each part lands
}
}  // namespace

std::expected<std::vector<LeasedMessage>, SpoolError> Spool::ServerState::lease(
    std::size_t, std::chrono::milliseconds) {
  return std::unexpected(not_built());
}

std::expected<void, SpoolError> Spool::ServerState::ack(std::span<const LeaseToken>) {
  return std::unexpected(not_built());
}

std::expected<void, SpoolError> Spool::ServerState::release(std::span<const LeaseToken>,
                                                            std::chrono::milliseconds) {
  return std::unexpected(not_built());
}

std::expected<UnixMillis, SpoolError> Spool::ServerState::extend(std::span<const LeaseToken>,
                                                                 std::chrono::milliseconds) {
  return std::unexpected(not_built());
}

std::expected<std::vector<DeadLetter>, SpoolError> Spool::ServerState::dead_letters(std::size_t) {
  return std::unexpected(not_built());
}

std::expected<std::vector<std::int64_t>, SpoolError> Spool::ServerState::requeue(
    std::span<const std::int64_t>) {
  return std::unexpected(not_built());
}

std::expected<std::vector<MessageStatus>, SpoolError> Spool::ServerState::peek_states() {
  return std::unexpected(not_built());
}

}  // namespace common::spool

// SPDX-License-Identifier: Apache-2.0
#include "common/server/server_spool.hpp"

namespace common::spool {

namespace {
SpoolError not_built() {
  return ConnectionFailure{"", "not built yet", ""};  // TODO(server): replaced as each part lands
}
}  // namespace

std::optional<SpoolError> Spool::ServerState::polling_reason() const { return std::nullopt; }

std::expected<bool, SpoolError> Spool::ServerState::wait(std::chrono::milliseconds, int) {
  return std::unexpected(not_built());
}

#if defined(_WIN32)
std::expected<bool, SpoolError> Spool::ServerState::wait(std::chrono::milliseconds, void*) {
  return std::unexpected(not_built());
}
#endif

}  // namespace common::spool

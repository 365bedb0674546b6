// SPDX-License-Identifier: Apache-2.0
#include "common/drain_steps.hpp"

namespace common::spool {

std::expected<void, SpoolError> mark_each(sqlite::Statement& mark,
                                          std::span<const std::int64_t> ids) {
  // Resets the caller's statement on the early returns inside the macros too.
  const sqlite::ResetOnExit done(mark);
  for (const std::int64_t id : ids) {
    SPOOL_RETURN_IF_ERROR(mark.bind(1, id));
    SPOOL_RETURN_IF_ERROR(mark.run());
    // SQLite refuses to bind on a statement that was stepped and not reset, so the next id needs
    // this.
    mark.reset();
  }
  return {};
}

std::expected<void, SpoolError> purge_at(sqlite::Statement& purge, std::int64_t now) {
  const sqlite::ResetOnExit done(purge);
  SPOOL_RETURN_IF_ERROR(purge.bind(1, now));
  return purge.run();
}

}  // namespace common::spool

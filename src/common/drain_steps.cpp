#include "common/drain_steps.hpp"

#include <perch/common/spool.hpp>
#include "common/statements.hpp"

namespace common::spool {

std::expected<void, SpoolError> mark_each(Connection& connection,
                                          std::span<const std::int64_t> ids) {
  SPOOL_ASSIGN_OR_RETURN(auto mark,
                         sqlite::Statement::prepare(connection, statements::kMarkDelivered));
  for (const std::int64_t id : ids) {
    SPOOL_RETURN_IF_ERROR(mark.bind(1, id));
    SPOOL_RETURN_IF_ERROR(mark.run());
    mark.reset();
  }
  return {};
}

std::expected<sqlite::Transaction, SpoolError> begin_drain(Connection& connection) {
  SPOOL_ASSIGN_OR_RETURN(auto transaction, sqlite::Transaction::begin(connection));
  SPOOL_RETURN_IF_ERROR(purge_expired(connection));
  return transaction;
}

}  // namespace common::spool

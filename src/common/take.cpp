#include "common/take.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <perch/common/spool.hpp>
#include "common/drain_steps.hpp"
#include "common/statements.hpp"

namespace common::spool {
namespace {

// The whole batch is read before any of it is handed out: a read that fails then fails the take
// before the handler has seen anything, and the selection is finished before the marks run.
std::expected<std::vector<PendingMessage>, SpoolError> select_batch(Connection& connection,
                                                                    std::size_t limit) {
  SPOOL_ASSIGN_OR_RETURN(auto select,
                         sqlite::Statement::prepare(connection, statements::kSelectPeek));
  std::vector<PendingMessage> batch;
  SPOOL_RETURN_IF_ERROR(for_each_readable(select, limit, [&](const RowView& row) {
    if (const auto created_at = select.int64_if(3)) {
      batch.push_back({row.id, std::string(row.from_id), std::string(row.body), *created_at});
      return true;
    }
    return false;
  }));
  return batch;
}

}  // namespace

std::expected<Taken, SpoolError> take(std::string_view perch,
                                      const std::filesystem::path& spool_root, std::size_t limit,
                                      const TakeHandler& handler) {
  SPOOL_ASSIGN_OR_RETURN(Connection connection, open_spool(perch, spool_root));
  SPOOL_ASSIGN_OR_RETURN(auto transaction, begin_drain(connection));
  SPOOL_ASSIGN_OR_RETURN(const auto batch, select_batch(connection, limit));

  std::vector<std::int64_t> accepted;
  std::exception_ptr thrown;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    try {
      if (!handler(batch[i], i, batch.size())) break;
    } catch (...) {
      thrown = std::current_exception();
      break;
    }
    accepted.push_back(batch[i].id);
  }
  // What was accepted is committed even when the handler threw: it was handed out.
  auto committed = mark_each(connection, accepted);
  if (committed) committed = transaction.commit();
  if (thrown) std::rethrow_exception(thrown);
  if (!committed) return std::unexpected(std::move(committed).error());
  return Taken{batch.size(), accepted.size()};
}

}  // namespace common::spool

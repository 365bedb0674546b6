#include "common/take.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <perch/common/spool.hpp>
#include "common/sqlite.hpp"
#include "common/statements.hpp"
#include "text/utf8.hpp"

namespace common::spool {
namespace {

// The current row as a message, or nullopt when it cannot be read.
std::optional<PendingMessage> read_message(const sqlite::Statement& select) {
  const auto id = select.int64_if(0);
  const auto from_id = select.text_bytes_if(1);
  const auto body = select.text_bytes_if(2);
  const auto created_at = select.int64_if(3);
  if (!id || !from_id || !body || !created_at) return std::nullopt;
  if (text::utf8::first_invalid(*from_id) || text::utf8::first_invalid(*body)) {
    return std::nullopt;
  }
  return PendingMessage{*id, std::string(*from_id), std::string(*body), *created_at};
}

// The whole batch is read before any of it is handed out: a read that fails then fails the take
// before the handler has seen anything, and the selection is finished before the marks run.
std::expected<std::vector<PendingMessage>, SpoolError> select_batch(sqlite3* db,
                                                                    std::size_t limit) {
  auto select = sqlite::Statement::prepare(db, statements::kSelectPeek);
  if (!select) return std::unexpected(std::move(select).error());
  std::vector<PendingMessage> batch;
  while (batch.size() < limit) {
    auto row = select->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) break;
    if (auto message = read_message(*select)) batch.push_back(std::move(*message));
  }
  return batch;
}

std::expected<void, SpoolError> mark_and_commit(sqlite3* db, const std::vector<std::int64_t>& ids) {
  if (!ids.empty()) {
    auto mark = sqlite::Statement::prepare(db, statements::kMarkDelivered);
    if (!mark) return std::unexpected(std::move(mark).error());
    for (const std::int64_t id : ids) {
      SPOOL_RETURN_IF_ERROR(mark->bind(1, id));
      SPOOL_RETURN_IF_ERROR(mark->run());
      mark->reset();
    }
  }
  return sqlite::execute(db, "COMMIT");
}

}  // namespace

std::expected<Taken, SpoolError> take(std::string_view perch,
                                      const std::filesystem::path& spool_root, std::size_t limit,
                                      const TakeHandler& handler) {
  auto connection = open_spool(perch, spool_root);
  if (!connection) return std::unexpected(std::move(connection).error());
  sqlite3* db = connection->native_handle();
  // The write lock before the selection keeps two takes from handing out one message. Leaving
  // early without the commit closes the connection, and the engine rolls the transaction back.
  SPOOL_RETURN_IF_ERROR(sqlite::execute(db, "BEGIN IMMEDIATE"));
  SPOOL_RETURN_IF_ERROR(purge_expired(*connection));
  auto batch = select_batch(db, limit);
  if (!batch) return std::unexpected(std::move(batch).error());

  std::vector<std::int64_t> accepted;
  std::exception_ptr thrown;
  for (std::size_t i = 0; i < batch->size(); ++i) {
    try {
      if (!handler((*batch)[i], i, batch->size())) break;
    } catch (...) {
      thrown = std::current_exception();
      break;
    }
    accepted.push_back((*batch)[i].id);
  }
  auto committed = mark_and_commit(db, accepted);
  if (thrown) std::rethrow_exception(thrown);
  if (!committed) return std::unexpected(std::move(committed).error());
  return Taken{batch->size(), accepted.size()};
}

}  // namespace common::spool

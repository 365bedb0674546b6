#include <perch/common/delivery.hpp>

#include <sqlite3.h>

#include <perch/common/spool.hpp>
#include "common/sqlite.hpp"
#include "common/statements.hpp"
#include "common/utf8.hpp"

namespace common::spool {
namespace {

using namespace statements;

// A selected row as the engine holds it; the views live until the statement steps again.
struct RowView {
  std::int64_t id;
  std::string_view from_id;
  std::string_view body;
};

std::expected<RowView, SpoolError> read_row(const sqlite::Statement& select) {
  SPOOL_ASSIGN_OR_RETURN(const std::int64_t id, select.int64_column(0));
  SPOOL_ASSIGN_OR_RETURN(const std::string_view from_id, select.text_column(1));
  SPOOL_ASSIGN_OR_RETURN(const std::string_view body, select.text_column(2));
  return RowView{id, from_id, body};
}

// Steps through a selection of pending rows (id, from_id, body, ...) and hands each readable one
// to `take`. A row of another storage class or with text that is not UTF-8 is left out, and
// stays pending; a failed step ends the reading with its error.
template <typename Take>
std::expected<void, SpoolError> for_each_readable(sqlite::Statement& select, Take take) {
  for (;;) {
    SPOOL_ASSIGN_OR_RETURN(const bool more, select.step());
    if (!more) return {};
    const auto id = select.int64_if(0);
    const auto from_id = select.text_bytes_if(1);
    const auto body = select.text_bytes_if(2);
    if (!id || !from_id || !body) continue;
    if (utf8::first_invalid(*from_id) || utf8::first_invalid(*body)) continue;
    take(RowView{*id, *from_id, *body});
  }
}

// Marks each id on one prepared statement, stopping at the first failure. Runs inside the
// caller's transaction, so a failure leaves every id of the call pending.
std::expected<void, SpoolError> mark_each(Connection& connection,
                                          std::span<const std::int64_t> ids) {
  SPOOL_ASSIGN_OR_RETURN(auto mark, sqlite::Statement::prepare(connection, kMarkDelivered));
  for (const std::int64_t id : ids) {
    SPOOL_RETURN_IF_ERROR(mark.bind(1, id));
    SPOOL_RETURN_IF_ERROR(mark.run());
    mark.reset();
  }
  return {};
}

// Starts the write transaction of a drain, with expired rows purged in it. Taking the write
// lock before selecting is what keeps two drains from handing out one message.
std::expected<sqlite::Transaction, SpoolError> begin_drain(Connection& connection) {
  SPOOL_ASSIGN_OR_RETURN(auto transaction, sqlite::Transaction::begin(connection));
  SPOOL_RETURN_IF_ERROR(purge_expired(connection));
  return transaction;
}

// The length of a reply envelope: marker, sender, line feed, body.
std::size_t envelope_size(std::string_view from_id, std::string_view body) {
  return kReplyMarker.size() + from_id.size() + 1 + body.size();
}

}  // namespace

std::string text_form(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  std::string text;
  text.reserve(envelope_size(from_id, body));
  text.append(kReplyMarker).append(from_id).append(1, '\n').append(body);
  return text;
}

std::expected<std::optional<std::string>, SpoolError> drain_one(
    std::string_view perch, const std::filesystem::path& spool_root) {
  SPOOL_ASSIGN_OR_RETURN(Connection connection, open_spool(perch, spool_root));
  SPOOL_ASSIGN_OR_RETURN(auto transaction, begin_drain(connection));

  std::int64_t id = 0;
  std::string text;
  {
    SPOOL_ASSIGN_OR_RETURN(auto select, sqlite::Statement::prepare(connection, kSelectOldest));
    SPOOL_ASSIGN_OR_RETURN(const bool found, select.step());
    if (!found) {
      // Nothing pending; the purge is still worth keeping.
      SPOOL_RETURN_IF_ERROR(transaction.commit());
      return std::nullopt;
    }
    SPOOL_ASSIGN_OR_RETURN(const RowView row, read_row(select));
    id = row.id;
    text = text_form(row.from_id, row.body);
  }  // the selection is finished before the mark runs
  SPOOL_RETURN_IF_ERROR(mark_each(connection, std::span(&id, 1)));
  SPOOL_RETURN_IF_ERROR(transaction.commit());
  return text;
}

std::expected<std::vector<std::string>, SpoolError> drain_all(
    std::string_view perch, const std::filesystem::path& spool_root) {
  SPOOL_ASSIGN_OR_RETURN(Connection connection, open_spool(perch, spool_root));
  SPOOL_ASSIGN_OR_RETURN(auto transaction, begin_drain(connection));

  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
  {
    SPOOL_ASSIGN_OR_RETURN(auto select, sqlite::Statement::prepare(connection, kSelectPending));
    // A failed step fails the drain, and the transaction takes no mark with it.
    SPOOL_RETURN_IF_ERROR(for_each_readable(select, [&](const RowView& row) {
      texts.push_back(text_form(row.from_id, row.body));
      ids.push_back(row.id);
    }));
  }
  SPOOL_RETURN_IF_ERROR(mark_each(connection, ids));
  SPOOL_RETURN_IF_ERROR(transaction.commit());
  return texts;
}

std::expected<std::vector<PendingMessage>, SpoolError> peek_all(
    std::string_view perch, const std::filesystem::path& spool_root) {
  SPOOL_ASSIGN_OR_RETURN(Connection connection, open_spool(perch, spool_root));
  SPOOL_RETURN_IF_ERROR(purge_expired(connection));

  SPOOL_ASSIGN_OR_RETURN(auto select, sqlite::Statement::prepare(connection, kSelectPeek));
  std::vector<PendingMessage> messages;
  SPOOL_RETURN_IF_ERROR(for_each_readable(select, [&](const RowView& row) {
    if (const auto created_at = select.int64_if(3)) {
      messages.push_back({row.id, std::string(row.from_id), std::string(row.body), *created_at});
    }
  }));
  return messages;
}

std::expected<void, SpoolError> mark_delivered(std::string_view perch,
                                               std::span<const std::int64_t> ids,
                                               const std::filesystem::path& spool_root) {
  if (ids.empty()) return {};
  SPOOL_ASSIGN_OR_RETURN(Connection connection, open_spool(perch, spool_root));
  SPOOL_ASSIGN_OR_RETURN(auto transaction, sqlite::Transaction::begin(connection));
  SPOOL_RETURN_IF_ERROR(mark_each(connection, ids));
  return transaction.commit();
}

}  // namespace common::spool

#include <perch/common/delivery.hpp>

#include <sqlite3.h>

#include <limits>

#include <perch/common/spool.hpp>
#include "common/drain_steps.hpp"
#include "common/sqlite.hpp"
#include "common/statements.hpp"
#include "text/utf8.hpp"

namespace common::spool {
namespace {

using namespace statements;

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
    SPOOL_RETURN_IF_ERROR(
        for_each_readable(select, std::numeric_limits<std::size_t>::max(), [&](const RowView& row) {
          texts.push_back(text_form(row.from_id, row.body));
          ids.push_back(row.id);
          return true;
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
  SPOOL_RETURN_IF_ERROR(
      for_each_readable(select, std::numeric_limits<std::size_t>::max(), [&](const RowView& row) {
        if (const auto created_at = select.int64_if(3)) {
          messages.push_back(
              {row.id, std::string(row.from_id), std::string(row.body), *created_at});
          return true;
        }
        return false;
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

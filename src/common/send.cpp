#include "common/send.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/utf8.hpp"

namespace common::spool {
namespace {

// Readers refuse text that is not UTF-8, so such a row could never be taken: drain_one would
// fail on it for as long as it is the oldest pending message. It is refused before it is written,
// with the index of the column it was meant for.
std::expected<void, SpoolError> check_text(int index, std::string_view text) {
  if (const auto at = utf8::first_invalid(text)) {
    return std::unexpected(
        SpoolError(InvalidText{index, fmt::format("invalid UTF-8 sequence at byte {} (0x{:02x})",
                                                  *at, static_cast<unsigned char>(text[*at]))}));
  }
  return {};
}

}  // namespace

std::expected<std::int64_t, SpoolError> send_message(std::string_view perch,
                                                     const std::filesystem::path& spool_root,
                                                     std::string_view from_id,
                                                     std::string_view body,
                                                     std::int64_t ttl_seconds) {
  SPOOL_RETURN_IF_ERROR(check_text(1, from_id));
  SPOOL_RETURN_IF_ERROR(check_text(2, body));
  auto connection = open_spool(perch, spool_root);
  if (!connection) return std::unexpected(std::move(connection).error());
  sqlite3* db = connection->native_handle();
  auto insert = sqlite::Statement::prepare(
      db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)");
  if (!insert) return std::unexpected(std::move(insert).error());
  SPOOL_RETURN_IF_ERROR(insert->bind(1, from_id));
  SPOOL_RETURN_IF_ERROR(insert->bind(2, body));
  SPOOL_RETURN_IF_ERROR(insert->bind(3, now_secs()));
  SPOOL_RETURN_IF_ERROR(insert->bind(4, ttl_seconds));
  SPOOL_RETURN_IF_ERROR(insert->run());
  return sqlite3_last_insert_rowid(db);
}

}  // namespace common::spool

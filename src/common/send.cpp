#include "common/send.hpp"

#include <sqlite3.h>

#include "common/spool.hpp"
#include "common/sqlite.hpp"

namespace common::spool {

std::expected<std::int64_t, SpoolError> send_message(std::string_view perch,
                                                     const std::filesystem::path& spool_root,
                                                     std::string_view from_id,
                                                     std::string_view body,
                                                     std::int64_t ttl_seconds) {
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

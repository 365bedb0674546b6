#include <perch/common/send.hpp>

#include <sqlite3.h>

#include <perch/common/spool.hpp>
#include "common/sqlite.hpp"
#include "common/statements.hpp"

namespace common::spool {

std::expected<std::int64_t, SpoolError> send_message(std::string_view perch,
                                                     const std::filesystem::path& spool_root,
                                                     std::string_view from_id,
                                                     std::string_view body,
                                                     std::int64_t ttl_seconds) {
  // Readers refuse text that is not UTF-8, so such a row could never be taken: drain_one would
  // fail on it for as long as it is the oldest pending message.
  SPOOL_RETURN_IF_ERROR(sqlite::check_utf8(1, from_id));
  SPOOL_RETURN_IF_ERROR(sqlite::check_utf8(2, body));
  SPOOL_ASSIGN_OR_RETURN(Connection connection, open_spool(perch, spool_root));
  SPOOL_ASSIGN_OR_RETURN(auto insert,
                         sqlite::Statement::prepare(connection, statements::kInsertMessage));
  SPOOL_RETURN_IF_ERROR(insert.bind(1, from_id));
  SPOOL_RETURN_IF_ERROR(insert.bind(2, body));
  SPOOL_RETURN_IF_ERROR(insert.bind(3, now_secs()));
  SPOOL_RETURN_IF_ERROR(insert.bind(4, ttl_seconds));
  SPOOL_RETURN_IF_ERROR(insert.run());
  return sqlite3_last_insert_rowid(connection.native_handle());
}

}  // namespace common::spool

#include <perch/common/send.hpp>

#include <sqlite3.h>

#include <perch/common/delivery.hpp>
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
  SPOOL_RETURN_IF_ERROR(sqlite::check_utf8(1, "from_id", from_id));
  SPOOL_RETURN_IF_ERROR(sqlite::check_utf8(2, "body", body));
  // The envelope is fixed, so what would drain like a message from someone else is refused.
  if (from_id.find('\n') != std::string_view::npos) {
    return std::unexpected(SpoolError(AmbiguousMessage{
        1, "from_id",
        "holds a line feed, which would end the sender early in the reply envelope"}));
  }
  if (from_id.empty() && body.starts_with(kReplyMarker)) {
    return std::unexpected(SpoolError(AmbiguousMessage{
        2, "body",
        "starts with the reply marker and has no sender, so it would drain as a reply envelope"}));
  }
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

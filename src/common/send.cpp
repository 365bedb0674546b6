// SPDX-License-Identifier: Apache-2.0
#include <perch/common/send.hpp>

#include <perch/common/delivery.hpp>
#include <perch/common/spool_handle.hpp>
#include "common/error_macros.hpp"
#include "common/message_check.hpp"
#include "common/sqlite.hpp"

namespace common::spool {

std::expected<void, SpoolError> check_message(std::string_view from_id, std::string_view body) {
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
  return {};
}

std::expected<std::int64_t, SpoolError> send_message(std::string_view perch,
                                                     const std::filesystem::path& spool_root,
                                                     std::string_view from_id,
                                                     std::string_view body,
                                                     std::int64_t ttl_seconds) {
  // Refused before the spool is opened, so a refused message creates nothing.
  SPOOL_RETURN_IF_ERROR(check_message(from_id, body));
  SPOOL_ASSIGN_OR_RETURN(Spool spool, Spool::open(perch, spool_root));
  return spool.send(from_id, body, ttl_seconds);
}

}  // namespace common::spool

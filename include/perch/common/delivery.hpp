// SPDX-License-Identifier: Apache-2.0
// Taking messages out of a perch's spool: draining (hand out and mark delivered), peeking (list
// without consuming) and marking chosen messages delivered. Each call opens its own connection
// with open_spool and closes it before it returns, on every path.
//
// A drain selects and marks inside one write transaction: it either marks and returns every
// message it selected, or returns its error with all of them still pending; concurrent drains
// of one spool hand out each message once.
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <perch/common/spool_error.hpp>

namespace common::spool {

// Put in front of the body of a message that names its sender, so the reader knows whom to
// answer: "__REPLY_TO__:" + from_id + "\n" + body.
inline constexpr std::string_view kReplyMarker = "__REPLY_TO__:";

// The one text in which a message is handed out: the body alone when from_id is empty,
// otherwise the reply envelope. Nothing is trimmed, quoted or escaped.
[[nodiscard]] std::string text_form(std::string_view from_id, std::string_view body);

struct PendingMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;  // Unix seconds, as the writer stored it

  friend bool operator==(const PendingMessage&, const PendingMessage&) = default;
};

// Takes the oldest pending message: its text form, or nullopt when nothing is pending. A row
// that cannot be read (another storage class, text that is not UTF-8) is an error and stays
// pending.
[[nodiscard]] std::expected<std::optional<std::string>, SpoolError> drain_one(
    std::string_view perch, const std::filesystem::path& spool_root);

// Takes every pending message, oldest first, as text forms. Rows that cannot be read are left
// out and stay pending.
[[nodiscard]] std::expected<std::vector<std::string>, SpoolError> drain_all(
    std::string_view perch, const std::filesystem::path& spool_root);

// Lists every pending message, oldest first, without marking anything. Rows that cannot be read
// are left out. Expired messages are deleted first.
[[nodiscard]] std::expected<std::vector<PendingMessage>, SpoolError> peek_all(
    std::string_view perch, const std::filesystem::path& spool_root);

// Marks the given ids delivered, all of them or none, in one transaction. Unknown, repeated and
// already-delivered ids change nothing. An empty list succeeds without touching any file.
[[nodiscard]] std::expected<void, SpoolError> mark_delivered(
    std::string_view perch, std::span<const std::int64_t> ids,
    const std::filesystem::path& spool_root);

// The same for ids written in place: mark_delivered(perch, {3, 7}, root).
[[nodiscard]] inline std::expected<void, SpoolError> mark_delivered(
    std::string_view perch, std::initializer_list<std::int64_t> ids,
    const std::filesystem::path& spool_root) {
  return mark_delivered(perch, std::span<const std::int64_t>(ids.begin(), ids.size()), spool_root);
}

}  // namespace common::spool

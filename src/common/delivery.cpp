// SPDX-License-Identifier: Apache-2.0
#include <perch/common/delivery.hpp>

#include <perch/common/spool_handle.hpp>
#include "common/error_macros.hpp"

namespace common::spool {
namespace {

// The length of a reply envelope: marker, sender, line feed, body.
std::size_t envelope_size(std::string_view from_id, std::string_view body) {
  // The 1 is the line feed. The sum has to match what text_form appends; a wrong one would cost a
  // reallocation or spare room, not change the text.
  return kReplyMarker.size() + from_id.size() + 1 + body.size();
}

}  // namespace

// An empty sender gives the body alone, without marker or line feed; sender "ab" and body "hi"
// give the marker, then "ab", a line feed and "hi".
std::string text_form(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  std::string text;
  text.reserve(envelope_size(from_id, body));
  text.append(kReplyMarker).append(from_id).append(1, '\n').append(body);
  return text;
}

std::expected<std::optional<std::string>, SpoolError> drain_one(
    std::string_view perch, const std::filesystem::path& spool_root) {
  // The spool is opened for this call alone and destroyed on return; a failed open ends the call
  // here with its error, before anything is drained.
  SPOOL_ASSIGN_OR_RETURN(Spool spool, Spool::open(perch, spool_root));
  return spool.drain_one();
}

std::expected<std::vector<std::string>, SpoolError> drain_all(
    std::string_view perch, const std::filesystem::path& spool_root) {
  SPOOL_ASSIGN_OR_RETURN(Spool spool, Spool::open(perch, spool_root));
  return spool.drain_all();
}

std::expected<std::vector<PendingMessage>, SpoolError> peek_all(
    std::string_view perch, const std::filesystem::path& spool_root) {
  SPOOL_ASSIGN_OR_RETURN(Spool spool, Spool::open(perch, spool_root));
  return spool.peek_all();
}

// An empty `ids` succeeds without finding out whether the spool can be opened.
std::expected<void, SpoolError> mark_delivered(std::string_view perch,
                                               std::span<const std::int64_t> ids,
                                               const std::filesystem::path& spool_root) {
  if (ids.empty()) return {};  // opens nothing, so creates nothing
  SPOOL_ASSIGN_OR_RETURN(Spool spool, Spool::open(perch, spool_root));
  return spool.mark_delivered(ids);
}

}  // namespace common::spool

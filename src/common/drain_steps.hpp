// SPDX-License-Identifier: Apache-2.0
// The steps every drain, take and peek shares: deleting expired rows, reading pending rows and
// marking them, each on a statement its caller keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string_view>

#include <perch/common/spool_error.hpp>
#include "common/error_macros.hpp"
#include "common/sqlite.hpp"
#include "text/utf8.hpp"

namespace common::spool {

// A selected row as the engine holds it; the views live until the statement steps again.
struct RowView {
  std::int64_t id;
  std::string_view from_id;
  std::string_view body;
};

inline std::expected<RowView, SpoolError> read_row(const sqlite::Statement& select) {
  SPOOL_ASSIGN_OR_RETURN(const std::int64_t id, select.int64_column(0));
  SPOOL_ASSIGN_OR_RETURN(const std::string_view from_id, select.text_column(1));
  SPOOL_ASSIGN_OR_RETURN(const std::string_view body, select.text_column(2));
  return RowView{id, from_id, body};
}

// Steps through a selection of pending rows (id, from_id, body, ...) and hands each readable one
// to `take`, which says whether it took it, until `limit` were taken. A row of another storage
// class or with text that is not UTF-8 is left out, and stays pending; a failed step ends the
// reading with its error.
// `left_out`, when given, is called with each row left out (the statement's row, before it
// steps again).
struct LeaveOut {
  void operator()(const sqlite::Statement&) const noexcept {}
};
template <typename Take, typename LeftOut = LeaveOut>
std::expected<void, SpoolError> for_each_readable(sqlite::Statement& select, std::size_t limit,
                                                  Take take, LeftOut left_out = {}) {
  for (std::size_t taken = 0; taken < limit;) {
    SPOOL_ASSIGN_OR_RETURN(const bool more, select.step());
    if (!more) return {};
    const auto id = select.int64_if(0);
    const auto from_id = select.text_bytes_if(1);
    const auto body = select.text_bytes_if(2);
    if (!id || !from_id || !body || text::utf8::first_invalid(*from_id) ||
        text::utf8::first_invalid(*body)) {
      left_out(select);
      continue;
    }
    if (take(RowView{*id, *from_id, *body})) {
      ++taken;
    } else {
      left_out(select);
    }
  }
  return {};
}

// Marks each id on `mark` (the mark statement), stopping at the first failure. Runs inside the
// caller's transaction, so a failure leaves every id of the call pending.
[[nodiscard]] std::expected<void, SpoolError> mark_each(sqlite::Statement& mark,
                                                        std::span<const std::int64_t> ids);

// Deletes the rows expired at `now` on `purge` (the purge statement).
[[nodiscard]] std::expected<void, SpoolError> purge_at(sqlite::Statement& purge, std::int64_t now);

}  // namespace common::spool

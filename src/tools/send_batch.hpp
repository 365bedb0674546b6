// SPDX-License-Identifier: Apache-2.0
// send --jsonl: many messages read from standard input, one JSON object a line, stored in one
// transaction. The names are peek --json's (from_id, body, headers) and the send's options
// (ttl_seconds, delay_ms or delay); every line is read and checked before anything is opened.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <perch/common/lease.hpp>
#include <perch/common/spool_error.hpp>

namespace tools {

// The messages of a batch in order, with the line each came from (from 1; blank lines are
// skipped but counted).
struct Batch {
  std::vector<common::spool::OutgoingMessage> messages;
  std::vector<std::size_t> lines;
};

// The batch `input` holds, or why its first bad line is refused: "line 3: ...".
std::expected<Batch, std::string> read_batch(std::string_view input);

// What send_many's refusal of a batch says, its message named by its line where the error
// names its index.
std::string batch_refusal(const common::spool::SpoolError& error, const Batch& batch,
                          std::string described);

}  // namespace tools

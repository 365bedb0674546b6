// SPDX-License-Identifier: Apache-2.0
// Byte-driven sequences of send, drain, peek, mark, count and purge on one spool, each checked
// against a model of what must be pending: every message is handed out at most once, in id
// order, exactly as sent, and never after it was marked or purged.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <perch/common/delivery.hpp>
#include <perch/common/send.hpp>
#include <perch/common/spool.hpp>
#include "scratch.hpp"
#include "text/utf8.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;

const fs::path& scratch_root() { return perch_fuzz::scratch_root("perch-fuzz-model-"); }

struct Message {
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  std::int64_t ttl = 0;
  bool delivered = false;
};

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// created_at as the writer stored it, read behind the library's back.
std::int64_t created_at_of(const fs::path& root, std::int64_t id) {
  auto connection = spool::open_spool("p", root);
  check(connection.has_value());
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(connection->native_handle(), "SELECT created_at FROM messages WHERE id = ?1",
                     -1, &stmt, nullptr);
  sqlite3_bind_int64(stmt, 1, id);
  check(sqlite3_step(stmt) == SQLITE_ROW);
  const std::int64_t value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const fs::path& root = scratch_root();
  std::error_code ec;
  fs::remove_all(root / "p", ec);

  std::map<std::int64_t, Message> model;  // every row the table should hold, by id
  std::set<std::int64_t> handed_out;
  std::int64_t next_id = 1;
  const auto pending = [&] {
    std::vector<std::int64_t> ids;
    for (const auto& [id, m] : model) {
      if (!m.delivered) ids.push_back(id);
    }
    return ids;
  };
  const auto hand_out = [&](std::int64_t id, const std::string& text) {
    check(handed_out.insert(id).second);  // never twice
    const Message& m = model.at(id);
    check(!m.delivered);
    check(text == spool::text_form(m.from_id, m.body));
    model.at(id).delivered = true;
  };

  for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0: {  // send; a ttl of 0 or less, or far enough that the real clock never reaches it
        const std::string from_id = in.ConsumeRandomLengthString(8);
        const std::string body = in.ConsumeRandomLengthString(24);
        const std::int64_t ttls[] = {0, -1, 1000, 100000};
        const std::int64_t ttl = ttls[in.ConsumeIntegralInRange<int>(0, 3)];
        const auto sent = spool::send_message("p", root, from_id, body, ttl);
        const bool text_ok =
            !text::utf8::first_invalid(from_id) && !text::utf8::first_invalid(body);
        // What would drain like another sender's envelope is refused as well.
        const bool unambiguous = from_id.find('\n') == std::string::npos &&
                                 !(from_id.empty() && body.starts_with(spool::kReplyMarker));
        check(sent.has_value() == (text_ok && unambiguous));
        if (!sent) {
          check(text_ok ? sent.error().is<spool::AmbiguousMessage>()
                        : sent.error().is<spool::InvalidText>());
          break;
        }
        check(*sent == next_id);
        next_id = *sent + 1;
        model[*sent] = {from_id, body, created_at_of(root, *sent), ttl, false};
        break;
      }
      case 1: {  // drain one: the oldest pending message
        const auto ids = pending();
        const auto drained = spool::drain_one("p", root);
        check(drained.has_value());
        check(drained->has_value() == !ids.empty());
        if (!ids.empty()) hand_out(ids.front(), **drained);
        break;
      }
      case 2: {  // drain all, oldest first
        const auto ids = pending();
        const auto drained = spool::drain_all("p", root);
        check(drained.has_value() && drained->size() == ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) hand_out(ids[i], (*drained)[i]);
        break;
      }
      case 3: {  // peek: the pending list, unchanged by looking
        const auto ids = pending();
        const auto listed = spool::peek_all("p", root);
        check(listed.has_value() && listed->size() == ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
          const auto& e = (*listed)[i];
          const Message& m = model.at(ids[i]);
          check(e.id == ids[i] && e.from_id == m.from_id && e.body == m.body &&
                e.created_at == m.created_at);
        }
        break;
      }
      case 4: {  // mark: known, unknown and repeated ids; marked messages are never handed out
        std::vector<std::int64_t> ids;
        const int n = in.ConsumeIntegralInRange<int>(0, 4);
        for (int i = 0; i < n; ++i)
          ids.push_back(in.ConsumeIntegralInRange<std::int64_t>(-1, next_id + 1));
        check(spool::mark_delivered("p", ids, root).has_value());
        for (const std::int64_t id : ids) {
          if (auto it = model.find(id); it != model.end()) it->second.delivered = true;
        }
        break;
      }
      case 5: {  // count
        const auto count = spool::pending_count("p", root);
        check(count.has_value() && *count == static_cast<std::int64_t>(pending().size()));
        break;
      }
      case 6: {  // purge as if the clock had moved on by up to two days
        const std::int64_t now =
            spool::now_secs() + in.ConsumeIntegralInRange<std::int64_t>(0, 200000);
        auto connection = spool::open_spool("p", root);
        check(connection.has_value());
        check(spool::purge_expired(*connection, now).has_value());
        std::erase_if(model, [&](const auto& entry) {
          const Message& m = entry.second;
          return m.ttl > 0 && m.created_at + m.ttl < now;
        });
        break;
      }
    }
  }
  return 0;
}

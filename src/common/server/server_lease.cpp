// SPDX-License-Identifier: Apache-2.0
// Leases, acknowledgements, dead letters, requeue and states on a server: the contract of
// lease.hpp, with the same results and refusals as on a spool file. Each call is one short
// transaction; a lease claims its rows with FOR UPDATE SKIP LOCKED, so readers never wait on
// each other nor get the same message, and no lock outlives the call.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/error_macros.hpp"
#include "common/lease_rules.hpp"
#include "common/server/lease_statements.hpp"
#include "common/server/server_spool.hpp"
#include "common/server/statements.hpp"

namespace common::spool {
namespace {

namespace st = server::statements;

constexpr auto count_of = millis_count;
constexpr auto as_limit = limit_count;

// What every write does first: on a read-only Spool it is refused before anything is sent. (A
// connection the server ended, or that was lost, is made again by the first statement of a call:
// pq.cpp.)
std::expected<void, SpoolError> writable(const Spool::ServerState& state,
                                         std::string_view operation) {
  if (!state.options.read_only) return {};
  return std::unexpected(SpoolError(ReadOnlySpool{std::string(operation)}));
}

// `body` in one write transaction; its error as `operation` reports it (a server that takes no
// writes: ReadOnlySpool).
std::expected<void, SpoolError> in_transaction(
    Spool::ServerState& state, std::string_view operation,
    const std::function<std::expected<void, SpoolError>()>& body,
    std::string_view after_commit = {}) {
  auto done = server::write_transaction(state.connection, body, after_commit);
  if (done) return {};
  return std::unexpected(server::for_operation(std::move(done).error(), operation));
}

MessageState public_state(std::int64_t stored) {
  switch (stored) {
    case 1:
      return MessageState::leased;
    case 2:
      return MessageState::delayed;
    case 3:
      return MessageState::parked;
    default:
      return MessageState::available;
  }
}

// Headers are handed out sorted by key as bytes, whatever the database's collation.
void sort_headers(std::vector<Header>& headers) { std::ranges::sort(headers, {}, &Header::key); }

// Reads a look of PERCH_LEASE_WITH_HEADERS's shape: message rows (id, 0, from_id, body,
// created_at, k, due_at, attempts), each followed by its header rows (id, 1, key, value).
std::expected<std::vector<MessageStatus>, SpoolError> read_states(const server::Result& rows) {
  std::vector<MessageStatus> found;
  for (int r = 0; r < rows.rows(); ++r) {
    SPOOL_ASSIGN_OR_RETURN(const std::int64_t id, rows.integer(r, 0));
    SPOOL_ASSIGN_OR_RETURN(const std::int64_t part, rows.integer(r, 1));
    if (part != 0) {
      if (found.empty() || found.back().message.id != id) {
        return std::unexpected(SpoolError(NoRow{}));  // a header with no message before it
      }
      found.back().headers.push_back({std::string(rows.text(r, 2)), std::string(rows.text(r, 3))});
      continue;
    }
    MessageStatus& m = found.emplace_back();
    SPOOL_ASSIGN_OR_RETURN(const std::int64_t created_at, rows.integer(r, 4));
    SPOOL_ASSIGN_OR_RETURN(const std::int64_t stored, rows.integer(r, 5));
    SPOOL_ASSIGN_OR_RETURN(const std::int64_t due_at, rows.integer(r, 6));
    SPOOL_ASSIGN_OR_RETURN(m.attempts, rows.integer(r, 7));
    m.message =
        PendingMessage{id, std::string(rows.text(r, 2)), std::string(rows.text(r, 3)), created_at};
    m.state = public_state(stored);
    if (m.state != MessageState::available) {
      m.until = UnixMillis(std::chrono::milliseconds(due_at));
    }
  }
  for (MessageStatus& m : found) sort_headers(m.headers);
  return found;
}

// Checks every token of an ack, release or extend inside the caller's transaction, locking the
// rows of those it holds: the ids of the messages whose current lease they are, each once, or
// LeaseRefused naming every token that is not, with the reasons a spool file gives.
std::expected<std::vector<std::int64_t>, SpoolError> hold_all(Spool::ServerState& state,
                                                              std::span<const LeaseToken> tokens) {
  const auto [distinct, ids] = distinct_tokens(tokens);
  struct Lease {
    std::int64_t leases = 0;
    std::int64_t holder = 0;
  };
  std::map<std::int64_t, Lease> pending;
  bool missing = false;
  {
    SPOOL_ASSIGN_OR_RETURN(
        const auto rows,
        state.connection.run(st::kLeaseOf, server::Params{}.text(state.perch).integers(ids)));
    for (int r = 0; r < rows.rows(); ++r) {
      SPOOL_ASSIGN_OR_RETURN(const std::int64_t id, rows.integer(r, 0));
      if (rows.is_null(r, 1)) {
        missing = true;
        continue;
      }
      SPOOL_ASSIGN_OR_RETURN(const std::int64_t leases, rows.integer(r, 1));
      SPOOL_ASSIGN_OR_RETURN(const std::int64_t holder, rows.integer(r, 2));
      pending[id] = Lease{leases, holder};
    }
  }
  std::set<std::int64_t> delivered;
  if (missing) {
    SPOOL_ASSIGN_OR_RETURN(
        const auto rows,
        state.connection.run(st::kDeliveredOf, server::Params{}.text(state.perch).integers(ids)));
    for (int r = 0; r < rows.rows(); ++r) {
      SPOOL_ASSIGN_OR_RETURN(const std::int64_t id, rows.integer(r, 0));
      delivered.insert(id);
    }
  }

  LeaseRefused refused;
  const auto refuse = [&](const LeaseToken& token, std::string reason) {
    refused.refused.push_back({token.id, token.lease, std::move(reason)});
  };
  std::vector<std::int64_t> held;
  for (const LeaseToken& token : distinct) {
    const auto found = pending.find(token.id);
    if (found == pending.end()) {
      refuse(token, delivered.contains(token.id) ? "was delivered" : "is not in the spool");
      continue;
    }
    const auto [leases, holder] = found->second;
    if (auto why = lease_refusal(token, leases, holder)) {
      refuse(token, std::move(*why));
    } else {
      held.push_back(token.id);
    }
  }
  if (!refused.refused.empty()) return std::unexpected(SpoolError(std::move(refused)));
  return held;
}

}  // namespace

std::expected<std::vector<LeasedMessage>, SpoolError> Spool::ServerState::lease(
    std::size_t limit, std::chrono::milliseconds lease_for) {
  SPOOL_RETURN_IF_ERROR(writable(*this, "lease"));
  std::vector<LeasedMessage> leased;
  if (limit == 0) return leased;
  const UnixMillis now = millis();
  const std::int64_t now_secs = unix_seconds(now);
  const UnixMillis ends = later(now, lease_for);
  const auto claim = [&]() -> std::expected<void, SpoolError> {
    leased.clear();  // a transaction tried again starts afresh
    // What expired goes and what is due is settled first, as before a drain or a take.
    SPOOL_RETURN_IF_ERROR(
        connection.run(st::kPurgeAndSettle,
                       server::Params{}.text(perch).integer(now_secs).integer(count_of(now))));
    SPOOL_ASSIGN_OR_RETURN(const auto rows,
                           connection.run(st::kLease, server::Params{}
                                                          .text(perch)
                                                          .integer(now_secs)
                                                          .integer(as_limit(limit))
                                                          .integer(count_of(ends))
                                                          .integer(options.max_attempts)));
    for (int r = 0; r < rows.rows(); ++r) {
      SPOOL_ASSIGN_OR_RETURN(const std::int64_t id, rows.integer(r, 0));
      SPOOL_ASSIGN_OR_RETURN(const std::int64_t part, rows.integer(r, 1));
      if (part != 0) {
        if (leased.empty() || leased.back().message.id != id) {
          return std::unexpected(SpoolError(NoRow{}));
        }
        leased.back().headers.push_back(
            {std::string(rows.text(r, 2)), std::string(rows.text(r, 3))});
        continue;
      }
      LeasedMessage& m = leased.emplace_back();
      SPOOL_ASSIGN_OR_RETURN(const std::int64_t created_at, rows.integer(r, 4));
      SPOOL_ASSIGN_OR_RETURN(m.attempt, rows.integer(r, 5));
      SPOOL_ASSIGN_OR_RETURN(const std::int64_t lease, rows.integer(r, 6));
      m.message = PendingMessage{id, std::string(rows.text(r, 2)), std::string(rows.text(r, 3)),
                                 created_at};
      m.token = LeaseToken{id, lease};
      m.lease_ends = ends;
    }
    return {};
  };
  SPOOL_RETURN_IF_ERROR(in_transaction(*this, "lease", claim));
  for (LeasedMessage& m : leased) sort_headers(m.headers);
  return leased;
}

std::expected<void, SpoolError> Spool::ServerState::ack(std::span<const LeaseToken> tokens) {
  SPOOL_RETURN_IF_ERROR(writable(*this, "ack"));
  const std::int64_t now = count_of(millis());
  return in_transaction(*this, "ack", [&]() -> std::expected<void, SpoolError> {
    SPOOL_ASSIGN_OR_RETURN(const auto held, hold_all(*this, tokens));
    SPOOL_RETURN_IF_ERROR(connection.run(st::kMarkDelivered,
                                         server::Params{}.text(perch).integers(held).integer(now)));
    return {};
  });
}

std::expected<void, SpoolError> Spool::ServerState::release(std::span<const LeaseToken> tokens,
                                                            std::chrono::milliseconds delay) {
  SPOOL_RETURN_IF_ERROR(writable(*this, "release"));
  const UnixMillis now = millis();
  const std::int64_t due = delay.count() > 0 ? count_of(later(now, delay)) : 0;
  std::string notify;
  if (delay.count() == 0) {
    SPOOL_ASSIGN_OR_RETURN(notify, server::notification(connection, perch));
  }
  return in_transaction(
      *this, "release",
      [&]() -> std::expected<void, SpoolError> {
        SPOOL_ASSIGN_OR_RETURN(const auto held, hold_all(*this, tokens));
        SPOOL_RETURN_IF_ERROR(connection.run(
            st::kRelease,
            server::Params{}.text(perch).integers(held).integer(due).integer(count_of(now))));
        return {};
      },
      notify);
}

std::expected<UnixMillis, SpoolError> Spool::ServerState::extend(
    std::span<const LeaseToken> tokens, std::chrono::milliseconds lease_for) {
  const UnixMillis ends = later(millis(), lease_for);
  if (tokens.empty()) return ends;
  SPOOL_RETURN_IF_ERROR(writable(*this, "extend"));
  const auto renew = [&]() -> std::expected<void, SpoolError> {
    SPOOL_ASSIGN_OR_RETURN(const auto held, hold_all(*this, tokens));
    SPOOL_RETURN_IF_ERROR(connection.run(
        st::kExtend, server::Params{}.text(perch).integers(held).integer(count_of(ends))));
    return {};
  };
  SPOOL_RETURN_IF_ERROR(in_transaction(*this, "extend", renew));
  return ends;
}

std::expected<std::vector<DeadLetter>, SpoolError> Spool::ServerState::dead_letters(
    std::size_t limit) {
  std::vector<DeadLetter> letters;
  if (limit == 0) return letters;
  const UnixMillis now = millis();
  SPOOL_ASSIGN_OR_RETURN(const auto rows,
                         connection.run(st::kParked, server::Params{}
                                                         .text(perch)
                                                         .integer(unix_seconds(now))
                                                         .integer(count_of(now))
                                                         .integer(as_limit(limit))));
  SPOOL_ASSIGN_OR_RETURN(auto parked, read_states(rows));
  letters.reserve(parked.size());
  for (MessageStatus& m : parked) {
    letters.push_back(DeadLetter{std::move(m.message), std::move(m.headers), m.attempts,
                                 m.until.value_or(UnixMillis{})});
  }
  return letters;
}

std::expected<std::vector<std::int64_t>, SpoolError> Spool::ServerState::requeue(
    std::span<const std::int64_t> ids) {
  SPOOL_RETURN_IF_ERROR(writable(*this, "requeue"));
  std::set<std::int64_t> done;
  const std::int64_t now = count_of(millis());
  const auto requeue_rows = [&]() -> std::expected<void, SpoolError> {
    done.clear();
    SPOOL_ASSIGN_OR_RETURN(
        const auto rows,
        connection.run(st::kRequeue, server::Params{}.text(perch).integers(ids).integer(now)));
    for (int r = 0; r < rows.rows(); ++r) {
      SPOOL_ASSIGN_OR_RETURN(const std::int64_t id, rows.integer(r, 0));
      done.insert(id);
    }
    return {};
  };
  SPOOL_ASSIGN_OR_RETURN(const std::string notify, server::notification(connection, perch));
  SPOOL_RETURN_IF_ERROR(in_transaction(*this, "requeue", requeue_rows, notify));
  // In the order first given, each once, as a spool file gives them.
  std::vector<std::int64_t> requeued;
  for (const std::int64_t id : ids) {
    if (done.erase(id) > 0) requeued.push_back(id);
  }
  return requeued;
}

std::expected<std::vector<MessageStatus>, SpoolError> Spool::ServerState::peek_states() {
  const UnixMillis now = millis();
  SPOOL_ASSIGN_OR_RETURN(
      const auto rows,
      connection.run(
          st::kStates,
          server::Params{}.text(perch).integer(unix_seconds(now)).integer(count_of(now))));
  return read_states(rows);
}

}  // namespace common::spool

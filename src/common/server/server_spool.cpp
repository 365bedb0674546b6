// SPDX-License-Identifier: Apache-2.0
// A Spool on a server: opening (and on first use making the tables), sends, drains, take,
// peeks, marks, counts, purge, stats and prune. Every write is one short transaction through
// write_transaction; a send's notification goes out after its commit.
#include "common/server/server_spool.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <numeric>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include <perch/common/spool_root.hpp>

#include "common/error_macros.hpp"
#include "common/lease_rules.hpp"
#include "common/server/lease_statements.hpp"
#include "common/server/schema.hpp"
#include "common/server/statements.hpp"
#include "common/spool_state.hpp"

namespace common::spool {
namespace {

namespace sql = server::statements;
using server::Params;
using server::Result;

// SQLSTATE codes as PostgreSQL reports them: a statement named a table that does not exist, and a
// write was tried in a read-only transaction. open uses the first to tell an unmade schema from
// other failures; peek_all uses the second to fall back to a plain read.
constexpr std::string_view kUndefinedTable = "42P01";
constexpr std::string_view kReadOnlyTransaction = "25006";
constexpr std::string_view kNotStorable = "holds U+0000, which the server cannot store";

constexpr auto count_of = millis_count;
constexpr auto limit_of = limit_count;

// PostgreSQL text values cannot hold a zero byte, so this is found out before a statement is sent.
// from_id is looked at first: when both hold one, from_id is the field reported.
std::expected<void, SpoolError> check_storable(std::string_view from_id, std::string_view body) {
  if (from_id.find('\0') != std::string_view::npos) {
    return std::unexpected(SpoolError(InvalidText{1, "from_id", std::string(kNotStorable)}));
  }
  if (body.find('\0') != std::string_view::npos) {
    return std::unexpected(SpoolError(InvalidText{2, "body", std::string(kNotStorable)}));
  }
  return {};
}

std::expected<void, SpoolError> writable(const Spool::ServerState& state,
                                         std::string_view operation) {
  if (!state.options.read_only) return {};
  return std::unexpected(SpoolError(ReadOnlySpool{std::string(operation)}));
}

// False for an error of any other kind, such as a lost connection, so callers can test an error
// without knowing what it holds.
bool sqlstate_is(const SpoolError& error, std::string_view code) {
  const auto* failure = error.get_if<DatabaseFailure>();
  return failure != nullptr && failure->sqlstate == code;
}

// A server spool has no file: what is missing is named as the perch on the server.
SpoolError missing(std::string_view perch, std::string_view uri) {
  return SpoolMissing{fmt::format("perch {} on {}", perch, redact_server_uri(uri))};
}

// With kVersion at 1 only 1 passes: 2 is a layout newer than this library, and 0 is what
// stored_version and open give when the version is absent.
std::expected<void, SpoolError> check_version(std::int64_t found) {
  if (found > server::schema::kVersion || found < 1) {
    return std::unexpected(
        SpoolError(UnsupportedSchema{found, server::schema::kVersion, "perch_schema"}));
  }
  return {};
}

// The version perch_schema holds; none without the table (asked when the quick look failed).
std::expected<std::optional<std::int64_t>, SpoolError> stored_version(
    server::Connection& connection) {
  // Two different answers for "no version": nullopt means the table itself is absent, so
  // make_tables may create everything, while 0 means the table is there without one usable
  // version, which check_version refuses. "t" is how PostgreSQL writes true as text.
  SPOOL_ASSIGN_OR_RETURN(const Result there, connection.run(sql::kSchemaThere));
  if (there.rows() != 1 || there.text(0, 0) != "t") return std::nullopt;
  SPOOL_ASSIGN_OR_RETURN(const Result version, connection.run(sql::kSchemaVersion));
  if (version.rows() != 1 || version.is_null(0, 0)) return std::int64_t{0};
  SPOOL_ASSIGN_OR_RETURN(const std::int64_t found, version.integer(0, 0));
  return found;
}

// Makes the tables when they are not there (under the lock, so two first opens make one set)
// and adds the perch, in one transaction.
std::expected<void, SpoolError> make_tables(server::Connection& connection, std::string_view perch,
                                            std::int64_t created_at) {
  return server::write_transaction(connection, [&]() -> std::expected<void, SpoolError> {
    // The lock comes before the look at the version. Looked at first, two openers could both see
    // no tables and both go on to create them and insert a version.
    SPOOL_RETURN_IF_ERROR(connection.run(sql::kSchemaLock, Params().integer(sql::kSchemaLockKey)));
    SPOOL_ASSIGN_OR_RETURN(const auto version, stored_version(connection));
    if (version) {
      // Another opener may have made the tables while this one waited for the lock, so what is now
      // there has to be checked rather than taken for this library's layout.
      SPOOL_RETURN_IF_ERROR(check_version(*version));
    } else {
      // All the statements go to the server as one text, so each needs its own semicolon.
      std::string create;
      for (const std::string_view statement : server::schema::kCreate) {
        create += statement;
        create += ";\n";
      }
      SPOOL_RETURN_IF_ERROR(connection.execute(create));
      // Written in the transaction that creates the tables, so that no other session sees them
      // without their version.
      SPOOL_RETURN_IF_ERROR(
          connection.run(sql::kInsertVersion, Params().integer(server::schema::kVersion)));
    }
    // Reached on both paths: whoever made the tables, this perch still has to be listed or a later
    // open would report it missing.
    SPOOL_RETURN_IF_ERROR(connection.run(sql::kAddPerch, Params().text(perch).integer(created_at)));
    return {};
  });
}

// Purges what expired and settles what is due, inside the caller's transaction.
std::expected<void, SpoolError> purge_and_settle(Spool::ServerState& state, std::int64_t now) {
  // Two clocks in two units: now is Unix seconds and judges expiry by created_at + ttl_seconds,
  // while the last parameter is Unix milliseconds and judges due_at. Swapping them would compare
  // values a thousandfold apart.
  SPOOL_RETURN_IF_ERROR(state.connection.run(
      sql::kPurgeAndSettle,
      Params().text(state.perch).integer(now).integer(count_of(state.millis()))));
  return {};
}

// The id is kept beside the text only so that the claimed rows can be put in order; callers of
// drain get the texts alone.
struct Drained {
  std::int64_t id;
  std::string text;
};

// A drain of up to `limit` messages, oldest first, in one transaction.
std::expected<std::vector<std::string>, SpoolError> drain(Spool::ServerState& state,
                                                          std::size_t limit,
                                                          std::string_view operation) {
  // Declared outside the transaction so that what was claimed is still at hand when the
  // transaction reports a failure.
  std::vector<Drained> drained;
  auto done = server::write_transaction(state.connection, [&]() -> std::expected<void, SpoolError> {
    // The body can be run again when a transaction is retried; without this the second run would
    // add its messages to those of the first.
    drained.clear();
    // Before the claim, so that expired messages are gone and those whose lease or delay has
    // passed can be claimed in the same call.
    SPOOL_RETURN_IF_ERROR(purge_and_settle(state, state.secs()));
    SPOOL_ASSIGN_OR_RETURN(
        const Result claimed,
        state.connection.run(
            sql::kClaim,
            Params().text(state.perch).integer(limit_of(limit)).integer(count_of(state.millis()))));
    drained.reserve(static_cast<std::size_t>(claimed.rows()));
    for (int row = 0; row < claimed.rows(); ++row) {
      SPOOL_ASSIGN_OR_RETURN(const std::int64_t id, claimed.integer(row, 0));
      drained.push_back(Drained{id, text_form(claimed.text(row, 1), claimed.text(row, 2))});
    }
    // The order of the claimed rows is not relied on. Ids rise with each send, so sorting by id
    // gives oldest first.
    std::ranges::sort(drained, {}, &Drained::id);
    return {};
  });
  // Built before the outcome is looked at, because the failure path needs the texts too: they
  // travel with the error through handing_out. If the failure came before any row was claimed, the
  // list is empty.
  std::vector<std::string> texts;
  texts.reserve(drained.size());
  for (Drained& d : drained) texts.push_back(std::move(d.text));
  if (!done) {
    return std::unexpected(
        handing_out(server::for_operation(std::move(done).error(), operation), std::move(texts)));
  }
  return texts;
}

// Moves the undelivered ones of `ids` to perch_delivered inside the caller's transaction; the
// ids moved, in no particular order.
std::expected<std::vector<std::int64_t>, SpoolError> move_delivered(
    Spool::ServerState& state, std::span<const std::int64_t> ids) {
  // Works by id alone: no lease token is passed, unlike an ack, which checks its tokens before it
  // runs its own mark.
  SPOOL_ASSIGN_OR_RETURN(
      const Result moved,
      state.connection.run(
          sql::kMarkDelivered,
          Params().text(state.perch).integers(ids).integer(count_of(state.millis()))));
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(moved.rows()));
  for (int row = 0; row < moved.rows(); ++row) {
    SPOOL_ASSIGN_OR_RETURN(const std::int64_t id, moved.integer(row, 0));
    out.push_back(id);
  }
  return out;
}

// One read that changes nothing, so it serves both inside the transaction of peek_all and on its
// own where writes are not possible. now is in Unix seconds; the time for due_at is read here in
// milliseconds.
std::expected<std::vector<PendingMessage>, SpoolError> peek_at(Spool::ServerState& state,
                                                               std::int64_t now) {
  SPOOL_ASSIGN_OR_RETURN(
      const Result rows,
      state.connection.run(
          sql::kPeekAvailable,
          Params().text(state.perch).integer(now).integer(count_of(state.millis()))));
  std::vector<PendingMessage> messages;
  messages.reserve(static_cast<std::size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) {
    PendingMessage& m = messages.emplace_back();
    SPOOL_ASSIGN_OR_RETURN(m.id, rows.integer(row, 0));
    m.from_id = rows.text(row, 1);
    m.body = rows.text(row, 2);
    SPOOL_ASSIGN_OR_RETURN(m.created_at, rows.integer(row, 3));
  }
  return messages;
}

}  // namespace

namespace server {
// Adds the session settings to the options parameter of the URI, percent-encoded: %20 is a space
// and %3D an equals sign. A busy_timeout of 500 gives -c%20lock_timeout%3D500, and 0 gives 1. The
// settings then hold for the whole session, with no statement needed after connecting.
std::string session_uri(std::string_view uri, const SpoolOptions& options) {
  // A busy timeout of zero or less fails at once; the server's 0 would wait for ever.
  const auto lock_ms = std::max<std::int64_t>(options.busy_timeout.count(), 1);
  std::string settings = fmt::format("-c%20lock_timeout%3D{}", lock_ms);
  // With synchronous_commit off a commit returns before its log record is flushed, so a server
  // crash can lose the latest commits but does not leave the data inconsistent.
  if (options.durability == Durability::normal) settings += "%20-c%20synchronous_commit%3Doff";
  if (options.read_only) settings += "%20-c%20default_transaction_read_only%3Don";
  const std::size_t query = uri.find('?');
  std::string out(uri);
  // Three cases: without a query one is begun; with an options parameter the settings are put into
  // it; with other parameters alone, options is appended after an ampersand.
  if (query == std::string_view::npos) return out + "?options=" + settings;
  for (std::size_t at = query + 1; at < out.size();) {
    // Tested only where a parameter starts, so a name that merely ends in "options" does not
    // match.
    if (std::string_view(out).substr(at).starts_with("options=")) {
      // The 8 is the length of "options=". The settings go in front of what the caller wrote:
      // ?options=X becomes ?options=-c%20lock_timeout%3D500%20X. A second options parameter is
      // avoided, and the caller's own settings, coming later, win where both set the same one.
      out.insert(at + 8, settings + "%20");
      return out;
    }
    const std::size_t next = out.find('&', at);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return out + "&options=" + settings;
}

// Builds the statement without sending it; the write calls hand it to write_transaction to be sent
// after the commit. The connection is needed only to quote the perch.
std::expected<std::string, SpoolError> notification(const Connection& connection,
                                                    std::string_view perch) {
  SPOOL_ASSIGN_OR_RETURN(const std::string quoted, connection.literal(perch));
  // The channel is a constant and gets its quotes here; the perch arrives as a finished literal
  // that carries its own, so adding more would break the statement.
  return fmt::format("SELECT pg_notify('{}', {})", schema::kChannel, quoted);
}

}  // namespace server

// Connects, then makes one combined look at the version and the perch. The ways out are: tables
// absent (make them and add the perch), version not supported (refuse), perch listed (done), perch
// not listed (add it). Where creation is not allowed, an absent table or perch gives SpoolMissing
// instead.
std::expected<std::unique_ptr<Spool::ServerState>, SpoolError> Spool::ServerState::open(
    std::string_view perch, std::string_view uri, const SpoolOptions& options) {
  auto opened = server::Connection::open(server::session_uri(uri, options));
  if (!opened) {
    // Named as the caller wrote it, without the session settings added to it.
    SpoolError error = std::move(opened).error();
    // Other kinds of error pass through as they are. The caller's URI may hold a password, so it
    // is redacted before it is put in the error.
    if (const auto* failure = error.get_if<ConnectionFailure>()) {
      ConnectionFailure named = *failure;
      named.server = redact_server_uri(uri);
      error = named;
    }
    return std::unexpected(std::move(error));
  }
  server::Connection connection = std::move(*opened);
  auto state = std::make_unique<ServerState>(std::move(connection), std::string(perch), options);
  state->uri = std::string(uri);  // for the listening connection of a wait
  server::Connection& c = state->connection;
  // Both are needed: a read-only Spool creates nothing, even with create_missing set.
  const bool may_create = !options.read_only && options.create_missing;

  // The perch is formatted into the SQL text below, not passed as a parameter, so it has to be
  // quoted first.
  SPOOL_ASSIGN_OR_RETURN(const std::string quoted, c.literal(perch));
  auto looked = c.execute(fmt::format(fmt::runtime(sql::kOpenCheck), quoted));
  if (!looked) {
    // Only an absent table leads on to creation; a refused permission or a lost connection, say,
    // must not be taken for an empty database.
    if (!sqlstate_is(looked.error(), kUndefinedTable)) {
      return std::unexpected(std::move(looked).error());
    }
    // No tables yet, or a layout without one of them: a newer one is refused as such.
    SPOOL_ASSIGN_OR_RETURN(const auto version, stored_version(c));
    // Before the may_create test, so that an unsupported layout is reported as such even to a
    // caller that may not create anything.
    if (version) SPOOL_RETURN_IF_ERROR(check_version(*version));
    if (!may_create) return std::unexpected(missing(perch, uri));
    SPOOL_RETURN_IF_ERROR(make_tables(c, perch, state->secs()));
    return state;
  }
  const Result& found = *looked;
  if (found.rows() != 1) return std::unexpected(SpoolError(NoRow{}));
  // Stays 0 when the look finds no version, and check_version then refuses it.
  std::int64_t version = 0;
  if (!found.is_null(0, 0)) {
    SPOOL_ASSIGN_OR_RETURN(version, found.integer(0, 0));
  }
  SPOOL_RETURN_IF_ERROR(check_version(version));
  if (found.text(0, 1) == "t") return state;
  if (!may_create) return std::unexpected(missing(perch, uri));
  // The tables are there and their version fits, so only the perch row is written and the schema
  // lock is not needed.
  if (auto written = server::write_transaction(
          c,
          [&]() -> std::expected<void, SpoolError> {
            SPOOL_RETURN_IF_ERROR(
                c.run(sql::kAddPerch, Params().text(perch).integer(state->secs())));
            return {};
          });
      !written) {
    return std::unexpected(server::for_operation(std::move(written).error(), "open"));
  }
  return state;
}

std::expected<std::int64_t, SpoolError> Spool::ServerState::send(std::string_view from_id,
                                                                 std::string_view body,
                                                                 const SendOptions& send_options) {
  SPOOL_RETURN_IF_ERROR(writable(*this, "send"));
  // Refused before the transaction, so nothing is sent and no id is used up.
  SPOOL_RETURN_IF_ERROR(check_storable(from_id, body));
  // Headers travel as two arrays matched by position: keys[i] belongs to values[i].
  std::vector<std::string> keys;
  std::vector<std::string> values;
  keys.reserve(send_options.headers.size());
  values.reserve(send_options.headers.size());
  for (const Header& h : send_options.headers) {
    keys.push_back(h.key);
    values.push_back(h.value);
  }
  // Decides state and due_at together. A delay of zero or less gives state 0 and due_at 0,
  // available at once; a delay of 5000 ms gives state 2 and a due_at five seconds from now.
  const bool delayed = send_options.delay.count() > 0;
  // Built once outside the transaction, so a retry sends the same creation and due times. The
  // order of the calls is the order of the statement's parameters, and has to change together with
  // kSend.
  Params params;
  params.text(perch)
      .text(from_id)
      .text(body)
      .integer(secs())
      .integer(send_options.ttl_seconds)
      .integer(delayed ? 2 : 0)
      .integer(delayed ? count_of(later(millis(), send_options.delay)) : 0)
      .texts(keys)
      .texts(values);
  // Prepared before the transaction, so a failure to quote the perch is reported while nothing has
  // been written.
  SPOOL_ASSIGN_OR_RETURN(const std::string notify, server::notification(connection, perch));
  std::int64_t id = 0;
  if (auto written = server::write_transaction(
          connection,
          [&]() -> std::expected<void, SpoolError> {
            SPOOL_ASSIGN_OR_RETURN(const Result sent, connection.run(sql::kSend, params));
            if (sent.rows() != 1) return std::unexpected(SpoolError(NoRow{}));
            SPOOL_ASSIGN_OR_RETURN(id, sent.integer(0, 0));
            return {};
          },
          notify);
      !written) {
    return std::unexpected(server::for_operation(std::move(written).error(), "send"));
  }
  return id;
}

std::expected<std::vector<std::int64_t>, SpoolError> Spool::ServerState::send_many(
    std::span<const OutgoingMessage> messages) {
  SPOOL_RETURN_IF_ERROR(writable(*this, "send_many"));
  // The whole batch is checked before any of it is sent: one message that cannot be stored refuses
  // them all, and the error names its index, such as messages[2].
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (auto storable = check_storable(messages[i].from_id, messages[i].body); !storable) {
      return std::unexpected(
          SpoolError(InvalidArgument{fmt::format("messages[{}]", i), storable.error().describe()}));
    }
  }
  // One reading for the batch, so messages with equal delays fall due at the same millisecond.
  const UnixMillis now = millis();
  // The batch is turned into columns for a single statement. The first five arrays have one entry
  // per message, the last three one entry per header, and within each group position i must mean
  // the same item.
  std::vector<std::string> from_ids;
  std::vector<std::string> bodies;
  std::vector<std::int64_t> ttls;
  std::vector<std::int64_t> states;
  std::vector<std::int64_t> dues;
  std::vector<std::int64_t> header_of;
  std::vector<std::string> keys;
  std::vector<std::string> values;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const OutgoingMessage& m = messages[i];
    const bool delayed = m.options.delay.count() > 0;
    from_ids.push_back(m.from_id);
    bodies.push_back(m.body);
    ttls.push_back(m.options.ttl_seconds);
    states.push_back(delayed ? 2 : 0);
    dues.push_back(delayed ? count_of(later(now, m.options.delay)) : 0);
    for (const Header& h : m.options.headers) {
      // Counted from 1, as SQL numbers array elements. If the first message has two headers and
      // the second has one, header_of is 1, 1, 2; a message without headers has no entry.
      header_of.push_back(static_cast<std::int64_t>(i) + 1);
      keys.push_back(h.key);
      values.push_back(h.value);
    }
  }
  Params params;
  params.text(perch)
      .texts(from_ids)
      .texts(bodies)
      .integers(ttls)
      .integers(states)
      .integers(dues)
      .integer(secs())
      .integers(header_of)
      .texts(keys)
      .texts(values);
  SPOOL_ASSIGN_OR_RETURN(const std::string notify, server::notification(connection, perch));
  std::vector<std::int64_t> ids;
  if (auto written = server::write_transaction(
          connection,
          [&]() -> std::expected<void, SpoolError> {
            ids.clear();
            SPOOL_ASSIGN_OR_RETURN(const Result sent, connection.run(sql::kSendMany, params));
            // The ids are of use only if there is one for each message, so any other number of
            // rows is an error and not a partial result.
            if (static_cast<std::size_t>(sent.rows()) != messages.size()) {
              return std::unexpected(SpoolError(NoRow{}));
            }
            ids.reserve(messages.size());
            for (int row = 0; row < sent.rows(); ++row) {
              SPOOL_ASSIGN_OR_RETURN(const std::int64_t id, sent.integer(row, 0));
              ids.push_back(id);
            }
            return {};
          },
          notify);
      !written) {
    return std::unexpected(server::for_operation(std::move(written).error(), "send_many"));
  }
  return ids;
}

std::expected<std::optional<std::string>, SpoolError> Spool::ServerState::drain_one() {
  SPOOL_RETURN_IF_ERROR(writable(*this, "drain_one"));
  // The operation name is handed on so that an error names drain_one, not the shared helper.
  SPOOL_ASSIGN_OR_RETURN(auto texts, drain(*this, 1, "drain_one"));
  if (texts.empty()) return std::nullopt;
  return std::move(texts.front());
}

std::expected<std::vector<std::string>, SpoolError> Spool::ServerState::drain_all() {
  SPOOL_RETURN_IF_ERROR(writable(*this, "drain_all"));
  return drain(*this, kTakeAll, "drain_all");
}

std::expected<std::vector<PendingMessage>, SpoolError> Spool::ServerState::peek_all() {
  const std::int64_t now = secs();
  // Read-only, expired messages are left out rather than deleted.
  if (options.read_only) return peek_at(*this, now);
  std::vector<PendingMessage> messages;
  if (auto written =
          server::write_transaction(connection,
                                    [&]() -> std::expected<void, SpoolError> {
                                      // Purge, then peek, in one transaction and with the same
                                      // now, so both judge expiry at the same second.
                                      SPOOL_RETURN_IF_ERROR(purge_and_settle(*this, now));
                                      SPOOL_ASSIGN_OR_RETURN(messages, peek_at(*this, now));
                                      return {};
                                    });
      !written) {
    // A server that takes no writes (a standby) is looked at as a read-only Spool looks.
    if (sqlstate_is(written.error(), kReadOnlyTransaction)) return peek_at(*this, now);
    return std::unexpected(server::for_operation(std::move(written).error(), "peek_all"));
  }
  return messages;
}

// Ids that are not undelivered here are not an error: the list of those moved is dropped. A caller
// that needs it uses mark_pending.
std::expected<void, SpoolError> Spool::ServerState::mark_delivered(
    std::span<const std::int64_t> ids) {
  SPOOL_RETURN_IF_ERROR(writable(*this, "mark_delivered"));
  if (auto written = server::write_transaction(connection,
                                               [&]() -> std::expected<void, SpoolError> {
                                                 SPOOL_RETURN_IF_ERROR(move_delivered(*this, ids));
                                                 return {};
                                               });
      !written) {
    return std::unexpected(server::for_operation(std::move(written).error(), "mark_delivered"));
  }
  return {};
}

// Moves rows to perch_delivered just as mark_delivered does; what differs is the result, which
// tells the caller which of the ids this call itself moved.
std::expected<std::vector<std::int64_t>, SpoolError> Spool::ServerState::mark_pending(
    std::span<const std::int64_t> ids) {
  SPOOL_RETURN_IF_ERROR(writable(*this, "mark_pending"));
  std::vector<std::int64_t> moved;
  if (auto written = server::write_transaction(connection,
                                               [&]() -> std::expected<void, SpoolError> {
                                                 // Assigned, not appended, so a retried transaction
                                                 // replaces what the earlier try found.
                                                 SPOOL_ASSIGN_OR_RETURN(moved,
                                                                        move_delivered(*this, ids));
                                                 return {};
                                               });
      !written) {
    return std::unexpected(server::for_operation(std::move(written).error(), "mark_pending"));
  }
  // Each once, in the order first given.
  std::unordered_set<std::int64_t> left(moved.begin(), moved.end());
  std::vector<std::int64_t> marked;
  marked.reserve(moved.size());
  for (const std::int64_t id : ids) {
    // Erasing makes each id count once. For ids 7, 3, 7, 9 with 3 and 7 moved, the result is 7, 3:
    // the second 7 is already erased and 9 was not moved.
    if (left.erase(id) > 0) marked.push_back(id);
  }
  return marked;
}

// A single read that purges and settles nothing, so it works on a read-only Spool. now, in Unix
// seconds, judges expiry; due times are judged by the spool's own clock.
std::expected<std::int64_t, SpoolError> Spool::ServerState::pending_count(std::int64_t now) {
  SPOOL_ASSIGN_OR_RETURN(
      const Result counted,
      connection.run(sql::kCountAvailable,
                     Params().text(perch).integer(now).integer(count_of(millis()))));
  if (counted.rows() != 1) return std::unexpected(SpoolError(NoRow{}));
  return counted.integer(0, 0);
}

std::expected<void, SpoolError> Spool::ServerState::purge_expired(std::int64_t now) {
  SPOOL_RETURN_IF_ERROR(writable(*this, "purge_expired"));
  // The purge takes the caller's now, but settling still goes by the spool's own clock in
  // milliseconds.
  return server::write_transaction(connection, [&]() { return purge_and_settle(*this, now); });
}

std::expected<SpoolStats, SpoolError> Spool::ServerState::stats(std::int64_t now) {
  SPOOL_ASSIGN_OR_RETURN(
      const Result row,
      connection.run(sql::kStats, Params().text(perch).integer(now).integer(count_of(millis()))));
  if (row.rows() != 1) return std::unexpected(SpoolError(NoRow{}));
  SpoolStats stats;
  SPOOL_ASSIGN_OR_RETURN(stats.pending, row.integer(0, 0));
  // The one column that may be null; the field then keeps its default rather than being read as a
  // time.
  if (!row.is_null(0, 1)) {
    SPOOL_ASSIGN_OR_RETURN(stats.oldest_pending_created_at, row.integer(0, 1));
  }
  SPOOL_ASSIGN_OR_RETURN(stats.in_flight, row.integer(0, 2));
  SPOOL_ASSIGN_OR_RETURN(stats.delayed, row.integer(0, 3));
  SPOOL_ASSIGN_OR_RETURN(stats.parked, row.integer(0, 4));
  SPOOL_ASSIGN_OR_RETURN(stats.expired, row.integer(0, 5));
  SPOOL_ASSIGN_OR_RETURN(stats.delivered, row.integer(0, 6));
  // Read signed and held at 0 or above before the cast, since a negative number turned unsigned
  // would become an enormous size.
  SPOOL_ASSIGN_OR_RETURN(const std::int64_t bytes, row.integer(0, 7));
  // The perch's share of the tables: the bytes its rows take, without indexes or free space.
  // The server's log is shared by every perch, so none of it is this spool's.
  stats.file_bytes = static_cast<std::uintmax_t>(std::max<std::int64_t>(bytes, 0));
  stats.wal_bytes = 0;
  return stats;
}

std::expected<std::int64_t, SpoolError> Spool::ServerState::prune_delivered(
    std::int64_t created_before) {
  SPOOL_RETURN_IF_ERROR(writable(*this, "prune_delivered"));
  std::int64_t deleted = 0;
  if (auto written = server::write_transaction(
          connection,
          [&]() -> std::expected<void, SpoolError> {
            SPOOL_ASSIGN_OR_RETURN(
                const Result gone,
                connection.run(sql::kPruneDelivered, Params().text(perch).integer(created_before)));
            // The statement reports its count in one row, so deleting nothing is a row holding 0
            // and not an empty result.
            if (gone.rows() != 1) return std::unexpected(SpoolError(NoRow{}));
            SPOOL_ASSIGN_OR_RETURN(deleted, gone.integer(0, 0));
            return {};
          });
      !written) {
    return std::unexpected(server::for_operation(std::move(written).error(), "prune_delivered"));
  }
  return deleted;
}

// The handler runs outside any transaction: the batch is leased for take_lease first (as a
// lease, counting an attempt), and afterwards one transaction marks what was accepted delivered
// and gives the rest back, available at once with that attempt not counted.
std::expected<Taken, SpoolError> Spool::ServerState::take(std::size_t limit,
                                                          const TakeHandler& handler) {
  SPOOL_RETURN_IF_ERROR(writable(*this, "take"));
  // Nothing is purged or leased, and the handler is not called.
  if (limit == 0) return Taken{0, 0};
  // The lease number is kept beside the message because giving a message back needs both.
  struct Held {
    PendingMessage message;
    std::int64_t lease = 0;
  };
  std::vector<Held> batch;
  // Fixed before the transaction and shared by the whole batch, so take_lease has to cover all the
  // handler calls together, not one message.
  const UnixMillis ends = later(millis(), options.take_lease);
  if (auto written = server::write_transaction(
          connection,
          [&]() -> std::expected<void, SpoolError> {
            // A retried claim leases afresh; entries from the earlier try would carry lease
            // numbers that were rolled back.
            batch.clear();
            SPOOL_RETURN_IF_ERROR(purge_and_settle(*this, secs()));
            // The lease's own claim: rows in id order, each message's headers after it.
            SPOOL_ASSIGN_OR_RETURN(const Result leased,
                                   connection.run(sql::kLease, Params()
                                                                   .text(perch)
                                                                   .integer(secs())
                                                                   .integer(limit_of(limit))
                                                                   .integer(count_of(ends))
                                                                   .integer(options.max_attempts)));
            batch.reserve(static_cast<std::size_t>(leased.rows()));
            for (int row = 0; row < leased.rows(); ++row) {
              if (leased.text(row, 1) != "0") continue;  // a header: a take hands out none
              Held& held = batch.emplace_back();
              SPOOL_ASSIGN_OR_RETURN(held.message.id, leased.integer(row, 0));
              held.message.from_id = leased.text(row, 2);
              held.message.body = leased.text(row, 3);
              SPOOL_ASSIGN_OR_RETURN(held.message.created_at, leased.integer(row, 4));
              // Column 6 is the number of this lease. Column 5, the attempt, is left unread
              // because a take does not report it.
              SPOOL_ASSIGN_OR_RETURN(held.lease, leased.integer(row, 6));
            }
            std::ranges::sort(batch, {}, [](const Held& h) { return h.message.id; });
            return {};
          });
      !written) {
    return std::unexpected(server::for_operation(std::move(written).error(), "take"));
  }
  const std::size_t selected = batch.size();
  if (selected == 0) return Taken{0, 0};

  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> leases;
  ids.reserve(selected);
  leases.reserve(selected);
  // Filled in the sorted order of the batch, so one index means the same message in batch, ids and
  // leases, and a split at accepted cuts all three alike.
  for (const Held& held : batch) {
    ids.push_back(held.message.id);
    leases.push_back(held.lease);
  }
  std::size_t accepted = 0;
  std::exception_ptr thrown;
  // accepted rises only after the handler returns true, so the message it refused or threw on
  // stays among those given back. With five messages and a refusal at index 2, accepted is 2: two
  // are delivered and three go back.
  for (; accepted < selected; ++accepted) {
    try {
      if (!handler(batch[accepted].message, accepted, selected)) break;
    } catch (...) {
      // Held until the last transaction has run. Let out here, it would leave the whole batch
      // leased, including messages already accepted.
      thrown = std::current_exception();
      break;
    }
  }
  // Views into ids and leases, not copies, so those vectors must stay unchanged until the
  // transaction below is over.
  const auto delivered = std::span(ids).first(accepted);
  const auto back_ids = std::span(ids).subspan(accepted);
  const auto back_leases = std::span(leases).subspan(accepted);
  // What was given back is available again: a waiting reader may take it.
  std::string notify;
  // A notification that cannot be built becomes an empty string instead of an error, since
  // returning here would skip the transaction that records what was accepted.
  if (!back_ids.empty()) notify = server::notification(connection, perch).value_or(std::string());
  // What was accepted is committed even when the handler threw: it was handed out.
  auto finished = server::write_transaction(
      connection,
      [&]() -> std::expected<void, SpoolError> {
        if (!delivered.empty()) SPOOL_RETURN_IF_ERROR(move_delivered(*this, delivered));
        if (!back_ids.empty()) {
          // Each id goes with the number of the lease taken above, which tells this batch's lease
          // from a later one on the same message.
          SPOOL_RETURN_IF_ERROR(connection.run(
              sql::kGiveBack, Params().text(perch).integers(back_ids).integers(back_leases)));
        }
        return {};
      },
      // What was given back is available again: a waiting reader may take it.
      back_ids.empty() ? std::string() : notify);
  // The handler's exception comes before a failure of the last transaction: if both happened, the
  // caller sees the exception and not the database error.
  if (thrown) std::rethrow_exception(thrown);
  if (!finished) return std::unexpected(server::for_operation(std::move(finished).error(), "take"));
  return Taken{selected, accepted};
}

}  // namespace common::spool

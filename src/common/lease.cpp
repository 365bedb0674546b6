// SPDX-License-Identifier: Apache-2.0
// The Spool members of leases, dead letters, delayed and batch sends and headers.
#include <perch/common/lease.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include <fmt/format.h>

#include <perch/common/spool_handle.hpp>
#include "common/lease_rules.hpp"
#include "common/server/server_spool.hpp"
#include "common/spool_state.hpp"

namespace common::spool {
namespace {

// Sends messages with delays and headers, hands them out under leases, takes back or prolongs
// those leases, and lists what state messages are in. Calls go to server_ when there is one and
// otherwise to the local database through state_. Local writes run inside one transaction whose
// commit comes last, so a call that fails on the way never reaches it. A lease gives out tokens;
// ack, release and extend take them back, first running settle_due, then hold_all, which turns
// tokens into message ids or refuses the call, then one statement over those ids. The state tables
// are made only by calls that need them, so the others first ask whether they exist.
enum StoredState : std::int64_t { kAvailable = 0, kLeased = 1, kDelayed = 2, kParked = 3 };

SpoolError invalid(std::string argument, std::string reason) {
  return InvalidArgument{std::move(argument), std::move(reason)};
}

// Zero is refused as well as negative times: a lease of 0 ms would be over the moment it was
// given.
std::expected<void, SpoolError> check_positive(std::string_view name,
                                               std::chrono::milliseconds duration) {
  if (duration.count() > 0) return {};
  return std::unexpected(invalid(
      std::string(name), fmt::format("is {} ms; it must be more than zero", duration.count())));
}

// Zero passes here: a delay of 0 ms is how a caller says there is none, and insert_message then
// stores no due time.
std::expected<void, SpoolError> check_not_negative(std::string_view name,
                                                   std::chrono::milliseconds duration) {
  if (duration.count() >= 0) return {};
  return std::unexpected(invalid(
      std::string(name), fmt::format("is {} ms; it must not be negative", duration.count())));
}

// Where a checked argument is: a send's own, or the message at an index of a send_many. Names
// are made only for an error, so a check of many messages allocates nothing.
struct Where {
  // Empty for a single send, whose fields are named bare; with 2 in it, the field delay is
  // reported as messages[2].delay.
  std::optional<std::size_t> message;

  std::string name(std::string_view field) const {
    return message ? fmt::format("messages[{}].{}", *message, field) : std::string(field);
  }
  // Goes through name(), so the key of header 1 reads headers[1].key in a single send and
  // messages[2].headers[1].key in a batch.
  std::string header(std::size_t i, std::string_view part) const {
    return name(fmt::format("headers[{}].{}", i, part));
  }
};

// Stops at the first rule broken, so a header gives one error at a time. Lengths are counted in
// bytes, not letters. The two halves have different rules: a value may be empty and may hold line
// breaks or '=', a key may not.
std::expected<void, SpoolError> check_header(const Where& where, std::size_t i,
                                             const Header& header) {
  const auto refuse = [&](std::string_view part, std::string reason) {
    return std::unexpected(invalid(where.header(i, part), std::move(reason)));
  };
  if (header.key.empty() || header.key.size() > kMaxHeaderKeyBytes) {
    return refuse("key", fmt::format("is {} bytes long; a key is 1 to {} bytes", header.key.size(),
                                     kMaxHeaderKeyBytes));
  }
  // An offset of 0 is a real answer, a key that is bad from its first byte: what is tested is
  // whether there is an offset, not its value.
  if (const auto at = text::utf8::first_invalid(header.key)) {
    return refuse("key", fmt::format("is not UTF-8 (byte {})", *at));
  }
  for (const char c : header.key) {
    // Where char is signed, the bytes of letters beyond ASCII are negative and would count as
    // below 0x20: the two bytes of é, C3 A9, would be -61 and -87 and the key refused.
    const auto byte = static_cast<unsigned char>(c);
    // Looking at single bytes is enough, since each byte of a multi-byte UTF-8 character is 0x80
    // or more and cannot be mistaken for '=' or a control character. 0x7f is DEL, which lies above
    // the printable ASCII range.
    if (byte < 0x20 || byte == 0x7f || c == '=') {
      return refuse("key", fmt::format("holds {:?}; a key holds no control character and no '='",
                                       std::string(1, c)));
    }
  }
  if (header.value.size() > kMaxHeaderValueBytes) {
    return refuse("value", fmt::format("is {} bytes long; a value is at most {} bytes",
                                       header.value.size(), kMaxHeaderValueBytes));
  }
  if (const auto at = text::utf8::first_invalid(header.value)) {
    return refuse("value", fmt::format("is not UTF-8 (byte {})", *at));
  }
  // U+0000 is valid UTF-8, so the check above lets it through and it has to be looked for by
  // itself. In a key the control character test finds it.
  if (header.value.find('\0') != std::string::npos) {
    return refuse("value", "holds U+0000, which a value may not hold");
  }
  return {};
}

// Shared by send, send_many and check_send_options, so the three refuse the same options and
// differ only in the names that `where` gives the fields.
std::expected<void, SpoolError> check_options(const Where& where, const SendOptions& options) {
  SPOOL_RETURN_IF_ERROR(check_not_negative(where.name("delay"), options.delay));
  const auto& headers = options.headers;
  // Counted before the loop, whose comparison of each key with those before it grows with the
  // square of the count: 8 headers take 28 comparisons.
  if (headers.size() > kMaxHeaders) {
    return std::unexpected(invalid(
        where.name("headers"),
        fmt::format("holds {} headers; at most {} are allowed", headers.size(), kMaxHeaders)));
  }
  for (std::size_t i = 0; i < headers.size(); ++i) {
    SPOOL_RETURN_IF_ERROR(check_header(where, i, headers[i]));
    // Few enough that a look back costs less than a set.
    for (std::size_t j = 0; j < i; ++j) {
      // Keys are compared exactly, so Trace and trace are two keys. The later of two equal ones is
      // named: for a, b, a the error is about headers[2].key.
      if (headers[j].key == headers[i].key) {
        return std::unexpected(
            invalid(where.header(i, "key"), fmt::format("repeats the key {:?}", headers[i].key)));
      }
    }
  }
  return {};
}

// True for a message that needs no row besides its own. A time to live does not count against it,
// because the message's own insert carries that.
bool plain(const SendOptions& options) {
  return options.delay.count() == 0 && options.headers.empty();
}

// The stored number comes from the database, so it may be one the enum lacks: that reads as
// available, as kAvailable itself does, both through the default.
MessageState public_state(std::int64_t stored) {
  switch (stored) {
    case kLeased:
      return MessageState::leased;
    case kDelayed:
      return MessageState::delayed;
    case kParked:
      return MessageState::parked;
    default:
      return MessageState::available;
  }
}

// The inserts of one message of a send or send_many, inside the caller's transaction, with
// `created_at` and `now` read once for the whole call.
std::expected<std::int64_t, SpoolError> insert_message(Spool::State& state,
                                                       std::string_view from_id,
                                                       std::string_view body,
                                                       const SendOptions& options,
                                                       std::int64_t created_at, UnixMillis now) {
  // The braces below end the guard's life before the next statement is fetched, so the insert is
  // already reset while the delay and headers are written.
  SPOOL_ASSIGN_OR_RETURN(auto* insert, state.statement(kInsertSlot));
  {
    const sqlite::ResetOnExit done(*insert);
    SPOOL_RETURN_IF_ERROR(insert->bind(1, from_id));
    SPOOL_RETURN_IF_ERROR(insert->bind(2, body));
    SPOOL_RETURN_IF_ERROR(insert->bind(3, created_at));
    SPOOL_RETURN_IF_ERROR(insert->bind(4, options.ttl_seconds));
    SPOOL_RETURN_IF_ERROR(insert->run());
  }
  // Taken before the delay and header inserts, because SQLite keeps one last rowid for the
  // connection and those inserts could replace it. Both need this id to refer to the message.
  const std::int64_t id = sqlite3_last_insert_rowid(state.connection.native_handle());
  if (options.delay.count() > 0) {
    SPOOL_ASSIGN_OR_RETURN(auto* delay, state.statement(kDelaySlot));
    const sqlite::ResetOnExit done(*delay);
    SPOOL_RETURN_IF_ERROR(delay->bind(1, id));
    // The moment the message falls due is stored, in milliseconds, not the length of the delay:
    // with now at 1,000,000 and a delay of 5,000 it is 1,005,000.
    SPOOL_RETURN_IF_ERROR(delay->bind(2, Spool::State::count_of(later(now, options.delay))));
    SPOOL_RETURN_IF_ERROR(delay->run());
  }
  if (!options.headers.empty()) {
    SPOOL_ASSIGN_OR_RETURN(auto* header, state.statement(kInsertHeaderSlot));
    const sqlite::ResetOnExit done(*header);
    for (const Header& h : options.headers) {
      SPOOL_RETURN_IF_ERROR(header->bind(1, id));
      SPOOL_RETURN_IF_ERROR(header->bind(2, h.key));
      SPOOL_RETURN_IF_ERROR(header->bind(3, h.value));
      SPOOL_RETURN_IF_ERROR(header->run());
      // SQLite takes no new bindings on a statement that has been stepped until it is reset. The
      // guard resets it only at the end of the scope, too late for the second header.
      header->reset();
    }
  }
  return id;
}

}  // namespace

// Applies the rules of a single send without sending, so an error names its field bare, as in
// headers[0].key.
std::expected<void, SpoolError> check_send_options(const SendOptions& options) {
  return check_options(Where{}, options);
}

// Id 42 under lease 3 is written 42.3, which parse_lease_token reads back to the same token.
std::string to_string(LeaseToken token) { return fmt::format("{}.{}", token.id, token.lease); }

// Takes one spelling for each token, the one to_string writes: 42.3 is read, while 042.3, +42.3,
// 0.1, 42. and 42.3.1 give nullopt. Ids and leases must be 1 or more.
std::optional<LeaseToken> parse_lease_token(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view part) -> std::optional<std::int64_t> {
    // from_chars by itself would accept a minus sign and leading zeros. Asking for a first digit
    // of 1 to 9 shuts out both, and zero too.
    if (part.empty() || part.front() < '1' || part.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // A number too large for 64 bits sets ec. Trailing text does not: for 12x the parse succeeds
    // but stops at the x, which only the comparison of `end` shows.
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    return value;
  };
  const auto id = number(text.substr(0, dot));
  const auto lease = number(text.substr(dot + 1));
  if (!id || !lease) return std::nullopt;
  return LeaseToken{*id, *lease};
}

std::string_view to_string(MessageState state) {
  switch (state) {
    case MessageState::available:
      return "available";
    case MessageState::leased:
      return "leased";
    case MessageState::delayed:
      return "delayed";
    case MessageState::parked:
      return "parked";
  }
  // Reached only by a value outside the enumeration, as a cast can make. The switch has no
  // default, so that a compiler can warn when a new state is not handled.
  return "unknown";
}

// Arguments are checked before the choice of server or local database, so both refuse the same
// ones. A plain message goes to the overload that takes just a time to live; one with a delay or
// headers needs the state tables, made in the transaction that uses them.
std::expected<std::int64_t, SpoolError> Spool::send(std::string_view from_id, std::string_view body,
                                                    const SendOptions& options) {
  SPOOL_RETURN_IF_ERROR(check_message(from_id, body));
  SPOOL_RETURN_IF_ERROR(check_options(Where{}, options));
  if (server_) return server_->send(from_id, body, options);
  if (plain(options)) return send(from_id, body, options.ttl_seconds);
  SPOOL_RETURN_IF_ERROR(state_->ready("send", true));
  SPOOL_ASSIGN_OR_RETURN(auto transaction, state_->begin_write());
  SPOOL_RETURN_IF_ERROR(state_->make_states());
  SPOOL_ASSIGN_OR_RETURN(const std::int64_t id, insert_message(*state_, from_id, body, options,
                                                               state_->secs(), state_->millis()));
  // The message, its due time and its headers become visible together. Committed apart, a delayed
  // message could be taken before its delay was known.
  SPOOL_RETURN_IF_ERROR(transaction.commit());
  return id;
}

// All or nothing: the whole batch is checked before the first insert and written in one
// transaction, so one bad message means none is sent. The ids come back in the order of the
// messages.
std::expected<std::vector<std::int64_t>, SpoolError> Spool::send_many(
    std::span<const OutgoingMessage> messages) {
  bool states_needed = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const OutgoingMessage& m = messages[i];
    if (auto checked = check_message(m.from_id, m.body); !checked) {
      // check_message is not told the index, so its error is put into words again under
      // messages[i]. check_options gets the index through Where and names the exact field itself.
      return std::unexpected(invalid(fmt::format("messages[{}]", i), checked.error().describe()));
    }
    SPOOL_RETURN_IF_ERROR(check_options(Where{i}, m.options));
    states_needed = states_needed || !plain(m.options);
  }
  std::vector<std::int64_t> ids;
  // An empty batch succeeds with no ids, whether or not the spool is ready, and begins no
  // transaction.
  if (messages.empty()) return ids;
  if (server_) return server_->send_many(messages);
  SPOOL_RETURN_IF_ERROR(state_->ready("send_many", true));
  ids.reserve(messages.size());
  SPOOL_ASSIGN_OR_RETURN(auto transaction, state_->begin_write());
  if (states_needed) SPOOL_RETURN_IF_ERROR(state_->make_states());
  // Read once so that messages with equal delays fall due at the same moment, however long the
  // inserts take.
  const std::int64_t created_at = state_->secs();
  const UnixMillis now = state_->millis();
  for (const OutgoingMessage& m : messages) {
    SPOOL_ASSIGN_OR_RETURN(const std::int64_t id,
                           insert_message(*state_, m.from_id, m.body, m.options, created_at, now));
    ids.push_back(id);
  }
  SPOOL_RETURN_IF_ERROR(transaction.commit());
  return ids;
}

// Works out the token and attempt of each message from the selection, then has one statement write
// them. Both steps share a transaction, so what the caller is told matches what is stored. Getting
// fewer messages than `limit`, or none, is a success.
std::expected<std::vector<LeasedMessage>, SpoolError> Spool::lease(
    std::size_t limit, std::chrono::milliseconds lease_for) {
  SPOOL_RETURN_IF_ERROR(check_positive("lease_for", lease_for));
  if (server_) return server_->lease(limit, lease_for);
  SPOOL_RETURN_IF_ERROR(state_->ready("lease", true));
  std::vector<LeasedMessage> leased;
  if (limit == 0) return leased;
  State& state = *state_;
  SPOOL_ASSIGN_OR_RETURN(auto begun, state.begin_drain());
  // begin_drain can succeed without giving a transaction; the caller then gets an empty list, not
  // an error.
  if (!begun) return leased;
  auto& transaction = *begun;
  SPOOL_RETURN_IF_ERROR(state.make_states());
  // One end for the whole batch, used both in the messages returned and in the lease statement, so
  // the two cannot differ.
  const UnixMillis ends = later(state.millis(), lease_for);

  // Read whole before any write, as a take's selection is. A fresh row left out (one that cannot
  // be read) keeps the scanned-through mark below it, so that it is handed out once mended.
  std::int64_t highest_fresh = 0;
  // The first fresh row met that could not be read; the scanned-through mark must stay below it.
  std::optional<std::int64_t> first_left_out;
  {
    SPOOL_ASSIGN_OR_RETURN(auto* select, state.select_for(std::nullopt));
    const sqlite::ResetOnExit done(*select);
    SPOOL_RETURN_IF_ERROR(for_each_readable(
        *select, limit,
        [&](const RowView& row) {
          const auto created_at = select->int64_if(3);
          // Checked before anything is added to `leased`, so a row that cannot become a message
          // leaves no half-filled entry behind.
          if (!created_at) return false;
          // Column 4 is nonzero for a fresh row, one with no state yet. Messages leased before
          // leave the mark alone, since they have a state already.
          if (select->int64_if(4).value_or(0) != 0) highest_fresh = std::max(highest_fresh, row.id);
          LeasedMessage& m = leased.emplace_back();
          m.message =
              PendingMessage{row.id, std::string(row.from_id), std::string(row.body), *created_at};
          // What the lease statement makes of them, read here in the same transaction.
          m.attempt = select->int64_if(5).value_or(0) + 1;
          // A message with no state has null in columns 5 and 6, counted as 0, so it starts with
          // attempt 1 and lease 1. If column 6 holds 3, the new token carries lease 4, which sets
          // it apart from the tokens of earlier leases.
          m.token = LeaseToken{row.id, select->int64_if(6).value_or(0) + 1};
          m.lease_ends = ends;
          return true;
        },
        [&](const sqlite::Statement& row) {
          // The id may itself be what cannot be read, and a row without one cannot hold the mark
          // back.
          const auto id = row.int64_if(0);
          if (id && row.int64_if(4).value_or(0) != 0 && !first_left_out) first_left_out = *id;
        }));
  }

  // One statement leases the batch.
  {
    // With nothing selected this still runs, on an empty list, instead of returning early: a
    // selection that found nothing can still raise the mark below.
    std::vector<std::int64_t> ids;
    ids.reserve(leased.size());
    for (const LeasedMessage& m : leased) ids.push_back(m.message.id);
    SPOOL_RETURN_IF_ERROR(
        state.run_on(kLeaseSlot, ids, State::count_of(ends), state.options.max_attempts));
  }
  // Asked once, which spares a spool without headers a query for each message.
  SPOOL_ASSIGN_OR_RETURN(const bool headers, state.headers_in_use());
  if (headers) {
    for (LeasedMessage& m : leased) {
      SPOOL_RETURN_IF_ERROR(state.read_headers(m.message.id, m.headers));
    }
  }

  // Every undelivered message up to the last fresh one handed out now has a state, and when the
  // selection ran dry so does every one there is: later leases need not read them again.
  std::int64_t scanned = highest_fresh;
  // Fewer than `limit` means the selection reached its end. With a limit of 10, three messages
  // found and a highest id of 50, the mark goes to 50. A full batch proves nothing about later
  // rows, so the mark then stops at the last fresh one handed out.
  if (leased.size() < limit) {
    SPOOL_ASSIGN_OR_RETURN(const auto highest, state.integer(kHighestIdSlot));
    scanned = highest.value_or(0);
  }
  // If fresh rows 5 and 7 fill the batch and 6 could not be read, the mark is the smaller of 7 and
  // 5, so a later lease looks at 6 again.
  if (first_left_out) scanned = std::min(scanned, *first_left_out - 1);
  // Zero is what a full batch of messages leased before leaves here. Writing it would lose the
  // progress already recorded, so the mark is left as it was.
  if (scanned > 0) SPOOL_RETURN_IF_ERROR(state.run(kSetScannedThroughSlot, scanned));
  SPOOL_RETURN_IF_ERROR(transaction.commit());
  return leased;
}

namespace {

// Checks every token of an ack, release or extend against the spool, inside the caller's write
// transaction and after settle_due: the ids of the messages whose current lease they are, each
// once, or LeaseRefused naming every token that is not.
std::expected<std::vector<std::int64_t>, SpoolError> hold_all(Spool::State& state,
                                                              std::span<const LeaseToken> tokens) {
  // A token given twice is checked once. The loop below pairs tokens with rows by position alone,
  // so the query must give its rows in the order of `ids`.
  const auto [distinct, ids] = distinct_tokens(tokens);
  LeaseRefused refused;
  const auto refuse = [&](const LeaseToken& token, std::string reason) {
    refused.refused.push_back({token.id, token.lease, std::move(reason)});
  };
  std::vector<std::int64_t> held;
  SPOOL_ASSIGN_OR_RETURN(const bool states, state.has_states());
  // Without the lease tables no message was ever leased, but each is still told by its own
  // state: not there, delivered, or never leased.
  SPOOL_ASSIGN_OR_RETURN(auto* query, state.statement(states ? kLeaseOfSlot : kDeliveredOfSlot));
  const sqlite::ResetOnExit done(*query);
  state.id_list(ids);
  SPOOL_RETURN_IF_ERROR(query->bind(1, state.ids_json));
  for (const LeaseToken& token : distinct) {
    SPOOL_ASSIGN_OR_RETURN(const bool row, query->step());
    // Even an id that is not in the spool must have its row, with null in column 1. Rows running
    // out early is therefore an error and not a refusal.
    if (!row) return std::unexpected(SpoolError(NoRow{}));
    const auto delivered = query->int64_if(1);
    const auto leases = query->int64_if(2).value_or(0);
    // The order of the tests decides the reason given. Absence comes first, since the other
    // columns mean nothing then. Delivery comes before the lease, because ack forgets the state of
    // what it delivers and the message would otherwise be reported as if it had no lease.
    if (!delivered) {
      refuse(token, "is not in the spool");
    } else if (*delivered != 0) {
      refuse(token, "was delivered");
    } else if (auto why = lease_refusal(token, leases, query->int64_if(3).value_or(0))) {
      refuse(token, std::move(*why));
    } else {
      held.push_back(token.id);
    }
  }
  // Checked after the loop, so the caller learns of all the bad tokens at once. One of them
  // refuses the whole call, and the good ones are not acted on.
  if (!refused.refused.empty()) return std::unexpected(SpoolError(std::move(refused)));
  return held;
}

}  // namespace

// One refused token leaves the whole list unacknowledged. No tokens is a success, whether or not
// the spool is ready.
std::expected<void, SpoolError> Spool::ack(std::span<const LeaseToken> tokens) {
  if (tokens.empty()) return {};
  if (server_) return server_->ack(tokens);
  SPOOL_RETURN_IF_ERROR(state_->ready("ack", true));
  SPOOL_ASSIGN_OR_RETURN(auto transaction, state_->begin_write());
  // Must come before hold_all, which judges the tokens by the state that this leaves. It shares
  // the transaction, so nothing can change between the judgement and the write.
  SPOOL_RETURN_IF_ERROR(state_->settle_due());
  SPOOL_ASSIGN_OR_RETURN(const auto held, hold_all(*state_, tokens));
  SPOOL_RETURN_IF_ERROR(state_->run_on(kAckSlot, held));
  // Commits together with the acknowledgement: forgotten alone, the messages would be undelivered
  // and their leases lost.
  SPOOL_RETURN_IF_ERROR(state_->run_on(kForgetStatesSlot, held));
  return transaction.commit();
}

std::expected<void, SpoolError> Spool::release(std::span<const LeaseToken> tokens,
                                               std::chrono::milliseconds delay) {
  // Comes before the test for no tokens, so a negative delay is refused even when there is nothing
  // to release.
  SPOOL_RETURN_IF_ERROR(check_not_negative("delay", delay));
  if (tokens.empty()) return {};
  if (server_) return server_->release(tokens, delay);
  SPOOL_RETURN_IF_ERROR(state_->ready("release", true));
  SPOOL_ASSIGN_OR_RETURN(auto transaction, state_->begin_write());
  SPOOL_RETURN_IF_ERROR(state_->settle_due());
  SPOOL_ASSIGN_OR_RETURN(const auto held, hold_all(*state_, tokens));
  const UnixMillis now = state_->millis();
  // No delay is passed as 0, not as the present time. With now at 1,000,000 and a delay of 500 it
  // is 1,000,500.
  const std::int64_t due = delay.count() > 0 ? State::count_of(later(now, delay)) : 0;
  SPOOL_RETURN_IF_ERROR(state_->run_on(kReleaseSlot, held, due, State::count_of(now)));
  return transaction.commit();
}

std::expected<UnixMillis, SpoolError> Spool::extend(std::span<const LeaseToken> tokens,
                                                    std::chrono::milliseconds lease_for) {
  SPOOL_RETURN_IF_ERROR(check_positive("lease_for", lease_for));
  if (server_) return server_->extend(tokens, lease_for);
  // Counted from now, not added to what is left of the lease: at 1,000,000 with 30,000 ms it is
  // 1,030,000 for each token. It is read before the transaction begins, so time spent waiting for
  // that comes out of the lease.
  const UnixMillis ends = later(state_->millis(), lease_for);
  // Comes after the server's turn, unlike in ack and release, because the caller is owed an end
  // time even for no tokens, and with a server that is the server's answer.
  if (tokens.empty()) return ends;
  SPOOL_RETURN_IF_ERROR(state_->ready("extend", true));
  SPOOL_ASSIGN_OR_RETURN(auto transaction, state_->begin_write());
  SPOOL_RETURN_IF_ERROR(state_->settle_due());
  SPOOL_ASSIGN_OR_RETURN(const auto held, hold_all(*state_, tokens));
  SPOOL_RETURN_IF_ERROR(state_->run_on(kExtendSlot, held, State::count_of(ends)));
  SPOOL_RETURN_IF_ERROR(transaction.commit());
  return ends;
}

// Ids that cannot be requeued are left out of the result instead of refusing the call, so the
// caller learns which ones moved by comparing the two lists.
std::expected<std::vector<std::int64_t>, SpoolError> Spool::requeue(
    std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> requeued;
  if (ids.empty()) return requeued;
  if (server_) return server_->requeue(ids);
  SPOOL_RETURN_IF_ERROR(state_->ready("requeue", true));
  SPOOL_ASSIGN_OR_RETURN(auto transaction, state_->begin_write());
  SPOOL_ASSIGN_OR_RETURN(const bool states, state_->has_states());
  // Without state tables nothing was ever parked. Returning without a commit loses nothing, as
  // nothing has been written.
  if (!states) return requeued;
  SPOOL_RETURN_IF_ERROR(state_->settle_due());
  SPOOL_ASSIGN_OR_RETURN(auto* requeue_row, state_->statement(kRequeueSlot));
  // One id at a time, not one statement over the list, because the count of changed rows has to
  // tell which ids were requeued.
  for (const std::int64_t id : ids) {
    const sqlite::ResetOnExit done(*requeue_row);
    SPOOL_RETURN_IF_ERROR(requeue_row->bind(1, id));
    SPOOL_RETURN_IF_ERROR(requeue_row->run());
    // A repeated id finds its row requeued by its first mention, so it is given once.
    if (sqlite3_changes64(state_->connection.native_handle()) > 0) requeued.push_back(id);
  }
  SPOOL_RETURN_IF_ERROR(transaction.commit());
  return requeued;
}

namespace {

// Reads the rows of a PERCH_STATES_AT selection (id, from_id, body, created_at, state, due_at,
// attempts) at the Spool's clock, up to `limit`, leaving out rows that cannot be read.
std::expected<std::vector<MessageStatus>, SpoolError> read_states(Spool::State& state, Slot slot,
                                                                  std::size_t limit) {
  std::vector<MessageStatus> found;
  SPOOL_ASSIGN_OR_RETURN(auto* select, state.statement(slot));
  {
    const sqlite::ResetOnExit done(*select);
    // The first parameter is in seconds, as created_at is, and the second in milliseconds, as
    // due_at is. Both are plain integers, so swapping them would raise no error and give wrong
    // states.
    SPOOL_RETURN_IF_ERROR(select->bind(1, state.secs()));
    SPOOL_RETURN_IF_ERROR(select->bind(2, Spool::State::count_of(state.millis())));
    SPOOL_RETURN_IF_ERROR(for_each_readable(*select, limit, [&](const RowView& row) {
      const auto created_at = select->int64_if(3);
      const auto stored = select->int64_if(4);
      if (!created_at || !stored) return false;
      MessageStatus& m = found.emplace_back();
      m.message =
          PendingMessage{row.id, std::string(row.from_id), std::string(row.body), *created_at};
      m.state = public_state(*stored);
      m.attempts = select->int64_if(6).value_or(0);
      // An available message waits for nothing, so `until` stays empty whatever its row holds. For
      // the other states a missing due time reads as 0, the epoch.
      if (m.state != MessageState::available) {
        m.until = UnixMillis(std::chrono::milliseconds(select->int64_if(5).value_or(0)));
      }
      return true;
    }));
  }
  // The headers are read once the selection has been reset, so no two of these queries are open at
  // the same time.
  SPOOL_ASSIGN_OR_RETURN(const bool headers, state.headers_in_use());
  if (!headers) return found;
  for (MessageStatus& m : found) SPOOL_RETURN_IF_ERROR(state.read_headers(m.message.id, m.headers));
  return found;
}

}  // namespace

std::expected<std::vector<DeadLetter>, SpoolError> Spool::dead_letters(std::size_t limit) {
  if (server_) return server_->dead_letters(limit);
  SPOOL_RETURN_IF_ERROR(state_->ready("dead_letters", false));
  std::vector<DeadLetter> letters;
  SPOOL_ASSIGN_OR_RETURN(const bool table, state_->has_table());
  // A missing table means no dead letters, not a failure. This call only reads, so it passes false
  // to ready() where the writers pass true, and makes no tables.
  if (!table || limit == 0) return letters;
  SPOOL_ASSIGN_OR_RETURN(const bool states, state_->has_states());
  if (!states) return letters;
  SPOOL_ASSIGN_OR_RETURN(auto parked, read_states(*state_, kSelectParkedSlot, limit));
  letters.reserve(parked.size());
  // The statuses are dropped afterwards, so bodies and headers are moved out of them and not
  // copied.
  for (MessageStatus& m : parked) {
    letters.push_back(DeadLetter{std::move(m.message), std::move(m.headers), m.attempts,
                                 m.until.value_or(UnixMillis{})});
  }
  return letters;
}

std::expected<std::vector<MessageStatus>, SpoolError> Spool::peek_states() {
  if (server_) return server_->peek_states();
  SPOOL_RETURN_IF_ERROR(state_->ready("peek_states", false));
  SPOOL_ASSIGN_OR_RETURN(const bool table, state_->has_table());
  if (!table) return std::vector<MessageStatus>{};
  SPOOL_ASSIGN_OR_RETURN(const bool states, state_->has_states());
  // The state tables give the full picture, without a limit. The path below serves a spool that
  // has none, and gives the same kind of list.
  if (states) return read_states(*state_, kSelectStatesSlot, kTakeAll);
  // No leases ever: every live undelivered message is available.
  SPOOL_ASSIGN_OR_RETURN(auto pending, state_->peek(state_->secs()));
  std::vector<MessageStatus> found;
  found.reserve(pending.size());
  // The state is given as {}, which relies on available being the zero value of MessageState.
  // There are no headers, attempts or end time to fill in.
  for (PendingMessage& m : pending) found.push_back(MessageStatus{std::move(m), {}, {}, 0, {}});
  return found;
}

}  // namespace common::spool

// SPDX-License-Identifier: Apache-2.0
// What a Spool keeps: its connection, its kept statements, its watch, and the steps its
// operations share. Internal: spool_handle.cpp and lease.cpp implement Spool on it.
#pragma once

#include <perch/common/spool_handle.hpp>

#include <sqlite3.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <iterator>
#include <perch/common/clock.hpp>
#include <perch/common/spool.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include "common/busy_wait.hpp"
#include "common/change_watch.hpp"
#include "common/drain_steps.hpp"
#include "common/file_identity.hpp"
#include "common/lease_statements.hpp"
#include "common/message_check.hpp"
#include "common/open_steps.hpp"
#include "common/sqlite.hpp"
#include "common/statements.hpp"
#include "common/write_lock.hpp"

namespace common::spool {

// The statements a Spool keeps, each prepared on first use: a free function, which opens a
// Spool for one call, prepares no more than it runs.
enum Slot : std::size_t {
  kPurgeSlot,
  kCountSlot,
  kOldestSlot,
  kPendingSlot,
  kPeekSlot,
  kPeekLiveSlot,
  kMarkSlot,
  kInsertSlot,
  kBeginSlot,
  kCommitSlot,
  kStatsSlot,
  kPruneSlot,
  kDataVersionSlot,
  kDrainWorkSlot,
  kAnyExpiredSlot,
  // Kept once leases, delays or headers are in use.
  kScannedThroughSlot,
  kSetScannedThroughSlot,
  kHighestIdSlot,
  kSettleDueSlot,
  kSelectAvailableSlot,
  kSelectDueAvailableSlot,
  kNextDueSlot,
  kSelectStatesSlot,
  kSelectAvailableLiveSlot,
  kCountAvailableSlot,
  kStatesStatsSlot,
  kSelectParkedSlot,
  kLeaseSlot,
  kLeaseOfSlot,
  kDeliveredOfSlot,
  kReleaseSlot,
  kExtendSlot,
  kRequeueSlot,
  kAckSlot,
  kForgetStatesSlot,
  kDelaySlot,
  kInsertHeaderSlot,
  kSelectHeadersSlot,
  kPurgeStatesSlot,
  kPurgeHeadersSlot,
  kAnyHeadersSlot,
  kSchemaVersionSlot,
  kSlotCount,
};

inline constexpr std::array<std::string_view, kSlotCount> kSlotSql = {
    statements::kPurgeExpired,
    statements::kCountPending,
    statements::kSelectOldest,
    statements::kSelectPending,
    statements::kSelectPeek,
    statements::kSelectPeekLive,
    statements::kMarkDelivered,
    statements::kInsertMessage,
    statements::kBeginWrite,
    statements::kCommit,
    statements::kSelectStats,
    statements::kPruneDelivered,
    statements::kDataVersion,
    statements::kDrainHasWork,
    statements::kAnyExpired,
    statements::kScannedThrough,
    statements::kSetScannedThrough,
    statements::kHighestId,
    statements::kSettleDue,
    statements::kSelectAvailable,
    statements::kSelectDueAvailable,
    statements::kNextDue,
    statements::kSelectStates,
    statements::kSelectAvailableLive,
    statements::kCountAvailable,
    statements::kStatesStats,
    statements::kSelectParked,
    statements::kLease,
    statements::kLeaseOf,
    statements::kDeliveredOf,
    statements::kRelease,
    statements::kExtend,
    statements::kRequeue,
    statements::kAck,
    statements::kForgetStates,
    statements::kDelay,
    statements::kInsertHeader,
    statements::kSelectHeaders,
    statements::kPurgeStates,
    statements::kPurgeHeaders,
    statements::kAnyHeaders,
    statements::kSchemaVersion,
};

// How long a waiting reader pauses between asking whether the commit that woke it is over: first
// soon (a commit at normal durability holds the write lock for tens of microseconds), then
// doubling to a step that costs little while a long write transaction runs.
inline constexpr std::chrono::microseconds kFirstSettlePause{50};
inline constexpr std::chrono::microseconds kLongestSettlePause{10000};

// How many log frames beyond those already copied into the spool file make a commit copy them, as
// the engine's own checkpoint after a commit does at its default of 1000.
inline constexpr int kCheckpointFrames = 1000;

// How many messages a take keeps the memory of for the next one.
inline constexpr std::size_t kKeptBatch = 64;

inline bool gone(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// The size of `file`; 0 when there is none (the log beside a spool no connection has open).
inline std::expected<std::uintmax_t, SpoolError> size_of(const std::filesystem::path& file,
                                                         bool may_be_missing) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec && may_be_missing && gone(ec)) return 0;
  if (ec) return std::unexpected(SpoolError(FileSystemFailure{ec, file}));
  return size;
}

// The identity of the file at `watched` (the spool file `file`, made absolute) now; SpoolReplaced
// when it is gone.
inline std::expected<FileIdentity, SpoolError> current_identity(
    const std::filesystem::path& watched, const std::filesystem::path& file) {
  const auto now = identity_of(watched);
  if (!now && gone(now.error())) {
    return std::unexpected(SpoolError(SpoolReplaced{file, "was removed"}));
  }
  if (!now) return std::unexpected(SpoolError(FileSystemFailure{now.error(), file}));
  return *now;
}

// A drain's commit that failed with its outcome unknown may still have marked what it selected:
// the texts go out with the error, so that a caller can hand them on rather than lose them.
inline SpoolError handing_out(SpoolError error, std::vector<std::string> texts) {
  const auto* unknown = error.get_if<OutcomeUnknown>();
  if (unknown == nullptr) return error;
  OutcomeUnknown with_texts = *unknown;
  with_texts.texts = std::move(texts);
  return with_texts;
}

struct Spool::State {
  State(Connection opened, std::filesystem::path spool_file, const SpoolOptions& chosen)
      : lane(spool_file.parent_path()),
        busy(chosen.busy_timeout),
        connection(std::move(opened)),
        file(std::move(spool_file)),
        options(chosen) {}

  // Before the connection, so that they outlive it: the connection's busy handler points to them.
  WriteLane lane;
  BusyWait busy;
  Connection connection;
  std::filesystem::path file;     // as opened, for errors and file()
  std::filesystem::path watched;  // the same made absolute, so a later chdir changes nothing
  FileIdentity identity;
  SpoolOptions options;
  // After the connection, so the statements are finalized before it closes.
  std::array<std::optional<sqlite::Statement>, kSlotCount> statements;
  bool table_seen = false;
  bool states_seen = false;  // message_states is there: leases, delays or headers were used
  // Inside this Spool's write transaction, message_states was found missing: no other
  // connection can make it before the transaction ends.
  bool states_absent_in_write = false;
  // The schema's version when message_states was last found missing: until the schema changes,
  // it still is, and asking the version costs less than asking for the table.
  std::optional<std::int64_t> states_absent_at;

  // The Spool's clock: the options' one, or the system's.
  UnixMillis millis() const { return options.clock ? options.clock() : now_millis(); }
  std::int64_t secs() const { return options.clock ? unix_seconds(options.clock()) : now_secs(); }
  static std::int64_t count_of(UnixMillis t) { return t.time_since_epoch().count(); }

  // Whether message_states is there. Asked until it is (tables are never dropped); inside a
  // write transaction the answer holds for the whole of it.
  std::expected<bool, SpoolError> has_states() {
    if (states_seen) return true;
    const bool in_write = sqlite3_get_autocommit(connection.native_handle()) == 0;
    if (in_write && states_absent_in_write) return false;
    SPOOL_ASSIGN_OR_RETURN(const auto version, integer(kSchemaVersionSlot));
    if (version && states_absent_at == version) {
      states_absent_in_write = in_write;
      return false;
    }
    // Preparing a statement on the table asks the engine's schema, which it checks against the
    // file's schema cookie before it says the table is missing: inside a transaction that costs
    // no read of the file at all.
    sqlite3* db = connection.native_handle();
    const std::string_view sql = statements::kProbeStates;
    sqlite3_stmt* probe = nullptr;
    const int rc =
        sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &probe, nullptr);
    sqlite3_finalize(probe);
    if (rc == SQLITE_OK) {
      states_seen = true;
      return true;
    }
    if (rc != SQLITE_ERROR || !std::string_view(sqlite3_errmsg(db)).starts_with("no such table")) {
      return std::unexpected(sqlite::database_error(db, rc, sqlite::CallContext::preparing(sql)));
    }
    states_absent_in_write = in_write;
    states_absent_at = version;
    return false;
  }

  // Makes the tables of leases, delays and headers, inside the caller's write transaction.
  std::expected<void, SpoolError> make_states() {
    SPOOL_ASSIGN_OR_RETURN(const bool there, has_states());
    if (there) return {};
    for (const std::string_view sql :
         {statements::kCreateStates, statements::kIndexStatesAvailable, statements::kIndexStatesDue,
          statements::kIndexStatesParked, statements::kCreateHeaders, statements::kCreateMeta,
          statements::kMetaDefaults}) {
      SPOOL_RETURN_IF_ERROR(sqlite::execute(connection, sql));
    }
    states_seen = true;
    return {};
  }

  // Runs the kept one-parameter statement in `slot` for its effect.
  std::expected<void, SpoolError> run(Slot slot, std::int64_t value) {
    SPOOL_ASSIGN_OR_RETURN(auto* kept, statement(slot));
    const sqlite::ResetOnExit done(*kept);
    SPOOL_RETURN_IF_ERROR(kept->bind(1, value));
    return kept->run();
  }

  // The one integer the kept query in `slot` gives (bound to `value` when there is one); nullopt
  // for NULL.
  std::expected<std::optional<std::int64_t>, SpoolError> integer(
      Slot slot, std::optional<std::int64_t> value = std::nullopt) {
    SPOOL_ASSIGN_OR_RETURN(auto* query, statement(slot));
    const sqlite::ResetOnExit done(*query);
    if (value) SPOOL_RETURN_IF_ERROR(query->bind(1, *value));
    SPOOL_ASSIGN_OR_RETURN(const bool row, query->step());
    if (!row) return std::unexpected(SpoolError(NoRow{}));
    if (sqlite3_column_type(query->native_handle(), 0) == SQLITE_NULL) return std::nullopt;
    SPOOL_ASSIGN_OR_RETURN(const std::int64_t got, query->int64_column(0));
    return got;
  }

  std::expected<std::int64_t, SpoolError> scanned_through() {
    SPOOL_ASSIGN_OR_RETURN(const auto value, integer(kScannedThroughSlot));
    return value.value_or(0);
  }

  // Deletes what expired at `now`, with what is kept beside it; inside the caller's transaction
  // when there is one. The caller holds its BusyWait::Turn.
  std::expected<void, SpoolError> purge(std::int64_t now) {
    SPOOL_ASSIGN_OR_RETURN(auto* purge_statement, statement(kPurgeSlot));
    SPOOL_ASSIGN_OR_RETURN(const bool states, has_states());
    if (!states) return purge_at(*purge_statement, now);
    std::optional<sqlite::Transaction> own;
    if (sqlite3_get_autocommit(connection.native_handle()) != 0) {
      SPOOL_ASSIGN_OR_RETURN(auto begun, begin_write_now());
      own.emplace(std::move(begun));
    }
    SPOOL_RETURN_IF_ERROR(run(kPurgeStatesSlot, now));
    SPOOL_RETURN_IF_ERROR(run(kPurgeHeadersSlot, now));
    SPOOL_RETURN_IF_ERROR(purge_at(*purge_statement, now));
    if (own) return own->commit();
    return {};
  }

  // A read-only spool cannot create the table, and a file without it holds no messages: one
  // that another process is creating this moment, or an empty file. Asked until it is there.
  std::expected<bool, SpoolError> has_table() {
    if (!options.read_only || table_seen) return true;
    SPOOL_ASSIGN_OR_RETURN(auto query,
                           sqlite::Statement::prepare(connection, statements::kHasMessages));
    SPOOL_ASSIGN_OR_RETURN(table_seen, query.step());
    return table_seen;
  }

  std::expected<sqlite::Statement*, SpoolError> statement(Slot slot) {
    auto& kept = statements[slot];
    if (!kept) {
      SPOOL_ASSIGN_OR_RETURN(kept, sqlite::Statement::prepare(connection, kSlotSql[slot], true));
    }
    return &*kept;
  }

  // Every operation starts here: a write on a read-only spool is refused before the disk is
  // touched, and one stat tells whether the path still names the file that was opened.
  std::expected<void, SpoolError> ready(std::string_view operation, bool writes) const {
    if (writes && options.read_only) {
      return std::unexpected(SpoolError(ReadOnlySpool{std::string(operation)}));
    }
    SPOOL_ASSIGN_OR_RETURN(const FileIdentity now, current_identity(watched, file));
    if (now != identity) {
      return std::unexpected(SpoolError(SpoolReplaced{file, "was replaced by another file"}));
    }
    return {};
  }

  // A write transaction on the kept "BEGIN IMMEDIATE" and "COMMIT".
  std::expected<sqlite::Transaction, SpoolError> begin_write() {
    const BusyWait::Turn turn(busy);
    return begin_write_now();
  }
  std::expected<sqlite::Transaction, SpoolError> begin_write_now() {
    states_absent_in_write = false;
    SPOOL_ASSIGN_OR_RETURN(auto* begin, statement(kBeginSlot));
    SPOOL_ASSIGN_OR_RETURN(auto* commit, statement(kCommitSlot));
    return sqlite::Transaction::begin(connection, *begin, *commit);
  }

  // The write transaction of a drain or take, with expired rows purged in it; none when there is
  // nothing to hand out and nothing to purge. Taking the write lock before selecting is what
  // keeps two drains from handing out one message. Whether there is anything is asked with a
  // read first, and again after each try that finds the lock held: a reader that lost the
  // message to another one learns so from a read as soon as the other's commit is visible,
  // rather than queueing for the lock to find nothing; only a reader with work waits out the
  // busy timeout.
  std::expected<std::optional<sqlite::Transaction>, SpoolError> begin_drain() {
    const BusyWait::Turn turn(busy, false);
    const auto started = std::chrono::steady_clock::now();
    const auto give_up = deadline_after(busy.timeout());
    for (int tries = 0;; ++tries) {
      SPOOL_ASSIGN_OR_RETURN(const bool work, has_work());
      if (!work) return std::nullopt;
      const auto now = std::chrono::steady_clock::now();
      busy.claim_after(now - started);
      // A connection that has waited long goes first, for at most the bound the lane sets.
      if (now >= give_up || now - started >= BusyWait::kLongestDeference ||
          !busy.another_is_due()) {
        auto transaction = [&] {
          const BusyWait::NoWait at_once(busy);
          return begin_write_now();
        }();
        if (transaction) {
          SPOOL_RETURN_IF_ERROR(purge(secs()));
          SPOOL_RETURN_IF_ERROR(settle_due());
          return std::optional<sqlite::Transaction>(std::move(*transaction));
        }
        if (!transaction.error().is_busy() || std::chrono::steady_clock::now() >= give_up) {
          return std::unexpected(std::move(transaction).error());
        }
      }
      busy.pause(tries, give_up - std::chrono::steady_clock::now());
    }
  }

  // Whether a drain, take or lease has anything to do: a message to hand out (with leases in
  // use, one whose lease ran out or whose delay passed counts), or an expired one to delete.
  // Before the lease tables are seen, the plain question is asked: with no undelivered and no
  // expired row there is nothing to do whatever the tables hold, and a yes is checked again in
  // the write transaction, which learns whether they are there.
  std::expected<bool, SpoolError> has_work() {
    if (!states_seen) return ask(kDrainWorkSlot, secs());
    SPOOL_ASSIGN_OR_RETURN(const bool expired, ask(kAnyExpiredSlot, secs()));
    if (expired) return true;
    return any_available();
  }

  // Leases that ran out and delays that passed take their next state; inside a write.
  std::expected<void, SpoolError> settle_due() {
    SPOOL_ASSIGN_OR_RETURN(const bool states, has_states());
    if (!states) return {};
    return run(kSettleDueSlot, count_of(millis()));
  }

  // Marks `ids` delivered; a delivered message keeps no lease state.
  std::expected<void, SpoolError> mark(std::span<const std::int64_t> ids) {
    SPOOL_ASSIGN_OR_RETURN(auto* statement_for_marks, statement(kMarkSlot));
    SPOOL_RETURN_IF_ERROR(mark_each(*statement_for_marks, ids));
    return forget_states(ids);
  }
  std::expected<void, SpoolError> forget_states(std::span<const std::int64_t> ids) {
    if (ids.empty()) return {};
    SPOOL_ASSIGN_OR_RETURN(const bool states, has_states());
    if (!states) return {};
    return run_on(kForgetStatesSlot, ids);
  }

  // Runs the kept statement in `slot`, whose ?1 takes `ids` as one JSON array, for its effect.
  std::expected<void, SpoolError> run_on(Slot slot, std::span<const std::int64_t> ids,
                                         std::optional<std::int64_t> second = std::nullopt,
                                         std::optional<std::int64_t> third = std::nullopt) {
    SPOOL_ASSIGN_OR_RETURN(auto* kept, statement(slot));
    const sqlite::ResetOnExit done(*kept);
    id_list(ids);
    SPOOL_RETURN_IF_ERROR(kept->bind(1, ids_json));
    if (second) SPOOL_RETURN_IF_ERROR(kept->bind(2, *second));
    if (third) SPOOL_RETURN_IF_ERROR(kept->bind(3, *third));
    return kept->run();
  }

  // `ids` as the JSON array the statements on many messages take, in `ids_json`, which stays
  // bound until the statement is reset.
  std::string ids_json;
  void id_list(std::span<const std::int64_t> ids) {
    ids_json.clear();
    fmt::format_to(std::back_inserter(ids_json), "[{}]", fmt::join(ids, ","));
  }

  // Whether any message has headers: when none does, a lease reads none.
  std::expected<bool, SpoolError> headers_in_use() {
    if (!states_seen) return false;
    SPOOL_ASSIGN_OR_RETURN(const auto any, integer(kAnyHeadersSlot));
    return any.value_or(0) != 0;
  }

  // The headers of message `id`, sorted by key, into `headers`.
  std::expected<void, SpoolError> read_headers(std::int64_t id, std::vector<Header>& headers) {
    headers.clear();
    if (!states_seen) return {};
    SPOOL_ASSIGN_OR_RETURN(auto* select, statement(kSelectHeadersSlot));
    const sqlite::ResetOnExit done(*select);
    SPOOL_RETURN_IF_ERROR(select->bind(1, id));
    for (;;) {
      SPOOL_ASSIGN_OR_RETURN(const bool row, select->step());
      if (!row) return {};
      SPOOL_ASSIGN_OR_RETURN(const std::string_view key, select->text_column(0));
      SPOOL_ASSIGN_OR_RETURN(const std::string_view value, select->text_column(1));
      headers.push_back(Header{std::string(key), std::string(value)});
    }
  }

  // Pending rows as values into `messages` (its first `count` entries), read whole before any
  // is handed out: a read that fails then fails before a handler has seen anything, and the
  // selection is done before the marks run. Entries already there are written over, so a take
  // that reuses its batch allocates nothing once warm. `now` set: expired rows are left out (a
  // read-only spool, which cannot purge them).
  std::expected<std::size_t, SpoolError> select_messages(std::size_t limit,
                                                         std::optional<std::int64_t> now,
                                                         std::vector<PendingMessage>& messages) {
    SPOOL_ASSIGN_OR_RETURN(auto* select, select_for(now));
    const sqlite::ResetOnExit done(*select);
    std::size_t count = 0;
    SPOOL_RETURN_IF_ERROR(for_each_readable(*select, limit, [&](const RowView& row) {
      const auto created_at = select->int64_if(3);
      if (!created_at) return false;
      if (count == messages.size()) messages.emplace_back();
      PendingMessage& m = messages[count++];
      m.id = row.id;
      m.from_id.assign(row.from_id);
      m.body.assign(row.body);
      m.created_at = *created_at;
      return true;
    }));
    return count;
  }

  // The selection of available messages, bound: inside a write (now unset, after the purge and
  // settle_due) the one a lease uses; a read at `now` (Unix seconds) leaves out what expired.
  std::expected<sqlite::Statement*, SpoolError> select_for(std::optional<std::int64_t> now) {
    SPOOL_ASSIGN_OR_RETURN(const bool states, has_states());
    if (!states) {
      SPOOL_ASSIGN_OR_RETURN(auto* select, statement(now ? kPeekLiveSlot : kPeekSlot));
      if (now) SPOOL_RETURN_IF_ERROR(select->bind(1, *now));
      return select;
    }
    if (now) {
      SPOOL_ASSIGN_OR_RETURN(auto* select, statement(kSelectAvailableLiveSlot));
      SPOOL_RETURN_IF_ERROR(select->bind(1, *now));
      SPOOL_RETURN_IF_ERROR(select->bind(2, count_of(millis())));
      return select;
    }
    SPOOL_ASSIGN_OR_RETURN(const std::int64_t through, scanned_through());
    SPOOL_ASSIGN_OR_RETURN(auto* select, statement(kSelectAvailableSlot));
    SPOOL_RETURN_IF_ERROR(select->bind(1, through));
    return select;
  }

  // With leases in use, the pending count of `stats` becomes the available one, and the other
  // states are counted, all at `now` (Unix seconds) and the clock's time.
  std::expected<void, SpoolError> state_stats(std::int64_t now, SpoolStats& stats) {
    SPOOL_ASSIGN_OR_RETURN(const bool states, has_states());
    if (!states) return {};
    SPOOL_ASSIGN_OR_RETURN(auto* select, statement(kStatesStatsSlot));
    const sqlite::ResetOnExit done(*select);
    SPOOL_RETURN_IF_ERROR(select->bind(1, now));
    SPOOL_RETURN_IF_ERROR(select->bind(2, count_of(millis())));
    SPOOL_ASSIGN_OR_RETURN(const bool row, select->step());
    if (!row) return std::unexpected(SpoolError(NoRow{}));
    SPOOL_ASSIGN_OR_RETURN(stats.pending, select->int64_column(0));
    stats.oldest_pending_created_at.reset();
    if (stats.pending > 0) {
      SPOOL_ASSIGN_OR_RETURN(stats.oldest_pending_created_at, select->int64_column(1));
    }
    SPOOL_ASSIGN_OR_RETURN(stats.in_flight, select->int64_column(2));
    SPOOL_ASSIGN_OR_RETURN(stats.delayed, select->int64_column(3));
    SPOOL_ASSIGN_OR_RETURN(stats.parked, select->int64_column(4));
    return {};
  }

  std::expected<std::vector<PendingMessage>, SpoolError> peek(std::optional<std::int64_t> now) {
    std::vector<PendingMessage> messages;
    SPOOL_ASSIGN_OR_RETURN(const std::size_t count, select_messages(kTakeAll, now, messages));
    messages.resize(count);
    return messages;
  }

  // A take's batch and the ids its handler accepted, kept between takes for their memory.
  std::vector<PendingMessage> batch;
  std::vector<std::int64_t> accepted;

  // The watch of wait_pending, made by its first call; a Spool that never waits keeps no
  // descriptor for it. Not available: the change counter is asked instead.
  std::optional<ChangeWatch> watch;
  bool watch_unavailable = false;
  // Why the watch could not be made, when it was wanted: what polling_reason() gives.
  std::optional<SpoolError> not_watched;
  // What the last look of a wait left, when it found nothing and no commit under way: when the
  // next lease runs out or delay passes. Kept for the next wait, which may start from it.
  struct IdleLook {
    std::optional<std::chrono::steady_clock::time_point> due;
  };
  std::optional<IdleLook> idle;
  std::optional<WriteLockProbe> lock_probe;  // made with the watch
  // Whether a change was heard, or a watch made, since a reader last found no commit under way:
  // until it has, a commit that woke it may still be on its way to being visible.
  bool unsettled = true;
  int frames_at_checkpoint = 0;  // the log's frames when this connection last checkpointed

  // Whether the one-flag query in `slot`, bound to `now`, says yes.
  std::expected<bool, SpoolError> ask(Slot slot, std::int64_t now) {
    SPOOL_ASSIGN_OR_RETURN(const auto yes, integer(slot, now));
    return yes.value_or(0) != 0;
  }

  // Whether a take would hand out a message now: rows it leaves out (another storage class, text
  // that is not UTF-8) do not count, or a reader whose spool holds only such rows would be told
  // to take again at once, for ever. Stops at the first readable row.
  std::expected<bool, SpoolError> any_pending() {
    SPOOL_ASSIGN_OR_RETURN(const bool table, has_table());
    if (!table) return false;
    // The plain look first: when it finds nothing, nothing is available whatever the lease
    // tables hold, and an idle wait asks nothing more.
    if (!states_seen) {
      SPOOL_ASSIGN_OR_RETURN(auto* select, statement(kPeekLiveSlot));
      SPOOL_RETURN_IF_ERROR(select->bind(1, secs()));
      SPOOL_ASSIGN_OR_RETURN(const bool found, first_readable(*select));
      if (!found) return false;
      SPOOL_ASSIGN_OR_RETURN(const bool states, has_states());
      if (!states) return true;
    }
    return any_available();
  }

  // With leases in use: whether a fresh message, one made available again, or one whose lease
  // ran out or whose delay passed (not settled yet) can be handed out. Each through its index.
  std::expected<bool, SpoolError> any_available() {
    SPOOL_ASSIGN_OR_RETURN(const std::int64_t through, scanned_through());
    SPOOL_ASSIGN_OR_RETURN(auto* select, statement(kSelectAvailableSlot));
    SPOOL_RETURN_IF_ERROR(select->bind(1, through));
    SPOOL_ASSIGN_OR_RETURN(const bool found, first_readable(*select));
    if (found) return true;
    SPOOL_ASSIGN_OR_RETURN(auto* due, statement(kSelectDueAvailableSlot));
    SPOOL_RETURN_IF_ERROR(due->bind(1, count_of(millis())));
    return first_readable(*due);
  }

  // Whether `select` (bound; reset here) gives a row a take would hand out.
  static std::expected<bool, SpoolError> first_readable(sqlite::Statement& select) {
    const sqlite::ResetOnExit done(select);
    bool found = false;
    SPOOL_RETURN_IF_ERROR(for_each_readable(select, 1, [&](const RowView&) {
      found = select.int64_if(3).has_value();  // as select_messages reads created_at
      return found;
    }));
    return found;
  }

  // When the next lease runs out or delay passes, on the steady clock; none when none will.
  std::expected<std::optional<std::chrono::steady_clock::time_point>, SpoolError> next_due() {
    if (!states_seen) return std::nullopt;
    const UnixMillis now = millis();
    SPOOL_ASSIGN_OR_RETURN(const auto next, integer(kNextDueSlot, count_of(now)));
    if (!next) return std::nullopt;
    // A millisecond after it, so that the look finds it due.
    return deadline_after(std::chrono::milliseconds(*next - count_of(now) + 1));
  }

  std::expected<std::int64_t, SpoolError> data_version() {
    SPOOL_ASSIGN_OR_RETURN(auto* version, statement(kDataVersionSlot));
    const sqlite::ResetOnExit done(*version);
    SPOOL_ASSIGN_OR_RETURN(const bool row, version->step());
    if (!row) return std::unexpected(SpoolError(NoRow{}));
    return version->int64_column(0);
  }

  // After each commit of this connection, with the frames now in the log. The engine's own
  // checkpoint copies the log into the file once the log holds 1000 frames; but while readers are
  // always reading, the log is never started again, so it stays over that size and every commit
  // then copies the little that is new, with two syncs. Here a checkpoint waits until the log has
  // grown by 1000 frames since this connection last made one, whatever that one could copy.
  static int after_commit(void* self, sqlite3* db, const char* name, int frames) noexcept {
    auto& state = *static_cast<State*>(self);
    if (frames < state.frames_at_checkpoint) state.frames_at_checkpoint = 0;  // started again
    if (frames - state.frames_at_checkpoint < kCheckpointFrames) return SQLITE_OK;
    state.frames_at_checkpoint = frames;
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }

  SpoolError watch_error(const std::error_code& ec) const {
    return SpoolError(FileSystemFailure{ec, file.parent_path()});
  }

  // Makes the watch when there is none, or a new one in place of one gone stale (the directory
  // removed, or renamed away and perhaps back: the old one follows the directory it was made
  // on, not the path). Then checks that the path still holds the file that was opened, so that
  // whatever was put there after the check is heard by the watch.
  std::expected<void, SpoolError> start_watch() {
    if (watch && watch->stale()) {
      watch.reset();
      idle.reset();
    }
    if (!watch && !watch_unavailable) {
      // A read-only connection may not map the log's index as the probe reads it. No instance
      // left, a system without file events, or no directory at the path (which the check below
      // reports): the counter still finds every commit.
      if (!options.poll_for_changes && !options.read_only) {
        auto opened = open_watch();
        idle.reset();
        if (opened) {
          not_watched.reset();
          watch.emplace(std::move(*opened));
          if (!lock_probe) lock_probe.emplace(watched);
          unsettled = true;
        } else {
          not_watched = std::move(opened).error();
        }
      }
      watch_unavailable = !watch;
    }
    return ready("wait_pending", false);
  }

  std::expected<ChangeWatch, SpoolError> open_watch() const {
    return ChangeWatch::watch(watched.parent_path(), kSpoolFileName);
  }

  // A commit raises its file events as it writes its log frames, but makes them visible only at
  // its end, through the log's index, which raises none: a look made in between finds nothing,
  // and no later event comes. The commit holds the write lock from before its first frame until
  // after it is visible, so a reader that finds the counter unmoved since `seen` waits, with
  // reads only, until the counter moves (moved: look again) or no writer holds the lock (quiet:
  // whatever was heard is visible, or was given up). Where the lock cannot be asked about, the
  // counter is asked for up to the busy timeout. The deadline or the wake ends it (stopped).
  enum class Settled { moved, quiet, stopped };
  std::expected<Settled, SpoolError> settle(std::int64_t seen,
                                            std::chrono::steady_clock::time_point deadline,
                                            Wake wake) {
    const auto unknown_until = deadline_after(busy.timeout());
    auto pause = kFirstSettlePause;
    for (;;) {
      Writer writer = lock_probe ? lock_probe->ask().writer : Writer::unknown;
      // The lock table is read in pieces, and one read while other processes' locks change can
      // miss the writer's: a commit held through such an answer would raise no event more. So
      // the lock must be found free by two reads in a row.
      if (writer == Writer::none) writer = lock_probe->ask().writer;
      const bool free =
          writer == Writer::none ||
          (writer == Writer::unknown && std::chrono::steady_clock::now() >= unknown_until);
      // Read after the probe: when the lock was free after every frame heard so far, what they
      // made is visible to this read.
      SPOOL_ASSIGN_OR_RETURN(const std::int64_t now_version, data_version());
      if (now_version != seen) return Settled::moved;
      if (free) return Settled::quiet;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return Settled::stopped;
      auto outcome = pause_for(std::min<std::chrono::steady_clock::duration>(pause, left), wake);
      if (!outcome) return std::unexpected(watch_error(outcome.error()));
      if (*outcome == WaitOutcome::woken) return Settled::stopped;
      pause = std::min(pause * 2, kLongestSettlePause);
    }
  }

  // A pause of the settling reader, ended early by the wake only. A pause under a millisecond,
  // which the system waits take no finer, is slept, the wake asked after it.
  std::expected<WaitOutcome, std::error_code> pause_for(std::chrono::steady_clock::duration pause,
                                                        Wake wake) {
    if (pause < std::chrono::milliseconds(1)) {
      std::this_thread::sleep_for(pause);
      return wait_for_wake(wake, std::chrono::milliseconds(0));
    }
    return wait_for_wake(wake, std::chrono::ceil<std::chrono::milliseconds>(pause));
  }

  // Arms the watch, then looks: a commit after the look raises an event the wait sees, and one
  // heard under way is waited out by settle(). With `skip_look`, the first round goes straight
  // to waiting on what the last look left (see may_skip_look).
  std::expected<bool, SpoolError> wait_watched(std::chrono::steady_clock::time_point deadline,
                                               Wake wake, bool skip_look) {
    for (;;) {
      std::optional<std::chrono::steady_clock::time_point> due;
      if (skip_look) {
        due = idle->due;
        skip_look = false;
      } else {
        idle.reset();
        if (watch->stale()) {
          SPOOL_RETURN_IF_ERROR(start_watch());
          if (!watch) return wait_polled(deadline, wake);
        }
        auto heard = watch->arm();
        if (!heard) return std::unexpected(watch_error(heard.error()));
        unsettled = unsettled || *heard;
        SPOOL_ASSIGN_OR_RETURN(const std::int64_t seen, data_version());
        SPOOL_ASSIGN_OR_RETURN(const bool pending, any_pending());
        if (pending) return true;
        const bool settling = unsettled;
        if (unsettled) {
          SPOOL_ASSIGN_OR_RETURN(const Settled settled, settle(seen, deadline, wake));
          if (settled == Settled::stopped) return false;
          if (settled == Settled::moved) continue;
          unsettled = false;
        }
        // A lease that runs out or a delay that passes before the deadline ends this round then.
        SPOOL_ASSIGN_OR_RETURN(due, next_due());
        // Kept for the next wait only from a look that had nothing to settle: a look that settled
        // trusted one answer of the probe, which a lock table read while it changes can get
        // wrong, and a commit held through a wrong answer raises no event more. The next look
        // (one per quiet spell) finds such a commit made visible.
        if (!settling) idle = IdleLook{due};
      }
      const bool due_first = due && *due < deadline;
      const auto left = time_left(due_first ? *due : deadline);
      if (left.count() <= 0) {
        if (due_first) continue;
        return false;
      }
      auto outcome = watch->wait(left, wake);
      if (!outcome) {
        idle.reset();
        return std::unexpected(watch_error(outcome.error()));
      }
      if (*outcome == WaitOutcome::timed_out && due_first) continue;
      if (*outcome != WaitOutcome::changed) return false;
      unsettled = true;
      idle.reset();
      // A stale watch is checked and made again at the top of the loop.
      if (!watch->stale()) SPOOL_RETURN_IF_ERROR(ready("wait_pending", false));
    }
  }

  // Whether this wait may go straight to waiting, without its look (the stat of the file, the
  // change counter, the pending query, the next due time). The last look found nothing, with no
  // commit under way (nothing to settle, no writer), and the watch armed before it is the one in
  // place now and has heard nothing since: every commit of any connection after that arm (and every
  // removal or replacement of the file, every move of the directory) raises an event, queued by
  // the system within the call that wrote, and heard() tells what is queued before it answers;
  // so a commit made before this call would have been heard, and what that look found still
  // holds, except what time alone changes, which is the due time it read. A Spool on a clock of
  // its own makes no such promise (that clock may jump): it looks.
  [[nodiscard]] bool may_skip_look() const {
    if (!kTellsQueued || !idle || !watch || watch->stale() || options.clock) return false;
    if (idle->due && std::chrono::steady_clock::now() >= *idle->due) return false;
    return !watch->heard();
  }

  std::expected<bool, SpoolError> wait(std::chrono::milliseconds timeout, Wake wake) {
    const auto deadline = deadline_after(timeout);
    if (may_skip_look()) return wait_watched(deadline, wake, true);
    SPOOL_RETURN_IF_ERROR(start_watch());
    if (watch) return wait_watched(deadline, wake, false);
    return wait_polled(deadline, wake);
  }

  // The counter read first, then the look: a commit after the look moves the counter.
  std::expected<bool, SpoolError> wait_polled(std::chrono::steady_clock::time_point deadline,
                                              Wake wake) {
    for (;;) {
      SPOOL_ASSIGN_OR_RETURN(const std::int64_t seen, data_version());
      SPOOL_ASSIGN_OR_RETURN(const bool pending, any_pending());
      if (pending) return true;
      SPOOL_ASSIGN_OR_RETURN(const auto due, next_due());
      for (;;) {
        if (due && std::chrono::steady_clock::now() >= *due && *due < deadline) break;
        const auto left = time_left(deadline);
        if (left.count() <= 0) return false;
        const auto interval = std::max(options.poll_interval, std::chrono::milliseconds(1));
        auto outcome = wait_for_wake(wake, std::min(left, interval));
        if (!outcome) return std::unexpected(watch_error(outcome.error()));
        if (*outcome == WaitOutcome::woken) return false;
        SPOOL_RETURN_IF_ERROR(ready("wait_pending", false));
        SPOOL_ASSIGN_OR_RETURN(const std::int64_t now_version, data_version());
        if (now_version != seen) break;
      }
    }
  }
};

}  // namespace common::spool

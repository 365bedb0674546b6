// SPDX-License-Identifier: Apache-2.0
#include <perch/common/spool_handle.hpp>

#include <sqlite3.h>

#include <perch/common/perch_name.hpp>

#include "common/server/server_spool.hpp"
#include "common/spool_root.hpp"
#include "common/spool_state.hpp"

namespace common::spool {

// Puts one interface over two kinds of spool: an SQLite file held in state_ and a server held in
// server_. open() picks one from the root and sets only that pointer, so a call goes to server_
// when it is set and works on state_ otherwise. On the file side, message operations first call
// ready() with their name and whether they need to write. Work of several statements then runs in
// a transaction, while a single send or purge takes a turn on busy.
Spool::Spool(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Spool::Spool(std::unique_ptr<ServerState> server) noexcept : server_(std::move(server)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete State and
// ServerState to delete them. A moved-from Spool holds neither pointer, so it may only be assigned
// to or destroyed.
Spool::Spool(Spool&&) noexcept = default;
Spool& Spool::operator=(Spool&&) noexcept = default;
Spool::~Spool() = default;

std::expected<Spool, SpoolError> Spool::open(std::string_view perch,
                                             const std::filesystem::path& spool_root,
                                             const SpoolOptions& options) {
  if (const auto uri = server_uri_of(spool_root)) {
    // The perch name is checked before the server is opened, so a bad name is reported as such and
    // not as a connection problem.
    SPOOL_RETURN_IF_ERROR(check_perch_name(perch));
    SPOOL_ASSIGN_OR_RETURN(auto server, ServerState::open(perch, *uri, options));
    return Spool(std::move(server));
  }
  SPOOL_ASSIGN_OR_RETURN(const auto dir, spool_dir(perch, spool_root));
  SPOOL_ASSIGN_OR_RETURN(Connection connection, options.read_only ? open_read_only(dir, options)
                                                                  : open_read_write(dir, options));
  // The state lives on the heap because SQLite is given addresses inside it below. Moving the
  // Spool moves only the pointer, so those addresses stay good.
  auto state = std::make_unique<State>(std::move(connection), dir / kSpoolFileName, options);
  state->busy.install(state->connection.native_handle(), &state->lane);
  // Only a spool that can write joins the lane and follows its own commits. Setting a WAL hook
  // also displaces SQLite's automatic checkpoint, which is installed through the same hook.
  if (!options.read_only) {
    state->lane.join();
    (void)sqlite3_wal_hook(state->connection.native_handle(), &State::after_commit, state.get());
  }
  std::error_code ec;
  // The absolute path keeps pointing at the same file if the process later changes its working
  // directory. If it cannot be worked out, the path as given is used.
  state->watched = std::filesystem::absolute(state->file, ec);
  if (ec) state->watched = state->file;
  // Opened a moment ago, so only another process can have taken it away since.
  SPOOL_ASSIGN_OR_RETURN(state->identity, current_identity(state->watched, state->file));
  return Spool(std::move(state));
}

std::expected<bool, SpoolError> Spool::wait_pending(std::chrono::milliseconds timeout,
                                                    int wake_fd) {
  if (server_) return server_->wait(timeout, wake_fd);
  // The descriptor is converted before the wait begins, so one that cannot be used fails the call
  // at once, with the spool's file named in the error.
  const auto wake = wake_from_fd(wake_fd);
  if (!wake) return std::unexpected(SpoolError(FileSystemFailure{wake.error(), state_->file}));
  return state_->wait(timeout, *wake);
}

#if defined(_WIN32)
std::expected<bool, SpoolError> Spool::wait_pending(std::chrono::milliseconds timeout,
                                                    void* wake_handle) {
  if (server_) return server_->wait(timeout, wake_handle);
  return state_->wait(timeout, wake_handle);
}
#endif

// An empty result means that a watch is in place. Otherwise not_watched holds the error that
// explains why there is none.
std::optional<SpoolError> Spool::polling_reason() const {
  if (server_) return server_->polling_reason();
  if (state_->watch) return std::nullopt;
  return state_->not_watched;
}

const std::filesystem::path& Spool::file() const noexcept {
  static const std::filesystem::path none;  // a server spool has no file; never changed
  return server_ ? none : state_->file;
}
const SpoolOptions& Spool::options() const noexcept {
  return server_ ? server_->options : state_->options;
}
bool Spool::on_server() const noexcept { return server_ != nullptr; }

std::expected<std::int64_t, SpoolError> Spool::send(std::string_view from_id, std::string_view body,
                                                    std::int64_t ttl_seconds) {
  // The message is checked before the two kinds of spool part ways, so both refuse the same input.
  SPOOL_RETURN_IF_ERROR(check_message(from_id, body));
  if (server_) return server_->send(from_id, body, SendOptions{.ttl_seconds = ttl_seconds});
  SPOOL_RETURN_IF_ERROR(state_->ready("send", true));
  SPOOL_ASSIGN_OR_RETURN(auto* insert, state_->statement(kInsertSlot));
  // The insert is kept in state_ for the next send. The guard resets it on every way out,
  // including a failed bind, so that it can be bound again.
  const sqlite::ResetOnExit done(*insert);
  SPOOL_RETURN_IF_ERROR(insert->bind(1, from_id));
  SPOOL_RETURN_IF_ERROR(insert->bind(2, body));
  SPOOL_RETURN_IF_ERROR(insert->bind(3, state_->secs()));
  SPOOL_RETURN_IF_ERROR(insert->bind(4, ttl_seconds));
  // The turn is taken after the binds, so that it spans no more than the write itself.
  const BusyWait::Turn turn(state_->busy);
  SPOOL_RETURN_IF_ERROR(insert->run());
  // SQLite keeps the last row id for each connection, so an insert by another process cannot
  // change this answer.
  return sqlite3_last_insert_rowid(state_->connection.native_handle());
}

// Takes the oldest pending message in a single transaction: select it, mark it, commit. The text
// is returned only after the commit has succeeded, so another reader cannot be given the same
// message from a mark that was lost.
std::expected<std::optional<std::string>, SpoolError> Spool::drain_one() {
  if (server_) return server_->drain_one();
  SPOOL_RETURN_IF_ERROR(state_->ready("drain_one", true));
  SPOOL_ASSIGN_OR_RETURN(auto begun, state_->begin_drain());
  // begin_drain() can succeed without giving a transaction. That is answered as an empty spool,
  // not as an error.
  if (!begun) return std::nullopt;
  auto& transaction = *begun;
  std::optional<std::pair<std::int64_t, std::string>> taken;
  {
    // Once message states are in use, the selection has to take them into account. Until then the
    // plain statement for the oldest row is enough.
    SPOOL_ASSIGN_OR_RETURN(const bool states, state_->has_states());
    SPOOL_ASSIGN_OR_RETURN(
        auto* select, states ? state_->select_for(std::nullopt) : state_->statement(kOldestSlot));
    const sqlite::ResetOnExit done(*select);
    SPOOL_ASSIGN_OR_RETURN(const bool found, select->step());
    if (found) {
      SPOOL_ASSIGN_OR_RETURN(const RowView row, read_row(*select));
      // The text is built while the statement still stands on the row, because column data is no
      // longer valid after the reset.
      taken.emplace(row.id, text_form(row.from_id, row.body));
    }
  }  // the selection is finished before the mark runs
  // With nothing pending the purge is still worth committing.
  if (taken) SPOOL_RETURN_IF_ERROR(state_->mark(std::span(&taken->first, 1)));
  if (auto committed = transaction.commit(); !committed) {
    std::vector<std::string> texts;
    // A message already read is passed along with the commit error, so that its text is not
    // dropped. With nothing taken the list is empty.
    if (taken) texts.push_back(std::move(taken->second));
    return std::unexpected(handing_out(std::move(committed).error(), std::move(texts)));
  }
  if (!taken) return std::nullopt;
  return std::move(taken->second);
}

// Works as drain_one() does, but for all pending rows at once. The texts and ids grow together,
// one of each per row, and only the collected ids are marked, so a row that was not turned into
// text is not marked by this call.
std::expected<std::vector<std::string>, SpoolError> Spool::drain_all() {
  if (server_) return server_->drain_all();
  SPOOL_RETURN_IF_ERROR(state_->ready("drain_all", true));
  SPOOL_ASSIGN_OR_RETURN(auto begun, state_->begin_drain());
  if (!begun) return std::vector<std::string>{};
  auto& transaction = *begun;
  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
  {
    SPOOL_ASSIGN_OR_RETURN(const bool states, state_->has_states());
    SPOOL_ASSIGN_OR_RETURN(
        auto* select, states ? state_->select_for(std::nullopt) : state_->statement(kPendingSlot));
    const sqlite::ResetOnExit done(*select);
    // A failed step fails the drain, and the transaction takes no mark with it.
    SPOOL_RETURN_IF_ERROR(for_each_readable(*select, kTakeAll, [&](const RowView& row) {
      texts.push_back(text_form(row.from_id, row.body));
      ids.push_back(row.id);
      return true;
    }));
  }
  // This runs for an empty list too, and the commit after it still keeps what the purge removed.
  SPOOL_RETURN_IF_ERROR(state_->mark(ids));
  if (auto committed = transaction.commit(); !committed) {
    return std::unexpected(handing_out(std::move(committed).error(), std::move(texts)));
  }
  return texts;
}

std::expected<std::vector<PendingMessage>, SpoolError> Spool::peek_all() {
  if (server_) return server_->peek_all();
  // Declared as a read although it may purge below, because a read-only spool has to be let
  // through here.
  SPOOL_RETURN_IF_ERROR(state_->ready("peek_all", false));
  if (state_->options.read_only) {
    SPOOL_ASSIGN_OR_RETURN(const bool table, state_->has_table());
    // A read-only open cannot create the table, so a missing one means that there are no messages.
    // The purge is out of reach as well, so peek() is given the time and leaves out what has
    // expired.
    if (!table) return std::vector<PendingMessage>{};
    return state_->peek(state_->secs());
  }
  // Purged on its own, when there is something to purge: a look takes no write lock otherwise.
  const std::int64_t now = state_->secs();
  // One reading of the clock serves this question, the purge and the read. With separate readings
  // a message could expire between the purge and the look.
  SPOOL_ASSIGN_OR_RETURN(const bool expired, state_->ask(kAnyExpiredSlot, now));
  if (expired) {
    const BusyWait::Turn turn(state_->busy);
    SPOOL_RETURN_IF_ERROR(state_->purge(now));
  }
  // With leases in use a read judges each message's state at the clock's time; the purge is done.
  SPOOL_ASSIGN_OR_RETURN(const bool states, state_->has_states());
  if (states) return state_->peek(now);
  // Without states no time is needed, since the expired rows were removed above.
  return state_->peek(std::nullopt);
}

std::expected<void, SpoolError> Spool::mark_delivered(std::span<const std::int64_t> ids) {
  // With no ids there is nothing to write, so neither the server nor the write lock is bothered.
  if (ids.empty()) return {};
  if (server_) return server_->mark_delivered(ids);
  SPOOL_RETURN_IF_ERROR(state_->ready("mark_delivered", true));
  SPOOL_ASSIGN_OR_RETURN(auto transaction, state_->begin_write());
  // All ids are marked in one transaction. If marking fails, the return comes before the commit
  // and none of them is kept as delivered.
  SPOOL_RETURN_IF_ERROR(state_->mark(ids));
  return transaction.commit();
}

// Marks only messages that are still pending and returns the ids that this call changed, in the
// order given. For {5, 5, 9} with 9 already delivered, the first 5 changes a row, the second 5 and
// the 9 change none, and the result is {5}.
std::expected<std::vector<std::int64_t>, SpoolError> Spool::mark_pending(
    std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> marked;
  if (ids.empty()) return marked;
  if (server_) return server_->mark_pending(ids);
  SPOOL_RETURN_IF_ERROR(state_->ready("mark_pending", true));
  SPOOL_ASSIGN_OR_RETURN(auto transaction, state_->begin_write());
  {
    // Prepared for the call: the tool's mark runs it once.
    SPOOL_ASSIGN_OR_RETURN(
        auto mark, sqlite::Statement::prepare(state_->connection, statements::kMarkPending));
    for (const std::int64_t id : ids) {
      SPOOL_RETURN_IF_ERROR(mark.bind(1, id));
      SPOOL_RETURN_IF_ERROR(mark.run());
      // A repeated id finds its row delivered by its first mark, so it is given once.
      if (sqlite3_changes64(state_->connection.native_handle()) > 0) marked.push_back(id);
      // SQLite refuses to bind a statement that has run and has not been reset, so the next id
      // needs this.
      mark.reset();
    }
  }
  // Only rows changed by this call lose their state, and in the same transaction, so a message
  // cannot end up delivered with its state left behind.
  SPOOL_RETURN_IF_ERROR(state_->forget_states(marked));
  SPOOL_RETURN_IF_ERROR(transaction.commit());
  return marked;
}

std::expected<std::int64_t, SpoolError> Spool::pending_count() {
  if (server_) return server_->pending_count(server_->secs());
  return pending_count(state_->secs());
}

std::expected<std::int64_t, SpoolError> Spool::pending_count(std::int64_t now) {
  if (server_) return server_->pending_count(now);
  SPOOL_RETURN_IF_ERROR(state_->ready("pending_count", false));
  SPOOL_ASSIGN_OR_RETURN(const bool table, state_->has_table());
  if (!table) return 0;
  SPOOL_ASSIGN_OR_RETURN(const bool states, state_->has_states());
  // The two statements differ in their parameters: both take the time in seconds, and the one that
  // knows states also takes milliseconds. That second time comes from the spool's own clock and
  // not from now, so passing another now does not move it.
  SPOOL_ASSIGN_OR_RETURN(auto* count, state_->statement(states ? kCountAvailableSlot : kCountSlot));
  const sqlite::ResetOnExit done(*count);
  SPOOL_RETURN_IF_ERROR(count->bind(1, now));
  if (states) SPOOL_RETURN_IF_ERROR(count->bind(2, State::count_of(state_->millis())));
  SPOOL_ASSIGN_OR_RETURN(const bool row, count->step());
  // A missing row is reported as an error, so that it cannot be mistaken for a count of 0.
  if (!row) return std::unexpected(SpoolError(NoRow{}));
  return count->int64_column(0);
}

std::expected<void, SpoolError> Spool::purge_expired() {
  // The time comes from the clock of the side that holds the spool, so a server spool is judged by
  // its server_ clock.
  return purge_expired(server_ ? server_->secs() : state_->secs());
}

std::expected<void, SpoolError> Spool::purge_expired(std::int64_t now) {
  if (server_) return server_->purge_expired(now);
  SPOOL_RETURN_IF_ERROR(state_->ready("purge_expired", true));
  // The purge needs no transaction of its own here, only its turn among the writers. Inside a
  // drain it is part of that transaction instead.
  const BusyWait::Turn turn(state_->busy);
  return state_->purge(now);
}

std::expected<SpoolStats, SpoolError> Spool::stats() {
  return stats(server_ ? server_->secs() : state_->secs());
}

std::expected<SpoolStats, SpoolError> Spool::stats(std::int64_t now) {
  if (server_) return server_->stats(now);
  SPOOL_RETURN_IF_ERROR(state_->ready("stats", false));
  SpoolStats stats;
  SPOOL_ASSIGN_OR_RETURN(const bool table, state_->has_table());
  // Without a table the counts keep the defaults of SpoolStats, and only the file sizes are filled
  // in.
  if (table) {
    SPOOL_ASSIGN_OR_RETURN(auto* select, state_->statement(kStatsSlot));
    const sqlite::ResetOnExit done(*select);
    SPOOL_RETURN_IF_ERROR(select->bind(1, now));
    SPOOL_ASSIGN_OR_RETURN(const bool row, select->step());
    if (!row) return std::unexpected(SpoolError(NoRow{}));
    SPOOL_ASSIGN_OR_RETURN(stats.pending, select->int64_column(0));
    SPOOL_ASSIGN_OR_RETURN(stats.delivered, select->int64_column(1));
    SPOOL_ASSIGN_OR_RETURN(stats.expired, select->int64_column(2));
    // The minimum is NULL when nothing is pending; otherwise it must be a time.
    if (stats.pending > 0) {
      SPOOL_ASSIGN_OR_RETURN(stats.oldest_pending_created_at, select->int64_column(3));
    }
  }
  // Kept outside the block above so that the select has been reset before further statements run.
  if (table) SPOOL_RETURN_IF_ERROR(state_->state_stats(now, stats));
  SPOOL_ASSIGN_OR_RETURN(stats.file_bytes, size_of(state_->watched, false));
  // SQLite names its write-ahead log by adding "-wal" to the database file's name. The += operator
  // extends the name itself, where /= would add a path component.
  std::filesystem::path wal = state_->watched;
  wal += "-wal";
  SPOOL_ASSIGN_OR_RETURN(stats.wal_bytes, size_of(wal, true));
  return stats;
}

std::expected<std::int64_t, SpoolError> Spool::prune_delivered(std::int64_t created_before) {
  if (server_) return server_->prune_delivered(created_before);
  SPOOL_RETURN_IF_ERROR(state_->ready("prune_delivered", true));
  SPOOL_ASSIGN_OR_RETURN(auto transaction, state_->begin_write());
  SPOOL_ASSIGN_OR_RETURN(auto* prune, state_->statement(kPruneSlot));
  std::int64_t deleted = 0;
  SPOOL_ASSIGN_OR_RETURN(const bool states, state_->has_states());
  // States and headers go before the messages, in the same transaction. If a later step fails,
  // nothing has been pruned.
  if (states) {
    SPOOL_RETURN_IF_ERROR(
        sqlite::execute(state_->connection, statements::kPruneStates));  // walks the states once
    SPOOL_ASSIGN_OR_RETURN(
        auto headers, sqlite::Statement::prepare(state_->connection, statements::kPruneHeaders));
    SPOOL_RETURN_IF_ERROR(headers.bind(1, created_before));
    SPOOL_RETURN_IF_ERROR(headers.run());
  }
  {
    const sqlite::ResetOnExit done(*prune);
    SPOOL_RETURN_IF_ERROR(prune->bind(1, created_before));
    SPOOL_RETURN_IF_ERROR(prune->run());
    // SQLite reports the rows changed by the latest statement, so this is read straight after the
    // prune. The result counts messages only, not the states and headers removed before them.
    deleted = sqlite3_changes64(state_->connection.native_handle());
  }
  SPOOL_RETURN_IF_ERROR(transaction.commit());
  return deleted;
}

// Offers up to limit messages to the handler and marks those it accepts. Returning false stops the
// loop and leaves that message and the later ones pending. With three selected, an answer of true
// and then false marks only the first and gives Taken{3, 1}.
std::expected<Taken, SpoolError> Spool::take(std::size_t limit, const TakeHandler& handler) {
  if (server_) return server_->take(limit, handler);
  SPOOL_RETURN_IF_ERROR(state_->ready("take", true));
  SPOOL_ASSIGN_OR_RETURN(auto begun, state_->begin_drain());
  if (!begun) return Taken{0, 0};
  auto& transaction = *begun;
  // Both lists belong to state_ and are reused by the next take, so the handler must not keep a
  // reference to a message after it returns.
  auto& batch = state_->batch;
  auto& accepted = state_->accepted;
  SPOOL_ASSIGN_OR_RETURN(const std::size_t selected,
                         state_->select_messages(limit, std::nullopt, batch));

  accepted.clear();
  std::exception_ptr thrown;
  for (std::size_t i = 0; i < selected; ++i) {
    // Read before the handler, which may move the message out or change it.
    const std::int64_t id = batch[i].id;
    try {
      if (!handler(batch[i], i, selected)) break;
    } catch (...) {
      // The exception is held back until the commit below. The message that raised it is not
      // accepted, because its id is added only after the handler returns true.
      thrown = std::current_exception();
      break;
    }
    accepted.push_back(id);
  }
  // What was accepted is committed even when the handler threw: it was handed out.
  auto committed = state_->mark(accepted);
  // The commit is tried only if the marks succeeded, and committed then holds the error of
  // whichever step failed.
  if (committed) committed = transaction.commit();
  // A large batch is not worth keeping in memory for the next take.
  if (batch.size() > kKeptBatch) batch = {};
  // An exception from the handler goes before a failed commit: when both happen, the caller sees
  // the exception.
  if (thrown) std::rethrow_exception(thrown);
  if (!committed) return std::unexpected(std::move(committed).error());
  return Taken{selected, accepted.size()};
}

}  // namespace common::spool

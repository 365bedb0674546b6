// SPDX-License-Identifier: Apache-2.0
#include <perch/common/spool_handle.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <perch/common/clock.hpp>
#include <perch/common/spool.hpp>
#include "common/busy_wait.hpp"
#include "common/change_watch.hpp"
#include "common/drain_steps.hpp"
#include "common/file_identity.hpp"
#include "common/message_check.hpp"
#include "common/open_steps.hpp"
#include "common/sqlite.hpp"
#include "common/statements.hpp"
#include "common/write_lock.hpp"

namespace common::spool {
namespace {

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
  kSlotCount,
};

constexpr std::array<std::string_view, kSlotCount> kSlotSql = {
    statements::kPurgeExpired,  statements::kCountPending,  statements::kSelectOldest,
    statements::kSelectPending, statements::kSelectPeek,    statements::kSelectPeekLive,
    statements::kMarkDelivered, statements::kInsertMessage, statements::kBeginWrite,
    statements::kCommit,        statements::kSelectStats,   statements::kPruneDelivered,
    statements::kDataVersion,   statements::kDrainHasWork,  statements::kAnyExpired,
};

// How long a waiting reader pauses between asking whether the commit that woke it is over: first
// soon (a commit at normal durability holds the write lock for tens of microseconds), then
// doubling to a step that costs little while a long write transaction runs.
constexpr std::chrono::microseconds kFirstSettlePause{50};
constexpr std::chrono::microseconds kLongestSettlePause{10000};

// How many log frames beyond those already copied into the spool file make a commit copy them, as
// the engine's own checkpoint after a commit does at its default of 1000.
constexpr int kCheckpointFrames = 1000;

// How many messages a take keeps the memory of for the next one.
constexpr std::size_t kKeptBatch = 64;

bool gone(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// The size of `file`; 0 when there is none (the log beside a spool no connection has open).
std::expected<std::uintmax_t, SpoolError> size_of(const std::filesystem::path& file,
                                                  bool may_be_missing) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec && may_be_missing && gone(ec)) return 0;
  if (ec) return std::unexpected(SpoolError(FileSystemFailure{ec, file}));
  return size;
}

// The identity of the file at `watched` (the spool file `file`, made absolute) now; SpoolReplaced
// when it is gone.
std::expected<FileIdentity, SpoolError> current_identity(const std::filesystem::path& watched,
                                                         const std::filesystem::path& file) {
  const auto now = identity_of(watched);
  if (!now && gone(now.error())) {
    return std::unexpected(SpoolError(SpoolReplaced{file, "was removed"}));
  }
  if (!now) return std::unexpected(SpoolError(FileSystemFailure{now.error(), file}));
  return *now;
}

// A drain's commit that failed with its outcome unknown may still have marked what it selected:
// the texts go out with the error, so that a caller can hand them on rather than lose them.
SpoolError handing_out(SpoolError error, std::vector<std::string> texts) {
  const auto* unknown = error.get_if<OutcomeUnknown>();
  if (unknown == nullptr) return error;
  OutcomeUnknown with_texts = *unknown;
  with_texts.texts = std::move(texts);
  return with_texts;
}

}  // namespace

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
      SPOOL_ASSIGN_OR_RETURN(const bool work, ask(kDrainWorkSlot, now_secs()));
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
          SPOOL_ASSIGN_OR_RETURN(auto* purge, statement(kPurgeSlot));
          SPOOL_RETURN_IF_ERROR(purge_at(*purge, now_secs()));
          return std::optional<sqlite::Transaction>(std::move(*transaction));
        }
        if (!transaction.error().is_busy() || std::chrono::steady_clock::now() >= give_up) {
          return std::unexpected(std::move(transaction).error());
        }
      }
      busy.pause(tries, give_up - std::chrono::steady_clock::now());
    }
  }

  std::expected<void, SpoolError> mark(std::span<const std::int64_t> ids) {
    SPOOL_ASSIGN_OR_RETURN(auto* statement_for_marks, statement(kMarkSlot));
    return mark_each(*statement_for_marks, ids);
  }

  // Pending rows as values into `messages` (its first `count` entries), read whole before any
  // is handed out: a read that fails then fails before a handler has seen anything, and the
  // selection is done before the marks run. Entries already there are written over, so a take
  // that reuses its batch allocates nothing once warm. `now` set: expired rows are left out (a
  // read-only spool, which cannot purge them).
  std::expected<std::size_t, SpoolError> select_messages(std::size_t limit,
                                                         std::optional<std::int64_t> now,
                                                         std::vector<PendingMessage>& messages) {
    SPOOL_ASSIGN_OR_RETURN(auto* select, statement(now ? kPeekLiveSlot : kPeekSlot));
    const sqlite::ResetOnExit done(*select);
    if (now) SPOOL_RETURN_IF_ERROR(select->bind(1, *now));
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
  std::optional<WriteLockProbe> lock_probe;  // made with the watch
  // Whether a change was heard, or a watch made, since a reader last found no commit under way:
  // until it has, a commit that woke it may still be on its way to being visible.
  bool unsettled = true;
  int frames_at_checkpoint = 0;  // the log's frames when this connection last checkpointed

  // Whether the one-flag query in `slot`, bound to `now`, says yes.
  std::expected<bool, SpoolError> ask(Slot slot, std::int64_t now) {
    SPOOL_ASSIGN_OR_RETURN(auto* query, statement(slot));
    const sqlite::ResetOnExit done(*query);
    SPOOL_RETURN_IF_ERROR(query->bind(1, now));
    SPOOL_ASSIGN_OR_RETURN(const bool row, query->step());
    if (!row) return std::unexpected(SpoolError(NoRow{}));
    SPOOL_ASSIGN_OR_RETURN(const std::int64_t yes, query->int64_column(0));
    return yes != 0;
  }

  // Whether a take would hand out a message now: rows it leaves out (another storage class, text
  // that is not UTF-8) do not count, or a reader whose spool holds only such rows would be told
  // to take again at once, for ever. Stops at the first readable row.
  std::expected<bool, SpoolError> any_pending() {
    SPOOL_ASSIGN_OR_RETURN(const bool table, has_table());
    if (!table) return false;
    SPOOL_ASSIGN_OR_RETURN(auto* select, statement(kPeekLiveSlot));
    const sqlite::ResetOnExit done(*select);
    SPOOL_RETURN_IF_ERROR(select->bind(1, now_secs()));
    bool found = false;
    SPOOL_RETURN_IF_ERROR(for_each_readable(*select, 1, [&](const RowView&) {
      found = select->int64_if(3).has_value();  // as select_messages reads created_at
      return found;
    }));
    return found;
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
    if (watch && watch->stale()) watch.reset();
    if (!watch && !watch_unavailable) {
      // A read-only connection may not map the log's index as the probe reads it. No instance
      // left, a system without file events, or no directory at the path (which the check below
      // reports): the counter still finds every commit.
      if (!options.poll_for_changes && !options.read_only) {
        if (auto opened = ChangeWatch::open(watched.parent_path(), kSpoolFileName)) {
          watch.emplace(std::move(*opened));
          if (!lock_probe) lock_probe.emplace(watched);
          unsettled = true;
        }
      }
      watch_unavailable = !watch;
    }
    return ready("wait_pending", false);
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
      const Writer writer = lock_probe ? lock_probe->ask().writer : Writer::unknown;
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
  // heard under way is waited out by settle().
  std::expected<bool, SpoolError> wait_watched(std::chrono::steady_clock::time_point deadline,
                                               Wake wake) {
    for (;;) {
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
      if (unsettled) {
        SPOOL_ASSIGN_OR_RETURN(const Settled settled, settle(seen, deadline, wake));
        if (settled == Settled::stopped) return false;
        if (settled == Settled::moved) continue;
        unsettled = false;
      }
      const auto left = time_left(deadline);
      if (left.count() <= 0) return false;
      auto outcome = watch->wait(left, wake);
      if (!outcome) return std::unexpected(watch_error(outcome.error()));
      if (*outcome != WaitOutcome::changed) return false;
      unsettled = true;
      // A stale watch is checked and made again at the top of the loop.
      if (!watch->stale()) SPOOL_RETURN_IF_ERROR(ready("wait_pending", false));
    }
  }

  std::expected<bool, SpoolError> wait(std::chrono::milliseconds timeout, Wake wake) {
    const auto deadline = deadline_after(timeout);
    SPOOL_RETURN_IF_ERROR(start_watch());
    if (watch) return wait_watched(deadline, wake);
    return wait_polled(deadline, wake);
  }

  // The counter read first, then the look: a commit after the look moves the counter.
  std::expected<bool, SpoolError> wait_polled(std::chrono::steady_clock::time_point deadline,
                                              Wake wake) {
    for (;;) {
      SPOOL_ASSIGN_OR_RETURN(const std::int64_t seen, data_version());
      SPOOL_ASSIGN_OR_RETURN(const bool pending, any_pending());
      if (pending) return true;
      for (;;) {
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

Spool::Spool(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Spool::Spool(Spool&&) noexcept = default;
Spool& Spool::operator=(Spool&&) noexcept = default;
Spool::~Spool() = default;

std::expected<Spool, SpoolError> Spool::open(std::string_view perch,
                                             const std::filesystem::path& spool_root,
                                             const SpoolOptions& options) {
  SPOOL_ASSIGN_OR_RETURN(const auto dir, spool_dir(perch, spool_root));
  SPOOL_ASSIGN_OR_RETURN(Connection connection, options.read_only ? open_read_only(dir, options)
                                                                  : open_read_write(dir, options));
  auto state = std::make_unique<State>(std::move(connection), dir / kSpoolFileName, options);
  state->busy.install(state->connection.native_handle(), &state->lane);
  if (!options.read_only) {
    state->lane.join();
    (void)sqlite3_wal_hook(state->connection.native_handle(), &State::after_commit, state.get());
  }
  std::error_code ec;
  state->watched = std::filesystem::absolute(state->file, ec);
  if (ec) state->watched = state->file;
  // Opened a moment ago, so only another process can have taken it away since.
  SPOOL_ASSIGN_OR_RETURN(state->identity, current_identity(state->watched, state->file));
  return Spool(std::move(state));
}

std::expected<bool, SpoolError> Spool::wait_pending(std::chrono::milliseconds timeout,
                                                    int wake_fd) {
  const auto wake = wake_from_fd(wake_fd);
  if (!wake) return std::unexpected(SpoolError(FileSystemFailure{wake.error(), state_->file}));
  return state_->wait(timeout, *wake);
}

#if defined(_WIN32)
std::expected<bool, SpoolError> Spool::wait_pending(std::chrono::milliseconds timeout,
                                                    void* wake_handle) {
  return state_->wait(timeout, wake_handle);
}
#endif

const std::filesystem::path& Spool::file() const noexcept { return state_->file; }
const SpoolOptions& Spool::options() const noexcept { return state_->options; }

std::expected<std::int64_t, SpoolError> Spool::send(std::string_view from_id, std::string_view body,
                                                    std::int64_t ttl_seconds) {
  SPOOL_RETURN_IF_ERROR(check_message(from_id, body));
  SPOOL_RETURN_IF_ERROR(state_->ready("send", true));
  SPOOL_ASSIGN_OR_RETURN(auto* insert, state_->statement(kInsertSlot));
  const sqlite::ResetOnExit done(*insert);
  SPOOL_RETURN_IF_ERROR(insert->bind(1, from_id));
  SPOOL_RETURN_IF_ERROR(insert->bind(2, body));
  SPOOL_RETURN_IF_ERROR(insert->bind(3, now_secs()));
  SPOOL_RETURN_IF_ERROR(insert->bind(4, ttl_seconds));
  const BusyWait::Turn turn(state_->busy);
  SPOOL_RETURN_IF_ERROR(insert->run());
  return sqlite3_last_insert_rowid(state_->connection.native_handle());
}

std::expected<std::optional<std::string>, SpoolError> Spool::drain_one() {
  SPOOL_RETURN_IF_ERROR(state_->ready("drain_one", true));
  SPOOL_ASSIGN_OR_RETURN(auto begun, state_->begin_drain());
  if (!begun) return std::nullopt;
  auto& transaction = *begun;
  std::optional<std::pair<std::int64_t, std::string>> taken;
  {
    SPOOL_ASSIGN_OR_RETURN(auto* select, state_->statement(kOldestSlot));
    const sqlite::ResetOnExit done(*select);
    SPOOL_ASSIGN_OR_RETURN(const bool found, select->step());
    if (found) {
      SPOOL_ASSIGN_OR_RETURN(const RowView row, read_row(*select));
      taken.emplace(row.id, text_form(row.from_id, row.body));
    }
  }  // the selection is finished before the mark runs
  // With nothing pending the purge is still worth committing.
  if (taken) SPOOL_RETURN_IF_ERROR(state_->mark(std::span(&taken->first, 1)));
  if (auto committed = transaction.commit(); !committed) {
    std::vector<std::string> texts;
    if (taken) texts.push_back(std::move(taken->second));
    return std::unexpected(handing_out(std::move(committed).error(), std::move(texts)));
  }
  if (!taken) return std::nullopt;
  return std::move(taken->second);
}

std::expected<std::vector<std::string>, SpoolError> Spool::drain_all() {
  SPOOL_RETURN_IF_ERROR(state_->ready("drain_all", true));
  SPOOL_ASSIGN_OR_RETURN(auto begun, state_->begin_drain());
  if (!begun) return std::vector<std::string>{};
  auto& transaction = *begun;
  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
  {
    SPOOL_ASSIGN_OR_RETURN(auto* select, state_->statement(kPendingSlot));
    const sqlite::ResetOnExit done(*select);
    // A failed step fails the drain, and the transaction takes no mark with it.
    SPOOL_RETURN_IF_ERROR(for_each_readable(*select, kTakeAll, [&](const RowView& row) {
      texts.push_back(text_form(row.from_id, row.body));
      ids.push_back(row.id);
      return true;
    }));
  }
  SPOOL_RETURN_IF_ERROR(state_->mark(ids));
  if (auto committed = transaction.commit(); !committed) {
    return std::unexpected(handing_out(std::move(committed).error(), std::move(texts)));
  }
  return texts;
}

std::expected<std::vector<PendingMessage>, SpoolError> Spool::peek_all() {
  SPOOL_RETURN_IF_ERROR(state_->ready("peek_all", false));
  if (state_->options.read_only) {
    SPOOL_ASSIGN_OR_RETURN(const bool table, state_->has_table());
    if (!table) return std::vector<PendingMessage>{};
    return state_->peek(now_secs());
  }
  // Purged on its own, when there is something to purge: a look takes no write lock otherwise.
  const std::int64_t now = now_secs();
  SPOOL_ASSIGN_OR_RETURN(const bool expired, state_->ask(kAnyExpiredSlot, now));
  if (expired) {
    SPOOL_ASSIGN_OR_RETURN(auto* purge, state_->statement(kPurgeSlot));
    const BusyWait::Turn turn(state_->busy);
    SPOOL_RETURN_IF_ERROR(purge_at(*purge, now));
  }
  return state_->peek(std::nullopt);
}

std::expected<void, SpoolError> Spool::mark_delivered(std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  SPOOL_RETURN_IF_ERROR(state_->ready("mark_delivered", true));
  SPOOL_ASSIGN_OR_RETURN(auto transaction, state_->begin_write());
  SPOOL_RETURN_IF_ERROR(state_->mark(ids));
  return transaction.commit();
}

std::expected<std::vector<std::int64_t>, SpoolError> Spool::mark_pending(
    std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> marked;
  if (ids.empty()) return marked;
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
      mark.reset();
    }
  }
  SPOOL_RETURN_IF_ERROR(transaction.commit());
  return marked;
}

std::expected<std::int64_t, SpoolError> Spool::pending_count() { return pending_count(now_secs()); }

std::expected<std::int64_t, SpoolError> Spool::pending_count(std::int64_t now) {
  SPOOL_RETURN_IF_ERROR(state_->ready("pending_count", false));
  SPOOL_ASSIGN_OR_RETURN(const bool table, state_->has_table());
  if (!table) return 0;
  SPOOL_ASSIGN_OR_RETURN(auto* count, state_->statement(kCountSlot));
  const sqlite::ResetOnExit done(*count);
  SPOOL_RETURN_IF_ERROR(count->bind(1, now));
  SPOOL_ASSIGN_OR_RETURN(const bool row, count->step());
  if (!row) return std::unexpected(SpoolError(NoRow{}));
  return count->int64_column(0);
}

std::expected<void, SpoolError> Spool::purge_expired() { return purge_expired(now_secs()); }

std::expected<void, SpoolError> Spool::purge_expired(std::int64_t now) {
  SPOOL_RETURN_IF_ERROR(state_->ready("purge_expired", true));
  SPOOL_ASSIGN_OR_RETURN(auto* purge, state_->statement(kPurgeSlot));
  const BusyWait::Turn turn(state_->busy);
  return purge_at(*purge, now);
}

std::expected<SpoolStats, SpoolError> Spool::stats() { return stats(now_secs()); }

std::expected<SpoolStats, SpoolError> Spool::stats(std::int64_t now) {
  SPOOL_RETURN_IF_ERROR(state_->ready("stats", false));
  SpoolStats stats;
  SPOOL_ASSIGN_OR_RETURN(const bool table, state_->has_table());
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
  SPOOL_ASSIGN_OR_RETURN(stats.file_bytes, size_of(state_->watched, false));
  std::filesystem::path wal = state_->watched;
  wal += "-wal";
  SPOOL_ASSIGN_OR_RETURN(stats.wal_bytes, size_of(wal, true));
  return stats;
}

std::expected<std::int64_t, SpoolError> Spool::prune_delivered(std::int64_t created_before) {
  SPOOL_RETURN_IF_ERROR(state_->ready("prune_delivered", true));
  SPOOL_ASSIGN_OR_RETURN(auto transaction, state_->begin_write());
  SPOOL_ASSIGN_OR_RETURN(auto* prune, state_->statement(kPruneSlot));
  std::int64_t deleted = 0;
  {
    const sqlite::ResetOnExit done(*prune);
    SPOOL_RETURN_IF_ERROR(prune->bind(1, created_before));
    SPOOL_RETURN_IF_ERROR(prune->run());
    deleted = sqlite3_changes64(state_->connection.native_handle());
  }
  SPOOL_RETURN_IF_ERROR(transaction.commit());
  return deleted;
}

std::expected<Taken, SpoolError> Spool::take(std::size_t limit, const TakeHandler& handler) {
  SPOOL_RETURN_IF_ERROR(state_->ready("take", true));
  SPOOL_ASSIGN_OR_RETURN(auto begun, state_->begin_drain());
  if (!begun) return Taken{0, 0};
  auto& transaction = *begun;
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
      thrown = std::current_exception();
      break;
    }
    accepted.push_back(id);
  }
  // What was accepted is committed even when the handler threw: it was handed out.
  auto committed = state_->mark(accepted);
  if (committed) committed = transaction.commit();
  // A large batch is not worth keeping in memory for the next take.
  if (batch.size() > kKeptBatch) batch = {};
  if (thrown) std::rethrow_exception(thrown);
  if (!committed) return std::unexpected(std::move(committed).error());
  return Taken{selected, accepted.size()};
}

}  // namespace common::spool

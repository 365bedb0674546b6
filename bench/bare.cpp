// SPDX-License-Identifier: Apache-2.0
#include "bare.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/lease_statements.hpp"
#include "common/statements.hpp"

namespace perch_bench::bare {
namespace {

using namespace common::spool::statements;

// NOMUTEX leaves out the connection's own lock, so one connection must not be used by two threads
// at once. EXRESCODE makes calls return extended result codes from the open onwards.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;

// Starts the first line of a drained text whose sender is not empty; text_form writes the sender
// and a newline after it.
constexpr std::string_view kReplyMarker = "__REPLY_TO__:";

// Reads the connection's latest error text, so it has to be called before another call on `db`
// replaces that text.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// A statement owned by scope, finalized before its connection closes.
class Stmt {
 public:
  // A constructor that throws gets no destructor call, so the failure path finalizes by hand.
  // After a failed prepare the pointer is null, which sqlite3_finalize accepts. Only the first
  // statement in `sql` is compiled, because the tail pointer is null.
  Stmt(sqlite3* db, std::string_view sql, unsigned flags = 0) : db_(db) {
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt_, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(stmt_);
      fail(db, sql);
    }
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  // Steps once; true while rows come.
  bool step() {
    // A return of true leaves the statement active on its row. Column reads are valid until the
    // next step, reset or finalize, and the caller has to end the read if it stops early.
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail(db_, sqlite3_sql(stmt_));
    return false;
  }
  void run() {
    while (step()) {
    }
  }
  // For a kept statement: run it and make it ready for the next use.
  void run_and_reset() {
    run();
    // Reset keeps the bindings but lets new ones be made: binding to a statement that has been
    // stepped and not reset is refused as misuse.
    sqlite3_reset(stmt_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The temporary lives until the end of the full expression, so the statement is prepared, run to
// its end and finalized before execute returns.
void execute(sqlite3* db, std::string_view sql) { Stmt(db, sql).run(); }

// Seconds since the epoch, the unit of created_at and of the purges. Lease times use now_ms
// instead, and the two must not be mixed.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The attempts after which a lease parks its message, as a Spool's default.
constexpr std::int64_t kMaxAttempts = 10;

// Column reads as the library makes them: one value lookup, its storage class, then its
// content. The floor checks the class too (a row of another class is left out), but not UTF-8.
std::optional<std::int64_t> int64_at(sqlite3_stmt* stmt, int column) {
  sqlite3_value* value = sqlite3_column_value(stmt, column);
  // Checking the class first prevents SQLite's conversions: a text '5' gives nullopt and not 5.
  // NULL also gives nullopt, which is why callers add value_or.
  if (sqlite3_value_type(value) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_value_int64(value);
}

// The view points into memory SQLite owns and dies with the row, so callers copy it into a
// std::string before they step or reset.
std::optional<std::string_view> text_at(sqlite3_stmt* stmt, int column) {
  sqlite3_value* value = sqlite3_column_value(stmt, column);
  if (sqlite3_value_type(value) != SQLITE_TEXT) return std::nullopt;
  // The text is fetched before its byte count, so that the count is that of the UTF-8 form just
  // returned.
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return std::string_view(data != nullptr ? data : "",
                          static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

// An empty sender gives the body alone. Sender "a" and body "hi" give "__REPLY_TO__:a", a newline,
// then "hi": 13 + 1 + 1 + 2 = 17 bytes, exactly what is reserved.
std::string text_form(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  std::string out;
  out.reserve(kReplyMarker.size() + from_id.size() + 1 + body.size());
  out.append(kReplyMarker).append(from_id).append(1, '\n').append(body);
  return out;
}

// Runs the statement once for each id and opens no transaction, so the caller decides whether the
// marks commit together or one by one. Empty `ids` runs nothing.
void mark_on(Stmt& mark, std::span<const std::int64_t> ids) {
  for (const std::int64_t id : ids) {
    sqlite3_bind_int64(mark.get(), 1, id);
    mark.run_and_reset();
  }
}

// Inserts one message on `insert` (the insert statement) and makes it ready for the next use.
std::int64_t insert_on(Stmt& insert, std::string_view from_id, std::string_view body,
                       std::int64_t ttl_seconds, std::int64_t created_at = now()) {
  // SQLITE_STATIC makes no copy of the text. That holds because the insert runs to its end below,
  // while the caller's views are still alive.
  sqlite3_bind_text64(insert.get(), 1, from_id.data(), from_id.size(), SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_text64(insert.get(), 2, body.data(), body.size(), SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_int64(insert.get(), 3, created_at);
  sqlite3_bind_int64(insert.get(), 4, ttl_seconds);
  insert.run_and_reset();
  // The last rowid is kept per connection, so an insert made through another connection cannot
  // change this answer.
  return sqlite3_last_insert_rowid(sqlite3_db_handle(insert.get()));
}

// The one-shot counterpart of mark_on with a kept statement: it pays for one prepare per call,
// even when `ids` is empty.
void mark_each(sqlite3* db, std::span<const std::int64_t> ids) {
  Stmt mark(db, kMarkDelivered);
  mark_on(mark, ids);
}

// The message on `row` (id, from_id, body, created_at); nullopt when a column cannot be read.
std::optional<Message> message_at(sqlite3_stmt* row) {
  const auto id = int64_at(row, 0);
  const auto from_id = text_at(row, 1);
  const auto body = text_at(row, 2);
  const auto created_at = int64_at(row, 3);
  // Strings are copied only after all four columns have proved readable, so a rejected row costs
  // no allocation.
  if (!id || !from_id || !body || !created_at) return std::nullopt;
  return Message{*id, std::string(*from_id), std::string(*body), *created_at};
}

struct Oldest {
  std::int64_t id;
  std::string text;
};

// The pending message on `row` (id, from_id, body) as its id and text; nullopt when a column
// cannot be read.
std::optional<Oldest> text_row_at(sqlite3_stmt* row) {
  const auto id = int64_at(row, 0);
  const auto from_id = text_at(row, 1);
  const auto body = text_at(row, 2);
  if (!id || !from_id || !body) return std::nullopt;
  return Oldest{*id, text_form(*from_id, *body)};
}

// The first row of `select` (id, from_id, body) as its id and text; nullopt when there is none.
// Throws on a row that cannot be read.
std::optional<Oldest> oldest_on(Stmt& select) {
  // Steps once and leaves the statement on its row, so the caller must reset or finalize it before
  // committing.
  if (!select.step()) return std::nullopt;
  auto oldest = text_row_at(select.get());
  if (!oldest) throw std::runtime_error("unreadable row");
  return oldest;
}

// Reads every readable pending row of `select` (id, from_id, body) as texts and ids.
void read_pending(Stmt& select, std::vector<std::int64_t>& ids, std::vector<std::string>& texts) {
  while (select.step()) {
    auto row = text_row_at(select.get());
    // A skipped row gets no id in `ids`, so it is not marked and stays pending. This also keeps
    // ids[i] and texts[i] about the same message.
    if (!row) continue;
    ids.push_back(row->id);
    texts.push_back(std::move(row->text));
  }
}

}  // namespace

// A moved-from Db holds null, which sqlite3_close_v2 accepts. Closing with a transaction still
// open rolls it back; the one-shot functions rely on this when they throw between BEGIN and
// COMMIT.
Db::~Db() { sqlite3_close_v2(db_); }

Db open_spool(const Paths& paths, Indexes indexes, bool normal) {
  struct stat status;
  // mkdir runs only when nothing is found at the path, and it makes the last component alone, so
  // the parent must already exist. The mode is cut down by the process's umask.
  if (::lstat(paths.dir.c_str(), &status) != 0 && ::mkdir(paths.dir.c_str(), 0777) != 0) {
    throw std::runtime_error("cannot create " + paths.dir);
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(paths.file.c_str(), &raw, kOpenFlags, nullptr);
  // SQLite usually hands back a handle even when the open fails, and it still needs closing.
  // Wrapping it before the check lets unwinding do that, after fail has read its message.
  Db db(raw);
  if (rc != SQLITE_OK) fail(raw, "open");
  // Set before the first statement, so that the journal mode change already waits up to 5000 ms
  // for a lock.
  sqlite3_busy_timeout(raw, 5000);
  Stmt(raw, "PRAGMA journal_mode='WAL'").step();
  Stmt(raw, "PRAGMA busy_timeout=5000").step();
  // In WAL mode NORMAL syncs at checkpoints and not at each commit, so commits get cheaper but the
  // latest ones can be lost in a power failure.
  if (normal) Stmt(raw, "PRAGMA synchronous=NORMAL").step();
  execute(raw, kCreateMessages);
  {
    sqlite3_stmt* alter = nullptr;  // refused on a current table; its outcome is ignored
    // Calls the API directly because Stmt would throw on the expected refusal. A refusal during
    // prepare leaves `alter` null, hence the test before stepping.
    sqlite3_prepare_v2(raw, kAddDelivered.data(), static_cast<int>(kAddDelivered.size()), &alter,
                       nullptr);
    if (alter != nullptr) sqlite3_step(alter);
    sqlite3_finalize(alter);
  }
  if (indexes == Indexes::kCreate) {
    // With no timeout, a lock held by another connection fails an index statement at once and not
    // after five seconds. The normal wait is restored for everything the caller runs later.
    sqlite3_busy_timeout(raw, 0);
    execute(raw, kIndexPending);
    execute(raw, kIndexExpiry);
    sqlite3_busy_timeout(raw, 5000);
  }
  return db;
}

// Joins the caller's transaction when one is open, as in drain_one; otherwise, as in peek_all, it
// commits by itself.
void purge_expired(sqlite3* db) {
  Stmt purge(db, kPurgeExpired);
  sqlite3_bind_int64(purge.get(), 1, now());
  purge.run();
}

// Removes nothing: the current second goes into the count query itself. `count` is declared after
// `db` and so is finalized before the connection closes.
std::int64_t pending_count(const Paths& paths, Indexes indexes) {
  Db db = open_spool(paths, indexes);
  const std::int64_t at = now();
  Stmt count(db.get(), kCountPending);
  sqlite3_bind_int64(count.get(), 1, at);
  if (!count.step()) throw std::runtime_error("count gave no row");
  return int64_at(count.get(), 0).value();
}

// Marks nothing, so the same messages can be read again, but the purge makes it a writer all the
// same. Rows message_at cannot read are left out.
std::vector<Message> peek_all(const Paths& paths, Indexes indexes) {
  Db db = open_spool(paths, indexes);
  purge_expired(db.get());
  Stmt select(db.get(), kSelectPeek);
  std::vector<Message> messages;
  while (select.step()) {
    if (auto message = message_at(select.get())) messages.push_back(std::move(*message));
  }
  return messages;
}

std::optional<std::string> drain_one(const Paths& paths, Indexes indexes) {
  Db db = open_spool(paths, indexes);
  // IMMEDIATE takes the write lock before the read. With a plain BEGIN two drains could both
  // select the same message before either marked it.
  execute(db.get(), "BEGIN IMMEDIATE");
  purge_expired(db.get());
  Oldest oldest{};
  {
    Stmt select(db.get(), kSelectOldest);
    auto row = oldest_on(select);
    if (!row) {
      // An empty spool still commits, so that the purge above is kept.
      execute(db.get(), "COMMIT");
      return std::nullopt;
    }
    // Moved out so that the select can be finalized at the end of this block, before the mark and
    // the commit.
    oldest = std::move(*row);
  }
  mark_each(db.get(), std::span(&oldest.id, 1));
  execute(db.get(), "COMMIT");
  // The move is needed: a member of a local variable would otherwise be copied into the returned
  // optional.
  return std::move(oldest.text);
}

// With three pending messages kOneTransaction commits once, while kAutocommit makes the purge and
// the three marks four separate write transactions. In that second mode another connection can
// read the same messages before their marks land.
std::vector<std::string> drain_all(const Paths& paths, Indexes indexes, Marks marks) {
  Db db = open_spool(paths, indexes);
  const bool one_transaction = marks == Marks::kOneTransaction;
  if (one_transaction) execute(db.get(), "BEGIN IMMEDIATE");
  purge_expired(db.get());
  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
  {
    Stmt select(db.get(), kSelectPending);
    read_pending(select, ids, texts);
  }
  // Marks come after the select has ended, so no row changes under a read that is still going on.
  mark_each(db.get(), ids);
  if (one_transaction) execute(db.get(), "COMMIT");
  return texts;
}

void mark_delivered(const Paths& paths, std::span<const std::int64_t> ids) {
  // Returns before opening, so an empty list neither creates the directory nor touches the
  // database.
  if (ids.empty()) return;
  Db db = open_spool(paths);
  execute(db.get(), "BEGIN IMMEDIATE");
  mark_each(db.get(), ids);
  execute(db.get(), "COMMIT");
}

Db open_spool(const Paths& paths, Indexes indexes) { return open_spool(paths, indexes, false); }

// Needs no BEGIN: a single insert outside a transaction commits by itself. Returns the new row's
// id.
std::int64_t send_message(const Paths& paths, std::string_view from_id, std::string_view body,
                          std::int64_t ttl_seconds) {
  Db db = open_spool(paths);
  Stmt insert(db.get(), kInsertMessage);
  return insert_on(insert, from_id, body, ttl_seconds);
}

// Prepared against the live schema, so the opening sequence must have created the table first.
// PERSISTENT tells SQLite that the statements will be kept for long and reused often.
struct Kept::Statements {
  explicit Statements(sqlite3* db)
      : begin(db, "BEGIN IMMEDIATE", SQLITE_PREPARE_PERSISTENT),
        commit(db, "COMMIT", SQLITE_PREPARE_PERSISTENT),
        purge(db, kPurgeExpired, SQLITE_PREPARE_PERSISTENT),
        oldest(db, kSelectOldest, SQLITE_PREPARE_PERSISTENT),
        pending(db, kSelectPending, SQLITE_PREPARE_PERSISTENT),
        peek(db, kSelectPeek, SQLITE_PREPARE_PERSISTENT),
        mark(db, kMarkDelivered, SQLITE_PREPARE_PERSISTENT),
        insert(db, kInsertMessage, SQLITE_PREPARE_PERSISTENT) {}
  Stmt begin, commit, purge, oldest, pending, peek, mark, insert;

  // BEGIN IMMEDIATE and the purge, as every drain starts.
  void begin_drain() {
    // The purge must follow BEGIN to belong to the same transaction. The caller ends that
    // transaction with `commit`, also when it finds no message.
    begin.run_and_reset();
    sqlite3_bind_int64(purge.get(), 1, now());
    purge.run_and_reset();
  }
};

// The statements of leases, prepared on the first lease or ack, once the lease tables are there.
struct Kept::LeaseStatements {
  // Each prepare resolves its table names at once, so building this on a spool without the lease
  // tables throws.
  explicit LeaseStatements(sqlite3* db)
      : any_expired(db, kAnyExpired, SQLITE_PREPARE_PERSISTENT),
        scanned_through(db, kScannedThrough, SQLITE_PREPARE_PERSISTENT),
        set_scanned_through(db, kSetScannedThrough, SQLITE_PREPARE_PERSISTENT),
        highest_id(db, kHighestId, SQLITE_PREPARE_PERSISTENT),
        settle_due(db, kSettleDue, SQLITE_PREPARE_PERSISTENT),
        available(db, kSelectAvailable, SQLITE_PREPARE_PERSISTENT),
        due_available(db, kSelectDueAvailable, SQLITE_PREPARE_PERSISTENT),
        next_due(db, kNextDue, SQLITE_PREPARE_PERSISTENT),
        purge_states(db, kPurgeStates, SQLITE_PREPARE_PERSISTENT),
        purge_headers(db, kPurgeHeaders, SQLITE_PREPARE_PERSISTENT),
        any_headers(db, kAnyHeaders, SQLITE_PREPARE_PERSISTENT),
        lease(db, kLease, SQLITE_PREPARE_PERSISTENT),
        lease_of(db, kLeaseOf, SQLITE_PREPARE_PERSISTENT),
        ack(db, kAck, SQLITE_PREPARE_PERSISTENT),
        forget_states(db, kForgetStates, SQLITE_PREPARE_PERSISTENT) {}
  Stmt any_expired, scanned_through, set_scanned_through, highest_id, settle_due, available,
      due_available, next_due, purge_states, purge_headers, any_headers, lease, lease_of, ack,
      forget_states;
  std::string ids_json;  // bound to the statement on many ids until it is reset

  // Binds `ids` to ?1 of `statement` as the JSON array the statements on many messages take.
  void bind_ids(Stmt& statement, std::span<const std::int64_t> ids) {
    // Ids 7, 8 and 9 become "[7,8,9]", and no ids become "[]". The string's capacity is reused
    // from one call to the next.
    ids_json.assign(1, '[');
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) ids_json += ',';
      ids_json += std::to_string(ids[i]);
    }
    ids_json += ']';
    // The statement reads ids_json itself, not a copy. A statement still running on it must
    // therefore be reset before the next bind_ids rewrites the text.
    sqlite3_bind_text64(statement.get(), 1, ids_json.data(), ids_json.size(), SQLITE_STATIC,
                        SQLITE_UTF8);
  }

  // The one integer of `query`, bound to `value` when there is one; nullopt for NULL.
  static std::optional<std::int64_t> integer(Stmt& query, std::optional<std::int64_t> value = {}) {
    // Without a value, parameter 1 keeps whatever was bound before, since reset does not clear
    // bindings.
    if (value) sqlite3_bind_int64(query.get(), 1, *value);
    // A query used here must always give a row; having nothing to report is a NULL in that row,
    // not an empty result.
    if (!query.step()) throw std::runtime_error("no row");
    const auto got = int64_at(query.get(), 0);
    sqlite3_reset(query.get());
    return got;
  }
  // Whether `select` (bound) gives a row with a readable created_at; reset after.
  static bool first_readable(Stmt& select) {
    // Passes over unreadable rows just as lease does, so has_work does not report a message that
    // lease would then skip.
    bool found = false;
    while (!found && select.step()) found = message_at(select.get()).has_value();
    sqlite3_reset(select.get());
    return found;
  }

  // The read a lease asks first, outside any transaction: anything expired, anything available,
  // anything due.
  bool has_work() {
    // Expiry is compared in seconds here, while the two due checks below use milliseconds.
    if (integer(any_expired, now()).value_or(0) != 0) return true;
    // The stored mark limits the search for fresh messages; a NULL mark counts as 0.
    sqlite3_bind_int64(available.get(), 1, integer(scanned_through).value_or(0));
    if (first_readable(available)) return true;
    sqlite3_bind_int64(due_available.get(), 1, now_ms());
    if (first_readable(due_available)) return true;
    const auto next = integer(next_due, -1);
    // NULL means nothing is waiting for a time. A time equal to the current millisecond already
    // counts as due.
    return next && *next <= now_ms();
  }
  // Lease and ack both call this right after BEGIN, so that they read states in which whatever is
  // due by now has been settled.
  void settle() {
    sqlite3_bind_int64(settle_due.get(), 1, now_ms());
    settle_due.run_and_reset();
  }
};

// The members are built in declaration order: db_ is opened and its table created before
// Statements prepares on it.
Kept::Kept(const Paths& paths, bool normal)
    : db_(open_spool(paths, Indexes::kCreate, normal)),
      statements_(std::make_unique<Statements>(db_.get())) {}

// Defined here because the unique_ptr members need the complete statement types, which the header
// only declares.
Kept::~Kept() = default;  // the statements go first, before db_ closes

// Returns the first readable message; unreadable ones before it are passed over and stay pending.
std::optional<Message> Kept::take_one() {
  Statements& s = *statements_;
  s.begin_drain();
  std::optional<Message> taken;
  while (!taken && s.peek.step()) taken = message_at(s.peek.get());
  // Stopping at a found message leaves the select active. Without the reset it would keep its read
  // snapshot open past the commit.
  sqlite3_reset(s.peek.get());
  if (taken) mark_on(s.mark, std::span(&taken->id, 1));
  s.commit.run_and_reset();
  return taken;
}

// Reads every row before marking any, because a mark changes the rows the select is still walking
// through.
std::vector<Message> Kept::take_all() {
  Statements& s = *statements_;
  s.begin_drain();
  std::vector<Message> taken;
  std::vector<std::int64_t> ids;
  while (s.peek.step()) {
    if (auto message = message_at(s.peek.get())) {
      ids.push_back(message->id);
      taken.push_back(std::move(*message));
    }
  }
  sqlite3_reset(s.peek.get());
  mark_on(s.mark, ids);
  s.commit.run_and_reset();
  return taken;
}

// The row's text is already copied when the select is reset, so `oldest` outlives it.
std::optional<std::string> Kept::drain_one() {
  Statements& s = *statements_;
  s.begin_drain();
  auto oldest = oldest_on(s.oldest);
  sqlite3_reset(s.oldest.get());
  if (oldest) mark_on(s.mark, std::span(&oldest->id, 1));
  // Commits before testing for a message, so an empty drain keeps its purge and leaves no
  // transaction open on the kept connection.
  s.commit.run_and_reset();
  if (!oldest) return std::nullopt;
  return std::move(oldest->text);
}

// Same order as take_all, but with texts in text_form and no ids for the caller.
std::vector<std::string> Kept::drain_all() {
  Statements& s = *statements_;
  s.begin_drain();
  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
  read_pending(s.pending, ids, texts);
  sqlite3_reset(s.pending.get());
  mark_on(s.mark, ids);
  s.commit.run_and_reset();
  return texts;
}

Kept::LeaseStatements& Kept::lease_statements() {
  // Built on first use, so a Kept that never leases does not need the lease tables.
  if (!lease_statements_) lease_statements_ = std::make_unique<LeaseStatements>(db_.get());
  return *lease_statements_;
}

std::vector<Leased> Kept::lease(std::size_t limit, std::int64_t lease_for_ms) {
  Statements& s = *statements_;
  LeaseStatements& l = lease_statements();
  std::vector<Leased> leased;
  // Leaves before BEGIN, so polling an idle spool does not take the write lock. The answer can be
  // out of date by the time the lock is held, so the transaction reads everything again.
  if (!l.has_work()) return leased;
  s.begin.run_and_reset();
  // Taken once so that the three purges share one cut-off even if the second changes between them.
  const std::int64_t at = now();
  for (Stmt* purge : {&l.purge_states, &l.purge_headers, &s.purge}) {
    sqlite3_bind_int64(purge->get(), 1, at);
    purge->run_and_reset();
  }
  l.settle();
  // In milliseconds, and the same for the whole batch: at 1,000,000 with a lease of 30,000 every
  // lease ends at 1,030,000.
  const std::int64_t ends = now_ms() + lease_for_ms;
  std::int64_t highest_fresh = 0;
  std::vector<std::int64_t> ids;
  sqlite3_bind_int64(l.available.get(), 1, LeaseStatements::integer(l.scanned_through).value_or(0));
  // The limit is tested before the step, so no row is fetched beyond it and a limit of 0 leases
  // nothing.
  while (leased.size() < limit && l.available.step()) {
    auto message = message_at(l.available.get());
    if (!message) continue;
    // Only rows flagged in column 4 move highest_fresh; the others must not push the mark forward.
    if (int64_at(l.available.get(), 4).value_or(0) != 0) {
      highest_fresh = std::max(highest_fresh, message->id);
    }
    // The number of this lease is the count so far plus one: NULL gives 1, and 2 gives 3. ack
    // later compares this number with the stored ones.
    const std::int64_t lease = int64_at(l.available.get(), 6).value_or(0) + 1;
    ids.push_back(message->id);
    leased.push_back(Leased{std::move(*message), lease});
  }
  // Ends the read before l.lease writes; a loop stopped by the limit leaves it active.
  sqlite3_reset(l.available.get());
  l.bind_ids(l.lease, ids);
  sqlite3_bind_int64(l.lease.get(), 2, ends);
  sqlite3_bind_int64(l.lease.get(), 3, kMaxAttempts);
  l.lease.run_and_reset();
  if (LeaseStatements::integer(l.any_headers).value_or(0) != 0) {
    throw std::runtime_error("the floor leases messages without headers only");
  }
  // A full batch may have left fresh messages unread, so the mark goes no further than the last
  // one taken. A short batch read the list to its end, so the mark can go up to highest_id. With
  // fresh ids 5, 6 and 7, limit 2 gives 6 and limit 10 gives highest_id.
  std::int64_t scanned = highest_fresh;
  if (leased.size() < limit) scanned = LeaseStatements::integer(l.highest_id).value_or(0);
  // Zero means a full batch held no fresh message, and the stored mark stays as it is.
  if (scanned > 0) {
    sqlite3_bind_int64(l.set_scanned_through.get(), 1, scanned);
    l.set_scanned_through.run_and_reset();
  }
  s.commit.run_and_reset();
  return leased;
}

void Kept::ack(std::span<const Leased> leased) {
  if (leased.empty()) return;
  Statements& s = *statements_;
  LeaseStatements& l = lease_statements();
  s.begin.run_and_reset();
  // Settles first, so that the check below judges each lease by the state it has now.
  l.settle();
  std::vector<std::int64_t> ids;
  ids.reserve(leased.size());
  for (const Leased& m : leased) ids.push_back(m.message.id);
  l.bind_ids(l.lease_of, ids);
  // Pairs tokens with rows by position, so lease_of must give one row per id in the order bound.
  // All tokens are checked before any is acknowledged.
  for (const Leased& m : leased) {
    if (!l.lease_of.step()) throw std::runtime_error("ack: a token without its row");
    const auto delivered = int64_at(l.lease_of.get(), 1);
    const auto leases = int64_at(l.lease_of.get(), 2);
    const auto holder = int64_at(l.lease_of.get(), 3);
    // An unreadable value counts as a refusal: `delivered` falls back to 1, and an empty optional
    // differs from every number. A token with lease 1 also fails once the message has been leased
    // again and its count is 2.
    if (delivered.value_or(1) != 0 || leases != m.lease || holder != m.lease) {
      throw std::runtime_error("ack: the lease is no longer held");
    }
  }
  // The loop stops after the last token without stepping to the end, so the statement is still
  // active, and the next bind_ids rewrites the text it is bound to.
  sqlite3_reset(l.lease_of.get());
  l.bind_ids(l.ack, ids);
  l.ack.run_and_reset();
  l.bind_ids(l.forget_states, ids);
  l.forget_states.run_and_reset();
  s.commit.run_and_reset();
}

// Commits on its own, one transaction for each message; send_many spreads one commit over the
// whole batch.
std::int64_t Kept::send(std::string_view from_id, std::string_view body, std::int64_t ttl_seconds) {
  return insert_on(statements_->insert, from_id, body, ttl_seconds);
}

std::vector<std::int64_t> Kept::send_many(std::string_view from_id, std::string_view body,
                                          std::size_t count) {
  Statements& s = *statements_;
  std::vector<std::int64_t> ids;
  ids.reserve(count);
  s.begin.run_and_reset();
  // Read once, so the batch shares one created_at and the clock is not read for each insert.
  const std::int64_t created_at = now();
  for (std::size_t i = 0; i < count; ++i) {
    ids.push_back(insert_on(s.insert, from_id, body, 0, created_at));
  }
  s.commit.run_and_reset();
  return ids;
}

}  // namespace perch_bench::bare

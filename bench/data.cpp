// SPDX-License-Identifier: Apache-2.0
#include "data.hpp"

#include <sqlite3.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <perch/common/spool.hpp>
#include "scratch/temp_dir.hpp"

namespace perch_bench {
namespace {

// The run's directory under $PERCH_BENCH_DIR or /var/tmp; a failure ends the run with its reason.
scratch::TempDir make_work_dir() {
  const char* chosen = std::getenv("PERCH_BENCH_DIR");
  const std::filesystem::path parent = chosen != nullptr ? chosen : "/var/tmp";
  // Does nothing when the directory is already there, so a chosen parent may be new or existing.
  std::filesystem::create_directories(parent);
  auto dir = scratch::TempDir::create("perch-bench-", parent);
  if (!dir) throw std::runtime_error(dir.error().describe());
  return std::move(*dir);
}

// Has to match where the library puts a spool for the same root and perch: new_spool lets the
// library create the file and then opens it through these paths.
bare::Paths paths_of(const std::filesystem::path& root) {
  const auto dir = root / kPerch;
  return {dir.string(), (dir / "spool.db").string()};
}

bare::Db raw_open(const Spool& spool) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(spool.paths.file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  bare::Db db(raw);
  if (rc != SQLITE_OK) throw std::runtime_error("open " + spool.paths.file);
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

// sqlite3_exec runs every statement in the text and needs a terminating zero, which a string_view
// does not promise, hence the copy.
void exec_on(sqlite3* db, std::string_view sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied before being freed and only then thrown.
    const std::string text = message != nullptr ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error(std::string(sql) + ": " + text);
  }
}

}  // namespace

const std::filesystem::path& work_dir() {
  // Created on the first call and destroyed at normal process exit, so the returned reference
  // stays valid throughout the run.
  static const scratch::TempDir dir = make_work_dir();
  return dir.path();
}

std::string work_dir_file_system() {
  struct statfs info;
  if (::statfs(work_dir().c_str(), &info) != 0) return "unknown";
  // Compared as unsigned, so that a type with its top bit set still matches where the field is a
  // signed 32-bit number.
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x01021994:
      return "tmpfs (not a disk: commits cost no sync)";
    case 0x794C7630:
      return "overlayfs";
    default:
      return "type 0x" + std::to_string(static_cast<unsigned long>(info.f_type));
  }
}

// The name must be unused in this run for the spool to start empty, because it picks the
// directory. The pending range keeps its defaults, 0 and -1, which count as 0 messages.
Spool new_spool(std::string_view name) {
  Spool spool;
  spool.root = work_dir() / name;
  spool.paths = paths_of(spool.root);
  auto opened = common::spool::open_spool(kPerch, spool.root);
  if (!opened) throw std::runtime_error(opened.error().describe());
  return spool;
}

std::int64_t append_rows(const Spool& spool, std::int64_t count, int delivered,
                         std::int64_t created_at, std::int64_t ttl) {
  bare::Db db = raw_open(spool);
  exec_on(db.get(), "BEGIN IMMEDIATE");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db.get(),
                     "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     -1, &insert, nullptr);
  std::string body(kBodyBytes, ' ');
  // Stays 0 when no row is inserted.
  std::int64_t first = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    // Bodies differ from row to row, as real ones do.
    const std::string number = std::to_string(i);
    // Overwrites as many characters as the number has, so the length stays at kBodyBytes: row 12
    // is "12" and 98 spaces. Numbers only grow, so no digit of an earlier row is left behind.
    body.replace(0, number.size(), number);
    sqlite3_bind_text(insert, 1, kFromId.data(), static_cast<int>(kFromId.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, created_at);
    sqlite3_bind_int64(insert, 4, ttl);
    sqlite3_bind_int64(insert, 5, delivered);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      // A raw statement has no owner to finalize it during unwinding, and it must go before `db`
      // closes. That close then rolls back the rows inserted so far.
      sqlite3_finalize(insert);
      throw std::runtime_error(std::string("insert: ") + sqlite3_errmsg(db.get()));
    }
    sqlite3_reset(insert);
    if (i == 0) first = sqlite3_last_insert_rowid(db.get());
  }
  sqlite3_finalize(insert);
  exec_on(db.get(), "COMMIT");
  return first;
}

Spool pending_spool(std::string_view name, std::int64_t pending, std::int64_t delivered_history) {
  Spool spool = new_spool(name);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // History goes in first, so its ids lie below the pending ones, and it is dated one day (86,400
  // seconds) back.
  if (delivered_history > 0) append_rows(spool, delivered_history, 1, now - 86'400);
  if (pending > 0) {
    spool.first_pending = append_rows(spool, pending, 0, now);
    // Rows added in one transaction get consecutive ids, so first and count give the range: 50
    // messages from 1001 end at 1050.
    spool.last_pending = spool.first_pending + pending - 1;
  }
  return spool;
}

// Only updates rows, so they must still exist; pending_spool gives them a ttl of 0.
void restore_pending(const Spool& spool) {
  if (spool.pending() <= 0) return;
  exec(spool, "UPDATE messages SET delivered = 0 WHERE id BETWEEN " +
                  std::to_string(spool.first_pending) + " AND " +
                  std::to_string(spool.last_pending));
  // A large restore leaves the file system busy for a while after its checkpoint.
  if (spool.pending() >= 10'000) settle();
}

void restore_leased(const Spool& spool) {
  if (spool.pending() <= 0) return;
  bare::Db db = raw_open(spool);
  const std::string range =
      std::to_string(spool.first_pending) + " AND " + std::to_string(spool.last_pending);
  // One transaction, so that a failure part way leaves neither the marks nor the lease states half
  // restored.
  exec_on(db.get(), "BEGIN IMMEDIATE");
  exec_on(db.get(), "UPDATE messages SET delivered = 0 WHERE id BETWEEN " + range);
  sqlite3_stmt* has_states = nullptr;
  // Asks the schema first, because statements on a table that does not exist would fail and end
  // the restore.
  sqlite3_prepare_v2(db.get(),
                     "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'message_states'",
                     -1, &has_states, nullptr);
  const bool states = has_states != nullptr && sqlite3_step(has_states) == SQLITE_ROW;
  // Finalized before the deletes and the commit, since a found row leaves the query active.
  sqlite3_finalize(has_states);
  if (states) {
    exec_on(db.get(), "DELETE FROM message_states WHERE id BETWEEN " + range);
    // Leases read fresh messages only above this mark; the range is fresh again.
    exec_on(db.get(), "UPDATE spool_meta SET value = " + std::to_string(spool.first_pending - 1) +
                          " WHERE name = 'scanned_through' AND value >= " +
                          std::to_string(spool.first_pending));
  }
  exec_on(db.get(), "COMMIT");
}

Spool copy_spool(const Spool& from, std::string_view name) {
  // Starts as a full copy so that the pending range comes along; the copied file holds the same
  // ids.
  Spool spool = from;
  spool.root = work_dir() / name;
  spool.paths = paths_of(spool.root);
  std::filesystem::create_directories(spool.paths.dir);
  // Copies the main database file alone. Commits still in a write-ahead log beside it would be
  // missing, so `from` should have no open connection; closing the last one normally checkpoints
  // the log.
  std::filesystem::copy_file(from.paths.file, spool.paths.file,
                             std::filesystem::copy_options::overwrite_existing);
  return spool;
}

// Opens and closes a connection for each call, so no transaction can stretch over two calls.
void exec(const Spool& spool, std::string_view sql) {
  bare::Db db = raw_open(spool);
  exec_on(db.get(), sql);
}

// Covers every mounted file system, not just the work directory, so other programs' unwritten data
// adds to the wait.
void settle() { ::sync(); }

}  // namespace perch_bench

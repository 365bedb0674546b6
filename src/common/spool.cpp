// SPDX-License-Identifier: Apache-2.0
#include <perch/common/spool.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <perch/common/perch_name.hpp>
#include <perch/common/spool_handle.hpp>
#include "common/drain_steps.hpp"
#include "common/look_files.hpp"
#include "common/open_steps.hpp"
#include "common/sqlite.hpp"
#include "common/statements.hpp"
#include "text/path_text.hpp"
#include "text/utf8.hpp"

namespace common::spool {
namespace {

using namespace statements;

constexpr int kWalSwitchPauseMs = 5;

constexpr int kReadWriteFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int kExistingFlags = kReadWriteFlags & ~SQLITE_OPEN_CREATE;
constexpr int kReadOnlyFlags =
    SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;

std::string_view kind_of(std::filesystem::file_type type) {
  using enum std::filesystem::file_type;
  switch (type) {
    case directory:
      return "a directory";
    case fifo:
      return "a FIFO";
    case character:
      return "a character device";
    case block:
      return "a block device";
    case socket:
      return "a socket";
    default:
      return "not a regular file";
  }
}

// The engine opens the spool file and the two beside it by name, and opening a FIFO for reading
// waits for a writer, for ever: anything there that is not a regular file is refused before the
// engine sees it. Links are followed, as the engine follows them; what cannot be examined (no
// permission) is left to the engine to report. Looking does not open, so it cannot block.
std::expected<void, SpoolError> refuse_other_than_files(const std::filesystem::path& spool_file) {
  for (const std::string_view suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path file = spool_file;
    file += suffix;
    std::error_code ec;
    const auto type = std::filesystem::status(file, ec).type();
    if (ec || type == std::filesystem::file_type::not_found ||
        type == std::filesystem::file_type::regular) {
      continue;
    }
    return std::unexpected(SpoolError(NotAFile{std::move(file), std::string(kind_of(type))}));
  }
  return {};
}

// The spool file's path as the engine gets it. URI names are on for the engine's sake, but a
// path of ours must never be read as one: a relative path beginning with "file:" would let a
// directory name pick the VFS or the open mode, so it is anchored with "./".
std::expected<Connection, SpoolError> open_file(const std::filesystem::path& spool_file, int flags,
                                                int busy_timeout_ms) {
  std::optional<std::string> utf8 = text::path_text(spool_file);
  if (!utf8 || text::utf8::first_invalid(*utf8)) {
    return std::unexpected(SpoolError(InvalidPath{spool_file}));
  }
  SPOOL_RETURN_IF_ERROR(refuse_other_than_files(spool_file));
  std::string file = std::move(*utf8);
  const std::size_t anchor = file.starts_with("file:") ? 2 : 0;
  if (anchor != 0) file.insert(0, "./");

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  Connection connection(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) {
    const std::string_view path = std::string_view(file).substr(anchor);
    return std::unexpected(sqlite::database_error(raw, rc, sqlite::CallContext::opening(path)));
  }
  // Set while opening, so the statements that follow already wait on a locked file.
  if (const int busy = sqlite3_busy_timeout(raw, busy_timeout_ms); busy != SQLITE_OK) {
    return std::unexpected(sqlite::database_error(raw, busy));
  }
  return connection;
}

// Creates the indexes when they are missing. They only make reads cheaper, so this never
// fails the open and never waits: a file that another connection is writing just keeps
// without them until a later open finds it free (results are the same either way). On a file
// that has them, each statement only reads the schema.
void add_indexes(Connection& connection, int busy_timeout_ms) {
  (void)sqlite3_busy_timeout(connection.native_handle(), 0);
  for (const auto index : {kIndexPending, kIndexExpiry})
    sqlite::execute_ignoring_outcome(connection, index);
  (void)sqlite3_busy_timeout(connection.native_handle(), busy_timeout_ms);
}

// Runs one "PRAGMA name=value", stepped once; the row it returns (the setting now in force) is
// of no interest. Switching a new file to write-ahead logging needs its exclusive lock, and the
// engine gives up at once, without waiting, when another connection is opening the same new file
// (two processes using a perch for the first time together). That is waited for like any other
// lock: tried again until the busy timeout has passed.
std::expected<void, SpoolError> set_pragma(Connection& connection, std::string_view pragma,
                                           int busy_timeout_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  for (;;) {
    SPOOL_ASSIGN_OR_RETURN(auto statement, sqlite::Statement::prepare(connection, pragma));
    auto row = statement.step();
    if (row) return {};
    const auto* failure = row.error().get_if<DatabaseFailure>();
    if (failure == nullptr || failure->primary_code != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::move(row).error());
    }
    sqlite3_sleep(kWalSwitchPauseMs);
  }
}

// The engine makes the log and its index for a read-only connection too, when they are missing,
// and keeps them after it closes (it removes them only when a connection that may write closes
// last). What this look made is removed once the connection has closed: the destructor of a
// function's data is the engine's one call made after a connection's files are closed. The
// function itself is never called. Should registering fail, the engine calls the destructor at
// once, while the connection is open, and the removal then finds the index in use and leaves it.
void tidy_after_look(Connection& connection, const LookCompanions& companions) {
  if (!companions.wal_missing && !companions.shm_missing) return;
  auto data = std::make_unique<LookCompanions>(companions);
  (void)sqlite3_create_function_v2(
      connection.native_handle(), "perch_look_companions", 0, SQLITE_UTF8, data.release(),
      [](sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); }, nullptr,
      nullptr,
      [](void* owned) {
        const std::unique_ptr<LookCompanions> look(static_cast<LookCompanions*>(owned));
        remove_look_companions(*look);
      });
}

bool is_plain_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// Whether `dir` holds no spool file at all. Anything else (a plain file where the directory should
// be, no permission) is left to the engine to report. Windows says "not found" for a path through
// a plain file too, where POSIX says "not a directory"; that plain file is no missing spool.
bool spool_missing(const std::filesystem::path& dir) {
  std::error_code ec;
  (void)std::filesystem::status(dir / kSpoolFileName, ec);
  return ec == std::errc::no_such_file_or_directory && !is_plain_file(dir);
}

}  // namespace

int busy_ms(const SpoolOptions& options) {
  return static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(options.busy_timeout.count(), 0, INT_MAX));
}

std::expected<std::filesystem::path, SpoolError> spool_dir(
    std::string_view perch, const std::filesystem::path& spool_root) {
  SPOOL_RETURN_IF_ERROR(check_perch_name(perch));
  std::filesystem::path dir = spool_root / text::utf8_path(perch);
  // The operating system would cut a path at a NUL and create the directory somewhere else, so
  // such a path is refused before anything is created.
  if (const auto nul = dir.native().find('\0'); nul != std::string::npos) {
    return std::unexpected(SpoolError(NulInPath{nul}));
  }
  // A Windows path that UTF-8 cannot hold (an unpaired surrogate) is refused before anything is
  // created; on POSIX every path has its bytes, which are checked once the directory is there.
  if (!text::path_text(dir)) return std::unexpected(SpoolError(InvalidPath{dir / kSpoolFileName}));
  return dir;
}

std::expected<Connection, SpoolError> open_read_write(const std::filesystem::path& dir,
                                                      const SpoolOptions& options) {
  if (!options.create_missing) {
    if (spool_missing(dir)) return std::unexpected(SpoolError(SpoolMissing{dir / kSpoolFileName}));
  } else {
    // Anything already there counts, a dangling link or a plain file included: it is not ours
    // to replace, and opening the file inside it reports what is wrong.
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(dir, ec);
    if (!std::filesystem::exists(status)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return std::unexpected(SpoolError(FileSystemFailure{ec, dir}));
    }
  }
  const int busy = busy_ms(options);
  clear_unwritable_companions(dir / kSpoolFileName);
  // Without creation the engine fails rather than make a file removed since the look above.
  SPOOL_ASSIGN_OR_RETURN(
      Connection connection,
      open_file(dir / kSpoolFileName, options.create_missing ? kReadWriteFlags : kExistingFlags,
                busy));
  SPOOL_RETURN_IF_ERROR(set_pragma(connection, "PRAGMA journal_mode='WAL'", busy));
  SPOOL_RETURN_IF_ERROR(set_pragma(connection, fmt::format("PRAGMA busy_timeout={}", busy), busy));
  // Full durability is the engine's own default, so the free functions' sequence stays as it was.
  if (options.durability == Durability::normal) {
    SPOOL_RETURN_IF_ERROR(set_pragma(connection, "PRAGMA synchronous=NORMAL", busy));
  }
  SPOOL_RETURN_IF_ERROR(sqlite::execute(connection, kCreateMessages));
  sqlite::execute_ignoring_outcome(connection, kAddDelivered);
  add_indexes(connection, busy);
  return connection;
}

std::expected<Connection, SpoolError> open_read_only(const std::filesystem::path& dir,
                                                     const SpoolOptions& options) {
  const std::filesystem::path file = dir / kSpoolFileName;
  // Without the file the engine would fail with a bare "unable to open"; a missing spool is worth
  // saying plainly.
  if (spool_missing(dir)) return std::unexpected(SpoolError(SpoolMissing{file}));
  const LookCompanions companions = companions_before_look(file);
  SPOOL_ASSIGN_OR_RETURN(Connection connection, open_file(file, kReadOnlyFlags, busy_ms(options)));
  tidy_after_look(connection, companions);
  // Reading the schema now makes a file that cannot be read, or is no database, fail the open
  // rather than the first call.
  SPOOL_ASSIGN_OR_RETURN(auto probe, sqlite::Statement::prepare(connection, kHasMessages));
  SPOOL_RETURN_IF_ERROR(probe.step());
  return connection;
}

std::expected<Connection, SpoolError> open_spool(std::string_view perch,
                                                 const std::filesystem::path& spool_root) {
  SPOOL_ASSIGN_OR_RETURN(const auto dir, spool_dir(perch, spool_root));
  return open_read_write(dir, SpoolOptions{});
}

std::expected<void, SpoolError> purge_expired(Connection& connection) {
  return purge_expired(connection, now_secs());
}

std::expected<void, SpoolError> purge_expired(Connection& connection, std::int64_t now) {
  SPOOL_ASSIGN_OR_RETURN(auto statement, sqlite::Statement::prepare(connection, kPurgeExpired));
  return purge_at(statement, now);
}

std::expected<std::int64_t, SpoolError> prune_delivered(std::string_view perch,
                                                        const std::filesystem::path& spool_root,
                                                        std::int64_t created_before) {
  SPOOL_ASSIGN_OR_RETURN(Spool spool, Spool::open(perch, spool_root));
  return spool.prune_delivered(created_before);
}

std::expected<std::vector<std::string>, SpoolError> list_perches(
    const std::filesystem::path& spool_root) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(spool_root, ec);
  if (ec) return std::unexpected(SpoolError(FileSystemFailure{ec, spool_root}));
  std::vector<std::string> perches;
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    // As UTF-8 on Windows (nothing where UTF-8 cannot hold the name), the bytes on POSIX.
    std::string name = text::path_text(entries->path().filename()).value_or("");
    // A spool file of any kind counts: opening it reports what is wrong with it. So does one
    // that cannot be looked at (a directory that may not be searched, a loop of links): only
    // "not found" means no spool, and leaving the others out would hide them.
    std::error_code probe;
    if (check_perch_name(name) && !text::utf8::first_invalid(name) &&
        (std::filesystem::exists(entries->path() / kSpoolFileName, probe) || probe)) {
      perches.push_back(std::move(name));
    }
  }
  if (ec) return std::unexpected(SpoolError(FileSystemFailure{ec, spool_root}));
  std::ranges::sort(perches);
  return perches;
}

std::expected<std::int64_t, SpoolError> pending_count(std::string_view perch,
                                                      const std::filesystem::path& spool_root) {
  // The clock is read once the spool is open, so a refused open reads no clock.
  SPOOL_ASSIGN_OR_RETURN(Spool spool, Spool::open(perch, spool_root));
  return spool.pending_count();
}

std::expected<std::int64_t, SpoolError> pending_count(std::string_view perch,
                                                      const std::filesystem::path& spool_root,
                                                      std::int64_t now) {
  SPOOL_ASSIGN_OR_RETURN(Spool spool, Spool::open(perch, spool_root));
  return spool.pending_count(now);
}

}  // namespace common::spool

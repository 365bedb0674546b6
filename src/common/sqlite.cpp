// SPDX-License-Identifier: Apache-2.0
#include "common/sqlite.hpp"

#include <sqlite3.h>

#include <optional>

#include <fmt/format.h>

#include <perch/common/connection.hpp>
#include "text/path_text.hpp"
#include "text/utf8.hpp"

namespace common::spool {

void Connection::Closer::operator()(sqlite3* db) const noexcept {
  // close_v2 never leaves a handle behind, even if a statement were still alive.
  sqlite3_close_v2(db);
}

namespace sqlite {

namespace {

// Result codes that say something about the database file rather than the statement.
bool concerns_the_file(int primary_code) {
  switch (primary_code) {
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_PERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

SpoolError database_error(sqlite3* db, int rc, const CallContext& context) {
  DatabaseFailure failure;
  if (db == nullptr) {
    // No handle to ask: the engine could not even make one, and the path is all there is to say.
    failure.primary_code = rc & 0xff;
    failure.extended_code = rc;
    failure.message = context.path.empty() ? sqlite3_errstr(rc) : std::string(context.path);
    return failure;
  }
  failure.extended_code = sqlite3_extended_errcode(db);
  // The handle's error state can lag behind a code we were handed directly (e.g. SQLITE_MISUSE).
  if ((failure.extended_code & 0xff) != (rc & 0xff)) failure.extended_code = rc;
  failure.primary_code = failure.extended_code & 0xff;
  if (const char* message = sqlite3_errmsg(db)) failure.message = message;
  if (!context.path.empty()) failure.message.append(": ").append(context.path);
  if (!context.sql.empty()) {
    failure.sql = context.sql;
    if (const int offset = sqlite3_error_offset(db); offset >= 0) failure.offset = offset;
  }
  if (concerns_the_file(failure.primary_code)) {
    // The engine keeps the system's error only for these two; for others it would be stale.
    if (failure.primary_code == SQLITE_CANTOPEN || failure.primary_code == SQLITE_IOERR) {
      failure.system_errno = sqlite3_system_errno(db);
    }
    if (!context.path.empty()) {
      failure.file = text::utf8_path(context.path);
    } else if (const char* file = sqlite3_db_filename(db, "main"); file != nullptr) {
      failure.file = text::utf8_path(file);
    }
    // Asked for reading and writing, the engine falls back to reading alone without a word.
    failure.read_only = sqlite3_db_readonly(db, "main") == 1;
  }
  if (context.commits && failure.primary_code == SQLITE_IOERR) {
    return OutcomeUnknown{std::move(failure), {}};
  }
  return failure;
}

std::expected<void, SpoolError> check_utf8(int column, std::string_view name,
                                           std::string_view text) {
  if (const auto at = text::utf8::first_invalid(text)) {
    return std::unexpected(InvalidText{column, std::string(name),
                                       fmt::format("invalid UTF-8 sequence at byte {} (0x{:02x})",
                                                   *at, static_cast<unsigned char>(text[*at]))});
  }
  return {};
}

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

std::expected<Statement, SpoolError> Statement::prepare(Connection& connection,
                                                        std::string_view sql, bool kept) {
  sqlite3* db = connection.native_handle();
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                    kept ? SQLITE_PREPARE_PERSISTENT : 0, &raw, nullptr);
  Statement statement(db, raw);  // owns whatever the engine handed out, even on failure
  if (rc != SQLITE_OK) return std::unexpected(database_error(db, rc, CallContext::preparing(sql)));
  return statement;
}

std::expected<void, SpoolError> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) return std::unexpected(database_error(db_, rc));
  return {};
}

std::expected<void, SpoolError> Statement::bind(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(database_error(db_, rc));
  return {};
}

std::expected<bool, SpoolError> Statement::step() {
  // Asked before the step: a write that starts outside a transaction ends with its own commit.
  const bool commits = sqlite3_get_autocommit(db_) != 0 && sqlite3_stmt_readonly(stmt_.get()) == 0;
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(
      database_error(db_, rc, commits ? CallContext::committing() : CallContext{}));
}

std::expected<void, SpoolError> Statement::run() {
  for (;;) {
    SPOOL_ASSIGN_OR_RETURN(const bool row, step());
    if (!row) return {};
  }
}

void Statement::reset() noexcept { sqlite3_reset(stmt_.get()); }

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

SpoolError type_mismatch(sqlite3_stmt* stmt, int index, int type) {
  const char* name = sqlite3_column_name(stmt, index);
  return ColumnTypeMismatch{index, name != nullptr ? name : "", storage_class_name(type)};
}

}  // namespace

// Each sqlite3_column_* call looks the column up anew; one lookup serves the type test and the
// read alike. The value is the engine's own and only read here, on the statement's one thread.
std::optional<std::int64_t> Statement::int64_if(int index) const noexcept {
  sqlite3_value* value = sqlite3_column_value(stmt_.get(), index);
  if (sqlite3_value_type(value) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_value_int64(value);
}

std::optional<std::string_view> Statement::text_bytes_if(int index) const noexcept {
  sqlite3_value* value = sqlite3_column_value(stmt_.get(), index);
  if (sqlite3_value_type(value) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
  return std::string_view(data != nullptr ? data : "", size);
}

// The checked readers are the quiet ones plus a report of what was found instead.
std::expected<std::int64_t, SpoolError> Statement::int64_column(int index) const {
  if (const auto number = int64_if(index)) return *number;
  return std::unexpected(
      type_mismatch(stmt_.get(), index, sqlite3_column_type(stmt_.get(), index)));
}

std::expected<std::string_view, SpoolError> Statement::text_column(int index) const {
  const auto text = text_bytes_if(index);
  if (!text) {
    return std::unexpected(
        type_mismatch(stmt_.get(), index, sqlite3_column_type(stmt_.get(), index)));
  }
  const char* name = sqlite3_column_name(stmt_.get(), index);
  SPOOL_RETURN_IF_ERROR(check_utf8(index, name != nullptr ? name : "", *text));
  return *text;
}

std::expected<void, SpoolError> execute(Connection& connection, std::string_view sql) {
  SPOOL_ASSIGN_OR_RETURN(auto statement, Statement::prepare(connection, sql));
  return statement.run();
}

void execute_ignoring_outcome(Connection& connection, std::string_view sql) noexcept {
  sqlite3* db = connection.native_handle();
  sqlite3_stmt* raw = nullptr;
  (void)sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (raw == nullptr) return;  // refused, or nothing to run
  while (sqlite3_step(raw) == SQLITE_ROW) {
  }
  sqlite3_finalize(raw);
}

std::expected<Transaction, SpoolError> Transaction::begin(Connection& connection) {
  SPOOL_RETURN_IF_ERROR(execute(connection, "BEGIN IMMEDIATE"));
  return Transaction(connection, nullptr);
}

std::expected<Transaction, SpoolError> Transaction::begin(Connection& connection, Statement& begin,
                                                          Statement& commit) {
  const ResetOnExit done(begin);
  SPOOL_RETURN_IF_ERROR(begin.run());
  return Transaction(connection, &commit);
}

Transaction::~Transaction() {
  // The engine has already rolled back after some failures (a failed COMMIT among them).
  if (connection_ != nullptr && sqlite3_get_autocommit(connection_->native_handle()) == 0) {
    execute_ignoring_outcome(*connection_, "ROLLBACK");
  }
}

std::expected<void, SpoolError> Transaction::commit() {
  std::optional<Statement> prepared;
  if (commit_ == nullptr) {
    SPOOL_ASSIGN_OR_RETURN(prepared, Statement::prepare(*connection_, "COMMIT"));
  }
  Statement& statement = commit_ != nullptr ? *commit_ : *prepared;
  const ResetOnExit done(statement);
  const int rc = sqlite3_step(statement.native_handle());
  if (rc != SQLITE_DONE) {
    return std::unexpected(
        database_error(connection_->native_handle(), rc, CallContext::committing()));
  }
  connection_ = nullptr;
  return {};
}

}  // namespace sqlite
}  // namespace common::spool

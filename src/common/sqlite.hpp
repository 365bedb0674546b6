// SPDX-License-Identifier: Apache-2.0
// Thin, owning wrappers over the engine's statement API, shared by the spool operations and by
// the spool's self-checks, tests and benchmarks. Every failure comes back as a SpoolError built
// by database_error(), the one translator from engine result codes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <perch/common/connection.hpp>
#include <perch/common/spool_error.hpp>
#include "common/error_macros.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace common::spool::sqlite {

// What a failed engine call was doing, so that its error says so without being patched later.
struct CallContext {
  std::string_view sql;   // a statement being prepared: kept, with the engine's byte offset
  std::string_view path;  // a file being opened: the message ends with ": " and the path
  bool commits = false;   // the call committed a write: an I/O error leaves its outcome unknown

  static CallContext preparing(std::string_view sql) { return {sql, {}, false}; }
  static CallContext opening(std::string_view path) { return {{}, path, false}; }
  static CallContext committing() { return {{}, {}, true}; }
};

// The engine's error state for `db` (null: no handle was made) after a call returned `rc`.
// Failures of the file itself carry its path and the operating system's error the engine kept.
SpoolError database_error(sqlite3* db, int rc, const CallContext& context = {});

// InvalidText for `column` (its index and name) when `text` is not well-formed UTF-8, naming the
// faulty byte.
[[nodiscard]] std::expected<void, SpoolError> check_utf8(int column, std::string_view name,
                                                         std::string_view text);

class Statement {
 public:
  // Prepares `sql` on the connection, which must outlive the statement; a refusal carries the
  // statement text and the engine's byte offset. `kept` tells the engine the statement is kept
  // for many runs (a Spool's), so it allocates it apart from its short-lived lookaside memory.
  [[nodiscard]] static std::expected<Statement, SpoolError> prepare(Connection& connection,
                                                                    std::string_view sql,
                                                                    bool kept = false);

  // Binding never copies: the text must stay alive until the statement is reset or released.
  [[nodiscard]] std::expected<void, SpoolError> bind(int index, std::int64_t value);
  [[nodiscard]] std::expected<void, SpoolError> bind(int index, std::string_view text);

  // Steps once: true when a row is ready, false when the statement is done. A write stepped
  // outside a transaction commits as it completes, so its I/O errors are OutcomeUnknown.
  [[nodiscard]] std::expected<bool, SpoolError> step();
  // Steps to completion, ignoring any rows (for statements run for their effect).
  [[nodiscard]] std::expected<void, SpoolError> run();
  // Makes the statement ready to run again; bindings stay.
  void reset() noexcept;

  // Column readers for the current row. The checked forms refuse another storage class
  // (ColumnTypeMismatch) and, for text, bytes that are not UTF-8 (InvalidText).
  [[nodiscard]] std::expected<std::int64_t, SpoolError> int64_column(int index) const;
  [[nodiscard]] std::expected<std::string_view, SpoolError> text_column(int index) const;

  // For readers that leave out a row they cannot read instead of reporting it: int64_if() is
  // nullopt for another storage class; text_bytes_if() likewise, and its bytes are not yet
  // checked for UTF-8 (the caller checks them, text::utf8::first_invalid).
  [[nodiscard]] std::optional<std::int64_t> int64_if(int index) const noexcept;
  [[nodiscard]] std::optional<std::string_view> text_bytes_if(int index) const noexcept;

  sqlite3_stmt* native_handle() const noexcept { return stmt_.get(); }

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };
  explicit Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// Resets a kept statement when the scope that used it ends, on every path, so that no read stays
// open on the connection and the next use starts afresh.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& statement) noexcept : statement_(statement) {}
  ~ResetOnExit() { statement_.reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement& statement_;
};

// Prepares and runs one statement without parameters, ignoring its rows.
[[nodiscard]] std::expected<void, SpoolError> execute(Connection& connection, std::string_view sql);

// The same for a statement whose outcome does not matter: whatever fails is let go, and no
// error value is built for it.
void execute_ignoring_outcome(Connection& connection, std::string_view sql) noexcept;

// A write transaction on one connection. begin() starts it IMMEDIATE, so the write lock is
// taken at once (within the busy timeout) rather than at the first write; commit() ends it and
// says whether that worked; one that goes out of scope uncommitted is rolled back. Never throws.
class Transaction {
 public:
  [[nodiscard]] static std::expected<Transaction, SpoolError> begin(Connection& connection);
  // The same on kept statements "BEGIN IMMEDIATE" and "COMMIT", which must outlive it.
  [[nodiscard]] static std::expected<Transaction, SpoolError> begin(Connection& connection,
                                                                    Statement& begin,
                                                                    Statement& commit);

  Transaction(Transaction&& other) noexcept
      : connection_(other.connection_), commit_(other.commit_) {
    other.connection_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // Commits. An I/O error is OutcomeUnknown: the engine rolls back what it holds, but the log's
  // frames may already be in the file. Any other failure leaves the transaction to be rolled
  // back, by the engine or when this goes out of scope.
  [[nodiscard]] std::expected<void, SpoolError> commit();

 private:
  explicit Transaction(Connection& connection, Statement* commit) noexcept
      : connection_(&connection), commit_(commit) {}
  Connection* connection_;  // null once committed, or moved from
  Statement* commit_;       // null: prepared when committing
};

}  // namespace common::spool::sqlite

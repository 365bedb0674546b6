// SPDX-License-Identifier: Apache-2.0
// The client library's handles, each owned by a small type that frees it on every path, and the
// steps every server operation shares: prepared statements, one write transaction whose commit
// outcome is found out when the connection is lost under it, and errors as SpoolError values.
// Internal to the server spool.
#pragma once

#include <perch/common/spool_error.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace common::spool::server {

// A statement prepared once per connection, under its name, on first use.
struct Statement {
  std::string_view name;
  std::string_view sql;
};

// Parameters in text form; a null one is SQL NULL.
class Params {
 public:
  Params() = default;
  // A copy points at its own values, not at the original's.
  Params(const Params& other) : values_(other.values_) { refresh(); }
  Params& operator=(const Params& other) {
    if (this != &other) {
      values_ = other.values_;
      refresh();
    }
    return *this;
  }
  // A move keeps the strings where they are, inside the moved buffer.
  Params(Params&&) noexcept = default;
  Params& operator=(Params&&) noexcept = default;
  ~Params() = default;

  Params& text(std::string_view value);
  Params& integer(std::int64_t value);
  Params& null();
  // A bigint[] (or text[]) parameter, in the server's array literal form.
  Params& integers(std::span<const std::int64_t> values);
  Params& texts(std::span<const std::string> values);

  int size() const noexcept { return static_cast<int>(values_.size()); }
  const char* const* values() const noexcept { return pointers_.data(); }
  const int* lengths() const noexcept { return lengths_.data(); }

 private:
  void refresh();
  std::vector<std::optional<std::string>> values_;  // owned, so the caller's views may go
  std::vector<const char*> pointers_;
  std::vector<int> lengths_;
};

// One result; cleared when it goes away. Values are read as text (the server's text form).
class Result {
 public:
  explicit Result(pg_result* result) noexcept;
  pg_result* native_handle() const noexcept { return result_.get(); }
  int rows() const noexcept;
  bool is_null(int row, int column) const noexcept;
  std::string_view text(int row, int column) const noexcept;
  // The column as a 64-bit integer; ColumnTypeMismatch when it is NULL or not one.
  std::expected<std::int64_t, SpoolError> integer(int row, int column) const;
  // Rows a command changed (INSERT, UPDATE, DELETE).
  std::int64_t changed() const noexcept;

 private:
  struct Clear {
    void operator()(pg_result* result) const noexcept;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

// What a write transaction does besides its body: `after_commit` goes with the COMMIT (below);
// `commit_sent` is called once COMMIT has been sent and before its answer is read, so that a
// test can lose the connection at exactly that moment; `resolve_within` bounds how long the
// server is asked what became of a COMMIT the connection was lost under.
struct TransactionSteps {
  std::string_view after_commit;
  std::function<void()> commit_sent;
  std::chrono::milliseconds resolve_within{10000};
};

// One connection to the server, with the statements prepared on it. Used by one thread at a time.
class Connection {
 public:
  // Connects with `uri` (a postgresql:// or postgres:// URI). What the URI leaves out gets the
  // library's defaults: a connect timeout, TCP keep-alives, application_name "perch-core".
  // A failure is a ConnectionFailure that names what failed and never the password.
  static std::expected<Connection, SpoolError> open(std::string_view uri);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  pg_conn* native_handle() const noexcept;
  // The URI without its password, for errors.
  const std::string& server() const noexcept;
  // The socket to wait on for notifications; -1 when the connection is lost.
  int socket() const noexcept;
  bool lost() const noexcept;
  // Drops the connection and connects again with the same URI (prepared statements go too).
  // When that fails the connection stays lost, and reconnect may be tried again.
  std::expected<void, SpoolError> reconnect();
  // Connects again only when the connection is lost; nothing otherwise.
  std::expected<void, SpoolError> reconnect_if_lost();
  // The server process serving this connection (for tests and diagnostics); 0 when lost.
  int backend_pid() const noexcept;

  // Runs `statement` (prepared on first use) with `params`. Outside a transaction, a connection
  // that is lost, or whose session the server ended while it sat idle (terminated, restarted:
  // found out without waiting, from what the server said before it closed), is connected again
  // first, since nothing was sent on it; inside one, a lost connection fails the statement with
  // ConnectionFailure and is left lost, so that the rest of a transaction never runs on its own.
  std::expected<Result, SpoolError> run(const Statement& statement, const Params& params = {});
  // Runs `sql` without parameters through the simple protocol; the last statement's result. The
  // connection is checked as run checks it.
  std::expected<Result, SpoolError> execute(std::string_view sql);
  // `text` as an SQL string literal, quoted for this connection (for SQL built as text, such as
  // a transaction's after_commit). InvalidArgument when the text is not valid in its encoding.
  std::expected<std::string, SpoolError> literal(std::string_view text) const;

 private:
  friend std::expected<void, SpoolError> write_transaction(
      Connection&, const std::function<std::expected<void, SpoolError>()>&,
      const TransactionSteps&);
  struct State;
  explicit Connection(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// Runs `body` inside one write transaction and commits it. A connection found lost before the
// transaction begins (as run finds it), or by its BEGIN, is connected again first (nothing of it
// was done). When
// the connection is lost after COMMIT was sent, connects again and asks the server what became
// of the transaction: committed is success, rolled back a ConnectionFailure "connection lost;
// the write was rolled back"; only when the server cannot tell is it OutcomeUnknown (SQLSTATE
// 08006). Lost before COMMIT was sent, the server rolled it back: a ConnectionFailure
// "connection lost". A failed body is rolled back and its error returned. `after_commit`, when
// given, is sent with the COMMIT and run after it as a transaction of its own (for the
// notification of a send), so it costs no round trip of its own and is never inside the
// transaction; its failure does not fail the call.
std::expected<void, SpoolError> write_transaction(
    Connection& connection, const std::function<std::expected<void, SpoolError>()>& body,
    std::string_view after_commit = {});

// The same, with `steps` (write_transaction above gives only after_commit).
std::expected<void, SpoolError> write_transaction(
    Connection& connection, const std::function<std::expected<void, SpoolError>()>& body,
    const TransactionSteps& steps);

// `error` as the caller `operation` reports it: a server that refused a write because it takes
// none (SQLSTATE 25006: a standby, or read-only transactions) is a ReadOnlySpool naming the
// operation; anything else is returned as it is.
SpoolError for_operation(SpoolError error, std::string_view operation);

}  // namespace common::spool::server

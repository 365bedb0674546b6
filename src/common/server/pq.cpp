// SPDX-License-Identifier: Apache-2.0
#include "common/server/pq.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unordered_map>
#include <utility>

#include <perch/common/spool_root.hpp>
#include "common/spool_root.hpp"

namespace common::spool::server {

namespace {

// What the URI leaves out; a setting the URI (or its environment variable) gives is kept. The
// keep-alives and the TCP user timeout find a connection whose peer went away without a word,
// which would otherwise wait on a dead socket for as long as the system's own timeouts.
struct Default {
  const char* keyword;
  const char* value;
  const char* environment;  // the variable the client library reads it from, if any
};
constexpr Default kDefaults[] = {
    {"connect_timeout", "10", "PGCONNECT_TIMEOUT"},
    {"application_name", "perch-core", "PGAPPNAME"},
    {"client_encoding", "UTF8", "PGCLIENTENCODING"},
    {"keepalives", "1", nullptr},
    {"keepalives_idle", "10", nullptr},
    {"keepalives_interval", "5", nullptr},
    {"keepalives_count", "3", nullptr},
    {"tcp_user_timeout", "30000", nullptr},
};

// After the connection was lost under a COMMIT, the server is reached again and asked what became
// of the transaction, again while it shows it in progress (its process has not ended yet), with
// a growing pause between, within TransactionSteps::resolve_within.
constexpr std::chrono::milliseconds kFirstPause{20};
constexpr std::chrono::milliseconds kLongestPause{500};

struct Finish {
  void operator()(pg_conn* conn) const noexcept { PQfinish(conn); }
};
using Handle = std::unique_ptr<pg_conn, Finish>;

// The client library's message on one line: its lines (and the tab before a hint) joined by a
// blank, the final line feed dropped.
std::string trimmed(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n' || c == '\t' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// `message` with every password of `uri` in it replaced: the client library quotes pieces of a
// URI it cannot parse, and they may be the password.
std::string without_passwords(std::string message, std::string_view uri) {
  auto passwords = server_uri_passwords(uri);
  std::ranges::sort(passwords, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& password : passwords) {
    if (password.empty()) continue;
    for (std::size_t at = message.find(password); at != std::string::npos;
         at = message.find(password, at + 3)) {
      message.replace(at, password.size(), "***");
    }
  }
  return message;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Which of the failures a caller can act on the client library's words name. The server's own
// texts come in English unless it was set to another language; anything not recognised is
// "connection failed", with the words kept beside it.
std::string failure_reason(std::string_view message) {
  if (contains(message, "password authentication failed") ||
      contains(message, "no password supplied") || contains(message, "authentication failed") ||
      contains(message, "no pg_hba.conf entry")) {
    return "authentication failed";
  }
  if (contains(message, "role \"") && contains(message, "\" does not exist")) {
    return "role does not exist";
  }
  if (contains(message, "database \"") && contains(message, "\" does not exist")) {
    return "database does not exist";
  }
  constexpr std::string_view kUnreachable[] = {
      "Connection refused",
      "No such file or directory",
      "could not translate host name",
      "timeout expired",
      "Name or service not known",
      "No route to host",
      "Network is unreachable",
      "Connection timed out",
      "could not connect to server",
      "Temporary failure in name resolution",
  };
  for (const auto part : kUnreachable) {
    if (contains(message, part)) return "server unreachable";
  }
  return "connection failed";
}

const char* field(const PGresult* result, int code) {
  const char* value = result != nullptr ? PQresultErrorField(result, code) : nullptr;
  return value != nullptr ? value : "";
}

// Whether the server ended the session with this error (terminated, shutting down), or the
// error is one of a connection that failed; the client library sees the connection go either
// way, sometimes only on its next read.
bool ends_the_session(const PGresult* result) {
  const std::string_view severity = field(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const std::string_view sqlstate = field(result, PG_DIAG_SQLSTATE);
  // An error the client library made itself carries no SQLSTATE: the server said nothing, so the
  // connection failed under the statement ("server closed the connection unexpectedly"), even
  // where the library has not marked it bad yet.
  const bool said_nothing = sqlstate.empty() && PQresultStatus(result) == PGRES_FATAL_ERROR;
  return severity == "FATAL" || severity == "PANIC" || sqlstate.starts_with("08") || said_nothing;
}

// The server's notices are dropped (the client library would print them on standard error), all
// but the one that ends the session: the FATAL error the server sends before it closes a
// connection that sat idle (terminated, shutting down) reaches the client library as a notice,
// since no query is waiting for it. `ended` points at the connection's flag.
void on_notice(void* ended, const PGresult* notice) {
  if (ends_the_session(notice)) *static_cast<bool*>(ended) = true;
}

// The byte offset in `sql` of its `position`-th character (from 1, as the server counts).
int byte_offset(std::string_view sql, long position) {
  std::size_t at = 0;
  for (long character = 1; character < position && at < sql.size(); ++character) {
    ++at;
    while (at < sql.size() && (static_cast<unsigned char>(sql[at]) & 0xC0) == 0x80) ++at;
  }
  return static_cast<int>(at);
}

}  // namespace

// --- Params -----------------------------------------------------------------------------------

void Params::refresh() {
  pointers_.clear();
  lengths_.clear();
  for (const auto& value : values_) {
    pointers_.push_back(value ? value->c_str() : nullptr);
    lengths_.push_back(value ? static_cast<int>(value->size()) : 0);
  }
}

Params& Params::text(std::string_view value) {
  values_.emplace_back(std::string(value));
  refresh();
  return *this;
}

Params& Params::integer(std::int64_t value) {
  values_.emplace_back(std::to_string(value));
  refresh();
  return *this;
}

Params& Params::null() {
  values_.emplace_back(std::nullopt);
  refresh();
  return *this;
}

Params& Params::integers(std::span<const std::int64_t> values) {
  std::string literal = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) literal += ',';
    literal += std::to_string(values[i]);
  }
  literal += '}';
  values_.emplace_back(std::move(literal));
  refresh();
  return *this;
}

Params& Params::texts(std::span<const std::string> values) {
  // Every element quoted, so that commas, braces, blanks and the word NULL stay text.
  std::string literal = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) literal += ',';
    literal += '"';
    for (const char c : values[i]) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  literal += '}';
  values_.emplace_back(std::move(literal));
  refresh();
  return *this;
}

// --- Result -----------------------------------------------------------------------------------

void Result::Clear::operator()(pg_result* result) const noexcept { PQclear(result); }

Result::Result(pg_result* result) noexcept : result_(result) {}

int Result::rows() const noexcept { return result_ ? PQntuples(result_.get()) : 0; }

bool Result::is_null(int row, int column) const noexcept {
  return PQgetisnull(result_.get(), row, column) != 0;
}

std::string_view Result::text(int row, int column) const noexcept {
  const char* value = PQgetvalue(result_.get(), row, column);
  if (value == nullptr) return {};
  return {value, static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

std::expected<std::int64_t, SpoolError> Result::integer(int row, int column) const {
  const char* name = PQfname(result_.get(), column);
  if (is_null(row, column)) {
    return std::unexpected(ColumnTypeMismatch{column, name != nullptr ? name : "", "NULL"});
  }
  const std::string_view value = text(row, column);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc{} || end != value.data() + value.size()) {
    return std::unexpected(ColumnTypeMismatch{column, name != nullptr ? name : "", "TEXT"});
  }
  return number;
}

std::int64_t Result::changed() const noexcept {
  const char* tuples = PQcmdTuples(result_.get());
  std::int64_t number = 0;
  if (tuples != nullptr)
    std::from_chars(tuples, tuples + std::char_traits<char>::length(tuples), number);
  return number;
}

// --- Connection -------------------------------------------------------------------------------

struct Connection::State {
  std::string uri;     // as given, password and all: kept to connect again, never shown
  std::string server;  // without the password, for errors
  Handle conn;
  std::unordered_map<std::string, std::string> prepared;  // name to its SQL
  // A statement failed as a lost connection does, before the library marked it bad: the
  // connection is not used again (set by statement_error, which only reads otherwise).
  mutable bool broken = false;
  // The server said it ends the session (on_notice), though the connection may not show it yet.
  bool ended = false;
  // Whether a transaction may be open on the session, as the last statement left it; kept when
  // the connection is lost, so that a loss inside a transaction is never covered up by running
  // the rest of it on a new connection.
  bool in_transaction = false;

  // Connects again with the same URI; the prepared statements go with the old session.
  std::expected<void, SpoolError> connect_again();
  // What the first statement of a call does before it is sent: outside a transaction, a session
  // that ended while the connection sat idle is found out without waiting and connected again,
  // so that the caller never sees the loss (nothing was sent, so nothing can be done twice).
  std::expected<void, SpoolError> ready();
  void note_transaction() noexcept {
    if (!is_lost()) in_transaction = PQtransactionStatus(conn.get()) != PQTRANS_IDLE;
  }

  ConnectionFailure failure(std::string reason, std::string_view message) const {
    return ConnectionFailure{server, std::move(reason), without_passwords(trimmed(message), uri)};
  }
  ConnectionFailure lost(std::string_view message) const {
    return failure("connection lost", message);
  }
  bool is_lost() const noexcept {
    return broken || !conn || PQstatus(conn.get()) == CONNECTION_BAD;
  }

  // The error a statement's result holds, or the lost connection behind it.
  SpoolError statement_error(const PGresult* result, std::string_view sql) const {
    const std::string message =
        result != nullptr ? PQresultErrorMessage(result) : (conn ? PQerrorMessage(conn.get()) : "");
    const std::string_view sqlstate = field(result, PG_DIAG_SQLSTATE);
    if (is_lost() || ends_the_session(result)) {
      broken = true;
      return lost(message);
    }
    DatabaseFailure failure;
    failure.sqlstate = sqlstate;
    failure.message = field(result, PG_DIAG_MESSAGE_PRIMARY);
    if (failure.message.empty()) failure.message = without_passwords(trimmed(message), uri);
    if (const std::string_view detail = field(result, PG_DIAG_MESSAGE_DETAIL); !detail.empty()) {
      failure.message.append("; detail: ").append(detail);
    }
    if (const std::string_view hint = field(result, PG_DIAG_MESSAGE_HINT); !hint.empty()) {
      failure.message.append("; hint: ").append(hint);
    }
    failure.sql = sql;
    if (const std::string_view position = field(result, PG_DIAG_STATEMENT_POSITION);
        !position.empty()) {
      long character = 0;
      std::from_chars(position.data(), position.data() + position.size(), character);
      if (character > 0) failure.offset = byte_offset(sql, character);
    }
    return failure;
  }

  // `result` when it is a success, else its error; consumed either way.
  std::expected<Result, SpoolError> checked(PGresult* raw, std::string_view sql) {
    Result result(raw);
    note_transaction();
    const auto status = PQresultStatus(raw);
    if (raw != nullptr && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) return result;
    return std::unexpected(statement_error(raw, sql));
  }
};

Connection::Connection(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

namespace {

// Connects; the URI's own settings win over the defaults, since it comes last and expanded.
// `ended` is the flag the notice receiver sets (on_notice).
std::expected<Handle, ConnectionFailure> connect(const std::string& uri, const std::string& server,
                                                 bool& ended) {
  char* parse_error = nullptr;
  PQconninfoOption* given = PQconninfoParse(uri.c_str(), &parse_error);
  if (given == nullptr) {
    std::string message = parse_error != nullptr ? parse_error : "out of memory";
    PQfreemem(parse_error);
    return std::unexpected(
        ConnectionFailure{server, "connection failed", without_passwords(trimmed(message), uri)});
  }
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const Default& setting : kDefaults) {
    bool set = setting.environment != nullptr && std::getenv(setting.environment) != nullptr;
    for (const PQconninfoOption* option = given; option->keyword != nullptr; ++option) {
      if (option->val != nullptr && std::string_view(option->keyword) == setting.keyword)
        set = true;
    }
    if (set) continue;
    keywords.push_back(setting.keyword);
    values.push_back(setting.value);
  }
  PQconninfoFree(given);
  keywords.push_back("dbname");
  values.push_back(uri.c_str());
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  // Owned before its status is read, so a half-made connection is freed too.
  Handle conn(PQconnectdbParams(keywords.data(), values.data(), 1));
  if (!conn)
    return std::unexpected(ConnectionFailure{server, "connection failed", "out of memory"});
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    const std::string message = trimmed(PQerrorMessage(conn.get()));
    return std::unexpected(
        ConnectionFailure{server, failure_reason(message), without_passwords(message, uri)});
  }
  ended = false;
  PQsetNoticeReceiver(conn.get(), &on_notice, &ended);
  return conn;
}

}  // namespace

std::expected<void, SpoolError> Connection::State::connect_again() {
  conn.reset();
  prepared.clear();
  in_transaction = false;
  broken = false;
  auto made = connect(uri, server, ended);
  if (!made) return std::unexpected(std::move(made.error()));
  conn = std::move(*made);
  return {};
}

std::expected<void, SpoolError> Connection::State::ready() {
  // Inside a transaction its statements go on its session, or fail with it.
  if (in_transaction) return {};
  if (!is_lost()) {
    // Reads what arrived while idle, without waiting, and parses it: the server's FATAL error
    // sets `ended` (on_notice), the end of the stream makes the connection bad.
    if (PQconsumeInput(conn.get()) == 1) (void)PQisBusy(conn.get());
    if (!ended && !is_lost()) return {};
  }
  return connect_again();
}

std::expected<Connection, SpoolError> Connection::open(std::string_view uri) {
  // Only a URI can be told without its password; a key=value string is not taken.
  if (!is_server_uri(uri)) {
    return std::unexpected(
        ConnectionFailure{"", "connection failed", "not a postgresql:// or postgres:// URI"});
  }
  auto state = std::make_unique<State>();
  state->uri = uri;
  state->server = redact_server_uri(uri);
  auto conn = connect(state->uri, state->server, state->ended);
  if (!conn) return std::unexpected(std::move(conn.error()));
  state->conn = std::move(*conn);
  return Connection(std::move(state));
}

pg_conn* Connection::native_handle() const noexcept { return state_->conn.get(); }

const std::string& Connection::server() const noexcept { return state_->server; }

int Connection::socket() const noexcept {
  return state_->is_lost() ? -1 : PQsocket(state_->conn.get());
}

bool Connection::lost() const noexcept { return !state_ || state_->is_lost(); }

int Connection::backend_pid() const noexcept {
  return state_->is_lost() ? 0 : PQbackendPID(state_->conn.get());
}

std::expected<void, SpoolError> Connection::reconnect() { return state_->connect_again(); }

std::expected<void, SpoolError> Connection::reconnect_if_lost() {
  if (!lost()) return {};
  return reconnect();
}

std::expected<Result, SpoolError> Connection::run(const Statement& statement,
                                                  const Params& params) {
  State& state = *state_;
  if (auto ready = state.ready(); !ready) return std::unexpected(std::move(ready.error()));
  if (state.is_lost()) return std::unexpected(state.lost("the connection was lost before"));
  const std::string name(statement.name);
  if (const auto known = state.prepared.find(name); known == state.prepared.end()) {
    std::string sql(statement.sql);
    auto prepared =
        state.checked(PQprepare(state.conn.get(), name.c_str(), sql.c_str(), 0, nullptr), sql);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    state.prepared.emplace(name, std::move(sql));
  } else if (known->second != statement.sql) {
    // Two statements under one name would run each other's SQL.
    return std::unexpected(InvalidArgument{
        "statement", "the name " + name + " is already prepared with other SQL: " + known->second});
  }
  return state.checked(PQexecPrepared(state.conn.get(), name.c_str(), params.size(),
                                      params.values(), params.lengths(), nullptr, 0),
                       statement.sql);
}

std::expected<Result, SpoolError> Connection::execute(std::string_view sql) {
  State& state = *state_;
  if (auto ready = state.ready(); !ready) return std::unexpected(std::move(ready.error()));
  if (state.is_lost()) return std::unexpected(state.lost("the connection was lost before"));
  const std::string text(sql);
  return state.checked(PQexec(state.conn.get(), text.c_str()), sql);
}

std::expected<std::string, SpoolError> Connection::literal(std::string_view text) const {
  // Quoting is the client library's alone (by the session's encoding, which a lost connection
  // still knows): it needs a handle, not a live session.
  if (!state_->conn) return std::unexpected(state_->lost("the connection was lost before"));
  char* quoted = PQescapeLiteral(state_->conn.get(), text.data(), text.size());
  if (quoted == nullptr) {
    return std::unexpected(InvalidArgument{"literal", trimmed(PQerrorMessage(state_->conn.get()))});
  }
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}

// --- write_transaction ------------------------------------------------------------------------

std::expected<void, SpoolError> write_transaction(
    Connection& connection, const std::function<std::expected<void, SpoolError>()>& body,
    std::string_view after_commit) {
  return write_transaction(connection, body,
                           TransactionSteps{.after_commit = after_commit, .commit_sent = {}});
}

namespace {

// A crash of the server (or of one of its processes, which restarts them all) can lose the last
// transactions' ids with their work and hand the same ids out again, so an id's status after one
// may be another transaction's. The server's statistics are reset by every crash and by nothing
// else short of an explicit reset, and anyone may read when: a reset time that moved means the
// answer cannot be trusted.
constexpr std::string_view kCrashMark = "pg_stat_get_bgwriter_stat_reset_time()::text";
const Statement kTransactionStatus{
    "perch_transaction_status",
    "SELECT pg_xact_status($1::xid8), pg_stat_get_bgwriter_stat_reset_time()::text"};

// The connection was lost after COMMIT of transaction `xid` was sent: it committed or not, and
// only the server can tell. Asks it, on a new connection, until `within` is over: the
// transaction shows as in progress until the server process that ran it has ended.
std::expected<void, SpoolError> resolve_commit(Connection& connection, const std::string& xid,
                                               const std::string& crash_mark,
                                               const std::string& lost_message,
                                               std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string last = "the server was not asked";
  auto pause = kFirstPause;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, kLongestPause);
    }
    // The first time always anew: the old connection may not know yet that it is gone.
    if (auto reconnected = attempt == 0 ? connection.reconnect() : connection.reconnect_if_lost();
        !reconnected) {
      last = reconnected.error().describe();
      continue;
    }
    auto status = connection.run(kTransactionStatus, Params().text(xid));
    if (!status) {
      last = status.error().describe();
      continue;
    }
    if (status->rows() != 1 || status->is_null(0, 0)) {
      last = "the server no longer knows the transaction";
      break;
    }
    const std::string_view said = status->text(0, 0);
    if (said == "committed" && status->text(0, 1) != crash_mark) {
      last =
          "the server crashed and recovered since the transaction began, so the id's "
          "status may be another transaction's";
      break;
    }
    if (said == "committed") return {};
    if (said == "aborted") {
      return std::unexpected(ConnectionFailure{
          connection.server(), "connection lost; the write was rolled back", lost_message});
    }
    last = "the server still showed the transaction " + std::string(said);
  }
  DatabaseFailure failure;
  failure.sqlstate = "08006";
  failure.message = "the connection was lost after COMMIT was sent (" + lost_message +
                    "), and what became of transaction " + xid + " is unknown: " + last;
  failure.sql = "COMMIT";
  return std::unexpected(OutcomeUnknown{std::move(failure), {}});
}

}  // namespace

std::expected<void, SpoolError> write_transaction(
    Connection& connection, const std::function<std::expected<void, SpoolError>()>& body,
    const TransactionSteps& steps) {
  Connection::State& state = *connection.state_;
  // Whatever was open on a session that is gone went with it.
  if (state.is_lost()) state.in_transaction = false;
  const auto transaction = [&]() -> std::expected<void, SpoolError> {
    if (auto ready = state.ready(); !ready) return std::unexpected(std::move(ready.error()));
    // A transaction a failed ROLLBACK left open would swallow this one.
    if (PQtransactionStatus(state.conn.get()) != PQTRANS_IDLE) (void)connection.execute("ROLLBACK");
    // The transaction's id comes back with BEGIN, in the same round trip: it is what the server is
    // asked about should the connection be lost under the COMMIT.
    static const std::string kBegin =
        "BEGIN; SELECT pg_current_xact_id(), " + std::string(kCrashMark);
    auto begun = connection.execute(kBegin);
    if (!begun && connection.lost()) {
      // Lost while idle though ready() found nothing yet (the server's last words were still on
      // their way): found out only now, with nothing of this transaction done, so once more on a
      // new connection.
      if (auto again = connection.reconnect(); !again) return std::unexpected(again.error());
      begun = connection.execute(kBegin);
    }
    if (!begun) {
      if (!connection.lost()) (void)connection.execute("ROLLBACK");
      return std::unexpected(std::move(begun.error()));
    }
    const std::string xid(begun->text(0, 0));
    const std::string crash_mark(begun->text(0, 1));
    if (auto done = body(); !done) {
      if (!connection.lost()) (void)connection.execute("ROLLBACK");
      return std::unexpected(std::move(done.error()));
    }
    if (connection.lost())
      return std::unexpected(state.lost("the connection was lost before COMMIT"));

    // COMMIT, then after_commit as its own implicit transaction, in one query.
    std::string commit = "COMMIT";
    if (!steps.after_commit.empty()) commit.append("; ").append(steps.after_commit);
    pg_conn* conn = state.conn.get();
    const bool sent = PQsendQuery(conn, commit.c_str()) == 1;
    if (steps.commit_sent) steps.commit_sent();
    if (!sent && !state.is_lost()) {
      // Refused before anything went out (the library's own state): the transaction is still open.
      const std::string message = trimmed(PQerrorMessage(conn));
      (void)connection.execute("ROLLBACK");
      return std::unexpected(state.failure("connection failed", message));
    }
    Result answer(sent ? PQgetResult(conn) : nullptr);
    const bool lost_under_commit =
        !answer.native_handle() || state.is_lost() || ends_the_session(answer.native_handle());
    std::string lost_message;
    if (lost_under_commit) {
      lost_message = trimmed(answer.native_handle() ? PQresultErrorMessage(answer.native_handle())
                                                    : PQerrorMessage(conn));
    }
    // What after_commit answered does not change the outcome; it is read to leave the connection
    // ready for the next query.
    if (sent) {
      while (PGresult* rest = PQgetResult(conn)) PQclear(rest);
    }
    if (lost_under_commit) {
      return resolve_commit(connection, xid, crash_mark, without_passwords(lost_message, state.uri),
                            steps.resolve_within);
    }
    if (PQresultStatus(answer.native_handle()) != PGRES_COMMAND_OK) {
      // The server refused the COMMIT (a deferred constraint, a serialization failure): it rolled
      // the transaction back and said why.
      return std::unexpected(state.statement_error(answer.native_handle(), "COMMIT"));
    }
    if (std::string_view(PQcmdStatus(answer.native_handle())) != "COMMIT") {
      // A statement of the body failed and the body went on regardless: COMMIT then rolls back.
      DatabaseFailure failure;
      failure.sqlstate = "25P02";
      failure.message = "the transaction was rolled back: a statement in it had failed";
      failure.sql = "COMMIT";
      return std::unexpected(std::move(failure));
    }
    return {};
  };
  auto done = transaction();
  // Every way out ends the transaction, on its session or with it.
  if (state.is_lost()) state.in_transaction = false;
  state.note_transaction();
  return done;
}

SpoolError for_operation(SpoolError error, std::string_view operation) {
  if (const auto* failure = error.get_if<DatabaseFailure>();
      failure != nullptr && failure->sqlstate == "25006") {
    return ReadOnlySpool{std::string(operation),
                         "the server takes no writes (a standby, or read-only transactions)"};
  }
  return error;
}

}  // namespace common::spool::server

// SPDX-License-Identifier: Apache-2.0
// SpoolError: the error value of every spool operation. It holds one kind and exactly what that
// kind needs to be understood; describe() gives a one-line text for logs and reports.
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace common::spool {

// The engine refused a call. Codes are the engine's own; sql and offset are set when a statement
// was refused at prepare time and the engine pointed at the faulty byte. On a server
// (postgresql://), `sqlstate` is the server's five-character error code, `offset` the position
// it pointed at in `sql` (a byte offset, from 0), and the codes are 0. For a failure of the
// file itself (it cannot be opened, read or written, is read-only, full or damaged), `file` is
// the database file's path, and system_errno the operating system's error behind a failed open
// or I/O (0 when the engine kept none); read_only is set when the engine could open the file for
// reading only (a read-only file or file system), which is then the likely cause.
struct DatabaseFailure {
  int primary_code = 0;
  int extended_code = 0;
  std::string message;
  std::string sql;
  std::optional<int> offset;
  int system_errno = 0;
  std::filesystem::path file;
  bool read_only = false;
  std::string sqlstate;  // empty for a spool file
};

// Creating the spool directory failed; `error` is the operating system's error, whole.
struct FileSystemFailure {
  std::error_code error;
  std::filesystem::path path;
};

// The spool file's path is not valid UTF-8, so it cannot be handed to the engine.
struct InvalidPath {
  std::filesystem::path path;
};

// The spool file's path holds a NUL character at `position` (a byte offset).
struct NulInPath {
  std::size_t position = 0;
};

// A column of a result row holds a value of another storage class than the one read.
struct ColumnTypeMismatch {
  int index = 0;
  std::string name;
  std::string storage_class;  // "INTEGER", "REAL", "TEXT", "BLOB" or "NULL"
};

// A text column's bytes are not valid UTF-8.
struct InvalidText {
  int index = 0;
  std::string name;  // the column's name: "from_id", "body"
  std::string fault;
};

// A query that must yield one row yielded none.
struct NoRow {};

// The perch name is not one plain path component, so it could steer where a spool is made.
struct InvalidPerchName {
  std::string name;
  std::string reason;
};

// The engine failed with an I/O error while a write was committing: after the log's frames were
// written, so the write may be in the file after all (the engine can find it when it next
// recovers the log, for instance after another process that had the spool open dies). Neither
// "done" nor "nothing changed" can be told; check before doing it again.
struct OutcomeUnknown {
  DatabaseFailure failure;
  // From drain_one and drain_all (free or on a Spool): the texts the drain selected and marked
  // before its commit failed, in the order it would have returned them. Their marks may hold
  // once the engine recovers its log, and then nothing hands them out again: a caller that
  // wants every message at least once treats them as handed out. Empty for other writes.
  std::vector<std::string> texts;
};

// send_message refused a message whose text form a reader could not tell from another's: a
// from_id holding a line feed, or a body with no sender that starts with the reply marker.
struct AmbiguousMessage {
  int index = 0;     // the column: 1 for from_id, 2 for body
  std::string name;  // "from_id" or "body"
  std::string reason;
};

// The spool file (or its write-ahead log or log index beside it) is something other than a
// regular file: a FIFO, a directory, a device, a socket. It is refused before the engine opens
// it, since opening some of these blocks, and none of them can hold a spool.
struct NotAFile {
  std::filesystem::path file;
  std::string kind;  // "a FIFO", "a directory", "a character device", ...
};

// A Spool opened read-only, or without create_missing, was asked to open a spool that is not
// there: it creates nothing.
struct SpoolMissing {
  std::filesystem::path file;
};

// A write (send, a drain, a take, a mark, a purge) on a Spool opened read-only, or on a server
// that takes no writes (a standby in recovery, or one set to read-only transactions): `reason`
// says which server refused, and is empty for a Spool opened read-only.
struct ReadOnlySpool {
  std::string operation;  // e.g. "drain_one"
  std::string reason{};
};

// The file a Spool opened is no longer the one at its path: removed, or another put there.
// Writes to it would be lost and reads would be stale, so nothing more is done on it.
struct SpoolReplaced {
  std::filesystem::path file;
  std::string reason;  // "was removed", "was replaced by another file"
};

// A call's argument that it cannot act on: a lease or delay that is not positive, a header that
// is too long, not UTF-8 or repeated. Refused before anything is written.
struct InvalidArgument {
  std::string argument;  // e.g. "lease_for", "headers[2].key", "messages[4].body"
  std::string reason;
};

// ack, release or extend given leases that are no longer the caller's. Nothing was changed: the
// call is all or none, and `refused` names each token it could not honour, with why.
struct LeaseRefused {
  struct Entry {
    std::int64_t id = 0;
    std::int64_t lease = 0;
    std::string reason;  // e.g. "was leased again since (lease 3)", "was never leased"
  };
  std::vector<Entry> refused;
};

// The system's limit on watched directories is reached: `dir` cannot be watched for changes. On
// Linux each watched directory takes one of the user's inotify watches; the process's one
// inotify instance counts against the user's instances.
struct WatchLimitReached {
  std::filesystem::path dir;
  std::string limit;        // the setting that holds it, e.g. "fs.inotify.max_user_watches"
  std::int64_t value = -1;  // its value; -1 when it could not be read
};

// A server spool (postgresql://) could not be reached or used: `server` is its URI without any
// password, `reason` what failed ("authentication failed", "database does not exist", "server
// unreachable", "connection lost", ...), `message` the client library's or server's own words.
struct ConnectionFailure {
  std::string server;
  std::string reason;
  std::string message;
};

// The spool's stored layout is of a version this library does not know (made by a newer one):
// nothing is read or written, so it is not damaged.
struct UnsupportedSchema {
  std::int64_t found = 0;
  std::int64_t supported = 0;
  std::string where;  // the table or file holding it
};

class SpoolError {
 public:
  using Detail =
      std::variant<DatabaseFailure, FileSystemFailure, InvalidPath, NulInPath, ColumnTypeMismatch,
                   InvalidText, NoRow, InvalidPerchName, OutcomeUnknown, AmbiguousMessage,
                   SpoolMissing, ReadOnlySpool, SpoolReplaced, NotAFile, InvalidArgument,
                   LeaseRefused, WatchLimitReached, ConnectionFailure, UnsupportedSchema>;

  // Any kind converts to a SpoolError, so operations can return the kind itself.
  template <typename Kind>
  requires std::constructible_from<Detail, Kind&&> SpoolError(Kind&& kind)
      : detail_(std::forward<Kind>(kind)) {}  // NOLINT: implicit by design

  const Detail& detail() const { return detail_; }
  template <typename Kind>
  const Kind* get_if() const {
    return std::get_if<Kind>(&detail_);
  }
  template <typename Kind>
  bool is() const {
    return std::holds_alternative<Kind>(detail_);
  }

  // The kind's name, then what it carries, on one line.
  std::string describe() const;

  // The engine's busy or locked outcome (its codes 5 and 6, with any extended code): another
  // connection held the spool's lock for the whole busy timeout. On a server: a lock or statement
  // timeout, a serialization failure or a deadlock (SQLSTATE 55P03, 57014, 40001, 40P01).
  bool is_busy() const;

 private:
  Detail detail_;
};

// Writes describe(). For fmt, include <perch/common/spool_error_fmt.hpp>.
std::ostream& operator<<(std::ostream& out, const SpoolError& error);

}  // namespace common::spool

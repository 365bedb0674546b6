// SPDX-License-Identifier: Apache-2.0
#include <perch/common/spool_error.hpp>

#include <sqlite3.h>

#include <iterator>
#include <ostream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/platform.hpp"
#include "text/path_text.hpp"

namespace common::spool {
namespace {

// Turns a spool error into one line of readable text and tells whether it came from a lock or a
// timeout. describe() passes the stored alternative to std::visit, which picks the matching call
// operator below; an alternative that none of them accepts stops the build. The stream operator
// prints what describe() returns, so both give the same text. is_busy() never looks at that text:
// it reads the codes in a DatabaseFailure directly, so wording can change without affecting it.
struct Describe {
  // Serves both engines: a non-empty sqlstate selects the SQLSTATE form, an empty one the numeric
  // codes. Every later part is added only if it is present. With codes 5 and 5 and the message
  // "database is locked" alone, the text is "database failure (code 5, extended code 5): database
  // is locked".
  std::string operator()(const DatabaseFailure& e) const {
    std::string text = e.sqlstate.empty()
                           ? fmt::format("database failure (code {}, extended code {})",
                                         e.primary_code, e.extended_code)
                           : fmt::format("database failure (SQLSTATE {})", e.sqlstate);
    auto out = std::back_inserter(text);
    if (!e.message.empty()) fmt::format_to(out, ": {}", e.message);
    if (!e.sql.empty()) {
      // The {:?} format quotes the statement and escapes its line breaks, so SQL written over
      // several lines stays on one. The byte offset is a position in this statement and is printed
      // only along with it.
      fmt::format_to(out, " in statement {:?}", e.sql);
      if (e.offset) fmt::format_to(out, " at byte {}", *e.offset);
    }
    if (e.system_errno != 0) {
      fmt::format_to(out, " ({}, {} {})", platform::engine_error_category().message(e.system_errno),
                     platform::kEngineErrorName, e.system_errno);
    }
    // After a failed open the message already ends with the path.
    if (const std::string file = text::path_display(e.file);
        !file.empty() && !e.message.ends_with(": " + file)) {
      fmt::format_to(out, " on {:?}", file);
    }
    if (e.read_only) fmt::format_to(out, ", which the engine could open only for reading");
    return text;
  }
  std::string operator()(const FileSystemFailure& e) const {
    return fmt::format("file-system failure: {} ({}:{}) at {:?}", e.error.message(),
                       e.error.category().name(), e.error.value(), text::path_display(e.path));
  }
  std::string operator()(const InvalidPath& e) const {
    return fmt::format("invalid path: {:?} is not valid UTF-8", text::path_display(e.path));
  }
  std::string operator()(const NulInPath& e) const {
    return fmt::format("NUL in path at byte {}", e.position);
  }
  std::string operator()(const ColumnTypeMismatch& e) const {
    return fmt::format("column type mismatch: column {} ({}) holds {}", e.index, e.name,
                       e.storage_class);
  }
  std::string operator()(const InvalidText& e) const {
    return fmt::format("invalid text in column {} ({}): {}", e.index, e.name, e.fault);
  }
  std::string operator()(const NoRow&) const { return "no row: the query returned no rows"; }
  std::string operator()(const InvalidPerchName& e) const {
    return fmt::format("invalid perch name {:?}: {}", e.name, e.reason);
  }
  // The wrapped failure is described by calling this same visitor again, so its codes, statement
  // and file follow the warning in their usual form.
  std::string operator()(const OutcomeUnknown& e) const {
    return "outcome unknown: an I/O error while the write was committing, so it may or may not "
           "be in the spool: " +
           (*this)(e.failure);
  }
  std::string operator()(const AmbiguousMessage& e) const {
    return fmt::format("ambiguous message: column {} ({}) {}", e.index, e.name, e.reason);
  }
  std::string operator()(const SpoolMissing& e) const {
    return fmt::format("no spool: {:?} does not exist, and this open creates none",
                       e.file.string());
  }
  // A given reason replaces the standard explanation that the spool was opened read-only. In both
  // forms the text names the operation that was turned down.
  std::string operator()(const ReadOnlySpool& e) const {
    if (!e.reason.empty()) {
      return fmt::format("read-only spool: {} writes, and {}", e.operation, e.reason);
    }
    return fmt::format("read-only spool: {} writes, and this spool was opened read-only",
                       e.operation);
  }
  std::string operator()(const ConnectionFailure& e) const {
    std::string text = fmt::format("connection failure: {} at {:?}", e.reason, e.server);
    if (!e.message.empty()) fmt::format_to(std::back_inserter(text), ": {}", e.message);
    return text;
  }
  std::string operator()(const UnsupportedSchema& e) const {
    return fmt::format(
        "unsupported schema: {} holds version {}, and this library knows up to version {}; use a "
        "newer perch-core",
        e.where, e.found, e.supported);
  }
  std::string operator()(const NotAFile& e) const {
    return fmt::format("not a spool file: {:?} is {}, not a regular file, and is not opened",
                       text::path_display(e.file), e.kind);
  }
  std::string operator()(const InvalidArgument& e) const {
    return fmt::format("invalid argument: {} {}", e.argument, e.reason);
  }
  std::string operator()(const LeaseRefused& e) const {
    std::string text = "lease refused, and nothing was changed:";
    // The first entry follows the colon after a space and later ones follow "; ". Refused messages
    // 4 and 7 thus read "changed: message 4 (...) ...; message 7 (...) ...".
    const char* separator = " ";
    for (const auto& entry : e.refused) {
      fmt::format_to(std::back_inserter(text), "{}message {} (lease {}) {}", separator, entry.id,
                     entry.lease, entry.reason);
      separator = "; ";
    }
    return text;
  }
  std::string operator()(const WatchLimitReached& e) const {
    // A negative value stands for a limit whose size is not known, and then the brackets are left
    // out too. A value of 8192 adds " (8192)" after the limit's name.
    const std::string value = e.value < 0 ? std::string() : fmt::format(" ({})", e.value);
    return fmt::format(
        "watch limit reached: cannot watch {:?} for changes: the system's limit {}{} is reached; "
        "raise it, or watch fewer perches",
        text::path_display(e.dir), e.limit, value);
  }
  std::string operator()(const SpoolReplaced& e) const {
    return fmt::format("spool replaced: {:?} {} since it was opened; open it again",
                       e.file.string(), e.reason);
  }
};

}  // namespace

std::string SpoolError::describe() const { return std::visit(Describe{}, detail_); }

// Only a plain DatabaseFailure can be busy. An OutcomeUnknown gives false whatever failure it
// wraps, because its write may already be in the spool.
bool SpoolError::is_busy() const {
  const auto* failure = get_if<DatabaseFailure>();
  if (failure == nullptr) return false;
  if (!failure->sqlstate.empty()) {
    const std::string_view state = failure->sqlstate;
    // In PostgreSQL these mean a lock that was not available, a cancelled statement, a
    // serialization failure and a deadlock. A statement timeout arrives as 57014, but so does a
    // cancel request.
    return state == "55P03" || state == "57014" || state == "40001" || state == "40P01";
  }
  // Comparing the primary code covers the extended variants as well: SQLITE_BUSY_SNAPSHOT is 517,
  // whose low byte is 5, SQLITE_BUSY.
  return failure->primary_code == SQLITE_BUSY || failure->primary_code == SQLITE_LOCKED;
}

std::ostream& operator<<(std::ostream& out, const SpoolError& error) {
  return out << error.describe();
}

}  // namespace common::spool

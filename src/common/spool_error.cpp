#include <perch/common/spool_error.hpp>

#include <fmt/format.h>

namespace common::spool {
namespace {

struct Describe {
  std::string operator()(const DatabaseFailure& e) const {
    std::string text = fmt::format("database failure (code {}, extended code {})", e.primary_code,
                                   e.extended_code);
    if (!e.message.empty()) fmt::format_to(std::back_inserter(text), ": {}", e.message);
    if (!e.sql.empty()) {
      fmt::format_to(std::back_inserter(text), " in statement {:?}", e.sql);
      if (e.offset) fmt::format_to(std::back_inserter(text), " at byte {}", *e.offset);
    }
    return text;
  }
  std::string operator()(const FileSystemFailure& e) const {
    return fmt::format("file-system failure: {} ({}:{}) at {:?}", e.error.message(),
                       e.error.category().name(), e.error.value(), e.path.string());
  }
  std::string operator()(const InvalidPath& e) const {
    return fmt::format("invalid path: {:?} is not valid UTF-8", e.path.string());
  }
  std::string operator()(const NulInPath& e) const {
    return fmt::format("NUL in path at byte {}", e.position);
  }
  std::string operator()(const ColumnTypeMismatch& e) const {
    return fmt::format("column type mismatch: column {} ({}) holds {}", e.index, e.name,
                       e.storage_class);
  }
  std::string operator()(const InvalidText& e) const {
    return fmt::format("invalid text in column {}: {}", e.index, e.fault);
  }
  std::string operator()(const NoRow&) const { return "no row: the query returned no rows"; }
  std::string operator()(const InvalidPerchName& e) const {
    return fmt::format("invalid perch name {:?}: {}", e.name, e.reason);
  }
};

}  // namespace

std::string SpoolError::describe() const { return std::visit(Describe{}, detail_); }

}  // namespace common::spool

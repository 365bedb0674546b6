// SPDX-License-Identifier: Apache-2.0
#include "common/server/perches.hpp"

#include "common/error_macros.hpp"
#include "common/server/schema.hpp"

namespace common::spool::server {
namespace {

// The server's code for a table that is not there: no spool was ever made on this database.
constexpr std::string_view kUndefinedTable = "42P01";

constexpr Statement kSchemaVersion{"perch_list_schema_version",
                                   "SELECT max(version) FROM perch_schema"};
// Byte order, whatever the database's collation, as a directory's listing is sorted.
constexpr Statement kSelectPerches{"perch_list_perches",
                                   "SELECT perch FROM perch_perches ORDER BY perch COLLATE \"C\""};

bool no_tables(const SpoolError& error) {
  const auto* failure = error.get_if<DatabaseFailure>();
  return failure != nullptr && failure->sqlstate == kUndefinedTable;
}

}  // namespace

std::expected<std::vector<std::string>, SpoolError> list_perches(Connection& connection) {
  auto version = connection.run(kSchemaVersion);
  if (!version) {
    if (no_tables(version.error())) return std::vector<std::string>{};
    return std::unexpected(std::move(version).error());
  }
  if (version->rows() == 1 && !version->is_null(0, 0)) {
    SPOOL_ASSIGN_OR_RETURN(const std::int64_t found, version->integer(0, 0));
    if (found > schema::kVersion) {
      return std::unexpected(
          SpoolError(UnsupportedSchema{found, schema::kVersion, "perch_schema"}));
    }
  }
  auto rows = connection.run(kSelectPerches);
  if (!rows) {
    if (no_tables(rows.error())) return std::vector<std::string>{};
    return std::unexpected(std::move(rows).error());
  }
  std::vector<std::string> perches;
  perches.reserve(static_cast<std::size_t>(rows->rows()));
  for (int row = 0; row < rows->rows(); ++row) perches.emplace_back(rows->text(row, 0));
  return perches;
}

std::expected<std::vector<std::string>, SpoolError> list_perches(std::string_view uri) {
  SPOOL_ASSIGN_OR_RETURN(auto connection, Connection::open(uri));
  return list_perches(connection);
}

}  // namespace common::spool::server

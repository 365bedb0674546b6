// SPDX-License-Identifier: Apache-2.0
#include "common/spool_fixture.hpp"

#include <expected>
#include <filesystem>
#include <system_error>

#include <perch/common/clock.hpp>
#include "common/sqlite.hpp"
#include "common/statements.hpp"
#include "harness/assert.hpp"

namespace common::spool::tests {

namespace {

// Prepares the ground for a spool check: a temporary root with the perch's directory in it, and
// message rows written straight through SQL. Setup comes first, then the check opens the spool,
// and only then can rows be inserted, since the insert needs the table. Failures travel as
// expected values that PERCH_TRY turns into a stopped check.
std::expected<void, std::error_code> make_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

TestPerch setup_test_perch() {
  TestPerch fixture{PERCH_TRY(TempDir::create()), "test-perch"};
  // The directory is named after fixture.perch, the same name that checks pass to the spool
  // functions.
  PERCH_TRY(make_directories(fixture.dir.path() / fixture.perch));
  return fixture;
}

void insert_test_message(Connection& connection, std::string_view from_id, std::string_view body) {
  const std::int64_t now = now_secs();
  auto insert = PERCH_TRY(sqlite::Statement::prepare(connection, statements::kInsertMessage));
  PERCH_TRY(insert.bind(1, from_id));
  PERCH_TRY(insert.bind(2, body));
  PERCH_TRY(insert.bind(3, now));
  PERCH_TRY(insert.bind(4, std::int64_t{0}));
  PERCH_TRY(insert.run());
}

}  // namespace common::spool::tests

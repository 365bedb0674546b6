#include "common/spool_fixture.hpp"

#include <stdlib.h>

#include <cerrno>

#include <perch/common/clock.hpp>
#include "common/sqlite.hpp"
#include "common/statements.hpp"
#include "harness/assert.hpp"

namespace common::spool::tests {

std::expected<TempDir, std::error_code> TempDir::create() {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  std::string name = (base / ".tmpXXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return TempDir(std::filesystem::path(name));
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;  // a removal failure is not reported
  std::filesystem::remove_all(path_, ignored);
}

namespace {

std::expected<void, std::error_code> make_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

TestPerch setup_test_perch() {
  TestPerch fixture{PERCH_TRY(TempDir::create()), "test-perch"};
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

// What the spool's self-checks share: a private spool root per check, and a direct insert.
// These stop the calling check (harness assertions) instead of returning errors.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <perch/common/connection.hpp>

namespace common::spool::tests {

// A new, uniquely named directory directly under the system temporary directory (".tmp" and six
// random characters), removed with everything in it when its owner goes away.
class TempDir {
 public:
  [[nodiscard]] static std::expected<TempDir, std::error_code> create();

  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

struct TestPerch {
  TempDir dir;        // the check's spool root
  std::string perch;  // "test-perch", whose spool directory already exists
};

// A fresh spool root holding the directory "test-perch".
TestPerch setup_test_perch();

// Writes one pending message that never expires, created now, on the check's connection.
void insert_test_message(Connection& connection, std::string_view from_id, std::string_view body);

}  // namespace common::spool::tests

// SPDX-License-Identifier: Apache-2.0
// The one owner of a scratch directory for the self-checks, the tests, the benchmarks and the
// fuzz targets: a fresh, uniquely named directory, removed with everything in it when its owner
// goes away. Not part of the library.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace scratch {

class TempDir {
 public:
  // Creates PARENT/PREFIX followed by six random characters, exclusively and with mode 0700
  // (mkdtemp), so nothing planted at that name is ever reused. An empty parent is the system
  // temporary directory ($TMPDIR, else /tmp). The prefix must not hold '/' (invalid_argument).
  [[nodiscard]] static std::expected<TempDir, std::error_code> create(
      std::string_view prefix = ".tmp", const std::filesystem::path& parent = {});

  // For tests, where a throw fails the test: create("perch-test-") under the system temporary
  // directory, throwing std::system_error with the platform's error when that fails.
  TempDir();

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;  // removes the directory this one owned
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();  // a failure to remove is not reported

  // The directory; empty once moved from.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& part) const {
    return path_ / part;
  }

 private:
  explicit TempDir(std::filesystem::path path) noexcept : path_(std::move(path)) {}
  void remove() noexcept;

  std::filesystem::path path_;
};

}  // namespace scratch

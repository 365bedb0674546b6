// SPDX-License-Identifier: Apache-2.0
// The one owner of a scratch directory for the self-checks, the tests, the benchmarks and the
// fuzz targets: a fresh, uniquely named directory, removed with everything in it when its owner
// goes away. Not part of the library.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace scratch {

// Why no scratch directory was made, and where it was to be: enough for a person to fix the
// place (a TMPDIR that names a missing directory, a file, one they may not write).
struct ScratchError {
  std::error_code code;
  std::filesystem::path parent;  // the directory it was to be made in
  // How that directory was chosen when the caller gave none: "from TMPDIR", "TMPDIR is not
  // set". Empty when the caller gave it.
  std::string origin;
  bool bad_prefix = false;  // the caller's prefix held a separator; nothing was tried

  // "cannot make a scratch directory in /nope (from TMPDIR)"
  [[nodiscard]] std::string context() const;
  // The context, then what the system said: "...: No such file or directory".
  [[nodiscard]] std::string describe() const;
  // The place it was to be made in failed, not the caller's request: a check that stops on it
  // could not run here, which is an error of where it runs rather than a failure of the check.
  [[nodiscard]] bool from_environment() const noexcept { return !bad_prefix; }
};

class TempDir {
 public:
  // Creates PARENT/PREFIX followed by six random characters, exclusively and with mode 0700
  // (mkdtemp), so nothing planted at that name is ever reused. An empty parent is the system
  // temporary directory: $TMPDIR, else /tmp, an empty TMPDIR counting as unset (on Windows TMP,
  // else TEMP, else the system's). The prefix must not hold a separator (bad_prefix).
  [[nodiscard]] static std::expected<TempDir, ScratchError> create(
      std::string_view prefix = ".tmp", const std::filesystem::path& parent = {});

  // For tests, where a throw fails the test: create("perch-test-") under the system temporary
  // directory, throwing std::system_error with the platform's error and ScratchError's context
  // when that fails.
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

// SPDX-License-Identifier: Apache-2.0
#include "scratch/temp_dir.hpp"

#include "scratch/private_directory.hpp"

#include <string>
#include <utility>

namespace scratch {

std::expected<TempDir, std::error_code> TempDir::create(std::string_view prefix,
                                                        const std::filesystem::path& parent) {
  if (prefix.find('/') != std::string_view::npos ||
      prefix.find(static_cast<char>(std::filesystem::path::preferred_separator)) !=
          std::string_view::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::filesystem::path base = parent;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec);
  }
  auto made = make_private_directory(base, prefix);
  if (!made) return std::unexpected(made.error());
  return TempDir(std::move(*made));
}

TempDir::TempDir() {
  auto created = create("perch-test-");
  if (!created) {
    throw std::system_error(created.error(), "cannot create a temporary directory for the test");
  }
  *this = std::move(*created);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace scratch

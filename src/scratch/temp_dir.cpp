// SPDX-License-Identifier: Apache-2.0
#include "scratch/temp_dir.hpp"

#include <string>
#include <utility>

#include "scratch/private_directory.hpp"
#include "text/path_text.hpp"

namespace scratch {

std::string ScratchError::context() const {
  if (bad_prefix) return "cannot make a scratch directory: its prefix holds a path separator";
  std::string text = parent.empty()
                         ? std::string(
                               "cannot make a scratch directory: the system names no "
                               "temporary directory")
                         : "cannot make a scratch directory in " + text::path_display(parent);
  if (!origin.empty()) text += " (" + origin + ")";
  return text;
}

std::string ScratchError::describe() const { return context() + ": " + code.message(); }

std::expected<TempDir, ScratchError> TempDir::create(std::string_view prefix,
                                                     const std::filesystem::path& parent) {
  if (prefix.find('/') != std::string_view::npos ||
      prefix.find(static_cast<char>(std::filesystem::path::preferred_separator)) !=
          std::string_view::npos) {
    return std::unexpected(ScratchError{.code = std::make_error_code(std::errc::invalid_argument),
                                        .parent = parent,
                                        .origin = {},
                                        .bad_prefix = true});
  }
  SystemTemp base{parent, {}};
  if (base.path.empty()) base = system_temp_directory();
  // Never the working directory in place of a temporary directory that could not be found.
  if (base.path.empty()) {
    return std::unexpected(
        ScratchError{.code = std::make_error_code(std::errc::no_such_file_or_directory),
                     .parent = std::move(base.path),
                     .origin = std::move(base.origin)});
  }
  auto made = make_private_directory(base.path, prefix);
  if (!made) {
    return std::unexpected(ScratchError{
        .code = made.error(), .parent = std::move(base.path), .origin = std::move(base.origin)});
  }
  return TempDir(std::move(*made));
}

TempDir::TempDir() {
  auto created = create("perch-test-");
  if (!created) throw std::system_error(created.error().code, created.error().context());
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

// SPDX-License-Identifier: Apache-2.0
#include "scratch/private_directory.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>

namespace scratch {

// mkdtemp: exclusive, mode 0700.
std::expected<std::filesystem::path, std::error_code> make_private_directory(
    const std::filesystem::path& base, std::string_view prefix) {
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::filesystem::path(std::move(pattern));
}

}  // namespace scratch

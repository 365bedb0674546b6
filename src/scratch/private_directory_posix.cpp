// SPDX-License-Identifier: Apache-2.0
#include "scratch/private_directory.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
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

// An empty TMPDIR is unset, as the shell's tools read it; an empty path would otherwise put
// the directory in the working directory, or fail with a message that names nothing.
SystemTemp system_temp_directory() {
  const char* value = std::getenv("TMPDIR");
  if (value == nullptr) return {"/tmp", "TMPDIR is not set"};
  if (*value == '\0') return {"/tmp", "TMPDIR is empty"};
  return {value, "from TMPDIR"};
}

}  // namespace scratch

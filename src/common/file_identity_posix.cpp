// SPDX-License-Identifier: Apache-2.0
#include "common/file_identity.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace common::spool {

// Asks stat what the path leads to, through links, and returns its device and inode, or the errno
// of the failed call as a generic error.
std::expected<FileIdentity, std::error_code> identity_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace common::spool

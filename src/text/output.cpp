// SPDX-License-Identifier: Apache-2.0
#include "text/output.hpp"

#include <cerrno>
#include <cstddef>

#include "text/console.hpp"

namespace text {

bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const std::ptrdiff_t n = write_some(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // no progress and no reason given: still a failed write
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace text

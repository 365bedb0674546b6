// SPDX-License-Identifier: Apache-2.0
// The listener's wait on POSIX: one poll on the wakes and the listening socket.
#include <poll.h>

#include <array>
#include <cerrno>

#include "common/server/listener.hpp"

namespace common::spool::server {

std::expected<Polled, std::error_code> poll_listener(int socket, Wake wake, Wake signal,
                                                     std::chrono::milliseconds timeout) {
  std::array<pollfd, 3> fds{pollfd{wake, POLLIN, 0}, pollfd{signal, POLLIN, 0},
                            pollfd{socket, POLLIN, 0}};
  const int ready = ::poll(fds.data(), fds.size(), poll_ms(timeout));
  // Interrupted: nothing seen, and the caller goes round again.
  if (ready < 0 && errno == EINTR) return Polled{};
  if (ready < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (((fds[0].revents | fds[1].revents) & POLLNVAL) != 0) {
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  }
  return Polled{.woken = fds[0].revents != 0,
                .signalled = fds[1].revents != 0,
                .readable = fds[2].revents != 0};
}

}  // namespace common::spool::server

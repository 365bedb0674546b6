// SPDX-License-Identifier: Apache-2.0
// The change watch where the system gives no file events the build knows of: there is none, and
// the Spool asks the engine's change counter at its poll interval instead.
#include "common/change_watch.hpp"

#include <utility>

namespace common::spool {

ChangeWatch::ChangeWatch(int fd, std::string file_name) noexcept
    : fd_(fd), file_name_(std::move(file_name)) {}
ChangeWatch::ChangeWatch(ChangeWatch&& other) noexcept = default;
ChangeWatch& ChangeWatch::operator=(ChangeWatch&& other) noexcept = default;
ChangeWatch::~ChangeWatch() = default;

std::expected<ChangeWatch, std::error_code> ChangeWatch::open(const std::filesystem::path&,
                                                              std::string_view) {
  return std::unexpected(std::make_error_code(std::errc::not_supported));
}

std::expected<bool, std::error_code> ChangeWatch::arm() { return false; }

std::expected<WaitOutcome, std::error_code> ChangeWatch::wait(std::chrono::milliseconds timeout,
                                                              Wake wake_fd) {
  return wait_for_wake(wake_fd, timeout);
}

}  // namespace common::spool

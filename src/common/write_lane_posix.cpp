// SPDX-License-Identifier: Apache-2.0
#include "common/write_lane.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace common::spool {

WriteLane::WriteLane(std::filesystem::path dir) noexcept : dir_(std::move(dir)) {}

void WriteLane::join() noexcept {
  if (joined_) return;
  joined_ = true;
  fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

WriteLane::~WriteLane() {
  // The directory holds no record lock of the engine, so this close drops none.
  if (fd_ >= 0) ::close(fd_);
}

bool WriteLane::taken_by_another() const noexcept {
  if (fd_ < 0 || held_) return false;
  if (::flock(fd_, LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  (void)::flock(fd_, LOCK_UN);
  return false;
}

bool WriteLane::claim() noexcept {
  join();
  if (fd_ < 0) return false;
  if (!held_ && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) held_ = true;
  return held_;
}

void WriteLane::release() noexcept {
  if (!held_) return;
  (void)::flock(fd_, LOCK_UN);
  held_ = false;
}

}  // namespace common::spool

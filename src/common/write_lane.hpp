// SPDX-License-Identifier: Apache-2.0
// Who writes next, among this library's connections to one spool. The engine's write lock is
// tried, never queued for: the connection that just let it go takes it again at once, while the
// others sleep between their tries, so on a slow disk one of them can wait out its whole busy
// timeout behind others that came later. A connection that has waited a while claims the lane,
// an exclusive flock on the spool's directory (a file the engine never locks, so closing its
// descriptor drops none of the engine's record locks), and every other connection of the library
// lets it go first before it tries the write lock itself. Where the system has no flock
// (Windows), there is no lane and every connection tries as before.
#pragma once

#include <filesystem>

namespace common::spool {

class WriteLane {
 public:
  // A lane on the directory `dir`, opened by join(); none when it cannot be opened.
  explicit WriteLane(std::filesystem::path dir) noexcept;
  WriteLane(const WriteLane&) = delete;
  WriteLane& operator=(const WriteLane&) = delete;
  ~WriteLane();

  // Whether another connection holds the lane now: one that waited long is due first.
  [[nodiscard]] bool taken_by_another() const noexcept;
  // From now on this connection takes part (it writes): one descriptor of the directory.
  void join() noexcept;
  // Claims the lane without waiting; whether this connection holds it now.
  bool claim() noexcept;
  // Lets the lane go when this connection holds it.
  void release() noexcept;

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
  bool joined_ = false;
  bool held_ = false;
};

}  // namespace common::spool

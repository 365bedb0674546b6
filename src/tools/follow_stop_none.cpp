// SPDX-License-Identifier: Apache-2.0
// Where neither Linux's signal descriptor nor Windows's console control handler is at hand, a
// follow cannot be ended between takes; it is refused rather than left to be killed half-way
// through one.
#include "tools/follow_stop.hpp"

#include <utility>

namespace tools {

struct FollowStop::State {};

FollowStop::FollowStop(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
FollowStop::FollowStop(FollowStop&& other) noexcept = default;
FollowStop::~FollowStop() = default;

std::expected<FollowStop, std::string> FollowStop::open() {
  return std::unexpected(std::string("--follow is available on Linux and Windows only"));
}

FollowStop::Reason FollowStop::reason() const { return Reason::signal; }

std::expected<bool, common::spool::SpoolError> FollowStop::wait(common::spool::Spool&) const {
  return false;
}

std::expected<std::vector<common::spool::ReadyPerch>, common::spool::SpoolError> FollowStop::wait(
    common::spool::Watcher&) const {
  return {};
}

}  // namespace tools

// SPDX-License-Identifier: Apache-2.0
// Windows has no flock: there is no lane, and every connection tries the write lock as it comes.
#include "common/write_lane.hpp"

namespace common::spool {

WriteLane::WriteLane(std::filesystem::path) noexcept {}
void WriteLane::join() noexcept {}
WriteLane::~WriteLane() = default;
bool WriteLane::taken_by_another() const noexcept { return false; }
bool WriteLane::claim() noexcept { return false; }
void WriteLane::release() noexcept {}

}  // namespace common::spool

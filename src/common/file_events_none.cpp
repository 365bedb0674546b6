// SPDX-License-Identifier: Apache-2.0
// The process's file events where the system gives none the build knows of: every subscription
// is refused, and those who wait ask the engine's change counter instead.
#include "common/file_events.hpp"

#include <system_error>
#include <utility>

namespace common::spool {

struct DirectorySubscription::Entry {};

DirectorySubscription::DirectorySubscription(std::shared_ptr<Entry> entry) noexcept
    : entry_(std::move(entry)) {}
DirectorySubscription::DirectorySubscription(DirectorySubscription&&) noexcept = default;
DirectorySubscription& DirectorySubscription::operator=(DirectorySubscription&&) noexcept = default;
DirectorySubscription::~DirectorySubscription() = default;
void DirectorySubscription::tell_queued() const {}

std::expected<DirectorySubscription, SpoolError> watch_directory(const std::filesystem::path& dir,
                                                                 DirectoryCallback) {
  return std::unexpected(
      SpoolError(FileSystemFailure{std::make_error_code(std::errc::not_supported), dir}));
}

}  // namespace common::spool

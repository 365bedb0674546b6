// SPDX-License-Identifier: Apache-2.0
// The write-lock probe where the system gives no way to ask without taking a lock: it cannot tell,
// and the waiting reader falls back on asking the change counter for a while.
#include "common/write_lock.hpp"

#include <utility>

namespace common::spool {

WriteLockProbe::WriteLockProbe(std::filesystem::path spool_file) : index_(std::move(spool_file)) {}
WriteLockProbe::WriteLockProbe(WriteLockProbe&&) noexcept = default;
WriteLockProbe& WriteLockProbe::operator=(WriteLockProbe&&) noexcept = default;
WriteLockProbe::~WriteLockProbe() = default;

WriterSeen WriteLockProbe::ask() { return {}; }

}  // namespace common::spool

// SPDX-License-Identifier: Apache-2.0
#include "tools/lock_holder.hpp"

#include "common/write_lock.hpp"

namespace tools {

std::optional<std::int64_t> write_lock_holder(const std::filesystem::path& spool_file) {
  common::spool::WriteLockProbe probe(spool_file);
  const auto seen = probe.ask();
  if (seen.writer != common::spool::Writer::writing || seen.holder <= 0) return std::nullopt;
  return seen.holder;
}

}  // namespace tools

// SPDX-License-Identifier: Apache-2.0
// Windows keeps no owner of a byte-range lock that another process may ask for.
#include "tools/lock_holder.hpp"

namespace tools {

std::optional<std::int64_t> write_lock_holder(const std::filesystem::path&) { return std::nullopt; }

}  // namespace tools

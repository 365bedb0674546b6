// SPDX-License-Identifier: Apache-2.0
// Windows: a file the engine makes gives its owner no rights over a spool that the permissions
// of the spool's directory did not give already, and another process's open file cannot be
// removed; the look's files are left to the engine.
#include "common/look_files.hpp"

namespace common::spool {

LookCompanions companions_before_look(const std::filesystem::path& spool_file) {
  return LookCompanions{spool_file, false, false};
}

void remove_look_companions(const LookCompanions&) noexcept {}

void clear_unwritable_companions(const std::filesystem::path&) noexcept {}

}  // namespace common::spool

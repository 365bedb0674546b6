// SPDX-License-Identifier: Apache-2.0
#include <perch/common/perch_name.hpp>

#include <string>

#include "common/platform.hpp"
#include "common/windows_names.hpp"

namespace common::spool {

std::expected<void, SpoolError> check_perch_name(std::string_view perch) {
  const auto refuse = [&](const char* reason) {
    return std::unexpected(SpoolError(InvalidPerchName{std::string(perch), reason}));
  };
  if (perch.empty()) return refuse("the name is empty");
  if (perch == "." || perch == "..") return refuse("the name is a relative directory reference");
  if (perch.find('/') != std::string_view::npos || perch.find('\\') != std::string_view::npos) {
    return refuse("the name holds a path separator");
  }
  if (perch.find('\0') != std::string_view::npos) return refuse("the name holds a NUL character");
  if constexpr (platform::kWindowsFileNames) {
    if (const char* fault = windows_name_fault(perch)) return refuse(fault);
  }
  return {};
}

}  // namespace common::spool

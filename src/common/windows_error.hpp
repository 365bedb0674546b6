// SPDX-License-Identifier: Apache-2.0
// A Windows error as the library reports it: the two that have a portable name (a missing file
// or directory, access denied) as that, every other as the system's own code.
#pragma once

#include <windows.h>

#include <system_error>

namespace common::spool {

inline std::error_code windows_error(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
      return std::make_error_code(std::errc::permission_denied);
    default:
      return {static_cast<int>(error), std::system_category()};
  }
}

}  // namespace common::spool

// SPDX-License-Identifier: Apache-2.0
// Windows has no inode: a file is its volume's serial number and its index on that volume, read
// from a handle that asks for no access (so a spool the engine holds open is no obstacle), with
// FILE_FLAG_BACKUP_SEMANTICS so a directory where the file should be opens too and is told apart.
#include "common/file_identity.hpp"

#include <windows.h>

#include "common/windows_error.hpp"

namespace common::spool {

namespace {

std::error_code last_error() { return windows_error(::GetLastError()); }

}  // namespace

std::expected<FileIdentity, std::error_code> identity_of(const std::filesystem::path& path) {
  const HANDLE file =
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  const bool read = ::GetFileInformationByHandle(file, &info) != 0;
  const std::error_code error = read ? std::error_code() : last_error();
  ::CloseHandle(file);
  if (!read) return std::unexpected(error);
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace common::spool

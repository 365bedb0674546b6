// SPDX-License-Identifier: Apache-2.0
// The write-lock probe on Windows: the engine's record locks there are the system's byte-range
// locks on the index, which cannot be asked about without taking one. The write lock's slot is
// taken shared without waiting and given back at once: refused means a writer holds it.
#include "common/write_lock.hpp"

#include <windows.h>

namespace common::spool {

WriterSeen WriteLockProbe::ask() {
  // Opened for each question and closed after it, so that no handle of ours keeps the index
  // from being removed by the engine when the spool's last connection closes.
  const HANDLE index = ::CreateFileW(index_.wstring().c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (index == INVALID_HANDLE_VALUE) return {};
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kWriteLockByte);
  WriterSeen answer;
  if (::LockFileEx(index, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0) {
    ::UnlockFileEx(index, 0, 1, 0, &at);
    answer.writer = Writer::none;
  } else if (::GetLastError() == ERROR_LOCK_VIOLATION) {
    answer.writer = Writer::writing;
  }
  ::CloseHandle(index);
  return answer;
}

}  // namespace common::spool

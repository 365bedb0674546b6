// SPDX-License-Identifier: Apache-2.0
// The three things harness-awkward asks of the system, in each system's form.
#pragma once

#include <cstdlib>
#include <string_view>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace awkward::tests {

// Writes past every stream buffer, straight to the descriptor.
inline void write_raw(int fd, std::string_view text) {
#if defined(_WIN32)
  const int wrote = ::_write(fd, text.data(), static_cast<unsigned>(text.size()));
#else
  const ssize_t wrote = ::write(fd, text.data(), text.size());
#endif
  if (wrote < 0 || static_cast<std::size_t>(wrote) != text.size()) std::abort();
}

[[noreturn]] inline void wait_forever() {
  for (;;) {
#if defined(_WIN32)
    ::Sleep(INFINITE);
#else
    ::pause();
#endif
  }
}

// A page that faults on every access.
inline void* inaccessible_page() {
#if defined(_WIN32)
  void* page = ::VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
  if (page == nullptr) std::abort();
#else
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::abort();
#endif
  return page;
}

}  // namespace awkward::tests

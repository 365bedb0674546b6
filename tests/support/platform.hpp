// SPDX-License-Identifier: Apache-2.0
// What the tests do differently on Windows, in one place: the variable that names the temporary
// directory, changing the environment, and paths as UTF-8 text.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace perch_test {

#if defined(_WIN32)
inline constexpr bool kWindows = true;
// GetTempPathW, and so std::filesystem::temp_directory_path, reads TMP first.
inline constexpr const char* kTempDirVariable = "TMP";
#else
inline constexpr bool kWindows = false;
inline constexpr const char* kTempDirVariable = "TMPDIR";
#endif

inline void set_env(const char* name, const std::string& value) {
#if defined(_WIN32)
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#if defined(_WIN32)
  ::_putenv_s(name, "");  // an empty value removes the variable
#else
  ::unsetenv(name);
#endif
}

// Why a test, or one case of it, cannot run on Windows: each names the missing facility.
inline constexpr const char* kNoLinksOnWindows =
    "symbolic links: MinGW's std::filesystem cannot make them, and under Wine 8 "
    "CreateSymbolicLinkW reports success and makes none";
inline constexpr const char* kNoFullDeviceOnWindows =
    "Windows has no /dev/full, a device whose every write fails with ENOSPC";
inline constexpr const char* kNoFileSizeLimitOnWindows =
    "Windows has no file-size limit (RLIMIT_FSIZE, ulimit -f)";
inline constexpr const char* kNoFaketimeOnWindows =
    "libfaketime is an LD_PRELOAD library for Linux programs";
inline constexpr const char* kNoPermissionBitsOnWindows =
    "POSIX permission bits do not restrict access on Windows (its ACLs do)";
inline constexpr const char* kNoOtherUserOnWindows =
    "running a child as another user needs setuid/setgid, which Windows lacks";
inline constexpr const char* kNoMountsOnWindows =
    "mount namespaces, tmpfs and bind mounts are Linux's";
inline constexpr const char* kNoStraceOnWindows = "strace's fault injection is Linux's";
// The removal leaves a watched directory pending deletion, still there, and raises no event.
inline constexpr const char* kNoRemovalUnderAWatchOnWindows =
    "Windows deletes a directory only when its last handle closes, and the watch holds one";

inline constexpr const char* kNoBytesInArgumentsOnWindows =
    "a Windows command line is UTF-16, so an argument that is not UTF-8 cannot be passed";

// What a program wrote to a text-mode stream, as it reads on POSIX: on Windows each line feed
// arrives as "\r\n" (the examples write to std::cout as any program does; our executables
// switch their streams to binary).
inline std::string text_mode_output(std::string out) {
  if (!kWindows) return out;
  std::string plain;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) plain += out[i];
  }
  return plain;
}

inline long process_id() {
#if defined(_WIN32)
  return ::_getpid();
#else
  return static_cast<long>(::getpid());
#endif
}

// The path named by UTF-8 text (on POSIX, by the bytes as they are).
inline std::filesystem::path utf8_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The path as UTF-8 (on POSIX its bytes as they are), as the engine and messages take it.
inline std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace perch_test

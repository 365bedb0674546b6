// SPDX-License-Identifier: Apache-2.0
// libfaketime, to run a child process with a wall clock of our choosing.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace perch_test {

// The preload library, wherever the Debian package put it.
inline std::optional<std::filesystem::path> faketime_library() {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates = {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                                      "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                                      "/usr/lib/faketime/libfaketime.so.1"};
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// Environment entries that start the child's wall clock at `when` ("YYYY-MM-DD hh:mm:ss", UTC).
// The sanitizer runtimes want to be first in the library list; the preload is put before them
// on purpose, so that check is switched off for the child.
inline std::vector<std::string> faketime_env(const std::filesystem::path& library,
                                             const std::string& when) {
  std::string asan = "ASAN_OPTIONS=";
  if (const char* current = std::getenv("ASAN_OPTIONS")) asan += std::string(current) + ":";
  asan += "verify_asan_link_order=0";
  return {"LD_PRELOAD=" + library.string(), "FAKETIME=@" + when, "TZ=UTC",
          "FAKETIME_DONT_FAKE_MONOTONIC=1", asan};
}

}  // namespace perch_test

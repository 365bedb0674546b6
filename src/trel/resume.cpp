// SPDX-License-Identifier: Apache-2.0
#include <perch/trel/resume.hpp>

#include <algorithm>

namespace trel::resume {

namespace {

constexpr std::string_view kWorkerMarker = "-w";

constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

bool is_worker_perch(std::string_view name) noexcept {
  // The last marker counts, so that a prefix may hold the marker itself ("foo-w1-w2").
  const std::size_t marker = name.rfind(kWorkerMarker);
  if (marker == std::string_view::npos || marker == 0) return false;
  const std::string_view number = name.substr(marker + kWorkerMarker.size());
  return !number.empty() && std::all_of(number.begin(), number.end(), is_ascii_digit);
}

}  // namespace trel::resume

// SPDX-License-Identifier: Apache-2.0
// Perch-name validation and joining on arbitrary bytes: the check agrees with a plain statement
// of the rule, and every accepted name joins to exactly one component directly inside the root.
// The UTF-8 validator used for names and paths is held against a reference decoder as well.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <perch/common/perch_name.hpp>
#include "text/utf8.hpp"

namespace {

namespace fs = std::filesystem;

bool reference_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// Decodes code point by code point, RFC 3629: shortest form, no surrogates, at most U+10FFFF.
std::optional<std::size_t> reference_first_invalid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80           ? 1
                            : (c >> 5) == 0x6  ? 2
                            : (c >> 4) == 0xE  ? 3
                            : (c >> 3) == 0x1E ? 4
                                               : 0;
    if (len == 0 || i + len > text.size()) return i;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (b & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

const char* const kRoots[] = {"/srv/spool", "relative/root", "file:x?mode=memory", ".", "/"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fs::path root = kRoots[data[0] % (sizeof kRoots / sizeof kRoots[0])];
  const std::string_view name(reinterpret_cast<const char*>(data + 1), size - 1);

  if (text::utf8::first_invalid(name) != reference_first_invalid(name)) {
    __builtin_trap();
  }
  const bool accepted = common::spool::check_perch_name(name).has_value();
  if (accepted != reference_plain_name(name)) __builtin_trap();

  if (!accepted) return 0;
  // The spool directory is the root joined with the name: one component, the name itself,
  // directly under the root, also after normalisation.
  const fs::path dir = root / name;
  if (dir.parent_path() != root && !(root == "/" && dir.parent_path() == "/")) __builtin_trap();
  if (dir.filename() != fs::path(name)) __builtin_trap();
  const fs::path inside = dir.lexically_normal().lexically_relative(root.lexically_normal());
  if (inside.empty() || *inside.begin() == ".." ||
      std::distance(inside.begin(), inside.end()) != 1) {
    __builtin_trap();
  }
  return 0;
}

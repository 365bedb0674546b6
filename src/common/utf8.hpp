// UTF-8 validation for texts read from the engine and paths handed to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace common::spool::utf8 {

namespace detail {

inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load8(const unsigned char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

}  // namespace detail

// The byte offset at which `bytes` stops being well-formed UTF-8 (overlong forms, surrogates and
// code points past U+10FFFF included), or nullopt when all of it is well-formed.
inline std::optional<std::size_t> first_invalid(std::string_view bytes) noexcept {
  using detail::kHighBits;
  using detail::load8;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Most texts are ASCII: skip sixteen, then eight such bytes at a time, and settle a short
    // tail with one look at the last eight bytes (which may overlap bytes already checked).
    while (i + 16 <= n && ((load8(s + i) | load8(s + i + 8)) & kHighBits) == 0) i += 16;
    if (i + 8 <= n) {
      if ((load8(s + i) & kHighBits) == 0) {
        i += 8;
        continue;
      }
    } else if (n >= 8 && (load8(s + n - 8) & kHighBits) == 0) {
      return std::nullopt;
    }
    if (i >= n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return i;
    }
    if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::nullopt;
}

// Copies `in` to `out` (room for in.size() bytes) in the same pass that checks it: true when all
// of it is well-formed UTF-8. On false, what `out` holds is unspecified.
inline bool copy_valid(char* out, std::string_view in) noexcept {
  using detail::kHighBits;
  using detail::load8;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const std::uint64_t a = load8(s + i);
    const std::uint64_t b = load8(s + i + 8);
    if (((a | b) & kHighBits) != 0) break;
    std::memcpy(out + i, &a, 8);
    std::memcpy(out + i + 8, &b, 8);
  }
  if (i + 8 <= n) {
    if (const std::uint64_t a = load8(s + i); (a & kHighBits) == 0) {
      std::memcpy(out + i, &a, 8);
      i += 8;
    }
  }
  if (i == n) return true;
  if (n >= 8 && n - i < 8) {
    // A short ASCII tail: one look at the last eight bytes, rewriting some already copied.
    if (const std::uint64_t a = load8(s + n - 8); (a & kHighBits) == 0) {
      std::memcpy(out + n - 8, &a, 8);
      return true;
    }
  }
  // What is left is short or holds more than ASCII: checked, then copied.
  const std::string_view rest = in.substr(i);
  if (first_invalid(rest)) return false;
  std::memcpy(out + i, rest.data(), rest.size());
  return true;
}

}  // namespace common::spool::utf8

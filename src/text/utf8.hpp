// SPDX-License-Identifier: Apache-2.0
// UTF-8: the one rule for well-formed text, for texts read from the engine, paths handed to it,
// and every escaper that writes text out (JSON, terminals, the harness's XML).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace text::utf8 {

// One sequence of a text: the code point and its length in bytes when it is well-formed;
// otherwise invalid, with length 1, so that reading resumes at the next byte.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};

// The sequence starting at bytes[at] (at < bytes.size()). Overlong forms, surrogates and code
// points past U+10FFFF are not well-formed.
inline Decoded decode(std::string_view bytes, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t code_point = 0;
  unsigned char low = 0x80;   // the allowed range of the second byte, which rules out overlong
  unsigned char high = 0xBF;  // forms, surrogates and code points past U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (bytes.size() - at < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if (next < low || next > high) return {};
    low = 0x80;
    high = 0xBF;
    code_point = (code_point << 6) | (next & 0x3Fu);
  }
  return {code_point, length, true};
}

namespace detail {

inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load8(const unsigned char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

}  // namespace detail

// The byte offset at which `bytes` stops being well-formed UTF-8, or nullopt when all of it is.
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
    const Decoded d = decode(bytes, i);
    if (!d.valid) return i;
    i += d.length;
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

// `text` rewritten sequence by sequence, for the escapers: `escape(code_point, out)` appends its
// own form of a well-formed code point and returns true, or returns false to keep it as it is;
// `invalid(byte, out)` appends what stands for a byte that starts no well-formed sequence.
template <typename Escape, typename Invalid>
std::string escaped(std::string_view text, Escape escape, Invalid invalid) {
  std::string out;
  out.reserve(text.size() + 2);
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decode(text, at);
    if (!d.valid) {
      invalid(static_cast<unsigned char>(text[at]), out);
    } else if (!escape(d.code_point, out)) {
      out.append(text.substr(at, d.length));
    }
    at += d.length;
  }
  return out;
}

}  // namespace text::utf8

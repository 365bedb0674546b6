// SPDX-License-Identifier: Apache-2.0
// Looking at files and trees from a test: whole files as bytes, and what a directory holds.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace perch_test {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `bytes` as the whole file, creating or truncating it; throws when that fails.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Every entry under `dir`, relative to it, links not followed; a directory's name ends in "/",
// a link's in "@". Empty when `dir` is missing; throws when a directory cannot be read.
inline std::set<std::string> tree_of(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::set<std::string> entries;
  if (!fs::exists(fs::symlink_status(dir))) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const char* kind = entry.is_symlink() ? "@" : entry.is_directory() ? "/" : "";
    // Lexically: fs::relative would resolve a link and name where it points instead.
    // UTF-8 with '/' on every system, so that one expected set serves them all.
    const std::u8string relative = entry.path().lexically_relative(dir).generic_u8string();
    entries.insert(std::string(relative.begin(), relative.end()) + kind);
  }
  return entries;
}

}  // namespace perch_test

// SPDX-License-Identifier: Apache-2.0
#include "live/start_checks.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include <perch/live/start.hpp>
#include "common/platform.hpp"
#include "harness/assert.hpp"

namespace live::start::tests {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDirPrefix = "trel_test_relocate_";
constexpr std::string_view kLogContent = "test log content\nline two\n";

std::error_code last_error() { return {errno, std::system_category()}; }

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::expected<void, std::error_code> write_text(const fs::path& path, std::string_view text) {
  File file(common::platform::open_c_file(path, "wb"));
  if (!file) return std::unexpected(last_error());
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
    return std::unexpected(last_error());
  }
  if (std::fclose(file.release()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<std::string, std::error_code> read_text(const fs::path& path) {
  File file(common::platform::open_c_file(path, "rb"));
  if (!file) return std::unexpected(last_error());
  std::string text;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, got);
  if (std::ferror(file.get()) != 0) return std::unexpected(last_error());
  return text;
}

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

CheckDir relocate_test_dir(std::string_view short_name) {
  return PERCH_TRY(scratch::TempDir::create(std::string(kDirPrefix) + std::string(short_name) +
                                            "-" + std::to_string(::getpid()) + "-"));
}

PERCH_CHECK(test_relocate_log_file) {
  const CheckDir source_dir(relocate_test_dir("src"));
  const CheckDir dest_dir(relocate_test_dir("dst"));
  const fs::path source_log = source_dir.path() / "agent.log";
  PERCH_TRY(write_text(source_log, kLogContent));

  relocate_log_file(source_log, dest_dir.path(), "agent.log");

  const fs::path dest_file = dest_dir.path() / "agent.log";
  PERCH_ASSERT(exists_at(dest_file), "destination file should exist");
  const std::string copied = PERCH_TRY(read_text(dest_file));
  PERCH_ASSERT_EQ(copied, kLogContent);
  PERCH_ASSERT(exists_at(source_log), "source file should still exist");
  const std::string emptied = PERCH_TRY(read_text(source_log));
  PERCH_ASSERT_EQ(emptied, "");
}

PERCH_CHECK(test_relocate_log_file_missing_source) {
  // The missing source lives in a private directory of the check's own: at a fixed path anyone
  // could plant a file, which the check would then relocate and empty.
  const CheckDir source_dir(relocate_test_dir("src_missing"));
  const CheckDir dest_dir(relocate_test_dir("dst_missing"));
  const fs::path source = source_dir.path() / "trel_test_no_such_file_ever.log";

  relocate_log_file(source, dest_dir.path(), "missing.log");

  PERCH_ASSERT(!exists_at(dest_dir.path() / "missing.log"),
               "destination should not be created for missing source");
}

}  // namespace live::start::tests

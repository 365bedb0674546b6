// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as a perch's spool.db, read and written through every spool operation: any
// outcome is fine but a crash, a sanitizer finding, or a text handed out that is not UTF-8.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <perch/common/delivery.hpp>
#include <perch/common/send.hpp>
#include <perch/common/spool.hpp>
#include "scratch.hpp"
#include "text/utf8.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;

const fs::path& scratch_root() { return perch_fuzz::scratch_root("perch-fuzz-image-"); }

void expect_utf8(std::string_view text) {
  if (text::utf8::first_invalid(text)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = scratch_root();
  const fs::path dir = root / "p";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "spool.db", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  (void)spool::pending_count("p", root);
  if (auto listed = spool::peek_all("p", root)) {
    for (const auto& m : *listed) {
      expect_utf8(m.from_id);
      expect_utf8(m.body);
    }
  }
  if (auto one = spool::drain_one("p", root); one && *one) expect_utf8(**one);
  const std::int64_t ids[] = {1, 2, 3};
  (void)spool::mark_delivered("p", ids, root);
  (void)spool::send_message("p", root, "fuzz", "written into a fuzzed file", 60);
  if (auto all = spool::drain_all("p", root)) {
    for (const auto& text : *all) expect_utf8(text);
  }
  if (auto connection = spool::open_spool("p", root)) {
    (void)spool::purge_expired(*connection, INT64_MAX);
  }
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
#include "selfcheck/broken/seam.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "support/raw_db.hpp"

namespace broken {
namespace {

namespace spool = common::spool;

perch_test::RawDb raw(std::string_view perch, const std::filesystem::path& root) {
  return perch_test::RawDb(root / perch / "spool.db");
}

}  // namespace

Fault& fault() {
  thread_local Fault chosen = Fault::none;
  return chosen;
}

std::expected<spool::Connection, spool::SpoolError> open_spool(
    std::string_view perch, const std::filesystem::path& spool_root) {
  if (fault() == Fault::open_fails_when_the_file_exists &&
      std::filesystem::exists(spool_root / perch / "spool.db")) {
    // The real error of a spool directory that cannot be made: it would lie under a file.
    return spool::open_spool(perch, spool_root / perch / "spool.db");
  }
  return spool::open_spool(perch, spool_root);
}

std::expected<std::int64_t, spool::SpoolError> pending_count(
    std::string_view perch, const std::filesystem::path& spool_root) {
  auto count = spool::pending_count(perch, spool_root);
  if (count && fault() == Fault::pending_count_counts_delivered) {
    return raw(perch, spool_root).integer("SELECT COUNT(*) FROM messages");
  }
  return count;
}

std::expected<std::vector<spool::PendingMessage>, spool::SpoolError> peek_all(
    std::string_view perch, const std::filesystem::path& spool_root) {
  auto pending = spool::peek_all(perch, spool_root);
  if (!pending) return pending;
  if (fault() == Fault::peek_all_marks_delivered) {
    raw(perch, spool_root).exec("UPDATE messages SET delivered = 1");
  }
  if (fault() == Fault::peek_all_newest_first) std::ranges::reverse(*pending);
  return pending;
}

std::expected<void, spool::SpoolError> mark_delivered(std::string_view perch,
                                                      std::span<const std::int64_t> ids,
                                                      const std::filesystem::path& spool_root) {
  if (fault() == Fault::mark_delivered_marks_nothing) return {};
  if (fault() == Fault::mark_delivered_empty_marks_all && ids.empty()) {
    raw(perch, spool_root).exec("UPDATE messages SET delivered = 1");
    return {};
  }
  return spool::mark_delivered(perch, ids, spool_root);
}

std::expected<std::vector<std::string>, spool::SpoolError> drain_all(
    std::string_view perch, const std::filesystem::path& spool_root) {
  auto drained = spool::drain_all(perch, spool_root);
  if (!drained) return drained;
  switch (fault()) {
    case Fault::drain_all_deletes:
      raw(perch, spool_root).exec("DELETE FROM messages WHERE delivered = 1");
      break;
    case Fault::drain_all_marks_nothing:
      raw(perch, spool_root).exec("UPDATE messages SET delivered = 0");
      break;
    case Fault::drain_all_takes_delivered_again: {
      drained->clear();
      for (const auto& row : raw(perch, spool_root).rows("SELECT from_id, body FROM messages")) {
        drained->push_back(spool::text_form(row.at(0), row.at(1)));
      }
      break;
    }
    default:
      break;
  }
  return drained;
}

std::expected<std::optional<std::string>, spool::SpoolError> drain_one(
    std::string_view perch, const std::filesystem::path& spool_root) {
  auto drained = spool::drain_one(perch, spool_root);
  if (drained && fault() == Fault::drain_one_marks_nothing) {
    raw(perch, spool_root).exec("UPDATE messages SET delivered = 0");
  }
  return drained;
}

void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view file_name) noexcept {
  switch (fault()) {
    case Fault::relocate_copies_nothing:
      return;
    case Fault::relocate_keeps_the_source: {
      std::ifstream in(source, std::ios::binary);
      const std::string kept{std::istreambuf_iterator<char>(in), {}};
      live::start::relocate_log_file(source, dest_dir, file_name);
      std::ofstream(source, std::ios::binary) << kept;
      return;
    }
    case Fault::relocate_makes_a_missing_source:
      if (!std::filesystem::exists(source)) std::ofstream(dest_dir / file_name);
      return;
    default:
      live::start::relocate_log_file(source, dest_dir, file_name);
  }
}

}  // namespace broken

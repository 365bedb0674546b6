// SPDX-License-Identifier: Apache-2.0
// A compile seam for the self-check bodies: included before a check source, it turns the
// library calls the checks make into calls of the versions below, which call the real library
// and then put in the fault chosen for the calling thread. So the very check bodies that
// perch-selfcheck runs can be run against a spool or a relocation that is broken on purpose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <perch/common/delivery.hpp>
#include <perch/common/spool.hpp>
#include <perch/live/start.hpp>

namespace broken {

enum class Fault {
  none,
  open_fails_when_the_file_exists,
  pending_count_counts_delivered,
  peek_all_marks_delivered,
  peek_all_newest_first,
  mark_delivered_marks_nothing,
  mark_delivered_empty_marks_all,
  drain_all_deletes,
  drain_all_marks_nothing,
  drain_all_takes_delivered_again,
  drain_one_marks_nothing,
  relocate_copies_nothing,
  relocate_keeps_the_source,
  relocate_makes_a_missing_source,
};

// The fault the calls below put in on this thread; Fault::none passes every call through.
Fault& fault();

std::expected<common::spool::Connection, common::spool::SpoolError> open_spool(
    std::string_view perch, const std::filesystem::path& spool_root);
std::expected<std::int64_t, common::spool::SpoolError> pending_count(
    std::string_view perch, const std::filesystem::path& spool_root);
std::expected<std::vector<common::spool::PendingMessage>, common::spool::SpoolError> peek_all(
    std::string_view perch, const std::filesystem::path& spool_root);
std::expected<void, common::spool::SpoolError> mark_delivered(
    std::string_view perch, std::span<const std::int64_t> ids,
    const std::filesystem::path& spool_root);
std::expected<std::vector<std::string>, common::spool::SpoolError> drain_all(
    std::string_view perch, const std::filesystem::path& spool_root);
std::expected<std::optional<std::string>, common::spool::SpoolError> drain_one(
    std::string_view perch, const std::filesystem::path& spool_root);
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view file_name) noexcept;

}  // namespace broken

#ifdef PERCH_BROKEN_SEAM
#define open_spool(...) ::broken::open_spool(__VA_ARGS__)
#define pending_count(...) ::broken::pending_count(__VA_ARGS__)
#define peek_all(...) ::broken::peek_all(__VA_ARGS__)
#define mark_delivered(...) ::broken::mark_delivered(__VA_ARGS__)
#define drain_all(...) ::broken::drain_all(__VA_ARGS__)
#define drain_one(...) ::broken::drain_one(__VA_ARGS__)
#define relocate_log_file(...) ::broken::relocate_log_file(__VA_ARGS__)
#endif

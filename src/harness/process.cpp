// SPDX-License-Identifier: Apache-2.0
#include "harness/process.hpp"

#include <atomic>

#include "text/output.hpp"

namespace harness {

using text::write_all;

bool FdBuf::drain() noexcept {
  const std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  if (!failed_ && !write_all(fd_, pending)) failed_ = true;
  return !failed_;
}

FdBuf::int_type FdBuf::overflow(int_type ch) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

int FdBuf::sync() { return drain() ? 0 : -1; }

namespace {

// A signal handler reaches nothing but globals: these are set only while a FatalSignalGuard
// lives, and read only by the handler.
std::atomic<const CrashPlan*> g_plan{nullptr};
std::atomic<bool> g_crashing{false};
std::atomic<int> g_crash_status{1};

}  // namespace

std::optional<int> write_crash_ending(std::string_view cause) noexcept {
  if (g_crashing.exchange(true)) return std::nullopt;
  if (const CrashPlan* plan = g_plan.load()) {
    for (const CrashPlan::Ending& ending : plan->endings) {
      write_all(ending.fd, ending.head);
      for (const std::string* piece : ending.pieces) write_all(ending.fd, *piece);
      write_all(ending.fd, ending.tail);
    }
    write_all(plan->error_fd, plan->error_head);
    write_all(plan->error_fd, cause);
    write_all(plan->error_fd, plan->error_tail);
  }
  return g_crash_status.load();
}

void FatalSignalGuard::arm(int status) noexcept { g_crash_status.store(status); }

void FatalSignalGuard::disarm() noexcept { g_plan.store(nullptr); }

void FatalSignalGuard::prepare(std::unique_ptr<CrashPlan> plan) {
  g_plan.store(plan.get());
  // Once a handler has started it may be reading either plan: both stay, the process is ending.
  if (g_crashing.load()) {
    static_cast<void>(plan.release());
    static_cast<void>(current_.release());
    return;
  }
  current_ = std::move(plan);
}

}  // namespace harness

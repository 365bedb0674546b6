// SPDX-License-Identifier: Apache-2.0
// WakeSignal on Windows: a manual-reset event, signalled while the flag is raised. The flag says
// what the signal is; the event follows it. Only a call that changed the flag touches the event,
// and it then looks at the flag again, and sets the event again to match, until the flag stands
// still: a raise() and a clear() that cross (the raise's SetEvent landing after the clear's
// ResetEvent, or the other way round) still leave the event as the flag that came last.
#include "common/wake_signal.hpp"

// windows.h first: the other system headers need its definitions.
#include <windows.h>

#include <utility>

#include "common/windows_error.hpp"

namespace common::spool {
namespace {

// Makes `event` what `flag` says, until the flag holds still across a change of the event.
void follow(HANDLE event, const std::atomic<bool>& flag) noexcept {
  bool now = flag.load();
  for (;;) {
    if (now) {
      ::SetEvent(event);
    } else {
      ::ResetEvent(event);
    }
    const bool after = flag.load();
    if (after == now) return;
    now = after;
  }
}

}  // namespace

std::expected<WakeSignal, std::error_code> WakeSignal::make() {
  WakeSignal signal;
  signal.raised_ = std::make_unique<std::atomic<bool>>(false);
  signal.event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (signal.event_ == nullptr) return std::unexpected(windows_error(::GetLastError()));
  return signal;
}

WakeSignal::WakeSignal(WakeSignal&& other) noexcept
    : raised_(std::move(other.raised_)), event_(std::exchange(other.event_, nullptr)) {}

WakeSignal& WakeSignal::operator=(WakeSignal&& other) noexcept {
  if (this != &other) {
    if (event_ != nullptr) ::CloseHandle(event_);
    raised_ = std::move(other.raised_);
    event_ = std::exchange(other.event_, nullptr);
  }
  return *this;
}

WakeSignal::~WakeSignal() {
  if (event_ != nullptr) ::CloseHandle(event_);
}

void WakeSignal::raise() noexcept {
  if (raised_->exchange(true)) return;  // raised already: no system call
  follow(event_, *raised_);
}

bool WakeSignal::clear() noexcept {
  if (!raised_->exchange(false)) return false;
  follow(event_, *raised_);
  return true;
}

bool WakeSignal::raised() const noexcept { return raised_->load(); }

Wake WakeSignal::handle() const noexcept { return event_; }

}  // namespace common::spool

// SPDX-License-Identifier: Apache-2.0
// The change watch on the process's file events: a subscription to the spool's directory whose
// callback, on the events thread, notes whether the spool's file, its log or its journal was
// told (or the directory went, or events were lost) and raises a signal the wait polls beside the
// caller's wake. The shared-memory index ("-shm") is written through a mapping, which raises no
// events, and is left out by name besides.
#include "common/change_watch.hpp"

#include <atomic>
#include <utility>

#include "common/wake_signal.hpp"

namespace common::spool {

bool names_spool(std::string_view file_name, std::string_view name) {
  if (!name.starts_with(file_name)) return false;
  const std::string_view suffix = name.substr(file_name.size());
  return suffix.empty() || suffix == "-wal" || suffix == "-journal";
}

struct ChangeWatch::Heard {
  explicit Heard(WakeSignal made, std::string name)
      : signal(std::move(made)), file_name(std::move(name)) {}
  WakeSignal signal;
  const std::string file_name;
  // Set before the signal is raised and taken before it is read: a change heard after arm()
  // leaves the signal raised.
  std::atomic<bool> heard{false};
  std::atomic<bool> gone{false};

  void on_event(const DirectoryEvent& event) {
    switch (event.what) {
      case DirectoryEvent::What::lost:
        break;
      case DirectoryEvent::What::gone:
        gone.store(true);
        break;
      case DirectoryEvent::What::changed:
        if (!names_spool(file_name, event.name)) return;
        break;
    }
    heard.store(true);
    signal.raise();
  }
};

ChangeWatch::ChangeWatch(std::unique_ptr<Heard> heard, std::string file_name) noexcept
    : heard_(std::move(heard)), file_name_(std::move(file_name)) {}

ChangeWatch::ChangeWatch(ChangeWatch&& other) noexcept = default;

ChangeWatch& ChangeWatch::operator=(ChangeWatch&& other) noexcept {
  if (this != &other) {
    // The subscription first, so that its callback never finds this Heard gone.
    subscription_ = std::move(other.subscription_);
    heard_ = std::move(other.heard_);
    file_name_ = std::move(other.file_name_);
    gone_ = other.gone_;
  }
  return *this;
}

ChangeWatch::~ChangeWatch() = default;

std::expected<ChangeWatch, SpoolError> ChangeWatch::watch(const std::filesystem::path& dir,
                                                          std::string_view file_name) {
  auto signal = WakeSignal::make();
  if (!signal) return std::unexpected(SpoolError(FileSystemFailure{signal.error(), dir}));
  auto heard = std::make_unique<Heard>(std::move(*signal), std::string(file_name));
  auto subscription =
      watch_directory(dir, [told = heard.get()](const DirectoryEvent& e) { told->on_event(e); });
  if (!subscription) return std::unexpected(std::move(subscription).error());
  ChangeWatch made(std::move(heard), std::string(file_name));
  made.subscription_ = std::move(*subscription);
  return made;
}

std::expected<ChangeWatch, std::error_code> ChangeWatch::open(const std::filesystem::path& dir,
                                                              std::string_view file_name) {
  auto made = watch(dir, file_name);
  if (made) return std::move(*made);
  const SpoolError& error = made.error();
  if (const auto* failure = error.get_if<FileSystemFailure>()) {
    return std::unexpected(failure->error);
  }
  if (const auto* limit = error.get_if<WatchLimitReached>()) {
    return std::unexpected(std::make_error_code(limit->limit.ends_with("instances")
                                                    ? std::errc::too_many_files_open
                                                    : std::errc::no_space_on_device));
  }
  return std::unexpected(std::make_error_code(std::errc::io_error));
}

bool ChangeWatch::names_ours(std::string_view name) const { return names_spool(file_name_, name); }

std::expected<bool, std::error_code> ChangeWatch::arm() {
  // Cleared before the flag is taken: a change told in between leaves the signal raised, and the
  // next wait returns at once (a wake-up without a change, which is allowed), never the reverse.
  heard_->signal.clear();
  gone_ = gone_ || heard_->gone.load();
  return heard_->heard.exchange(false) || gone_;
}

bool ChangeWatch::heard() const {
  if (gone_) return true;
  subscription_.tell_queued();
  return heard_->heard.load() || heard_->gone.load();
}

std::expected<WaitOutcome, std::error_code> ChangeWatch::wait(std::chrono::milliseconds timeout,
                                                              Wake wake) {
  // Gone, the watch only looks at the wake: a caller that waits again and again on a stale
  // watch is still stopped by it.
  gone_ = gone_ || heard_->gone.load();
  if (gone_) {
    auto woken = wait_for_wake(wake, std::chrono::milliseconds(0));
    if (!woken) return woken;
    return *woken == WaitOutcome::woken ? WaitOutcome::woken : WaitOutcome::changed;
  }
  auto outcome = wait_for_change_or_wake(heard_->signal.handle(), wake, timeout);
  if (outcome && *outcome == WaitOutcome::changed) gone_ = heard_->gone.load();
  return outcome;
}

}  // namespace common::spool

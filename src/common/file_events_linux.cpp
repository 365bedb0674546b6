// SPDX-License-Identifier: Apache-2.0
// The process's file events on Linux: one inotify instance, read by one thread, with each
// watched directory one watch on it (inotify gives one watch descriptor per directory, however
// many subscribe). A commit in write-ahead-log mode writes the log with write() (IN_MODIFY), a
// checkpoint writes the file and truncates the log, the last connection to close deletes the log
// and the next writer creates it; in rollback-journal mode a commit creates, writes and deletes
// "-journal". Each of these is an event on a name in the directory. IN_CLOSE_WRITE is left out:
// a connection closing raises it without writing anything, so a subscriber that opens and closes
// connections of its own in the directory would hear itself for ever.
#include "common/file_events.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace common::spool {
namespace {

constexpr std::uint32_t kEvents =
    IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// A link or file planted where the directory was is refused, not followed.
constexpr std::uint32_t kWatchFlags = IN_ONLYDIR | IN_DONT_FOLLOW;

std::error_code last_error() { return {errno, std::system_category()}; }

// An event without an entry: `gone` or `lost`.
DirectoryEvent of_directory(DirectoryEvent::What what) {
  DirectoryEvent event;
  event.what = what;
  return event;
}

std::int64_t read_setting(const char* file) {
  std::int64_t value = -1;
  std::ifstream in(file);
  if (!(in >> value)) return -1;
  return value;
}

// The limit that stopped a watch or an instance: the system's setting, or the user namespace's
// when that one is lower (both hold; the lower one is the one reached).
WatchLimitReached limit_reached(const std::filesystem::path& dir, bool instances) {
  const char* const system_name =
      instances ? "fs.inotify.max_user_instances" : "fs.inotify.max_user_watches";
  const char* const user_name =
      instances ? "user.max_inotify_instances" : "user.max_inotify_watches";
  const std::int64_t system = read_setting(instances ? "/proc/sys/fs/inotify/max_user_instances"
                                                     : "/proc/sys/fs/inotify/max_user_watches");
  const std::int64_t user = read_setting(instances ? "/proc/sys/user/max_inotify_instances"
                                                   : "/proc/sys/user/max_inotify_watches");
  if (user >= 0 && (system < 0 || user < system)) return {dir, user_name, user};
  return {dir, system_name, system};
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace

// The instance, its thread and who listens to which watch.
class Hub {
 public:
  Hub(Fd instance, Fd stop) : instance_(std::move(instance)), stop_(std::move(stop)) {
    thread_ = std::thread([this] { run(); });
  }
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  // Runs where the last subscription ends, never on the events thread: it holds no reference.
  ~Hub() {
    const std::uint64_t one = 1;
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

  // Adds the watch (or joins the one on the same directory) and the subscriber to it, under the
  // lock the events thread reads under: no event on the watch is read before it is listed.
  std::expected<int, SpoolError> add(const std::filesystem::path& dir,
                                     DirectorySubscription::Entry* entry);
  void remove(DirectorySubscription::Entry* entry);
  // Reads and tells, on the caller's thread, whatever the instance holds.
  void tell_queued();

 private:
  void run();
  // Under the lock: reads until the instance is empty, telling each event as it is read.
  void read_queued();
  void dispatch(const inotify_event& event, std::string_view name);
  void tell(int wd, const DirectoryEvent& event);
  void retire(int wd);

  Fd instance_;
  Fd stop_;
  std::mutex mutex_;
  std::unordered_map<int, std::vector<DirectorySubscription::Entry*>> watches_;
  // Room for many records at once; one record is at most sizeof(inotify_event) + NAME_MAX + 1.
  // Used under the lock.
  alignas(inotify_event) std::array<char, std::size_t{64} * 1024> buffer_{};
  bool broken_ = false;          // the instance could not be read: no watch is left on it
  std::atomic<int> reading_{0};  // the events thread is reading and telling
  std::thread thread_;
};

struct DirectorySubscription::Entry {
  std::shared_ptr<Hub> hub;
  DirectoryCallback callback;
  int wd = -1;  // -1 once retired: the directory went, and the watch with it
};

std::expected<int, SpoolError> Hub::add(const std::filesystem::path& dir,
                                        DirectorySubscription::Entry* entry) {
  const std::scoped_lock lock(mutex_);
  const int wd = ::inotify_add_watch(instance_.get(), dir.c_str(), kEvents | kWatchFlags);
  if (wd < 0 && errno == ENOSPC) return std::unexpected(SpoolError(limit_reached(dir, false)));
  if (wd < 0) return std::unexpected(SpoolError(FileSystemFailure{last_error(), dir}));
  watches_[wd].push_back(entry);
  entry->wd = wd;
  return wd;
}

void Hub::remove(DirectorySubscription::Entry* entry) {
  const std::scoped_lock lock(mutex_);
  if (entry->wd < 0) return;
  const auto found = watches_.find(entry->wd);
  if (found == watches_.end()) return;
  std::erase(found->second, entry);
  if (found->second.empty()) {
    (void)::inotify_rm_watch(instance_.get(), found->first);
    watches_.erase(found);
  }
  entry->wd = -1;
}

void Hub::tell(int wd, const DirectoryEvent& event) {
  const auto found = watches_.find(wd);
  if (found == watches_.end()) return;  // a watch already retired or removed
  for (auto* entry : found->second) entry->callback(event);
}

void Hub::retire(int wd) {
  const auto found = watches_.find(wd);
  if (found == watches_.end()) return;
  for (auto* entry : found->second) entry->wd = -1;
  watches_.erase(found);
}

void Hub::dispatch(const inotify_event& event, std::string_view name) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    const DirectoryEvent lost = of_directory(DirectoryEvent::What::lost);
    for (const auto& [wd, entries] : watches_) {
      for (auto* entry : entries) entry->callback(lost);
    }
    return;
  }
  if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
    tell(event.wd, of_directory(DirectoryEvent::What::gone));
    // A directory moved away keeps its watch, which would go on hearing it where it is now, and
    // would be handed to a new subscription if it came back to the path: removed, so that one
    // gets a watch of its own. Removed or unmounted, the system drops the watch itself.
    if ((event.mask & IN_MOVE_SELF) != 0) (void)::inotify_rm_watch(instance_.get(), event.wd);
    retire(event.wd);
    return;
  }
  if ((event.mask & kEvents) == 0) return;
  tell(event.wd, {.what = DirectoryEvent::What::changed,
                  .name = name,
                  .is_directory = (event.mask & IN_ISDIR) != 0,
                  .appeared = (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0});
}

void Hub::run() {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{broken_ ? -1 : instance_.get(), POLLIN, 0},
                              pollfd{stop_.get(), POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) continue;  // EINTR; poll fails otherwise only for want of memory
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const std::scoped_lock lock(mutex_);
    reading_.fetch_add(1);
    read_queued();
    reading_.fetch_sub(1);
  }
}

void Hub::tell_queued() {
  // Without the lock while nothing is queued and the events thread is not between a read and
  // the last callback of what it read: every waiting Spool of the process asks this, and would
  // queue for the lock. reading_ goes up before the read and down after the callbacks, so seen
  // down after the queue was seen empty, whatever was read before has been told.
  pollfd fd{instance_.get(), POLLIN, 0};
  if (::poll(&fd, 1, 0) == 0 && reading_.load() == 0) return;
  const std::scoped_lock lock(mutex_);
  read_queued();
}

void Hub::read_queued() {
  while (!broken_) {
    const ssize_t n = ::read(instance_.get(), buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      // Not seen in practice (the buffer holds any record): every watch is told it is gone
      // rather than left waiting on an instance that cannot be read.
      for (const auto& [wd, entries] : watches_) {
        for (auto* entry : entries) {
          entry->callback(of_directory(DirectoryEvent::What::gone));
          entry->wd = -1;
        }
      }
      watches_.clear();
      broken_ = true;
      return;
    }
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer_.data() + at, sizeof event);
      const char* name = buffer_.data() + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      dispatch(event, std::string_view(name, event.len > 0 ? ::strnlen(name, event.len) : 0));
    }
  }
}

namespace {

// The process's one hub, shared by every subscription and made again after the last has gone.
// The one global of the library: the system limits watch instances per user (128 by default),
// so a process cannot give each Spool and Watcher an instance of its own, and an instance read
// by one thread is what makes a thousand watched directories cost what one does. It holds only a
// weak reference: the subscriptions own the hub.
std::expected<std::shared_ptr<Hub>, SpoolError> the_hub(const std::filesystem::path& dir) {
  static std::mutex mutex;
  static std::weak_ptr<Hub> current;
  const std::scoped_lock lock(mutex);
  if (auto hub = current.lock()) return hub;
  Fd instance(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (instance.get() < 0 && errno == EMFILE) {
    // EMFILE is also the process's own limit of descriptors, which a descriptor of any other
    // kind runs into as well.
    const Fd probe(::eventfd(0, EFD_CLOEXEC));
    if (probe.get() >= 0) return std::unexpected(SpoolError(limit_reached(dir, true)));
    errno = EMFILE;
  }
  if (instance.get() < 0) return std::unexpected(SpoolError(FileSystemFailure{last_error(), dir}));
  Fd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (stop.get() < 0) return std::unexpected(SpoolError(FileSystemFailure{last_error(), dir}));
  auto hub = std::make_shared<Hub>(std::move(instance), std::move(stop));
  current = hub;
  return hub;
}

}  // namespace

DirectorySubscription::DirectorySubscription(std::shared_ptr<Entry> entry) noexcept
    : entry_(std::move(entry)) {}

DirectorySubscription::DirectorySubscription(DirectorySubscription&&) noexcept = default;

DirectorySubscription& DirectorySubscription::operator=(DirectorySubscription&& other) noexcept {
  if (this != &other) {
    DirectorySubscription ended(std::move(*this));
    entry_ = std::move(other.entry_);
  }
  return *this;
}

DirectorySubscription::~DirectorySubscription() {
  if (!entry_) return;
  entry_->hub->remove(entry_.get());
  // The hub goes with its last subscription, outside its lock: its thread is stopped and joined.
  entry_.reset();
}

void DirectorySubscription::tell_queued() const {
  if (entry_) entry_->hub->tell_queued();
}

std::expected<DirectorySubscription, SpoolError> watch_directory(const std::filesystem::path& dir,
                                                                 DirectoryCallback on_event) {
  auto hub = the_hub(dir);
  if (!hub) return std::unexpected(std::move(hub).error());
  auto entry = std::make_shared<DirectorySubscription::Entry>();
  entry->hub = std::move(*hub);
  entry->callback = std::move(on_event);
  auto added = entry->hub->add(dir, entry.get());
  if (!added) return std::unexpected(std::move(added).error());
  return DirectorySubscription(std::move(entry));
}

}  // namespace common::spool

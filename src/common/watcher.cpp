// SPDX-License-Identifier: Apache-2.0
// The Watcher. Its own thread, the looker, does every look: it sleeps on a condition variable
// until the process's file events tell it that a watched directory changed, or a timer it set
// falls due, looks at those perches alone through connections of its own, and keeps the set of
// ready perches, raising its WakeSignal exactly while that set is not empty. The caller's thread
// only reads that set, so a look never blocks an event loop, and a commit that was heard but is
// not visible yet is looked at again on a timer rather than waited out. The perches on a server
// are looked at by a thread of that server's instead (server/server_watch.cpp), which hands
// what it finds to the same ready set.
#include <perch/common/watcher.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <perch/common/perch_name.hpp>

#include "common/file_events.hpp"
#include "common/server/perches.hpp"
#include "common/server/server_spool.hpp"
#include "common/server/server_watch.hpp"
#include "common/spool_root.hpp"
#include "common/spool_state.hpp"
#include "common/wake_signal.hpp"
#include "common/write_lock.hpp"  // Writer
#include "text/path_text.hpp"

#if defined(_WIN32)
#include <windows.h>

#include "common/windows_error.hpp"
#else
#include <poll.h>

#include <array>
#include <cerrno>
#endif

namespace common::spool {
namespace {

using Steady = std::chrono::steady_clock;

// How many looks with the change counter standing still, after a change was heard, before the
// write lock is asked about.
constexpr int kQuietLooks = 2;

// What one look at a perch found.
struct Look {
  bool available = false;
  std::optional<SpoolError> error;
  std::optional<Steady::time_point> again;  // look again then: a commit under way, a lease due
};

// Whether some connection holds the spool's write lock now, asked through the engine's own locks
// on the log's index: the write slot taken shared for the moment of two calls, on the connection
// `db` (which has read the spool, so the index is mapped). The kernel's table of every record
// lock, which a waiting Spool reads to ask without taking anything, grows with every connection
// open on the machine and is read under a lock every locking call takes; this asks one file. A
// writer that comes in that moment finds the slot busy and tries again, as behind another writer.
Writer writer_now(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmLock == nullptr) {
    return Writer::unknown;
  }
  constexpr int kWriteSlot = 0;  // the engine's write lock among the index's slots
  const int rc = file->pMethods->xShmLock(file, kWriteSlot, 1, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED);
  if (rc == SQLITE_BUSY) return Writer::writing;
  if (rc != SQLITE_OK) return Writer::unknown;  // no index: not in write-ahead-log mode
  (void)file->pMethods->xShmLock(file, kWriteSlot, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED);
  return Writer::none;
}

std::filesystem::path absolute_or_given(const std::filesystem::path& path) {
  std::error_code ec;
  auto made = std::filesystem::absolute(path, ec);
  return ec ? path : made.lexically_normal();
}

enum class Woke { signal, wake, timed_out };

// Waits for the watcher's signal or the caller's wake, whichever is first, for at most `left`.
std::expected<Woke, std::error_code> wait_either(Wake signal, Wake wake,
                                                 std::chrono::milliseconds left) {
#if defined(_WIN32)
  std::array<HANDLE, 2> handles{static_cast<HANDLE>(signal), static_cast<HANDLE>(wake)};
  const DWORD count = wake == kNoWake ? 1 : 2;
  const DWORD waited = ::WaitForMultipleObjects(count, handles.data(), FALSE, wait_ms(left));
  if (waited == WAIT_OBJECT_0) return Woke::signal;
  if (waited == WAIT_OBJECT_0 + 1 || waited == WAIT_ABANDONED_0 + 1) return Woke::wake;
  if (waited == WAIT_TIMEOUT) return Woke::timed_out;
  return std::unexpected(windows_error(::GetLastError()));
#else
  std::array<pollfd, 2> fds{pollfd{signal, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
  const int ready = ::poll(fds.data(), fds.size(), poll_ms(left));
  if (ready < 0 && errno == EINTR) return Woke::timed_out;  // the caller's loop goes on
  if (ready < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (fds[1].revents != 0) {
    auto outcome = wake_outcome(fds[1].revents);
    if (!outcome) return std::unexpected(outcome.error());
    return Woke::wake;
  }
  if (fds[0].revents != 0) return Woke::signal;
  return Woke::timed_out;
#endif
}

}  // namespace

struct Watcher::State final : server::WatchSink {
  struct Perch {
    std::uint64_t id = 0;
    std::filesystem::path root;  // as given
    std::string name;
    std::string server;         // the root's URI for a perch on a server; empty for a spool file
    bool relooking = false;     // a server perch told as ready, looked at again (told())
    std::string key;            // the absolute root and the name, for finding it again
    std::filesystem::path dir;  // absolute
    bool from_root = false;     // found under an add_all() root

    // Under the mutex.
    DirectorySubscription subscription;
    bool queued = false;
    bool gone = false;  // its directory was removed or moved: the subscription hears nothing
    bool removed = false;
    bool available = false;
    std::optional<SpoolError> error;
    std::optional<Steady::time_point> timer;
    std::uint64_t looks_asked = 0;
    std::uint64_t looks_done = 0;
    std::uint64_t ticket = 0;  // looks_asked when the look under way was taken from the queue

    std::optional<Spool> handed;  // opened by add() for a perch watched already

    // The looker's alone, and add()'s before the perch is handed over.
    std::optional<Spool> spool;
    std::optional<FileIdentity> identity;               // of the file first opened
    std::optional<Steady::time_point> unsettled_since;  // since a change was heard
    std::optional<std::int64_t> version;                // the change counter at the last look
    int quiet_looks = 0;  // looks since, with the counter standing still
    std::chrono::microseconds pause = kFirstSettlePause;
    bool cached = false;
    std::list<std::shared_ptr<Perch>>::iterator cached_at;

    Perch() = default;
    Perch(const Perch&) = delete;
    Perch& operator=(const Perch&) = delete;
    ~Perch() {
      close(handed);
      close(spool);
    }
  };

  struct Root {
    std::uint64_t id = 0;
    std::filesystem::path root;  // as given
    std::filesystem::path dir;   // absolute
    DirectorySubscription subscription;
  };

  // The perches of one server: its thread, and the root as add_all() was given it, if it was.
  struct Server {
    std::unique_ptr<server::ServerWatch> watch;
    std::optional<std::filesystem::path> all_root;
  };

  State(WatcherOptions chosen, WakeSignal made)
      : options(std::move(chosen)), signal(std::move(made)) {}

  ~State() {
    std::map<std::string, Server> ending_servers;
    {
      const std::scoped_lock lock(mutex);
      stopping = true;
      ending_servers = std::move(servers);
      servers.clear();
    }
    // Their threads hand nothing more over once stopping is set; each ends with its watch.
    ending_servers.clear();
    wake_looker.notify_all();
    looked.notify_all();
    if (looker.joinable()) looker.join();
    // The subscriptions end before what their callbacks reach; each ends outside the mutex,
    // which its callback takes.
    std::vector<DirectorySubscription> ending;
    {
      const std::scoped_lock lock(mutex);
      for (auto& [id, perch] : perches) ending.push_back(std::move(perch->subscription));
      for (auto& [id, root] : roots) ending.push_back(std::move(root->subscription));
    }
    ending.clear();
  }

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const WatcherOptions options;
  WakeSignal signal;

  mutable std::mutex mutex;
  std::condition_variable wake_looker;
  std::condition_variable looked;
  bool stopping = false;
  std::optional<SpoolError> failure;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::shared_ptr<Perch>> perches;  // by id: the order they were added
  std::unordered_map<std::string, std::uint64_t> by_key;
  std::set<std::uint64_t> reported;  // available or failed
  std::vector<std::shared_ptr<Perch>> queue;
  std::multimap<Steady::time_point, std::uint64_t> timers;
  std::map<std::uint64_t, std::shared_ptr<Root>> roots;
  std::vector<std::pair<std::uint64_t, std::string>> appeared;  // root id, directory name
  std::vector<std::uint64_t> rescans;                           // roots whose events were lost
  std::vector<std::shared_ptr<Perch>> dropped;                  // removed, maybe still cached
  std::map<std::string, Server> servers;                        // by URI

  // The looker's alone.
  std::list<std::shared_ptr<Perch>> cache;  // perches whose connection is open, latest first
  std::thread looker;

  static std::string key_of(const std::filesystem::path& root, std::string_view name) {
    // A URI is no path: made absolute it would name a directory.
    if (auto uri = server_uri_of(root)) return *uri + '\n' + std::string(name);
    return (absolute_or_given(root) / std::filesystem::path(std::string(name))).generic_string();
  }

  // Under the mutex: the signal says whether anything is reported.
  void show() {
    const bool want = !reported.empty() || failure.has_value();
    if (want && !signal.raised()) signal.raise();
    if (!want && signal.raised()) (void)signal.clear();
  }

  // Under the mutex.
  // A failed perch is not looked at again until it is added again (its reopened connection's
  // close, heard as a change, would have it looked at for ever), unless its directory went.
  void enqueue(const std::shared_ptr<Perch>& perch) {
    if (!perch->server.empty()) return;  // its server's thread looks at it
    if (perch->queued || perch->removed || (perch->error && !perch->gone)) return;
    perch->queued = true;
    queue.push_back(perch);
  }

  // The events thread's call for a perch's directory.
  void heard(std::uint64_t id, const DirectoryEvent& event) {
    const std::scoped_lock lock(mutex);
    if (event.what == DirectoryEvent::What::lost) {
      for (auto& [any, perch] : perches) enqueue(perch);
      for (auto& [root_id, root] : roots) rescans.push_back(root_id);
      wake_looker.notify_one();
      return;
    }
    const auto found = perches.find(id);
    if (found == perches.end()) return;
    if (event.what == DirectoryEvent::What::gone) {
      found->second->gone = true;
    } else if (!names_spool(kSpoolFileName, event.name)) {
      return;
    }
    enqueue(found->second);
    wake_looker.notify_one();
  }

  // The events thread's call for an add_all() root: a directory made or moved there.
  void heard_root(std::uint64_t id, const DirectoryEvent& event) {
    const std::scoped_lock lock(mutex);
    if (event.what == DirectoryEvent::What::lost) {
      rescans.push_back(id);
    } else if (event.what == DirectoryEvent::What::changed && event.appeared) {
      // A name moved in may be a directory the event does not say is one: the looker checks.
      appeared.emplace_back(id, std::string(event.name));
    } else {
      return;
    }
    wake_looker.notify_one();
  }

  SpoolOptions reopen_options() const {
    SpoolOptions chosen = options.spool;
    chosen.create_missing = false;
    return chosen;
  }

  // Closes a connection of the watcher's. One that never wrote must not write at its close
  // either: a checkpoint or the log's removal would be heard as a change, looked at, and the
  // connection opened again, for ever, once there are more perches than kept connections. So
  // while the path still holds its file, the close keeps the log and makes no checkpoint (the
  // next connection takes the log up as its own). Once the file was removed or replaced, a log
  // left beside the path would be taken up by the file there now, as if it were that file's: the
  // close then takes the engine's usual road, where the last connection copies the log into its
  // own file and removes it.
  static void close(std::optional<Spool>& spool) {
    if (!spool) return;
    const Spool::State& state = *spool->state_;
    const auto now = identity_of(state.watched);
    if (now && *now == state.identity) {
      sqlite3* db = state.connection.native_handle();
      int on = 1;
      (void)sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
      (void)sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    spool.reset();
  }

  // Adds a perch, or asks for a new look at one watched already. From the caller's add() and
  // add_all() (waiting for the first look), and from the looker for perches that appear under a
  // root (not waiting: the looker would wait for itself).
  // A first look asked for and not waited for: done once looks_done reaches the ticket.
  struct AskedLook {
    std::shared_ptr<Perch> perch;
    std::uint64_t ticket = 0;
  };

  std::expected<void, SpoolError> add_perch(std::string_view name,
                                            const std::filesystem::path& root, bool from_root,
                                            bool wait_for_look,
                                            std::vector<AskedLook>* asked = nullptr) {
    SPOOL_RETURN_IF_ERROR(check_perch_name(name));
    if (auto uri = server_uri_of(root)) {
      return add_server_perch(name, root, *uri, from_root, wait_for_look, asked);
    }
    const std::string key = key_of(root, name);
    {
      const std::scoped_lock lock(mutex);
      if (from_root && by_key.contains(key)) return {};
    }
    SpoolOptions chosen = options.spool;
    if (from_root) chosen.create_missing = false;
    auto opened = Spool::open(name, root, chosen);
    if (!opened && !(from_root && opened.error().is<SpoolMissing>())) {
      return std::unexpected(opened.error());
    }
    std::shared_ptr<Perch> known;
    {
      const std::scoped_lock lock(mutex);
      if (const auto it = by_key.find(key); it != by_key.end()) known = perches.at(it->second);
    }
    if (known) {
      if (from_root) return {};
      // Watched already: the spool at its path now is the one it watches, through a watch of
      // the directory there now (the old one may have gone with its directory), its failure
      // forgotten, and it is looked at again.
      const std::uint64_t id = known->id;
      SPOOL_ASSIGN_OR_RETURN(
          auto subscription,
          watch_directory(opened->state_->watched.parent_path(),
                          [this, id](const DirectoryEvent& event) { heard(id, event); }));
      DirectorySubscription ending;
      std::unique_lock lock(mutex);
      if (known->removed) return {};
      ending = std::exchange(known->subscription, std::move(subscription));
      reported.erase(id);
      known->error.reset();
      show();
      known->handed = std::move(*opened);
      auto again = ask_look(lock, known, wait_for_look);
      lock.unlock();
      return again;
    }
    auto perch = std::make_shared<Perch>();
    perch->root = root;
    perch->name = std::string(name);
    perch->key = key;
    perch->from_root = from_root;
    perch->dir = absolute_or_given(root) / std::filesystem::path(std::string(name));
    if (opened) {
      perch->identity = opened->state_->identity;
      perch->dir = opened->state_->watched.parent_path();
      perch->spool.emplace(std::move(*opened));
    }
    std::uint64_t id = 0;
    {
      const std::scoped_lock lock(mutex);
      if (by_key.contains(key)) return {};  // the looker found it under a root meanwhile
      id = next_id++;
      perch->id = id;
      perches.emplace(id, perch);
      by_key.emplace(key, id);
    }
    auto subscription =
        watch_directory(perch->dir, [this, id](const DirectoryEvent& event) { heard(id, event); });
    std::unique_lock lock(mutex);
    if (!subscription) {
      perches.erase(id);
      by_key.erase(key);
      perch->removed = true;
      lock.unlock();
      // A perch whose directory went between its finding and its watch is no longer under the
      // root: nothing to add.
      if (from_root && !std::filesystem::is_directory(perch->dir)) return {};
      return std::unexpected(subscription.error());
    }
    perch->subscription = std::move(*subscription);
    auto looked_at = ask_look(lock, perch, wait_for_look);
    if (asked != nullptr) asked->push_back({perch, perch->looks_asked});
    return looked_at;
  }

  // Under `lock`: queues a look at `perch` and, when asked, waits until one that began after
  // this call is done.
  std::expected<void, SpoolError> ask_look(std::unique_lock<std::mutex>& lock,
                                           const std::shared_ptr<Perch>& perch, bool wait) {
    const std::uint64_t asked = ++perch->looks_asked;
    if (!perch->server.empty()) {
      servers.at(perch->server).watch->watch(perch->id, perch->name, asked);
    } else {
      enqueue(perch);
      wake_looker.notify_one();
    }
    if (!wait) return {};
    looked.wait(lock, [&] { return stopping || perch->removed || perch->looks_done >= asked; });
    return {};
  }

  // Under the mutex: forgets the perch's timer.
  void cancel_timer(Perch& perch) {
    if (!perch.timer) return;
    auto [from, to] = timers.equal_range(*perch.timer);
    for (auto it = from; it != to; ++it) {
      if (it->second == perch.id) {
        timers.erase(it);
        break;
      }
    }
    perch.timer.reset();
  }

  // Takes the perch `id` (one in the set) out of it, under the mutex; its subscription is handed
  // back, to end outside the mutex.
  DirectorySubscription take_out(std::uint64_t id) {
    const auto found = perches.find(id);
    std::shared_ptr<Perch> perch = std::move(found->second);
    perches.erase(found);
    perch->removed = true;
    by_key.erase(perch->key);
    reported.erase(id);
    cancel_timer(*perch);
    if (!perch->server.empty()) {
      if (auto server = servers.find(perch->server); server != servers.end()) {
        server->second.watch->unwatch(id);
      }
    }
    DirectorySubscription ending = std::move(perch->subscription);
    dropped.push_back(std::move(perch));
    show();
    looked.notify_all();
    wake_looker.notify_one();
    return ending;
  }

  bool remove_perch(std::string_view name, const std::filesystem::path& root) {
    DirectorySubscription ending;
    {
      const std::scoped_lock lock(mutex);
      const auto it = by_key.find(key_of(root, name));
      if (it == by_key.end()) return false;
      ending = take_out(it->second);
    }
    return true;  // `ending` ends here, outside the mutex
  }

  // The looker's: every directory under `root` whose name is a perch name.
  void scan(const std::shared_ptr<Root>& root) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root->dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      add_found(root, it->path().filename());
    }
  }

  // A name under an add_all() root: a perch when it is a directory (not a link) with a perch
  // name. Its failure to be added is its own: the root goes on.
  void add_found(const std::shared_ptr<Root>& root, const std::filesystem::path& name) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(root->dir / name, ec);
    if (ec || !std::filesystem::is_directory(status)) return;
    const auto text = text::path_text(name);
    if (!text || !check_perch_name(*text)) return;
    (void)add_perch(*text, root->root, true, false);
  }

  std::expected<void, SpoolError> add_root(const std::filesystem::path& root) {
    if (auto uri = server_uri_of(root)) return add_server_root(root, *uri);
    const auto dir = absolute_or_given(root);
    std::error_code ec;
    const auto status = std::filesystem::status(dir, ec);
    if (ec) return std::unexpected(SpoolError(FileSystemFailure{ec, root}));
    if (!std::filesystem::is_directory(status)) {
      return std::unexpected(
          SpoolError(FileSystemFailure{std::make_error_code(std::errc::not_a_directory), root}));
    }
    auto made = std::make_shared<Root>();
    made->root = root;
    made->dir = dir;
    std::uint64_t id = 0;
    {
      const std::scoped_lock lock(mutex);
      for (const auto& [any, known] : roots) {
        if (known->dir == dir) return {};
      }
      id = next_id++;
      made->id = id;
      roots.emplace(id, made);
    }
    // The watch first, then the scan: a perch made in between is found by both, and added once.
    auto subscription =
        watch_directory(dir, [this, id](const DirectoryEvent& event) { heard_root(id, event); });
    if (!subscription) {
      const std::scoped_lock lock(mutex);
      roots.erase(id);
      return std::unexpected(subscription.error());
    }
    {
      const std::scoped_lock lock(mutex);
      made->subscription = std::move(*subscription);
    }
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code status_ec;
      const auto entry = std::filesystem::symlink_status(it->path(), status_ec);
      if (status_ec || !std::filesystem::is_directory(entry)) continue;
      const auto text = text::path_text(it->path().filename());
      if (text && check_perch_name(*text)) names.push_back(*text);
    }
    if (ec) return std::unexpected(SpoolError(FileSystemFailure{ec, root}));
    // Added, and so reported, in the order of their names rather than the directory's.
    std::ranges::sort(names);
    // Each opened here while the looker looks at those before it; then every first look is
    // waited for at once.
    std::vector<AskedLook> asked;
    for (const auto& name : names) {
      auto added = add_perch(name, root, true, false, &asked);
      // Past the system's limit the caller hears of it; a perch gone meanwhile is no matter.
      if (!added && added.error().is<WatchLimitReached>()) return added;
    }
    std::unique_lock lock(mutex);
    looked.wait(lock, [&] {
      return stopping || std::ranges::all_of(asked, [](const AskedLook& look) {
               return look.perch->removed || look.perch->looks_done >= look.ticket;
             });
    });
    return {};
  }

  // --- Perches on a server: their looks are its thread's (server/server_watch.cpp).

  // Under the mutex: the server's thread, started with its first perch.
  std::expected<Server*, SpoolError> server_of(const std::string& uri) {
    if (auto found = servers.find(uri); found != servers.end()) return &found->second;
    SPOOL_ASSIGN_OR_RETURN(auto watch, server::ServerWatch::start(uri, options.spool, *this));
    return &servers.emplace(uri, Server{std::move(watch), std::nullopt}).first->second;
  }

  // add_perch for a server: the perch is checked (and made, when it may be) as Spool::open does,
  // then handed to its server's thread, whose first look add() waits for. A perch found under
  // an add_all() of the server is known to be there.
  std::expected<void, SpoolError> add_server_perch(std::string_view name,
                                                   const std::filesystem::path& root,
                                                   const std::string& uri, bool from_root,
                                                   bool wait_for_look,
                                                   std::vector<AskedLook>* asked) {
    const std::string key = key_of(root, name);
    if (!from_root) {
      // Only the check: the server's thread looks through a connection of its own.
      SPOOL_RETURN_IF_ERROR(Spool::open(name, root, options.spool));
    }
    std::unique_lock lock(mutex);
    if (stopping) return {};
    if (const auto it = by_key.find(key); it != by_key.end()) {
      if (from_root) return {};
      const auto& known = perches.at(it->second);
      reported.erase(known->id);
      known->error.reset();
      show();
      return ask_look(lock, known, wait_for_look);
    }
    SPOOL_RETURN_IF_ERROR(server_of(uri));
    auto perch = std::make_shared<Perch>();
    perch->id = next_id++;
    perch->root = root;
    perch->name = std::string(name);
    perch->server = uri;
    perch->key = key;
    perch->from_root = from_root;
    perches.emplace(perch->id, perch);
    by_key.emplace(key, perch->id);
    auto looked_at = ask_look(lock, perch, wait_for_look);
    if (asked != nullptr) asked->push_back({perch, perch->looks_asked});
    return looked_at;
  }

  // add_all() of a server: every perch it lists now, each looked at before this returns, and
  // from then on those its thread finds (by a notification naming a perch not watched, or on
  // its fallback look).
  std::expected<void, SpoolError> add_server_root(const std::filesystem::path& root,
                                                  const std::string& uri) {
    SPOOL_ASSIGN_OR_RETURN(const auto names, server::list_perches(uri));
    {
      const std::scoped_lock lock(mutex);
      if (stopping) return {};
      SPOOL_ASSIGN_OR_RETURN(Server * server, server_of(uri));
      if (!server->all_root) server->all_root = root;
    }
    std::vector<AskedLook> asked;
    for (const auto& name : names) {
      if (!check_perch_name(name)) continue;
      SPOOL_RETURN_IF_ERROR(add_server_perch(name, root, uri, true, false, &asked));
    }
    std::unique_lock lock(mutex);
    if (auto found = servers.find(uri); found != servers.end())
      found->second.watch->watch_all(true);
    looked.wait(lock, [&] {
      return stopping || std::ranges::all_of(asked, [](const AskedLook& look) {
               return look.perch->removed || look.perch->looks_done >= look.ticket;
             });
    });
    return {};
  }

  std::size_t remove_server_root(const std::string& uri) {
    const std::scoped_lock lock(mutex);
    const auto found = servers.find(uri);
    if (found == servers.end()) return 0;
    found->second.all_root.reset();
    found->second.watch->watch_all(false);
    std::vector<std::uint64_t> under;
    for (const auto& [id, perch] : perches) {
      if (perch->from_root && perch->server == uri) under.push_back(id);
    }
    for (const auto id : under) (void)take_out(id);
    return under.size();
  }

  // Server::WatchSink, on a server's thread.
  void server_looked(std::vector<server::PerchLook> looks) override {
    const std::scoped_lock lock(mutex);
    if (stopping) return;
    for (auto& look : looks) {
      const auto found = perches.find(look.id);
      if (found == perches.end()) continue;
      Perch& perch = *found->second;
      perch.looks_done = std::max(perch.looks_done, look.ticket);
      if (perch.removed) continue;
      if (!look.seen) {
        // Out of reach: what it showed stands until a look can be made.
        if (std::exchange(perch.relooking, false) && perch.available) reported.insert(perch.id);
        continue;
      }
      perch.relooking = false;
      perch.available = look.available && !look.error;
      perch.error = std::move(look.error);
      if (perch.available || perch.error) {
        reported.insert(perch.id);
      } else {
        reported.erase(perch.id);
      }
    }
    looked.notify_all();
    show();
  }

  void server_listed(const std::string& uri, const std::vector<std::string>& names) override {
    std::optional<std::filesystem::path> root;
    {
      const std::scoped_lock lock(mutex);
      if (stopping) return;
      if (auto found = servers.find(uri); found != servers.end()) root = found->second.all_root;
    }
    if (!root) return;
    for (const auto& name : names) {
      if (check_perch_name(name)) (void)add_server_perch(name, *root, uri, true, false, nullptr);
    }
  }

  void server_failed(SpoolError error) override {
    const std::scoped_lock lock(mutex);
    failure = std::move(error);
    show();
  }

  std::size_t remove_root(const std::filesystem::path& root) {
    if (auto uri = server_uri_of(root)) return remove_server_root(*uri);
    const auto dir = absolute_or_given(root);
    std::vector<DirectorySubscription> ending;
    std::size_t removed = 0;
    {
      const std::scoped_lock lock(mutex);
      for (auto it = roots.begin(); it != roots.end();) {
        if (it->second->dir == dir) {
          ending.push_back(std::move(it->second->subscription));
          it = roots.erase(it);
        } else {
          ++it;
        }
      }
      std::vector<std::shared_ptr<Perch>> under;
      for (const auto& [id, perch] : perches) {
        if (perch->from_root && absolute_or_given(perch->root) == dir) under.push_back(perch);
      }
      for (const auto& perch : under) ending.push_back(take_out(perch->id));
      removed = under.size();
    }
    return removed;
  }

  // The looker's: keeps `perch`'s connection among the open ones, closing the longest unused
  // beyond the bound.
  void keep_open(const std::shared_ptr<Perch>& perch) {
    if (perch->cached) cache.erase(perch->cached_at);
    cache.push_front(perch);
    perch->cached = true;
    perch->cached_at = cache.begin();
    while (cache.size() > std::max<std::size_t>(options.open_spools, 1)) {
      const auto& oldest = cache.back();
      oldest->cached = false;
      close(oldest->spool);
      cache.pop_back();
    }
  }

  void close_spool(Perch& perch) {
    if (perch.cached) {
      cache.erase(perch.cached_at);
      perch.cached = false;
    }
    close(perch.spool);
  }

  // The looker's look at one perch, with no lock held.
  // What a look reads: the engine's change counter, then whether anything is available. A
  // commit made after the counter was read moves it.
  struct Seen {
    std::int64_t version = 0;
    bool available = false;
  };
  static std::expected<Seen, SpoolError> read(Spool::State& spool) {
    SPOOL_RETURN_IF_ERROR(spool.ready("watch", false));
    Seen seen;
    SPOOL_ASSIGN_OR_RETURN(seen.version, spool.data_version());
    SPOOL_ASSIGN_OR_RETURN(seen.available, spool.any_pending());
    return seen;
  }

  // The looker's look at one perch, with no lock held. A commit raises its events as it writes
  // and becomes visible only at its end, with no event then, so one look after an event may
  // read before the commit it heard: the perch is looked at again soon, and less often the
  // longer nothing moves. Once the counter has stood still for kQuietLooks looks, the write lock
  // is asked about (before one more read: when no connection holds it, every commit heard so far
  // is visible to that read), and the looks go on while a writer holds it. The lock is asked
  // about only then, not at every look: asking takes the write slot for a moment, in a writer's
  // way.
  Look look(const std::shared_ptr<Perch>& shared) {
    Perch& perch = *shared;
    Look found;
    if (!perch.spool) {
      auto opened = Spool::open(perch.name, perch.root, reopen_options());
      if (!opened) {
        if (opened.error().is<SpoolMissing>()) {
          // Under a root, a perch is there before its spool file is.
          if (perch.from_root && !perch.identity) return found;
          found.error = SpoolReplaced{perch.dir / kSpoolFileName, "was removed"};
        } else if (opened.error().is_busy()) {
          found.again = Steady::now() + kLongestSettlePause;
        } else {
          found.error = opened.error();
        }
        return found;
      }
      if (perch.identity && opened->state_->identity != *perch.identity) {
        found.error = SpoolReplaced{opened->file(), "was replaced by another file"};
        std::optional<Spool> other(std::move(*opened));
        close(other);
        return found;
      }
      perch.identity = opened->state_->identity;
      perch.spool.emplace(std::move(*opened));
    }
    keep_open(shared);
    Spool::State& spool = *perch.spool->state_;
    // A failed read: busy is tried again, anything else is the perch's error.
    const auto failed = [&](const SpoolError& error) {
      if (error.is_busy()) {
        found.again = Steady::now() + kLongestSettlePause;
      } else {
        found.error = error;
        close_spool(perch);
      }
      return found;
    };
    auto seen = read(spool);
    if (!seen) return failed(seen.error());
    const auto now = Steady::now();
    const bool moved = perch.version && seen->version != *perch.version;
    if (!perch.unsettled_since || moved) {
      if (!perch.unsettled_since) perch.unsettled_since = now;
      perch.quiet_looks = 0;
      perch.pause = kFirstSettlePause;
    } else {
      ++perch.quiet_looks;
    }
    perch.version = seen->version;
    found.available = seen->available;
    const auto again = [&] {
      found.again = now + perch.pause;
      perch.pause = std::min(perch.pause * 2, kLongestSettlePause);
      return found;
    };
    if (perch.quiet_looks < kQuietLooks) return again();

    const Writer writer = writer_now(spool.connection.native_handle());
    seen = read(spool);
    if (!seen) return failed(seen.error());
    found.available = seen->available;
    if (seen->version != *perch.version) {
      perch.version = seen->version;
      perch.quiet_looks = 0;
      perch.pause = kFirstSettlePause;
      return again();
    }
    const bool held =
        writer == Writer::writing ||
        (writer == Writer::unknown && now - *perch.unsettled_since < spool.busy.timeout());
    if (held) return again();
    perch.unsettled_since.reset();
    perch.quiet_looks = 0;
    perch.pause = kFirstSettlePause;
    if (found.available) return found;
    auto due = spool.next_due();
    if (!due) return failed(due.error());
    found.again = *due;
    return found;
  }

  // Under the mutex: what a look found becomes what the watcher reports.
  void record(const std::shared_ptr<Perch>& perch, Look found) {
    perch->looks_done = std::max(perch->looks_done, perch->ticket);
    looked.notify_all();
    if (perch->removed) return;
    perch->available = found.available && !found.error;
    perch->error = std::move(found.error);
    if (perch->available || perch->error) {
      reported.insert(perch->id);
    } else {
      reported.erase(perch->id);
    }
    if (found.again && !perch->error) {
      perch->timer = *found.again;
      timers.emplace(*found.again, perch->id);
    }
    show();
  }

  // The looker's: a perch whose directory went is dropped when it was found under a root, and
  // watched again at its path otherwise (a directory moved away and back is followed; one that
  // is not there is the look's SpoolReplaced).
  void follow_gone(const std::shared_ptr<Perch>& perch) {
    if (perch->from_root) {
      DirectorySubscription ending;
      const std::scoped_lock lock(mutex);
      if (!perch->removed) ending = take_out(perch->id);
      return;
    }
    const std::uint64_t id = perch->id;
    auto subscription =
        watch_directory(perch->dir, [this, id](const DirectoryEvent& event) { heard(id, event); });
    if (!subscription) return;
    DirectorySubscription ending;
    const std::scoped_lock lock(mutex);
    if (perch->removed) return;
    ending = std::exchange(perch->subscription, std::move(*subscription));
  }

  std::shared_ptr<Root> root_of(std::uint64_t id) {
    const auto found = roots.find(id);
    return found == roots.end() ? nullptr : found->second;
  }

  void run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      const auto now = Steady::now();
      while (!timers.empty() && timers.begin()->first <= now) {
        const auto found = perches.find(timers.begin()->second);
        timers.erase(timers.begin());
        if (found == perches.end()) continue;
        found->second->timer.reset();
        enqueue(found->second);
      }
      if (queue.empty() && appeared.empty() && rescans.empty() && dropped.empty()) {
        if (timers.empty()) {
          wake_looker.wait(lock);
        } else {
          // A copy: the timer may be cancelled, and its node freed, while this waits.
          const Steady::time_point next = timers.begin()->first;
          wake_looker.wait_until(lock, next);
        }
        continue;
      }
      auto work = std::exchange(queue, {});
      auto names = std::exchange(appeared, {});
      auto lost_roots = std::exchange(rescans, {});
      auto gone_now = std::exchange(dropped, {});
      std::vector<bool> went;
      for (const auto& perch : work) {
        perch->queued = false;
        perch->ticket = perch->looks_asked;
        if (perch->handed) {
          close_spool(*perch);
          perch->identity = perch->handed->state_->identity;
          perch->spool = std::exchange(perch->handed, std::nullopt);
        }
        went.push_back(std::exchange(perch->gone, false));
        // A look made now answers a timer set before it.
        cancel_timer(*perch);
      }
      std::vector<std::pair<std::shared_ptr<Root>, std::string>> found_names;
      for (auto& [root_id, name] : names) {
        if (auto root = root_of(root_id))
          found_names.emplace_back(std::move(root), std::move(name));
      }
      std::vector<std::shared_ptr<Root>> rescanned;
      for (const auto root_id : lost_roots) {
        if (auto root = root_of(root_id)) rescanned.push_back(std::move(root));
      }
      lock.unlock();

      for (const auto& perch : gone_now) close_spool(*perch);
      gone_now.clear();
      for (const auto& [root, name] : found_names) add_found(root, name);
      for (const auto& root : rescanned) scan(root);
      std::vector<Look> looks;
      looks.reserve(work.size());
      for (std::size_t i = 0; i < work.size(); ++i) {
        if (went[i]) follow_gone(work[i]);
        looks.push_back(look(work[i]));
      }

      lock.lock();
      for (std::size_t i = 0; i < work.size(); ++i) record(work[i], std::move(looks[i]));
    }
  }

  // Watcher::wait on either system's wake.
  std::expected<std::vector<ReadyPerch>, SpoolError> wait(std::chrono::milliseconds timeout,
                                                          Wake wake) {
    const auto deadline = deadline_after(timeout);
    for (;;) {
      {
        const std::scoped_lock lock(mutex);
        if (failure) return std::unexpected(*failure);
        if (!reported.empty()) return told();
      }
      const auto left = time_left(deadline);
      if (left.count() <= 0) return std::vector<ReadyPerch>{};
      auto woke = wait_either(signal.handle(), wake, left);
      if (!woke) return std::unexpected(SpoolError(FileSystemFailure{woke.error(), {}}));
      if (*woke == Woke::wake) return std::vector<ReadyPerch>{};
    }
  }

  // Under the mutex: report(), once told to the caller. A server hears its sends alone, not the
  // takes that empty a perch, so each server perch told as ready is looked at again at once and
  // is not told again until that look says it still is: a caller that took its messages is not
  // told of it again, and one that did not is, a round trip later.
  std::vector<ReadyPerch> told() {
    auto out = report();
    std::vector<std::shared_ptr<Perch>> again;
    for (const auto id : reported) {
      const auto& perch = perches.at(id);
      if (!perch->server.empty() && perch->available) again.push_back(perch);
    }
    for (const auto& perch : again) {
      reported.erase(perch->id);
      perch->relooking = true;
      servers.at(perch->server).watch->watch(perch->id, perch->name, ++perch->looks_asked);
    }
    if (!again.empty()) show();
    return out;
  }

  std::vector<ReadyPerch> report() const {
    std::vector<ReadyPerch> out;
    out.reserve(reported.size());
    for (const auto id : reported) {
      const auto& perch = *perches.at(id);
      out.push_back(ReadyPerch{perch.root, perch.name, perch.error});
    }
    return out;
  }
};

Watcher::Watcher(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&&) noexcept = default;
Watcher::~Watcher() = default;

std::expected<Watcher, SpoolError> Watcher::open(const WatcherOptions& options) {
  if (options.spool.read_only) {
    return std::unexpected(SpoolError(InvalidArgument{
        "spool.read_only", "is not for a watcher, whose looks need the log's index"}));
  }
  if (options.spool.poll_for_changes) {
    return std::unexpected(SpoolError(InvalidArgument{
        "spool.poll_for_changes", "is not for a watcher, which only hears changes"}));
  }
  if (options.open_spools == 0) {
    return std::unexpected(SpoolError(InvalidArgument{"open_spools", "must be at least 1"}));
  }
  auto signal = WakeSignal::make();
  if (!signal) return std::unexpected(SpoolError(FileSystemFailure{signal.error(), {}}));
  auto state = std::make_unique<State>(options, std::move(*signal));
  try {
    state->looker = std::thread([s = state.get()] {
      try {
        s->run();
      } catch (const std::exception&) {
        // Out of memory in the looker: said, through the signal, rather than a silent stop.
        const std::scoped_lock lock(s->mutex);
        s->failure = FileSystemFailure{std::make_error_code(std::errc::not_enough_memory), {}};
        s->show();
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(SpoolError(FileSystemFailure{e.code(), {}}));
  }
  return Watcher(std::move(state));
}

std::expected<void, SpoolError> Watcher::add(std::string_view perch,
                                             const std::filesystem::path& spool_root) {
  return state_->add_perch(perch, spool_root, false, true);
}

std::expected<void, SpoolError> Watcher::add(const Spool& spool) {
  if (spool.on_server())
    return state_->add_perch(spool.server_->perch, spool.server_->uri, false, true);
  const auto dir = spool.file().parent_path();
  // Its perch name passed the open's check, so it is UTF-8.
  const auto name = text::path_text(dir.filename()).value_or(dir.filename().string());
  return state_->add_perch(name, dir.parent_path(), false, true);
}

std::expected<void, SpoolError> Watcher::add_all(const std::filesystem::path& spool_root) {
  return state_->add_root(spool_root);
}

bool Watcher::remove(std::string_view perch, const std::filesystem::path& spool_root) {
  return state_->remove_perch(perch, spool_root);
}

std::size_t Watcher::remove_all(const std::filesystem::path& spool_root) {
  return state_->remove_root(spool_root);
}

std::expected<std::vector<ReadyPerch>, SpoolError> Watcher::wait(std::chrono::milliseconds timeout,
                                                                 int wake_fd) {
  const auto wake = wake_from_fd(wake_fd);
  if (!wake) return std::unexpected(SpoolError(FileSystemFailure{wake.error(), {}}));
  return state_->wait(timeout, *wake);
}

#if defined(_WIN32)
std::expected<std::vector<ReadyPerch>, SpoolError> Watcher::wait(std::chrono::milliseconds timeout,
                                                                 void* wake_handle) {
  return state_->wait(timeout, wake_handle);
}
#endif

std::expected<std::vector<ReadyPerch>, SpoolError> Watcher::ready() const {
  const std::scoped_lock lock(state_->mutex);
  if (state_->failure) return std::unexpected(*state_->failure);
  return state_->told();
}

Watcher::native_handle_type Watcher::native_handle() const noexcept {
  return state_->signal.handle();
}

std::size_t Watcher::size() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->perches.size();
}

}  // namespace common::spool

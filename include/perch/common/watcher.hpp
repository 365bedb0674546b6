// SPDX-License-Identifier: Apache-2.0
// Watcher: one wait on many perches. A coordinator, router or supervisor that reads many
// mailboxes adds them to one Watcher and waits once; the Watcher says which perches have
// something to hand out, and the caller takes from those with its own Spools. It also gives one
// descriptor (a waitable handle on Windows) for an application's event loop.
//
// Cost: the Watcher's looks run on a thread of its own, only when a watched spool changed or a
// lease or delay falls due; while nothing changes it runs no statement and touches no file. All
// the watched directories of a process, of every Watcher and every waiting Spool, are heard
// through one watch of the operating system's (one inotify instance on Linux), so the thousandth
// perch costs what the first did: one watch of its directory. The Watcher keeps at most
// WatcherOptions::open_spools of the watched spools' connections open between looks.
//
// Limits: on Linux every watched perch takes one of the user's inotify watches
// (fs.inotify.max_user_watches; in a user namespace also user.max_inotify_watches). Past the
// limit add() fails with WatchLimitReached, naming the limit and its value, and adds nothing:
// the Watcher never falls back to polling behind its caller's back.
//
// On a server: a root that is a server's URI (spool_root.hpp) works wherever a root is taken
// here. The perches of one server are heard through ONE listening connection per Watcher (the
// server's notifications of sends, LISTEN in place before the first look) and looked at by a
// thread of that server's, through one more connection, all the perches a batch of
// notifications named in one query. A send's notification is the only thing a server tells, so
// a perch told as ready (wait(), ready()) is looked at again at once and told again only once
// that look still finds something; besides, every perch of the server is looked at every
// SpoolOptions::server_fallback_interval (options.spool), after the listening connection was
// lost and made again, and when a lease or a delay falls due. add_all() of a server watches the
// perches it lists now and, from then on, one whose first send is heard or that the fallback
// look finds. A server out of reach fails no perch: its perches keep what they showed and are
// looked at again, with backoff, until it answers.
//
// Threading: the members are called by one thread at a time; ready() and native_handle() may be
// called from any thread. The Watcher's own thread never calls back into the caller.
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <perch/common/spool_error.hpp>
#include <perch/common/spool_handle.hpp>
#include <perch/common/spool_options.hpp>

namespace common::spool {

struct WatcherOptions {
  // How the Watcher opens each watched spool for its looks: `busy_timeout`, `clock` (what it
  // judges leases and delays by) and `durability` count; it only reads. `read_only` and
  // `poll_for_changes` are refused (InvalidArgument): a look needs the log's index, and the
  // Watcher only ever hears changes. `create_missing` is what add() does with a perch that has
  // no spool yet.
  SpoolOptions spool{};
  // How many of the watched spools' connections are kept open between looks (at least 1); the
  // others are opened for a look and closed after it. Each open one holds four descriptors (the
  // perch's directory, the file, its log and the log's index).
  std::size_t open_spools = 64;
};

// A perch the Watcher reports: something to hand out, or a failure of its own.
struct ReadyPerch {
  std::filesystem::path root;  // the spool root, as given to add() (or add_all())
  std::string perch;
  // None: at the Watcher's last look the perch had something a take or a lease would hand out
  // (a message pending, a lease run out, a delay passed). A hint: another reader may take it
  // first. Set: the perch's spool failed (removed or replaced, SpoolReplaced; damaged; no
  // longer readable). The other perches go on; this one is reported, and no longer looked at,
  // until it is removed or added again.
  std::optional<SpoolError> error;
};

class Watcher {
 public:
#if defined(_WIN32)
  using native_handle_type = void*;  // a HANDLE: a manual-reset event
#else
  using native_handle_type = int;  // a descriptor
#endif

  // A Watcher of nothing yet. Fails when its thread or signal cannot be made, or with
  // InvalidArgument for options it cannot honour.
  [[nodiscard]] static std::expected<Watcher, SpoolError> open(const WatcherOptions& options = {});

  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  // Stops its thread and closes what it holds; a Watcher moved from may only be assigned to or
  // destroyed.
  ~Watcher();

  // Watches `perch` under `spool_root`: opens its spool as Spool::open does (the same checks and
  // refusals; it creates a missing spool unless options.spool.create_missing is false), puts the
  // watch in place and then looks, so a message sent before this call is reported as well as one
  // sent after. Adding a perch that is watched already looks again and forgets its error.
  // Nothing is added when it fails.
  [[nodiscard]] std::expected<void, SpoolError> add(std::string_view perch,
                                                    const std::filesystem::path& spool_root);
  // The perch of an open Spool: its root and name. The Spool is not used by the Watcher, which
  // opens its own connection; its owner goes on using it.
  [[nodiscard]] std::expected<void, SpoolError> add(const Spool& spool);
  // Every perch under `spool_root`: each directory there whose name is a perch name, now and
  // made (or moved) there later, from when its spool file appears. Creates nothing. A perch's
  // directory removed drops it from the set; made again, it is watched again.
  [[nodiscard]] std::expected<void, SpoolError> add_all(const std::filesystem::path& spool_root);

  // Stops watching the perch: it is no longer reported, and a change to it no longer wakes the
  // Watcher. False when it was not watched. A perch under an add_all() root stays out until its
  // directory is made again.
  bool remove(std::string_view perch, const std::filesystem::path& spool_root);
  // Stops watching `spool_root` for new perches and removes every perch under it; returns how
  // many perches it removed.
  std::size_t remove_all(const std::filesystem::path& spool_root);

  // Waits until some watched perch is ready, or `timeout` has passed or `wake_fd` is readable,
  // hung up or in error (an empty list; nothing is read from it, a negative one is none), and
  // returns what ready() would. A `timeout` of zero or less only looks at what the Watcher
  // knows; std::chrono::milliseconds::max() waits for ever. Nothing committed before or during
  // the call is missed. A `wake_fd` that is not an open descriptor fails with FileSystemFailure
  // (std::errc::bad_file_descriptor); on Windows a non-negative one is refused with
  // std::errc::not_supported (pass a handle below). Fails as ready() does.
  [[nodiscard]] std::expected<std::vector<ReadyPerch>, SpoolError> wait(
      std::chrono::milliseconds timeout, int wake_fd = -1);
#if defined(_WIN32)
  // The same wait, also ended once `wake_handle` (a HANDLE to a waitable object) is signalled;
  // nullptr is none.
  [[nodiscard]] std::expected<std::vector<ReadyPerch>, SpoolError> wait(
      std::chrono::milliseconds timeout, void* wake_handle);
#endif

  // The perches ready now, in the order they were added, without blocking. Level-triggered: a
  // perch stays in the list while its last look found something, and leaves it once a look
  // after a change (a take, a lease, someone else's) finds nothing. Fails only when the
  // Watcher itself failed (its thread could not read the system's events), never for one perch.
  [[nodiscard]] std::expected<std::vector<ReadyPerch>, SpoolError> ready() const;

  // What an event loop waits on: readable (on Windows, signalled) exactly while ready() would
  // report something, or the Watcher has failed. Owned by the Watcher: never read from it, close
  // it or reset it.
  [[nodiscard]] native_handle_type native_handle() const noexcept;

  // How many perches are watched.
  [[nodiscard]] std::size_t size() const;

  struct State;  // known to the implementation alone

 private:
  explicit Watcher(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace common::spool

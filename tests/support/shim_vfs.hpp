// SPDX-License-Identifier: Apache-2.0
// A VFS in front of the default one that passes every call through, for tests that watch or hold
// what the engine asks of its files: each write once it is done (a hook may block in it, to stop
// a commit between its log frames and the index that makes them visible), and each lock and
// unlock of the log's shared-memory index. It is registered for as long as it lives, under its
// own name, or as the default, so that the library opens its spools through it unawares.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace perch_test {

enum class ShimFileKind { main_db, wal, other };

struct ShimHooks {
  // After a write was passed on (whatever it gave), with what was written.
  std::function<void(ShimFileKind kind, const void* data, int amount, sqlite3_int64 offset)>
      after_write{};
  // Before a lock or unlock of the shared-memory index is passed on; `flags` as xShmLock's.
  std::function<void(int offset, int n, int flags)> shm_lock{};
  // After it was passed on, with what it gave (SQLITE_OK: granted).
  std::function<void(int offset, int n, int flags, int rc)> shm_locked{};
};

// The write-ahead log's lock slots in the shared-memory index: whoever holds slot 0
// exclusively is the one writer; slots 3 to 7 are the readers' marks.
inline constexpr int kShmWriteSlot = 0;
inline constexpr int kShmFirstReadSlot = 3;
inline constexpr int kShmReadSlots = 5;

// Whether an xShmLock call asks for the write lock (an exclusive lock over slot 0).
inline bool asks_write_lock(int offset, int n, int flags) {
  return flags == (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE) && offset <= kShmWriteSlot &&
         kShmWriteSlot < offset + n;
}
// Whether it gives the write lock back.
inline bool releases_write_lock(int offset, int n, int flags) {
  return flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE) && offset <= kShmWriteSlot &&
         kShmWriteSlot < offset + n;
}
// Whether it gives a reader's mark back (a read ends).
inline bool releases_read_lock(int offset, int n, int flags) {
  return flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED) && n == 1 &&
         offset >= kShmFirstReadSlot && offset < kShmFirstReadSlot + kShmReadSlots;
}
// Whether it begins a read: a shared lock on a reader's mark.
inline bool asks_read_lock(int offset, int n, int flags) {
  return flags == (SQLITE_SHM_LOCK | SQLITE_SHM_SHARED) && n == 1 && offset >= kShmFirstReadSlot &&
         offset < kShmFirstReadSlot + kShmReadSlots;
}

namespace shim_detail {

struct ShimFile {
  sqlite3_file base;  // first, so the engine's pointer is ours
  const ShimHooks* hooks;
  ShimFileKind kind;
  // The real VFS's file follows.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
// The real file starts right after ours and needs no more than 8-byte alignment.
static_assert(sizeof(ShimFile) % 8 == 0);

inline ShimFile* shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }
inline sqlite3_file* real(sqlite3_file* f) { return shim(f)->real(); }
inline const sqlite3_io_methods* methods(sqlite3_file* f) { return real(f)->pMethods; }

inline int pass_close(sqlite3_file* f) { return methods(f)->xClose(real(f)); }
inline int pass_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return methods(f)->xRead(real(f), buffer, amount, offset);
}
inline int pass_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  const int rc = methods(f)->xWrite(real(f), buffer, amount, offset);
  if (shim(f)->hooks->after_write)
    shim(f)->hooks->after_write(shim(f)->kind, buffer, amount, offset);
  return rc;
}
inline int pass_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return methods(f)->xTruncate(real(f), size);
}
inline int pass_sync(sqlite3_file* f, int flags) { return methods(f)->xSync(real(f), flags); }
inline int pass_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return methods(f)->xFileSize(real(f), size);
}
inline int pass_lock(sqlite3_file* f, int level) { return methods(f)->xLock(real(f), level); }
inline int pass_unlock(sqlite3_file* f, int level) { return methods(f)->xUnlock(real(f), level); }
inline int pass_check_reserved(sqlite3_file* f, int* out) {
  return methods(f)->xCheckReservedLock(real(f), out);
}
inline int pass_file_control(sqlite3_file* f, int op, void* arg) {
  return methods(f)->xFileControl(real(f), op, arg);
}
inline int pass_sector_size(sqlite3_file* f) { return methods(f)->xSectorSize(real(f)); }
inline int pass_device_characteristics(sqlite3_file* f) {
  return methods(f)->xDeviceCharacteristics(real(f));
}
inline int pass_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return methods(f)->xShmMap(real(f), region, size, extend, out);
}
inline int pass_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  if (shim(f)->hooks->shm_lock) shim(f)->hooks->shm_lock(offset, n, flags);
  const int rc = methods(f)->xShmLock(real(f), offset, n, flags);
  if (shim(f)->hooks->shm_locked) shim(f)->hooks->shm_locked(offset, n, flags, rc);
  return rc;
}
inline void pass_shm_barrier(sqlite3_file* f) { methods(f)->xShmBarrier(real(f)); }
inline int pass_shm_unmap(sqlite3_file* f, int delete_flag) {
  return methods(f)->xShmUnmap(real(f), delete_flag);
}
inline int pass_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return methods(f)->xFetch(real(f), offset, amount, out);
}
inline int pass_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return methods(f)->xUnfetch(real(f), offset, page);
}

// The same calls for each version of the real file's methods, so the engine asks ours for
// nothing the real file lacks.
inline constexpr sqlite3_io_methods make_methods(int version) {
  return {version,
          pass_close,
          pass_read,
          pass_write,
          pass_truncate,
          pass_sync,
          pass_file_size,
          pass_lock,
          pass_unlock,
          pass_check_reserved,
          pass_file_control,
          pass_sector_size,
          pass_device_characteristics,
          pass_shm_map,
          pass_shm_lock,
          pass_shm_barrier,
          pass_shm_unmap,
          pass_fetch,
          pass_unfetch};
}
inline constexpr sqlite3_io_methods kMethods[] = {make_methods(1), make_methods(2),
                                                  make_methods(3)};

// The VFS the engine is handed; the shim's own pointer beside it.
struct Registered {
  sqlite3_vfs vfs;  // first, so the engine's pointer is ours
  sqlite3_vfs* real;
  const ShimHooks* hooks;
};

inline int pass_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                     int* out_flags) {
  const auto* self = reinterpret_cast<Registered*>(vfs);
  ShimFile* f = shim(file);
  f->base.pMethods = nullptr;
  f->hooks = self->hooks;
  f->kind = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? ShimFileKind::main_db
            : (flags & SQLITE_OPEN_WAL) != 0   ? ShimFileKind::wal
                                               : ShimFileKind::other;
  const int rc = self->real->xOpen(self->real, name, f->real(), flags, out_flags);
  // The engine closes what has methods, also after a failed open.
  if (const sqlite3_io_methods* real_methods = f->real()->pMethods) {
    f->base.pMethods = &kMethods[std::clamp(real_methods->iVersion, 1, 3) - 1];
  }
  return rc;
}

}  // namespace shim_detail

class ShimVfs {
 public:
  // Registered under `name` (made the default when `make_default`) until destroyed. The hooks
  // are called on the engine's threads, so they must be safe to call from several at once.
  ShimVfs(std::string name, bool make_default, ShimHooks hooks)
      : name_(std::move(name)), hooks_(std::move(hooks)) {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr) throw std::runtime_error("no default VFS");
    // What the shim does not override goes straight to the real VFS, with its own app data.
    registered_.vfs = *real;
    registered_.vfs.zName = name_.c_str();
    registered_.vfs.szOsFile = static_cast<int>(sizeof(shim_detail::ShimFile)) + real->szOsFile;
    registered_.vfs.pNext = nullptr;
    registered_.vfs.xOpen = &shim_detail::pass_open;
    registered_.real = real;
    registered_.hooks = &hooks_;
    if (sqlite3_vfs_register(&registered_.vfs, make_default ? 1 : 0) != SQLITE_OK) {
      throw std::runtime_error("cannot register the VFS " + name_);
    }
  }
  // Unregistered; made the default, it hands that back to the VFS that was before it.
  ~ShimVfs() { sqlite3_vfs_unregister(&registered_.vfs); }
  ShimVfs(const ShimVfs&) = delete;
  ShimVfs& operator=(const ShimVfs&) = delete;

  const char* name() const { return name_.c_str(); }
  // The VFS it passes everything on to: "unix" on POSIX, "win32" on Windows.
  const char* real_name() const { return registered_.real->zName; }

 private:
  std::string name_;
  ShimHooks hooks_;
  shim_detail::Registered registered_{};
};

}  // namespace perch_test

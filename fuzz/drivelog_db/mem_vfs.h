// A card in memory for SQLite, and SQLite's memory. The card: a VFS, made the default, that
// keeps every file it opens in a byte vector. The fuzz target puts its input there as the
// database file, so the readers open it by its path as on the device, without a file written
// and read back per input.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace mem_vfs {

inline std::map<std::string, std::vector<unsigned char>>& files() {
  static std::map<std::string, std::vector<unsigned char>> f;
  return f;
}

struct File {
  sqlite3_file base;
  std::vector<unsigned char>* data;
  std::string* name;  // erased at close when the file is deleted on close
  bool delete_on_close;
};

inline int file_close(sqlite3_file* f) {
  File* m = reinterpret_cast<File*>(f);
  if (m->delete_on_close) files().erase(*m->name);
  delete m->name;
  return SQLITE_OK;
}

inline int file_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 at) {
  const auto& d = *reinterpret_cast<File*>(f)->data;
  const size_t from = std::min<size_t>(static_cast<size_t>(at), d.size());
  const size_t n = std::min<size_t>(static_cast<size_t>(amount), d.size() - from);
  if (n > 0) std::memcpy(buf, d.data() + from, n);
  if (n == static_cast<size_t>(amount)) return SQLITE_OK;
  std::memset(static_cast<char*>(buf) + n, 0, static_cast<size_t>(amount) - n);
  return SQLITE_IOERR_SHORT_READ;
}

inline int file_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 at) {
  auto& d = *reinterpret_cast<File*>(f)->data;
  const size_t end = static_cast<size_t>(at) + static_cast<size_t>(amount);
  if (end > (64u << 20)) return SQLITE_FULL;  // a card of 64 MiB
  if (d.size() < end) d.resize(end);
  std::memcpy(d.data() + at, buf, static_cast<size_t>(amount));
  return SQLITE_OK;
}

inline int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
  auto& d = *reinterpret_cast<File*>(f)->data;
  if (static_cast<size_t>(size) < d.size()) d.resize(static_cast<size_t>(size));
  return SQLITE_OK;
}

inline int file_sync(sqlite3_file*, int) { return SQLITE_OK; }
inline int file_size(sqlite3_file* f, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(reinterpret_cast<File*>(f)->data->size());
  return SQLITE_OK;
}
inline int file_lock(sqlite3_file*, int) { return SQLITE_OK; }
inline int file_reserved(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
inline int file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
inline int file_sector(sqlite3_file*) { return 512; }
inline int file_device(sqlite3_file*) { return 0; }

inline const sqlite3_io_methods IO = {
    1,         file_close, file_read,     file_write,   file_truncate, file_sync,   file_size,
    file_lock, file_lock,  file_reserved, file_control, file_sector,   file_device, nullptr,
    nullptr,   nullptr,    nullptr,       nullptr,      nullptr};

inline int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  static unsigned anonymous = 0;
  const std::string key = name ? name : "<anonymous " + std::to_string(++anonymous) + ">";
  auto it = files().find(key);
  if (it == files().end()) {
    if (!(flags & SQLITE_OPEN_CREATE)) return SQLITE_CANTOPEN;
    it = files().emplace(key, std::vector<unsigned char>{}).first;
  }
  File* m = reinterpret_cast<File*>(f);
  m->base.pMethods = &IO;
  m->data = &it->second;
  m->name = new std::string(key);
  m->delete_on_close = (flags & SQLITE_OPEN_DELETEONCLOSE) != 0;
  if (out_flags) *out_flags = flags;
  return SQLITE_OK;
}

inline int vfs_delete(sqlite3_vfs*, const char* name, int) {
  files().erase(name);
  return SQLITE_OK;
}

inline int vfs_access(sqlite3_vfs*, const char* name, int, int* out) {
  *out = files().count(name) != 0;
  return SQLITE_OK;
}

inline int vfs_full_path(sqlite3_vfs*, const char* name, int n, char* out) {
  sqlite3_snprintf(n, out, "%s", name);
  return SQLITE_OK;
}

// Registers the VFS as the default (once) and empties the card.
inline void install() {
  static sqlite3_vfs vfs{};
  if (vfs.zName == nullptr) {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    vfs.iVersion = 1;
    vfs.szOsFile = sizeof(File);
    vfs.mxPathname = 512;
    vfs.zName = "fuzz_card";
    vfs.xOpen = vfs_open;
    vfs.xDelete = vfs_delete;
    vfs.xAccess = vfs_access;
    vfs.xFullPathname = vfs_full_path;
    vfs.xRandomness = real->xRandomness;
    vfs.xSleep = real->xSleep;
    vfs.xCurrentTime = real->xCurrentTime;
    sqlite3_vfs_register(&vfs, 1);
  }
  files().clear();
}

}  // namespace mem_vfs

// SQLite's memory for the target: a bump arena emptied between inputs. Under the sanitizer,
// SQLite's many page-sized allocations per connection each take fresh pages out of the
// quarantine, which costs more than the parsing; from the arena they cost a pointer bump.
// Each block keeps a poisoned gap behind it and is poisoned when freed, so that reads past a
// column's text or after a finalize are still reported. A block's size sits in the 16 bytes
// before it (left readable: SQLite asks for sizes often).
namespace mem_arena {

constexpr size_t CAPACITY = 64u << 20;
constexpr size_t HEAD = 16, GAP = 16;
alignas(16) inline unsigned char arena[CAPACITY];
inline size_t used = 0;
inline long live = 0;  // blocks not yet freed

inline size_t round16(size_t n) { return (n + 15) & ~size_t{15}; }

inline void* arena_malloc(int n) {
  if (n <= 0) return nullptr;
  const size_t size = static_cast<size_t>(n), need = HEAD + round16(size) + GAP;
  if (used + need > CAPACITY) return nullptr;  // SQLite answers out of memory
  unsigned char* block = arena + used;
  used += need;
  ++live;
  ASAN_UNPOISON_MEMORY_REGION(block, HEAD + size);
  ASAN_POISON_MEMORY_REGION(block + HEAD + size, need - HEAD - size);
  std::memcpy(block, &n, sizeof n);
  return block + HEAD;
}

inline int arena_size(void* p) {
  if (p == nullptr) return 0;
  int n;
  std::memcpy(&n, static_cast<unsigned char*>(p) - HEAD, sizeof n);
  return n;
}

inline void arena_free(void* p) {
  if (p == nullptr) return;
  ASAN_POISON_MEMORY_REGION(p, static_cast<size_t>(arena_size(p)));
  --live;
}

inline void* arena_realloc(void* p, int n) {
  void* q = arena_malloc(n);
  if (q != nullptr && p != nullptr)
    std::memcpy(q, p, static_cast<size_t>(std::min(n, arena_size(p))));
  if (q != nullptr) arena_free(p);
  return q;
}

inline int arena_roundup(int n) { return static_cast<int>(round16(static_cast<size_t>(n))); }
inline int arena_init(void*) {
  ASAN_POISON_MEMORY_REGION(arena, CAPACITY);
  return SQLITE_OK;
}
inline void arena_shutdown(void*) {}

// Before SQLite's first use. SQLite's own count of its memory is off (the arena counts its
// blocks), which also spares a mutex at every allocation.
inline bool install() {
  static const sqlite3_mem_methods methods = {arena_malloc,  arena_free, arena_realloc,  arena_size,
                                              arena_roundup, arena_init, arena_shutdown, nullptr};
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK &&
         sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}

// Empties the arena when no block of SQLite's is alive any more (every connection closed);
// every freed block is poisoned already.
inline void reset() {
  if (live == 0) used = 0;
}

}  // namespace mem_arena

// The records and calls the core's OS seam (trfs2_os.h) needs, in the tools' user-space
// build: the volume handle, a block buffer, locks, memory and the console over plain POSIX
// and C++ calls. The tools never link the kernel stand-in.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef uint64_t sector_t;
typedef unsigned gfp_t;

// The volume handle: one per (drive, partition) the tool works on.
struct super_block {
  unsigned long s_blocksize = 0;      // 0: the device's sector size
  unsigned char s_blocksize_bits = 0;
  void *s_fs_info = nullptr;          // the core's volume record
  int drive = 0;
  int part = 0;
};

// One device block read or about to be written; freed by brelse.
struct buffer_head {
  sector_t b_blocknr = 0;
  char *b_data = nullptr;
  size_t b_size = 0;
};

inline void brelse(struct buffer_head *bh) {
  if (bh == nullptr) return;
  std::free(bh->b_data);
  delete bh;
}

// A process-wide lock; the tools are single-threaded, so a wait is never interrupted.
struct mutex {
  std::mutex m;
};
inline void mutex_init(struct mutex *) {}
inline void mutex_lock(struct mutex *lock) { lock->m.lock(); }
inline void mutex_unlock(struct mutex *lock) { lock->m.unlock(); }
inline int mutex_lock_killable(struct mutex *lock) {
  lock->m.lock();
  return 0;
}

#define GFP_KERNEL 0x01u
inline void *kmalloc(size_t size, gfp_t) { return std::malloc(size); }
inline void *kzalloc(size_t size, gfp_t) { return std::calloc(1, size); }
inline void kfree(const void *p) { std::free(const_cast<void *>(p)); }

#define printk(...) std::printf(__VA_ARGS__)

// The module glue of the kernel build has no meaning in a tool.
#define module_init(fn) static_assert(sizeof(&fn) != 0)
#define module_exit(fn) static_assert(sizeof(&fn) != 0)
#define EXPORT_SYMBOL(sym) static_assert(sizeof(&sym) != 0)

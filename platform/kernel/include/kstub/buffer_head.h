// Buffer heads: cached blocks of a block device, reference counted.
#pragma once

#include <atomic>

#include "kstub/types.h"

struct block_device;
struct super_block;

enum bh_state_bits {
  BH_Uptodate,  // holds the device's data (or newer)
  BH_Dirty,     // newer than the device
  BH_Write_EIO, // the last write-out failed
  BH_Mapped,    // b_bdev and b_blocknr name the file block's place on the device
  BH_New,       // get_block gave a block that holds no data of the file yet
};

struct buffer_head {
  std::atomic<unsigned long> b_state{0};
  sector_t b_blocknr = 0;  // in blocks of b_size
  size_t b_size = 0;
  char *b_data = nullptr;
  struct block_device *b_bdev = nullptr;
  std::atomic<int> b_count{0};
  bool b_cached = true;  // still in its device's cache (freed at the last release otherwise)
  // The cache's own bookkeeping: read ahead and not used yet, used once since, or used
  // again; buffers used once sit on a list, oldest first, and are dropped first.
  unsigned char b_ahead = 0;
  struct buffer_head *b_once_prev = nullptr, *b_once_next = nullptr;
};

static inline int buffer_uptodate(const struct buffer_head *bh) {
  return (bh->b_state >> BH_Uptodate) & 1;
}
static inline int buffer_dirty(const struct buffer_head *bh) { return (bh->b_state >> BH_Dirty) & 1; }
static inline void set_buffer_uptodate(struct buffer_head *bh) { bh->b_state |= 1ul << BH_Uptodate; }
static inline void clear_buffer_uptodate(struct buffer_head *bh) {
  bh->b_state &= ~(1ul << BH_Uptodate);
}
static inline void clear_buffer_dirty(struct buffer_head *bh) { bh->b_state &= ~(1ul << BH_Dirty); }
static inline int buffer_write_io_error(const struct buffer_head *bh) {
  return (bh->b_state >> BH_Write_EIO) & 1;
}
static inline void get_bh(struct buffer_head *bh) { bh->b_count++; }
static inline int buffer_mapped(const struct buffer_head *bh) { return (bh->b_state >> BH_Mapped) & 1; }
static inline int buffer_new(const struct buffer_head *bh) { return (bh->b_state >> BH_New) & 1; }
static inline void set_buffer_new(struct buffer_head *bh) { bh->b_state |= 1ul << BH_New; }

// The buffer of a block, with a reference, not read (it may hold stale or no data).
// NULL when out of memory.
struct buffer_head *__getblk(struct block_device *bdev, sector_t block, unsigned size);
// The buffer of a block, read from the device unless up to date. NULL on a read failure.
struct buffer_head *__bread(struct block_device *bdev, sector_t block, unsigned size);
// The cached buffer of a block with a reference, or NULL when not cached.
struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned size);
// Starts reading a block into the cache and ignores failures; under a plug the read waits for
// the unplug, merged with its neighbours, else the stand-in reads at once.
void __breadahead(struct block_device *bdev, sector_t block, unsigned size);
// Drops one reference; NULL is allowed.
void brelse(struct buffer_head *bh);
void put_bh(struct buffer_head *bh);
void mark_buffer_dirty(struct buffer_head *bh);
// Writes the buffer now when dirty and waits. 0 or -EIO.
int sync_dirty_buffer(struct buffer_head *bh);

struct buffer_head *sb_getblk(struct super_block *sb, sector_t block);
struct buffer_head *sb_bread(struct super_block *sb, sector_t block);
struct buffer_head *sb_find_get_block(struct super_block *sb, sector_t block);
void sb_breadahead(struct super_block *sb, sector_t block);

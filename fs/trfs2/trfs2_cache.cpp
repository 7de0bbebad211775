// FAT and directory block caches: write-back caches of whole 32 KiB device blocks inside the
// volume record, with reference counts, LRU replacement among unreferenced blocks and a hash
// bucket per block number. Both caches share one implementation over their own sizes.
#include <cstddef>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

u32 fat_blk_sectors, fat_blk_shift, dir_blk_sectors, dir_blk_shift;

namespace {

constexpr u32 NO_KEY = 0xFFFFFFFF;

// One cache as the shared code sees it.
struct cache_view {
  u8 *dirty;
  list_node *lru_head;
  list_node *bucket;
  cache_blk *blk;
  u32 n;  // blocks, and buckets
  u8 **buf;
  u8 *area;
  u32 *blk_sectors;
  u32 *blk_shift;
};

template <u32 N>
cache_view view_of(blk_cache<N> &c, u32 *sectors, u32 *shift) {
  return {&c.dirty, &c.lru_head, c.bucket, c.blk, N, &c.buf, c.area, sectors, shift};
}

cache_view fat_view(struct super_block *sb) {
  return view_of(vol_of(sb)->fat_cache, &fat_blk_sectors, &fat_blk_shift);
}

cache_view dir_view(struct super_block *sb) {
  return view_of(vol_of(sb)->dir_cache, &dir_blk_sectors, &dir_blk_shift);
}

cache_blk *blk_of_lru(list_node *node) { return reinterpret_cast<cache_blk *>(node); }

cache_blk *blk_of_hash(list_node *node) {
  return reinterpret_cast<cache_blk *>(reinterpret_cast<char *>(node) - offsetof(cache_blk, hash));
}

void list_init(list_node *head) { head->next = head->prev = head; }

u32 key_of(const cache_view &c, u32 sector) { return sector & ~(*c.blk_sectors - 1); }

list_node *bucket_of(const cache_view &c, u32 key) {
  return &c.bucket[(key >> *c.blk_shift) & (c.n - 1)];
}

void init(const cache_view &c) {
  *c.dirty = 0;
  const uintptr_t base = reinterpret_cast<uintptr_t>(c.area);
  *c.buf = c.area + ((32 - (base & 31)) & 31);
  list_init(c.lru_head);
  for (u32 k = 0; k < c.n; k++) list_init(&c.bucket[k]);
  for (u32 k = 0; k < c.n; k++) {
    cache_blk *b = &c.blk[k];
    b->key = NO_KEY;
    b->ref = 0;
    b->valid = 0;
    b->dirty = 0;
    b->data = *c.buf + size_t{k} * CACHE_BLK_SIZE;
    list_init(&b->hash);
    push_to_mru(&b->lru, c.lru_head);
  }
  *c.blk_shift = CACHE_BLK_BITS - SECTOR_BITS;
  *c.blk_sectors = CACHE_BLK_SIZE >> SECTOR_BITS;
}

cache_blk *find(const cache_view &c, u32 key) {
  list_node *head = bucket_of(c, key);
  for (list_node *node = head->next; node != head; node = node->next) {
    cache_blk *b = blk_of_hash(node);
    if (b->valid && b->key == key) return b;
  }
  return nullptr;
}

// The LRU list holds each block once: a walk that meets more nodes than the cache has blocks
// goes round a broken list and would never end. It latches the volume instead (first, so that
// the message does not go to the error log through this very cache).
bool lru_broken(struct super_block *sb, const cache_view &c, u32 seen, const char *who) {
  if (seen <= c.n) return false;
  vol_of(sb)->vol_error = 1;
  TRFS_ERR("%s : LRU list broken (%u blocks)\n", who, c.n);
  return true;
}

// A dirty victim goes to the card, flushed, before its buffer takes other data: once the
// block is read over, the change exists nowhere else.
void write_back(struct super_block *sb, const cache_view &c, cache_blk *b) {
  // A block may hold a file's size or chain: the data it covers goes first.
  (void)data_fence(sb);
  (void)multi_sector_write(sb, b->key, b->data, *c.blk_sectors);
  b->dirty = 0;
}

u8 *get(struct super_block *sb, const cache_view &c, u32 sector) {
  const u32 key = key_of(c, sector);
  cache_blk *b = find(c, key);
  if (b != nullptr) {
    b->ref++;
  } else {
    u32 seen = 0;
    bool broken = false;
    for (list_node *node = c.lru_head->prev; node != c.lru_head; node = node->prev) {
      if ((broken = lru_broken(sb, c, ++seen, "cache_get_blk"))) break;
      if (blk_of_lru(node)->ref == 0) {
        b = blk_of_lru(node);
        break;
      }
    }
    if (b == nullptr) {
      // Callers never hold every block at once. Should one do so, it gets a zeroed scratch
      // sector instead of another caller's block, and the latch keeps it off the card.
      trfs2_volume *vol = vol_of(sb);
      if (!broken) TRFS_ERR("%s : every block referenced (sector=%u)\n", "cache_get_blk", sector);
      vol->vol_error = 1;
      std::memset(vol->sect_buf_area, 0, sizeof vol->sect_buf_area);
      return vol->sect_buf_area;
    }
    if (b->valid && b->dirty) {
      write_back(sb, c, b);
      (void)multi_sector_flush(sb);
    }
    listout(&b->hash);
    b->ref = 1;
    b->valid = 1;
    b->dirty = 0;
    b->key = key;
    push_to_mru(&b->hash, bucket_of(c, key));
    // A failed read leaves whatever the buffer held; the latch stops every later use.
    (void)multi_sector_read(sb, key, b->data, *c.blk_sectors);
  }
  move_to_mru(&b->lru, c.lru_head);
  return b->data + (size_t{sector - key} << SECTOR_BITS);
}

cache_blk *release(const cache_view &c, u32 sector) {
  cache_blk *b = find(c, key_of(c, sector));
  if (b != nullptr && b->ref > 0) b->ref--;
  return b;
}

void mark_dirty_and_release(const cache_view &c, u32 sector) {
  cache_blk *b = release(c, sector);
  if (b == nullptr) return;
  b->dirty = 1;
  *c.dirty = 1;
}

int sync(struct super_block *sb, const cache_view &c) {
  u32 seen = 0;
  for (list_node *node = c.lru_head->next; node != c.lru_head; node = node->next) {
    if (lru_broken(sb, c, ++seen, "cache_sync")) break;
    cache_blk *b = blk_of_lru(node);
    if (b->valid && b->dirty) write_back(sb, c, b);
  }
  const int rc = multi_sector_flush(sb);
  *c.dirty = 0;
  return vol_of(sb)->vol_error ? TRFS_E_IO : rc;
}

void invalidate_all(const cache_view &c) {
  for (u32 k = 0; k < c.n; k++) {
    c.blk[k].ref = 0;
    c.blk[k].valid = 0;
    c.blk[k].dirty = 0;
  }
  *c.dirty = 0;
}

}  // namespace

void fat_cache_init(struct super_block *sb) { init(fat_view(sb)); }
u8 *fat_cache_get_blk(struct super_block *sb, u32 sector) { return get(sb, fat_view(sb), sector); }
cache_blk *fat_cache_release_blk(struct super_block *sb, u32 sector) {
  return release(fat_view(sb), sector);
}
void fat_cache_mark_dirty_and_release_blk(struct super_block *sb, u32 sector) {
  mark_dirty_and_release(fat_view(sb), sector);
}
int fat_cache_sync(struct super_block *sb) { return sync(sb, fat_view(sb)); }
void fat_cache_invalidate_all_blks(struct super_block *sb) { invalidate_all(fat_view(sb)); }
cache_blk *fat_cache_find_blk(struct super_block *sb, u32 key) { return find(fat_view(sb), key); }

void dir_cache_init(struct super_block *sb) { init(dir_view(sb)); }
u8 *dir_cache_get_blk(struct super_block *sb, u32 sector) { return get(sb, dir_view(sb), sector); }
cache_blk *dir_cache_release_blk(struct super_block *sb, u32 sector) {
  return release(dir_view(sb), sector);
}
void dir_cache_mark_dirty_and_release_blk(struct super_block *sb, u32 sector) {
  mark_dirty_and_release(dir_view(sb), sector);
}
int dir_cache_sync(struct super_block *sb) { return sync(sb, dir_view(sb)); }
void dir_cache_invalidate_all_blks(struct super_block *sb) { invalidate_all(dir_view(sb)); }
cache_blk *dir_cache_find_blk(struct super_block *sb, u32 key) { return find(dir_view(sb), key); }

void dir_cache_refresh(struct super_block *sb, u32 first, const u8 *buf, u32 count) {
  const cache_view c = dir_view(sb);
  for (u32 k = 0; k < count; k++) {
    const u32 sector = first + k;
    cache_blk *b = find(c, key_of(c, sector));
    if (b != nullptr)
      std::memcpy(b->data + (size_t{sector - b->key} << SECTOR_BITS),
                  buf + (size_t{k} << SECTOR_BITS), SECTOR_SIZE);
  }
}

int fs_sync(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->dir_cache.dirty) (void)dir_cache_sync(sb);
  if (vol->fat_cache.dirty) (void)fat_cache_sync(sb);
  if (!vol->vol_error && bd_sync(sb) != 0) vol->vol_error = 1;
  return vol->vol_error ? TRFS_E_IO : TRFS_OK;
}

}  // namespace TRFS_NS

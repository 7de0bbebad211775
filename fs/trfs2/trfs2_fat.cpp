// FAT entries through the FAT cache: reading and writing single entries, linking and freeing
// runs of clusters in a segment's ring, and walking chains. Every walk is bounded by the
// volume's cluster count and every link it follows is checked, so a damaged FAT (a cycle, a
// link outside the volume) is an integrity failure, never an endless loop.
#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

// One part of a run: count clusters from first, the last one linked to next (or, freeing,
// every entry written 0). Entries are written a cached block at a time.
void write_part(struct super_block *sb, u32 first, u32 count, u32 next, bool link) {
  const trfs2_volume *vol = vol_of(sb);
  u32 clu = first;
  u32 left = count;
  while (left > 0) {
    u32 block, offset;
    fat_entry_pos(vol, clu, &block, &offset);
    u8 *p = fat_cache_get_blk(sb, block);
    for (; left > 0 && offset < SECTOR_SIZE; offset += 4, clu++, left--) {
      u32 value = 0;
      if (link) value = left == 1 ? next : clu + 1;
      le32_store(p + offset, value);
    }
    fat_cache_mark_dirty_and_release_blk(sb, block);
  }
}

bool valid_next(const trfs2_volume *vol, u32 next) {
  return next == FAT_EOC || (next >= FIRST_CLUSTER && next < vol->num_clusters);
}

// Splits a run at the segment's last cluster and checks both parts before anything is
// written: a refused run leaves every entry as it was. A run longer than the ring would
// overlap itself and is refused with the second part. 0 or 1 after the message.
int split_run(trfs2_volume *vol, const char *fn, const seg_desc *seg, u32 first, u32 count,
              u32 *part1, u32 *part2) {
  const u32 last = seg->last_clu;
  if (u64{first} + count - 1 <= last) {
    if (!check_clu_range(vol, first, count)) {
      TRFS_ERR("%s : 1 clu=%d num_clus=%d\n", fn, first, count);
      return TRFS_E_IO;
    }
    *part1 = count;
    *part2 = 0;
    return TRFS_OK;
  }
  *part1 = first <= last ? last - first + 1 : 0;
  *part2 = count - *part1;
  if (*part1 == 0 || !check_clu_range(vol, first, *part1)) {
    TRFS_ERR("%s : 3 clu=%d num_clus=%d\n", fn, first, *part1);
    return TRFS_E_IO;
  }
  if (!check_clu_range(vol, seg->first_clu, *part2) || first < seg->first_clu ||
      *part2 > first - seg->first_clu) {
    TRFS_ERR("%s : 2 clu=%d num_clus=%d\n", fn, seg->first_clu, *part2);
    return TRFS_E_IO;
  }
  return TRFS_OK;
}

}  // namespace

u32 fat_read(struct super_block *sb, u32 clu) {
  const trfs2_volume *vol = vol_of(sb);
  u32 block, offset;
  fat_entry_pos(vol, clu, &block, &offset);
  const u32 value = le32_load(fat_cache_get_blk(sb, block) + offset);
  fat_cache_release_blk(sb, block);
  return value >= FAT_EOC_MIN ? FAT_EOC : value;
}

int fat_write(struct super_block *sb, u32 clu, u32 value) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  if (clu < FIRST_CLUSTER || clu >= vol->num_clusters) {
    TRFS_ERR("%s : 2 clu=%d val=%d\n", __func__, clu, value);
    TRFS_INTEGRITY_FAILURE(vol);
    return TRFS_E_IO;
  }
  if (value != FAT_FREE && !valid_next(vol, value)) {
    TRFS_ERR("%s : 1 clu=%d val=%d\n", __func__, clu, value);
    TRFS_INTEGRITY_FAILURE(vol);
    return TRFS_E_IO;
  }
  u32 block, offset;
  fat_entry_pos(vol, clu, &block, &offset);
  le32_store(fat_cache_get_blk(sb, block) + offset, value);
  fat_cache_mark_dirty_and_release_blk(sb, block);
  return TRFS_OK;
}

int fat_chain_alloc(struct super_block *sb, const seg_desc *seg, u32 first, u32 count, u32 next) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  if (count == 0) return TRFS_OK;
  if (!valid_next(vol, next)) {
    TRFS_ERR("%s : 0 clu=%d num_clus=%d next_clu=%d\n", __func__, first, count, next);
    TRFS_INTEGRITY_FAILURE(vol);
    return TRFS_E_IO;
  }
  u32 part1, part2;
  if (split_run(vol, __func__, seg, first, count, &part1, &part2) != TRFS_OK) {
    TRFS_INTEGRITY_FAILURE(vol);
    return TRFS_E_IO;
  }
  write_part(sb, first, part1, part2 ? seg->first_clu : next, true);
  if (part2) write_part(sb, seg->first_clu, part2, next, true);
  return TRFS_OK;
}

int fat_chain_free(struct super_block *sb, const seg_desc *seg, u32 first, u32 count) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  if (count == 0) return TRFS_OK;
  u32 part1, part2;
  if (split_run(vol, __func__, seg, first, count, &part1, &part2) != TRFS_OK) {
    TRFS_INTEGRITY_FAILURE(vol);
    return TRFS_E_IO;
  }
  write_part(sb, first, part1, 0, false);
  if (part2) write_part(sb, seg->first_clu, part2, 0, false);
  return TRFS_OK;
}

int fat_chain_next(struct super_block *sb, u32 clu, u32 *next) {
  trfs2_volume *vol = vol_of(sb);
  *next = FAT_EOC;
  if (vol->vol_error) return TRFS_E_IO;
  const u32 value = fat_read(sb, clu);
  if (vol->vol_error) return TRFS_E_IO;
  if (!valid_next(vol, value)) {
    TRFS_ERR("%s : broken chain clu=%d next=%d num_clusters=%d\n", __func__, clu, value,
             vol->num_clusters);
    TRFS_INTEGRITY_FAILURE(vol);
    return TRFS_E_IO;
  }
  *next = value;
  return TRFS_OK;
}

int fat_chain_follow(struct super_block *sb, u32 first, u32 n, u32 *out) {
  trfs2_volume *vol = vol_of(sb);
  u32 clu = first;
  for (u32 k = 0; k < n; k++) {
    u32 next;
    if (fat_chain_next(sb, clu, &next) != TRFS_OK) return TRFS_E_IO;
    if (next == FAT_EOC) {
      TRFS_ERR("%s : chain from clu=%d ends after %d of %d links\n", __func__, first, k, n);
      TRFS_INTEGRITY_FAILURE(vol);
      return TRFS_E_IO;
    }
    clu = next;
  }
  *out = clu;
  return TRFS_OK;
}

int fat_chain_walk(struct super_block *sb, u32 first, u32 *last, u32 *count) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  if (!check_clu_range(vol, first, 1)) {
    TRFS_ERR("%s : clu=%d num_clusters=%d\n", __func__, first, vol->num_clusters);
    TRFS_INTEGRITY_FAILURE(vol);
    return TRFS_E_IO;
  }
  // A chain holds each cluster once: more links than clusters means a cycle.
  const u32 limit = vol->num_clusters - FIRST_CLUSTER;
  u32 clu = first;
  for (u32 n = 1; n <= limit; n++) {
    u32 next;
    if (fat_chain_next(sb, clu, &next) != TRFS_OK) return TRFS_E_IO;
    if (next == FAT_EOC) {
      *last = clu;
      *count = n;
      return TRFS_OK;
    }
    clu = next;
  }
  TRFS_ERR("%s : cycle in chain from clu=%d (more than %d links)\n", __func__, first, limit);
  TRFS_INTEGRITY_FAILURE(vol);
  return TRFS_E_IO;
}

}  // namespace TRFS_NS

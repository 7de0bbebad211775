// The in-memory allocation bitmap: one bit per cluster (bit c - 2), built from the FAT the
// first time free clusters are counted. Until then every operation goes to the FAT.
#include <algorithm>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

u32 bitmap_bytes(const trfs2_volume *vol) { return (vol->num_clusters + 5) >> 3; }

enum class bit_op { set, clear, test };

// Applies op to count bits from bit first: a masked first byte, whole bytes, a masked last
// byte. For test: true when any bit is set.
bool bits_apply(u8 *bm, u32 first, u32 count, bit_op op) {
  if (count == 0) return false;
  u32 byte = first >> 3;
  const u32 end = first + count;  // one past the last bit
  const u32 last_byte = (end - 1) >> 3;
  auto apply = [&](u32 index, u8 mask) {
    switch (op) {
      case bit_op::set: bm[index] = static_cast<u8>(bm[index] | mask); return false;
      case bit_op::clear: bm[index] = static_cast<u8>(bm[index] & ~mask); return false;
      case bit_op::test: return (bm[index] & mask) != 0;
    }
    return false;
  };
  const u8 from_mask = static_cast<u8>(0xFF << (first & 7));         // bits from a position up
  const u8 to_mask = static_cast<u8>(0xFF >> (7 - ((end - 1) & 7)));  // bits up to a position
  if (byte == last_byte) return apply(byte, static_cast<u8>(from_mask & to_mask));
  bool any = apply(byte, from_mask);
  for (byte++; byte < last_byte; byte++) any |= apply(byte, 0xFF);
  any |= apply(last_byte, to_mask);
  return any;
}

// A run in ring order as one or two parts; the second part starts at the segment's first
// cluster. No range check.
void ring_parts(const seg_desc *seg, u32 first, u32 count, u32 *part1, u32 *part2) {
  if (u64{first} + count - 1 <= seg->last_clu || first > seg->last_clu) {
    *part1 = count;
    *part2 = 0;
  } else {
    *part1 = seg->last_clu - first + 1;
    *part2 = count - *part1;
  }
}

// Checks both parts of a run as the chain functions do. 0 or 1 after the message.
int check_parts(trfs2_volume *vol, const char *fn, const seg_desc *seg, u32 first, u32 count,
                u32 *part1, u32 *part2) {
  ring_parts(seg, first, count, part1, part2);
  if (*part2 == 0) {
    if (check_clu_range(vol, first, count)) return TRFS_OK;
    TRFS_ERR("%s : 1 clu=%d num_clus=%d\n", fn, first, count);
  } else if (!check_clu_range(vol, first, *part1)) {
    TRFS_ERR("%s : 3 clu=%d num_clus=%d\n", fn, first, *part1);
  } else if (!check_clu_range(vol, seg->first_clu, *part2) || first < seg->first_clu ||
             *part2 > first - seg->first_clu) {
    TRFS_ERR("%s : 2 clu=%d num_clus=%d\n", fn, seg->first_clu, *part2);
  } else {
    return TRFS_OK;
  }
  TRFS_INTEGRITY_FAILURE(vol);
  return TRFS_E_IO;
}

// Sets the bit of every cluster whose entry in this FAT buffer is not free: single entries up
// to a byte boundary of the bitmap, then eight entries to one byte.
void scan_fat_buffer(trfs2_volume *vol, const u8 *buf, u32 first_entry, u32 entries) {
  if (first_entry >= vol->num_clusters) return;
  u32 k = first_entry < FIRST_CLUSTER ? FIRST_CLUSTER - first_entry : 0;
  const u32 end = std::min(entries, vol->num_clusters - first_entry);
  for (; k < end && ((first_entry + k - FIRST_CLUSTER) & 7) != 0; k++)
    if (le32_load(buf + 4 * k) != FAT_FREE) Bitmap_set2(vol->bitmap, first_entry + k - FIRST_CLUSTER);
  for (; k + 8 <= end; k += 8) {
    u32 byte = 0;
    for (u32 j = 0; j < 8; j++) byte |= static_cast<u32>(le32_load(buf + 4 * (k + j)) != FAT_FREE) << j;
    vol->bitmap[(first_entry + k - FIRST_CLUSTER) >> 3] |= static_cast<u8>(byte);
  }
  for (; k < end; k++)
    if (le32_load(buf + 4 * k) != FAT_FREE) Bitmap_set2(vol->bitmap, first_entry + k - FIRST_CLUSTER);
}

// Reads the first FAT a scan buffer at a time. False when the buffer is not available.
bool build_bitmap(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  u8 *buf = static_cast<u8 *>(os_alloc(TRFS_FAT_SCAN_BYTES));
  if (buf == nullptr) return false;
  if (vol->fat_cache.dirty) (void)fat_cache_sync(sb);
  const u32 blocks = TRFS_FAT_SCAN_BYTES >> SECTOR_BITS;
  for (u32 entry = 0; entry < vol->num_clusters; entry += TRFS_FAT_SCAN_ENTRIES) {
    const u32 block = vol->fat1_sector + (entry >> (SECTOR_BITS - 2));
    if (multi_sector_read(sb, block, buf, blocks) != TRFS_OK) break;
    scan_fat_buffer(vol, buf, entry, TRFS_FAT_SCAN_ENTRIES);
  }
  os_free(buf);
  vol->bitmap_built = 1;
  return true;
}

}  // namespace

int alloc_bitmap_init(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  vol->bitmap = static_cast<u8 *>(os_alloc(bitmap_bytes(vol)));
  if (vol->bitmap == nullptr) return TRFS_E_NOMEM;
  std::memset(vol->bitmap, 0, bitmap_bytes(vol));
  vol->bitmap_built = 0;
  return TRFS_OK;
}

void alloc_bitmap_free(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  os_free(vol->bitmap);
  vol->bitmap = nullptr;
  vol->bitmap_built = 0;
}

bool alloc_bitmap_test(struct super_block *sb, u32 clu) {
  trfs2_volume *vol = vol_of(sb);
  if (!vol->bitmap_built) return fat_read(sb, clu) != FAT_FREE;
  if (!check_clu_range(vol, clu, 1)) return true;  // outside the bitmap: never free
  return Bitmap_test2(vol->bitmap, clu - FIRST_CLUSTER) != 0;
}

bool alloc_bitmap_test_nbits(struct super_block *sb, const seg_desc *seg, u32 first, u32 count) {
  trfs2_volume *vol = vol_of(sb);
  u32 part1, part2;
  ring_parts(seg, first, count, &part1, &part2);
  if (!vol->bitmap_built) {
    for (u32 k = 0; k < count; k++) {
      const u32 clu = k < part1 ? first + k : seg->first_clu + (k - part1);
      if (fat_read(sb, clu) != FAT_FREE) return true;
    }
    return false;
  }
  // Bits beyond the volume are never tested: the bitmap ends there.
  auto in_bitmap = [&](u32 clu, u32 n) {
    if (clu < FIRST_CLUSTER || clu >= vol->num_clusters) return 0u;
    return std::min(n, vol->num_clusters - clu);
  };
  if (bits_apply(vol->bitmap, first - FIRST_CLUSTER, in_bitmap(first, part1), bit_op::test))
    return true;
  return part2 && bits_apply(vol->bitmap, seg->first_clu - FIRST_CLUSTER,
                             in_bitmap(seg->first_clu, part2), bit_op::test);
}

int alloc_bitmap_set(struct super_block *sb, u32 clu, u32 value) {
  trfs2_volume *vol = vol_of(sb);
  if (!vol->bitmap_built) return fat_write(sb, clu, value);
  if (!check_clu_range(vol, clu, 1)) {
    TRFS_ERR("%s : 1 clu=%d num_clus=%d\n", __func__, clu, 1);
    TRFS_INTEGRITY_FAILURE(vol);
    return TRFS_E_IO;
  }
  Bitmap_set2(vol->bitmap, clu - FIRST_CLUSTER);
  return TRFS_OK;
}

int alloc_bitmap_clear(struct super_block *sb, u32 clu) {
  trfs2_volume *vol = vol_of(sb);
  if (!vol->bitmap_built) return fat_write(sb, clu, FAT_FREE);
  if (!check_clu_range(vol, clu, 1)) {
    TRFS_ERR("%s : 1 clu=%d num_clus=%d\n", __func__, clu, 1);
    TRFS_INTEGRITY_FAILURE(vol);
    return TRFS_E_IO;
  }
  Bitmap_clear2(vol->bitmap, clu - FIRST_CLUSTER);
  return TRFS_OK;
}

int alloc_bitmap_set_nbits(struct super_block *sb, const seg_desc *seg, u32 first, u32 count,
                           u32 next) {
  trfs2_volume *vol = vol_of(sb);
  if (!vol->bitmap_built) return fat_chain_alloc(sb, seg, first, count, next);
  if (count == 0) return TRFS_OK;
  u32 part1, part2;
  if (check_parts(vol, __func__, seg, first, count, &part1, &part2) != TRFS_OK) return TRFS_E_IO;
  bits_apply(vol->bitmap, first - FIRST_CLUSTER, part1, bit_op::set);
  bits_apply(vol->bitmap, seg->first_clu - FIRST_CLUSTER, part2, bit_op::set);
  return TRFS_OK;
}

int alloc_bitmap_clear_nbits(struct super_block *sb, const seg_desc *seg, u32 first, u32 count) {
  trfs2_volume *vol = vol_of(sb);
  if (!vol->bitmap_built) return fat_chain_free(sb, seg, first, count);
  if (count == 0) return TRFS_OK;
  u32 part1, part2;
  if (check_parts(vol, __func__, seg, first, count, &part1, &part2) != TRFS_OK) return TRFS_E_IO;
  bits_apply(vol->bitmap, first - FIRST_CLUSTER, part1, bit_op::clear);
  bits_apply(vol->bitmap, seg->first_clu - FIRST_CLUSTER, part2, bit_op::clear);
  return TRFS_OK;
}

int fat_count_free_clus(struct super_block *sb, u32 *free) {
  trfs2_volume *vol = vol_of(sb);
  *free = 0;
  if (!vol->bitmap_built && !build_bitmap(sb)) return TRFS_E_NOMEM;
  for (u32 k = 0; k < vol->num_seg; k++) *free += vol->seg[k].fc;
  return TRFS_OK;
}

u32 fat_count_num_free_clus(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  if (!vol->bitmap_built && !build_bitmap(sb)) return 0;
  u32 free = 0;
  for (u32 k = 0; k < vol->num_seg; k++) free += vol->seg[k].fc;
  return free;
}

}  // namespace TRFS_NS

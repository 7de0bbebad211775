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
  if (op == bit_op::test) {
    for (byte++; byte < last_byte && !any; byte++) any = bm[byte] != 0;
  } else if (last_byte > byte + 1) {
    std::memset(bm + byte + 1, op == bit_op::set ? 0xFF : 0, last_byte - byte - 1);
  }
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

// ORs the low n bits of m into the bitmap from bit `bit` on, touching only the bytes they cover.
void or_bits(u8 *bm, u32 bit, u64 m, u32 n) {
  if (n < 64) m &= (u64{1} << n) - 1;
  const u32 shift = bit & 7;
  const u32 bytes = (shift + n + 7) >> 3;  // 1 to 9
  u8 *p = bm + (bit >> 3);
  const u64 low = m << shift;
  for (u32 k = 0; k < bytes && k < 8; k++) p[k] = static_cast<u8>(p[k] | (low >> (8 * k)));
  if (bytes > 8) p[8] = static_cast<u8>(p[8] | (m >> (64 - shift)));
}

// Whether any of n entries is free, and whether any is taken. A zero test needs no byte
// order. Sixteen entries a step into four independent vector accumulators: a single one
// chains every step on the one before (a quarter of the speed). The accumulators are named
// variables, not an array: GCC keeps an array indexed in a loop in memory, and the store and
// reload of every step cost more than the tests.
void fat_entries_kind(const u8 *p, u32 n, bool *any_free, bool *any_used) {
  static_assert(FAT_FREE == 0);
  typedef u32 lanes __attribute__((vector_size(16)));
  lanes z0 = {}, z1 = {}, z2 = {}, z3 = {}, u0 = {}, u1 = {}, u2 = {}, u3 = {};
  const lanes none = {};
  auto load = [p](size_t at) {
    lanes v;
    std::memcpy(&v, p + at, 16);
    return v;
  };
  u32 j = 0;
  for (; j + 16 <= n; j += 16) {
    const size_t at = 4 * size_t{j};
    const lanes a = load(at), b = load(at + 16), c = load(at + 32), d = load(at + 48);
    z0 |= reinterpret_cast<lanes>(a == none);  // all ones in a free entry's lane
    z1 |= reinterpret_cast<lanes>(b == none);
    z2 |= reinterpret_cast<lanes>(c == none);
    z3 |= reinterpret_cast<lanes>(d == none);
    u0 |= a;
    u1 |= b;
    u2 |= c;
    u3 |= d;
  }
  const lanes z = z0 | z1 | z2 | z3, u = u0 | u1 | u2 | u3;
  u32 zero = z[0] | z[1] | z[2] | z[3], used = u[0] | u[1] | u[2] | u[3];
  for (; j < n; j++) {
    u32 v;
    std::memcpy(&v, p + 4 * size_t{j}, 4);
    zero |= -static_cast<u32>(v == FAT_FREE);
    used |= v;
  }
  *any_free = zero != 0;
  *any_used = used != 0;
}

// Sets the bit of every cluster whose entry in this FAT block is not free. A block all taken
// or all free (most of a FAT) costs one pass of tests; a mixed block goes 64 entries at a
// time, and only a mixed group entry by entry.
void scan_fat_block(trfs2_volume *vol, const u8 *data, u32 first_entry, u32 entries) {
  if (first_entry >= vol->num_clusters) return;
  const u32 end = std::min(entries, vol->num_clusters - first_entry);
  const u32 from = first_entry < FIRST_CLUSTER ? FIRST_CLUSTER - first_entry : 0;
  if (from >= end) return;
  bool any_free, any_used;
  fat_entries_kind(data + 4 * size_t{from}, end - from, &any_free, &any_used);
  if (!any_used) return;
  if (!any_free) {
    bits_apply(vol->bitmap, first_entry + from - FIRST_CLUSTER, end - from, bit_op::set);
    return;
  }
  for (u32 k = from; k < end; k += 64) {
    const u32 n = std::min(64u, end - k);
    const u8 *p = data + 4 * size_t{k};
    fat_entries_kind(p, n, &any_free, &any_used);
    if (!any_used) continue;
    u64 m = ~u64{0};
    if (any_free) {
      m = 0;
      for (u32 j = 0; j < n; j++) m |= u64{le32_load(p + 4 * j) != FAT_FREE} << j;
    }
    or_bits(vol->bitmap, first_entry + k - FIRST_CLUSTER, m, n);
  }
}

// Reads the first FAT once, a scan buffer at a time and in order (the device's read-ahead
// follows a sequential pass), and tests the entries where they landed. The reads pass the
// buffer cache by (cached blocks, dirty ones included, are taken from it): a one-time pass
// would only evict what the mount keeps there. Without memory for the scan buffer it goes
// block by block through the cache. A read failure latches the volume and ends
// the build (as every transfer of a latched volume fails).
void build_bitmap(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->fat_cache.dirty) (void)fat_cache_sync(sb);
  const u32 per_block = SECTOR_SIZE >> 2;  // entries
  const u32 blocks = static_cast<u32>((u64{vol->num_clusters} + per_block - 1) / per_block);
  const u32 window = TRFS_FAT_SCAN_BYTES >> SECTOR_BITS;
  u8 *scan = static_cast<u8 *>(os_alloc(TRFS_FAT_SCAN_BYTES));
  for (u32 b = 0; b < blocks && !vol->vol_error; b += window) {
    const u32 n = std::min(window, blocks - b);
    if (scan != nullptr) {
      if (bd_read_blocks(sb, vol->fat1_sector + b, n, scan) != 0) {
        vol->vol_error = 1;
        break;
      }
      scan_fat_block(vol, scan, b * per_block, n * per_block);
      continue;
    }
    bd_readahead(sb, vol->fat1_sector + b, n);
    for (u32 k = 0; k < n; k++) {
      bd_buf *bh;
      if (bd_read(sb, vol->fat1_sector + b + k, &bh) != 0) {
        vol->vol_error = 1;
        break;
      }
      scan_fat_block(vol, bd_data(bh), (b + k) * per_block, per_block);
      bd_release(bh);
    }
  }
  os_free(scan);
  vol->bitmap_built = 1;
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
  if (!vol->bitmap_built) build_bitmap(sb);
  for (u32 k = 0; k < vol->num_seg; k++) *free += vol->seg[k].fc;
  return TRFS_OK;
}

u32 fat_count_num_free_clus(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  if (!vol->bitmap_built) build_bitmap(sb);
  u32 free = 0;
  for (u32 k = 0; k < vol->num_seg; k++) free += vol->seg[k].fc;
  return free;
}

// The recounts of the check and of the mount after a replay.
void seg_recount_usr_seg(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  seg_desc &usr = vol->seg[SEG_USR];
  u32 free = 0, first_free = 0;
  for (u32 c = usr.first_clu; c <= usr.last_clu && c < vol->num_clusters; c++) {
    if (fat_read(sb, c) != FAT_FREE) continue;
    if (free++ == 0) first_free = c;
  }
  usr.fc = free;
  usr.lc = free ? first_free - 1 : usr.last_clu;
}

void seg_recount_myf_seg(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->num_seg <= SEG_MYF) return;
  seg_desc &myf = vol->seg[SEG_MYF];
  const u32 unit = std::max(1u, TRFS_ALLOC_UNIT >> vol->cluster_bits);
  u32 free = 0, first_free = 0;
  bool found = false;
  for (u64 u = myf.first_clu; u + unit - 1 <= myf.last_clu; u += unit) {
    const u32 c = static_cast<u32>(u);
    if (!alloc_bitmap_test(sb, c)) {
      if (!found) first_free = c;
      found = true;
    }
    bool all = true;
    for (u32 k = 0; k < unit && all; k++) all = !alloc_bitmap_test(sb, c + k);
    if (all) free += unit;
  }
  myf.fc = free;
  myf.lc = found ? first_free - 1 : myf.last_clu;
}

}  // namespace TRFS_NS

// The state dump: bytes appended to "filesystem_dump.log" in the folder "system", created
// on the first dump after a mount. A volume holding that file is refused at the next mount
// until it is removed, so a dump is never taken for normal running.
#include <algorithm>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

constexpr u32 DUMP_GROW_CLUS = 8;

struct dump_state {
  struct super_block *sb;  // the volume the file was created on; null: not yet
  s32 entry;
  u32 first_clu;  // FAT_EOC until the first cluster
  u32 last_clu;   // the last cluster reached
  u32 last_index; // its index in the chain
  u32 size;
};
dump_state ds;


// Creates the file: its long name and 8.3 entry, read-only and hidden, empty.
int dump_create(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  static char text[] = "filesystem_dump.log";
  static trfs_file_name name;
  char copy[sizeof text];
  std::memcpy(copy, text, sizeof text);
  if (nls_convert_cstr_name_to_file_name(&name, copy) != TRFS_OK) return TRFS_E_NAME;
  trfs_fid fid;
  int rc = file_create_for_usr_seg(sb, &vol->seg[SEG_USR], TRFS_SYSTEM_DIR_CLUSTER, &name, 0, &fid);
  if (rc != TRFS_OK) return rc;
  u32 block;
  trfs_dentry *e = dir_get_entry(sb, TRFS_SYSTEM_DIR_CLUSTER, static_cast<u32>(fid.entry), &block);
  if (e == nullptr) return TRFS_E_IO;
  e->attr = ATTR_READONLY | ATTR_HIDDEN;
  e->check = dentry_calc_checksum(e, ENTRY_FILE);
  dir_cache_mark_dirty_and_release_blk(sb, block);
  if ((rc = fs_sync(sb)) != TRFS_OK) return rc;
  ds = {sb, fid.entry, FAT_EOC, FAT_EOC, 0, 0};
  return TRFS_OK;
}

// Takes up to DUMP_GROW_CLUS clusters of the user segment behind the last one. The number
// taken.
u32 dump_grow(struct super_block *sb, u32 want) {
  trfs2_volume *vol = vol_of(sb);
  seg_desc *seg = &vol->seg[SEG_USR];
  u32 got[DUMP_GROW_CLUS];
  const u32 n = cluster_alloc_for_usr_seg(sb, seg, std::min(want, DUMP_GROW_CLUS), got);
  if (n == 0 || vol->vol_error) return 0;
  for (u32 k = 0; k < n; k++) {
    if (fat_write(sb, got[k], k + 1 < n ? got[k + 1] : FAT_EOC) != TRFS_OK) return 0;
    if (vol->bitmap_built) Bitmap_set2(vol->bitmap, got[k] - FIRST_CLUSTER);
  }
  if (ds.first_clu == FAT_EOC) {
    ds.first_clu = got[0];
    ds.last_index = 0;
  } else {
    if (fat_write(sb, ds.last_clu, got[0]) != TRFS_OK) return 0;
    ds.last_index++;
  }
  ds.last_clu = got[0];
  seg->lc = got[n - 1];
  seg->fc -= std::min(seg->fc, n);
  return n;
}

}  // namespace

void errlog_dump_reset() { ds = {}; }

void errlog_dump(const void *data, int len) {
  struct super_block *sb = errlog_volume();
  if (sb == nullptr || len <= 0 || data == nullptr) return;
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return;
  if (ds.sb != sb && dump_create(sb) != TRFS_OK) return;
  const u32 cbits = vol->cluster_bits;
  const u8 *src = static_cast<const u8 *>(data);
  u32 left = static_cast<u32>(len);
  while (left > 0 && !vol->vol_error) {
    const u32 index = ds.size >> cbits;
    // The cluster that holds the end: follow the chain from the last cluster reached, take
    // new clusters where it ends.
    while (ds.first_clu == FAT_EOC || ds.last_index < index) {
      u32 next = FAT_EOC;
      if (ds.first_clu != FAT_EOC && fat_chain_next(sb, ds.last_clu, &next) != TRFS_OK) return;
      if (next != FAT_EOC) {
        ds.last_clu = next;
        ds.last_index++;
        continue;
      }
      const u32 need = ((ds.size + left - 1) >> cbits) - (ds.first_clu == FAT_EOC ? 0 : ds.last_index + 1) + 1;
      if (dump_grow(sb, need) == 0) {
        left = 0;  // no room: the dump ends where the clusters end
        break;
      }
    }
    if (left == 0) break;
    const u32 in_clu = ds.size & ((1u << cbits) - 1);
    const u32 block = clu_to_block(vol, ds.last_clu) + (in_clu >> SECTOR_BITS);
    const u32 off = in_clu & SECTOR_MASK;
    const u32 piece = std::min(left, SECTOR_SIZE - off);
    if (piece < SECTOR_SIZE) {
      if (sector_read(sb, block, vol->sect_buf) != TRFS_OK) return;
    }
    std::memcpy(vol->sect_buf + off, src, piece);
    if (sector_write(sb, block, vol->sect_buf) != TRFS_OK) return;
    // The file's cluster may share a cached directory block with the folder.
    dir_cache_refresh(sb, block, vol->sect_buf, 1);
    ds.size += piece;
    src += piece;
    left -= piece;
  }
  if (multi_sector_flush(sb) != TRFS_OK) return;
  u32 block;
  trfs_dentry *e = dir_get_entry(sb, TRFS_SYSTEM_DIR_CLUSTER, static_cast<u32>(ds.entry), &block);
  if (e == nullptr) return;
  trfs_tm now;
  dentry_set_clu0(e, ds.first_clu == FAT_EOC ? 0 : ds.first_clu);
  le32_store(e->size, ds.size);
  e->attr |= ATTR_ARCHIVE;
  dentry_set_time(e, 1, tm_current2(&now));
  e->check = dentry_calc_checksum(e, ENTRY_FILE);
  dir_cache_mark_dirty_and_release_blk(sb, block);
  (void)fs_sync(sb);
}

int trfs2_core_dump(const void *data, int len) {
  errlog_dump(data, len);
  return TRFS_OK;
}

}  // namespace TRFS_NS

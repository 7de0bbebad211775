// Directory slot helpers: an entry addressed by its folder's first cluster and its index,
// found through the directory cache; searches for free slots and for the entry that owns a
// first cluster.
#include "trfs2_core.h"

namespace TRFS_NS {

// The result points into a directory cache block, so the caller hands *block to a release call
// when done with the entry. Where null is returned, *block has not been set and there is nothing
// to release.
trfs_dentry *dir_get_entry(struct super_block *sb, u32 d, u32 i, u32 *block) {
  trfs2_volume *vol = vol_of(sb);
  u32 clu;
  if (fat_chain_follow(sb, d, i >> vol->clu_dentry_bits, &clu) != TRFS_OK) return nullptr;
  if (!check_clu_range(vol, clu, 1)) {
    TRFS_ERR("%s : clu=%d outside the volume (dir=%d entry=%d)\n", __func__, clu, d, i);
    TRFS_INTEGRITY_FAILURE(vol);
    return nullptr;
  }
  // With 32-byte entries and 512-byte sectors, entry 20 starts at byte 640 of its cluster: sector
  // 1, offset 128.
  const u32 in_clu = (i << DENTRY_SIZE_BITS) & ((1u << vol->cluster_bits) - 1);
  *block = clu_to_block(vol, clu) + (in_clu >> SECTOR_BITS);
  u8 *p = dir_cache_get_blk(sb, *block);
  return reinterpret_cast<trfs_dentry *>(p + (in_clu & SECTOR_MASK));
}

s32 dir_find_empty_entries_for_rec_seg(trfs2_volume *, const seg_desc *seg, const rec_desc *rec,
                                       u32 n) {
  // The result is the last slot of the next file. With first_ent 2, last_ent 10 and n =
  // ents_per_file = 3, le 7 gives 10, while le 10 wraps round to 4. The 64-bit subtraction may go
  // negative without wrapping.
  if (s64{seg->le} > s64{seg->last_ent} - n)
    return static_cast<s32>(seg->first_ent + rec->ents_per_file - 1);
  return static_cast<s32>(seg->le + static_cast<s32>(rec->ents_per_file));
}

s32 dir_search_deleted_or_unused_entries(struct super_block *sb, u32 d, u32 n) {
  u32 run = 0;
  s32 found = -1;
  dir_walk(sb, d, 0, [&](const trfs_dentry *e, u32 index) {
    const u8 type = dentry_get_type(e);
    // An entry in use restarts the run. With n = 3 and slots 5 to 7 free the answer is 7, the
    // run's last slot.
    run = (type == ENTRY_UNUSED || type == ENTRY_DELETED) ? run + 1 : 0;
    if (run < n) return true;
    found = static_cast<s32>(index);
    return false;
  });
  return vol_of(sb)->vol_error ? -1 : found;
}

s32 dir_find_empty_entries_for_usr_seg(struct super_block *sb, u32 d, u32 n) {
  return dir_search_deleted_or_unused_entries(sb, d, n);
}

// Walks backwards from e, since long-name parts lie before their 8.3 entry. Parts 0x42 and 0x01
// ahead of e give 2: the part above 0x40 is counted, then ends the walk.
u32 dir_count_num_exts(struct super_block *sb, u32 d, u32 e) {
  u32 count = 0;
  for (u32 i = e; i-- > 0;) {
    u32 block;
    const trfs_dentry *entry = dir_get_entry(sb, d, i, &block);
    if (entry == nullptr) break;
    // Both tests are taken before the release, because entry points into the cached block.
    const bool ext = dentry_get_type(entry) == ENTRY_EXT;
    const bool last_part = entry->name[0] > 0x40;
    dir_cache_release_blk(sb, block);
    if (!ext) break;
    count++;
    if (last_part) break;
  }
  return count;
}

s32 dir_find_entry_with_first_clu(struct super_block *sb, u32 d, u32 c, u8 t) {
  if (d == FIRST_CLUSTER && c == FIRST_CLUSTER) return -1;
  s32 found = -2;
  dir_walk(sb, d, 0, [&](const trfs_dentry *e, u32 index) {
    const u8 type = dentry_get_type(e);
    // An unused entry ends this search, whereas the free-slot search counts on through it.
    if (type == ENTRY_UNUSED) return false;
    if (type != ENTRY_FILE && type != ENTRY_DIR) return true;
    if (dentry_get_clu0(e) != c || (t != WANT_ANY && t != type)) return true;
    found = static_cast<s32>(index);
    return false;
  });
  return vol_of(sb)->vol_error ? -2 : found;
}

}  // namespace TRFS_NS

// Reading an open folder entry by entry. The open slot keeps the position (an entry index)
// and the last cluster it was found in with that cluster's ordinal, so that reading on does
// not follow the folder's chain from its start for every entry.
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

int trfs2_core_read_dir(struct file *f, trfs_stat *st) {
  struct super_block *sb = f->f_inode->i_sb;
  trfs2_volume *vol = vol_of(sb);
  const int slot = fopn_slot_of(f);
  if (slot < 0 || slot >= static_cast<int>(FOPN_ENTRIES)) return TRFS_E_NOT_FILE;
  fopn_entry &o = vol->fopn[slot];
  if (!o.in_use || o.fid == nullptr || o.fid->type != FID_DIR) return TRFS_E_NOT_FILE;
  if (vol->vol_error) return TRFS_E_IO;
  st->name[0] = '\0';
  const u32 dir = o.fid->fc;
  const u32 per_clu = 1u << vol->clu_dentry_bits;
  const u32 ordinal = o.pos >> vol->clu_dentry_bits;
  u32 at = 0, clu = dir;
  if (o.last_index > 0 && static_cast<u32>(o.last_index) <= ordinal) {
    at = static_cast<u32>(o.last_index);
    clu = o.last_clu;
  }
  for (; at < ordinal; at++) {
    u32 next;
    if (fat_chain_next(sb, clu, &next) != TRFS_OK || next == FAT_EOC) return vol->vol_error ? TRFS_E_IO : TRFS_OK;
    clu = next;
  }
  // A chain longer than the volume has clusters is a cycle.
  for (u32 hops = 0; hops < vol->num_clusters; hops++) {
    if (!check_clu_range(vol, clu, 1)) {
      TRFS_ERR("%s : clu=%d outside the volume (dir=%d)\n", "trfs2_core_read_dir", clu, dir);
      TRFS_INTEGRITY_FAILURE(vol);
      return TRFS_E_IO;
    }
    for (u32 i = o.pos & (per_clu - 1); i < per_clu; i++, o.pos++) {
      const u32 byte = i << DENTRY_SIZE_BITS;
      const u32 block = clu_to_block(vol, clu) + (byte >> SECTOR_BITS);
      const u8 *data = dir_cache_get_blk(sb, block);
      trfs_dentry e;
      std::memcpy(&e, data + (byte & SECTOR_MASK), sizeof e);
      dir_cache_release_blk(sb, block);
      if (vol->vol_error) return TRFS_E_IO;
      const u8 type = dentry_get_type(&e);
      if (type == ENTRY_UNUSED) return TRFS_OK;
      if (type != ENTRY_FILE && type != ENTRY_DIR) continue;
      stat_fill(sb, dir, o.pos, &e, st);
      o.last_index = static_cast<s32>(o.pos >> vol->clu_dentry_bits);
      o.last_clu = clu;
      o.pos++;
      return vol->vol_error ? TRFS_E_IO : TRFS_OK;
    }
    u32 next;
    if (fat_chain_next(sb, clu, &next) != TRFS_OK || next == FAT_EOC) return vol->vol_error ? TRFS_E_IO : TRFS_OK;
    clu = next;
  }
  TRFS_ERR("%s : cycle in the chain of dir=%d\n", "trfs2_core_read_dir", dir);
  TRFS_INTEGRITY_FAILURE(vol);
  return TRFS_E_IO;
}

}  // namespace TRFS_NS

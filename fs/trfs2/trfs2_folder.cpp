// Folder queries behind the glue's folder ioctls: segment extent and usage, file sizes per
// recording type, the channel status that sizes the pre-allocation, the folder lock, and the
// folder handles of the user segment. Folders are named by their path in the root, or "/".
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

bool mounted(struct super_block *sb) {
  for (u32 k = 0; k < TRFS_MAX_MOUNT; k++)
    if (fs_mount[k].used && fs_mount[k].sb == sb) return true;
  return false;
}

int result(const trfs2_volume *vol) { return vol->vol_error ? TRFS_E_IO : TRFS_OK; }

// The folder a name stands for: "/" the root's descriptor, else the first of descriptors 1
// upwards whose name is the same in any case. The descriptors hold the folder table's paths
// ("/normal") while the conversion refuses every "/", so a leading "/" is left out on both
// sides: "/normal" and "normal" name the same folder. 0, the conversion's error, or 23 (1
// latched).
int folder_by_name(trfs2_volume *vol, const char *name, fld_desc **out) {
  if (std::strcmp(name, "/") == 0 && vol->num_flds > 0) {
    *out = &vol->fld[0];
    return TRFS_OK;
  }
  u16 uni[SEG_FLD_NAME_MAX + 2];  // 56 units and the terminator
  const int rc = nls_convert_cstr_name_to_uni_name(uni, name[0] == '/' ? name + 1 : name, SEG_FLD_NAME_MAX + 2);
  if (rc != TRFS_OK) return rc;
  for (u32 k = 1; k < vol->num_flds; k++) {
    const u16 *fld_name = vol->fld[k].name[0] == '/' ? vol->fld[k].name + 1 : vol->fld[k].name;
    if (nls_compare_uni_name(uni, fld_name) == 0) {
      *out = &vol->fld[k];
      return TRFS_OK;
    }
  }
  return vol->vol_error ? TRFS_E_IO : TRFS_E_INVAL;
}

// The common start of the queries by name.
int find_folder(struct super_block *sb, const char *name, fld_desc **out) {
  if (!mounted(sb)) return TRFS_E_NOT_MOUNTED;
  return folder_by_name(vol_of(sb), name, out);
}

bool is_root(const trfs2_volume *vol, const fld_desc *fld) { return fld == &vol->fld[0]; }

}  // namespace

int trfs2_core_get_seg_info(struct super_block *sb, const char *folder, u8 *info) {
  fld_desc *fld;
  if (int rc = find_folder(sb, folder, &fld); rc != TRFS_OK) return rc;
  trfs2_volume *vol = vol_of(sb);
  const seg_desc *seg = fld->seg;
  const u32 clus = seg ? seg->num_clus : 0;
  const u32 free = seg ? seg->fc : 0;
  le32_store(info + 0, clus);
  le32_store(info + 4, clus - free);
  le32_store(info + 8, free);
  le32_store(info + 12, seg && !is_root(vol, fld) ? seg->percent : 0);
  return result(vol);
}

int trfs2_core_get_seg_range(struct super_block *sb, const char *folder, u32 *range) {
  fld_desc *fld;
  if (int rc = find_folder(sb, folder, &fld); rc != TRFS_OK) return rc;
  trfs2_volume *vol = vol_of(sb);
  range[0] = range[1] = 0;
  if (const seg_desc *seg = fld->seg) {
    range[0] = clu_to_block(vol, seg->first_clu);
    range[1] = clu_to_block(vol, seg->last_clu) + (1u << vol->clu_blk_bits) - 1;
  }
  return result(vol);
}

int trfs2_core_get_file_info(struct super_block *sb, const char *folder, u32 *sizes) {
  fld_desc *fld;
  if (int rc = find_folder(sb, folder, &fld); rc != TRFS_OK) return rc;
  trfs2_volume *vol = vol_of(sb);
  const rec_desc *g = fld->rec_group[0];
  if (is_root(vol, fld) || g == nullptr) return vol->vol_error ? TRFS_E_IO : TRFS_E_INVAL;
  for (u32 k = 0; k < SEG_CH_SLOTS; k++)
    sizes[k] = static_cast<u32>((u64{g[k].file_clus} << vol->cluster_bits) >> 20);
  return result(vol);
}

int trfs2_core_set_cam_status(struct super_block *sb, const u32 *flags) {
  trfs2_volume *vol = vol_of(sb);
  if (static_cast<s32>(flags[CH_FRONT]) == 0) return TRFS_E_INVAL;
  static const char *const names[CH_FLAGS] = {"FRONT", "BACK", "LEFT", "RIGHT", "USB"};
  const char *on[CH_FLAGS];
  vol->num_cam_enabled = 1;
  for (u32 k = 0; k < CH_FLAGS; k++) {
    vol->cam_flag[k] = static_cast<u8>(flags[k]);
    on[k] = static_cast<s32>(flags[k]) == 1 ? names[k] : "";
    if (k != CH_FRONT && static_cast<s32>(flags[k]) == 1) vol->num_cam_enabled++;
  }
  TRFS_INFO("%s : num_cam_enabled = %d (%s %s %s %s %s)\n",
            TRFS_PICK("trfs_core_set_cam_status", "trfs2_core_set_cam_status"),
            static_cast<int>(vol->num_cam_enabled), on[0], on[1], on[2], on[3], on[4]);
  return seg_set_pre_alloc_size(vol);
}

// The journal block carries the lock flags of every recording segment: rewriting it keeps the
// lock across an unmount or a power cut.
int trfs2_core_set_dir_lock(struct super_block *sb, const char *folder, u32 lock) {
  fld_desc *fld;
  if (int rc = find_folder(sb, folder, &fld); rc != TRFS_OK) return rc;
  trfs2_volume *vol = vol_of(sb);
  seg_desc *seg = fld->seg;
  if (is_root(vol, fld) || seg == nullptr || seg->seg_type != SEG_TYPE_REC)
    return vol->vol_error ? TRFS_E_IO : TRFS_E_INVAL;
  seg->dir_locked = static_cast<u8>(lock);
  (void)log_reset(sb, LOG_FLAG_KEEP);
  return result(vol);
}

// The glue drops each name from its caches; the names are handed out from the last removed.
int trfs2_core_get_del_file_list(struct inode *dir, void *record) {
  trfs2_volume *vol = vol_of(dir->i_sb);
  auto *rec = static_cast<trfs_del_file_rec *>(record);
  const fld_desc *fld = seg_find_with_dir(vol, fid_of(dir)->fc);
  if (fld == nullptr || fld->fld_type != FLD_TYPE_REC || fld->seg == nullptr) return TRFS_E_NOT_FOUND;
  bool more = false;
  rec->has_entry = rec->name != nullptr && fdel_pop(fld->seg, rec->name, DEL_FILE_NAME_BYTES, &more);
  rec->more = more;
  return result(vol);
}

int trfs2_core_open_dir(struct inode *dir, struct file *f) {
  trfs2_volume *vol = vol_of(dir->i_sb);
  trfs_fid *fid = fid_of(dir);
  if (fid->type != FID_DIR) return TRFS_E_NOT_FILE;
  // Only the root and the folders whose own entry lies in the user segment (the folders in
  // the root). The root's identity carries the directory segment: it is taken by its cluster.
  const bool root = fid->fc == FIRST_CLUSTER && fid->dir == FIRST_CLUSTER && fid->entry < 0;
  if (!root && (fid->seg == nullptr || fid->seg->id != SEG_USR)) return TRFS_E_NAME;
  if (vol->vol_error) return TRFS_E_IO;
  const int slot = fopn_alloc(vol);
  if (slot < 0) return TRFS_E_MFILE;
  vol->fopn[slot].fid = fid;
  fid->open_count++;
  f->private_data = reinterpret_cast<void *>(static_cast<intptr_t>(slot));
  return TRFS_OK;
}

int trfs2_core_close_dir(struct file *f) {
  trfs2_volume *vol = vol_of(f->f_inode->i_sb);
  const int slot = fopn_slot_of(f);
  if (slot < 0 || slot >= static_cast<int>(FOPN_ENTRIES)) return TRFS_E_NOT_FILE;
  const fopn_entry &e = vol->fopn[slot];
  if (!e.in_use || e.fid == nullptr || e.fid->type != FID_DIR) return TRFS_E_NOT_FILE;
  if (vol->vol_error) return TRFS_E_IO;
  // -1, as a closed file's: a null pointer would read as slot 0, another handle's.
  f->private_data = reinterpret_cast<void *>(static_cast<intptr_t>(-1));
  fopn_free(vol, slot);
  return TRFS_OK;
}

int trfs2_core_print_error(const char *text, int len) {
  errlog_write(text, len > 0 ? static_cast<u32>(len) : 0);
  return TRFS_OK;
}

}  // namespace TRFS_NS

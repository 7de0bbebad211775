// The check's per-file test and its repair actions (see trfs2_fsck_file.h).
#include "trfs2_core.h"

namespace TRFS_NS {

int fsck_check_file(struct super_block *, fld_desc *, seg_desc *, u32, u32, u8, u32 *, u32 *, u32 *,
                    u8 *, const char *, const char *, int, u32 *num_clus) {
  if (num_clus) *num_clus = 0;
  return 128;
}

int fsck_check_fat_chain(struct super_block *, seg_desc *, const char *, const char *, u32, u32,
                         u32 *, int, u32 *num_clus) {
  if (num_clus) *num_clus = 0;
  return 128;
}
int fsck_check_fat_chain_for_rec_seg(struct super_block *, seg_desc *, const char *, const char *,
                                     u32, u32, u32 *, int, u32 *num_clus) {
  if (num_clus) *num_clus = 0;
  return 128;
}
int fsck_check_fat_chain_for_usr_seg(struct super_block *, seg_desc *, const char *, const char *,
                                     u32, u32, u32 *, int, u32 *num_clus) {
  if (num_clus) *num_clus = 0;
  return 128;
}
int fsck_check_fat_chain_for_dir_seg(struct super_block *, seg_desc *, const char *, u32, u32, u32 *,
                                     int, u32 *num_clus) {
  if (num_clus) *num_clus = 0;
  return 128;
}
bool fsck_is_clu_in_usr_seg(struct super_block *, u32) { return false; }
u32 fsck_get_chain_len(struct super_block *, u32) { return 0; }
int fsck_compare_fat_times(u16, u16, u16, u16) { return 0; }
int fsck_modify_entry(struct super_block *, fld_desc *, u32, u32, const trfs_dentry *) { return TRFS_E_NOT_SUPPORTED; }
int fsck_delete_entries(struct super_block *, fld_desc *, u32, u32, u32) { return TRFS_E_NOT_SUPPORTED; }
int fsck_remove(struct super_block *, fld_desc *, u32, u32, u32, u32) { return TRFS_E_NOT_SUPPORTED; }
int fsck_free_clu_chain(struct super_block *, u32, u32) { return TRFS_E_NOT_SUPPORTED; }
int fsck_move_file(struct super_block *, fld_desc *, u32, u32, u32, const u16 *) { return 131; }
int fsck_relocate_file(struct super_block *, fld_desc *, u32, u32, const char *) { return 131; }
int fsck_copy_clu_chain(struct super_block *, u32, u32, u32) { return TRFS_E_NOSPC; }

}  // namespace TRFS_NS

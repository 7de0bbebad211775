// Names to identities, create, open, status and remove of files.
#include "trfs2_core.h"

namespace TRFS_NS {

namespace {
int gate_read_stand_in(struct super_block *, u32 g, u8 *open, u8 *next) {
  *open = gate_stand_in.open[g];
  *next = gate_stand_in.next[g];
  return TRFS_OK;
}
}  // namespace

gate_counters gate_stand_in;
gate_seam gate_ops = {gate_read_stand_in};

int uni_name_resolve_name(trfs2_volume *, const char *, trfs_file_name *) { return TRFS_E_NOT_SUPPORTED; }
int trfs2_core_lookup_file(struct inode *, const char *, trfs_fid *) { return TRFS_E_NOT_SUPPORTED; }
int trfs2_core_create_file(struct inode *, const char *, int, trfs_fid *) { return TRFS_E_NOT_SUPPORTED; }
int trfs2_core_open_file(struct inode *, struct file *, int) { return TRFS_E_NOT_SUPPORTED; }
int trfs2_core_get_file_status(struct inode *, const char *, s32 *) { return TRFS_E_NOT_SUPPORTED; }
int trfs2_core_remove_file(struct inode *, const char *) { return TRFS_E_NOT_SUPPORTED; }
int file_create_for_rec_seg(struct super_block *, seg_desc *, u32, trfs_file_name *, int, int, rec_desc *,
                            trfs_fid *) {
  return TRFS_E_NOT_SUPPORTED;
}
int file_create_for_usr_seg(struct super_block *, seg_desc *, u32, trfs_file_name *, int, trfs_fid *) {
  return TRFS_E_NOT_SUPPORTED;
}
int file_remove_for_rec_seg(struct super_block *, seg_desc *, u32, s32, rec_desc *, u32 *, u32 *) {
  return TRFS_E_NOT_SUPPORTED;
}
int file_remove_for_usr_seg(struct super_block *, u32, u32, s32, u32 *, u32 *) { return TRFS_E_NOT_SUPPORTED; }
int file_auto_remove_for_rec_seg(struct super_block *, seg_desc *, fdel_list *, rec_desc *, u32 *, u32 *, u32 *) {
  return TRFS_E_NOT_SUPPORTED;
}
void dir_delete_entries(struct super_block *, const seg_desc *, u32, s32, u32) {}
void dir_delete_exts(struct super_block *, u32, s32, u32) {}

}  // namespace TRFS_NS

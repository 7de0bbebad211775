// Close, truncate, expand and urgent close of files.
#include "trfs2_core.h"

namespace TRFS_NS {

int trfs2_core_close_file(struct file *, s32 *) { return TRFS_E_NOT_SUPPORTED; }
int trfs2_core_truncate_file(struct inode *, u32) { return TRFS_E_NOT_SUPPORTED; }
int trfs2_core_expand_file(struct inode *, u32) { return TRFS_E_NOT_SUPPORTED; }
int trfs2_core_request_urgent_close(struct super_block *, int) { return TRFS_E_NOT_SUPPORTED; }
int file_close_for_rec_seg(struct super_block *, fopn_entry *) { return TRFS_E_NOT_SUPPORTED; }
int file_truncate_for_rec_seg(struct super_block *, trfs_fid *, u32, u32 *, u32 *) { return TRFS_E_NOT_SUPPORTED; }
int file_truncate_for_usr_seg(struct super_block *, trfs_fid *, u32, u32 *, u32 *) { return TRFS_E_NOT_SUPPORTED; }

}  // namespace TRFS_NS

// Ring bookkeeping of the recording segments: the creation update, auto-removal, the rebuild
// after a check and the console print of the segment table.
#include <algorithm>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

void seg_decrease_free_ents(struct super_block *, seg_desc *, s32, u16, u16, rec_desc *) {}

int seg_secure_free_ents_and_clus(struct super_block *, seg_desc *, u32, u32, u32, rec_desc *) {
  return TRFS_E_NOSPC;
}

void seg_reconfig_rec_seg_after_fsck(struct super_block *) {}

void seg_print(trfs2_volume *) {}

}  // namespace TRFS_NS

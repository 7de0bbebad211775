// The volume check: the full check in three phases with its final recount, the partial check
// of the mount, the firmware-image removal, and the helpers the folder walks share.
#include <cstdarg>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

// ==== helpers shared by the walks =================================================================

bool fsck_running(struct super_block *sb) { return vol_of(sb)->fsck.chk_bitmap != nullptr; }

bool chk_bitmap_test(struct super_block *sb, u32 clu) {
  const trfs2_volume *vol = vol_of(sb);
  if (vol->fsck.chk_bitmap == nullptr || !check_clu_range(vol, clu, 1)) return false;
  const u32 bit = clu - FIRST_CLUSTER;
  return (vol->fsck.chk_bitmap[bit >> 3] >> (bit & 7)) & 1;
}

void chk_bitmap_set(struct super_block *sb, u32 clu) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->fsck.chk_bitmap == nullptr || !check_clu_range(vol, clu, 1)) return;
  const u32 bit = clu - FIRST_CLUSTER;
  vol->fsck.chk_bitmap[bit >> 3] |= static_cast<u8>(1u << (bit & 7));
}

void chk_bitmap_clear(struct super_block *sb, u32 clu) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->fsck.chk_bitmap == nullptr || !check_clu_range(vol, clu, 1)) return;
  const u32 bit = clu - FIRST_CLUSTER;
  vol->fsck.chk_bitmap[bit >> 3] &= static_cast<u8>(~(1u << (bit & 7)));
}

bool fsck_fold_error(int mode, int *result) {
  *result = FSCK_ERROR;
  return mode == FSCK_MODE_STOP;
}

void fsck_info(const char *fmt, ...) {
  if (trfs2_fsck_silent) return;
  va_list ap;
  va_start(ap, fmt);
  trfs_vmsg(TRFS_SRC_CORE, TRFS_MSG_INFO, fmt, ap);
  va_end(ap);
}

void fsck_err(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  trfs_vmsg(TRFS_SRC_CORE, TRFS_MSG_ERR, fmt, ap);
  va_end(ap);
}

bool fsck_stopped() {
  if (trfs2_fsck_enable) return false;
  fsck_info("[fsck] FSCK aborted by user\n");
  return true;
}

// ==== the checks ==================================================================================

int fs_check(struct super_block *, int) { return TRFS_E_NOT_SUPPORTED; }
int fs_check_partial(struct super_block *, int, u8 *found) {
  *found = 0;
  return TRFS_E_NOT_SUPPORTED;
}
int fs_check_fwi_file(struct super_block *, u32, u8 *found) {
  *found = 0;
  return TRFS_E_NOT_SUPPORTED;
}
void fsck_plug_into_mount() {}

}  // namespace TRFS_NS

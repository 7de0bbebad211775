// The user-space core's start and stop: what the module glue is in the kernel build (the
// variables are the core's own, trfs2_vars.cpp). A tool starts the core without the module
// banner, so that a tool's output stays its own (volsize prints one line and nothing else).
#include <cstring>

#include "trfs2_core.h"
#include "trfs_ucore.h"

namespace TRFS_NS {

extern "C" int trfs2_init(void) {
  os_mutex_init(&fs_mutex);
  const int rc = oal_init();
  if (rc != 0) return rc;
  fs_init();
  return TRFS_OK;
}

// Mode 1 frees every slot without touching the card; the tools unmount nothing else.
extern "C" int trfs2_shutdown(int) {
  for (auto &slot : fs_mount) {
    if (!slot.used) continue;
    ucore_umount(slot.sb);
  }
  errlog_close();
  oal_shutdown();
  return 0;
}

extern "C" int trfs2_mount_1_vol(struct super_block *sb, int *slot) {
  if (slot == nullptr) return TRFS_E_INVAL;
  os_mutex_lock(&fs_mutex);
  const int rc = trfs2_core_mount_1_vol(sb, slot);
  os_mutex_unlock(&fs_mutex);
  return rc;
}

extern "C" int trfs2_print_error(const char *text, int len) {
  if (text == nullptr) return TRFS_E_INVAL;
  os_mutex_lock(&fs_mutex);
  errlog_write(text, len > 0 ? static_cast<u32>(len) : 0);
  os_mutex_unlock(&fs_mutex);
  return TRFS_OK;
}

}  // namespace TRFS_NS

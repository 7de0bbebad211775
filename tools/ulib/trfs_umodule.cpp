// The user-space core's locked first mount step and error-log entry: what the module glue
// gives in the kernel build (start and stop are trfs2_user.cpp's, the variables the core's
// own, trfs2_vars.cpp).
#include <cstring>

#include "trfs2_core.h"
#include "trfs_ucore.h"

namespace TRFS_NS {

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

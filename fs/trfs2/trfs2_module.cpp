// The module: core start and stop, the locked entry points built so far, and the export
// table (the variables are in trfs2_vars.cpp).
#include <cerrno>
#include <cstring>

#include "dashcam/log.h"
#include "trfs2_core.h"

namespace TRFS_NS {

int trfs2_core_init() {
  std::strncpy(trfs2_build_date, "May 23 2024", sizeof trfs2_build_date - 1);
  std::strncpy(trfs2_build_time, "02:21:49", sizeof trfs2_build_time - 1);
  TRFS_INFO("%s (Recording File System) Filesystem %s (%s, %s)\n", TRFS_LOG_NAME,
            TRFS_CORE_VERSION, trfs2_build_date, trfs2_build_time);
  TRFS_INFO("%s Format Version : %s\n", TRFS_LOG_NAME, TRFS_FORMAT_VERSION);
  int rc = bd_init();
  if (rc == 0) rc = oal_init();
  if (rc != 0) return rc;
  // Once per start: re-initialising a mutex that a caller holds would break it.
  os_mutex_init(&fs_mutex);
  fs_init();
  return TRFS_OK;
}

int trfs2_core_shutdown(int mode) {
  fs_shutdown(mode);
  errlog_close();
  oal_shutdown();
  bd_shutdown();
  return 0;
}

// The tools start and stop the core through their own locked calls (trfs2_user.cpp).
#if !defined(TRFS_USERSPACE)
extern "C" int trfs2_init(void) { return trfs2_core_init(); }

extern "C" int trfs2_shutdown(int mode) { return trfs2_core_shutdown(mode); }
#endif

extern "C" int trfs2_mount_1_vol(struct super_block *sb, int *slot) {
  if (slot == nullptr) return TRFS_E_INVAL;
  if (os_mutex_lock_killable(&fs_mutex) != 0) {
    trfs_msg(TRFS_SRC_API, TRFS_MSG_ERR, "%s : mutex_lock_killable() failed.\n",
             TRFS_STR(trfs2_mount_1_vol));
    return TRFS_E_INTR;
  }
  int rc = trfs2_core_mount_1_vol(sb, slot);
  os_mutex_unlock(&fs_mutex);
  return rc;
}

extern "C" int trfs2_print_error(const char *text, int len) {
  if (text == nullptr) return TRFS_E_INVAL;
  if (os_mutex_lock_killable(&fs_mutex) != 0) {
    // Reported on the console only: the log is what could not be reached.
    os_console(TRFS_TAG_ERR(TRFS_LOG_NAME));
    os_console(" <Err> " TRFS_STR(trfs2_print_error) " : mutex_lock_killable() failed.\n");
    return TRFS_E_INTR;
  }
  const int rc = trfs2_core_print_error(text, len);
  os_mutex_unlock(&fs_mutex);
  return rc;
}

#if !defined(TRFS_USERSPACE)
namespace {

// Module load and unload as the kernel calls them.
int module_start() {
  int rc = trfs2_core_init();
  if (rc == TRFS_E_NOMEM) return -ENOMEM;
  return rc == 0 ? 0 : -EIO;
}

void module_stop() { trfs2_shutdown(1); }

}  // namespace

module_init(module_start);
module_exit(module_stop);
#endif

EXPORT_SYMBOL(TRFS2_SECTOR_BITS);
EXPORT_SYMBOL(trfs2_write_unit_size);
EXPORT_SYMBOL(trfs2_pre_alloc_enable);
EXPORT_SYMBOL(trfs2_fsck_enable);
EXPORT_SYMBOL(trfs2_fsck_silent);
EXPORT_SYMBOL(trfs2_fsck_info);
EXPORT_SYMBOL(trfs2_verify_enable);
EXPORT_SYMBOL(trfs2_verify_failed);
EXPORT_SYMBOL(trfs2_force_print_info);
EXPORT_SYMBOL(trfs2_errlog_enable);
EXPORT_SYMBOL(trfs2_dummy_vmap);
EXPORT_SYMBOL(trfs2_dummy_hmap);
EXPORT_SYMBOL(trfs2_tmp_buf);
EXPORT_SYMBOL(trfs2_mount_1_vol);
EXPORT_SYMBOL(trfs2_print_error);
EXPORT_SYMBOL(should_be_printed2);
EXPORT_SYMBOL(sys_print_err_backend2);
EXPORT_SYMBOL(sys_print_info_backend2);
EXPORT_SYMBOL(tm_current2);
EXPORT_SYMBOL(Bitmap_test2);
EXPORT_SYMBOL(Bitmap_set2);
EXPORT_SYMBOL(Bitmap_clear2);
EXPORT_SYMBOL(Bitmap_nbits_set2);
EXPORT_SYMBOL(Bitmap_nbits_clear2);
EXPORT_SYMBOL(Bitmap_set_all2);
EXPORT_SYMBOL(Bitmap_clear_all2);
EXPORT_SYMBOL(pattern_match2);
EXPORT_SYMBOL(pattern_match_n2);
EXPORT_SYMBOL(pattern_match_nocase2);
EXPORT_SYMBOL(pattern_match_nocase_n2);

}  // namespace TRFS_NS

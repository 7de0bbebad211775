// The module's boundary: its export table, the locked wrappers' argument checks and killable
// wait, the fixed folders, the errno rule, and the banner of module load.
#include <thread>

#include "kstub/module.h"
#include "kstub/printk.h"
#include "kstub/sched.h"
#include "trfs2_test_card.h"

namespace TRFS_NS {
namespace {

TEST(SUITE(Exports), TableHoldsTheSeventyThreeNames) {
  const auto names = kstub_module_exports(TRFS_MODULE_NAME);
  EXPECT_EQ(names.size(), 73u);
  const std::set<std::string> set(names.begin(), names.end());
  EXPECT_EQ(set.size(), names.size()) << "a name is exported twice";
  for (const char *want : {TRFS_STR(trfs2_map_cluster), TRFS_STR(trfs2_settle_file), TRFS_STR(trfs2_mount_1_vol), TRFS_STR(trfs2_dump),
                           TRFS_STR(trfs2_filelist_get_size), TRFS_STR(TRFS2_SECTOR_BITS),
                           TRFS_STR(tm_current2), TRFS_STR(trfs2_tmp_buf)})
    EXPECT_TRUE(set.count(want)) << want;
  EXPECT_FALSE(set.count(TRFS_STR(trfs2_init))) << "start and stop are called directly";
  EXPECT_FALSE(set.count(TRFS_STR(trfs2_shutdown)));
  EXPECT_EQ(kstub_symbol_lookup(TRFS_STR(trfs2_alloc_clusters)),
            reinterpret_cast<const void *>(&trfs2_alloc_clusters));
  EXPECT_EQ(trfs2_fsck_silent, 1u);
  EXPECT_EQ(trfs2_verify_enable, 0);
  EXPECT_EQ(trfs2_tmp_buf, nullptr);
}

// Missing or empty arguments answer 23 before the mutex is touched: these calls return
// while another caller holds it.
TEST(SUITE(Exports), ArgumentChecksComeBeforeTheMutex) {
  os_mutex_lock(&fs_mutex);
  trfs_fid fid{};
  super_block sb;
  inode dir;
  u32 out;
  EXPECT_EQ(trfs2_lookup_file(&dir, "", &fid), TRFS_E_INVAL);
  EXPECT_EQ(trfs2_lookup_file(&dir, nullptr, &fid), TRFS_E_INVAL);
  EXPECT_EQ(trfs2_create_file(&dir, "A.MP4", 0, nullptr), TRFS_E_INVAL);
  EXPECT_EQ(trfs2_get_vol_info(&sb, nullptr), TRFS_E_INVAL);
  EXPECT_EQ(trfs2_get_seg_info(&sb, "", reinterpret_cast<u8 *>(&out)), TRFS_E_INVAL);
  EXPECT_EQ(trfs2_move_file(&dir, "A", &dir, "", &fid), TRFS_E_INVAL);
  EXPECT_EQ(trfs2_map_cluster(&dir, 0, nullptr), TRFS_E_INVAL);
  EXPECT_EQ(trfs2_set_cam_status(&sb, nullptr), TRFS_E_INVAL);
  EXPECT_EQ(trfs2_remove_dir(&sb, ""), TRFS_E_INVAL);
  EXPECT_EQ(trfs2_dump(nullptr, 4), TRFS_E_INVAL);
  os_mutex_unlock(&fs_mutex);
  // Folders are fixed by the format.
  EXPECT_EQ(trfs2_create_dir(&sb, "/new", &out), TRFS_E_NOT_SUPPORTED);
  EXPECT_EQ(trfs2_remove_dir(&sb, "/normal"), TRFS_E_NOT_SUPPORTED);
  EXPECT_EQ(trfs2_umount_vol(&sb), TRFS_E_NOT_MOUNTED);
}

// A fatal signal while waiting for the mutex: 7 and the wrapper's own name in the message,
// and the core routine is not called.
TEST(SUITE(Exports), InterruptedWaitAnswersSeven) {
  os_mutex_lock(&fs_mutex);
  std::string text;
  std::thread killed([&] {
    kstub_send_fatal_signal(kstub_current());
    kstub_printk_capture_begin();
    super_block sb;
    EXPECT_EQ(trfs2_sync_vol(&sb), TRFS_E_INTR);
    u32 granted = 5;
    struct file f;
    EXPECT_EQ(trfs2_alloc_clusters(&f, 0, 4096, &granted), TRFS_E_INTR);
    EXPECT_EQ(granted, 5u) << "nothing was changed";
    text = kstub_printk_capture_end();
    kstub_clear_fatal_signal(kstub_current());
  });
  killed.join();
  os_mutex_unlock(&fs_mutex);
  EXPECT_NE(text.find("<Err> " TRFS_STR(trfs2_sync_vol) " : mutex_lock_killable() failed."), std::string::npos)
      << text;
  EXPECT_NE(text.find(TRFS_STR(trfs2_alloc_clusters) " : mutex_lock_killable() failed."), std::string::npos);
}

TEST(SUITE(Exports), ErrnoRule) {
  EXPECT_EQ(trfs_errno(TRFS_OK), 0);
  EXPECT_EQ(trfs_errno(TRFS_E_NOSPC), -ENOSPC);
  EXPECT_EQ(trfs_errno(TRFS_E_INTR), -EINTR);
  EXPECT_EQ(trfs_errno(TRFS_E_BAD_FOLDER), -EPERM);
  EXPECT_EQ(trfs_errno(TRFS_E_ACCESS), -EACCES);
  EXPECT_EQ(trfs_errno(TRFS_E_NAME), -EINVAL);
  EXPECT_EQ(trfs_errno(TRFS_E_OPEN_STATE), -ENOMEM);
  EXPECT_EQ(trfs_errno(TRFS_E_NOT_FOUND), -ENOENT);
  EXPECT_EQ(trfs_errno(TRFS_E_EXISTS), -EEXIST);
  EXPECT_EQ(trfs_errno(TRFS_E_NOT_FILE), -EISDIR);
  EXPECT_EQ(trfs_errno(TRFS_E_MFILE), -EMFILE);
  for (int code : {1, 2, 3, 4, 9, 20, 21, 22, 23}) EXPECT_EQ(trfs_errno(code), -EIO) << code;
}

// Load prints the banner and the Format Version line even without a card.
TEST(SUITE(Exports), LoadPrintsTheBanner) {
  ASSERT_EQ(kstub_module_unload(TRFS_MODULE_NAME), 0);
  kstub_printk_capture_begin();
  ASSERT_EQ(kstub_module_load(TRFS_MODULE_NAME), 0);
  const std::string text = kstub_printk_capture_end();
  EXPECT_NE(text.find(TRFS_LOG_NAME " (Recording File System) Filesystem v2.42x-240523-Linux-Vexa "
                                    "(May 23 2024, 02:21:49)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(TRFS_LOG_NAME " Format Version : v2.42-230420-Vexa"), std::string::npos);
  EXPECT_NE(text.find(TRFS_LOG_NAME " block device initialization OK !"), std::string::npos);
}

}  // namespace
}  // namespace TRFS_NS

// The tools' locked calls on the user-space form of the core (built with TRFS_USERSPACE; the
// kernel stand-in serves as its block device here, where the tools bring their own).
#include "trfs2_test_syscard.h"
#include "trfs2_user.h"

namespace TRFS_NS {
namespace {

// Drive 0 is the card of the running test.
std::unique_ptr<SysMount> drive0;

}  // namespace

struct super_block *oal_get_volume(int drive, int partition) {
  if (drive != 0 || drive0 == nullptr || partition != static_cast<int>(TRFS_PART_INDEX)) return nullptr;
  *drive0->vol = trfs2_volume{};
  return &drive0->sb;
}

void oal_put_volume(struct super_block *) {}

namespace {

TEST(SUITE(UserSpace), MountAndUnmountADrivesPartition) {
  ASSERT_EQ(trfs2_init(), TRFS_OK);
  SysCard card("--mbr --p1-mib 200 --p2-mib 300");
  drive0 = std::make_unique<SysMount>(card.path);
  EXPECT_EQ(trfs2_mount_vol(0, 4), TRFS_E_INVAL);
  EXPECT_EQ(trfs2_mount_vol(0, -1), TRFS_E_INVAL);
  EXPECT_EQ(trfs2_mount_vol(1, 1), TRFS_E_IO) << "an unknown drive";
  ASSERT_EQ(trfs2_mount_vol(0, TRFS_PART_INDEX), TRFS_OK);
  EXPECT_EQ(drive0->sb.s_blocksize, 4096u) << "the system files are read in 4096-byte blocks";
  EXPECT_EQ(trfs2_mount_vol(0, TRFS_PART_INDEX), TRFS_E_MOUNTED);
  u8 info[16];
  EXPECT_EQ(trfs2_get_vol_info(&drive0->sb, info), TRFS_OK);
  EXPECT_EQ(trfs2_umount_vol(0, TRFS_PART_INDEX), TRFS_OK);
  EXPECT_EQ(trfs2_umount_vol(0, TRFS_PART_INDEX), TRFS_E_NOT_MOUNTED);
  EXPECT_EQ(trfs2_umount_vol(0, 7), TRFS_E_INVAL);
  ASSERT_EQ(trfs2_mount_vol(0, TRFS_PART_INDEX), TRFS_OK);
  EXPECT_EQ(trfs2_shutdown(1), TRFS_OK);
  EXPECT_FALSE(fs_mount[0].used) << "the fast exit drops the volume";
  drive0.reset();
}

}  // namespace
}  // namespace TRFS_NS

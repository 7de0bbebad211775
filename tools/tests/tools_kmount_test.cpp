// What the format programs write mounts with the kernel build of the core (on the kernel
// stand-in, as the module would): first step, geometry, caches and the system files.
// Runs in a device box, where the format programs find their mount points.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "trfs2_test_card.h"

namespace TRFS_NS {
namespace {

TEST(SUITE(KernelMount), FormattedVolumeMounts) {
  const std::string image = std::string(TOOLS_SCRATCH) + "/kmount_v" + std::to_string(kVariant) + ".img";
  const std::string cfg = std::string(TOOLS_TEST_DATA) + TRFS_PICK("/dashctl-v1.cfg", "/dashctl-v2.cfg");
  unlink(image.c_str());
  const std::string cmd = "truncate -s 12G " + image + " && " + TRFS_PICK(MKFS_V1, MKFS_V2) + " -f " +
                          cfg + " " + image + " > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  {
    Mounted m(image);
    ASSERT_EQ(m.MountToGeometry(), TRFS_OK);
    int capa = -1;
    ASSERT_EQ(bd_ioctl(&m.sb, BD_IOCTL_CAPA_INDEX, &capa), 0);
    ASSERT_EQ(mount_2_system_files(&m.sb, capa), TRFS_OK);
    EXPECT_EQ(m.vol->num_seg, 8u);
    EXPECT_EQ(m.vol->num_flds, 9u);  // root, "system", six rows and "/vexaDB"
    EXPECT_NE(m.vol->log_sector, 0u);
    bd_close(&m.sb);
  }
  unlink(image.c_str());
}

}  // namespace
}  // namespace TRFS_NS

// The mount seam's refusals, in a device box (whose kernel has no recording file system):
// the host started for a card it cannot mount gives its error back; a type the host does not
// serve never starts it; statfs of anything else is left as the kernel reports it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdio>

#include "device/platform_mount.h"

namespace {

TEST(PlatformMount, RefusalsAndMagic) {
  // The box's card has no partitions and no volume.
  errno = 0;
  EXPECT_EQ(platform_mount("/dev/mmcblk0", "/mnt/sdcard", "trfs2", MS_MGC_VAL, ""), -1);
  EXPECT_EQ(errno, EIO);
  errno = 0;
  EXPECT_EQ(platform_mount("/dev/nonexistent", "/mnt/extsd", "trfs", MS_MGC_VAL, ""), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(platform_mount("/dev/mmcblk0", "/mnt/extsd", "nosuchfs", MS_MGC_VAL, ""), -1);
  EXPECT_EQ(errno, ENODEV);
  struct statfs st;
  ASSERT_EQ(platform_statfs("/mnt/extsd", &st), 0);
  EXPECT_EQ(static_cast<unsigned long>(st.f_type), 0x01021994ul);  // tmpfs
  EXPECT_EQ(platform_statfs("/mnt/nonexistent", &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace

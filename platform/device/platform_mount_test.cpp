// The mount seam's refusals, in a device box (whose kernel has no recording file system):
// the host started for a card it cannot mount gives its error back; a type the host does not
// serve never starts it; statfs of anything else is left as the kernel reports it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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

// The host's program missing (as while the build relinks it), or a host that ends before its
// verdict: the mount fails as for a type the kernel lacks, and stderr names the cause, which
// would otherwise look like nothing at all.
TEST(PlatformMount, HostWithoutAVerdictIsENODEVWithItsCause) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: the program does not exist
    const char* cause;
  } cases[] = {
      {"missing", nullptr, "cannot start the FUSE host /tmp/host-missing for /dev/mmcblk0: No such file or directory"},
      {"killed", "kill -KILL $$\n", "ended without a verdict on /dev/mmcblk0 (killed by signal 9)"},
      {"exits", "exit 3\n", "ended without a verdict on /dev/mmcblk0 (exit status 3)"},
  };
  for (const auto& c : cases) {
    const std::string host = std::string("/tmp/host-") + c.name;
    if (c.script) {
      std::ofstream(host) << "#!/bin/sh\n" << c.script;
      ASSERT_EQ(chmod(host.c_str(), 0755), 0);
    }
    ASSERT_EQ(setenv("TRFS_FUSE_HOST", host.c_str(), 1), 0);
    testing::internal::CaptureStderr();
    errno = 0;
    const int rc = platform_mount("/dev/mmcblk0", "/mnt/extsd", "trfs2", MS_MGC_VAL, "");
    const int err = errno;
    const std::string said = testing::internal::GetCapturedStderr();
    unsetenv("TRFS_FUSE_HOST");
    EXPECT_EQ(rc, -1) << c.name;
    EXPECT_EQ(err, ENODEV) << c.name;
    EXPECT_NE(said.find(c.cause), std::string::npos) << c.name << ": " << said;
  }
}

}  // namespace

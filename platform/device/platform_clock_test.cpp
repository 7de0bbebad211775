// The clock seam on a device without the right to set the clock (the box).
#include "device/platform_clock.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "device/clock_right_for_test.h"

namespace {

class PlatformClockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(drop_clock_right()); }
  void SetUp() override { ASSERT_FALSE(clock_right_held()); }
};

TEST_F(PlatformClockTest, WithoutTheRightNothingIsSet) {
  time_t before = time(nullptr);
  platform_clock_status st = platform_clock_set(before - 3600);
  EXPECT_EQ(st.system, -EPERM);
  EXPECT_LE(before, time(nullptr));  // the clock did not jump back an hour
}

// A fake "/dev/rtc" that is not an RTC: the RTC request is reported, not taken as done.
// Only inside the box's own mount namespace, where a tmpfs over /dev touches nothing else.
TEST_F(PlatformClockTest, RtcFailureIsReportedAndMissingRtcIsSkipped) {
  if (std::getenv("BOX_DIR") == nullptr) GTEST_SKIP() << "needs the device box";
  ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "size=64k"), 0);

  EXPECT_EQ(platform_clock_set(time(nullptr)).rtc, PLATFORM_CLOCK_RTC_ABSENT);
  std::ofstream("/dev/rtc") << "";
  EXPECT_EQ(platform_clock_set(time(nullptr)).rtc, -ENOTTY);

  EXPECT_EQ(umount("/dev"), 0);
}

}  // namespace

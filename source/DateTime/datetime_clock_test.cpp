// Setting the clock on a device without the right to (the box): the setting is still
// recorded, the failure is reported and logged, and the clock stays as it was.
#include <gtest/gtest.h>

#include <cstring>

#include "DateTime/datetime.h"
#include "device/clock_right_for_test.h"

namespace {

TEST(DateTimeClockTest, ClockSetFailsWithoutTheRightAndTheSettingIsKept) {
  ASSERT_TRUE(drop_clock_right());
  ASSERT_FALSE(clock_right_held());

  BBX_TIME_INFO copy{};
  datetime_get_time_info(-3, -1, &copy);
  EXPECT_EQ(std::memcmp(&copy, &time_info, sizeof copy), 0);
  EXPECT_EQ(time_info.gmt_hour, -3);
  EXPECT_EQ(time_info.minute_kind, 1);

  // The app moves the clock an hour back; the device may not follow.
  time_info.hour = (time_info.hour + 23) % 24;
  time_t before = time(nullptr);
  DATETIME_SETTING setting{};
  testing::internal::CaptureStdout();
  int ret = datetime_set_clock(&setting);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(ret, -1);
  EXPECT_NE(out.find("set system time failed"), std::string::npos) << out;
  EXPECT_EQ(setting.gmt_hour, -3);
  EXPECT_EQ(setting.gmt_minute, -1);  // the negative flag of the read survives
  EXPECT_EQ(setting.tz_index, 28);
  EXPECT_EQ(setting.hour, time_info.hour);
  EXPECT_LE(before, time(nullptr));
}

}  // namespace

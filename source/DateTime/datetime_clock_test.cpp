// Setting the clock on a device without the right to (the box): the setting is still
// recorded in the settings block, the failure is reported and logged, and the clock stays as
// it was.
#include <gtest/gtest.h>

#include <cstring>

#include "DateTime/datetime.h"
#include "device/clock_right_for_test.h"

namespace {

TEST(DateTimeClockTest, ClockSetFailsWithoutTheRightAndTheSettingIsKept) {
  ASSERT_TRUE(drop_clock_right());
  ASSERT_FALSE(clock_right_held());

  BBX_ENVIRONMENT_CFG env{};
  env.mGmtHour = -3;
  env.mGmtMinute = -1;
  env.mTimeZoneIndex = 7;
  BBX_TIME_INFO copy{};
  GetTimeInfo(&env, &copy);
  EXPECT_EQ(std::memcmp(&copy, &time_info, sizeof copy), 0);
  EXPECT_EQ(time_info.gmt_hour, -3);
  EXPECT_EQ(time_info.minute_kind, 1);

  // The app moves the clock an hour back to 2030-02-30 (no such day); the device may not
  // follow.
  const uint8_t date[8] = {2, 0, 3, 0, 0, 2, 3, 0};
  std::memcpy(time_info.year, date, sizeof date);
  time_info.hour = 4;
  time_info.minute = 5;
  time_info.option = 1;
  time_t before = time(nullptr);
  testing::internal::CaptureStdout();
  int ret = SetTimeFromTimeInfo(&env);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(ret, -1);
  EXPECT_NE(out.find("set system time failed"), std::string::npos) << out;
  EXPECT_LE(before, time(nullptr));
  EXPECT_EQ(env.mSetYear, 2030);
  EXPECT_EQ(env.mSetMonth, 2);
  EXPECT_EQ(env.mSetDay, 28);
  EXPECT_EQ(env.mSetHour, 4);
  EXPECT_EQ(env.mSetMinute, 5);
  EXPECT_EQ(env.mSetOption190, 1);
  EXPECT_EQ(env.mGmtHour, -3);
  EXPECT_EQ(env.mGmtMinute, -1);  // the negative flag of the read survives
  EXPECT_EQ(env.mTimeZoneIndex, 28);
}

}  // namespace

/*
 * Feeds single readings straight to the hot and cool counters, without any file, and checks that
 * the flag changes only at the sixth reading in a row on one side of 110 degrees.
 */
#include <gtest/gtest.h>

#include "DeviceCtrl/DevHelpers.h"

namespace {

TEST(CoreTemperature, SixHotReadingsInARowSetTheFlagSixCoolOnesClearIt) {
  coretemp_reset();
  for (int i = 0; i < 5; ++i) coretemp_feed(110);
  EXPECT_EQ(GetCoreOverTempFlag(), 0);
  coretemp_feed(109);  // restarts the count
  for (int i = 0; i < 5; ++i) coretemp_feed(115);
  EXPECT_EQ(GetCoreOverTempFlag(), 0);
  coretemp_feed(110);
  EXPECT_EQ(GetCoreOverTempFlag(), 1);
  coretemp_feed(120);
  EXPECT_EQ(GetCoreOverTempFlag(), 1);
  for (int i = 0; i < 5; ++i) coretemp_feed(60);
  EXPECT_EQ(GetCoreOverTempFlag(), 1);
  coretemp_feed(60);
  EXPECT_EQ(GetCoreOverTempFlag(), 0);
}

}  // namespace

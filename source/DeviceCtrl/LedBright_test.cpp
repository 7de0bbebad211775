/*
 * Checks the sunset table lookup, the mapping from level to brightness value and the hourly prompt
 * with fixed inputs, so neither the system clock nor the settings affect the results. The
 * announcement test relies on the hour remembered between calls, so its calls must keep their
 * order.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "DeviceCtrl/DevHelpers.h"

namespace {

TEST(SunsetTable, DayAndNightByDateAndTime) {
  struct Case {
    int mmdd, hhmm, level;
  };
  // Mostly pairs on either side of a boundary. Minute 1714 is still day on 1231 but night on 1215,
  // because only the last half of December includes its sunset minute.
  const Case cases[] = {
      {1231, 800, 100},  {1231, 1600, 100}, {1231, 1714, 100}, {1231, 1715, 200},
      {1216, 739, 200},  {101, 746, 200},   {101, 747, 100},   {101, 1723, 100},
      {101, 1724, 200},  {115, 1730, 200},  {116, 1730, 100},  // a new row starts on its day
      {615, 511, 200},   {616, 511, 100},   {1215, 1713, 100}, {1215, 1714, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mmdd << " " << c.hhmm);
    EXPECT_EQ(sunset_level(c.mmdd, c.hhmm), c.level);
  }
}

TEST(SunsetTable, LevelFromTableValue) {
  SetLedBright(100);
  EXPECT_EQ(GetLedBright(), 2);
  SetLedBright(200);
  EXPECT_EQ(GetLedBright(), 0);
  SetLedBright(150);
  EXPECT_EQ(GetLedBright(), 1);
}

// Builds a time on 1 June 2026; timegm reads the fields as UTC, matching the gmtime_r in
// hourly_announce_at.
time_t at(int hour, int min, int sec) {
  tm t{};
  t.tm_year = 126;
  t.tm_mon = 5;
  t.tm_mday = 1;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return timegm(&t);
}

TEST(HourlyAnnounce, OncePerHourExactlyOnTheHour) {
  EXPECT_EQ(hourly_prompt(0), 1786);
  EXPECT_EQ(hourly_prompt(1), 1775);
  EXPECT_EQ(hourly_prompt(12), 1786);
  EXPECT_EQ(hourly_prompt(13), 1775);
  EXPECT_EQ(hourly_prompt(23), 1785);

  hourly_announce_at(0, 1);
  EXPECT_EQ(hourly_announce_at(at(12, 59, 59), 0), 0);
  EXPECT_EQ(hourly_announce_at(at(13, 0, 1), 0), 0);
  EXPECT_EQ(hourly_announce_at(at(13, 0, 0), 0), 1775);
  EXPECT_EQ(hourly_announce_at(at(13, 0, 0), 0), 0);  // same hour again: silent
  EXPECT_EQ(hourly_announce_at(at(0, 0, 0), 0), 1786);
  hourly_announce_at(0, 1);  // a reset forgets the hour
  EXPECT_EQ(hourly_announce_at(at(0, 0, 0), 0), 1786);
}

}  // namespace

// Time-zone index, reading the clock into the time record and the setting it stands for.
#include "DateTime/datetime.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

// Pins down the steps of the date code that work on plain values: zone index, calendar helpers,
// clock to record and record to setting. The system clock is neither read nor set; the tables pass
// in fixed times and zones. The utc helper makes the epoch seconds, as input in one direction and
// as the expected result in the other, while record builds the input for the second. Together the
// two directions cover how the zone's sign leaves the minute code and returns to it.
TEST(TimeZoneIndexTest, Table) {
  struct Case {
    int hours, code, index;
  };
  // Hour 5 shows the three eastern rows: codes 0, 1 and 2 give 17, 16 and 15, and the unknown
  // codes 3 and -1 fall back to 17. For hour -3 the codes 1 and -1 both give 28, since only zero
  // or non-zero matters there.
  const Case cases[] = {
      {14, 0, 0},  {14, 2, 0},  {13, 1, 1},  {12, 2, 2},  {12, 0, 3},  {11, 1, 4},
      {10, 1, 6},  {9, 0, 9},   {9, 1, 8},   {8, 1, 11},  {8, 2, 10},  {6, 1, 13},
      {5, 0, 17},  {5, 1, 16},  {5, 2, 15},  {4, 1, 18},  {3, 1, 20},  {1, 0, 23},
      {0, 0, 24},  {0, 1, 24},  {-1, 0, 25}, {-3, 0, 27}, {-3, -1, 28}, {-3, 1, 28},
      {-4, 0, 29}, {-9, 0, 34}, {-9, -1, 35}, {-9, -2, 35}, {-10, 0, 36}, {-12, 0, 38},
      {-12, -1, 38},
      // Outside -12..14 and unknown minute codes.
      {15, 0, 9},  {-13, 0, 9}, {100, 1, 9}, {5, 3, 17},  {5, -1, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hours << " " << c.code);
    EXPECT_EQ(TimeZoneIndex(c.hours, c.code), c.index);
  }
}

TEST(CalendarTest, LeapYearsAndMonthLengths) {
  // 2000 is a leap year because 400 divides it; 1900 and 2100 are divisible by 100 but not by 400.
  const std::pair<std::array<uint8_t, 4>, int> years[] = {
      {{2, 0, 2, 4}, 1}, {{2, 0, 2, 3}, 0}, {{2, 0, 0, 0}, 1}, {{1, 9, 0, 0}, 0}, {{2, 1, 0, 0}, 0}};
  for (auto& [digits, leap] : years) EXPECT_EQ(IsLeapYear(digits.data()), leap);
  // July and August both have 31 days, so a plain odd and even rule would fail here. The loop's 8
  // must match the length of both arrays.
  const uint8_t months[][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 7}, {0, 8}, {0, 9}, {1, 1}, {1, 2}};
  const int days[] = {31, 28, 30, 31, 31, 30, 30, 31};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(DaysInMonth(months[i]), days[i]) << i;
}

// timegm ignores the local zone, so the expected values do not depend on the machine running the
// test. Months are given as 1..12 and shifted to tm's 0..11.
time_t utc(int y, int mo, int d, int h, int mi, int s) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return timegm(&t);
}

TEST(TimeInfoFromClockTest, Table) {
  struct Case {
    const char* name;
    time_t now;
    int gmt_hour, gmt_minute;
    std::array<uint8_t, 8> digits;  // year, month, day
    int weekday, hour, minute, second;
    int out_hour, kind, negative;
  };
  // The zone never shifts the time: 14:05:09 read with +9 stays 14:05:09. "-5:00" sets the
  // negative flag although its kind is 0, while "bad code" has the same hour but leaves the flag
  // at 0.
  const Case cases[] = {
      {"plain east", utc(2026, 12, 12, 14, 5, 9), 9, 0, {2, 0, 2, 6, 1, 2, 1, 2}, 6, 14, 5, 9, 9, 0, 0},
      {"+5:45", utc(2024, 2, 29, 23, 59, 59), 5, 2, {2, 0, 2, 4, 0, 2, 2, 9}, 4, 23, 59, 59, 5, 2, 0},
      {"+9:30", utc(2022, 1, 1, 0, 0, 0), 9, 1, {2, 0, 2, 2, 0, 1, 0, 1}, 6, 0, 0, 0, 9, 1, 0},
      {"-3:30", utc(2030, 6, 15, 8, 30, 0), -3, -1, {2, 0, 3, 0, 0, 6, 1, 5}, 6, 8, 30, 0, -3, 1, 1},
      {"-9:45", utc(2030, 6, 15, 8, 30, 0), -9, -2, {2, 0, 3, 0, 0, 6, 1, 5}, 6, 8, 30, 0, -9, 2, 1},
      {"-5:00", utc(2025, 3, 9, 7, 0, 0), -5, 0, {2, 0, 2, 5, 0, 3, 0, 9}, 0, 7, 0, 0, -5, 0, 1},
      {"UTC", utc(2025, 3, 9, 7, 0, 0), 0, 0, {2, 0, 2, 5, 0, 3, 0, 9}, 0, 7, 0, 0, 0, 0, 0},
      {"bad code", utc(2025, 3, 9, 7, 0, 0), -5, 5, {2, 0, 2, 5, 0, 3, 0, 9}, 0, 7, 0, 0, -5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BBX_TIME_INFO info{};
    // 7 is neither of the flag's values, so a path that forgot to write it would show up.
    int negative = 7;
    datetime_time_info_from_clock(c.now, c.gmt_hour, c.gmt_minute, &info, &negative);
    std::array<uint8_t, 8> digits;
    // Year, month and day lie side by side in the packed record, so one copy from year takes all 4
    // + 2 + 2 digits.
    std::memcpy(digits.data(), info.year, 8);
    EXPECT_EQ(digits, c.digits);
    EXPECT_EQ(info.weekday, c.weekday);
    EXPECT_EQ(info.hour, c.hour);
    EXPECT_EQ(info.minute, c.minute);
    EXPECT_EQ(info.second, c.second);
    EXPECT_EQ(info.gmt_hour, c.out_hour);
    EXPECT_EQ(info.minute_kind, c.kind);
    EXPECT_EQ(negative, c.negative);
  }
}

TEST(TimeInfoFromClockTest, ClockBefore2022ShowsNewYear2022InGmtPlus9) {
  BBX_TIME_INFO info{};
  // A zone of -5 with code 0 would normally set the kind to 0, so the surviving 2 proves that the
  // early return was taken.
  info.minute_kind = 2;
  int negative = 1;
  datetime_time_info_from_clock(utc(2021, 7, 4, 10, 20, 30), -5, 0, &info, &negative);
  const uint8_t expected[8] = {2, 0, 2, 2, 0, 1, 0, 1};
  EXPECT_EQ(std::memcmp(info.year, expected, 8), 0);
  EXPECT_EQ(info.gmt_hour, 9);
  // Only the date is replaced: 10:20:30 is still the time of day passed in.
  EXPECT_EQ(info.hour, 10);
  EXPECT_EQ(info.minute, 20);
  EXPECT_EQ(info.second, 30);
  EXPECT_EQ(info.minute_kind, 2);  // kind and flag as before
  EXPECT_EQ(negative, 1);

  datetime_time_info_from_clock(0, 3, 0, &info, &negative);  // a clock never set
  EXPECT_EQ(std::memcmp(info.year, expected, 8), 0);
}

// Second 42 and option 5 are fixed on purpose: the tests expect the option to arrive in the
// setting and the seconds to be dropped. The weekday stays 0, as the setting does not use it.
BBX_TIME_INFO record(std::array<uint8_t, 8> digits, int hour, int minute, int gmt_hour, int kind) {
  BBX_TIME_INFO info{};
  std::memcpy(info.year, digits.data(), 8);
  info.hour = hour;
  info.minute = minute;
  info.second = 42;
  info.gmt_hour = gmt_hour;
  info.minute_kind = kind;
  info.option = 5;
  return info;
}

TEST(SettingFromTimeInfoTest, Table) {
  struct Case {
    const char* name;
    BBX_TIME_INFO info;
    int negative;
    int year, month, day, gmt_minute, tz_index;
    time_t utc;
  };
  // The flag matters only together with kind 1 or 2: "unknown kind" has it set, yet stores code 0
  // and index 9. In "+5:45" the last minute of 2025 stays in 2025, because no zone is applied. The
  // February rows try days 29 and 30 in common and leap years, and 2100 checks the century rule.
  const Case cases[] = {
      {"-3:30 stores -1", record({2, 0, 2, 5, 0, 5, 1, 0}, 6, 7, -3, 1), 1, 2025, 5, 10, -1, 28,
       utc(2025, 5, 10, 6, 7, 0)},
      {"-9:45 stores -2", record({2, 0, 2, 5, 0, 5, 1, 0}, 6, 7, -9, 2), 1, 2025, 5, 10, -2, 35,
       utc(2025, 5, 10, 6, 7, 0)},
      {"+5:45", record({2, 0, 2, 5, 1, 2, 3, 1}, 23, 59, 5, 2), 0, 2025, 12, 31, 2, 15,
       utc(2025, 12, 31, 23, 59, 0)},
      {"+8:30", record({2, 0, 2, 5, 0, 1, 0, 1}, 0, 0, 8, 1), 0, 2025, 1, 1, 1, 11,
       utc(2025, 1, 1, 0, 0, 0)},
      {"-5:00 kind 0", record({2, 0, 2, 5, 0, 1, 0, 1}, 0, 0, -5, 0), 1, 2025, 1, 1, 0, 30,
       utc(2025, 1, 1, 0, 0, 0)},
      {"unknown kind", record({2, 0, 2, 5, 0, 1, 0, 1}, 0, 0, 9, 3), 1, 2025, 1, 1, 0, 9,
       utc(2025, 1, 1, 0, 0, 0)},
      {"2023-02-30", record({2, 0, 2, 3, 0, 2, 3, 0}, 12, 0, 9, 0), 0, 2023, 2, 28, 0, 9,
       utc(2023, 2, 28, 12, 0, 0)},
      {"2023-02-29", record({2, 0, 2, 3, 0, 2, 2, 9}, 12, 0, 9, 0), 0, 2023, 2, 28, 0, 9,
       utc(2023, 2, 28, 12, 0, 0)},
      {"2024-02-30", record({2, 0, 2, 4, 0, 2, 3, 0}, 12, 0, 9, 0), 0, 2024, 2, 29, 0, 9,
       utc(2024, 2, 29, 12, 0, 0)},
      {"2024-02-29", record({2, 0, 2, 4, 0, 2, 2, 9}, 12, 0, 9, 0), 0, 2024, 2, 29, 0, 9,
       utc(2024, 2, 29, 12, 0, 0)},
      {"2100-02-29", record({2, 1, 0, 0, 0, 2, 2, 9}, 12, 0, 9, 0), 0, 2100, 2, 28, 0, 9,
       utc(2100, 2, 28, 12, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DATETIME_SETTING s = datetime_setting_from_time_info(c.info, c.negative);
    EXPECT_EQ(s.year, c.year);
    EXPECT_EQ(s.month, c.month);
    EXPECT_EQ(s.day, c.day);
    // Compared with the table and not with the input, since the day is the one date field that may
    // be corrected.
    EXPECT_EQ(s.hour, c.info.hour);
    EXPECT_EQ(s.minute, c.info.minute);
    EXPECT_EQ(s.option, 5);
    EXPECT_EQ(s.gmt_hour, c.info.gmt_hour);
    EXPECT_EQ(s.gmt_minute, c.gmt_minute);
    EXPECT_EQ(s.tz_index, c.tz_index);
    EXPECT_EQ(datetime_setting_utc(s), c.utc);  // second 0, no zone applied
  }
}

}  // namespace

// Time record, time-zone index and setting the clock.
#include "DateTime/datetime.h"

#include <atomic>
#include <cstring>

#include "dashcam/log.h"
#include "device/platform_clock.h"

// Converts between the system clock, a record of decimal digits and a plain setting. Reading fills
// the shared time_info and keeps the zone's sign in negative_zone_flag, because the record's
// minute kind has no sign. Setting goes the other way, from time_info and that flag to epoch
// seconds for the platform clock. A read should therefore come before a set, which otherwise works
// with whatever the record and flag last held. Date and time stay in UTC throughout; the zone is
// only carried along.
BBX_TIME_INFO time_info;
BBX_TIME_INFO env_time_info;
int TimeDateSelect;

namespace {

// Remembers whether the zone's minutes are negative between reading and setting the clock,
// which may happen on different threads.
std::atomic<int> negative_zone_flag;

constexpr int kFirstValidYear = 2022;
constexpr int kDefaultGmtHour = 9;

// Indices for hours 0..14, by minute kind.
constexpr int kIndexEast[3][15] = {
    {24, 23, 22, 21, 19, 17, 14, 12, 11, 9, 7, 5, 3, 1, 0},
    {24, 23, 22, 20, 18, 16, 13, 12, 11, 8, 6, 4, 3, 1, 0},
    {24, 23, 22, 21, 19, 15, 14, 12, 10, 9, 7, 5, 2, 1, 0},
};
// Indices for hours -1..-12: whole hours, then with minutes.
constexpr int kIndexWest[2][12] = {
    {25, 26, 27, 29, 30, 31, 32, 33, 34, 36, 37, 38},
    {25, 26, 28, 29, 30, 31, 32, 33, 35, 36, 37, 38},
};
// The same entry as whole hour +9, kIndexEast[0][9].
constexpr int kIndexOutOfRange = 9;

int two_digits(const uint8_t d[2]) { return d[0] * 10 + d[1]; }

int four_digits(const uint8_t d[4]) { return d[0] * 1000 + d[1] * 100 + d[2] * 10 + d[3]; }

void put_digits(uint8_t* out, int value, int count) {
  // Fills from the last digit backwards, so short values get leading zeros: 7 with count 2 gives
  // 0, 7. Digits beyond count are dropped.
  for (int i = count - 1; i >= 0; --i, value /= 10) out[i] = uint8_t(value % 10);
}

}  // namespace

int TimeZoneIndex(int gmt_hour, int minute_code) {
  if (gmt_hour >= 0 && gmt_hour <= 14) {
    // Unknown codes, negative ones included, fall back to the whole-hour row: hour 5 with code 3
    // gives 17.
    int kind = (minute_code == 1 || minute_code == 2) ? minute_code : 0;
    return kIndexEast[kind][gmt_hour];
  }
  // Negative zones carry negative codes, so any non-zero code picks the second row: hour -3 with
  // code -1 reads kIndexWest[1][2], which is 28.
  if (gmt_hour <= -1 && gmt_hour >= -12) return kIndexWest[minute_code != 0][-gmt_hour - 1];
  return kIndexOutOfRange;
}

int IsLeapYear(const uint8_t year_digits[4]) {
  int y = four_digits(year_digits);
  return (y % 400 == 0 || (y % 4 == 0 && y % 100 != 0)) ? 1 : 0;
}

int DaysInMonth(const uint8_t month_digits[2]) {
  switch (two_digits(month_digits)) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12:
      return 31;
    case 2:
      // The year is not known here; the leap day is handled where the setting is built.
      return 28;
    default:
      return 30;
  }
}

void datetime_time_info_from_clock(time_t now, int gmt_hour, int gmt_minute,
                                   BBX_TIME_INFO* info, int* negative_zone) {
  tm t{};
  gmtime_r(&now, &t);
  int year = t.tm_year + 1900;
  put_digits(info->year, year, 4);
  put_digits(info->month, t.tm_mon + 1, 2);
  put_digits(info->day, t.tm_mday, 2);
  info->weekday = uint8_t(t.tm_wday);
  info->hour = t.tm_hour;
  info->minute = t.tm_min;
  info->second = t.tm_sec;

  if (year < kFirstValidYear) {
    // A clock that was never set: show a plausible date instead of 1970.
    put_digits(info->year, kFirstValidYear, 4);
    // Only the date is replaced; hour, minute and second above stay those of the clock.
    put_digits(info->month, 1, 2);
    put_digits(info->day, 1, 2);
    info->gmt_hour = kDefaultGmtHour;
    return;
  }
  info->gmt_hour = gmt_hour;
  switch (gmt_minute) {
    case 1:
    case 2:
      info->minute_kind = gmt_minute;
      *negative_zone = 0;
      break;
    case -1:
    case -2:
      // The sign moves out of the code: -2 becomes kind 2 with the flag at 1, and
      // datetime_setting_from_time_info joins them again.
      info->minute_kind = -gmt_minute;
      *negative_zone = 1;
      break;
    default:
      // With kind 0 the flag has no effect on the stored minute code, which becomes 0 either way.
      info->minute_kind = 0;
      *negative_zone = (gmt_minute == 0 && gmt_hour < 0) ? 1 : 0;
      break;
  }
}

DATETIME_SETTING datetime_setting_from_time_info(const BBX_TIME_INFO& info, int negative_zone) {
  DATETIME_SETTING s{};
  s.year = four_digits(info.year);
  s.month = two_digits(info.month);
  s.day = two_digits(info.day);
  // 2023-02-30 becomes the 28th and 2024-02-30 the 29th; a day within the month is left alone.
  if (s.month == 2) {
    int last = IsLeapYear(info.year) ? 29 : 28;
    if (s.day > last) s.day = last;
  }
  s.hour = info.hour;
  s.minute = info.minute;
  s.option = info.option;
  s.gmt_hour = info.gmt_hour;
  int kind = info.minute_kind;
  // Kind 1 with the flag at 1 gives -1. This must precede the index, which is looked up with the
  // signed code.
  s.gmt_minute = (kind == 1 || kind == 2) ? (negative_zone == 1 ? -kind : kind) : 0;
  s.tz_index = TimeZoneIndex(s.gmt_hour, s.gmt_minute);
  return s;
}

time_t datetime_setting_utc(const DATETIME_SETTING& setting) {
  tm t{};
  t.tm_year = setting.year - 1900;
  t.tm_mon = setting.month - 1;
  t.tm_mday = setting.day;
  t.tm_hour = setting.hour;
  t.tm_min = setting.minute;
  // timegm takes the fields as UTC, whatever zone the process has. tm_sec is still 0, so the
  // record's seconds are dropped.
  return timegm(&t);
}

void datetime_get_time_info(int gmt_hour, int gmt_minute, BBX_TIME_INFO* dest) {
  // Starts from the stored flag because a clock before 2022 leaves it untouched; a fresh 0 would
  // then wipe the remembered sign.
  int negative = negative_zone_flag.load();
  datetime_time_info_from_clock(time(nullptr), gmt_hour, gmt_minute, &time_info, &negative);
  negative_zone_flag = negative;
  std::memcpy(dest, &time_info, sizeof time_info);
}

int datetime_set_clock(DATETIME_SETTING* setting) {
  *setting = datetime_setting_from_time_info(time_info, negative_zone_flag.load());
  platform_clock_status st = platform_clock_set(datetime_setting_utc(*setting));
  int ret = 0;
  // The system clock and the RTC are checked separately, so both failures get logged. The statuses
  // are negated error numbers, hence the minus for strerror.
  if (st.system != 0) {
    BBX_ERR("set system time failed: %s\n", std::strerror(-st.system));
    ret = -1;
  }
  if (st.rtc < 0) {
    BBX_ERR("RTC_SET_TIME failed: %s\n", std::strerror(-st.rtc));
    ret = -1;
  }
  return ret;
}

void GetTimeInfo(const BBX_ENVIRONMENT_CFG* env, BBX_TIME_INFO* dest) {
  datetime_get_time_info(env->mGmtHour, env->mGmtMinute, dest);
}

int SetTimeFromTimeInfo(BBX_ENVIRONMENT_CFG* env) {
  DATETIME_SETTING s{};
  int ret = datetime_set_clock(&s);
  env->mSetYear = s.year;
  env->mSetMonth = s.month;
  env->mSetDay = s.day;
  env->mSetHour = s.hour;
  env->mSetMinute = s.minute;
  env->mSetOption190 = s.option;
  env->mGmtHour = s.gmt_hour;
  env->mGmtMinute = s.gmt_minute;
  env->mTimeZoneIndex = s.tz_index;
  return ret;
}

// Date and time of the device. The system clock and the RTC run in UTC; the time zone lives in
// the settings (GMT hours and a minute code) and is applied where local time is needed. The
// app, the initial-setting window and the GPS set the clock through the time record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "Setting/BbxConfig_raw.h"

// The time record (32 bytes). Date digits are numbers 0..9, most significant first.
struct __attribute__((packed)) BBX_TIME_INFO {
  int32_t gmt_hour;       // 0: -12..14
  int32_t minute_kind;    // 4: 0 none, 1 thirty minutes, 2 forty-five minutes
  uint8_t option;         // 8: stored as mSetOption190 when the clock is set
  uint8_t year[4];        // 9
  uint8_t month[2];       // 13
  uint8_t day[2];         // 15
  uint8_t weekday;        // 17: 0 Sunday
  uint8_t reserved18[2];  // 18
  int32_t hour;           // 20
  int32_t minute;         // 24
  int32_t second;         // 28
};
static_assert(sizeof(BBX_TIME_INFO) == 32);
static_assert(offsetof(BBX_TIME_INFO, minute_kind) == 4);
static_assert(offsetof(BBX_TIME_INFO, option) == 8);
static_assert(offsetof(BBX_TIME_INFO, year) == 9);
static_assert(offsetof(BBX_TIME_INFO, month) == 13);
static_assert(offsetof(BBX_TIME_INFO, day) == 15);
static_assert(offsetof(BBX_TIME_INFO, weekday) == 17);
static_assert(offsetof(BBX_TIME_INFO, hour) == 20);
static_assert(offsetof(BBX_TIME_INFO, minute) == 24);
static_assert(offsetof(BBX_TIME_INFO, second) == 28);

extern BBX_TIME_INFO time_info;
extern BBX_TIME_INFO env_time_info;
extern int TimeDateSelect;

// Index 0..38 of the time-zone list for GMT hours and a minute code (0, 1 or 2; for negative
// hours any non-zero code, e.g. -1 for -30 minutes, selects the half-hour column). 9 for
// hours outside -12..14.
int TimeZoneIndex(int gmt_hour, int minute_code);
// 1 for a leap year given as four digits (Gregorian rule), else 0.
int IsLeapYear(const uint8_t year_digits[4]);
// Days of the month given as two digits; February always 28.
int DaysInMonth(const uint8_t month_digits[2]);

// What setting the clock records in the settings block.
struct DATETIME_SETTING {
  int32_t year;
  int32_t month;
  int32_t day;
  int32_t hour;
  int32_t minute;
  int32_t option;      // mSetOption190
  int32_t gmt_hour;    // mGmtHour
  int32_t gmt_minute;  // mGmtMinute: -2..2
  int32_t tz_index;    // mTimeZoneIndex
};

// --- pure steps ---------------------------------------------------------------------------
// Breaks the UTC time `now` down into *info (digits, weekday, time of day) and applies the zone
// of the settings (`gmt_hour`, minute code `gmt_minute`): sets the GMT hours, the minute kind
// and *negative_zone. A clock before 2022 gives the date 2022-01-01 and GMT +9 and leaves the
// kind and *negative_zone as they were.
void datetime_time_info_from_clock(time_t now, int gmt_hour, int gmt_minute,
                                   BBX_TIME_INFO* info, int* negative_zone);
// The setting the record `info` stands for; a February day past the month's end becomes its
// last day.
DATETIME_SETTING datetime_setting_from_time_info(const BBX_TIME_INFO& info, int negative_zone);
// The setting's date and time (second 0) as UTC seconds since the epoch.
time_t datetime_setting_utc(const DATETIME_SETTING& setting);

// --- services ------------------------------------------------------------------------------
// Refreshes time_info from the system clock with the time zone of `env` and copies it to *dest.
void GetTimeInfo(const BBX_ENVIRONMENT_CFG* env, BBX_TIME_INFO* dest);
// Sets the system clock and the RTC from time_info and records the setting in `env` (date,
// hour, minute, option, GMT hours, minute code, time-zone index); the caller commits. Returns
// 0, or -1 after logging when the clock could not be set (the setting is recorded anyway).
int SetTimeFromTimeInfo(BBX_ENVIRONMENT_CFG* env);

// --- the services on plain values --------------------------------------------------------
// Refreshes time_info from the system clock with the given zone and copies it to *dest.
void datetime_get_time_info(int gmt_hour, int gmt_minute, BBX_TIME_INFO* dest);
// Fills *setting from time_info, then sets the system clock and the RTC to it. Returns 0, or
// -1 after logging when the system clock or an existing RTC refused (as without the right to
// set the clock); *setting is filled in both cases. A missing "/dev/rtc" is skipped.
int datetime_set_clock(DATETIME_SETTING* setting);

// The small window threads: the parking window, the two event-information windows that
// announce the parking counts, and the initial-setting window of the first start.
#pragma once

#include <atomic>
#include <cstdint>

#include "DateTime/datetime.h"
#include "Setting/BbxConfig_raw.h"

// Window code 47: remembers the start flag and starts ParkingMode_TouchEventProc.
int Create_ParkingWindow(int start_flag);
void* ParkingMode_TouchEventProc(void* arg);

// Window code 59: removes the doze counter file and announces `count`.
int Create_DozeEventInfoWindow(int count, int unused);
void* DozeEventInfo_TouchEventProc(void* arg);
// Window code 24: removes the impact and motion counter files and announces the counts.
int Create_ImpactEventInfoWindow(int impacts, int motions);
void* ImpactEventInfo_TouchEventProc(void* arg);
// 1 while an event-information window announces.
int GetEventInfoAnnouncing();
// Prompt for a count: 1801 above 10, 1790 + n for 1..10, 0 (none) otherwise.
unsigned event_count_prompt(int count);

// Window code 70.
int Create_InitSettingWindow();
void* InitSetting_Thread(void* arg);

// The initial setting's choices (ten ints).
struct InitSettingInfo {
  int32_t carType;        // 0 car, 2 truck
  int32_t memAssign;
  uint8_t flag8;          // byte 8
  uint8_t reserved9[3];
  int32_t lowBatSelector;
  int32_t drivingFps;
  int32_t parkingFps;
  int32_t lowBatLevel;
  int32_t cutOffTime;
  int32_t voltage;        // gGPADC, volts x 100
  int32_t systemVoltage;  // 1 for 12 V, 2 for 24 V
};
static_assert(sizeof(InitSettingInfo) == 40);
extern InitSettingInfo init_setting_info;
// The environment block the initial setting starts from (a copy of the working settings').
extern BBX_ENVIRONMENT_CFG Environment_data;

// Checks the date and time of a time record before the clock is set: a February day of 29
// or more becomes the month's last day; false for an impossible date or time (month 13,
// 31 April, hour 24), which must not reach the clock.
bool init_setting_time_check(BBX_TIME_INFO* info);
// Sets the system clock and the RTC from env_time_info and records it in Environment_data.
// 0, or -1 when the date was refused or the clock could not be set.
int init_setting_set_clock();

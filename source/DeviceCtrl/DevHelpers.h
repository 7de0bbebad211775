// Device helpers of the hub unit: PMIC watchdog, core temperature, camera decoder, the
// file-system ioctls dashctl issues, camera brightness, LED brightness by the
// sunrise/sunset table, and the hourly time announcement.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "dashcam/trfs_ioctl.h"

// --- Watchdog --------------------------------------------------------------------------------
// Programs the PMIC watchdog period (2, 4, ... 128 s; any other value gives the shortest,
// one second). Returns the status of the last shell command.
int watchdog_control(int sec);
// Kicks the watchdog with the code of the period last set, when kicks are enabled. A call
// that meets another kick in flight returns at once: that kick serves both.
void KickWatchdog();
// 1 enables, 0 stops the kicks. Only KickWatchdog kicks (the hub's tick, a long start-up
// step's progress): a hub that handles no message for longer than the period lets the
// watchdog reset the device. After SetWatchdogKick(0) returns no kick follows.
void SetWatchdogKick(int on);
// The period code written for watchdog_control(sec) and the kick code for that period.
const char* watchdog_period_code(int sec);
const char* watchdog_kick_code(int sec);
// The register writes go straight to "/sys/class/axp/axp_reg" (CODE and a newline, as
// "echo CODE > /sys/class/axp/axp_reg" writes) while this holds its default; a test puts its
// own, which gets each write as that command. Atomic: another thread may be kicking when it
// is swapped.
extern std::atomic<int (*)(const char*)> watchdog_shell;

// --- Core temperature ------------------------------------------------------------------------
// The hub's backlight state machine (its step lives in the second int).
struct HubBacklight {
  int32_t state;   // 0 on, 1 and 2 intermediate, 3 off for a timeout, 4 off by the user
  int32_t step;
  int32_t count1;
  int32_t count2;
};
// Every tenth tick: reads the core temperature and returns 1 when the device must shut down
// for heat while parking, 2 when it cooled down after an over-temperature wake-up, else 0.
int CoreTempCheck(HubBacklight* bl);
// The core over-temperature flag: set after six readings of 110 degrees or more in a row,
// cleared after six readings below.
int GetCoreOverTempFlag();
// One reading through the hot/cool counters (exposed for the check above and its tests).
void coretemp_feed(int celsius);
void coretemp_reset();

// --- Camera decoder --------------------------------------------------------------------------
constexpr unsigned long TP2863_IOCTL_GET_STATE = 0x80084800;
constexpr unsigned long TP2863_IOCTL_RESET = 0xC0084803;
// Camera set: 1 front only, 3 front and rear.
int CamProbe();
int CamReset();
// Probes three times 100 ms apart: 1 when the result differs from devicestatus' camera bits.
int CamSetChanged();
int CamBright(int level);
int GpioEcho(int gpio, int value);

// --- File-system ioctls ----------------------------------------------------------------------
// Codes and records: dashcam/trfs_ioctl.h, shared with the file-system modules.
// Tells both volumes which cameras exist. 0, or -1 when an open or an ioctl fails.
int InformCamStatus(int cam_set);
int InformTimeLapseMode(int mode);

// --- Display and LED brightness --------------------------------------------------------------
extern std::atomic<uint8_t> gBackLightCurrStatus;  // 1 on, 0 off; the live view applies it
struct SunsetRow {
  int first_day;  // month x 100 + day
  int sunrise;    // hour x 100 + minute
  int sunset;
};
extern const SunsetRow sunsetTable[24];
// 100 (day) or 200 (night) for a date (month x 100 + day) and time (hour x 100 + minute).
int sunset_level(int mmdd, int hhmm);
// 100 -> level 2, 200 -> level 0, other -> level 1.
void SetLedBright(int value);
int GetLedBright();
// Applies the table to the local time (the clock plus the settings' time zone).
void SetLedBrightByTime();
// The wall clock of the brightness table and the hourly announcement (UTC seconds): the
// system clock, or a test's stand-in.
extern time_t (*hub_clock_now)();

// --- Hourly announcement ---------------------------------------------------------------------
// Prompt for a local hour: 1775 + (hour - 1) for 1..12, 1775 + (hour - 13) for 13..23,
// 1786 for 0.
int hourly_prompt(int hour);
// With reset set forgets the last hour and returns 0. Otherwise, exactly at hh:00:00 of an
// hour not yet announced, remembers it and returns the prompt to queue; else 0.
int hourly_announce_at(time_t local_now, int reset);
// The same at the local time now; the caller queues the prompt it returns.
int HourlyAnnounce(int reset);

// --- Card partition 1 ------------------------------------------------------------------------
// Mounts partition 1 (the v1 volume) on "/mnt/extsd" through the platform's mount function:
// 0, or -1 with the failure printed as the mount program prints it.
int MountExtsd();
// 1 when partition 1 is already mounted on "/mnt/extsd"; else mounts it, at most five
// attempts: 0 once mounted, else the last failure.
int MountExtsdRetry();
// Unmounts "/mnt/extsd", at most five attempts while it fails; the last result.
int UmountExtsdRetry();

// --- Flags kept for other units --------------------------------------------------------------
// Camera re-detection mark: set by the tick's rear-camera probe, cleared by the hub and the
// parking window.
extern std::atomic<int> isRearCamReboot;
void SetRearCamReboot(int value);
int GetRearCamReboot();

// The hub's one-second duties (message 87): watchdog, alive supervision, the window,
// backlight and parking timers, temperature, rear-camera and card checks, the parking GPS
// power saving, the hourly announcement and the LED brightness, in this order each tick.
#pragma once

#include <atomic>
#include <cstdint>

// Timers and counters of the tick. Handlers of other messages start the timers (set the
// running flag or the count) and the tick runs them down. All private to the hub thread.
struct HubTickState {
  // Driver-assist icon: shown once the car drove with a fix for ten ticks.
  int adasIconTimer = 0;           // 1 running
  int adasIconCount = 0;

  // Window timers started by other messages.
  int menuCloseTimer = 0;          // 1 running; at its 11th tick window code 76
  int menuCloseCount = 0;
  int angleCheckRun = 0;           // rear-camera type check running
  int anglecamtype_timer_count = 0;
  int accOffDuringCheck = 0;
  int code71Timer = 0;             // 1 running
  int code71Count = 0;
  int code54Ticks = -1;            // ticks since message 123 (on), -1 off
  int code60Ticks = -1;            // since message 146
  int code61Ticks = -1;            // since message 147
  int code56Ticks = -1;            // since message 135
  int dlgTicks = -1;               // dialog timer of message 108, -1 off
  int dlgParam[4] = {-1, -1, -1, -1};  // param2..param5 of message 108 (param4: timeout)
  int code46Active = 0;            // message 91 in force until 92

  // Backlight reasons (driver-assist alarms and events light the display briefly).
  int screenTimedOut = 0;
  uint8_t eventReason = 0, frontReason = 0, laneReason = 0, assistReason = 0;
  uint8_t brightReason = 0;
  uint8_t eventCount = 0, frontCount = 0, laneCount = 0;
  int liveIdleSeconds = 0;

  // Periodic checks.
  int interval_tempcheck = 0;
  int interval_Auxcheck = 0;
  int wifiOffForHeat = 0;          // the hot core switched Wi-Fi off; on again once cool
  int wifiHeatLedShown = 0;        // the heat LED sign was given (once)
  int presenceCheck = 0;           // message 118 enabled the camera and card checks
  int cardErrorTicks = 0;          // ticks in a row whose volume probe met I/O errors
  int cardErrorHandled = 0;        // the failed volume was handled as a card that left
  int nRearCamCheckCount = 0;

  // Touch calibration.
  int isTouchPressed = 0;
  int touchCal_timer = 0;

  // Driving-time alert.
  int driveSeconds = 0;
  int driveStage = 0;

  // Menu timeout.
  int setup_off_timer = 0;
  int setupTimerOn = 0;

  // Parking display and GPS power saving.
  int g_ParkingMode_Timer = 0;
  int g_ParkingMode_DispOff = 0;
  int parkingSeconds = 0;
  int parkingGpsOff = 0;

  // GPS-fix prompt: played once, again after 300 ticks with a receiver but no fix.
  int gpsFixPromptDone = 0;
  int gpsPromptRearm = 0;

  // LED brightness by GPS: 0 table, 1..10 counting, 11 night, 12..20 counting.
  int gLCDControl_by_GPS = 0;
};

extern HubTickState hubTick;
// 1 while the backlight is off for a timeout.
extern std::atomic<int32_t> gLCDTempOff_flag;
// 1 once the driver-assist icon may show.
extern std::atomic<int32_t> g_adas_icon_flag;
// 1 when the live view's watch view shows an event.
extern std::atomic<int32_t> g_watchview_event_flag;

// Runs one tick's duties in their order; a step that ends the tick skips the rest.
void hub_tick();

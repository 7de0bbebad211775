// What the window threads and the key manager need of the other units of dashctl. main fills
// the table (or a test its stand-ins); an entry left empty is a unit that is not built yet,
// and the call is skipped (its result reads as a failure).
#pragma once

#include <cstdint>

struct GuiLink {
  // 1 while the device dozes: the loops only sleep then.
  int (*dozeMode)() = nullptr;
  // Voice prompt `id`, queued to the player (AudioCtrl_PlayVoice with queued 1).
  int (*playVoice)(unsigned id) = nullptr;
  // The hub's record-stopped flag: 1 once a requested recording stop is confirmed.
  int (*recStopDone)() = nullptr;
  // Clears that flag before a stop is requested, so that an earlier stop does not count.
  void (*recStopDoneClear)() = nullptr;
  // Marks a card format as requested (mSDCardForamtFlag of the hub).
  void (*formatRequested)() = nullptr;
  // Card format for the model name and memory assignment: 1 done, 0 failed.
  int (*formatSD)(const char* model, int mem_assign) = nullptr;
  // Wi-Fi state machine requests.
  void (*wifiRequestOn)() = nullptr;
  void (*wifiRequestOff)() = nullptr;
  void (*wifiRequestApOff)() = nullptr;
  int (*wifiCheckThreadFlag)() = nullptr;
  void (*waitWebRequestDone)() = nullptr;
  // StopAppKeepAliveMonitoring: a Wi-Fi switched off by key ends the app session's monitor.
  void (*stopAppKeepAlive)() = nullptr;
  // BLE key generation: on while the phone waits for the access key.
  int (*bleKeyGenEnabled)() = nullptr;
  void (*bleSendAuthKey)() = nullptr;
  // The power manager's parking flag (1 parking, 0 after a change to driving).
  int (*pmParkingFlag)() = nullptr;
  // Camera re-detection mark of the hub.
  int (*rearCamReboot)() = nullptr;
  void (*setRearCamReboot)(int value) = nullptr;
  // Folder lock check: -1 when the folder of `type` is full.
  int (*dirLockCheck)(int type) = nullptr;
  // Speed-camera unit: a database update on the card (1), its alerts, its thread.
  int (*speedCamUpdateFound)() = nullptr;
  void (*safeDriveNotify)(int on) = nullptr;
  void (*safeDriveStop)() = nullptr;
  void (*safeDriveStart)() = nullptr;
  // getSafeDriveDlgParam: bits [start, end) of an alert word (the live view's event 1028).
  uint32_t (*safeDriveDlgParam)(uint32_t word, int start, int end) = nullptr;
  // What the live view shows: GPS status (0 none, 1 no fix, 2 fix) and speed, the supply
  // voltage (volts x 100), the battery pack's charge and power.
  int (*gpsStatus)() = nullptr;
  int (*gpsSpeed)() = nullptr;
  int (*supplyVoltage)() = nullptr;
  int (*auxCharge)() = nullptr;
  int (*auxPower)() = nullptr;
  // The display: 1 on (gBackLightCurrStatus), and 1 while it is off for a timeout.
  int (*backlightOn)() = nullptr;
  int (*backlightTempOff)() = nullptr;
  // Sets the system clock and the RTC to a UTC time; 0 on success.
  int (*setClock)(long utc_seconds) = nullptr;
  // Milliseconds of a monotonic clock for the windows' timers; empty: CLOCK_MONOTONIC.
  int64_t (*nowMs)() = nullptr;
  // The hub hears that the window `code` could not be started, so that its next request of
  // that window is sent again. Inside the process only: no queue message can fake it.
  void (*windowStartFailed)(int code) = nullptr;
};

extern GuiLink guiLink;

// Prompts the window threads name.
inline constexpr unsigned AUDIO_PROMPT_RESET = 1644;

// The calls with their fallbacks.
int gui_prompt(unsigned id);
bool gui_dozing();
int64_t gui_now_ms();

// The hub's display, window, driver-assist and camera handlers. Private to the hub unit.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "Msg/msg_raw.h"

// What these handlers need of other units: main binds them, tests put their stand-ins.
struct HubDisplayLink {
  // Speed-camera alerts on (1) or off (0), and the short disable of a key press.
  void (*safeDriveNotify)(int on) = nullptr;
  void (*safeDriveShortDisable)() = nullptr;
  // Wi-Fi unit: the recorder stopped for the Wi-Fi switch.
  void (*recWifiStopDone)(int value) = nullptr;
  // A queued voice prompt (the player's queue); AudioCtrl_PlayVoice when empty.
  int (*queuePrompt)(unsigned id) = nullptr;
  // The time of a key message; gettimeofday when empty.
  void (*now)(timeval* tv) = nullptr;
};
extern HubDisplayLink hubDisplayLink;

// 1 once the recorder's driver assistance is ready (message 206); alarms pass only then.
extern std::atomic<int32_t> AdasStartStatus;

// Handlers of the display identifiers; false for any other identifier.
bool hub_display_dispatch(const BBX_MSG_DATA& msg);
// Takes the window thread's reports of windows it could not start (DeviceCtrl_WindowStartFailed)
// and forgets each one that is still the window requested last. The hub's thread only.
void hub_display_take_reports();

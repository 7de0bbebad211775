// DeviceCtrl_Thread, the message hub of dashctl: it owns queue 1000 and turns every event of
// the system into recorder commands, window codes, power-manager requests and state changes.
#pragma once

#include <atomic>
#include <cstdint>

// The hub's own exported flags, and those it shares with the managers under it (doze, first
// recording, event type, ...).
#include "DeviceCtrl/hub_flags.h"
#include "Status/device_flags.h"

// What the hub's start needs of other units: main binds it, tests put their stand-ins.
struct HubStartLink {
  // Called once capConfig is filled and before command 600 starts the recorder: the repair
  // of the recordings a power cut left, whose pre-allocations the first recording's folder
  // needs back. nullptr: nothing is called.
  void (*beforeRecording)() = nullptr;
};
extern HubStartLink hubStartLink;

// Creates DeviceCtrl_Thread detached and names the calling thread "DeviceCtrl". Returns 0
// once the thread's start is done (capConfig filled, hubStartLink.beforeRecording done,
// command 600 sent, watchdog armed).
int StartDeviceCtrl();
// The thread body; never returns.
void* DeviceCtrl_Thread(void* arg);
void SetPendingPowerOff(int value);
int GetPendingPowerOff();
// Sets mSDCardForamtFlag to 1; returns its argument.
int SetSDCardFormatFlag(int value);
// The window thread could not start the window `code`. Any thread may call it; the hub takes
// the report before it handles its next message, and when `code` is still the window it
// requested last, its next request of that window is sent again.
void DeviceCtrl_WindowStartFailed(int code);

// DeviceCtrl_Thread, the message hub of dashctl: it owns queue 1000 and turns every event of
// the system into recorder commands, window codes, power-manager requests and state changes.
#pragma once

#include <atomic>
#include <cstdint>

// The hub's own exported flags, and those it shares with the managers under it (doze, first
// recording, event type, ...).
#include "DeviceCtrl/hub_flags.h"
#include "Status/device_flags.h"

// Creates DeviceCtrl_Thread detached and names the calling thread "DeviceCtrl". Returns 0
// once the thread's start is done (capConfig filled, command 600 sent, watchdog armed).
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

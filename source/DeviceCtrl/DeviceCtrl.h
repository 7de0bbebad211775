// DeviceCtrl_Thread, the message hub of dashctl: it owns queue 1000 and turns every event of
// the system into recorder commands, window codes, power-manager requests and state changes.
#pragma once

#include <atomic>
#include <cstdint>

// The flags the hub shares with the managers under it (doze, first recording, event type, ...).
#include "Status/device_flags.h"

// --- Exported state the hub shares with the other managers (no locks; one field each) ------
extern std::atomic<int32_t> mSDCardForamtFlag;     // 1 once a card format was requested
extern std::atomic<uint8_t> gOverTempFlag;         // over-temperature state of the parking mode
extern std::atomic<uint8_t> gUnderAuxFlag;         // low auxiliary battery in parking
extern std::atomic<int32_t> overTempWakeup;
extern std::atomic<uint8_t> overtemp_cnt;
extern std::atomic<uint8_t> gOverTempRecordWait;
extern std::atomic<int32_t> during_wakeup_event_record;
extern std::atomic<int32_t> nACPStatus;            // 0 when "ACP_test.txt" was on the card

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

// Flags of the device state that the hub and the managers under it share: one writer each,
// read by others without a lock. They live here, below every manager, so that a manager reads
// them without reaching up into the hub.
#pragma once

#include <atomic>
#include <cstdint>

// 1 while the device dozes: the manager loops only sleep then. Written by the power manager.
extern std::atomic<int32_t> bbx_doze_mode;
// 1 once the first recording after boot ran. Written by the hub.
extern std::atomic<int32_t> InitFristRecordDone;
int GetInitFristRecordDone();
// 1 in the factory test mode. Written by the hub.
extern std::atomic<int32_t> gFactoryMode;
// The event recording that runs: 0 none, 1 motion, 2 impact or manual. Written by the hub.
extern std::atomic<uint8_t> g_event_type;
// 1 while the backup capacitor is tested. Written by the power manager.
extern std::atomic<int32_t> mCheckSuperCap;

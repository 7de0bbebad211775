// The hub's exported flags, in a header of their own: the configuration fill and the tick read
// them without the hub thread's header.
#pragma once

#include <atomic>
#include <cstdint>

// --- Exported state the hub shares with the other managers (no locks; one field each) ------
extern std::atomic<int32_t> mSDCardForamtFlag;     // 1 once a card format was requested
extern std::atomic<uint8_t> gOverTempFlag;         // over-temperature state of the parking mode
extern std::atomic<uint8_t> gUnderAuxFlag;         // low auxiliary battery in parking
extern std::atomic<int32_t> overTempWakeup;
extern std::atomic<uint8_t> overtemp_cnt;
extern std::atomic<uint8_t> gOverTempRecordWait;
extern std::atomic<int32_t> during_wakeup_event_record;
extern std::atomic<int32_t> nACPStatus;            // 0 when "ACP_test.txt" was on the card

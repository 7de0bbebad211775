// The hub's exported flags; zero at start (static storage).
#include "DeviceCtrl/hub_flags.h"

std::atomic<int32_t> mSDCardForamtFlag;
std::atomic<uint8_t> gOverTempFlag;
std::atomic<uint8_t> gUnderAuxFlag;
std::atomic<int32_t> overTempWakeup;
std::atomic<uint8_t> overtemp_cnt;
std::atomic<uint8_t> gOverTempRecordWait;
std::atomic<int32_t> during_wakeup_event_record;
std::atomic<int32_t> nACPStatus;

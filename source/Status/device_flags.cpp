// The shared device flags; zero at start (static storage).
#include "Status/device_flags.h"

std::atomic<int32_t> bbx_doze_mode;
std::atomic<int32_t> InitFristRecordDone;
std::atomic<int32_t> gFactoryMode;
std::atomic<uint8_t> g_event_type;
std::atomic<int32_t> mCheckSuperCap;

int GetInitFristRecordDone() { return InitFristRecordDone; }

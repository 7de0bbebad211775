// The power manager's doze flag, which the player reads; the tests own it.
#include <atomic>
#include <cstdint>

std::atomic<int32_t> bbx_doze_mode;

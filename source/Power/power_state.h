// What the power manager's threads share: its status and flags, the ACC line they all read and
// the device seams. The manager, the doze and the battery line include it; none of them
// includes the other's header to reach these.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

// --- BBX status ------------------------------------------------------------------------------
enum : int {
  BBX_STATUS_NONE = 0,
  BBX_STATUS_DRIVING_REC = 1,
  BBX_STATUS_PARKING_REC = 2,
  BBX_STATUS_DRIVING_BOOT_WAIT = 3,
  BBX_STATUS_PARKING_BOOT_WAIT = 4,
  BBX_STATUS_LOW_POWER = 5,
  BBX_STATUS_POWER_OFF = 6,
};
// Name of a status for the logs; nullptr for values without a name.
const char* bbx_status_name(int status);

extern std::atomic<int> bbx_status;
extern std::atomic<uint8_t> doze_enter_flag;
extern std::atomic<int> sendLowParkingPowerPushMsg;
extern std::atomic<int> pm_run_flag;          // the manager's threads run while it is 1
extern std::atomic<uint8_t> pm_acc_force_on;  // set at a doze wake-up: next ACC reads on
extern std::atomic<uint8_t> pm_wifi_restart;  // an abandoned doze entry: Wi-Fi back on later

// --- seams for tests -------------------------------------------------------------------------
struct PmHooks {
  // Reads up to n bytes of a device file into buf; the count, or -1 when it cannot be read.
  ssize_t (*read_file)(const char* path, char* buf, size_t n);
  time_t (*now)();
  void (*sleep_ms)(int ms);
};
extern PmHooks pm_hooks;

// --- the ACC line ------------------------------------------------------------------------------
constexpr const char* PM_GPIO_ACC = "/sys/class/gpio/gpio360/value";
constexpr const char* PM_GPIO_ACC_ALT = "/sys/devices/platform/soc/r_pio/gpiochip0/gpio/gpio360/value";
// The ACC line: 1 high (ACC off), 0 low (ACC on), -1 unreadable.
int read_acc_gpio();

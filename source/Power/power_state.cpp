// The power manager's shared state and device seams.
#include "Power/power_state.h"

#include <fcntl.h>
#include <unistd.h>

// Holds the status and flags the power manager's threads share as atomics, and reaches device
// files, the clock and sleep through pm_hooks, so read_acc_gpio works the same on a replaced
// reader.
std::atomic<int> bbx_status;
std::atomic<uint8_t> doze_enter_flag;
std::atomic<int> sendLowParkingPowerPushMsg;
std::atomic<int> pm_run_flag;
std::atomic<uint8_t> pm_acc_force_on;
std::atomic<uint8_t> pm_wifi_restart;

namespace {

ssize_t read_device_file(const char* path, char* buf, size_t n) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = read(fd, buf, n);
  close(fd);
  return got;
}
time_t real_now() { return time(nullptr); }
void real_sleep_ms(int ms) { usleep(useconds_t(ms) * 1000); }

}  // namespace

PmHooks pm_hooks = {read_device_file, real_now, real_sleep_ms};

// The two BOOT_WAIT values, 3 and 4, fall to the default and give nullptr, so a caller must check
// before printing.
const char* bbx_status_name(int status) {
  switch (status) {
    case BBX_STATUS_NONE: return "BBX_STATUS_NONE";
    case BBX_STATUS_DRIVING_REC: return "BBX_STATUS_DRIVING_REC";
    case BBX_STATUS_PARKING_REC: return "BBX_STATUS_PARKING_REC";
    case BBX_STATUS_LOW_POWER: return "BBX_STATUS_LOW_POWER";
    case BBX_STATUS_POWER_OFF: return "BBX_STATUS_POWER_OFF";
    default: return nullptr;
  }
}

int read_acc_gpio() {
  char buf[3] = {};
  ssize_t n = pm_hooks.read_file(PM_GPIO_ACC, buf, 2);
  // An empty read counts as a failure too; -1 means neither path gave a byte.
  if (n <= 0) n = pm_hooks.read_file(PM_GPIO_ACC_ALT, buf, 2);
  if (n <= 0) return -1;
  return buf[0] == '1' ? 1 : 0;
}

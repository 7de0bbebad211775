// Camera decoder, camera brightness, GPIO echo.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "DeviceCtrl/DevHelpers.h"
#include "device/platform_ioctl.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"

namespace {

constexpr const char* TP2863_DEV = "/dev/tp2863_ioctl0";

struct Tp2863Record {  // what the decoder's ioctls pass
  int32_t value0;
  int32_t value1;
};
// Both request codes carry a record size of 8 bytes in bits 16 to 29, so the struct must keep
// exactly that size.
static_assert(sizeof(Tp2863Record) == 8);

int cam_last_set;  // last camera set reported, 0 until the first probe

}  // namespace

// A missing device gives 1 and leaves cam_last_set alone, so a later locking state still repeats
// the last set the decoder itself reported.
int CamProbe() {
  Tp2863Record rec{};
  if (platform_chrdev_ioctl(TP2863_DEV, TP2863_IOCTL_GET_STATE, &rec) == PLATFORM_IOCTL_NODEV)
    return 1;
  switch (rec.value1) {
    case 1:
      cam_last_set = 3;
      return 3;
    case 2:  // the decoder is still locking: keep what it reported last
      return cam_last_set != 0 ? cam_last_set : 1;
    default:
      cam_last_set = 1;
      return 1;
  }
}

// A missing decoder counts as success, because there is nothing to reset; other results pass
// through unchanged.
int CamReset() {
  Tp2863Record rec{};
  rec.value0 = 1;
  int rc = platform_chrdev_ioctl(TP2863_DEV, TP2863_IOCTL_RESET, &rec);
  return rc == PLATFORM_IOCTL_NODEV ? 0 : rc;
}

int GpioEcho(int gpio, int value) {
  if (gpio < 0 || gpio > 365) return -1;
  char path[64];
  char cmd[128];
  std::snprintf(path, sizeof path, "%s/gpio%d/value", "/sys/class/gpio", gpio);
  std::snprintf(cmd, sizeof cmd, "echo %d > %s", value, path);
  std::printf("%s\n", cmd);
  return std::system(cmd);
}

// Blocks the caller for 200 ms. Only the third probe is compared, so a set seen just in the first
// or second one does not count by itself.
int CamSetChanged() {
  int set = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) usleep(100 * 1000);
    set = CamProbe();
  }
  return set != devicestatus.mCameraBits ? 1 : 0;
}

int CamBright(int level) {
  // With the option off no command runs, and the caller gets the same 0 as for a successful one.
  if (bbx_cfg_info.mCamOptionOff == 1) return 0;
  char cmd[96];
  std::snprintf(cmd, sizeof cmd,
                "echo brightness channel1 %d > /proc/driver/sensor1/n5_cam_br_ctrl", level);
  return std::system(cmd);
}

// Core temperature check of the hub.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "DeviceCtrl/DeviceCtrl.h"
#include "DeviceCtrl/DevHelpers.h"
#include "Status/status.h"

namespace {

constexpr int CORETEMP_HOT = 110;   // degrees: six readings in a row set the flag
constexpr int CORETEMP_COUNT = 6;

std::atomic<int> core_over_temp;  // read by the GPS and Wi-Fi units
uint8_t hot_count;
uint8_t cool_count;

}  // namespace

void coretemp_feed(int celsius) {
  if (celsius < CORETEMP_HOT) {
    hot_count = 0;
    if (cool_count < CORETEMP_COUNT) ++cool_count;
    if (cool_count == CORETEMP_COUNT) {
      core_over_temp = 0;
    }
  } else {
    cool_count = 0;
    if (hot_count < CORETEMP_COUNT) ++hot_count;
    if (hot_count == CORETEMP_COUNT) core_over_temp = 1;
  }
}

void coretemp_reset() {
  core_over_temp = 0;
  hot_count = 0;
  cool_count = 0;
}

int GetCoreOverTempFlag() { return core_over_temp; }

// Reads "/tmp/temp_z0" (millidegrees as decimal text) into celsius. False when it cannot be
// read: every int is a possible reading, so the failure is not told by the value.
static bool coretemp_read(int* celsius) {
  int fd = open("/tmp/temp_z0", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[7] = {};
  ssize_t n = read(fd, buf, 6);
  close(fd);
  if (n <= 0) return false;
  *celsius = std::atoi(buf) / 1000;
  return true;
}

// Copies the SoC's zone temperature to "/tmp/temp_z0", what the board's copy script
// (/usr/bin/copy_coretemp.sh) does, without its two shells: on a busy device each took the
// hub's tick hundreds of milliseconds. Without a readable zone the file is left as it is.
static void coretemp_copy() {
  const int in = open("/sys/class/thermal/thermal_zone0/temp", O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buf[32];
  const ssize_t n = read(in, buf, sizeof buf);
  close(in);
  if (n <= 0) return;
  const int out = open("/tmp/temp_z0", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return;
  if (write(out, buf, size_t(n)) != n) std::printf("{DEV} core temperature copy failed\n");
  close(out);
}

int CoreTempCheck(HubBacklight* bl) {
  coretemp_copy();
  int celsius = 0;
  if (!coretemp_read(&celsius)) return 0;
  // The status byte is unsigned: a frost reading shows as 0, not as 251 degrees.
  web_bbx_status.mCoreTemp = static_cast<uint8_t>(std::clamp(celsius, 0, 255));
  coretemp_feed(celsius);
  std::printf("{DEV} Core Temperature detected = %d \n", celsius);

  const bool parking = devicestatus.mParking == 1;
  if (celsius >= 104) {
    if (!parking) {
      overtemp_cnt = 0;
      return 0;
    }
    bl->step = 0;
    overtemp_cnt = static_cast<uint8_t>(overtemp_cnt + 1);
    return overtemp_cnt >= 7 ? 1 : 0;
  }
  if (celsius <= 83 && overTempWakeup == 1 && parking) return 2;
  return 0;
}

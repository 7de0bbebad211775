// Doze mode: entry, peripherals off and on, suspend and the g-sensor wake-up source. The
// wake-up is classified by the power manager right after start_doze_mode returns.
#include "Power/Doze.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "EventManager/EventManager.h"
#include "Gps/gps.h"
#include "Led/Led.h"
#include "Power/BatteryLine.h"
#include "Power/power_link.h"
#include "Power/power_state.h"
#include "Setting/BbxConfig.h"
#include "Status/device_flags.h"
#include "Status/status.h"
#include "cloud/DriveLog/vexa_drive.h"
#include "dashcam/log.h"
#include "device/platform_ioctl.h"

std::atomic<uint8_t> bStopCloudeVoice;

namespace {

std::atomic<uint8_t> peripherals_on{1};

constexpr const char* WAKEALARM_CLASS = "/sys/class/rtc/rtc1/wakealarm";
constexpr const char* WAKEALARM_PLATFORM = "/sys/devices/platform/soc/rtc/rtc/rtc1/wakealarm";
constexpr const char* GSENSOR_DEV = "/dev/da280_ioctl0";
constexpr unsigned long DA280_READ = 0x800C4700;  // read, type 'G', number 0, 12 bytes

void run(const char* cmd) { std::system(cmd); }

void wakealarm_write(const char* value) {
  char cmd[160];
  std::snprintf(cmd, sizeof cmd, "echo '%s' > %s", value, doze_wakealarm_path());
  run(cmd);
}

// Waits for Wi-Fi to report off. false when the entry must be given up: ACC came back
// (ten low readings of the line), or Wi-Fi did not go off in time.
bool wait_wifi_off() {
  if (devicestatus.mWiFiStatus == 0) return true;
  powerLink.wifiOff();
  int acc_on = 0;
  for (int step = 0; devicestatus.mWiFiStatus != 0; ++step) {
    if (read_acc_gpio() == 0 && ++acc_on >= 10) {
      bStopCloudeVoice = 0;
      pm_wifi_restart = 1;
      return false;
    }
    if (step >= DOZE_WIFI_OFF_TIMEOUT_S * 10) {
      BBX_FERR("Wi-Fi did not go off in %d s: doze given up\n", DOZE_WIFI_OFF_TIMEOUT_S);
      bStopCloudeVoice = 0;
      return false;
    }
    pm_hooks.sleep_ms(100);
  }
  return true;
}

}  // namespace

const char* doze_wakealarm_path() {
  return access(WAKEALARM_CLASS, F_OK) == 0 ? WAKEALARM_CLASS : WAKEALARM_PLATFORM;
}

void peripheral_disable() {
  uint8_t on = 1;
  if (!peripherals_on.compare_exchange_strong(on, 0)) return;
  BBX_PRINTF("[PM] PERIPHERAL DISABLE\n");
  pm_acc_force_on = 0;
  gsensorSetEnable(0);
  run("echo 0 > /sys/devices/platform/soc/pio/gpiochip1/gpio/gpio239/value");
  setGpsStopFlag(1);
  run("echo 0 > /sys/devices/platform/soc/r_pio/gpiochip0/gpio/gpio362/value");
  StopLedManagerThread();
  StopStatusLedManagerThread();
  run("echo 0 > /sys/class/tp2863_sensor/power");
  run("echo 800f > /sys/class/axp/axp_reg");
  run("echo 9055 > /sys/class/axp/axp_reg");
  BBX_PRINTF("[PM] PERIPHERAL DISABLE OVER\n");
}

void peripheral_enable(int start_leds) {
  uint8_t off = 0;
  if (!peripherals_on.compare_exchange_strong(off, 1)) return;
  BBX_PRINTF("[PM] PERIPHERAL ENABLE\n");
  run("hwclock -s;");
  powerLink.mountCard();
  run("echo 1 > /sys/devices/platform/soc/r_pio/gpiochip0/gpio/gpio362/value");
  setGpsStopFlag(0);
  if (start_leds) {
    StartLedManagerThread(nullptr);
    StartStatusLedManagerThread(nullptr);
  }
  run("echo 1 > /sys/class/tp2863_sensor/power");
  run("echo 1 > /sys/devices/platform/soc/pio/gpiochip1/gpio/gpio239/value");
  gsensorSetEnable(1);
}

int CheckSensorWakeupSource() {
  int32_t rec[3] = {9, 9, 0};
  int rc = platform_chrdev_ioctl(GSENSOR_DEV, DA280_READ, rec);
  if (rc == PLATFORM_IOCTL_NODEV)
    std::perror("open error");
  else if (rc < 0)
    std::perror("DA280_READ error");
  const int motion = rec[1];
  const int newdata = rec[2];
  BBX_SPRINTF("motion = %d \n", motion);
  BBX_SPRINTF("newdata = %d \n", newdata);
  BBX_SPRINTF("motionFlag = %d \n", motion & 4);
  BBX_SPRINTF("newdataFlag = %d \n", newdata & 1);
  return (motion & 4) ? 1 : 0;
}

int start_doze_mode() {
  doze_enter_flag = 1;
  // One low-power record per stay in low power: an alarm wake-up clears the flag, so the
  // re-entry after it adds no second record; ACC on sets it again.
  if (sendLowParkingPowerPushMsg == 1)
    vexa_drive_table_insert(DRIVE_TABLE_DRIVE_TYPE_PARKING_LOW_POWER);
  sendLowParkingPowerPushMsg = 1;
  bStopCloudeVoice = 1;
  if (!wait_wifi_off()) return -1;

  pm_hooks.sleep_ms(200);
  bStopCloudeVoice = 0;
  bbx_doze_mode = 1;
  pm_hooks.sleep_ms(10);
  peripheral_disable();

  const int status = bbx_status;
  const char* name = bbx_status_name(status);
  if (status >= 0 && status <= 6)
    BBX_FPRINTF("DOZE ENTER TYPE :: %s\n", name ? name : (status == 3 ? "BBX_STATUS_DRIVING_BOOT_WAIT"
                                                                  : "BBX_STATUS_PARKING_BOOT_WAIT"));
  else
    BBX_FPRINTF("DOZE ENTER TYPE :: STATUS ERROR!(%d)\n", status);

  powerLink.watchdogKick(0);
  run("echo 3 > /proc/sys/vm/drop_caches");
  run("echo 1 > /proc/sys/kernel/printk");
  BBX_PRINTF("===================== START DOZEMODE =================\n");
  run("echo 0 > /sys/devices/platform/soc/pmu0/pmu_ws");
  // One alarm file, resolved once, is cleared and armed: arming another file than the one
  // cleared could leave a stale alarm or none.
  wakealarm_write("0");
  if (!GetAuxGuiInfo().valid) wakealarm_write("+1800");

  run("echo mem > /sys/power/state");

  BBX_PRINTF("===================== WAKE-UP from DOZEMODE =================\n");
  run("echo 6 > /proc/sys/kernel/printk");
  powerLink.watchdogKick(1);
  pm_hooks.sleep_ms(10);
  peripheral_enable(1);
  pm_hooks.sleep_ms(10);
  led_brightness_apply();
  bbx_doze_mode = 0;
  return 0;
}

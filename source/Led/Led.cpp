// LED events, the LED setters and the two LED threads. The driver's files are written
// directly with the bytes "echo N > file" would write ("N\n"): the status-LED manager runs
// every 100 ms, and a shell per write would cost more than the blinking itself.
#include "Led/Led.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Gps/gps.h"
#include "Setting/BbxConfig.h"
#include "Startup/Startup.h"
#include "Status/device_flags.h"
#include "Status/status.h"
#include "dashcam/log.h"

// Drives three status LEDs and a camera LED from remembered states. An event sets its LED at once
// and stores the state; the status thread compares stored states with those last applied and calls
// the setter only on a difference. Setters leave a blink plan in a LedBlinkState, which the status
// thread's passes carry out toggle by toggle under led_mng_change_mutex. The manager follows
// states only once bootOk is set, and while fwUpdate is set it applies no new states but keeps
// blinking. The camera thread works separately with its own pair of on/off values.
std::mutex led_mng_change_mutex;
LedBlinkState led0_status, led1_status, led2_status;

std::atomic<uint8_t> recLedStatus;
std::atomic<uint8_t> wifiLedStatus;
std::atomic<uint8_t> recLedOldStatus{255};
std::atomic<uint8_t> wifiLedOldStatus{255};
std::atomic<uint8_t> gpsLedOldStatus{255};
std::atomic<uint8_t> bootOk;
std::atomic<int32_t> fwUpdate;
std::atomic<int32_t> ledAllOffForSetting;
std::atomic<int32_t> ledBrightnessSetValue{-1};
std::atomic<int32_t> ledBrightnessAutoValue{255};
std::atomic<uint8_t> rearCamLedOnOffStatus{255};
std::atomic<uint8_t> rearCamLedOnOffOldStatus{255};
std::atomic<uint8_t> security_led_init;
std::atomic<uint8_t> security_led_blink;
std::atomic<int> g_brightness_value{1};

namespace {

constexpr const char* kLedDir = "/sys/class/leds_et6326_control/";
// A finite count that does not run out in practice: 268435455 toggles at 3 ticks of 100 ms last
// about two and a half years.
constexpr int kBlinkForever = 0x0FFFFFFF;
constexpr useconds_t kTick = 100 * 1000;
constexpr useconds_t kCameraTick = 50 * 1000;

std::atomic<uint8_t> testMode;

// Doze and the hub's message handlers both stop the threads: start and stop hold `ctl`, so
// a thread is joined once and never started twice.
struct LedThread {
  // Atomic because the thread body polls it without ctl. The body must not take ctl, since
  // thread_stop holds it while joining.
  std::atomic<int> run{0};
  std::mutex ctl;
  pthread_t tid{};
  bool started = false;
};
LedThread statusThread, cameraThread;

struct LedDesc {
  LedBlinkState* st;
  const char* onoff;
};
const LedDesc kLeds[3] = {
    {&led0_status, "led0_onoff"}, {&led1_status, "led1_onoff"}, {&led2_status, "led2_onoff"}};

void led_write(const char* file, int value) {
  char path[96];
  std::snprintf(path, sizeof path, "%s%s", kLedDir, file);
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  // A file that cannot be opened is skipped without a log line, and the caller's blink state still
  // advances.
  if (fd < 0) return;
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d\n", value);
  if (write(fd, text, size_t(n)) != n) BBX_ERR("led write %s failed\n", path);
  close(fd);
}

int status_led_setting() { return bbx_cfg_info_last.Environment_cfg.mStatusLed; }
bool parking() { return devicestatus.mParking == 1; }

// Sets one LED under the mutex: count 0 holds it steady, else it blinks `count` toggles
// with `period` ticks between them, starting from on.
void led_set(int idx, int mode, int period, int count) {
  const LedDesc& d = kLeds[idx];
  std::lock_guard<std::mutex> lock(led_mng_change_mutex);
  LedBlinkState& s = *d.st;
  if (count <= 0) {
    s.phase = 1;
    s.period = 0;
  } else {
    s.phase = 0;
    s.period = period;
  }
  s.on = 0;
  s.countdown = period;
  s.remaining = count;
  if (mode == LED_OPT_OFF) {
    led_write(d.onoff, 0);
  } else {
    s.on = 1;
    led_write(d.onoff, 1);
  }
  led_write("set_blink", 0);
}

int option_period(int option) {
  switch (option) {
    case LED_OPT_BLINK_20: return 20;
    case LED_OPT_BLINK_5: return 5;
    default: return 3;
  }
}

// Relies on the order of the option values: 0 and 1 are steady, larger ones blink.
void led_option(int idx, int option) {
  if (option <= LED_OPT_ON)
    led_set(idx, option, 0, 0);
  else
    led_set(idx, option, option_period(option), kBlinkForever);
}

void all_three_off() {
  for (int i = 0; i < 3; ++i) led_set(i, LED_OPT_OFF, 0, 0);
}

// Options of the remembered REC state (event 5's options).
int rec_option(int status) {
  switch (status) {
    case 0: return LED_OPT_OFF;
    case 2: case 3: return LED_OPT_BLINK_3;
    case 5: case 6: return LED_OPT_BLINK_5;
    case 4: return LED_OPT_BLINK_20;
    default: return LED_OPT_ON;
  }
}

int wifi_option(int status) {
  switch (status) {
    case 0: return LED_OPT_OFF;
    case 1: return LED_OPT_BLINK_5;
    case 3: return LED_OPT_BLINK_3;
    default: return LED_OPT_ON;
  }
}

int gps_option(int status) {
  switch (status) {
    case 0: return LED_OPT_OFF;
    case 1: return LED_OPT_BLINK_20;
    default: return LED_OPT_ON;
  }
}

void led_event_rec(int option) {
  if (option == 4) {
    led_brightness_apply();
    ChangeLedStatus(LED_ID_REC, parking() ? LED_OPT_BLINK_20 : LED_OPT_ON);
  } else {
    if (testMode && (option == 2 || option == 3))
      std::printf("[%s:%d] USE_FDT is on \n", __func__, __LINE__);
    ChangeLedStatus(LED_ID_REC, rec_option(option));
  }
  recLedStatus = uint8_t(option);
  // Marking the state as applied keeps the manager from setting it again and so restarting the
  // blink. Before boot the old value stays as it was, and the manager applies the state itself
  // later.
  if (bootOk) recLedOldStatus = uint8_t(option);
}

void led_event_wifi(int option) {
  // Folds the option into the four stored values, so 4 or 9 becomes 2, steady on. The LED is set
  // from the stored value, and the manager later derives the same option from wifiLedStatus.
  uint8_t stored;
  switch (option) {
    case 0: stored = 0; break;
    case 1: stored = 1; break;
    case 3: stored = 3; break;
    default: stored = 2; break;
  }
  ChangeLedStatus(LED_ID_WIFI, wifi_option(stored));
  wifiLedStatus = stored;
  if (bootOk) wifiLedOldStatus = stored;
}

void led_event_test() {
  all_three_off();
  usleep(200 * 1000);
  for (int i = 1; i <= 30; ++i) {
    // A six-step pattern run five times, 3 s in the caller's thread. Step 1 lights LEDs 0 and 1,
    // step 2 adds LED 2, step 3 drops it again, step 4 leaves LED 0, step 5 is dark and step 0
    // lights LED 0.
    const int r = i % 6;
    led_write("led0_onoff", r != 5);
    led_write("led1_onoff", r >= 1 && r <= 3);
    led_write("led2_onoff", r == 2);
    usleep(kTick);
  }
  const int old = gpsLedOldStatus;
  ChangeLedStatus(LED_ID_GPS, old == 0 ? LED_OPT_OFF : (old == 1 ? LED_OPT_BLINK_20 : LED_OPT_ON));
}

// Blink engine of one LED (step 7). The whole toggle, phase flip included, holds the mutex:
// a setter in another thread must never see a half-made toggle.
void blink_step(int idx) {
  const LedDesc& d = kLeds[idx];
  LedBlinkState& s = *d.st;
  std::lock_guard<std::mutex> lock(led_mng_change_mutex);
  // While toggles remain, only a countdown of 0 acts. The burst's 10 toggles start with on and end
  // with off; the countdown then runs out once more before the idle code below may act.
  if (s.remaining > 0) {
    if (s.countdown != 0) return;
    --s.remaining;
    s.countdown = s.period;
    if (s.phase == 0) {
      led_write(d.onoff, 1);
      s.on = 1;
      s.phase = 1;
    } else {
      led_write(d.onoff, 0);
      s.on = 0;
      s.phase = 0;
    }
    return;
  }
  if (idx != 0) {
    // Countdown 0 with no toggles left means the steady level is still to be written. Setting -1
    // afterwards keeps later passes from writing it again.
    if (s.countdown == 0) {
      led_write(d.onoff, s.on);
      s.countdown = -1;
      s.period = 0;
    }
    return;
  }
  // LED 0 is kept off here while parked, but only when no blink is left to run. While recording,
  // it returns to steady on after a burst: last toggle in pass 31, on in pass 34.
  if (parking()) {
    led_write(d.onoff, 0);
  } else if (devicestatus.mRecording != 0 && s.countdown == 0) {
    s.on = status_led_setting() != 0;
    led_write(d.onoff, s.on);
    s.countdown = -1;
    s.period = 0;
  }
}

void blink_countdowns() {
  // Runs after the blink steps of a pass, so a countdown reloaded with 3 ends that pass at 2 and
  // the next toggle comes 3 passes later. Values 0 and -1 stay as they are.
  std::lock_guard<std::mutex> lock(led_mng_change_mutex);
  for (const LedDesc& d : kLeds)
    if (d.st->countdown > 0) --d.st->countdown;
}

void* status_led_thread(void*) {
  while (statusThread.run) {
    if (bbx_doze_mode == 1) {
      usleep(kTick);
      // In doze the states are not followed: LED 0 is rewritten each tick from the setting alone,
      // and left untouched while parked.
      if (!parking()) {
        std::lock_guard<std::mutex> lock(led_mng_change_mutex);
        const int on = status_led_setting() != 0;
        led_write("led0_onoff", on);
        recLedStatus = uint8_t(on);
        led0_status.on = on;
        led0_status.countdown = -1;
        led0_status.period = 0;
      }
      continue;
    }
    led_status_pass();
    usleep(kTick);
  }
  return nullptr;
}

void* camera_led_thread(void*) {
  while (cameraThread.run) {
    if (bbx_doze_mode == 1) {
      usleep(kTick);
      continue;
    }
    if (bootOk) led_camera_pass();
    usleep(kCameraTick);
  }
  return nullptr;
}

int thread_start(LedThread& t, void* (*body)(void*)) {
  std::lock_guard<std::mutex> lock(t.ctl);
  if (t.started) return 0;
  // Set before the thread exists, or its loop could see 0 and end at once.
  t.run = 1;
  if (pthread_create(&t.tid, nullptr, body, nullptr) != 0) {
    // Without the thread the LEDs keep what the events set.
    BBX_ERR("LED thread creation - failed\n");
    // started stays false, so a later call can try again.
    t.run = 0;
    return -1;
  }
  t.started = true;
  return 0;
}

void leds_all_off() {
  led_write("all_off", 1);
  led_write("set_blink", 0);
  std::lock_guard<std::mutex> lock(led_mng_change_mutex);
  for (const LedDesc& d : kLeds) *d.st = LedBlinkState{0, -1, 0, 0, 0};
}

void thread_stop(LedThread& t) {
  // The thread notices run only between passes, so the join can take a tick or more. Switching off
  // comes after the join, so the ended thread cannot light an LED again.
  std::lock_guard<std::mutex> lock(t.ctl);
  t.run = 0;
  if (t.started) pthread_join(t.tid, nullptr);
  t.started = false;
  leds_all_off();
}

}  // namespace

void ChangeLedStatus(int id, int option) {
  if (id > LED_ID_SECURITY || id < 0) {
    std::printf("[%s] led id error(%d)\n", "ChangeLedStatus", id);
    return;
  }
  if (option > LED_OPT_BLINK_3 || option < 0) {
    std::printf("[%s] led option error(%d)\n", "ChangeLedStatus", option);
    return;
  }
  switch (id) {
    case LED_ID_REC: led_option(0, option); break;
    // The option is range-checked above but otherwise ignored: LED 0 goes on, then makes 10
    // toggles 3 ticks apart.
    case LED_ID_REC_BURST: led_set(0, LED_OPT_ON, 3, 10); break;
    case LED_ID_WIFI: led_option(1, option); break;
    case LED_ID_GPS: led_option(2, option); break;
    // Only records the request in two flags; no LED is written.
    default:
      security_led_init = 1;
      security_led_blink = option > 1;
      break;
  }
}

void change_led_status(int message_id, int option) {
  std::printf("\n\n *********** change_led_status() : MessageID = %d, Option = %d ***********\n\n",
              message_id, option);
  if (message_id > 10 || message_id < 0) {
    std::printf("[%s] message_id error(%d)\n", __func__, message_id);
    return;
  }
  // Comes before the setting check, so the update is noted even when the LEDs are switched off and
  // the event itself is dropped.
  if (message_id == 4) {
    bootOk = 1;
    fwUpdate = 1;
  }
  if (message_id >= 3 && message_id <= 8 && status_led_setting() == 0) return;
  switch (message_id) {
    case 0:
      if (!parking()) {
        ChangeLedStatus(LED_ID_REC, LED_OPT_ON);
        ChangeLedStatus(LED_ID_WIFI, LED_OPT_ON);
        ChangeLedStatus(LED_ID_GPS, LED_OPT_ON);
      }
      break;
    case 1: {
      const bool card = startup_partition_present("mmcblk0p1") != 0;
      ChangeLedStatus(LED_ID_REC, card ? LED_OPT_ON : LED_OPT_OFF);
      recLedStatus = card ? 1 : 0;
      ChangeLedStatus(LED_ID_WIFI, LED_OPT_OFF);
      if (status_led_setting() == 0) all_three_off();
      // Set last, because the manager in its own thread starts to follow the states as soon as it
      // sees this.
      bootOk = 1;
      break;
    }
    case 3:
      ChangeLedStatus(LED_ID_REC, LED_OPT_BLINK_3);
      ChangeLedStatus(LED_ID_WIFI, LED_OPT_BLINK_3);
      break;
    case 4:
      ChangeLedStatus(LED_ID_REC, LED_OPT_BLINK_5);
      ChangeLedStatus(LED_ID_WIFI, LED_OPT_BLINK_5);
      ChangeLedStatus(LED_ID_GPS, LED_OPT_OFF);
      // 255 matches no normal state, so the manager sets all three LEDs afresh once fwUpdate is
      // cleared.
      recLedOldStatus = 255;
      wifiLedOldStatus = 255;
      gpsLedOldStatus = 255;
      break;
    case 5: led_event_rec(option); break;
    case 6: ChangeLedStatus(LED_ID_REC_BURST, option); break;
    case 7: led_event_wifi(option); break;
    case 8:
      ChangeLedStatus(LED_ID_GPS, gps_option(option));
      gpsLedOldStatus = uint8_t(option);
      break;
    case 10: led_event_test(); break;
    default: break;  // 2 and 9
  }
}

uint8_t GetWifiLedStatus() { return wifiLedStatus; }

void led_brightness_apply() {
  const int v = status_led_setting();
  // No brightness is written for setting 0; switching the LEDs off is left to the caller.
  if (v == 0) {
    ledAllOffForSetting = 1;
    ledBrightnessAutoValue = 255;
    return;
  }
  ledAllOffForSetting = 0;
  int level;
  switch (v) {
    case 1: level = 0; break;
    case 2: level = 1; break;
    case 3: level = 2; break;
    case 4:
      level = g_brightness_value;
      std::printf("LED Brightness Auto : set = %d\n", level);
      break;
    default: level = 1; break;
  }
  // Stores the level actually written, so a change of g_brightness_value after it was read still
  // shows as a difference in the next pass. 255 marks the non-automatic settings.
  ledBrightnessAutoValue = v == 4 ? level : 255;
  led_write("brightness", level);
}

void vexa_led_init() {
  std::printf("vexa_led_init()\n");
  change_led_status(0, 0);
  testMode = access("/mnt/extsd/test.txt", F_OK) == 0 ? 1 : 0;
}

void led_status_pass() {
  const bool park = parking();
  if (park)
    recLedStatus = 4;
  else if (recLedOldStatus == 4 || recLedOldStatus == 6)
    recLedStatus = 1;
  if (!bootOk) return;

  const int setting = status_led_setting();
  // ledBrightnessSetValue starts at -1, so the first pass after boot applies the setting.
  if (setting != ledBrightnessSetValue) {
    const int before = ledAllOffForSetting;
    ledBrightnessSetValue = setting;
    led_brightness_apply();
    if (ledAllOffForSetting == 1) all_three_off();
    // Wi-Fi and GPS were switched off while their old values stayed, so they must be forgotten to
    // light again. LED 0 needs no such step while recording: all_three_off left its countdown at
    // 0, and blink_step lights it in this same pass.
    if (before == 1 && ledAllOffForSetting == 0) {
      wifiLedOldStatus = 255;
      gpsLedOldStatus = 255;
    }
  } else if (setting == 4 && g_brightness_value != ledBrightnessAutoValue) {
    led_brightness_apply();
  }
  // An update passes this check, so its blinking goes on even with the LEDs switched off by the
  // setting.
  if (ledAllOffForSetting == 1 && !fwUpdate) return;

  if (!park) {
    const uint8_t rec = recLedStatus;
    if (rec != recLedOldStatus && !fwUpdate) {
      ChangeLedStatus(LED_ID_REC, rec_option(rec));
      recLedOldStatus = rec;
    }
  } else if (recLedOldStatus != 255) {
    // The old value of 255 makes this a single write on entering parking and forces a fresh set
    // afterwards. The -1 has the next pass apply the brightness again.
    led_write("led0_onoff", 0);
    recLedOldStatus = 255;
    ledBrightnessSetValue = -1;
  }

  // Unlike REC and GPS, the Wi-Fi LED keeps following its state in parking as long as mWiFiStatus
  // is not 0.
  if (!park || devicestatus.mWiFiStatus != 0) {
    const uint8_t wifi = wifiLedStatus;
    if (wifi != wifiLedOldStatus && !fwUpdate) {
      ChangeLedStatus(LED_ID_WIFI, wifi_option(wifi));
      wifiLedOldStatus = wifi;
    }
  } else if (wifiLedOldStatus != 255) {
    led_write("led1_onoff", 0);
    wifiLedOldStatus = 255;
    ledBrightnessSetValue = -1;
  }

  if (!park) {
    const uint8_t gps = gGpsData.status;
    if (gps != gpsLedOldStatus && !fwUpdate) {
      ChangeLedStatus(LED_ID_GPS, gps_option(gps));
      gpsLedOldStatus = gps;
    }
  } else if (gpsLedOldStatus != 255) {
    led_write("led2_onoff", 0);
    gpsLedOldStatus = 255;
  }

  for (int i = 0; i < 3; ++i) blink_step(i);
  blink_countdowns();
}

// Starts a shell and then sleeps, so it blocks the caller for over 100 ms; led_camera_pass
// therefore calls it only on a change, test mode aside.
int CamLed(int value) {
  char cmd[80];
  std::snprintf(cmd, sizeof cmd, "echo %d > /sys/class/tp2863_sensor/led", value);
  int rc = std::system(cmd);
  usleep(100 * 1000);
  return rc;
}

void led_camera_pass() {
  const int setting = bbx_cfg_info_last.Environment_cfg.mSecurityLed;
  // Setting 1 is on at any time, 2 only while parking, and other values are off.
  uint8_t target = setting == 1 ? 1 : (setting == 2 && parking() ? 1 : 0);
  if (testMode) {
    target = 2;
    // Forces a write of 2 in every pass of test mode, since 2 never equals 255.
    rearCamLedOnOffOldStatus = 255;
  }
  rearCamLedOnOffStatus = target;
  if (target == rearCamLedOnOffOldStatus) return;
  CamLed(target);
  rearCamLedOnOffOldStatus = target;
}

// Touches no driver file and stops no thread. testMode, g_brightness_value and the two security
// flags keep their values.
void led_reset() {
  std::lock_guard<std::mutex> lock(led_mng_change_mutex);
  for (const LedDesc& d : kLeds) *d.st = LedBlinkState{0, -1, 0, 0, 0};
  recLedStatus = 0;
  wifiLedStatus = 0;
  recLedOldStatus = 255;
  wifiLedOldStatus = 255;
  gpsLedOldStatus = 255;
  bootOk = 0;
  fwUpdate = 0;
  ledAllOffForSetting = 0;
  ledBrightnessSetValue = -1;
  ledBrightnessAutoValue = 255;
  rearCamLedOnOffStatus = 255;
  rearCamLedOnOffOldStatus = 255;
}

int StartStatusLedManagerThread(void*) { return thread_start(statusThread, status_led_thread); }

void StopStatusLedManagerThread() {
  std::printf("%s\n", __func__);
  thread_stop(statusThread);
}

int StartLedManagerThread(void*) { return thread_start(cameraThread, camera_led_thread); }

void StopLedManagerThread() {
  std::printf("%s\n", __func__);
  thread_stop(cameraThread);
}

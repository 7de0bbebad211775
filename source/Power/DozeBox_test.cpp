// The doze entry and wake-up in a box: the suspend, wake-alarm, printk and PMIC writes, the
// LEDs switched off, the g-sensor asked through its ioctl (answered from a file) and the
// wake-up reported to the hub.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DeviceCtrl/DeviceCtrl.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Msg/msg_send.h"
#include "Power/BatteryLine.h"
#include "Power/Doze.h"
#include "Power/PowerManager.h"
#include "Status/status.h"
#include "boxlib.h"

namespace {

constexpr const char* WAKEALARM = "/sys/class/rtc/rtc1/wakealarm";
constexpr const char* GSENSOR_ANSWER = "/dev/da280_ioctl0.800c4700";

std::string text(const char* path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The g-sensor's answer: three i32, the second holding the motion bits.
void gsensor_answer(int32_t motion) {
  std::ofstream("/dev/da280_ioctl0").put('\0');
  const int32_t rec[3] = {0, motion, 0};
  std::ofstream(GSENSOR_ANSWER, std::ios::binary)
      .write(reinterpret_cast<const char*>(rec), sizeof rec);
}

std::vector<BBX_MSG_DATA> requests(int qid) {
  std::vector<BBX_MSG_DATA> out;
  BBX_MSG m;
  while (msg_queue_receive(qid, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL) >= 0)
    out.push_back(m.usrData);
  return out;
}

class DozeBox : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(box_input_write(PM_ADC_SWITCH, "3000\n"), 0);
    ASSERT_EQ(box_input_write(PM_GPIO_ACC, "1\n"), 0);  // ACC off
    ASSERT_EQ(box_input_write(PM_ADC_BATTERY, "1400\n"), 0);
    pm_reset_state();
    pm_thread_init();
    q_device = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
    q_pm = msg_queue_open(MSG_KEY_POWER_MANAGER, "test");
    requests(q_device);
    box_record_clear(WAKEALARM);
    box_record_clear("/sys/class/axp/axp_reg");
    box_record_clear("/sys/class/leds_et6326_control/all_off");
    SetAuxGuiInfo(BatteryRecord{});
    devicestatus.mWiFiStatus = 0;
  }
  // The power manager in low power gets the doze request and runs one pass.
  void doze_pass() {
    bbx_status = BBX_STATUS_LOW_POWER;
    Send_Msg_To_PowerManager(q_pm, MSG_ID_PM_DOZEMODE_START, 0);
    pm_thread_pass();
  }
  int q_device = -1, q_pm = -1;
};

TEST_F(DozeBox, TimerWakeUpSuspendsAndReportsAnAlarmWakeUp) {
  gsensor_answer(0);
  doze_pass();
  EXPECT_EQ(words(text("/sys/power/state")), std::vector<std::string>{"mem"});
  EXPECT_EQ(words(box_record_read(WAKEALARM)), (std::vector<std::string>{"0", "+1800"}));
  EXPECT_EQ(words(text("/proc/sys/kernel/printk")).back(), "6");
  auto axp = words(box_record_read("/sys/class/axp/axp_reg"));
  ASSERT_GE(axp.size(), 2u);
  EXPECT_EQ(axp[0], "800f");
  EXPECT_EQ(axp[1], "9055");
  EXPECT_EQ(words(box_record_read("/sys/class/leds_et6326_control/all_off")).at(0), "1");
  auto sent = requests(q_device);
  std::vector<BBX_MSG_DATA> wake;
  for (const auto& m : sent)
    if (m.msg_id == MSG_ID_WAKEUP_EVENT_RECORD) wake.push_back(m);
  ASSERT_EQ(wake.size(), 1u);
  EXPECT_EQ(wake[0].param3, 1);
  EXPECT_EQ(wake[0].param4, 1);
  EXPECT_EQ(bbx_doze_mode.load(), 0);
}

TEST_F(DozeBox, MotionWakeUpIsAnEventWakeUpAndAPackKeepsTheAlarmOff) {
  gsensor_answer(4);
  BatteryRecord r{};
  r.refreshing = 1;
  r.valid = 1;
  SetAuxGuiInfo(r);
  doze_pass();
  EXPECT_EQ(words(box_record_read(WAKEALARM)), std::vector<std::string>{"0"});
  int param4 = -1;
  for (const auto& m : requests(q_device))
    if (m.msg_id == MSG_ID_WAKEUP_EVENT_RECORD) param4 = m.param4;
  EXPECT_EQ(param4, 0);
}

namespace {
int wifi_wait_steps = 0;
// Counts the wait's 100-ms steps; an entry without its time-out is ended by Wi-Fi going off
// at last, so that it fails instead of hanging.
void count_step(int ms) {
  if (ms == 100 && ++wifi_wait_steps == DOZE_WIFI_OFF_TIMEOUT_S * 20) devicestatus.mWiFiStatus = 0;
}
}  // namespace

// Wi-Fi held on: the entry gives up after its time-out of 100-ms steps and nothing is
// suspended.
TEST_F(DozeBox, WifiThatStaysOnEndsTheEntryWithinItsTimeOut) {
  devicestatus.mWiFiStatus = 3;
  std::ofstream("/sys/power/state").close();
  const PmHooks saved = pm_hooks;
  pm_hooks.sleep_ms = count_step;
  wifi_wait_steps = 0;
  EXPECT_EQ(start_doze_mode(), -1);
  pm_hooks = saved;
  EXPECT_EQ(wifi_wait_steps, DOZE_WIFI_OFF_TIMEOUT_S * 10);
  EXPECT_TRUE(words(text("/sys/power/state")).empty());
  EXPECT_TRUE(box_record_read(WAKEALARM).empty());
  devicestatus.mWiFiStatus = 0;
}

namespace {
int sleeps_until_wifi_off = 0;
void sleep_then_wifi_off(int) {
  if (--sleeps_until_wifi_off == 0) devicestatus.mWiFiStatus = 0;
}
}  // namespace

// ACC on while the entry waits for Wi-Fi: the tenth step that reads it on gives the entry
// up, even when Wi-Fi would have gone off right after it; off after the ninth, it goes on.
TEST_F(DozeBox, TheTenthAccOnStepAbandonsTheEntry) {
  const struct {
    int wifi_off_after_steps;
    int result;
    int wifi_restart;
  } rows[] = {{9, 0, 0}, {10, -1, 1}};
  ASSERT_EQ(box_input_write(PM_GPIO_ACC, "0\n"), 0);  // ACC on
  const PmHooks saved = pm_hooks;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.wifi_off_after_steps);
    pm_wifi_restart = 0;
    devicestatus.mWiFiStatus = 3;
    sleeps_until_wifi_off = r.wifi_off_after_steps;
    pm_hooks.sleep_ms = sleep_then_wifi_off;
    EXPECT_EQ(start_doze_mode(), r.result);
    pm_hooks = saved;
    EXPECT_EQ(pm_wifi_restart, r.wifi_restart);
    EXPECT_EQ(bStopCloudeVoice, 0);
  }
  devicestatus.mWiFiStatus = 0;
  pm_wifi_restart = 0;
}

}  // namespace

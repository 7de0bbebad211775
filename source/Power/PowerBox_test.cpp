// The power manager's threads in a box: the inputs are the fake sysfs files, the outputs the
// PMIC register recorder and queue 1000.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DeviceCtrl/DeviceCtrl.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Power/PowerManager.h"
#include "Status/status.h"
#include "boxlib.h"

namespace {

constexpr const char* AXP_REG = "/sys/class/axp/axp_reg";

std::vector<std::string> reg_lines() {
  std::istringstream in(box_record_read(AXP_REG));
  std::vector<std::string> lines;
  for (std::string l; in >> l;) lines.push_back(l);
  return lines;
}

std::vector<BBX_MSG_DATA> requests(int qid) {
  std::vector<BBX_MSG_DATA> out;
  BBX_MSG m;
  while (msg_queue_receive(qid, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL) >= 0)
    out.push_back(m.usrData);
  return out;
}

// The power-off requests among everything the manager sent (it also reports the voltage).
std::vector<BBX_MSG_DATA> power_off_requests(int qid) {
  std::vector<BBX_MSG_DATA> out;
  for (const auto& m : requests(qid))
    if (m.msg_id == MSG_ID_LED_STOP || m.msg_id == MSG_ID_SWITCH_POWER_OFF_MODE) out.push_back(m);
  return out;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The power-off requests, waited for until n came: a busy machine delays the manager's
// passes, and the time-out only ends a manager that never asks.
std::vector<BBX_MSG_DATA> wait_power_off_requests(int qid, size_t n) {
  std::vector<BBX_MSG_DATA> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    for (const auto& m : power_off_requests(qid)) out.push_back(m);
    if (out.size() < n) sleep_ms(20);
  }
  return out;
}

// First, before any test writes an input: a fresh box is a healthy car being driven. Pass
// by pass over the box's own files, after the first recording (so ACC off would count),
// the manager stays in driving: no parking, no low-voltage power off.
TEST(PowerBox, TheBoxDefaultsAreACarBeingDriven) {
  InitFristRecordDone = 1;
  devicestatus.mLiveViewState = 0;
  devicestatus.mAppLiveState = 0;
  pm_reset_state();
  pm_thread_init();
  const int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
  requests(q);
  std::vector<int> sent;
  for (int i = 0; i < 1500; ++i) {
    pm_thread_pass();
    for (const auto& m : requests(q))
      if (m.msg_id != MSG_ID_SUPPLY_CHANGED) sent.push_back(m.msg_id);
  }
  EXPECT_EQ(bbx_status, BBX_STATUS_DRIVING_REC);
  EXPECT_EQ(sent, std::vector<int>{});
  EXPECT_GE(gGPADC, 1200);  // volts x 100
  EXPECT_LT(gGPADC, 1300);
  pm_reset_state();
}

// One manager for the whole binary: its threads run until the process ends.
TEST(PowerBox, UnreadableBatteryIsNoPowerCutAndADipIsOne) {
  ASSERT_EQ(box_input_write(PM_ADC_SWITCH, "3000\n"), 0);
  ASSERT_EQ(box_input_write(PM_GPIO_ACC, "0\n"), 0);
  ASSERT_EQ(box_input_write(PM_ADC_BATTERY, "1400\n"), 0);
  const int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
  box_record_clear(AXP_REG);
  box_record_clear("/sys/class/tp2863_sensor/power");
  StartPowerManagerThread();
  sleep_ms(1500);
  requests(q);

  // The battery channel reads nothing: no sample, nothing happens.
  ASSERT_EQ(box_input_write(PM_ADC_BATTERY, ""), 0);
  sleep_ms(5000);
  EXPECT_TRUE(power_off_requests(q).empty());
  EXPECT_TRUE(reg_lines().empty());

  // A power switch dip shorter than the filter: nothing.
  ASSERT_EQ(box_input_write(PM_ADC_BATTERY, "1400\n"), 0);
  ASSERT_EQ(box_input_write(PM_ADC_SWITCH, "50\n"), 0);
  sleep_ms(300);
  ASSERT_EQ(box_input_write(PM_ADC_SWITCH, "3000\n"), 0);
  sleep_ms(1000);
  EXPECT_TRUE(power_off_requests(q).empty());

  // The battery reading of a power cut: the PMIC is told before the LEDs stop and the hub is
  // asked to power off by key.
  ASSERT_EQ(box_input_write(PM_ADC_BATTERY, "600\n"), 0);
  auto sent = wait_power_off_requests(q, 2);
  auto lines = reg_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "800f");
  EXPECT_EQ(lines[1], "9055");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].msg_id, MSG_ID_LED_STOP);
  EXPECT_EQ(sent[1].msg_id, MSG_ID_SWITCH_POWER_OFF_MODE);
  EXPECT_EQ(sent[1].param3, 1);
  // The cameras and the peripheral supply are switched off.
  EXPECT_EQ(box_record_read("/sys/class/tp2863_sensor/power"), "0\n");
  std::ifstream gpio362("/sys/class/gpio/gpio362/value");
  std::string level;
  gpio362 >> level;
  EXPECT_EQ(level, "0");
  // A second dip adds nothing.
  ASSERT_EQ(box_input_write(PM_ADC_BATTERY, "1400\n"), 0);
  sleep_ms(500);
  ASSERT_EQ(box_input_write(PM_ADC_BATTERY, "600\n"), 0);
  sleep_ms(1000);
  EXPECT_TRUE(power_off_requests(q).empty());
  EXPECT_EQ(reg_lines().size(), lines.size());
  StopPowerManagerThread();
}

// The power switch held off long enough (six readings 100 ms apart, so never sooner than half
// a second): the LEDs stop and the hub powers off by key.
TEST(PowerBox, PowerSwitchHeldOffPowersOffAfterItsFilter) {
  StopPowerManagerThread();
  sleep_ms(500);  // the threads of the test before end at their next pass
  pm_reset_state();
  ASSERT_EQ(box_input_write(PM_ADC_SWITCH, "3000\n"), 0);
  ASSERT_EQ(box_input_write(PM_GPIO_ACC, "0\n"), 0);
  ASSERT_EQ(box_input_write(PM_ADC_BATTERY, "1400\n"), 0);
  const int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
  StartPowerManagerThread();
  sleep_ms(1500);
  requests(q);
  const auto off = std::chrono::steady_clock::now();
  ASSERT_EQ(box_input_write(PM_ADC_SWITCH, "50\n"), 0);
  auto sent = wait_power_off_requests(q, 2);
  EXPECT_GE(std::chrono::steady_clock::now() - off, std::chrono::milliseconds(500));
  ASSERT_EQ(box_input_write(PM_ADC_SWITCH, "3000\n"), 0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].msg_id, MSG_ID_LED_STOP);
  EXPECT_EQ(sent[1].msg_id, MSG_ID_SWITCH_POWER_OFF_MODE);
  StopPowerManagerThread();
}

}  // namespace

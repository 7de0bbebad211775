// The power manager's rules, driven pass by pass with fake inputs and a fake clock, over the
// box's queues: status selection, switch and ACC filters, the voltage watch and its power
// cut, the parking cut-off, the low-power wait and the inbox.
#include "Power/PowerManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "DeviceCtrl/DeviceCtrl.h"
#include "DeviceCtrl/hub_state.h"
#include "DeviceCtrl/hub_test_util.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Power/BatteryLine.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"
#include "cloud/DriveLog/drivelog_link.h"

namespace {

std::map<std::string, std::string> inputs;
time_t fake_now = 1700000000;

ssize_t fake_read(const char* path, char* buf, size_t n) {
  auto it = inputs.find(path);
  if (it == inputs.end()) return -1;
  size_t len = std::min(n, it->second.size());
  std::memcpy(buf, it->second.data(), len);
  return ssize_t(len);
}
time_t fake_time() { return fake_now; }
void no_sleep(int) {}

struct Sent {
  int id, p3, p4;
  bool operator==(const Sent&) const = default;
};

// Requests taken from queue 1000 by passes() and not yet looked at.
std::vector<Sent> pending;

void take_1000() {
  static int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, nullptr);
  BBX_MSG m;
  while (msg_queue_receive(q, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL) >= 0)
    pending.push_back({m.usrData.msg_id, m.usrData.param3, m.usrData.param4});
}

// Everything sent on queue 1000 since the last call.
std::vector<Sent> drain_1000() {
  take_1000();
  std::vector<Sent> out;
  out.swap(pending);
  return out;
}

std::vector<int> ids(const std::vector<Sent>& v) {
  std::vector<int> out;
  for (const Sent& s : v)
    if (s.id != MSG_ID_SUPPLY_CHANGED) out.push_back(s.id);
  return out;
}

void pm_send(int id, int value) {
  static int q = msg_queue_open(MSG_KEY_POWER_MANAGER, nullptr);
  PM_MSG m{};
  m.mtype = MSG_TYPE_POWER_MANAGER;
  m.usrData.msg_id = id;
  m.usrData.value = value;
  ASSERT_EQ(msg_queue_send(q, &m, sizeof m.usrData), 0);
}

class PowerManager : public ::testing::Test {
 protected:
  void SetUp() override {
    pm_hooks = {fake_read, fake_time, no_sleep};
    pm_reset_state();
    SetDefaultSetting(&bbx_cfg_info);
    bbx_cfg_info_last = bbx_cfg_info;
    inputs = {{PM_ADC_SWITCH, "3000"}, {PM_GPIO_ACC, "0"}, {PM_ADC_BATTERY, "1400"}};
    InitFristRecordDone = 1;
    gFactoryMode = 0;
    mCheckSuperCap = 0;
    battery_transmission = 0;
    devicestatus.mLiveViewState = 0;
    devicestatus.mAppLiveState = 0;
    devicestatus.mParking = 0;
    devicestatus.mEventStatus = 0;
    drain_1000();
  }
  // Runs n passes, emptying queue 1000 as the hub would (message 39 comes every tenth).
  void passes(int n) {
    for (int i = 0; i < n; ++i) {
      pm_thread_pass();
      take_1000();
    }
  }
  // Boots driving and lets the inbox report the driving mode switch done.
  void boot_driving() {
    pm_thread_init();
    ASSERT_EQ(bbx_status, BBX_STATUS_DRIVING_REC);
  }
};

}  // namespace

TEST_F(PowerManager, StatusSelectionTable) {
  struct Row {
    int flags, status;
  } rows[] = {
      {PM_FLAG_SWITCH_ON | PM_FLAG_ACC_ON | PM_FLAG_LOW_POWER, BBX_STATUS_DRIVING_REC},
      {PM_FLAG_SWITCH_ON | PM_FLAG_ACC_ON, BBX_STATUS_DRIVING_REC},
      {PM_FLAG_SWITCH_ON, BBX_STATUS_PARKING_REC},
      {PM_FLAG_SWITCH_ON | PM_FLAG_PROTECTION, BBX_STATUS_PARKING_REC},
      {PM_FLAG_SWITCH_ON | PM_FLAG_LOW_POWER | PM_FLAG_PROTECTION, BBX_STATUS_LOW_POWER},
      {PM_FLAG_SWITCH_ON | PM_FLAG_LOW_POWER, BBX_STATUS_POWER_OFF},
      {PM_FLAG_ACC_ON | PM_FLAG_PROTECTION, BBX_STATUS_POWER_OFF},
      {0, BBX_STATUS_POWER_OFF},
  };
  for (const Row& r : rows) {
    pm_status_flags = r.flags;
    int status = -1;
    EXPECT_EQ(select_bbx_status(r.flags, &status), 0);
    EXPECT_EQ(status, r.status) << "flags " << r.flags;
    EXPECT_EQ(select_bbx_status(r.flags ^ 1, &status), 1);
  }
}

TEST_F(PowerManager, SwitchNeedsSixLowReadings) {
  EXPECT_EQ(get_switch_status(), 1);
  inputs[PM_ADC_SWITCH] = "50";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get_switch_status(), 1) << i;
  inputs[PM_ADC_SWITCH] = "3000";
  EXPECT_EQ(get_switch_status(), 1);
  inputs[PM_ADC_SWITCH] = "50";
  for (int i = 0; i < 5; ++i) get_switch_status();
  EXPECT_EQ(get_switch_status(), 0);
  inputs.erase(PM_ADC_SWITCH);  // unreadable: no sample, the state stands
  EXPECT_EQ(get_switch_status(), 0);
  inputs[PM_ADC_SWITCH] = "100";
  EXPECT_EQ(get_switch_status(), 1);
}

TEST_F(PowerManager, AccOffTakesTwentyEvaluationsAndWaitsForTheFirstRecording) {
  InitFristRecordDone = 0;
  inputs[PM_GPIO_ACC] = "1";  // line high: ACC off
  for (int i = 0; i < 15 * 40; ++i) ASSERT_EQ(get_acc_status(), 1);
  InitFristRecordDone = 1;
  int passes_to_off = 0;
  while (get_acc_status() == 1 && passes_to_off < 1000) ++passes_to_off;
  EXPECT_EQ(passes_to_off + 1, 15 * 20);  // 20 evaluations of 15 samples: 30 s
  EXPECT_EQ(get_pm_parking_flag(), 1);
  inputs[PM_GPIO_ACC] = "0";
  int passes_to_on = 1;
  while (get_acc_status() == 0) ++passes_to_on;
  EXPECT_LE(passes_to_on, 15);
}

TEST_F(PowerManager, AccIgnoresTheLineDuringATransmissionAndAfterAGlitch) {
  inputs[PM_GPIO_ACC] = "1";
  battery_transmission = 1;
  for (int i = 0; i < 15 * 30; ++i) ASSERT_EQ(get_acc_status(), 1);
  battery_transmission = 0;
  // A few off samples in each window are not enough (k < 12).
  for (int i = 0; i < 15 * 30; ++i) {
    inputs[PM_GPIO_ACC] = i % 15 < 11 ? "1" : "0";
    ASSERT_EQ(get_acc_status(), 1);
  }
  EXPECT_EQ(get_pm_parking_flag(), 0);
}

TEST_F(PowerManager, VoltageConversionAndLevels) {
  devicestatus.mCamCount = 1;
  EXPECT_NEAR(adc_to_voltage(3899), 36.98, 1e-9);
  EXPECT_NEAR(adc_to_voltage(5000), 36.98, 1e-9);
  EXPECT_NEAR(adc_to_voltage(781), 8.0, 1e-9);
  EXPECT_NEAR(adc_to_voltage(100), 8.0, 1e-9);
  EXPECT_NEAR(adc_to_voltage(1216), 12.0, 1e-9);          // exactly an entry: its volt value
  EXPECT_NEAR(adc_to_voltage(1216 + 55), 12.0 + 0.049 * 9, 1e-9);  // 10 sub-steps of 5.5 up
  devicestatus.mCamCount = 3;
  EXPECT_NEAR(adc_to_voltage(1153), 12.0, 1e-9);
  devicestatus.mCamCount = 1;
  EXPECT_EQ(get_low_voltage_level(0, 1400, 0), 1176);
  EXPECT_EQ(get_low_voltage_level(0, 1400, 1), 1196);
  EXPECT_EQ(get_low_voltage_level(17, 2500, 1), 2570);
  EXPECT_EQ(get_low_voltage_level(4, 1400, 0), 0);
  EXPECT_EQ(get_low_voltage_level(5, 1400, 0), 0);
  devicestatus.mCamCount = 2;
  EXPECT_EQ(get_low_voltage_level(2, 1400, 0), 1212);
  EXPECT_EQ(get_low_voltage_level(2, 2000, 1), 2528);
  devicestatus.mCamCount = 0;
}

TEST_F(PowerManager, PowerCutAfterThreeLowReadingsOnce) {
  boot_driving();
  drain_1000();
  inputs[PM_ADC_BATTERY] = "600";
  passes(2);
  EXPECT_TRUE(ids(drain_1000()).empty());
  passes(1);
  std::vector<Sent> sent = drain_1000();
  ASSERT_EQ(ids(sent), (std::vector<int>{MSG_ID_LED_STOP, MSG_ID_SWITCH_POWER_OFF_MODE}));
  EXPECT_EQ(sent.back().p3, 1);
  EXPECT_EQ(bbx_status, BBX_STATUS_POWER_OFF);
  passes(50);
  EXPECT_TRUE(ids(drain_1000()).empty());
}

TEST_F(PowerManager, UnreadableBatteryNeverCutsPower) {
  boot_driving();
  inputs.erase(PM_ADC_BATTERY);
  passes(100);
  EXPECT_TRUE(ids(drain_1000()).empty());
  EXPECT_EQ(bbx_status, BBX_STATUS_DRIVING_REC);
}

TEST_F(PowerManager, ParkingCutOffTime) {
  for (int setting : {0, 6}) {
    SCOPED_TRACE(setting);
    SetUp();
    bbx_cfg_info.mCutOffTime = uint8_t(setting);
    devicestatus.mParking = 1;
    start_local_time = fake_now;
    pm_run_flag = 1;
    fake_now += 10799;
    EXPECT_EQ(CheckCutOffTime(), 0);
    fake_now += 1;
    EXPECT_EQ(CheckCutOffTime(), setting == 0 ? 1 : 0);
    std::vector<Sent> sent = drain_1000();
    if (setting == 0) {
      ASSERT_EQ(ids(sent), std::vector<int>{MSG_ID_POWER_OFF_MODE});
      EXPECT_EQ(sent[0].p3, 1);
      EXPECT_EQ(pm_run_flag, 0);
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

TEST_F(PowerManager, DrivingToParkingWaitsForTheModeSwitch) {
  boot_driving();
  inputs[PM_GPIO_ACC] = "1";
  passes(15 * 21);
  EXPECT_EQ(ids(drain_1000()), std::vector<int>{MSG_ID_DRIVING_TO_PARKING});
  EXPECT_EQ(bbx_status, BBX_STATUS_PARKING_REC);
  EXPECT_EQ(get_camera_mode_change_state(), 2);
  EXPECT_EQ(start_local_time, fake_now);
  // ACC back on while the switch runs: nothing until the hub reports it done.
  inputs[PM_GPIO_ACC] = "0";
  passes(45);
  EXPECT_TRUE(ids(drain_1000()).empty());
  pm_send(MSG_ID_POWER_PARKING_MODE_DONE, 0);
  passes(2);
  EXPECT_EQ(ids(drain_1000()), std::vector<int>{MSG_ID_PARKING_TO_DRIVING});
  EXPECT_EQ(bbx_status, BBX_STATUS_DRIVING_REC);
}

TEST_F(PowerManager, LowPowerRequestsTheDozeAfterSixHundredPasses) {
  bbx_cfg_info.mParkingMode = 3;  // low-power parking
  boot_driving();
  inputs[PM_GPIO_ACC] = "1";
  for (int i = 0; i < 400 && bbx_status != BBX_STATUS_LOW_POWER; ++i) passes(1);
  EXPECT_EQ(ids(drain_1000()), std::vector<int>{MSG_ID_DRIVING_TO_PARKING});
  pm_send(MSG_ID_POWER_PARKING_MODE_DONE, 0);
  // The request goes out on the 601st evaluated pass after the change.
  auto passes_until_request = [&]() {
    int n = 0;
    while (n < 2000 && ids(pending).empty()) passes(1), ++n;
    return n;
  };
  EXPECT_EQ(passes_until_request(), 601);
  std::vector<Sent> sent = drain_1000();
  ASSERT_EQ(ids(sent), std::vector<int>{MSG_ID_CAM_RESET});
  EXPECT_EQ(sent.back().p3, 1);
  EXPECT_EQ(pm_lock_flag, 1);
  passes(100);  // locked: waits for the hub
  EXPECT_TRUE(ids(drain_1000()).empty());
  pm_send(MSG_ID_PM_DOZEMODE_COUNT_RESET, 0);
  EXPECT_EQ(passes_until_request(), 601);
  EXPECT_EQ(ids(drain_1000()), std::vector<int>{MSG_ID_CAM_RESET});
}

// The hub never grants the doze (no inbox 3): the manager holds for its bound, then the
// inputs decide again. ACC on drives; ACC still off asks for the doze again only after the
// full low-power wait.
TEST_F(PowerManager, AnUngrantedDozeIsWaitedForAtMostItsBound) {
  for (bool acc_on : {true, false}) {
    SCOPED_TRACE(acc_on ? "ACC on during the wait" : "ACC stays off");
    SetUp();
    bbx_cfg_info.mParkingMode = 3;
    boot_driving();
    inputs[PM_GPIO_ACC] = "1";
    for (int i = 0; i < 400 && bbx_status != BBX_STATUS_LOW_POWER; ++i) passes(1);
    ASSERT_EQ(ids(drain_1000()), std::vector<int>{MSG_ID_DRIVING_TO_PARKING});
    pm_send(MSG_ID_POWER_PARKING_MODE_DONE, 0);
    for (int i = 0; i < 2000 && ids(pending).empty(); ++i) passes(1);
    ASSERT_EQ(ids(drain_1000()), std::vector<int>{MSG_ID_CAM_RESET});
    if (acc_on) inputs[PM_GPIO_ACC] = "0";
    passes(PM_LOCK_WAIT_PASSES - 1);
    EXPECT_EQ(pm_lock_flag, 1);
    EXPECT_TRUE(ids(drain_1000()).empty());
    passes(1);
    EXPECT_EQ(pm_lock_flag, 0);
    if (acc_on) {
      passes(16);  // one ACC evaluation
      EXPECT_EQ(ids(drain_1000()), std::vector<int>{MSG_ID_PARKING_TO_DRIVING});
      EXPECT_EQ(bbx_status, BBX_STATUS_DRIVING_REC);
    } else {
      passes(PM_LOW_POWER_DELAY - 1);
      EXPECT_TRUE(ids(drain_1000()).empty());
      passes(1);
      EXPECT_EQ(ids(drain_1000()), std::vector<int>{MSG_ID_CAM_RESET});
      EXPECT_EQ(bbx_status, BBX_STATUS_LOW_POWER);
    }
  }
}

TEST_F(PowerManager, InboxOvertempZeroReselectsWithoutARequest) {
  boot_driving();
  pm_overtemp = 1;
  pm_send(MSG_ID_PM_OVERTEMP, 0);
  passes(1);
  EXPECT_EQ(pm_overtemp, 0);
  EXPECT_TRUE(ids(drain_1000()).empty());
  pm_send(99, 0);  // unknown: logged only
  passes(1);
  EXPECT_TRUE(ids(drain_1000()).empty());
}

TEST_F(PowerManager, FullQueueDropsTheRequestWithoutAReset) {
  const int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, nullptr);
  BBX_MSG filler{};
  filler.mtype = MSG_TYPE_DEVICE_CTRL;
  int queued = 0;
  while (msg_queue_send(q, &filler, sizeof filler.usrData) == 0) ++queued;
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(Request_To_DeviceCtrlThread(q, MSG_ID_SUPPLY_CHANGED, 0), -1);
  EXPECT_EQ(drain_1000().size(), size_t(queued));
  EXPECT_EQ(Request_To_DeviceCtrlThread(q, MSG_ID_SUPPLY_CHANGED, 0), 0);
  drain_1000();
}

namespace {
int sleeps_until_room = 0;
// Sleeps of the request retry: the hub takes one message once the count runs out.
void sleep_then_room(int) {
  if (--sleeps_until_room != 0) return;
  static int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, nullptr);
  BBX_MSG m;
  msg_queue_receive(q, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL);
}
}  // namespace

// A lost power-off or power-cut request means no shutdown chain: they wait for room for as
// long as it takes (here well past the second other requests get).
TEST_F(PowerManager, PowerOffAndPowerCutRequestsWaitForRoom) {
  const int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, nullptr);
  for (int id : {MSG_ID_POWER_OFF_MODE, MSG_ID_SWITCH_POWER_OFF_MODE}) {
    SCOPED_TRACE(id);
    BBX_MSG filler{};
    filler.mtype = MSG_TYPE_DEVICE_CTRL;
    while (msg_queue_send(q, &filler, sizeof filler.usrData) == 0) {
    }
    pm_hooks.sleep_ms = sleep_then_room;
    sleeps_until_room = 45;
    EXPECT_EQ(Request_To_DeviceCtrlThread(q, id, 1), 0);
    EXPECT_EQ(sleeps_until_room, 0);
    pm_hooks.sleep_ms = no_sleep;
    std::vector<Sent> sent = drain_1000();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().id, id);  // behind the fillers
  }
}

namespace {
int low_power_records = 0;
void count_push(int code, int, int, int) {
  if (code == 121) ++low_power_records;  // the push of a low-power drive record
}

// Low-power parking reached from driving, the doze requested and granted; the wake-up comes
// from the 30-minute alarm (no g-sensor in this box).
class PowerManagerDoze : public PowerManager {
 protected:
  void SetUp() override {
    PowerManager::SetUp();
    saved_link = driveLogLink;
    driveLogLink.pushEvent = count_push;
    low_power_records = 0;
    bbx_cfg_info.mParkingMode = 3;
    boot_driving();
    passes(1);
    inputs[PM_GPIO_ACC] = "1";
    for (int i = 0; i < 400 && bbx_status != BBX_STATUS_LOW_POWER; ++i) passes(1);
    pm_send(MSG_ID_POWER_PARKING_MODE_DONE, 0);
    passes(1);
    drain_1000();
  }
  void TearDown() override { driveLogLink = saved_link; }
  // The hub grants the doze; the pass runs it and classifies the wake-up.
  void doze() {
    ASSERT_EQ(bbx_status, BBX_STATUS_LOW_POWER);
    pm_send(MSG_ID_PM_DOZEMODE_START, 0);
    passes(1);
    std::vector<Sent> sent = drain_1000();
    ASSERT_EQ(ids(sent), std::vector<int>{MSG_ID_WAKEUP_EVENT_RECORD});
    for (const Sent& m : sent) {
      if (m.id == MSG_ID_WAKEUP_EVENT_RECORD) {
        EXPECT_EQ(m.p4, 1);  // the alarm
      }
    }
    EXPECT_EQ(pm_lock_flag, 1);
  }
  DriveLogLink saved_link{};
};
}  // namespace

TEST_F(PowerManagerDoze, OneLowPowerRecordAcrossAnAlarmWakeUp) {
  EXPECT_EQ(sendLowParkingPowerPushMsg, 1);  // driving set it
  doze();
  EXPECT_EQ(low_power_records, 1);
  EXPECT_EQ(sendLowParkingPowerPushMsg, 0);
  pm_send(MSG_ID_PM_DOZE_EVENT_RECORD_START_DONE, 0);  // 653 from the recorder
  passes(1);
  doze();
  EXPECT_EQ(low_power_records, 1);
}

// The wake-up as the hub answers it: the manager's 136 makes the hub ask the recorder for the
// wake-up recording (651 after the alarm); the recorder's notice that it has started (653)
// goes back through the hub as message 8, and the manager's wait ends at its next pass, long
// before its bound. Then the low-power wait runs again towards the next doze.
TEST_F(PowerManagerDoze, TheHubsAnswerToTheWakeUpRecordingEndsTheWait) {
  hub = HubState{};
  hub.q.device = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
  hub.q.gui = msg_queue_open(MSG_KEY_GUI_CTRL, "test");
  hub.q.capture = msg_queue_open(MSG_KEY_CAPTURE, "test");
  hub.q.power = msg_queue_open(MSG_KEY_POWER_MANAGER, "test");
  hub_test::drain_capture(hub.q.capture);
  devicestatus.mParking = 1;
  doze();
  BBX_MSG_DATA wake = hub_test::msg_of(MSG_ID_WAKEUP_EVENT_RECORD);
  wake.param3 = 1;
  wake.param4 = 1;  // the alarm's, as doze() saw it sent
  hub_dispatch(wake);
  EXPECT_EQ(hub_test::drain_capture(hub.q.capture), std::vector<int>{651});
  passes(5);
  EXPECT_EQ(pm_lock_flag, 1);  // nothing from the recorder yet
  hub_dispatch(hub_test::msg_of(MSG_ID_REC_PM_NOTICE));
  passes(1);
  EXPECT_EQ(pm_lock_flag, 0);
  drain_1000();
  // No event recording runs (the alarm's wake-up records none): the doze is asked for again
  // within the low-power wait.
  passes(PM_LOW_POWER_DELAY + 2);
  EXPECT_EQ(ids(drain_1000()), std::vector<int>{MSG_ID_CAM_RESET});
}

// The recorder never answers the alarm wake-up: the manager holds for its bound and then
// acts on ACC.
TEST_F(PowerManagerDoze, AnUnansweredWakeUpIsWaitedForAtMostItsBound) {
  doze();
  inputs[PM_GPIO_ACC] = "0";
  passes(PM_LOCK_WAIT_PASSES - 2);
  EXPECT_EQ(pm_lock_flag, 1);
  EXPECT_TRUE(ids(drain_1000()).empty());
  passes(1);
  EXPECT_EQ(pm_lock_flag, 0);
  passes(16);  // one ACC evaluation
  EXPECT_EQ(ids(drain_1000()), std::vector<int>{MSG_ID_WAKEUP_TO_DRIVING});
  EXPECT_EQ(bbx_status, BBX_STATUS_DRIVING_REC);
}

// The 24-V table starts above 1800; the 600-reading mean powers off below the level and
// forces low power up to 19 above it.
TEST_F(PowerManager, LowVoltageLevelBoundaries) {
  devicestatus.mCamCount = 1;
  EXPECT_EQ(get_low_voltage_level(0, 1800, 0), 1176);
  EXPECT_EQ(get_low_voltage_level(0, 1801, 0), 2420);
  const int level = 1176;  // type 0, 12 V, one camera, not winter
  const struct {
    int avg, result;
    std::vector<int> sent;
  } rows[] = {
      {level - 1, 2, {MSG_ID_POWER_OFF_MODE}},
      {level, 1, {}},
      {level + 19, 1, {}},
      {level + 20, 0, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.avg);
    SetUp();
    bbx_cfg_info.mLowVoltage = 0;
    bbx_cfg_info.mWinterSetting = 0;
    pm_thread_init();  // opens the queues
    pm_status_flags = PM_FLAG_SWITCH_ON | PM_FLAG_PROTECTION;  // parked, protected
    inputs[PM_ADC_BATTERY] = std::to_string(r.avg);
    int result = -1;
    for (unsigned count = 0; count <= 600; ++count) {
      result = voltage_check_process(count);
      take_1000();  // the hub takes message 39 as it comes
    }
    EXPECT_EQ(result, r.result);
    std::vector<Sent> sent = drain_1000();
    EXPECT_EQ(ids(sent), r.sent);
    if (!r.sent.empty()) {
      EXPECT_EQ(sent.back(), (Sent{MSG_ID_POWER_OFF_MODE, 1, 3}));
    }
  }
  devicestatus.mCamCount = 0;
}

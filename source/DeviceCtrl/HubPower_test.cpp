// The hub's parking, power-off and reboot handlers over the box's real queues, its PMIC
// register recorder and the card's settings file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "DeviceCtrl/CapConfig.h"
#include "DeviceCtrl/DevHelpers.h"
#include "DeviceCtrl/DeviceCtrl.h"
#include "DeviceCtrl/HubTick.h"
#include "DeviceCtrl/hub_power.h"
#include "DeviceCtrl/hub_record.h"
#include "DeviceCtrl/hub_state.h"
#include "DeviceCtrl/hub_test_util.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_send.h"
#include "Power/BatteryLine.h"
#include "Power/PowerManager.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Status/status.h"
#include "boxlib.h"

namespace {

using hub_test::msg_of;
constexpr const char* AXP_REG = "/sys/class/axp/axp_reg";

std::vector<std::string> reg_lines() {
  std::istringstream in(box_record_read(AXP_REG));
  std::vector<std::string> lines;
  for (std::string l; in >> l;) lines.push_back(l);
  return lines;
}

// The register writes end with the one-second period, and nothing follows it: the hub's
// tick, the one caller that kicks, finds the kicks switched off.
void expect_watchdog_expiry() {
  KickWatchdog();
  auto lines = reg_lines();
  ASSERT_GE(lines.size(), 3u);
  const size_t n = lines.size();
  EXPECT_EQ(lines[n - 3], "180a");
  EXPECT_EQ(lines[n - 2], "1920");
  EXPECT_EQ(lines[n - 1], "180b");
}

std::vector<BBX_MSG_DATA> bbx(int qid, long mtype) {
  std::vector<BBX_MSG_DATA> out;
  BBX_MSG m;
  while (msg_queue_receive(qid, &m, sizeof m.usrData, mtype) >= 0) out.push_back(m.usrData);
  return out;
}
std::vector<int> ids(int qid, long mtype) {
  std::vector<int> out;
  for (const auto& m : bbx(qid, mtype)) out.push_back(m.msg_id);
  return out;
}
std::vector<int> pm_ids() {
  std::vector<int> out;
  PM_MSG m;
  while (msg_queue_receive(hub.q.power, &m, sizeof m.usrData, MSG_TYPE_POWER_MANAGER) >= 0)
    out.push_back(m.usrData.msg_id);
  return out;
}

// The parking time of the card's settings file, read by an independent reader (Python's
// hashlib checks the MD5 of the record); -1 when the digest does not hold.
long card_parking_time() {
  const char* cmd =
      "/usr/bin/python3 -c 'import hashlib,struct;"
      "d=open(\"/mnt/extsd/sys_config.cfg\",\"rb\").read();"
      "ok=d[:4]==b\"VEXA\" and hashlib.md5(d[28:]).digest()==d[8:24];"
      "print(struct.unpack_from(\"<i\",d,28+254)[0] if ok else -1)'";
  FILE* p = popen(cmd, "r");
  if (!p) return -1;
  long v = -1;
  if (std::fscanf(p, "%ld", &v) != 1) v = -1;
  pclose(p);
  return v;
}

class HubPower : public testing::Test {
 protected:
  void SetUp() override {
    hub = HubState{};
    hubRec = HubRecState{};
    hubTick = HubTickState{};
    hubPower = HubPowerState{};
    hub.q.device = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
    hub.q.gui = msg_queue_open(MSG_KEY_GUI_CTRL, "test");
    hub.q.capture = msg_queue_open(MSG_KEY_CAPTURE, "test");
    hub.q.power = msg_queue_open(MSG_KEY_POWER_MANAGER, "test");
    drain();
    std::memset(&bbx_cfg_info, 0, sizeof bbx_cfg_info);
    std::memset(&bbx_cfg_info_last, 0, sizeof bbx_cfg_info_last);
    devicestatus.mParking = 0;
    devicestatus.mWiFiStatus = 0;
    devicestatus.mPendingModeSwitch = 0;
    devicestatus.mCameraBits = 1;
    devicestatus.mCloudConnected = 0;
    gOverTempFlag = 0;
    gUnderAuxFlag = 0;
    during_wakeup_event_record = 0;
    gFactoryMode = 0;
    mSDCardForamtFlag = 0;
    shutdownInProgress = 0;
    pre_wnd_id = 25;
    mkdir("/mnt/extsd", 0755);
    mkdir("/mnt/extsd/system", 0755);
    watchdog_control(16);
    SetWatchdogKick(1);
    box_record_clear(AXP_REG);
  }
  void TearDown() override { drain(); }
  void drain() {
    bbx(hub.q.device, MSG_TYPE_DEVICE_CTRL);
    bbx(hub.q.gui, MSG_TYPE_GUI_CTRL);
    hub_test::drain_capture(hub.q.capture);
    pm_ids();
  }
};

TEST_F(HubPower, RebootEndsWithTheShortPeriodAndNoKickAfterIt) {
  // The reboot request of the test port goes through the same phase.
  hub_dispatch(msg_of(MSG_ID_REBOOT_ONCE));
  EXPECT_EQ(ids(hub.q.device, MSG_TYPE_DEVICE_CTRL),
            std::vector<int>{MSG_ID_REBOOT_SYSTEM_PHASE_3});
  hub_dispatch(msg_of(MSG_ID_REBOOT_SYSTEM_PHASE_3));
  EXPECT_EQ(shutdownInProgress, 1);
  EXPECT_EQ(gBackLightCurrStatus, 0);
  expect_watchdog_expiry();
}

// Message 85 waits for the recording start it needs; when the recorder never answers the
// tick goes on with the power off, and 88 runs 89 itself after stopping the power manager.
TEST_F(HubPower, PowerOffWithoutRecordingStartGoesOnAfterItsTimeOut) {
  hub.recordRun = 0;
  pm_run_flag = 1;
  hub_dispatch(msg_of(MSG_ID_POWER_OFF_MODE));
  EXPECT_EQ(hubRec.powerOffAfterRecord, 1);
  EXPECT_EQ(ids(hub.q.gui, MSG_TYPE_GUI_CTRL), std::vector<int>{53});
  for (int i = 0; i < HUB_POWEROFF_RECORD_WAIT_S - 1; ++i) hub_power_tick();
  EXPECT_TRUE(ids(hub.q.device, MSG_TYPE_DEVICE_CTRL).empty());
  hub_power_tick();
  EXPECT_EQ(pm_ids(), std::vector<int>{2});
  EXPECT_EQ(ids(hub.q.device, MSG_TYPE_DEVICE_CTRL),
            std::vector<int>{MSG_ID_SHUTDOWN_SYSTEM_PHASE_1});
  EXPECT_EQ(hub.SetupStatusFlag, 1);
  hub_dispatch(msg_of(MSG_ID_SHUTDOWN_SYSTEM_PHASE_1));
  EXPECT_EQ(pm_run_flag, 0);
  // recordRun was cleared, so the recording is stopped first.
  EXPECT_EQ(hub_test::drain_capture(hub.q.capture), std::vector<int>{610});
  expect_watchdog_expiry();
}

TEST_F(HubPower, RecordingStartDuringTheWaitEndsTheWait) {
  hub.recordRun = 0;
  hub_dispatch(msg_of(MSG_ID_POWER_OFF_MODE));
  hub_dispatch(msg_of(MSG_ID_RECORD_START_DONE));
  EXPECT_EQ(ids(hub.q.device, MSG_TYPE_DEVICE_CTRL),
            std::vector<int>{MSG_ID_SHUTDOWN_SYSTEM_PHASE_1});
  for (int i = 0; i < HUB_POWEROFF_RECORD_WAIT_S + 2; ++i) hub_power_tick();
  EXPECT_TRUE(ids(hub.q.device, MSG_TYPE_DEVICE_CTRL).empty());
}

// Requests queued behind a power off, a power cut or a reboot start nothing: after the
// chain's stop command the recorder hears nothing else (a file opened now would be left
// unfinished by the power loss).
TEST_F(HubPower, RequestsBehindAChainStartNoRecording) {
  struct Road {
    const char* name;
    int msg_id, param4;
    std::vector<int> commands;  // what the chain itself sends the recorder
  } roads[] = {
      {"power off", MSG_ID_POWER_OFF_MODE, 0, {610}},
      {"low voltage", MSG_ID_POWER_OFF_MODE, 3, {610}},
      {"power cut", MSG_ID_SWITCH_POWER_OFF_MODE, 0, {610}},
      {"reboot", MSG_ID_REBOOT_ONCE, 0, {}},
  };
  const int behind[] = {MSG_ID_REC_START, MSG_ID_MANUAL_EVENT, MSG_ID_IMPACT_EVENT,
                        MSG_ID_RECORD_SWITCH_PARKING_MODE, MSG_ID_PARKING_TO_DRIVING,
                        MSG_ID_DRIVING_TO_PARKING};
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    SetUp();
    hub.recordRun = 1;
    devicestatus.mRecording = 1;
    g_event_type = 0;
    BBX_MSG m{};
    m.mtype = MSG_TYPE_DEVICE_CTRL;
    m.usrData = msg_of(r.msg_id);
    m.usrData.param4 = r.param4;
    ASSERT_EQ(msg_queue_send(hub.q.device, &m, sizeof m.usrData), 0);
    for (int id : behind) ASSERT_GE(Send_Msg_To_DeviceCtrl(hub.q.device, id, 0, 0, 0), 0);
    while (hub_pass()) {
    }
    EXPECT_EQ(hub_test::drain_capture(hub.q.capture), r.commands);
    expect_watchdog_expiry();
  }
}

// A full inbox cannot lose a chain step: after a second of retries it runs at once.
TEST_F(HubPower, ChainStepOnAFullQueueRunsAtOnce) {
  while (Send_Msg_To_DeviceCtrl(hub.q.device, 999, 0, 0, 0) >= 0) {
  }
  hub_power_chain(MSG_ID_REBOOT_SYSTEM_PHASE_3);
  EXPECT_EQ(shutdownInProgress, 1);
  expect_watchdog_expiry();
}

// No parking recording: the card's settings file holds the parking time (digest checked by
// the load) before the power off starts.
TEST_F(HubPower, ParkingWithoutParkingRecordingStoresTheTimeAndPowersOff) {
  bbx_cfg_info.mLowVoltage = 5;
  bbx_cfg_info_last.mLowVoltage = 5;
  hub.recordRun = 1;
  std::remove(SETTING_CARD_PATH);
  const long before = long(time(nullptr));
  hub_dispatch(msg_of(MSG_ID_DRIVING_TO_PARKING));
  const long after = long(time(nullptr));
  const long stamped = card_parking_time();
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  EXPECT_EQ(hubRec.parkingTransition, 2);
  EXPECT_EQ(ids(hub.q.device, MSG_TYPE_DEVICE_CTRL), std::vector<int>{MSG_ID_POWER_OFF_MODE});
  EXPECT_EQ(devicestatus.mParking, 0);
}

TEST_F(HubPower, ParkingFromTheLiveViewOpensTheParkingWindow) {
  std::remove(SETTING_CARD_PATH);
  long before = long(time(nullptr));
  hub_dispatch(msg_of(MSG_ID_DRIVING_TO_PARKING));
  long after = long(time(nullptr));
  EXPECT_EQ(ids(hub.q.gui, MSG_TYPE_GUI_CTRL), std::vector<int>{47});
  EXPECT_EQ(pm_ids(), std::vector<int>{MSG_ID_POWER_PARKING_MODE_DONE});
  EXPECT_EQ(devicestatus.mParking, 1);
  EXPECT_EQ(pre_wnd_id, 47);
  EXPECT_EQ(hubRec.parkingTransition, 2);
  const long stamped = card_parking_time();
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);

  // Back to driving: the power manager hears 15, the resume time is committed.
  before = long(time(nullptr));
  hub_dispatch(msg_of(MSG_ID_PARKING_TO_DRIVING));
  after = long(time(nullptr));
  EXPECT_EQ(devicestatus.mParking, 0);
  EXPECT_EQ(pm_ids(), std::vector<int>{MSG_ID_POWER_DRIVING_MODE_DONE});
  EXPECT_GE(long(bbx_cfg_info.Environment_cfg.mDriveResumeTime), before);
  EXPECT_LE(long(bbx_cfg_info.Environment_cfg.mDriveResumeTime), after);
}

TEST_F(HubPower, ParkingAndDrivingRequestsWaitForTheAppSessionAndTheAngleCheck) {
  devicestatus.mWiFiStatus = 12;
  hub_dispatch(msg_of(MSG_ID_DRIVING_TO_PARKING));
  EXPECT_EQ(devicestatus.mPendingModeSwitch, 1);
  EXPECT_EQ(devicestatus.mParking, 0);
  devicestatus.mWiFiStatus = 0;
  devicestatus.mPendingModeSwitch = 0;

  hubTick.angleCheckRun = 1;
  hub_dispatch(msg_of(MSG_ID_DRIVING_TO_PARKING));
  EXPECT_EQ(hubTick.accOffDuringCheck, 1);
  EXPECT_EQ(pm_ids(), std::vector<int>{MSG_ID_POWER_PARKING_MODE_DONE});
  hub_dispatch(msg_of(MSG_ID_PARKING_TO_DRIVING));  // ignored during the check
  EXPECT_TRUE(pm_ids().empty());
  // The check ending with the ACC off during it reboots.
  BBX_MSG_DATA end = msg_of(MSG_ID_ANGLE_CHECK);
  hub_dispatch(end);
  EXPECT_EQ(ids(hub.q.device, MSG_TYPE_DEVICE_CTRL),
            std::vector<int>{MSG_ID_REBOOT_SYSTEM_PHASE_3});
  EXPECT_EQ(hubTick.angleCheckRun, 0);
}

TEST_F(HubPower, AppResetOtherThanFourOnlyAnswersCode77) {
  BBX_MSG_DATA m = msg_of(MSG_ID_APP_REQUEST_RESET);
  m.app.action = 3;
  hub_dispatch(m);
  EXPECT_EQ(ids(hub.q.gui, MSG_TYPE_GUI_CTRL), std::vector<int>{77});
  EXPECT_TRUE(ids(hub.q.device, MSG_TYPE_DEVICE_CTRL).empty());
  EXPECT_TRUE(pm_ids().empty());
  EXPECT_EQ(mSDCardForamtFlag, 0);
}

// A format that fails (the box has no card tools installed) stays marked in the flash copy
// through the settings reset that follows, and the device still reboots.
TEST_F(HubPower, AppResetWhoseFormatFailsKeepsTheFormatFlag) {
  BBX_MSG_DATA m = msg_of(MSG_ID_APP_REQUEST_RESET);
  m.app.action = 4;
  hub_dispatch(m);
  BBX_CONFIG_INFO stored{};
  ASSERT_GT(LoadSetting(SETTING_FLASH_PATH, &stored), 0);
  EXPECT_EQ(stored.mFormatFlag, 1);
  EXPECT_EQ(mSDCardForamtFlag, 1);
  EXPECT_EQ(ids(hub.q.device, MSG_TYPE_DEVICE_CTRL), std::vector<int>{MSG_ID_REBOOT_SYSTEM_PHASE_3});
}

// In the setup window the key first asks; the second press powers off through 89.
TEST_F(HubPower, PowerKeyInTheSetupWindowAsksFirst) {
  hub.SetupStatusFlag = 1;
  pre_wnd_id = 14;
  hub_dispatch(msg_of(MSG_ID_SWITCH_POWER_OFF_MODE));
  EXPECT_EQ(ids(hub.q.gui, MSG_TYPE_GUI_CTRL), std::vector<int>{73});
  EXPECT_TRUE(ids(hub.q.device, MSG_TYPE_DEVICE_CTRL).empty());
  hub_dispatch(msg_of(MSG_ID_SWITCH_POWER_OFF_MODE));
  auto next = bbx(hub.q.device, MSG_TYPE_DEVICE_CTRL);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].msg_id, MSG_ID_SHUTDOWN_SYSTEM_PHASE_2);
  EXPECT_EQ(next[0].param1, 1);
  EXPECT_EQ(hub_test::drain_capture(hub.q.capture), std::vector<int>{610});
}

TEST_F(HubPower, NoticesReachThePowerManagerOnlyWhileParking) {
  gOverTempFlag = 1;
  gUnderAuxFlag = 1;
  hub_dispatch(msg_of(MSG_ID_OVERTEMP_NOTICE));
  hub_dispatch(msg_of(MSG_ID_UNDERAUX_NOTICE));
  EXPECT_TRUE(pm_ids().empty());
  devicestatus.mParking = 1;
  hub_dispatch(msg_of(MSG_ID_OVERTEMP_NOTICE));
  hub_dispatch(msg_of(MSG_ID_UNDERAUX_NOTICE));
  hub_dispatch(msg_of(MSG_ID_PM_NOTICE2));
  EXPECT_EQ(pm_ids(), (std::vector<int>{12, 13, 10}));
}

// The battery pack's record and the measured supply go to the recorder in the configuration.
TEST_F(HubPower, RecorderConfigurationCarriesSupplyAndPackCharge) {
  gGPADC = 1234;
  BatteryRecord r{};
  r.state = 1;
  r.charge = 5;
  r.refreshing = 1;
  r.valid = 1;
  SetAuxGuiInfo(r);
  CapConfig c{};
  MakeCapConfig(&c);
  EXPECT_EQ(c.supply_volts, 12);
  EXPECT_EQ(c.supply_centivolts, 34);
  EXPECT_EQ(c.aux_level, 5);
  SetAuxGuiInfo(BatteryRecord{});
  MakeCapConfig(&c);
  EXPECT_EQ(c.aux_level, 0xFF);
}

// Every tenth parking tick a low pack switches to the low-power mode once.
TEST_F(HubPower, LowPackWhileParkingAsksForLowPowerOnce) {
  devicestatus.mParking = 1;
  bbx_cfg_info.mParkingMode = 2;
  BatteryRecord r{};
  r.charge = 19;
  r.refreshing = 1;
  r.valid = 1;
  SetAuxGuiInfo(r);
  hub.aliveRebootSent = 1;  // no alive peer here
  for (int i = 0; i < 22; ++i) hub_tick();
  EXPECT_EQ(gUnderAuxFlag, 1);
  int notices = 0;
  for (int id : ids(hub.q.device, MSG_TYPE_DEVICE_CTRL)) notices += id == MSG_ID_UNDERAUX_NOTICE;
  EXPECT_EQ(notices, 1);
  SetAuxGuiInfo(BatteryRecord{});
}

}  // namespace

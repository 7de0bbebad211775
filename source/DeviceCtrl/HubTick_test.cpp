// The hub's tick (message 87) over the box's queues: the steps run in their order, the stop
// rules end a tick, the alive supervision requests the reboot once, the parking GPS saving
// switches the receiver by its script.
#include "DeviceCtrl/HubTick.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "AudioCtrl/AudioCtrl.h"
#include "DeviceCtrl/CapConfig.h"
#include "DeviceCtrl/DevHelpers.h"
#include "DeviceCtrl/DeviceCtrl.h"
#include "DeviceCtrl/hub_cloud_link.h"
#include "DeviceCtrl/hub_state.h"
#include "DiskUtil/DiskUtil.h"
#include "Gui/Dialog.h"
#include "Wifi/WebDevCtrl.h"
#include "Gps/gps.h"
#include "Msg/msg_ids.h"
#include "DeviceCtrl/hub_test_util.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Msg/msg_send.h"
#include "Power/BatteryLine.h"
#include "Power/PowerManager.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"
#include "boxlib.h"
#include "device/platform_mount.h"

namespace {

std::vector<int> drain_ids(int qid, long mtype) {
  std::vector<int> out;
  BBX_MSG m;
  while (msg_queue_receive(qid, &m, sizeof m.usrData, mtype) >= 0) out.push_back(m.usrData.msg_id);
  return out;
}

std::vector<int> drain_prompts(int qid) {
  std::vector<int> out;
  AUDIO_MSG m;
  while (msg_queue_receive(qid, &m, sizeof m.usrData, MSG_TYPE_AUDIO_CTRL) >= 0)
    out.push_back(m.usrData.msg_id);
  return out;
}

using hub_test::drain_capture;
using hub_test::msg_of;

// The hub's state as after start-up; the voice player holds its requests on queue 1002
// (dozing), so the test reads the prompts the tick asked for.
class HubTick : public testing::Test {
 protected:
  void SetUp() override {
    hub = HubState{};
    hubTick = HubTickState{};
    hub.q.device = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
    hub.q.gui = msg_queue_open(MSG_KEY_GUI_CTRL, "test");
    hub.q.capture = msg_queue_open(MSG_KEY_CAPTURE, "test");
    hub.q.power = msg_queue_open(MSG_KEY_POWER_MANAGER, "test");
    audio_q_ = msg_queue_open(MSG_KEY_AUDIO_CTRL, "test");
    std::memset(&bbx_cfg_info, 0, sizeof bbx_cfg_info);
    std::memset(&bbx_cfg_info_last, 0, sizeof bbx_cfg_info_last);
    bbx_cfg_info_last.Environment_cfg.m_Volume = 2;
    bbx_cfg_info_last.mBrightMode = 1;  // LED brightness left alone
    devicestatus.mParking = 0;
    devicestatus.mCameraBits = 3;
    pre_wnd_id = 0;
    disable_timer = 1;
    gBackLightCurrStatus = 1;
    bbx_doze_mode = 1;
    ASSERT_EQ(StartAudioCtrl(), 0);
    drain();
  }
  void TearDown() override {
    StopAudioCtrl();
    bbx_doze_mode = 0;
  }
  void drain() {
    device_ = drain_ids(hub.q.device, MSG_TYPE_DEVICE_CTRL);
    gui_ = drain_ids(hub.q.gui, MSG_TYPE_GUI_CTRL);
    capture_ = drain_capture(hub.q.capture);
    prompts_ = drain_prompts(audio_q_);
  }
  void tick() { hub_dispatch(msg_of(MSG_ID_TICK)); }

  int audio_q_ = -1;
  std::vector<int> device_, gui_, capture_, prompts_;
};

TEST_F(HubTick, StepsRunInTheirOrder) {
  hubTick.menuCloseTimer = 1;      // step 4: code 76 at its 11th tick
  hubTick.menuCloseCount = 10;
  hubTick.code71Timer = 1;         // step 6: code 71 every third tick
  hubTick.code71Count = 2;
  hubTick.code54Ticks = 30;        // step 13: code 54 31 ticks after message 123
  hubTick.setupTimerOn = 1;        // step 18: code 52 past 58 ticks
  hubTick.setup_off_timer = 59;
  hubTick.code46Active = 1;        // step 19: code 46 every tick
  tick();
  drain();
  EXPECT_EQ(gui_, (std::vector<int>{76, 71, 54, 52, 46}));
  tick();
  drain();
  EXPECT_EQ(gui_, (std::vector<int>{46}));
}

struct AliveRow {
  const char* name;
  int parking;
  int setup;
  int self_msg;
  std::vector<int> capture;
  std::vector<int> prompts;
};

TEST_F(HubTick, AliveSilenceRequestsTheRebootOnce) {
  const AliveRow rows[] = {
      {"normal", 0, 0, MSG_ID_REBOOT_SYSTEM_PHASE_3, {610}, {1659}},
      {"setup", 0, 1, MSG_ID_REBOOT_SYSTEM_PHASE_3, {}, {}},
      {"parking: power off", 1, 0, MSG_ID_SHUTDOWN_SYSTEM_PHASE_1, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    hub.aliveCount = 0;
    hub.aliveRebootSent = 0;
    hub.SetupStatusFlag = row.setup;
    devicestatus.mParking = uint8_t(row.parking);
    hubTick.code46Active = 1;  // shows whether the rest of the tick ran
    for (int i = 0; i < 15; ++i) tick();
    hub_dispatch(msg_of(MSG_ID_ALIVE));  // the alive signal restarts the count
    for (int i = 0; i < 20; ++i) tick();
    drain();
    EXPECT_EQ(device_, std::vector<int>{});
    tick();  // the 21st silent tick
    drain();
    EXPECT_EQ(device_, std::vector<int>{row.self_msg});
    EXPECT_EQ(capture_, row.capture);
    EXPECT_EQ(prompts_, row.prompts);
    // In parking the tick stops after the request; otherwise it goes on.
    EXPECT_EQ(gui_, row.parking ? std::vector<int>{} : std::vector<int>{46});
    for (int i = 0; i < 30; ++i) tick();
    drain();
    EXPECT_EQ(device_, std::vector<int>{}) << "requested once only";
  }
}

TEST_F(HubTick, ParkingSwitchesTheGpsOffAndOn) {
  devicestatus.mParking = 1;
  box_calls_clear();
  auto run = [&](int ticks) {
    for (int i = 0; i < ticks; ++i) {
      hub.aliveCount = 0;
      tick();
    }
    auto lines = box_call_lines_read("gps_onoff.sh");
    box_calls_clear();
    return lines;
  };
  hubTick.parkingSeconds = 590;
  EXPECT_EQ(run(9), std::vector<std::string>{});
  EXPECT_EQ(run(1), std::vector<std::string>{"0"});  // 600 s after parking began
  hubTick.parkingSeconds = 2990;
  EXPECT_EQ(run(9), std::vector<std::string>{});
  gpsSampleStatusSet(0);
  EXPECT_EQ(run(1), std::vector<std::string>{"1"});  // 3,600 s
  EXPECT_EQ(gGpsData.status, 1);
  hubTick.parkingSeconds = 590;
  EXPECT_EQ(run(10), std::vector<std::string>{"0"});  // 4,200 s
}

// The driving-time alert's switches other than the drive-safety mode come from the working
// record: a change the user made is obeyed before it is committed.
TEST_F(HubTick, DrivingTimeAlertFollowsTheWorkingRecord) {
  pre_wnd_id = 25;
  bbx_cfg_info.m_Select_Adas = 2;
  bbx_cfg_info.mDawAlert = 0;
  bbx_cfg_info.mAdasSpeaker = 0;
  bbx_cfg_info_last.mDawAlert = 1;
  bbx_cfg_info_last.mAdasSpeaker = 1;
  hubTick.driveSeconds = 7200;
  tick();
  drain();
  EXPECT_EQ(prompts_, std::vector<int>{1787});
  EXPECT_EQ(gui_, std::vector<int>{42});

  bbx_cfg_info_last.mAdasSpeaker = 0;  // silent: the window only
  hubTick.driveSeconds = 14400;
  tick();
  drain();
  EXPECT_EQ(prompts_, std::vector<int>{});
  EXPECT_EQ(gui_, std::vector<int>{42});

  bbx_cfg_info_last.mDawAlert = 0;  // off: the count restarts
  tick();
  EXPECT_EQ(hubTick.driveSeconds, 0);
  EXPECT_EQ(hubTick.driveStage, 0);
}

// The tick's counted limits, each on its boundary: "19 or less" sets the low-battery flag,
// the dialog closes once its count exceeds the timeout, the driving alert comes after more
// than 7,200 seconds.
TEST_F(HubTick, LimitsSitOnTheirBoundaries) {
  // Step 10, in parking on the tenth tick of the check.
  devicestatus.mParking = 1;
  bbx_cfg_info.mParkingMode = 1;
  during_wakeup_event_record = 0;
  for (int charge : {20, 19}) {
    SCOPED_TRACE(charge);
    BatteryRecord r{};
    r.refreshing = 1;
    r.valid = 1;
    r.charge = uint8_t(charge);
    SetAuxGuiInfo(r);
    gUnderAuxFlag = 0;
    hubTick.interval_Auxcheck = 10;
    hub.aliveCount = 0;
    tick();
    drain();
    EXPECT_EQ(gUnderAuxFlag, charge == 19 ? 1 : 0);
    EXPECT_EQ(capture_, charge == 19 ? std::vector<int>{620} : std::vector<int>{});
  }
  SetAuxGuiInfo(BatteryRecord{});
  gUnderAuxFlag = 0;
  devicestatus.mParking = 0;

  // Step 13: message 108 with a timeout (param4) of 3.
  hubTick.dlgTicks = 0;
  hubTick.dlgParam[0] = 1;
  hubTick.dlgParam[1] = 2;
  hubTick.dlgParam[2] = 3;
  hubTick.dlgParam[3] = 5;
  for (int i = 0; i < 3; ++i) tick();
  drain();
  EXPECT_EQ(gui_, std::vector<int>{});
  tick();
  drain();
  EXPECT_EQ(gui_, std::vector<int>{48});

  // Step 15: the live view with the alert on (drive-safety mode 0).
  pre_wnd_id = 25;
  bbx_cfg_info.m_Select_Adas = 0;
  bbx_cfg_info_last.mAdasSpeaker = 1;
  hubTick.driveSeconds = 7199;  // the 7,200th counted tick comes next
  hubTick.driveStage = 0;
  tick();
  drain();
  EXPECT_EQ(gui_, std::vector<int>{});
  EXPECT_EQ(prompts_, std::vector<int>{});
  tick();
  drain();
  EXPECT_EQ(gui_, std::vector<int>{42});
  EXPECT_EQ(prompts_, std::vector<int>{1787});
}

// The card left the slot (the box's card has no partition 1): in parking the device powers
// off and the tick stops; in a setup it reboots; otherwise the live view comes back with the
// display lit and the card notice. The check runs once until it is enabled again.
TEST_F(HubTick, CardRemovalByState) {
  struct Row {
    const char* name;
    int parking, setup, wnd, timedOut;
    std::vector<int> device, gui, prompts;
  };
  const Row rows[] = {
      {"parking", 1, 0, 25, 0, {MSG_ID_SHUTDOWN_SYSTEM_PHASE_1}, {}, {}},
      {"setup", 0, 1, 18, 0, {MSG_ID_REBOOT_SYSTEM_PHASE_3}, {46}, {1659}},
      {"parking summary", 0, 0, 24, 0, {}, {28, 25, 69, 46}, {}},
      {"live view, timed out", 0, 0, 25, 1, {}, {69, 46}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    hub.aliveCount = 0;
    hubTick.presenceCheck = 1;
    hubTick.code46Active = 1;  // shows whether the rest of the tick ran
    hubTick.screenTimedOut = r.timedOut;
    gBackLightCurrStatus = r.timedOut ? 0 : 1;
    devicestatus.mParking = uint8_t(r.parking);
    hub.SetupStatusFlag = r.setup;
    pre_wnd_id = r.wnd;
    tick();
    drain();
    EXPECT_EQ(device_, r.device);
    EXPECT_EQ(gui_, r.gui);
    EXPECT_EQ(prompts_, r.prompts);
    EXPECT_EQ(hubTick.presenceCheck, 0);
    EXPECT_EQ(gBackLightCurrStatus, 1);
    tick();
    drain();
    EXPECT_TRUE(device_.empty()) << "checked once until enabled again";
  }
}

// A card still in its slot whose volume answers every call with an I/O error (the file
// system latched it) is handled as a card that left, whether or not the presence checks are
// on: in parking the device powers off, in a setup it reboots, otherwise the live view shows
// the card notice (its dialog stops the recording and restarts the device). One failing
// probe is not enough; a handled failure is not handled again.
TEST_F(HubTick, CardWhoseVolumeFailsIsHandledAsRemoved) {
  struct Partitions {
    std::string saved;
    Partitions() {
      std::ifstream in("/proc/partitions");
      saved.assign(std::istreambuf_iterator<char>(in), {});
      std::ofstream("/proc/partitions") << "major minor  #blocks  name\n\n 179 0 7774208 mmcblk0\n"
                                           " 179 1 4096000 mmcblk0p1\n 179 2 3678208 mmcblk0p2\n";
    }
    ~Partitions() {
      std::ofstream("/proc/partitions") << saved;
      diskutil_statfs = platform_statfs;
    }
  } card;
  static int probe_errno;
  diskutil_statfs = [](const char*, struct statfs*) {
    if (probe_errno == 0) return 0;
    errno = probe_errno;
    return -1;
  };
  struct Row {
    const char* name;
    int parking, setup, wnd, presence, err;
    std::vector<int> device, gui, prompts;
  };
  const Row rows[] = {
      {"parking", 1, 0, 25, 0, EIO, {MSG_ID_SHUTDOWN_SYSTEM_PHASE_1}, {46}, {}},
      {"setup", 0, 1, 18, 1, EIO, {MSG_ID_REBOOT_SYSTEM_PHASE_3}, {46, 46}, {1659}},
      {"live view", 0, 0, 25, 0, EIO, {}, {46, 69, 46}, {}},
      {"host gone", 0, 0, 25, 0, ENOTCONN, {}, {46, 69, 46}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    hubTick = HubTickState{};
    hub.aliveCount = 0;
    hubTick.presenceCheck = r.presence;
    hubTick.code46Active = 1;  // shows whether the rest of the tick ran
    devicestatus.mParking = uint8_t(r.parking);
    hub.SetupStatusFlag = r.setup;
    pre_wnd_id = r.wnd;
    probe_errno = r.err;
    tick();  // one failing probe
    tick();  // the second in a row acts
    drain();
    EXPECT_EQ(device_, r.device);
    EXPECT_EQ(gui_, r.gui);
    EXPECT_EQ(prompts_, r.prompts);
    for (int i = 0; i < 3; ++i) tick();
    drain();
    EXPECT_TRUE(device_.empty()) << "handled once";
    EXPECT_EQ(std::count(gui_.begin(), gui_.end(), 69), 0) << "handled once";
  }
  // A healthy volume, and a failure that does not last, change nothing.
  hubTick = HubTickState{};
  hub.aliveCount = 0;
  hub.SetupStatusFlag = 0;
  devicestatus.mParking = 0;
  pre_wnd_id = 25;
  for (int err : {0, EIO, 0, EIO, 0, EACCES, EACCES}) {
    probe_errno = err;
    tick();
  }
  drain();
  EXPECT_TRUE(device_.empty());
  EXPECT_TRUE(gui_.empty());
  EXPECT_TRUE(prompts_.empty());
}

// Holding the touch screen for six ticks in the live view opens the calibration window and
// stops recording for it.
TEST_F(HubTick, TouchHeldSixTicksOpensCalibration) {
  pre_wnd_id = 25;
  hub.recordRun = 1;
  hub_dispatch([] {
    BBX_MSG_DATA m = msg_of(MSG_ID_TOUCH_HOLD);
    m.param1 = 1;
    return m;
  }());
  for (int i = 0; i < 5; ++i) tick();
  drain();
  EXPECT_TRUE(gui_.empty());
  tick();
  drain();
  EXPECT_EQ(gui_, (std::vector<int>{28, 17}));
  EXPECT_EQ(capture_, std::vector<int>{610});
  EXPECT_EQ(hub.SetupStatusFlag, 1);
  EXPECT_EQ(hub.recordRun, 0);
  EXPECT_EQ(hubTick.isTouchPressed, 0);
}

// The rear camera's probe acts on the third mismatch in a row, once: the re-detection mark
// stops it until the hub has handled the change. The delay after a recorder start and the
// power manager's switch hold it off.
TEST_F(HubTick, RearCameraGoneOnTheThirdMismatchingProbe) {
  std::remove("/dev/tp2863_ioctl0");  // no decoder: the probe sees the front camera only
  devicestatus.mCameraBits = 3;
  hub.recordRun = 1;
  SetRearCamReboot(0);
  set_rear_check_onoff(1);  // also starts the two-tick delay
  auto probe_tick = [&] {
    hubTick.presenceCheck = 1;  // the card check of the same tick (no card here) clears it
    hub.aliveCount = 0;
    tick();
    drain();
    return device_;
  };
  EXPECT_TRUE(probe_tick().empty());
  EXPECT_TRUE(probe_tick().empty());
  EXPECT_EQ(hubTick.nRearCamCheckCount, 0) << "delayed: no probe yet";
  set_rear_check_onoff(0);
  rear_check_delay = 0;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(probe_tick().empty());
  EXPECT_EQ(hubTick.nRearCamCheckCount, 0) << "switched off by the power manager";
  set_rear_check_onoff(1);
  rear_check_delay = 0;
  EXPECT_TRUE(probe_tick().empty());
  EXPECT_TRUE(probe_tick().empty());
  EXPECT_EQ(probe_tick(), std::vector<int>{MSG_ID_CAM_DISCONNECT});
  EXPECT_EQ(capConfig.cam_bits, 1);
  EXPECT_EQ(GetRearCamReboot(), 1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(probe_tick().empty()) << "re-detection pending";
  SetRearCamReboot(0);
}

// The display's timers: the live view times out after 59 idle ticks (backlight off, or the
// watch view), never while Wi-Fi is active; a lit reason lasts three or four ticks; the
// backlight machine's step 3 turns the display off again after three ticks, and state 2 falls
// back to 1 after 600.
TEST_F(HubTick, DisplayTimersRunDownByTicks) {
  auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      hub.aliveCount = 0;
      hubTick.interval_tempcheck = 0;  // the temperature duty stays out (it runs programs)
      tick();
    }
    drain();
  };
  struct Row {
    const char* name;
    int mode, wifi;
    bool timesOut;
    std::vector<int> gui;
  };
  const Row rows[] = {{"mode 0: backlight off", 0, 0, true, {}},
                      {"mode 2: watch view", 2, 0, true, {28, 26}},
                      {"mode 1: never", 1, 0, false, {}},
                      {"Wi-Fi active: never", 0, WIFI_STATUS_RUNNING, false, {}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    hubTick = HubTickState{};
    pre_wnd_id = 25;
    gBackLightCurrStatus = 1;
    bbx_cfg_info_last.mLcdOffMode = uint8_t(r.mode);
    devicestatus.mWiFiStatus = uint8_t(r.wifi);
    ticks(59);
    EXPECT_EQ(hubTick.screenTimedOut, 0);
    ticks(1);
    EXPECT_EQ(hubTick.screenTimedOut, r.timesOut ? 1 : 0);
    EXPECT_EQ(gBackLightCurrStatus, r.timesOut && r.mode == 0 ? 0 : 1);
    EXPECT_EQ(gui_, r.gui);
  }
  devicestatus.mWiFiStatus = 0;
  bbx_cfg_info_last.mLcdOffMode = 1;  // the live-view timeout stays out of the rest

  // An event lit the timed-out display: off again once the reason has run out.
  hubTick = HubTickState{};
  hubTick.screenTimedOut = 1;
  bbx_cfg_info.mLcdOffMode = 0;
  hubTick.eventReason = 1;
  hubTick.brightReason = 1;
  gBackLightCurrStatus = 1;
  ticks(3);
  EXPECT_EQ(gBackLightCurrStatus, 1);
  ticks(1);
  EXPECT_EQ(hubTick.eventReason, 0);
  EXPECT_EQ(hubTick.brightReason, 0);
  EXPECT_EQ(gBackLightCurrStatus, 0);

  // The backlight machine.
  gBackLightCurrStatus = 1;
  hub.backlight = HubBacklight{};
  hub.backlight.step = 3;
  ticks(2);
  EXPECT_EQ(gBackLightCurrStatus, 1);
  ticks(1);
  EXPECT_EQ(gBackLightCurrStatus, 0);
  EXPECT_EQ(gLCDTempOff_flag, 1);
  EXPECT_EQ(hub.backlight.state, 3);
  EXPECT_EQ(hub.backlight.step, 0);
  hub.backlight = HubBacklight{};
  hub.backlight.state = 2;
  hub.backlight.count1 = 598;
  ticks(1);
  EXPECT_EQ(hub.backlight.state, 2);
  ticks(1);
  EXPECT_EQ(hub.backlight.state, 1);
  EXPECT_EQ(hub.backlight.count1, 0);
  gLCDTempOff_flag = 0;
  hub.backlight = HubBacklight{};
}

time_t fakeClock;

time_t utc(int mon, int day, int hour, int min, int sec) {
  tm t{};
  t.tm_year = 126;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return timegm(&t);
}

// Steps 24 and 25 on the hub's clock: the hour is announced exactly on the hour, once; parking,
// the alarm setting off or no GPS receiver reset it instead. The LED brightness follows the
// sunrise/sunset table while the brightness mode is automatic.
TEST_F(HubTick, HourlyAnnouncementAndLedBrightnessFollowTheClock) {
  hub_clock_now = [] { return fakeClock; };
  bbx_cfg_info_last.Environment_cfg.mTimeAlarm = 1;
  gpsSampleStatusSet(1);  // a receiver, no fix
  HourlyAnnounce(1);
  auto at = [&](time_t t) {
    fakeClock = t;
    hub.aliveCount = 0;
    hubTick.interval_tempcheck = 0;
    tick();
    drain();
    return prompts_;
  };
  EXPECT_EQ(at(utc(6, 1, 12, 59, 59)), std::vector<int>{});
  EXPECT_EQ(at(utc(6, 1, 13, 0, 0)), std::vector<int>{1775});
  EXPECT_EQ(at(utc(6, 1, 13, 0, 0)), std::vector<int>{}) << "once per hour";
  devicestatus.mParking = 1;
  EXPECT_EQ(at(utc(6, 1, 14, 0, 0)), std::vector<int>{});
  devicestatus.mParking = 0;
  EXPECT_EQ(at(utc(6, 1, 14, 0, 0)), std::vector<int>{1776}) << "the reset forgot the hour";
  bbx_cfg_info_last.Environment_cfg.mTimeAlarm = 0;
  EXPECT_EQ(at(utc(6, 1, 15, 0, 0)), std::vector<int>{});
  bbx_cfg_info_last.Environment_cfg.mTimeAlarm = 1;
  gpsSampleStatusSet(0);  // no receiver
  EXPECT_EQ(at(utc(6, 1, 16, 0, 0)), std::vector<int>{});
  gpsSampleStatusSet(1);

  bbx_cfg_info_last.mBrightMode = 0;
  hubTick.gLCDControl_by_GPS = 0;
  at(utc(6, 1, 13, 30, 0));
  EXPECT_EQ(GetLedBright(), 2) << "day level";
  at(utc(6, 1, 23, 30, 0));
  EXPECT_EQ(GetLedBright(), 0) << "night level";
  hubTick.gLCDControl_by_GPS = 11;  // the GPS count's night step overrides the table
  at(utc(6, 1, 13, 30, 0));
  EXPECT_EQ(GetLedBright(), 0);
  hub_clock_now = [] { return time(nullptr); };
}

int keepAliveStops = 0;

// The temperature duty's Wi-Fi rule: a hot core switches a running Wi-Fi off (with the notice
// dialog and the app keep-alive monitor stopped) or an app session off; once the core cooled
// and the module probe is ready, Wi-Fi comes back on with the app's recording request set.
TEST_F(HubTick, HotCoreSwitchesWifiOffAndCoolCoreBackOn) {
  std::remove("/tmp/temp_z0");  // the check reads nothing: only the rule acts
  hubCloudLink.stopAppKeepAlive = [] { ++keepAliveStops; };
  WifiCheckState = 3;
  auto temp_tick = [&] {
    hubTick.interval_tempcheck = 10;
    hub.aliveCount = 0;
    tick();
  };
  auto set_core = [](int celsius) {
    for (int i = 0; i < 6; ++i) coretemp_feed(celsius);
  };
  struct Row {
    const char* name;
    int core;
    uint8_t wifi;
    uint8_t wifi_after;
    bool dialog;
    int stops;
    bool heat;
  };
  const Row rows[] = {
      {"running, hot", 120, WIFI_STATUS_RUNNING, WIFI_STATUS_OFF_REQUEST, true, 1, true},
      {"app session, hot", 120, WIFI_STATUS_APP_CONNECTED, WIFI_STATUS_OFF_REQUEST, false, 0, true},
      {"starting, hot", 120, WIFI_STATUS_AP_START, WIFI_STATUS_AP_START, false, 0, false},
      {"running, cool", 60, WIFI_STATUS_RUNNING, WIFI_STATUS_RUNNING, false, 0, false},
  };
  std::string led_before = box_record_read("/sys/class/leds_et6326_control/led0_onoff");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetDlgState();
    keepAliveStops = 0;
    hubTick.wifiOffForHeat = 0;
    set_core(row.core);
    devicestatus.mWiFiStatus = row.wifi;
    temp_tick();
    EXPECT_EQ(devicestatus.mWiFiStatus, row.wifi_after);
    const DlgPair dlg = GetCurrentDlg();
    EXPECT_EQ(dlg.dlg_type, row.dialog ? 12 : -1);
    EXPECT_EQ(dlg.popup_type, row.dialog ? 4 : -1);
    EXPECT_EQ(keepAliveStops, row.stops);
    EXPECT_EQ(hubTick.wifiOffForHeat, row.heat ? 1 : 0);
    // The LED sign comes with the first switch-off only.
    const std::string led = box_record_read("/sys/class/leds_et6326_control/led0_onoff");
    EXPECT_EQ(led != led_before, row.name == rows[0].name);
    led_before = led;
  }

  // Off for heat and idle: back on only when both the probe is ready and the core is cool.
  ResetDlgState();
  hubTick.wifiOffForHeat = 1;
  devicestatus.mWiFiStatus = WIFI_STATUS_IDLE;
  devicestatus.mAppRecStopDriving = 0;
  set_core(120);
  temp_tick();
  EXPECT_EQ(devicestatus.mWiFiStatus, WIFI_STATUS_IDLE) << "still hot";
  set_core(60);
  WifiCheckState = 1;
  temp_tick();
  EXPECT_EQ(devicestatus.mWiFiStatus, WIFI_STATUS_IDLE) << "module probe not ready";
  WifiCheckState = 3;
  temp_tick();
  EXPECT_EQ(devicestatus.mWiFiStatus, WIFI_STATUS_POWER_ON);
  EXPECT_EQ(devicestatus.mAppRecStopDriving, 1);
  EXPECT_EQ(hubTick.wifiOffForHeat, 0);
  devicestatus.mWiFiStatus = WIFI_STATUS_IDLE;
  hubCloudLink.stopAppKeepAlive = nullptr;
  coretemp_reset();
}

// A burst of ticks on queue 1000 through the hub's own loop: one tick per pass, in order,
// and the reboot request once, on the 21st.
TEST(HubTickLoop, BurstThroughTheHubLoop) {
  mkdir("/mnt/extsd", 0755);
  bbx_doze_mode = 0;
  hub = HubState{};
  hubTick = HubTickState{};
  hubTick.code46Active = 1;
  devicestatus.mParking = 0;
  pre_wnd_id = 0;  // every tick that runs to its end sends code 46
  const int dev = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
  const int gui = msg_queue_open(MSG_KEY_GUI_CTRL, "test");
  const int cap = msg_queue_open(MSG_KEY_CAPTURE, "test");
  StartDeviceCtrl();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the hub's start is done
  drain_ids(gui, MSG_TYPE_GUI_CTRL);
  drain_capture(cap);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Send_Msg_To_DeviceCtrl(dev, MSG_ID_TICK, 0, 0, 0), 0);
  for (int i = 0; i < 3000 && msg_queue_waiting(dev) != 0; ++i)  // a loaded machine is slow
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(msg_queue_waiting(dev), 0);
  EXPECT_EQ(drain_ids(gui, MSG_TYPE_GUI_CTRL), std::vector<int>(30, 46));
  EXPECT_EQ(drain_capture(cap), std::vector<int>{610});
}

}  // namespace

// The Wi-Fi state machine stepped tick by tick: its shell commands, sleeps and module probes go
// to a fake link, its window codes and recorder requests to the box's real queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Status/status.h"
#include "Wifi/WebDevCtrl.h"

namespace {

struct Fake {
  std::vector<std::string> cmds;
  long long slept_us = 0;
  std::set<std::string> entries;
  int usb = 0;
  std::deque<int> power;  // results of PowerCycleWifiModule, then 0
  int start = 1, station = 1, ble = 1;
  std::string linked = "0";
  void (*during)() = nullptr;  // runs inside the state's work, as another thread would
};
Fake fk;

void run_during() {
  if (fk.during) fk.during();
}

WifiLink fake_link() {
  WifiLink k = wifiLinkDefaults();
  k.shell = [](const char* c) {
    fk.cmds.emplace_back(c);
    return 0;
  };
  k.sleepUs = [](long us) { fk.slept_us += us; };
  k.exists = [](const char* p) { return fk.entries.count(p) > 0; };
  k.readFile = [](const char*, char* buf, int n) {
    const int len = std::min<int>(static_cast<int>(fk.linked.size()), n - 1);
    std::memcpy(buf, fk.linked.data(), static_cast<size_t>(len));
    buf[len] = 0;
    return len;
  };
  k.scanUsb = [] { return fk.usb; };
  k.powerCycle = [] {
    run_during();
    if (fk.power.empty()) return 0;
    const int r = fk.power.front();
    fk.power.pop_front();
    return r;
  };
  k.wifiStart = [] {
    run_during();
    return fk.start;
  };
  k.startStation = [] {
    run_during();
    return fk.station;
  };
  k.startBle = [] {
    run_during();
    return fk.ble;
  };
  return k;
}

std::vector<int> drain(key_t key, long mtype, bool gui) {
  const int q = msg_queue_open(key, "test");
  std::vector<int> out;
  if (gui) {
    BBX_MSG m;
    while (msg_queue_receive(q, &m, sizeof m.usrData, mtype) >= 0)
      out.push_back(m.usrData.msg_id == 62 ? m.usrData.param1 : -m.usrData.msg_id);
  } else {
    CAPTURE_MSG m;
    while (msg_queue_receive(q, &m, sizeof m.usrData, mtype) >= 0) out.push_back(m.usrData.msg_id);
  }
  return out;
}
std::vector<int> gui_codes() { return drain(MSG_KEY_GUI_CTRL, MSG_TYPE_GUI_CTRL, true); }
std::vector<int> capture_ids() { return drain(MSG_KEY_CAPTURE, MSG_TYPE_CAPTURE, false); }
std::vector<int> hub_msgs() {
  const int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
  std::vector<int> out;
  BBX_MSG m;
  while (msg_queue_receive(q, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL) >= 0)
    out.push_back(m.usrData.msg_id);
  return out;
}

class WifiMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    fk = Fake{};
    fk.entries = {"/proc/net/rtl8821cu", "/proc/net/rtl8821cu/wlan0",
                  "/proc/net/rtl8821cu/wlan1"};
    wifiLink = fake_link();
    WebDevCtrl_ResetForTest();
    devicestatus.mParking = 0;
    devicestatus.mRecording = 0;
    devicestatus.mPendingModeSwitch = 0;
    devicestatus.mCloudConnected = 0;
    devicestatus.mCloudSession = 0;
    devicestatus.mAppRecStopDriving = 0;
    gui_codes();
    capture_ids();
    hub_msgs();
  }
  void TearDown() override { wifiLink = wifiLinkDefaults(); }

  uint8_t state() const { return devicestatus.mWiFiStatus; }
  // Steps until the state changes (at most `limit` ticks); returns the new state.
  uint8_t next(int limit = 5) {
    const uint8_t s = state();
    for (int i = 0; i < limit && state() == s; ++i) l.Step();
    return state();
  }
  // Records every state the machine passes through until it rests in `until`.
  std::vector<int> road(uint8_t until, int limit = 40) {
    std::vector<int> seen{state()};
    for (int i = 0; i < limit && state() != until; ++i) {
      l.Step();
      if (state() != seen.back()) seen.push_back(state());
    }
    return seen;
  }
  // From the running state back to it.
  std::vector<int> round_trip() {
    l.Step();
    auto seen = road(WIFI_STATUS_RUNNING, 5);
    seen.insert(seen.begin(), WIFI_STATUS_RUNNING);
    return seen;
  }
  void bring_up() {
    WifiCheckState = 3;
    ASSERT_EQ(WebDevCtrl_RequestOn(), 0);
    ASSERT_EQ(road(WIFI_STATUS_RUNNING), (std::vector<int>{15, 3, 2, 4, 13, 14, 1}));
    gui_codes();
    capture_ids();
    fk.cmds.clear();
  }

  struct Locals {
    WebDevLocals v;
    void Step() { WebDevCtrl_Step(v); }
  } l;
};

TEST_F(WifiMachine, SwitchOnRunsTheStartRoadAndAnnouncesIt) {
  WifiCheckState = 3;
  ASSERT_EQ(WebDevCtrl_RequestOn(), 0);
  EXPECT_EQ(WifiCheckState, 7);  // the machine owns the module now
  EXPECT_EQ(road(WIFI_STATUS_RUNNING), (std::vector<int>{15, 3, 2, 4, 13, 14, 1}));
  EXPECT_EQ(gui_codes(), std::vector<int>{UMSG_WIFI_ON_SUCCESS});
  EXPECT_EQ(capture_ids(), std::vector<int>{669});
  // Without the card's open-AP file the access point stays down after the start.
  EXPECT_NE(std::find(fk.cmds.begin(), fk.cmds.end(), "ifconfig wlan0 down"), fk.cmds.end());
}

TEST_F(WifiMachine, OpenApFileStartsHostapdAtTheFirstRunningTick) {
  fk.entries.insert("/mnt/extsd/network_ap.cfg");
  bring_up();
  EXPECT_EQ(GetApStartRequest(), 1);
  l.Step();
  EXPECT_EQ(fk.cmds, (std::vector<std::string>{"ifconfig wlan0 up", "hostapd /etc/hostapd.conf &",
                                               "udhcpd /etc/udhcpd.conf"}));
  EXPECT_EQ(GetApStartRequest(), 0);
}

// An off request that arrives while a start state works is not overwritten by that state's
// next step: the machine takes it at the following tick.
TEST_F(WifiMachine, OffDuringEveryStartStateLeadsToTheStopWait) {
  for (uint8_t s : {15, 3, 2, 4}) {
    SCOPED_TRACE(static_cast<int>(s));
    SetUp();
    devicestatus.mWiFiStatus = s;
    fk.during = [] { WebDevCtrl_RequestOff(nullptr); };
    l.Step();
    EXPECT_EQ(state(), WIFI_STATUS_OFF_REQUEST);
    l.Step();
    EXPECT_EQ(state(), WIFI_STATUS_WAIT_STOP);
  }
}

TEST_F(WifiMachine, OffWithTheRecorderConfirmationTearsDownInOrder) {
  bring_up();
  WebDevCtrl_RequestOff(nullptr);
  EXPECT_EQ(next(), WIFI_STATUS_WAIT_STOP);
  EXPECT_EQ(capture_ids(), std::vector<int>{670});
  // No recording ran: the hub is told to hand recording back (672, then driving's 608).
  EXPECT_EQ(hub_msgs(), (std::vector<int>{672, 608}));
  l.Step();
  EXPECT_EQ(state(), WIFI_STATUS_WAIT_STOP);
  SetRecWifiStopDone(1);
  fk.cmds.clear();
  EXPECT_EQ(road(WIFI_STATUS_IDLE), (std::vector<int>{16, 18, 0}));
  EXPECT_EQ(fk.cmds, (std::vector<std::string>{
                         "killall wpa_supplicant", "killall -9 udhcpc", "ifconfig wlan1 down",
                         "killall -9 hostapd", "killall -9 udhcpd", "ifconfig wlan0 down",
                         "/usr/bin/wifi_module.sh stop"}));
  EXPECT_EQ(WifiCheckState, 7);  // the watcher takes the module back once the state is 0
  EXPECT_EQ(bRec_wifi_stop_done, 0);
}

// A 78 that answered the hub's record hold while Wi-Fi ran is no confirmation of a later stop:
// both stop waits hold until a 78 comes after their own 670.
TEST_F(WifiMachine, ConfirmationBeforeTheStopDoesNotEndItsWait) {
  struct Case {
    void* (*request)(void*);
    uint8_t wait;
  };
  for (const Case c : {Case{WebDevCtrl_RequestOff, WIFI_STATUS_WAIT_STOP},
                       Case{WebDevCtrl_RequestApOff, WIFI_STATUS_AP_CLOSE}}) {
    SCOPED_TRACE(int(c.wait));
    SetUp();
    l = Locals{};
    bring_up();
    SetRecWifiStopDone(1);  // the record hold's 670 answered while Wi-Fi was up
    c.request(nullptr);
    EXPECT_EQ(next(), c.wait);
    for (int i = 0; i < 5; ++i) l.Step();
    EXPECT_EQ(state(), c.wait);
    SetRecWifiStopDone(1);
    l.Step();
    EXPECT_NE(state(), c.wait);
  }
}

TEST_F(WifiMachine, UnconfirmedOffTimesOutAfterAThousandTicks) {
  bring_up();
  devicestatus.mRecording = 1;
  WebDevCtrl_RequestOff(nullptr);
  next();
  EXPECT_EQ(hub_msgs(), std::vector<int>{99});  // a running recording is asked to stop
  ::testing::internal::CaptureStdout();
  int ticks = 0;
  while (state() == WIFI_STATUS_WAIT_STOP && ticks < 2000) {
    l.Step();
    ++ticks;
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  // One tick arms the wait, a thousand more run it out; that tick already goes through 19.
  EXPECT_EQ(ticks, 1 + 1000);
  EXPECT_NE(out.find("WebDevCtrl Wait TIMEOUT !! "), std::string::npos);
  EXPECT_EQ(state(), WIFI_STATUS_TEARDOWN);
  EXPECT_EQ(WifiCheckState, 7);
  fk.cmds.clear();
  EXPECT_EQ(road(WIFI_STATUS_IDLE), (std::vector<int>{18, 0}));
  EXPECT_EQ(fk.cmds.size(), 7u);
  EXPECT_EQ(fk.cmds.back(), "/usr/bin/wifi_module.sh stop");
}

TEST_F(WifiMachine, ApCloseKeepsTheModuleAndRestartsBle) {
  bring_up();
  WebDevCtrl_RequestApOff(nullptr);
  EXPECT_EQ(next(), WIFI_STATUS_AP_CLOSE);
  l.Step();
  EXPECT_EQ(state(), WIFI_STATUS_AP_CLOSE);
  SetRecWifiStopDone(1);
  EXPECT_EQ(road(WIFI_STATUS_RUNNING), (std::vector<int>{17, 5, 6, 1}));
  EXPECT_EQ(gui_codes(), std::vector<int>{UMSG_WIFI_ON_SUCCESS});
  EXPECT_EQ(std::count(fk.cmds.begin(), fk.cmds.end(), "/usr/bin/wifi_module.sh stop"), 0);
}

TEST_F(WifiMachine, AnOffRequestTheMachineCannotTakeYetIsKept) {
  // During the access point's close, asked before or after the close began.
  for (uint8_t during : {WIFI_STATUS_AP_OFF_REQUEST, WIFI_STATUS_AP_CLOSE}) {
    SCOPED_TRACE(static_cast<int>(during));
    bring_up();
    WebDevCtrl_RequestApOff(nullptr);
    if (during == WIFI_STATUS_AP_CLOSE) {
      EXPECT_EQ(next(), WIFI_STATUS_AP_CLOSE);
    }
    WebDevCtrl_RequestOff(nullptr);
    EXPECT_EQ(state(), during);
    if (during == WIFI_STATUS_AP_OFF_REQUEST) {
      EXPECT_EQ(next(), WIFI_STATUS_AP_CLOSE);
    }
    SetRecWifiStopDone(1);
    auto r = road(WIFI_STATUS_WAIT_STOP);
    EXPECT_EQ(r.back(), WIFI_STATUS_WAIT_STOP);
    EXPECT_EQ(std::count(r.begin(), r.end(), int{WIFI_STATUS_BLE_RESTART}), 0);
    SetRecWifiStopDone(1);
    EXPECT_EQ(road(WIFI_STATUS_IDLE), (std::vector<int>{16, 18, 0}));
    devicestatus.mWiFiStatus = WIFI_STATUS_IDLE;
  }
  // During a tear-down that was to restart Wi-Fi: it stays off.
  bring_up();
  SetWifiRestartRequest(1);
  EXPECT_EQ(road(WIFI_STATUS_WAIT_STOP), (std::vector<int>{1, 10, 16}));
  WebDevCtrl_RequestOff(nullptr);
  EXPECT_EQ(state(), WIFI_STATUS_WAIT_STOP);
  SetRecWifiStopDone(1);
  l.Step();
  EXPECT_EQ(road(WIFI_STATUS_WAIT_STOP), (std::vector<int>{18, 15, 16}));
  SetRecWifiStopDone(1);
  EXPECT_EQ(road(WIFI_STATUS_IDLE), (std::vector<int>{16, 18, 0}));
  // A kept request is spent: the next switch-on runs its whole road.
  devicestatus.mWiFiStatus = WIFI_STATUS_TEARDOWN;
  WebDevCtrl_RequestOff(nullptr);
  EXPECT_EQ(road(WIFI_STATUS_IDLE), (std::vector<int>{18, 0}));
  bring_up();
}

TEST_F(WifiMachine, StationRestartAndSessionEnd) {
  bring_up();
  SetStationRestartRequest(1);
  EXPECT_EQ(round_trip(), (std::vector<int>{1, 7, 8, 1}));
  EXPECT_EQ(fk.cmds, (std::vector<std::string>{"killall wpa_supplicant", "killall -9 udhcpc",
                                               "ifconfig wlan1 down"}));
  EXPECT_EQ(GetStationRestartRequest(), 0);

  // A cloud session that was open and has closed restarts BLE.
  devicestatus.mCloudSession = 1;
  l.Step();
  devicestatus.mCloudSession = 0;
  EXPECT_EQ(round_trip(), (std::vector<int>{1, 5, 6, 1}));
}

TEST_F(WifiMachine, ModuleLossRestartsOrSwitchesOff) {
  // A USB device is still there: switch off and power up again.
  bring_up();
  fk.entries = {"/proc/net/rtl8821cu"};
  fk.usb = 1;
  l.Step();
  EXPECT_EQ(state(), WIFI_STATUS_OFF_REQUEST);
  EXPECT_EQ(GetWifiRestartRequest(), 1);
  EXPECT_EQ(next(), WIFI_STATUS_WAIT_STOP);
  SetRecWifiStopDone(1);  // the recorder's answer to the stop's 670
  EXPECT_EQ(road(WIFI_STATUS_POWER_ON), (std::vector<int>{16, 18, 15}));
  EXPECT_TRUE(gui_codes().empty());

  // None left: the window is told and Wi-Fi goes off for good.
  SetUp();
  bring_up();
  fk.entries.clear();
  fk.usb = -1;
  l.Step();
  EXPECT_EQ(state(), WIFI_STATUS_OFF_REQUEST);
  EXPECT_EQ(gui_codes(), std::vector<int>{UMSG_USB_DISCONNECTED});
  EXPECT_EQ(next(), WIFI_STATUS_WAIT_STOP);
  SetRecWifiStopDone(1);
  EXPECT_EQ(road(WIFI_STATUS_IDLE), (std::vector<int>{16, 18, 0}));
}

TEST_F(WifiMachine, PowerOnRetriesFailAtTheFifthMissingDriver) {
  WifiCheckState = 3;
  WebDevCtrl_RequestOn();
  fk.power = {-2, -2, -2, -2, -2};
  for (int i = 0; i < 4; ++i) {
    l.Step();
    EXPECT_EQ(state(), WIFI_STATUS_POWER_ON);
  }
  l.Step();
  EXPECT_EQ(state(), WIFI_STATUS_START_RESULT);
  EXPECT_EQ(std::count(fk.cmds.begin(), fk.cmds.end(), "/usr/bin/wifi_module.sh stop"), 4 + 1);
  // After a request the failed start powers the module once more.
  l.Step();
  EXPECT_EQ(state(), WIFI_STATUS_POWER_ON);
  fk.power = {-1};
  l.Step();
  EXPECT_EQ(state(), WIFI_STATUS_START_RESULT);
  l.Step();
  EXPECT_EQ(state(), WIFI_STATUS_OFF_NOTIFY);
  EXPECT_EQ(gui_codes(), std::vector<int>{UMSG_WIFI_ON_FAIL});
  EXPECT_EQ(next(), WIFI_STATUS_WAIT_STOP);
}

TEST_F(WifiMachine, FailedOrAbandonedStartIsNoSuccess) {
  struct Case {
    const char* what;
    int power, station, start;
  } cases[] = {{"abandoned power-on", WIFI_POWER_ABANDONED, 1, 1},
               {"station thread", 0, 0, 1},
               {"no cloud id", 0, 1, -1},
               {"AP not up", 0, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    devicestatus.mWiFiStatus = WIFI_STATUS_POWER_ON;
    fk.power = {c.power};
    fk.station = c.station;
    fk.start = c.start;
    const auto seen = road(WIFI_STATUS_OFF_NOTIFY);
    EXPECT_EQ(seen.back(), WIFI_STATUS_OFF_NOTIFY);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), WIFI_STATUS_BLE_START), 0);
    EXPECT_EQ(gui_codes(), std::vector<int>{UMSG_WIFI_ON_FAIL});
  }
}

TEST_F(WifiMachine, StationCountDropGivesOneLocalDisconnect) {
  devicestatus.mWiFiStatus = WIFI_STATUS_APP_CONNECTED;
  fk.entries.insert("/proc/net/rtl8821cu/wlan0/linked_ap_num");
  for (const char* n : {"1", "1", "0", "0", "1", "0"}) {
    fk.linked = n;
    l.Step();
  }
  EXPECT_EQ(gui_codes(), (std::vector<int>{1073, 1073}));  // one per 1 -> 0 drop
  // Two stations at first never arm it.
  SetUp();
  devicestatus.mWiFiStatus = WIFI_STATUS_APP_CONNECTED;
  fk.entries.insert("/proc/net/rtl8821cu/wlan0/linked_ap_num");
  for (const char* n : {"2", "0", "0"}) {
    fk.linked = n;
    l.Step();
  }
  EXPECT_TRUE(gui_codes().empty());
  // After a setting update from the app a drop is silent.
  SetUp();
  devicestatus.mWiFiStatus = WIFI_STATUS_APP_CONNECTED;
  fk.entries.insert("/proc/net/rtl8821cu/wlan0/linked_ap_num");
  SetWebSettingUpdate(1);
  for (const char* n : {"1", "0"}) {
    fk.linked = n;
    l.Step();
  }
  EXPECT_TRUE(gui_codes().empty());
}

TEST_F(WifiMachine, OffRequestsWriteOnlyOverStatesThatTakeThem) {
  for (int s = 0; s <= 21; ++s) {
    SCOPED_TRACE(s);
    devicestatus.mWiFiStatus = static_cast<uint8_t>(s);
    WebDevCtrl_RequestOff(nullptr);
    const bool takes = (s >= 1 && s <= 8) || (s >= 12 && s <= 15) || s >= 20;
    EXPECT_EQ(state(), takes ? 10 : s);
    devicestatus.mWiFiStatus = static_cast<uint8_t>(s);
    WebDevCtrl_RequestApOff(nullptr);
    EXPECT_EQ(state(), takes ? 11 : s);
  }
  for (uint8_t held : {10, 11}) {
    devicestatus.mWiFiStatus = held;
    SetWiFiStatus(1);
    EXPECT_EQ(state(), held);
  }
  devicestatus.mWiFiStatus = 3;
  SetWiFiStatus(2);
  EXPECT_EQ(state(), 2);
}

TEST_F(WifiMachine, DeferredSwitchClosesTheAccessPoint) {
  for (uint8_t s : {1, 2, 3, 4, 12}) {
    SCOPED_TRACE(static_cast<int>(s));
    SetUp();
    devicestatus.mPendingModeSwitch = 2;
    devicestatus.mWiFiStatus = s;
    fk.start = 0;  // state 2 stays while the switch is pending instead of failing
    l.Step();  // the close request is taken in the same tick
    EXPECT_EQ(state(), WIFI_STATUS_AP_CLOSE);
  }
  devicestatus.mPendingModeSwitch = 0;
}

// The request's waits end: a machine that never comes to idle leaves the caller with -1.
TEST_F(WifiMachine, RequestOnIsBounded) {
  devicestatus.mWiFiStatus = WIFI_STATUS_WAIT_STOP;
  EXPECT_EQ(WebDevCtrl_RequestOn(), -1);
  EXPECT_EQ(state(), WIFI_STATUS_WAIT_STOP);
  EXPECT_LE(fk.slept_us, 111LL * 1000 * 1000);
  // A module probe that never settles delays the request, then it is made anyway.
  devicestatus.mWiFiStatus = 0;
  WifiCheckState = 0;
  fk.slept_us = 0;
  EXPECT_EQ(WebDevCtrl_RequestOn(), 0);
  EXPECT_EQ(state(), WIFI_STATUS_POWER_ON);
  EXPECT_LE(fk.slept_us, 31LL * 1000 * 1000);
}

TEST_F(WifiMachine, WaitWebRequestDoneGivesUpAfterOneSecond) {
  SetWebRequestFlag(1);
  EXPECT_EQ(WaitWebRequestDone(), 1);
  EXPECT_EQ(fk.slept_us, 1000 * 1000);
  SetWebRequestFlag(0);
}

}  // namespace

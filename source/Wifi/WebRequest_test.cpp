// The phone app's requests as the web-app server sends them: through the hub's dispatch to the
// Wi-Fi unit's handler, answers read back from queue 1007 as the server reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DeviceCtrl/HubTick.h"
#include "DeviceCtrl/hub_record.h"
#include "DeviceCtrl/hub_state.h"
#include "DeviceCtrl/hub_test_util.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Power/BatteryLine.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"
#include "Wifi/WebDevCtrl.h"
#include "Wifi/WebRequest.h"

namespace {

using hub_test::drain_capture;
using hub_test::msg_of;

// Sends app requests through hub_dispatch() and checks what comes out: answers on the web server
// queue, messages to the hub and the GUI, capture requests, and changes in devicestatus. The
// WebApp fixture opens the queues, resets the shared state and empties the queues before each
// test, and its helpers drain one queue each. Tests replace pointers in webLink and wifiLink to
// see calls that would otherwise leave no trace. Answer keeps the received size next to the body
// so that the message length can be checked too.
struct Answer {
  ssize_t size;
  WEB_STATUS_MSG_DATA body;
};

class WebApp : public ::testing::Test {
 protected:
  // Puts the global state into a known start: driving, not recording, app connected. The queues
  // are opened before they are drained at the end, which drops messages left by an earlier test.
  // PassOnRule also calls this between its cases.
  void SetUp() override {
    hub = HubState{};
    hubTick = HubTickState{};
    hub.q.device = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
    hub.q.gui = msg_queue_open(MSG_KEY_GUI_CTRL, "test");
    hub.q.capture = msg_queue_open(MSG_KEY_CAPTURE, "test");
    web = msg_queue_open(MSG_KEY_WEB_SERVER, "test");
    webLink = webLinkDefaults();
    // Without this the default sleep would really wait, for example 450 ms on request 156.
    webLink.sleepMs = [](int) {};
    WebDevCtrl_ResetForTest();
    recordHold = 0;
    devicestatus.mParking = 0;
    devicestatus.mRecording = 0;
    devicestatus.mAppLiveState = 0;
    devicestatus.mPendingModeSwitch = 0;
    devicestatus.mAppRecStopDriving = 0;
    devicestatus.mAppRecStopParking = 0;
    devicestatus.mWiFiStatus = WIFI_STATUS_APP_CONNECTED;
    hub_msgs();
    gui();
    answers();
    drain_capture(hub.q.capture);
  }

  // Reads until the receive call returns a negative value, so each call yields only the answers
  // sent since the last one.
  std::vector<Answer> answers() {
    std::vector<Answer> out;
    WEB_STATUS_MSG m;
    for (ssize_t n; (n = msg_queue_receive(web, &m, sizeof m.usrData, MSG_TYPE_WEB_SERVER)) >= 0;)
      out.push_back({n, m.usrData});
    return out;
  }
  // Takes messages off the same queue the hub reads, so whatever is returned here is no longer
  // there for hub_pass() to handle.
  std::vector<int> hub_msgs() {
    std::vector<int> out;
    BBX_MSG m;
    while (msg_queue_receive(hub.q.device, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL) >= 0)
      out.push_back(m.usrData.msg_id);
    return out;
  }
  std::vector<int> gui() {
    std::vector<int> out;
    BBX_MSG m;
    while (msg_queue_receive(hub.q.gui, &m, sizeof m.usrData, MSG_TYPE_GUI_CTRL) >= 0)
      out.push_back(m.usrData.param1);
    return out;
  }
  // Dispatches at once on the test's own thread, so the effects can be checked as soon as it
  // returns.
  void send(int id) { hub_dispatch(msg_of(id)); }

  int web = -1;
};

TEST_F(WebApp, FullStatusAnswer) {
  web_bbx_status.mBatteryVolt = 1234;
  web_bbx_status.mCoreTemp = 55;
  devicestatus.mParking = 1;
  send(167);
  const auto a = answers();
  ASSERT_EQ(a.size(), 1u);
  // The size counts the body without mtype, since only usrData is sent.
  EXPECT_EQ(a[0].size, 52);
  // The answer is read as raw bytes to pin its layout: code at offset 0, battery voltage at 20 and
  // result at 24. Moving a field in the struct would fail here even though the code still
  // compiles.
  const auto* raw = reinterpret_cast<const uint8_t*>(&a[0].body);
  int32_t code, result, volt;
  std::memcpy(&code, raw, 4);
  std::memcpy(&volt, raw + 20, 4);
  std::memcpy(&result, raw + 24, 4);
  EXPECT_EQ(code, 167);
  EXPECT_EQ(result, 200);
  EXPECT_EQ(raw[7], 99);
  EXPECT_EQ(raw[6], 55);
  EXPECT_EQ(raw[11], 1);
  EXPECT_EQ(volt, 1234);
}

TEST_F(WebApp, PlainAnswers) {
  struct Case {
    int id;
    int16_t status;
    int code, result;
  } cases[] = {{180, -2, 0, -2}, {180, 300, 0, 300}, {158, 0, 158, 200}, {178, 0, 178, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    BBX_MSG_DATA m = msg_of(c.id);
    m.app.status_value = c.status;
    hub_dispatch(m);
    const auto a = answers();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].body.code, c.code);
    EXPECT_EQ(a[0].body.result, c.result);
    EXPECT_EQ(a[0].body.marker7, 0);  // only the full status carries more than code and result
  }
}

TEST_F(WebApp, SettingsChangedWithActionOneDisconnects) {
  BBX_MSG_DATA m = msg_of(161);
  m.app.action = 1;
  hub_dispatch(m);
  const auto a = answers();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].body.code, 161);
  EXPECT_EQ(a[0].body.result, 200);
  EXPECT_EQ(gui(), std::vector<int>{UMSG_WIFI_LOCAL_DISCONNECTION});
}

// Requests that act on the card and the speed-camera database reach those units through the
// link main binds: the format with the settings' memory assignment, the folder locks by the
// overwrite bits, the database install.
TEST_F(WebApp, CardAndDatabaseRequestsReachTheirUnits) {
  // Static, because lambdas stored in plain function pointers cannot capture locals. Being static
  // they also keep their values, hence the clear.
  static std::vector<int> calls;
  static int formatResult;
  calls.clear();
  webLink.formatSd = [](int mem_assign) {
    calls.push_back(mem_assign);
    return formatResult;
  };
  webLink.setDirLock = [](int type, int on) {
    // Packs both arguments into one number: type 5 switched on is recorded as 51, type 3 switched
    // off as 30.
    calls.push_back(type * 10 + on);
    return 0;
  };
  webLink.updateSpeedCamDb = [] {
    calls.push_back(-1);
    return 0;
  };
  for (int result : {1, 0}) {
    SCOPED_TRACE(result);
    bbx_cfg_info.mMemAssign = 2;  // the commit after a format copies the working record over
    bbx_cfg_info_last.mMemAssign = 2;
    formatResult = result;
    calls.clear();
    send(160);
    EXPECT_EQ(calls, std::vector<int>{2});
    const auto a = answers();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].body.code, result ? 160 : 0);
    EXPECT_EQ(a[0].body.result, result ? 200 : 400);
    EXPECT_EQ(bbx_cfg_info_last.mFormatFlag, result ? 0 : 1);
    EXPECT_EQ(hub_msgs(), std::vector<int>{85});
  }

  calls.clear();
  bbx_cfg_info_last.Environment_cfg.mOverWriteVideo = 0b01010;  // event and motion kept
  ApplyDirLockSettings();
  // Bits 1 and 3 are set, giving 51 and 41; bits 2 and 4 are clear, giving 30 and 60. The
  // comparison also fixes the order of the calls.
  EXPECT_EQ(calls, (std::vector<int>{51, 30, 41, 60}));

  calls.clear();
  send(164);
  EXPECT_EQ(calls, std::vector<int>{-1});
  webLink = webLinkDefaults();
}

TEST_F(WebApp, PowerOffWhileParkingWaits) {
  devicestatus.mParking = 1;
  send(166);
  const auto a = answers();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].body.code, 166);
  EXPECT_TRUE(hub_msgs().empty());  // no 85: the power-off is left pending
  devicestatus.mParking = 0;
  send(166);
  EXPECT_EQ(hub_msgs(), std::vector<int>{85});
}

// Checks which requests the hub lets through to the handler, depending on the pending mode switch,
// live state, Wi-Fi state and recording hold.
TEST_F(WebApp, PassOnRule) {
  struct Case {
    const char* what;
    uint8_t pendingSwitch, appState, wifi, hold;
    int id;
    bool passes;
  } cases[] = {
      {"plain", 0, 0, 12, 0, 158, true},
      {"reset running", 0, 4, 12, 0, 158, false},
      {"Wi-Fi going off", 0, 0, 10, 0, 158, false},
      {"recording held", 0, 0, 12, 1, 158, false},
      {"parking switch pending", 1, 0, 12, 0, 158, false},
      {"171 passes a pending switch", 1, 0, 12, 0, 171, true},
      {"185 is not one of the hub's", 0, 0, 12, 0, 185, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    devicestatus.mPendingModeSwitch = c.pendingSwitch;
    devicestatus.mAppLiveState = c.appState;
    devicestatus.mWiFiStatus = c.wifi;
    recordHold = c.hold;
    send(c.id);
    // Request 158 shows itself by an answer and 171 by a capture request, so either one counts as
    // passed. If an answer is found the capture queue is not read, but the next SetUp() drains it.
    const bool passed = !answers().empty() || !drain_capture(hub.q.capture).empty();
    EXPECT_EQ(passed, c.passes);
  }
}

TEST_F(WebApp, RecordStartWhileRecordingOnlyLogs) {
  devicestatus.mRecording = 1;
  testing::internal::CaptureStdout();
  send(155);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Record is Running!!! break!!! "), std::string::npos);
  EXPECT_TRUE(drain_capture(hub.q.capture).empty());
  // The handler would have set 99, so a state still at 0 shows that the request stopped before
  // reaching it.
  EXPECT_EQ(devicestatus.mAppLiveState, 0);

  devicestatus.mRecording = 0;
  send(155);
  EXPECT_EQ(drain_capture(hub.q.capture), std::vector<int>{608});
  EXPECT_EQ(devicestatus.mAppRecStopDriving, 1);
  EXPECT_EQ(devicestatus.mAppLiveState, 99);
}

// 168 waits in the queue for the recording to start; one that never starts ends the circling.
TEST_F(WebApp, LiveRequestRequeueIsBounded) {
  devicestatus.mAppRecStopDriving = 1;
  send(168);
  int rounds = 0;
  while (rounds < 1000 && hub_pass()) ++rounds;
  EXPECT_GT(rounds, 1);
  EXPECT_LE(rounds, 101);
  EXPECT_TRUE(hub_msgs().empty());

  // Once the recording runs, the waiting request turns into message 100.
  send(168);
  devicestatus.mRecording = 1;
  BBX_MSG m;
  // Takes the waiting 168 off the queue by hand and dispatches it again, now that the recording
  // flag is set.
  ASSERT_GE(msg_queue_receive(hub.q.device, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL), 0);
  EXPECT_EQ(m.usrData.msg_id, 168);
  hub_dispatch(m.usrData);
  EXPECT_EQ(hub_msgs(), std::vector<int>{100});
  EXPECT_EQ(devicestatus.mAppRecStopDriving, 2);
}

// At namespace scope so that the lambda without captures can count in it; set back to 0 for each
// case.
int apStarts = 0;

TEST_F(WebApp, AccessPointStartActsOnlyOnALinkThatIsUp) {
  wifiLink.wifiStart = [] {
    ++apStarts;
    return 1;
  };
  struct {
    uint8_t from, after;
    int starts;
  } cases[] = {
      {WIFI_STATUS_RUNNING, WIFI_STATUS_RUNNING, 1},
      {WIFI_STATUS_APP_CONNECTED, WIFI_STATUS_RUNNING, 1},
      // A switch-off, a close or a start in progress is left alone.
      {WIFI_STATUS_WAIT_STOP, WIFI_STATUS_WAIT_STOP, 0},
      {WIFI_STATUS_AP_CLOSE, WIFI_STATUS_AP_CLOSE, 0},
      {WIFI_STATUS_TEARDOWN, WIFI_STATUS_TEARDOWN, 0},
      {WIFI_STATUS_TIMEOUT, WIFI_STATUS_TIMEOUT, 0},
      {WIFI_STATUS_POWER_ON, WIFI_STATUS_POWER_ON, 0},
      {WIFI_STATUS_IDLE, WIFI_STATUS_IDLE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.from));
    apStarts = 0;
    devicestatus.mWiFiStatus = c.from;
    send(181);
    // An accepted start leaves the state at RUNNING, even from APP_CONNECTED. In the refused cases
    // both the state and the count must stay as they were.
    EXPECT_EQ(devicestatus.mWiFiStatus, c.after);
    EXPECT_EQ(apStarts, c.starts);
  }
  // Takes the counting lambda out of the global link again, so that it does not outlast this test.
  wifiLink = wifiLinkDefaults();
}

TEST_F(WebApp, AuxiliaryBatteryIsGoodOnlyAbove19) {
  struct {
    // Covers both sides of the limit, 20 and 19, then an empty battery, and last a record that is
    // not refreshing, whose charge of 80 must be reported as 0.
    uint8_t refreshing, charge;
    int32_t state, level;
  } cases[] = {{1, 20, 1, 20}, {1, 19, 2, 19}, {1, 0, 2, 0}, {0, 80, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.charge));
    BatteryRecord r{};
    r.refreshing = c.refreshing;
    r.valid = c.refreshing;
    r.charge = c.charge;
    SetAuxGuiInfo(r);
    send(167);
    const auto a = answers();
    ASSERT_EQ(a.size(), 1u);
    const auto* raw = reinterpret_cast<const uint8_t*>(&a[0].body);
    int32_t state, level;
    // State and level are the last two fields of the 52-byte body, at offsets 44 and 48.
    std::memcpy(&state, raw + 44, 4);
    std::memcpy(&level, raw + 48, 4);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(level, c.level);
  }
  // Clears the battery record, so that a later 167 does not report the last case.
  SetAuxGuiInfo(BatteryRecord{});
}

TEST_F(WebApp, ApMarkerAndLocalDisconnect) {
  send(182);
  EXPECT_EQ(gui(), std::vector<int>{UMSG_WIFI_LOCAL_DISCONNECTION});
  send(159);
  EXPECT_EQ(gui(), std::vector<int>{UMSG_WIFI_LOCAL_DISCONNECTION});
  // Both requests send the same GUI code, but only 159 answers, so one answer is expected for the
  // two.
  EXPECT_EQ(answers().size(), 1u);
}

}  // namespace

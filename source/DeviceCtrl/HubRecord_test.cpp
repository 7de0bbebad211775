// The hub's recording and event handlers over the box's real queues: what reaches the
// recorder (1003), the web-app server (1007), the windows (1001), the power manager (1006)
// and the hub itself (1000), the state records, the LED recorder and the counter files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceCtrl/CapConfig.h"
#include "DeviceCtrl/DeviceCtrl.h"
#include "DeviceCtrl/HubTick.h"
#include "DeviceCtrl/hub_cloud_link.h"
#include "DeviceCtrl/hub_record.h"
#include "DeviceCtrl/hub_state.h"
#include "DeviceCtrl/hub_test_util.h"
#include "EventManager/EventManager.h"
#include "Led/Led.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_send.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"
#include "boxlib.h"

namespace {

using hub_test::msg_of;

// replies() keeps one static instance of this, so the web queue is opened at the first call and
// the same id serves the later ones. It stands apart from the hub.q ids, which SetUp opens anew
// for each test.
struct Queues {
  int web = msg_queue_open(MSG_KEY_WEB_SERVER, "test");
};

// Every CAPTURE_MSG waiting, taken out.
std::vector<CAPTURE_MSG_DATA> captures() {
  std::vector<CAPTURE_MSG_DATA> out;
  CAPTURE_MSG m;
  // The drain ends at the first negative return, so it relies on a receive that does not wait when
  // the queue is empty.
  while (msg_queue_receive(hub.q.capture, &m, sizeof m.usrData, MSG_TYPE_CAPTURE) >= 0)
    out.push_back(m.usrData);
  return out;
}
// Reading the ids empties the queue too. A check through capture_ids() therefore covers what was
// sent since the previous read, and a test that also needs the config bytes must call captures()
// once and keep the result.
std::vector<int> capture_ids() {
  std::vector<int> ids;
  for (const auto& c : captures()) ids.push_back(c.msg_id);
  return ids;
}

std::vector<BBX_MSG_DATA> bbx(int qid, long mtype) {
  std::vector<BBX_MSG_DATA> out;
  BBX_MSG m;
  while (msg_queue_receive(qid, &m, sizeof m.usrData, mtype) >= 0) out.push_back(m.usrData);
  return out;
}
std::vector<int> ids_of(const std::vector<BBX_MSG_DATA>& v) {
  std::vector<int> ids;
  for (const auto& m : v) ids.push_back(m.msg_id);
  return ids;
}

// (code, result) of every WEB_STATUS_MSG waiting.
std::vector<std::array<int, 2>> replies() {
  static Queues q;
  std::vector<std::array<int, 2>> out;
  WEB_STATUS_MSG m;
  while (msg_queue_receive(q.web, &m, sizeof m.usrData, MSG_TYPE_WEB_SERVER) >= 0)
    out.push_back({m.usrData.code, m.usrData.result});
  return out;
}

// Each entry is {msg_id, value} as the power manager would receive it.
std::vector<std::array<int, 2>> pm() {
  std::vector<std::array<int, 2>> out;
  PM_MSG m;
  while (msg_queue_receive(hub.q.power, &m, sizeof m.usrData, MSG_TYPE_POWER_MANAGER) >= 0)
    out.push_back({m.usrData.msg_id, m.usrData.value});
  return out;
}

// The source decides who is answered: in the tests below 1 is the web app, 2 the cloud and 0 the
// box itself. Recording start, for example, answers 155 for 1, 157 for 2 and nothing for 0.
BBX_MSG_DATA msg_from(int id, uint8_t source, int p1 = 0, int p2 = 0, int p3 = 0) {
  BBX_MSG_DATA m = msg_of(id);
  m.app.source = source;
  m.param1 = p1;
  m.param2 = p2;
  m.param3 = p3;
  return m;
}

std::string file_text(const char* path) {
  FILE* f = std::fopen(path, "rb");
  // A file that cannot be opened gives a text no counter can have, so it is told apart from an
  // empty file.
  if (!f) return "<none>";
  // 64 bytes are ample for the counters, which have at most nine digits. Longer content would be
  // cut.
  char buf[64];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  return std::string(buf, n);
}

// The handlers work on globals, so the fixture puts the ones the tests depend on back to a known
// state before each test. A test that changes a global not listed here has to restore it itself.
class HubRecord : public testing::Test {
 protected:
  void SetUp() override {
    // This wipes the queue ids as well, so it must come before the msg_queue_open() calls below.
    hub = HubState{};
    hubRec = HubRecState{};
    hubTick = HubTickState{};
    hub.q.device = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
    hub.q.gui = msg_queue_open(MSG_KEY_GUI_CTRL, "test");
    hub.q.capture = msg_queue_open(MSG_KEY_CAPTURE, "test");
    hub.q.power = msg_queue_open(MSG_KEY_POWER_MANAGER, "test");
    // The queues outlive a test, so messages left by an earlier one are thrown away. The drains
    // read hub.q and need the ids opened just above.
    bbx(hub.q.device, MSG_TYPE_DEVICE_CTRL);
    bbx(hub.q.gui, MSG_TYPE_GUI_CTRL);
    captures();
    replies();
    pm();
    std::memset(&bbx_cfg_info, 0, sizeof bbx_cfg_info);
    std::memset(&bbx_cfg_info_last, 0, sizeof bbx_cfg_info_last);
    // Set after the memset, which would otherwise clear it again.
    bbx_cfg_info_last.Environment_cfg.mStatusLed = 2;
    std::memset(&capConfig, 0, sizeof capConfig);
    devicestatus.mParking = 0;
    devicestatus.mRecording = 0;
    devicestatus.mEventStatus = 0;
    devicestatus.mWiFiStatus = 0;
    // Together with mCamPresent[0] this describes a box with camera 0 alone, the state from which
    // the record mode test starts.
    devicestatus.mCameraBits = 1;
    for (auto& p : devicestatus.mCamPresent) p = 0;
    devicestatus.mCamPresent[0] = 1;
    web_bbx_status.mRecordState = 0;
    g_event_type = 0;
    gOverTempFlag = 0;
    gUnderAuxFlag = 0;
    gOverTempRecordWait = 0;
    during_wakeup_event_record = 0;
    recordHold = 0;
    shutdownInProgress = 0;
    // 25 is the live view, so a test starts outside the setup and parking windows unless it sets
    // another one.
    pre_wnd_id = 25;
    led_reset();
    // Comes after led_reset() so that the record holds nothing but LED writes made by the test
    // itself.
    box_record_clear("/sys/class/leds_et6326_control/led0_onoff");
    // The result is ignored because the directory may already exist. The parent has to be made
    // before /mnt/extsd/system.
    mkdir("/mnt/extsd", 0755);
    mkdir("/mnt/extsd/system", 0755);
  }
};

// The hook's lambda captures nothing, so its count has to live outside the test body.
int pendingSends = 0;

// A cloud reply waits for the recording start or stop of a relayed app request (source 1) only.
TEST_F(HubRecord, RecordingStartsAndStopsOfAppRequestsSendTheWaitingCloudReply) {
  // The comma expression counts the call and then returns 0 as the hook's result.
  hubCloudLink.sendPendingReply = [] { return ++pendingSends, 0; };
  for (const int id : {MSG_ID_RECORD_START_DONE, MSG_ID_RECORD_STOP_DONE,
                       MSG_ID_PARKING_RECORD_START_DONE, MSG_ID_PARKING_RECORD_STOP_DONE}) {
    pendingSends = 0;
    hub_dispatch(msg_from(id, 1));
    EXPECT_EQ(pendingSends, 1) << id;
    // Sources 0 and 2 follow without a reset of the count, so it staying at 1 shows that neither
    // of them called the hook.
    hub_dispatch(msg_from(id, 0));
    hub_dispatch(msg_from(id, 2));
    EXPECT_EQ(pendingSends, 1) << id;
  }
  pendingSends = 0;
  // Even from source 1 this second kind of stop report leaves the cloud reply waiting.
  hub_dispatch(msg_from(MSG_ID_RECORD_STOP_DONE2, 1));
  EXPECT_EQ(pendingSends, 0);
  // SetUp does not touch hubCloudLink, so the hook is taken out here. Otherwise later tests would
  // still run it.
  hubCloudLink.sendPendingReply = nullptr;
}

TEST_F(HubRecord, RecordStartFromTheAppIsAnsweredAndShownOnTheRecLed) {
  hub_dispatch(msg_from(MSG_ID_RECORD_START_DONE, 1));
  EXPECT_EQ(replies(), (std::vector<std::array<int, 2>>{{155, 200}}));
  EXPECT_EQ(devicestatus.mRecording, 1);
  EXPECT_EQ(web_bbx_status.mRecordState, 1);
  EXPECT_EQ(hub.recordRun, 1);
  EXPECT_EQ(InitFristRecordDone, 1);
  // The first start shows the boot-done LEDs, then the REC LED steady on.
  EXPECT_EQ(box_record_read("/sys/class/leds_et6326_control/led0_onoff").substr(
                box_record_read("/sys/class/leds_et6326_control/led0_onoff").size() - 2),
            "1\n");
  EXPECT_EQ(recLedStatus, 1);
  // Internal and cloud starts: no web-app reply for 0, reply 157 for the cloud.
  hub_dispatch(msg_from(MSG_ID_RECORD_START_DONE, 0));
  EXPECT_TRUE(replies().empty());
  hub_dispatch(msg_from(MSG_ID_RECORD_START_DONE, 2));
  EXPECT_EQ(replies(), (std::vector<std::array<int, 2>>{{157, 200}}));
}

TEST_F(HubRecord, RecordStartWaitedForByAPowerOffPowersOff) {
  // 1 means that a power off waits for the recorder to start. The start report then sends {2, 0}
  // to the power manager, posts shutdown phase 1 to the hub's own queue and moves this field to 2.
  hubRec.powerOffAfterRecord = 1;
  hub_dispatch(msg_of(MSG_ID_RECORD_START_DONE));
  EXPECT_EQ(pm(), (std::vector<std::array<int, 2>>{{2, 0}}));
  EXPECT_EQ(ids_of(bbx(hub.q.device, MSG_TYPE_DEVICE_CTRL)),
            std::vector<int>{MSG_ID_SHUTDOWN_SYSTEM_PHASE_1});
  EXPECT_EQ(hubRec.powerOffAfterRecord, 2);
  // Unlike after an ordinary start, recordRun stays 0 although mRecording reports the recording.
  EXPECT_EQ(hub.recordRun, 0);
  EXPECT_EQ(devicestatus.mRecording, 1);
}

TEST_F(HubRecord, RecordHoldStopsOnce) {
  hub_dispatch(msg_of(MSG_ID_RECORD_HOLD));
  hub_dispatch(msg_of(MSG_ID_RECORD_HOLD));
  // Two requests give one pair of commands, because recordHold is set by the first and turns the
  // second away.
  EXPECT_EQ(capture_ids(), (std::vector<int>{670, 610}));
  devicestatus.mParking = 1;
  // The hold is released by hand, or the parking request would be ignored like the second one
  // above. In parking the stop command is 626 instead of 610.
  recordHold = 0;
  hub_dispatch(msg_of(MSG_ID_RECORD_HOLD));
  EXPECT_EQ(capture_ids(), (std::vector<int>{670, 626}));
}

TEST_F(HubRecord, RecordStartRequestSetsRecordModeOneOutsideTheSetupWindows) {
  // The saved mode 3 differs from the expected 1, so the checks below prove that the request
  // overrides it both in the config sent and in bbx_cfg_info.
  bbx_cfg_info_last.mRecordMode = 3;
  hub_dispatch(msg_of(MSG_ID_REC_START));
  auto sent = captures();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg_id, 608);
  EXPECT_EQ(sent[0].capConfig[212], 1);
  EXPECT_EQ(bbx_cfg_info.mRecordMode, 1);
  // A request alone does not count as running: recordRun becomes 1 when the recorder reports
  // MSG_ID_RECORD_START_DONE.
  EXPECT_EQ(hub.recordRun, 0);
  // With window 0 or 14 in front the request is dropped and the recorder hears nothing.
  for (int wnd : {0, 14}) {
    pre_wnd_id = wnd;
    hub_dispatch(msg_of(MSG_ID_REC_START));
    EXPECT_TRUE(captures().empty()) << wnd;
  }
}

TEST_F(HubRecord, StopReportsClearTheStateAndAnswerTheApp) {
  devicestatus.mRecording = 1;
  // The last argument is param3. Its 1 is what sets powerKeyWake.
  hub_dispatch(msg_from(MSG_ID_REC_STOP, 0, 0, 0, 1));
  // The request clears recStopDone and the recorder's report sets it, so code that polls
  // GetRecStopDone() cannot mistake an earlier stop for this one.
  EXPECT_EQ(recStopDone, 0);
  EXPECT_EQ(hubRec.powerKeyWake, 1);
  EXPECT_EQ(capture_ids(), std::vector<int>{610});

  // 24 is one of the parking windows. The stop report then sends window code 48 with its
  // parameters to the GUI, besides the reply to the app.
  pre_wnd_id = 24;
  hub_dispatch(msg_from(MSG_ID_RECORD_STOP_DONE, 1));
  EXPECT_EQ(GetRecStopDone(), 1);
  EXPECT_EQ(devicestatus.mRecording, 0);
  EXPECT_EQ(replies(), (std::vector<std::array<int, 2>>{{156, 200}}));
  auto gui = bbx(hub.q.gui, MSG_TYPE_GUI_CTRL);
  ASSERT_EQ(gui.size(), 1u);
  EXPECT_EQ((std::array<int, 6>{gui[0].msg_id, gui[0].param1, gui[0].param2, gui[0].param3,
                                gui[0].param4, gui[0].param5}),
            (std::array<int, 6>{48, 0, 0, 8, 0, 1011}));

  // A parking stop asked with param1 1 leaves the recording state to the parking switch.
  hub_dispatch(msg_from(MSG_ID_PARKING_REC_STOP, 0, 1));
  EXPECT_EQ(capture_ids(), std::vector<int>{626});
  // The stop above cleared this, so it is set again. Without that the check that the parking stop
  // leaves it alone would prove nothing.
  devicestatus.mRecording = 1;
  hub_dispatch(msg_from(MSG_ID_PARKING_RECORD_STOP_DONE, 1));
  EXPECT_EQ(recStopDone, 1);
  EXPECT_EQ(devicestatus.mRecording, 1);
  EXPECT_TRUE(replies().empty());
}

TEST_F(HubRecord, RelayedRequestsCarryTheirParameters) {
  struct Case {
    BBX_MSG_DATA msg;
    int command;
    int off;    // a CapConfig byte the handler sets, -1 none
    int value;
  };
  // 455 does not fit into one byte, so the check at the end of this test passes only if the whole
  // 32-bit value reaches offset 220.
  bbx_cfg_info_last.mRecValue455 = 455;
  // Each row gives a request, the recorder command it must become and one config byte to look at.
  // The first row sends 7, 8 and 9 and expects command 623 with param3, 9, at byte 216. In the
  // second 0x107 must arrive at byte 213 as 7, its low byte.
  const Case cases[] = {
      {msg_from(MSG_ID_REC_PARAM_SET, 0, 7, 8, 9), 623, 216, 9},
      {msg_from(MSG_ID_REC_PARAM_SET2, 0, 0x107, 0x208, 0x309), 624, 213, 7},
      {msg_from(MSG_ID_REC_PARAM_SET3, 0, 4, 5, 6), 627, 236, 6},
      {msg_from(MSG_ID_REC_PARAM_SET4, 0, 4, 5, 77), 628, 220, 77},
      {msg_from(MSG_ID_REC_PARAM_SET5, 0, 3), 679, 213, 3},
      {msg_from(MSG_ID_REC_PARAM_SET6, 0, 3, 4), 677, 214, 4},
      {msg_from(MSG_ID_CAM_OPTION, 0, 2), 614, 215, 2},
      {msg_from(MSG_ID_REC_REQUEST13, 0, 0, 0, 1), 638, -1, 0},
      {msg_from(MSG_ID_REC_REQUEST13, 0, 0, 0, 2), 639, -1, 0},
      {msg_of(MSG_ID_REC_REQUEST2), 629, -1, 0},
      {msg_of(MSG_ID_REC_REQUEST9), 654, -1, 0},
      {msg_of(MSG_ID_REC_REQUEST10), 680, -1, 0},
      {msg_of(MSG_ID_AUDIO_ON), 622, -1, 0},
      {msg_of(MSG_ID_AUDIO_OFF), 621, -1, 0},
      {msg_of(MSG_ID_REC_WIFI_AP2), 635, 213, 0},
  };
  for (const Case& c : cases) {
    hub_dispatch(c.msg);
    auto sent = captures();
    // A fatal check, since sent[0] would be read out of range if the handler sent nothing.
    ASSERT_EQ(sent.size(), 1u) << c.msg.msg_id;
    EXPECT_EQ(sent[0].msg_id, c.command) << c.msg.msg_id;
    // These two offsets hold 32-bit values in a byte array. Copying them out avoids an unaligned
    // read and also checks that the upper three bytes are zero.
    if (c.off == 236 || c.off == 220) {
      int32_t v;
      std::memcpy(&v, sent[0].capConfig + c.off, 4);
      EXPECT_EQ(v, c.value) << c.msg.msg_id;
    } else if (c.off >= 0) {
      EXPECT_EQ(sent[0].capConfig[c.off], c.value) << c.msg.msg_id;
    }
  }
  // 103 carries the setting's recorder value at 220 and 97 clears byte 241.
  hub_dispatch(msg_from(MSG_ID_REC_PARAM_SET3, 0, 4, 5, 6));
  auto sent = captures();
  int32_t v;
  std::memcpy(&v, sent[0].capConfig + 220, 4);
  EXPECT_EQ(v, 455);
}

TEST_F(HubRecord, SwitchesAndResumes) {
  // While a shutdown runs the switch is ignored: no command goes out and mRecording keeps its 0.
  shutdownInProgress = 1;
  hub_dispatch(msg_of(MSG_ID_RECORD_SWITCH_PARKING_MODE));
  EXPECT_TRUE(capture_ids().empty());
  EXPECT_EQ(devicestatus.mRecording, 0);
  shutdownInProgress = 0;
  hub_dispatch(msg_of(MSG_ID_RECORD_SWITCH_PARKING_MODE));
  EXPECT_EQ(capture_ids(), std::vector<int>{606});
  // A switch to parking is shown as 2, and the web app's mRecordState follows with the same value.
  EXPECT_EQ(devicestatus.mRecording, 2);
  EXPECT_EQ(web_bbx_status.mRecordState, 2);

  hub.recordRun = 0;
  hub_dispatch(msg_of(MSG_ID_REC_RESUME));
  // The order counts as well: 638 has to be queued before 657.
  EXPECT_EQ(capture_ids(), (std::vector<int>{638, 657}));
  EXPECT_EQ(hub.recordRun, 1);

  // Starts at 1 so that the check for 0 below shows the handler's own write when the app is done.
  hub.SetupStatusFlag = 1;
  hub_dispatch(msg_of(MSG_ID_REC_APP_DONE));
  EXPECT_EQ(capture_ids(), std::vector<int>{649});
  EXPECT_EQ(ids_of(bbx(hub.q.gui, MSG_TYPE_GUI_CTRL)), std::vector<int>{57});
  EXPECT_EQ(hub.SetupStatusFlag, 0);
  EXPECT_EQ(disable_timer, 1);

  BBX_MSG_DATA values = msg_of(MSG_ID_REC_VALUES);
  values.app.rec_value242 = 242;
  // 266 is larger than a byte can hold; a field narrowed on the way would come back as 10.
  values.app.rec_value266 = 266;
  hub_dispatch(values);
  EXPECT_EQ(+bbx_cfg_info.Environment_cfg.mRecValue242, 242);  // committed (a copy: packed)
  EXPECT_EQ(+bbx_cfg_info.Environment_cfg.mRecValue266, 266);
}

TEST_F(HubRecord, AccessPointIsBroughtUpThroughIfconfig) {
  // Drops calls recorded by earlier tests, so the 30 lines counted below belong to this request.
  box_calls_clear();
  // A nonzero start value makes the 0 expected at byte 213 evidence that the handler cleared it.
  capConfig.param213 = 9;
  hub_dispatch(msg_of(MSG_ID_REC_WIFI_AP));
  auto sent = captures();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg_id, 634);
  EXPECT_EQ(sent[0].capConfig[213], 0);
  EXPECT_EQ(sent[0].capConfig[214], 0);
  // The box has no wlan0 that could take the address: every one of the 30 tries runs.
  const auto lines = box_call_lines_read("ifconfig");
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[0], "wlan0 up 192.168.111.1 netmask 255.255.255.0");
}

TEST_F(HubRecord, RecordModeFollowsThePresentCamera) {
  hub_dispatch(msg_from(MSG_ID_RECORD_MODE, 0, 0));
  EXPECT_EQ(capture_ids(), std::vector<int>{613});
  EXPECT_EQ(capConfig.record_mode, 0);
  hub_dispatch(msg_from(MSG_ID_RECORD_MODE, 0, 1));  // camera 1 absent, camera 0 present
  EXPECT_EQ(capture_ids(), std::vector<int>{613});
  // The requested mode is kept in capConfig although its own camera is absent; another camera
  // being present is enough for 613 to go out.
  EXPECT_EQ(capConfig.record_mode, 1);
  devicestatus.mCamPresent[0] = 0;
  hub_dispatch(msg_from(MSG_ID_RECORD_MODE, 0, 2));  // no camera at all
  EXPECT_TRUE(capture_ids().empty());
}

TEST_F(HubRecord, AppRecordRequestNeedsAnAppState) {
  BBX_MSG_DATA m = msg_of(MSG_ID_APP_RECORD_REQUEST);
  m.app.request_ref = 77;
  devicestatus.mWiFiStatus = 12;
  // With this flag at 0 the request is dropped even though mWiFiStatus is set. With 1 it becomes
  // command 100, and its request_ref is kept in savedRequestRef.
  devicestatus.mAppRecStopDriving = 0;
  hub_dispatch(m);
  EXPECT_TRUE(capture_ids().empty());
  devicestatus.mAppRecStopDriving = 1;
  hub_dispatch(m);
  EXPECT_EQ(capture_ids(), std::vector<int>{100});
  EXPECT_EQ(savedRequestRef, 77);
  // SetUp does not reset this flag, so the test puts it back for the next one.
  devicestatus.mAppRecStopDriving = 0;
}

TEST_F(HubRecord, ReplyMessagesOnlyForTheWebApp) {
  // Pairs of recorder message and web-app reply code; 659 and 661 share the reply 168. Each
  // message is sent once from the app and once from the cloud, and a single reply may result.
  const int pairs[][2] = {{659, 168}, {661, 168}, {660, 169}, {663, 170}, {666, 173}, {681, 175}};
  for (const auto& p : pairs) {
    hub_dispatch(msg_from(p[0], 1));
    hub_dispatch(msg_from(p[0], 2));
    EXPECT_EQ(replies(), (std::vector<std::array<int, 2>>{{p[1], 200}})) << p[0];
  }
}

// --- Events -----------------------------------------------------------------------------------

TEST_F(HubRecord, ImpactStartsOneEventWhileRecording) {
  hub_dispatch(msg_of(MSG_ID_IMPACT_EVENT));  // not recording
  EXPECT_TRUE(capture_ids().empty());

  devicestatus.mRecording = 1;
  // An impact needs the recording reported as well as running. The setup flag set next then blocks
  // it on its own.
  hub.recordRun = 1;
  hub.SetupStatusFlag = 1;  // a setup window is open
  hub_dispatch(msg_of(MSG_ID_IMPACT_EVENT));
  EXPECT_TRUE(capture_ids().empty());
  hub.SetupStatusFlag = 0;

  hub_dispatch(msg_of(MSG_ID_IMPACT_EVENT));
  EXPECT_EQ(capture_ids(), std::vector<int>{601});
  EXPECT_EQ(devicestatus.mEventStatus, 1);
  EXPECT_EQ(g_event_type, 2);
  EXPECT_EQ(recLedStatus, 2);
  // g_event_type is already 2, so a second impact does not restart the event. A running motion
  // event, type 1, would not stop it.
  hub_dispatch(msg_of(MSG_ID_IMPACT_EVENT));  // during the impact event
  EXPECT_TRUE(capture_ids().empty());

  event_armed = 0;
  hub_dispatch(msg_from(MSG_ID_EVENT_RECORD_DONE, 0, 5));
  EXPECT_EQ(devicestatus.mEventStatus, 0);
  EXPECT_EQ(g_event_type, 0);
  EXPECT_EQ(recLedStatus, 1);
  // The end of the event cleared both the status and the type, which lets a new impact through
  // again.
  hub_dispatch(msg_of(MSG_ID_IMPACT_EVENT));
  EXPECT_EQ(capture_ids(), std::vector<int>{601});
}

TEST_F(HubRecord, ImpactDuringAMotionEventStartsAnImpactEvent) {
  devicestatus.mRecording = 1;
  hub.recordRun = 1;
  hub_dispatch(msg_of(MSG_ID_MOTION_EVENT));
  EXPECT_EQ(g_event_type, 1);
  // The motion count is posted to the hub's own queue and not counted on the spot. Nothing here
  // dispatches that message, so the counter file is not part of this test.
  EXPECT_EQ(ids_of(bbx(hub.q.device, MSG_TYPE_DEVICE_CTRL)),
            std::vector<int>{MSG_ID_PARKING_MOTION_COUNT});
  hub_dispatch(msg_of(MSG_ID_MOTION_EVENT));  // one motion event at a time
  EXPECT_TRUE(bbx(hub.q.device, MSG_TYPE_DEVICE_CTRL).empty());
  hub_dispatch(msg_of(MSG_ID_IMPACT_EVENT));
  // The captures were not read since the start of the test, so the single 601 also shows that the
  // motion event sent the recorder nothing.
  EXPECT_EQ(capture_ids(), std::vector<int>{601});
  EXPECT_EQ(g_event_type, 2);
}

TEST_F(HubRecord, EventEndWithOverTemperatureInParking) {
  devicestatus.mParking = 1;
  gOverTempFlag = 1;
  bbx_cfg_info.mParkingMode = 0;
  devicestatus.mEventStatus = 1;
  // An impact event, which is the case where the tick's over-temperature step waits by setting
  // gOverTempRecordWait instead of stopping the recording.
  g_event_type = 2;

  gOverTempRecordWait = 1;  // the shutdown waited for this event
  hub_dispatch(msg_of(MSG_ID_EVENT_RECORD_DONE));
  EXPECT_EQ(capture_ids(), std::vector<int>{124});
  // The wait is used up by the first event end, so the second one below takes the other path and
  // tells the power manager {12, 1}.
  EXPECT_EQ(gOverTempRecordWait, 0);
  EXPECT_EQ(g_event_type, 1);
  EXPECT_TRUE(pm().empty());

  hub_dispatch(msg_of(MSG_ID_EVENT_RECORD_DONE));  // nothing waits: the power manager acts
  EXPECT_EQ(pm(), (std::vector<std::array<int, 2>>{{12, 1}}));
  EXPECT_TRUE(capture_ids().empty());

  during_wakeup_event_record = 1;  // a wake-up recording without a waiting event
  hub_dispatch(msg_of(MSG_ID_EVENT_RECORD_DONE));
  // With a wake-up recording the box asks itself to go to the power-off mode.
  EXPECT_EQ(ids_of(bbx(hub.q.device, MSG_TYPE_DEVICE_CTRL)),
            std::vector<int>{MSG_ID_POWER_OFF_MODE});
}

TEST_F(HubRecord, ManualEventAndCancel) {
  // param1 1 is ignored and 0 starts the event. Unlike an impact, it is accepted here with
  // mRecording at 0.
  hub_dispatch(msg_from(MSG_ID_MANUAL_EVENT, 0, 1));
  EXPECT_TRUE(capture_ids().empty());
  hub_dispatch(msg_from(MSG_ID_MANUAL_EVENT, 0, 0));
  EXPECT_EQ(capture_ids(), std::vector<int>{603});
  // A manual event uses the same type as an impact.
  EXPECT_EQ(g_event_type, 2);
  hub_dispatch(msg_of(MSG_ID_EVENT_CANCEL));
  EXPECT_EQ(capture_ids(), std::vector<int>{604});
  EXPECT_EQ(g_event_type, 0);
}

TEST_F(HubRecord, ParkingCountersAreDecimalWithoutNewline) {
  // Without a file the count starts from 0, so two messages must leave "2".
  std::remove(kImpactCountFile);
  std::remove(kDozeCountFile);
  hub_dispatch(msg_of(MSG_ID_PARKING_IMPACT_COUNT));
  hub_dispatch(msg_of(MSG_ID_PARKING_IMPACT_COUNT));
  EXPECT_EQ(file_text(kImpactCountFile), "2");

  // Low-power parking counts in the doze file; 150 then counts nothing itself.
  bbx_cfg_info.mParkingMode = 3;
  // The doze file does not exist yet. Stepping down from a missing count must not give -1.
  hub_dispatch(msg_from(MSG_ID_DOZE_EVENT_COUNT, 0, -1));  // a zero count stays zero
  EXPECT_EQ(hub_counter_read(kDozeCountFile), 0);
  hub_dispatch(msg_from(MSG_ID_DOZE_EVENT_COUNT, 0, 1));
  EXPECT_EQ(file_text(kDozeCountFile), "1");
  // One message for two requests: the step up posts the impact count message, while the step down
  // before it posted nothing.
  EXPECT_EQ(ids_of(bbx(hub.q.device, MSG_TYPE_DEVICE_CTRL)),
            std::vector<int>{MSG_ID_PARKING_IMPACT_COUNT});
  hub_dispatch(msg_of(MSG_ID_PARKING_IMPACT_COUNT));
  EXPECT_EQ(file_text(kImpactCountFile), "2");
  hub_dispatch(msg_from(MSG_ID_DOZE_EVENT_COUNT, 0, -1));
  EXPECT_EQ(file_text(kDozeCountFile), "0");
}

// Runs without the fixture, so it makes the directories itself and sets the one setting its
// handler calls need. Text that does not start with a digit counts as 0, a newline ends the
// number, and 2147483648, one above the largest 32-bit int, is cut to HUB_COUNTER_MAX.
TEST(HubCounter, CardTextGivesACountInRange) {
  const struct {
    const char* text;
    int count;
  } cases[] = {{"2", 2}, {"12\n", 12}, {"", 0}, {"x1", 0}, {"-5", 0},
               {"999999999999", HUB_COUNTER_MAX}, {"2147483648", HUB_COUNTER_MAX}};
  for (const auto& c : cases)
    EXPECT_EQ(hub_counter_parse(c.text, std::strlen(c.text)), c.count) << c.text;
  // A full counter stays full instead of overflowing.
  mkdir("/mnt/extsd", 0755);
  mkdir("/mnt/extsd/system", 0755);
  // The file itself is looked at: a read clamps, so it would hide a count written past the cap.
  bbx_cfg_info.mParkingMode = 0;
  hub_counter_write(kImpactCountFile, HUB_COUNTER_MAX);
  // Fatal, because the checks after it mean nothing unless the full count really is in the file.
  ASSERT_EQ(file_text(kImpactCountFile), "999999999");
  hub_dispatch(msg_of(MSG_ID_PARKING_IMPACT_COUNT));
  EXPECT_EQ(file_text(kImpactCountFile), "999999999");
  // 999999998 plus 1 is exactly the cap, so this shows that the limit does not stop one step too
  // early.
  hub_counter_write(kImpactCountFile, HUB_COUNTER_MAX - 1);
  hub_dispatch(msg_of(MSG_ID_PARKING_IMPACT_COUNT));
  EXPECT_EQ(file_text(kImpactCountFile), "999999999");  // the last step up is still taken
}

TEST_F(HubRecord, ParkingSummaryShowsTheCountOrTheLiveView) {
  // A missing file counts as 0, and then the live view, window 25, is shown. The 9 from the
  // request's param2 is handed on to it.
  std::remove(kParkingCountFile);
  hub_dispatch(msg_from(MSG_ID_REC_PARKING_SUMMARY, 0, 0, 9));
  auto gui = bbx(hub.q.gui, MSG_TYPE_GUI_CTRL);
  ASSERT_EQ(gui.size(), 1u);
  EXPECT_EQ((std::array<int, 3>{gui[0].msg_id, gui[0].param1, gui[0].param2}),
            (std::array<int, 3>{25, 5, 9}));
  hub_counter_write(kParkingCountFile, 4);
  // With 4 parking events and 2 motions the GUI first gets code 58, then window 24 with both
  // numbers.
  hubRec.lastMotionCount = 2;
  hub_dispatch(msg_of(MSG_ID_REC_PARKING_SUMMARY));
  gui = bbx(hub.q.gui, MSG_TYPE_GUI_CTRL);
  ASSERT_EQ(gui.size(), 2u);
  EXPECT_EQ(gui[0].msg_id, 58);
  EXPECT_EQ((std::array<int, 3>{gui[1].msg_id, gui[1].param1, gui[1].param2}),
            (std::array<int, 3>{24, 4, 2}));
  // The hub records the window it asked for, and later handlers and ticks decide by that value.
  EXPECT_EQ(pre_wnd_id, 24);
}

}  // namespace

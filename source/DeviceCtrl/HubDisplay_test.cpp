// The hub's display, window, driver-assist and camera handlers over the box's queues: window
// requests, the key beep, the app's volume, camera changes, alarms, the dialog timer, and a
// window change of the hub's own thread that waits for the recording stop without blocking it.
#include <gtest/gtest.h>

#include <vector>

#include "DeviceCtrl/DevHelpers.h"
#include "DeviceCtrl/DeviceCtrl.h"
#include "DeviceCtrl/HubTick.h"
#include "DeviceCtrl/hub_display.h"
#include "DeviceCtrl/hub_record.h"
#include "DeviceCtrl/hub_state.h"
#include "DeviceCtrl/hub_test_util.h"
#include "Gui/LiveView.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_send.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"

namespace {

using hub_test::msg_of;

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

std::vector<int> played;
timeval fakeNow;
int64_t fakeMs;

BBX_MSG_DATA msg(int id, int p1 = 0, int p2 = 0) {
  BBX_MSG_DATA m = msg_of(id);
  m.param1 = p1;
  m.param2 = p2;
  return m;
}

class HubDisplay : public testing::Test {
 protected:
  void SetUp() override {
    hub = HubState{};
    hubTick = HubTickState{};
    hub.q.device = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
    hub.q.gui = msg_queue_open(MSG_KEY_GUI_CTRL, "test");
    hub.q.capture = msg_queue_open(MSG_KEY_CAPTURE, "test");
    hub.q.power = msg_queue_open(MSG_KEY_POWER_MANAGER, "test");
    web = msg_queue_open(MSG_KEY_WEB_SERVER, "test");
    drain();
    played.clear();
    hubDisplayLink = HubDisplayLink{};
    hubDisplayLink.queuePrompt = [](unsigned id) {
      played.push_back(int(id));
      return 0;
    };
    hubDisplayLink.now = [](timeval* tv) { *tv = fakeNow; };
    SetDefaultSetting(&bbx_cfg_info_last);
    bbx_cfg_info = bbx_cfg_info_last;
    devicestatus.mParking = 0;
    devicestatus.mRecording = 0;
    gBackLightCurrStatus = 1;
    pre_wnd_id = 25;
    preview_popup_type = 0;
  }
  void drain() {
    bbx(hub.q.device, MSG_TYPE_DEVICE_CTRL);
    bbx(hub.q.gui, MSG_TYPE_GUI_CTRL);
    WEB_STATUS_MSG w;
    while (msg_queue_receive(web, &w, sizeof w.usrData, MSG_TYPE_WEB_SERVER) >= 0) {
    }
    CAPTURE_MSG c;
    while (msg_queue_receive(hub.q.capture, &c, sizeof c.usrData, MSG_TYPE_CAPTURE) >= 0) {
    }
  }
  std::vector<int> web_codes() {
    std::vector<int> out;
    WEB_STATUS_MSG w;
    while (msg_queue_receive(web, &w, sizeof w.usrData, MSG_TYPE_WEB_SERVER) >= 0)
      out.push_back(w.usrData.code);
    return out;
  }
  int web = -1;
};

TEST_F(HubDisplay, WindowRequestsCloseTheCurrentWindowAndOpenTheirs) {
  struct Case {
    int id;
    std::vector<int> codes;
    int setup;
  } cases[] = {
      {3, {28, 0}, 1}, {14, {28, 14}, 1}, {4, {28, 2}, 0}, {24, {28, 20}, 0},
      {94, {28, 45}, 0}, {27, {17}, 0}, {42, {29}, 0}, {55, {41}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    pre_wnd_id = 99;
    hub.SetupStatusFlag = 0;
    hub_dispatch(msg(c.id, 7, 8));
    const auto got = bbx(hub.q.gui, MSG_TYPE_GUI_CTRL);
    EXPECT_EQ(ids_of(got), c.codes);
    if (c.id != 27) {
      EXPECT_EQ(got.back().param1, 7);
    }
    EXPECT_EQ(hub.SetupStatusFlag, c.setup);
  }
}

TEST_F(HubDisplay, KeyBeepsOncePerSecondUnlessFarApart) {
  struct Case {
    long s1, us1, s2, us2;
    size_t beeps;
  } cases[] = {
      {100, 100000, 100, 300000, 1},  // 200 ms apart within one second
      {100, 900000, 101, 100000, 2},  // 200 ms apart across a second boundary
      {200, 0, 200, 400000, 2},       // 400 ms apart
  };
  for (const auto& c : cases) {
    played.clear();
    hub.lastKeyTime = timeval{};
    fakeNow = timeval{c.s1, c.us1};
    hub_dispatch(msg(MSG_ID_KEY));
    fakeNow = timeval{c.s2, c.us2};
    hub_dispatch(msg(MSG_ID_KEY));
    EXPECT_EQ(played, std::vector<int>(c.beeps, 1657)) << c.s1 << "." << c.us1;
  }
}

TEST_F(HubDisplay, AppVolumeIsStoredOnlyWithinItsRange) {
  struct Case {
    int value;
    std::vector<int> prompts;
    int stored;
  } cases[] = {{4, {1623}, 4}, {0, {1603}, 0}, {1, {1620}, 1}, {5, {}, 1}, {-1, {}, 1}, {200, {}, 1}};
  for (const auto& c : cases) {
    played.clear();
    BBX_MSG_DATA m = msg(MSG_ID_VOLUME, c.value);
    m.app.source = 1;
    hub_dispatch(m);
    EXPECT_EQ(played, c.prompts) << c.value;
    EXPECT_EQ(bbx_cfg_info.Environment_cfg.m_Volume, c.stored) << c.value;
    EXPECT_EQ(web_codes(), c.prompts.empty() ? std::vector<int>{} : std::vector<int>{36});
  }
}

TEST_F(HubDisplay, CameraChanges) {
  // A camera that is already absent: nothing.
  devicestatus.mCameraBits = 1;
  hub_dispatch(msg(MSG_ID_CAM_DISCONNECT, 2, 1));
  EXPECT_TRUE(bbx(hub.q.gui, MSG_TYPE_GUI_CTRL).empty());
  // The rear camera leaves while driving: the live view hears of it.
  devicestatus.mCameraBits = 3;
  hub_dispatch(msg(MSG_ID_CAM_DISCONNECT, 2, 1));
  auto gui = bbx(hub.q.gui, MSG_TYPE_GUI_CTRL);
  ASSERT_EQ(ids_of(gui), std::vector<int>{50});
  EXPECT_EQ(gui[0].param1, 1022);
  EXPECT_EQ(gui[0].param2, 2);
  EXPECT_EQ(devicestatus.mCamCount, 1);
  EXPECT_EQ(GetLiveCameraMode(), 0);
  // In parking a change powers the device off.
  devicestatus.mParking = 1;
  hub_dispatch(msg(MSG_ID_CAM_CONNECT, 2, 3));
  EXPECT_EQ(ids_of(bbx(hub.q.device, MSG_TYPE_DEVICE_CTRL)), std::vector<int>{MSG_ID_POWER_OFF_MODE});
  EXPECT_TRUE(bbx(hub.q.gui, MSG_TYPE_GUI_CTRL).empty());
}

TEST_F(HubDisplay, AlarmsPassOnlyWhenReadyAndNoPopupIsOpen) {
  bbx_cfg_info.mAdasSpeaker = 2;
  AdasStartStatus = 1;
  preview_popup_type = 1;
  hub_dispatch(msg(MSG_ID_FVMA_ALARM));
  EXPECT_TRUE(bbx(hub.q.gui, MSG_TYPE_GUI_CTRL).empty());
  preview_popup_type = 0;
  hub_dispatch(msg(MSG_ID_FVMA_ALARM));
  hub_dispatch(msg(MSG_ID_LDWS_WARNING_R));
  EXPECT_EQ(ids_of(bbx(hub.q.gui, MSG_TYPE_GUI_CTRL)), (std::vector<int>{65, 67}));
  EXPECT_EQ(played, (std::vector<int>{1808, 1807}));

  // 56 with a voice setting and param2 1..4 returns before the backlight rules.
  hubTick.screenTimedOut = 1;
  bbx_cfg_info.mLcdOffMode = 0;
  gBackLightCurrStatus = 0;
  hub_dispatch(msg(MSG_ID_ADAS_EVENT, 0, 3));
  EXPECT_EQ(gBackLightCurrStatus, 0);
  hub_dispatch(msg(MSG_ID_ADAS_EVENT, 0, 7));
  EXPECT_EQ(gBackLightCurrStatus, 1);
}

TEST_F(HubDisplay, DialogTimerClosesTheDialogThroughCode48) {
  BBX_MSG_DATA m = msg(MSG_ID_DLG_STATE, 1, 0);
  m.param3 = 8;
  m.param4 = 2;
  m.param5 = 1010;
  hub_dispatch(m);
  hub_dispatch(msg_of(MSG_ID_TICK));
  hub_dispatch(msg_of(MSG_ID_TICK));
  EXPECT_EQ(ids_of(bbx(hub.q.gui, MSG_TYPE_GUI_CTRL)), std::vector<int>{});
  hub_dispatch(msg_of(MSG_ID_TICK));
  const auto gui = bbx(hub.q.gui, MSG_TYPE_GUI_CTRL);
  ASSERT_EQ(ids_of(gui), std::vector<int>{48});
  EXPECT_EQ(gui[0].param3, 8);
  EXPECT_EQ(gui[0].param5, 1010);
}

// Leaving the live view for window 14 while recording: the hub's own thread sends the close
// code, goes on answering (36 is replied to at once) and opens window 14 once message 62
// clears the recording byte, or after the 10.5-s wait.
TEST_F(HubDisplay, WindowChangeOnTheHubThreadWaitsForTheRecordingWithoutBlocking) {
  msg_wnd_defer_here();
  msg_wnd_clock_ms = [] { return fakeMs; };
  for (bool stopConfirmed : {true, false}) {
    SCOPED_TRACE(stopConfirmed);
    fakeMs = 1000;
    pre_wnd_id = 25;
    devicestatus.mRecording = 1;
    hub_dispatch(msg(14));
    EXPECT_EQ(ids_of(bbx(hub.q.gui, MSG_TYPE_GUI_CTRL)), std::vector<int>{28});
    EXPECT_TRUE(Send_Wnd_Deferred_Pending());

    BBX_MSG_DATA volume = msg(MSG_ID_VOLUME, 2);
    volume.app.source = 1;
    hub_dispatch(volume);
    EXPECT_EQ(web_codes(), std::vector<int>{36});

    fakeMs += 200;
    EXPECT_FALSE(hub_pass());
    // The loop's waiting pass must not wait in the queue while a window change is pending.
    EXPECT_FALSE(hub_pass(true));
    EXPECT_TRUE(bbx(hub.q.gui, MSG_TYPE_GUI_CTRL).empty());
    if (stopConfirmed) {
      hub_dispatch(msg(MSG_ID_RECORD_STOP_DONE));
    } else {
      fakeMs += 10500;
    }
    bbx(hub.q.gui, MSG_TYPE_GUI_CTRL);  // the record-done user event path
    hub_pass();
    EXPECT_EQ(ids_of(bbx(hub.q.gui, MSG_TYPE_GUI_CTRL)), std::vector<int>{14});
    EXPECT_FALSE(Send_Wnd_Deferred_Pending());
    EXPECT_EQ(pre_wnd_id, 14);
  }
  msg_wnd_clock_ms = [] { return int64_t(0); };
}

// The window thread reports a window it could not start inside the process, and the hub takes
// the report before its next message, which may be the next request of that window: it goes
// out again. A queue message, which any process can send, cannot fake the report.
TEST_F(HubDisplay, AWindowThatCouldNotStartIsRequestedAgainAndNoQueueMessageFakesIt) {
  constexpr int kOldReportId = 229;
  pre_wnd_id = 2;  // message 4 requests window 2
  Send_Msg_To_DeviceCtrl(hub.q.device, kOldReportId, 2, 0, 0);
  Send_Msg_To_DeviceCtrl(hub.q.device, 4, 0, 0, 0);
  while (hub_pass()) {
  }
  EXPECT_TRUE(bbx(hub.q.gui, MSG_TYPE_GUI_CTRL).empty());
  EXPECT_EQ(pre_wnd_id, 2);

  DeviceCtrl_WindowStartFailed(2);
  Send_Msg_To_DeviceCtrl(hub.q.device, 4, 0, 0, 0);
  ASSERT_TRUE(hub_pass());
  EXPECT_EQ(ids_of(bbx(hub.q.gui, MSG_TYPE_GUI_CTRL)), (std::vector<int>{28, 2}));
  EXPECT_EQ(pre_wnd_id, 2);

  // A report of a window that is no longer the one requested last changes nothing.
  DeviceCtrl_WindowStartFailed(25);
  Send_Msg_To_DeviceCtrl(hub.q.device, 4, 0, 0, 0);
  ASSERT_TRUE(hub_pass());
  EXPECT_TRUE(bbx(hub.q.gui, MSG_TYPE_GUI_CTRL).empty());
}

}  // namespace

// GUICtrl_Thread's code table, its drain marker, the dialog manager's message 108 and the
// event-information windows, over the box's queues and SDL's event queue (dummy driver).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "Gui/Dialog.h"
#include "Gui/GuiCtrl.h"
#include "Gui/Windows.h"
#include "Gui/gui_test_util.h"
#include "Msg/msg_ids.h"
#include "Status/status.h"

namespace {

using namespace gui_test;

class GuiCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdl_up();
    sdl_drain();
    guiLink = GuiLink{};
    guiLink.playVoice = prompt_to_queue;
    ResetDlgState();
    hub_msgs();
    prompts();
    devicestatus.mParking = 0;
  }
  void TearDown() override { gui_window_join(5000); }
};

struct PushCase {
  int code;
  BBX_MSG_DATA msg;
  int pushed;
  intptr_t data1;
  intptr_t data2;
};

// Each event code's user event, with the data it sets; fields an action leaves alone keep
// the values of the event pushed before it.
TEST_F(GuiCtrlTest, EventCodesPushTheirUserEvents) {
  const PushCase cases[] = {
      {28, gui_msg(28, 5, 6), 1000, 0, 0},
      {42, gui_msg(42, 7, 8), 1019, 7, 0},
      {54, gui_msg(54, 9, 9), 1023, 7, 0},           // unchanged data
      {65, gui_msg(65, 3, 4), 1041, 3, 4},
      {67, gui_msg(67, 11, 12), 1066, 11, 12},
      {71, gui_msg(71, 2, 99), 1044, 2, 12},         // param1 only
      {62, gui_msg(62, 1032, 77), 1032, 2, 12},      // the code in param1, data unchanged
      {48, gui_msg(48, 0, 1, 8, 0, 1011), 1011, 1, 8},
      {50, gui_msg(50, 1022, 2, 9), 1022, 2, 8},     // param2 as data1, data2 unchanged
      {77 + 256, gui_msg(77 + 256, 4, 5), 1062, 4, 5},
  };
  ProbeWindow probe;
  for (const auto& c : cases) gui_act(c.msg);
  ASSERT_TRUE(wait_for([&] { return probe.events().size() >= std::size(cases); }));
  const auto got = probe.events();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].code);
    EXPECT_EQ(got[i].code, cases[i].pushed);
    EXPECT_EQ(got[i].data1, cases[i].data1);
    EXPECT_EQ(got[i].data2, cases[i].data2);
  }
}

TEST_F(GuiCtrlTest, IgnoredCodesPushNothingAndCode63ClearsTheDialog) {
  ProbeWindow probe;
  for (int code : {0, 23, 26, 40, 49, 55, 64, 75, 78, 255}) gui_act(gui_msg(code, 1, 2));
  ShowDlg(3, 12);
  hub_msgs();
  gui_act(gui_msg(63));
  EXPECT_EQ(GetCurrentDlg().dlg_type, -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(probe.codes().empty());
  EXPECT_TRUE(hub_msgs().empty());  // the reset reports nothing
}

// Rear-camera bursts: one 1068 after the events of a burst of 51s, one 1069 after 50s (the
// thread flushes the marker whenever it finds the queue empty).
TEST_F(GuiCtrlTest, DrainMarkerFiresOnceWhenTheQueueRunsEmpty) {
  struct Case {
    std::vector<BBX_MSG_DATA> burst;
    std::vector<int> seen;
  } cases[] = {
      {{gui_msg(51, 1021, 1), gui_msg(51, 1021, 1)}, {1021, 1021, 1068}},
      {{gui_msg(51, 1021, 1), gui_msg(50, 1022, 2)}, {1021, 1022, 1069}},
      {{gui_msg(62, 1032)}, {1032}},
  };
  for (const auto& c : cases) {
    ProbeWindow probe;
    for (const auto& m : c.burst) gui_act(m);
    gui_drain_marker_flush();
    EXPECT_FALSE(gui_drain_marker_flush());  // silence after the marker
    ASSERT_TRUE(wait_for([&] { return probe.codes().size() >= c.seen.size(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(probe.codes(), c.seen);
  }
}

// --- Dialogs ------------------------------------------------------------------------------------
struct KindCase {
  int type, popup, kind, event;
};

TEST_F(GuiCtrlTest, ShowDlgReportsKindAndCloseEvent) {
  const KindCase cases[] = {
      {0, 12, 4, 1007}, {0, 8, 0, 1010},  {0, 18, 30, 1007}, {0, 10, 1, 1012}, {0, 6, 1, 1024},
      {0, 9, 2, 1010},  {0, 3, 2, 1007},  {1, 11, 10, 1050}, {1, 26, 1, 1029}, {1, 25, 1, 1050},
      {1, 3, 2, 1050},  {2, 0, 1, 1003},  {13, 1, 1, 1001},  {5, 6, 1, 1002},  {5, 22, 1, 1001},
      {6, 1, 3, 1007},  {10, 0, 1, 1002}, {11, 4, 10, 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "," + std::to_string(c.popup));
    ResetDlgState();
    ShowDlg(c.type, c.popup);
    const auto got = hub_msgs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg_id, MSG_ID_DLG_STATE);
    EXPECT_EQ(got[0].param1, 1);
    EXPECT_EQ(got[0].param2, c.type);
    EXPECT_EQ(got[0].param3, c.popup);
    EXPECT_EQ(got[0].param4, c.kind);
    EXPECT_EQ(got[0].param5, c.event);
  }
}

TEST_F(GuiCtrlTest, SamePairOnceAnotherPairHidesFirstAndType7OnlyBecomesCurrent) {
  ShowDlg(3, 12);
  ShowDlg(3, 12);
  EXPECT_EQ(hub_msgs().size(), 1u);

  ShowDlg(0, 3);
  auto got = hub_msgs();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ((std::vector<int>{got[0].param1, got[0].param2, got[0].param3, got[0].param4,
                              got[0].param5}),
            (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_EQ(got[1].param4, 2);

  // Kept as the system has it: a refresh after a type-7 dialog reports the kind and event of
  // the dialog before it.
  ShowDlg(7, 1);
  got = hub_msgs();
  ASSERT_EQ(got.size(), 1u);  // only the hide of (0, 3)
  RefreshDlg();
  got = hub_msgs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].param2, 7);
  EXPECT_EQ(got[0].param4, 2);
  EXPECT_EQ(got[0].param5, 1007);
}

TEST_F(GuiCtrlTest, CloseDlgWithEventHidesAndHandsTheEventToTheWindow) {
  ProbeWindow probe;
  ShowDlg(12, 4);
  hub_msgs();
  CloseDlgWithEvent(12, 4, 1002);
  const auto got = hub_msgs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].param1, 0);
  EXPECT_EQ(GetCurrentDlg().dlg_type, -1);
  ASSERT_TRUE(wait_for([&] { return !probe.events().empty(); }));
  EXPECT_EQ(probe.events()[0].code, 1002);
  EXPECT_EQ(probe.events()[0].data1, 12);
  EXPECT_EQ(probe.events()[0].data2, 4);
}

// --- Event-information windows ---------------------------------------------------------------------
void counter_files() {
  mkdir("/mnt/extsd/system", 0755);
  for (const char* p : {"/mnt/extsd/system/pimpactgevent.txt", "/mnt/extsd/system/pmotionevent.txt"}) {
    FILE* f = std::fopen(p, "w");
    std::fputs("3", f);
    std::fclose(f);
  }
}

TEST_F(GuiCtrlTest, ImpactWindowAnnouncesCountsRemovesCountersAndReturnsToLiveView) {
  struct Case {
    int code, impacts, motions;
    std::vector<int> prompts;
  } cases[] = {
      {24, 3, 0, {1654, 1612, 1793}},
      {24 + 256, 12, 3, {1654, 1612, 1801, 1615, 1793}},
      {24, 0, 5, {}},  // movements only with impacts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.impacts);
    counter_files();
    gui_act(gui_msg(c.code, c.impacts, c.motions));
    const auto msgs = hub_msgs_until(2);
    ASSERT_TRUE(gui_window_join(5000));
    ASSERT_EQ(ids(msgs), (std::vector<int>{MSG_ID_REC_START, MSG_ID_RETURN_LIVE_VIEW}));
    EXPECT_EQ(msgs[1].param1, 1);
    EXPECT_EQ(msgs[1].param2, 9998);
    EXPECT_EQ(prompts(), c.prompts);
    EXPECT_NE(access("/mnt/extsd/system/pimpactgevent.txt", F_OK), 0);
    EXPECT_NE(access("/mnt/extsd/system/pmotionevent.txt", F_OK), 0);
  }
}

TEST_F(GuiCtrlTest, DozeWindowInParkingClearsTheParkingByteAndWarnsOfFullFolders) {
  devicestatus.mParking = 1;
  guiLink.dirLockCheck = [](int type) { return type == 3 ? -1 : 0; };
  gui_act(gui_msg(59, 2));
  const auto msgs = hub_msgs_until(2);
  ASSERT_TRUE(gui_window_join(5000));
  EXPECT_EQ(ids(msgs), (std::vector<int>{130, MSG_ID_RETURN_LIVE_VIEW}));
  EXPECT_EQ(devicestatus.mParking, 0);
  EXPECT_EQ(prompts(), (std::vector<int>{1654, 1612, 1792, 1659, 1662, 1663}));
}

// One window at a time: a window that does not end keeps the next one from starting, and the
// hub hears of the lost window.
std::atomic<bool> releaseStuck;
void* stuck_window(void*) {
  while (!releaseStuck) usleep(1000);
  return nullptr;
}

std::vector<int> failedWindows;

TEST_F(GuiCtrlTest, NextWindowWaitsForThePreviousAndAFailureIsReported) {
  releaseStuck = false;
  failedWindows.clear();
  guiLink.windowStartFailed = [](int code) { failedWindows.push_back(code); };
  ASSERT_EQ(gui_window_start(47, stuck_window, nullptr, "Parking"), 0);
  gui_window_join_timeout_ms = 20;
  EXPECT_EQ(Create_DozeEventInfoWindow(1, 0), ETIMEDOUT);
  gui_window_join_timeout_ms = 5000;
  EXPECT_EQ(failedWindows, std::vector<int>{59});
  // The report stays inside the process: nothing on the hub's queue.
  EXPECT_TRUE(hub_msgs().empty());
  releaseStuck = true;
  EXPECT_TRUE(gui_window_join(5000));
}

// The thread itself, last: it waits for queue 1001 instead of polling it, so a message that
// arrives while the device dozes must stay queued until the wake, and a rear-camera marker must
// still go out once the queue runs empty (the wait must not swallow it).
std::atomic<int> testDoze{0};

TEST_F(GuiCtrlTest, ThreadLeavesAMessageQueuedOverADozeAndStillFlushesTheMarker) {
  guiLink.dozeMode = [] { return testDoze.load(); };
  ProbeWindow probe;
  StartGUICtrl();
  testDoze = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  send_gui(gui_msg(28, 5, 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(probe.codes().empty());
  EXPECT_EQ(msg_queue_waiting(msg_queue_open(MSG_KEY_GUI_CTRL, "test")), 1);
  testDoze = 0;
  ASSERT_TRUE(wait_for([&] { return probe.codes().size() >= 1; }));
  send_gui(gui_msg(51, 1021, 1));
  ASSERT_TRUE(wait_for([&] { return probe.codes().size() >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(probe.codes(), (std::vector<int>{1000, 1021, 1068}));
}

}  // namespace

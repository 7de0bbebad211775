// The live view as GUICtrl_Thread starts it: its start sequence, the speed-camera install,
// dialogs from user events, key and touch input, and its services from other threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Gui/Dialog.h"
#include "Gui/GuiCtrl.h"
#include "Gui/LiveView.h"
#include "Gui/gui_link.h"
#include "Gui/gui_test_util.h"
#include "Msg/msg_ids.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"

namespace {

using namespace gui_test;

std::vector<int> params(const BBX_MSG_DATA& m) {
  return {m.param1, m.param2, m.param3, m.param4, m.param5};
}

void write_file(const char* path, const char* text) {
  FILE* f = std::fopen(path, "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text, f);
  std::fclose(f);
}

class LiveViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdl_up();
    sdl_drain();
    guiLink = GuiLink{};
    guiLink.playVoice = prompt_to_queue;
    SetDefaultSetting(&bbx_cfg_info_last);
    bbx_cfg_info_last.mFvmaSel = 1;
    bbx_cfg_info_last.mRecordMode = 1;
    bbx_cfg_info_last.mOption63 = 1;
    devicestatus.mCamCount = 1;
    devicestatus.mParking = 0;
    devicestatus.mEventStatus = 0;
    liveManager.emrState = 0;
    liveManager.adasIcon = 0;
    live_safe_update_reset();
    ResetDlgState();
    hub_msgs();
    prompts();
  }
  void TearDown() override {
    gui_act(gui_msg(WND_CLOSE));
    EXPECT_TRUE(gui_window_join(5000));
    EXPECT_EQ(devicestatus.mLiveViewState, 255);
  }
  // Starts the live view and waits for its start sequence: `count` hub messages, then a pass of
  // its loop. Input that comes before the loop runs is discarded, so a test's input waits for it.
  std::vector<BBX_MSG_DATA> start(int count, int flag = 0) {
    const unsigned passes = liveManager.passes;
    gui_act(gui_msg(WND_PREVIEW, flag));
    auto got = hub_msgs_until(size_t(count));
    EXPECT_TRUE(wait_for([&] { return liveManager.passes != passes; })) << "the loop runs";
    return got;
  }
};

// Event 1028's two words, packed as the speed-camera unit packs them: speed unit in bits
// 20..31, distance unit 16..19, type 12..15, distance 0..11; limit 8..31, speed 0..7.
TEST(LiveViewAlert, AlertWordsAreUnpackedOverTheirBitRanges) {
  const GuiLink saved = guiLink;
  guiLink.safeDriveDlgParam = [](uint32_t word, int start, int end) {
    const uint64_t mask = (uint64_t{1} << (end - start)) - 1;
    return static_cast<uint32_t>((word >> start) & mask);
  };
  struct Row {
    uint32_t speedUnit, distanceUnit, type, distance, limit, speed;
  };
  const Row rows[] = {{1, 2, 9, 4000, 110, 87},
                      {0xFFF, 0xF, 0xF, 0xFFF, 0xFFFFFF, 0xFF},
                      {0, 0, 0, 0, 0, 0},
                      {3, 1, 0, 1, 256, 1}};
  for (const Row& r : rows) {
    const uint32_t w1 = r.speedUnit << 20 | r.distanceUnit << 16 | r.type << 12 | r.distance;
    const uint32_t w2 = r.limit << 8 | r.speed;
    SCOPED_TRACE(testing::Message() << std::hex << w1 << " " << w2);
    const SafeDriveDlgData a = live_safe_drive_data(w1, w2);
    EXPECT_EQ(a.speedUnit, r.speedUnit);
    EXPECT_EQ(a.distanceUnit, r.distanceUnit);
    EXPECT_EQ(a.type, r.type);
    EXPECT_EQ(a.distance, r.distance);
    EXPECT_EQ(a.limit, r.limit);
    EXPECT_EQ(a.speed, r.speed);
  }
  guiLink = saved;
}

TEST_F(LiveViewTest, StartSequenceWithOneCameraAndNoUpdate) {
  const auto got = start(4);
  ASSERT_EQ(ids(got), (std::vector<int>{MSG_ID_RECORD_MODE, MSG_ID_ADAS_ICON_TIMER,
                                        MSG_ID_DLG_STATE, MSG_ID_REC_START}));
  EXPECT_EQ(got[0].param1, 1);
  EXPECT_EQ(got[1].param1, 1);
  EXPECT_EQ(params(got[2]), (std::vector<int>{1, 0, 11, 1, 1007}));
  EXPECT_EQ(prompts(), (std::vector<int>{1653, 1812}));
  EXPECT_EQ(devicestatus.mLiveViewState, 0);
}

TEST_F(LiveViewTest, SpeedCameraUpdateIsInstalledFromTheCardOnce) {
  mkdir("/mnt/exUDISK/safety", 0755);
  write_file("/mnt/extsd/speedcam.bin", "db");
  write_file("/mnt/extsd/speedcam.tar.gz", "archive");
  guiLink.speedCamUpdateFound = [] {
    return access("/mnt/extsd/speedcam.bin", F_OK) == 0 &&
                   access("/mnt/extsd/speedcam.tar.gz", F_OK) == 0
               ? 1
               : 0;
  };
  const auto got = start(4);
  ASSERT_EQ(ids(got), (std::vector<int>{MSG_ID_RECORD_MODE, MSG_ID_ADAS_ICON_TIMER,
                                        MSG_ID_REC_START, MSG_ID_DLG_STATE}));
  EXPECT_EQ(params(got[3]), (std::vector<int>{1, 3, 12, 1, 1001}));
  EXPECT_EQ(access("/mnt/exUDISK/safety/speedcam.bin", F_OK), 0);
  EXPECT_EQ(access("/mnt/exUDISK/safety/speedcam.tar.gz", F_OK), 0);
  EXPECT_NE(access("/mnt/extsd/speedcam.bin", F_OK), 0);
  EXPECT_NE(access("/mnt/extsd/speedcam.tar.gz", F_OK), 0);
  EXPECT_EQ(prompts(), (std::vector<int>{1659}));
}

TEST_F(LiveViewTest, UserEventsOpenDialogs) {
  start(4);
  gui_act(gui_msg(62, 1032));
  auto got = hub_msgs_until(2);  // the start dialog (0, 11) is hidden first
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(params(got[0]), (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_EQ(params(got[1]), (std::vector<int>{1, 3, 12, 1, 1001}));
  gui_act(gui_msg(62, 1040));
  got = hub_msgs_until(3);
  ASSERT_EQ(ids(got), (std::vector<int>{MSG_ID_DLG_STATE, MSG_ID_DLG_STATE, MSG_ID_REC_STOP}));
  EXPECT_EQ(params(got[0]), (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_EQ(params(got[1]), (std::vector<int>{1, 0, 3, 2, 1007}));
}

void push_input(Uint8 type) {
  SDL_Event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = type;
  SDL_PushEvent(&ev);
}

TEST_F(LiveViewTest, KeyReleaseTogglesTheViewOnlyWithMoreThanOneCamera) {
  devicestatus.mCamCount = 2;
  start(4);
  preview_popup_type = 0;  // the start dialog was answered
  for (int i = 0; i < 2; ++i) {
    push_input(SDL_KEYDOWN);
    push_input(SDL_KEYUP);
    const auto got = hub_msgs_until(3);
    ASSERT_EQ(ids(got), (std::vector<int>{MSG_ID_SCREEN_TOUCH, MSG_ID_KEY, MSG_ID_RECORD_MODE}));
    EXPECT_EQ(got[2].param1, i == 0 ? 2 : 1);
  }
  devicestatus.mCamCount = 1;
}

TEST_F(LiveViewTest, WithTheDisplayOffAKeyReleaseOnlyWakesIt) {
  static int backlight;
  backlight = 0;
  guiLink.backlightOn = [] { return backlight; };
  devicestatus.mCamCount = 2;
  start(4);
  preview_popup_type = 0;
  push_input(SDL_MOUSEBUTTONUP);
  const auto got = hub_msgs_until(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ids(got), (std::vector<int>{MSG_ID_SCREEN_TOUCH}));
  EXPECT_TRUE(hub_msgs().empty());
  devicestatus.mCamCount = 1;
}

// The window's timers count time from the clock, not passes of its loop (which no longer
// runs every millisecond): the information view hides after 49.2 s with no menu or popup, the
// blink phase turns after 820 ms, an LDWS popup request ends after 2.459 s. Each pass adds at
// least 1 ms, so the steps leave room for a few hundred passes.
TEST_F(LiveViewTest, TimersCountTimeFromTheClock) {
  static std::atomic<int64_t> fakeMs{1'000'000};
  guiLink.nowMs = [] { return fakeMs.load(); };
  bbx_cfg_info_last.mOption63 = 0;  // the information view starts shown
  start(4);
  preview_popup_type = 0;
  LiveStatus& s = liveManager.mCrnStatus;
  // Advances the clock and waits for a whole pass of the loop that saw it.
  auto step = [&](int64_t ms) {
    fakeMs += ms;
    const unsigned p = liveManager.passes;
    ASSERT_TRUE(wait_for([&] { return liveManager.passes >= p + 2; }));
  };

  const uint8_t blink = s.mBlink;
  step(600);
  EXPECT_EQ(s.mBlink, blink);
  step(300);
  EXPECT_NE(s.mBlink, blink);

  step(47'900);
  EXPECT_EQ(s.mInfoView, 1);
  step(500);
  EXPECT_EQ(s.mInfoView, 0);

  ASSERT_EQ(gui_push_event(1065, 0, 0), 0);
  ASSERT_TRUE(wait_for([] { return ldws_popup_flag == 1; }));
  step(2'200);
  EXPECT_EQ(ldws_popup_flag, 1);
  EXPECT_EQ(s.mLdwsRequest, 1);
  step(400);
  EXPECT_EQ(ldws_popup_flag, 0);
  EXPECT_EQ(s.mLdwsRequest, 0);
}

// The services are safe from any thread, with or without the window.
TEST_F(LiveViewTest, ManualEventRequestsFromOtherThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { RequestEmrRecord(); });
  for (auto& t : threads) t.join();
  const auto got = hub_msgs();
  ASSERT_EQ(got.size(), 4u);
  int fresh = 0;
  for (const auto& m : got) fresh += m.param1 == 0;
  EXPECT_EQ(fresh, 1);  // one new request, the others see it running
  EXPECT_EQ(GetEmrStatus(), 1);
  EXPECT_EQ(devicestatus.mEventStatus, 1);

  // The live view ends the manual recording once the event recording is over.
  start(4);
  devicestatus.mEventStatus = 0;
  EXPECT_TRUE(wait_for([] { return GetEmrStatus() == 0; }));
  SetLiveCameraMode(2);
  EXPECT_EQ(GetLiveCameraMode(), 2);
}

}  // namespace

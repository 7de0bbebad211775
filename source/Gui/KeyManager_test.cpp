// The key manager: its passes driven record by record (the hold rules count passes, so the
// tests need no clock), the device's input layout, and the thread over a FIFO written by the
// key peer (sim/peers/key_peer.py).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Gui/Dialog.h"
#include "Gui/KeyManager.h"
#include "Gui/LiveView.h"
#include "Gui/gui_test_util.h"
#include "Msg/msg_ids.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Status/status.h"

namespace {

using namespace gui_test;

// Tests the key manager mostly without its thread. A record is laid out byte by byte and handed to
// key_events, and key_hold_rules is called once for each 50 ms a key is to be held, so a test is a
// press, a number of passes and a release. The outcome is read from the hub queue, the prompts and
// the settings. The fixture resets the shared key, device and setting state first. The last test
// runs the real thread on a FIFO that a script writes to.
std::vector<uint8_t> rec(uint16_t code, int32_t value, uint16_t type = 1) {
  std::vector<uint8_t> b(16, 0);
  b[0] = 0x10;  // seconds and microseconds: any value
  b[4] = 0x20;
  b[8] = uint8_t(type);
  b[9] = uint8_t(type >> 8);
  b[10] = uint8_t(code);
  b[11] = uint8_t(code >> 8);
  // Lowest byte first; the unsigned cast lets negative values be shifted, so -2 becomes FE FF FF
  // FF.
  for (int i = 0; i < 4; ++i) b[12 + i] = uint8_t(uint32_t(value) >> (8 * i));
  return b;
}
void feed(uint16_t code, int32_t value) {
  auto b = rec(code, value);
  key_events(b.data(), b.size());
}
void passes(int n) {
  for (int i = 0; i < n; ++i) key_hold_rules();
}

// At file scope because the format hook below is a lambda without captures.
std::atomic<int> formatCalls;
std::atomic<int> formatMemAssign;
std::string formatModel;

class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdl_up();
    // Clears the hooks of the previous test; the key code treats a null hook as absent.
    guiLink = GuiLink{};
    guiLink.playVoice = prompt_to_queue;
    guiLink.formatSD = [](const char* model, int mem) {
      formatModel = model;
      formatMemAssign = mem;
      ++formatCalls;
      return 1;
    };
    formatCalls = 0;
    keyState = KeyState{};
    key_manager_queue_set(msg_queue_open(MSG_KEY_DEVICE_CTRL, "test"));
    // The format and pass-phrase tests leave the lock at 1.
    SetKeyManagerLock(0);
    SetDefaultSetting(&bbx_cfg_info_last);
    bbx_cfg_info_last.mMemAssign = 3;
    devicestatus.mParking = 0;
    devicestatus.mRecording = DEVICE_REC_RECORDING;
    devicestatus.mWiFiStatus = 0;
    devicestatus.mWifiConnect = 1;
    liveManager.emrState = 0;
    ResetDlgState();
    // Discards messages and prompts from the setup or an earlier test, so that a test sees just
    // its own.
    hub_msgs();
    prompts();
  }
};

TEST_F(KeyTest, DeviceRecordLayoutIsReadExplicitly) {
  // The type has both bytes set and the value is negative, so a lost high byte or a lost sign
  // would show.
  const auto b = rec(3, -2, 0x0101);
  const KEY_INPUT_EVENT e = key_event_load(b.data());
  EXPECT_EQ(e.sec, 0x10u);
  EXPECT_EQ(e.usec, 0x20u);
  EXPECT_EQ(e.type, 0x0101);
  EXPECT_EQ(e.code, 3);
  EXPECT_EQ(e.value, -2);
  // A partial record (the tail of a short read) is not acted on.
  auto press = rec(2, 1);
  key_events(press.data(), 15);
  EXPECT_FALSE(keyState.recHeld);
}

TEST_F(KeyTest, ShortRecPressStartsAManualEventOnlyWhileDrivingAndRecording) {
  struct Case {
    uint8_t parking, recording;
    std::vector<int> sent;
  } cases[] = {{0, 1, {MSG_ID_MANUAL_EVENT}}, {1, 1, {}}, {0, 0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.parking) * 10 + c.recording);
    // The press sets this to 1, and the message carries the value from before the press; without
    // the reset a later round would start as if an event were running.
    liveManager.emrState = 0;
    devicestatus.mParking = c.parking;
    devicestatus.mRecording = c.recording;
    feed(2, 1);
    // Well under the 31 passes of a long press, so the release counts as a short one.
    passes(10);  // 0.5 s
    feed(2, 0);
    const auto got = hub_msgs();
    EXPECT_EQ(ids(got), c.sent);
    if (!got.empty()) {
      EXPECT_EQ(got[0].param1, 0);
    }
  }
}

TEST_F(KeyTest, LongRecPressTogglesTheMicrophoneOnceAndTheReleaseSendsNothing) {
  bbx_cfg_info_last.Environment_cfg.m_MicMute = 0;
  feed(2, 1);
  // The count reaches 30 but has to exceed it, so nothing is sent yet.
  passes(30);
  EXPECT_TRUE(hub_msgs().empty());
  // The first of these is pass 31 and sends the message. The other nine find recHeld cleared,
  // which is why exactly one message is expected.
  passes(10);  // 2 s in all
  auto got = hub_msgs();
  ASSERT_EQ(ids(got), (std::vector<int>{MSG_ID_MIC}));
  EXPECT_EQ(got[0].param1, 1);  // microphone setting 0: switch it on
  feed(2, 0);
  passes(2);
  EXPECT_TRUE(hub_msgs().empty());
}

TEST_F(KeyTest, BothKeysFormatTheCardWithTheMemoryAssignmentAndReboot) {
  // Confirms at the first poll, so the test does not sit through the wait.
  guiLink.recStopDone = [] { return 1; };
  feed(2, 1);
  feed(3, 1);
  // Brings the count to the limit of 60; the single pass further down exceeds it.
  passes(60);
  EXPECT_TRUE(hub_msgs().empty());
  passes(1);
  EXPECT_EQ(ids(hub_msgs()), (std::vector<int>{MSG_ID_REC_STOP, MSG_ID_REBOOT_SYSTEM_PHASE_3}));
  EXPECT_EQ(formatCalls, 1);
  EXPECT_EQ(formatModel, "ZR50NET");
  EXPECT_EQ(formatMemAssign, 3);
  EXPECT_EQ(prompts(), (std::vector<int>{1607, 1608, 1644}));
  EXPECT_EQ(GetKeyManagerLock(), 1);
}

// A recorder that never confirms the stop: no format runs under it; the next boot formats
// (the flag is on the flash before the reboot is asked for).
TEST_F(KeyTest, UnconfirmedStopLeavesTheFormatToTheNextBoot) {
  // Makes the format code use up its 501 polls, so this test takes about 5 s.
  guiLink.recStopDone = [] { return 0; };
  devicestatus.mParking = 0;
  feed(2, 1);
  feed(3, 1);
  passes(61);
  EXPECT_EQ(ids(hub_msgs()), (std::vector<int>{MSG_ID_REC_STOP, MSG_ID_REBOOT_SYSTEM_PHASE_3}));
  EXPECT_EQ(formatCalls, 0);
  EXPECT_EQ(prompts(), (std::vector<int>{1607, 1659}));
  // Read back from the flash, since the flag in memory would not prove that it was committed.
  BBX_CONFIG_INFO stored;
  ASSERT_GT(LoadSetting("/dev/nandg", &stored), 0);
  EXPECT_EQ(stored.mFormatFlag, 1);
}

TEST_F(KeyTest, BothKeysOrALongWifiPressWhileParkedDoNothing) {
  devicestatus.mParking = 1;
  feed(2, 1);
  feed(3, 1);
  // More than the 60-pass limits; while parked the hold rules return before counting.
  passes(80);
  // These releases act as short presses, yet send nothing: REC records no event while parked, and
  // Wi-Fi is off with no hook to report it ready.
  feed(2, 0);
  feed(3, 0);
  feed(3, 1);
  passes(80);
  EXPECT_TRUE(hub_msgs().empty());
  EXPECT_EQ(formatCalls, 0);
}

TEST_F(KeyTest, LongWifiPressResetsThePassPhraseToTheDefaultSetting) {
  // Eleven characters, so that index 9, checked below, holds a nonzero character of the old phrase
  // beforehand.
  std::strcpy(bbx_cfg_info_last.Environment_cfg.mApPassword, "12345678901");
  feed(3, 1);
  passes(61);
  EXPECT_EQ(std::string(bbx_cfg_info_last.Environment_cfg.mApPassword),
            std::string(BBX_CFG_AP_PASSWORD_DEFAULT));
  EXPECT_EQ(bbx_cfg_info.Environment_cfg.mApPassword[9], 0);  // no tail of the old one
  const auto got = hub_msgs();
  ASSERT_EQ(ids(got), (std::vector<int>{MSG_ID_DLG_STATE}));
  EXPECT_EQ(got[0].param3, 3);
  EXPECT_EQ(prompts(), (std::vector<int>{1637, 1644}));
  EXPECT_EQ(GetKeyManagerLock(), 1);
}

TEST_F(KeyTest, ShortWifiPressSwitchesWifiByItsState) {
  // Static so that lambdas without captures can reach them, and therefore set to 0 explicitly.
  static int onCalls, offCalls, keepAliveStops;
  onCalls = offCalls = keepAliveStops = 0;
  guiLink.wifiCheckThreadFlag = [] { return 1; };
  guiLink.wifiRequestOn = [] { ++onCalls; };
  guiLink.wifiRequestOff = [] { ++offCalls; };
  guiLink.stopAppKeepAlive = [] { ++keepAliveStops; };
  feed(3, 1);
  passes(5);
  feed(3, 0);
  EXPECT_EQ(onCalls, 1);
  EXPECT_EQ(keepAliveStops, 0);
  EXPECT_EQ(bbx_cfg_info.mWifiOnAtBoot, 1);
  EXPECT_EQ(prompts(), (std::vector<int>{1821}));

  // No passes are needed between press and release: a release requires just the held flag.
  devicestatus.mWiFiStatus = 12;  // an app session
  feed(3, 1);
  feed(3, 0);
  EXPECT_EQ(offCalls, 1);
  EXPECT_EQ(keepAliveStops, 1) << "the app's keep-alive monitor ends with its session";
  EXPECT_EQ(bbx_cfg_info.mWifiOnAtBoot, 0);
  EXPECT_EQ(prompts(), (std::vector<int>{1822, 1636}));

  // The same switch-off without prompt 1636, which belongs to an app session.
  devicestatus.mWiFiStatus = 1;  // running, no app
  feed(3, 1);
  feed(3, 0);
  EXPECT_EQ(offCalls, 2);
  EXPECT_EQ(keepAliveStops, 2);
  EXPECT_EQ(prompts(), (std::vector<int>{1822}));

  // The status is still 1 here, which shows that the module check comes before the status.
  devicestatus.mWifiConnect = 0;  // no module
  feed(3, 1);
  feed(3, 0);
  EXPECT_EQ(prompts(), (std::vector<int>{1659, 1640}));
}

TEST_F(KeyTest, OtherKeysAndValuesAreIgnored) {
  // In turn an unknown key, an unknown value and a release without a press.
  feed(114, 1);
  feed(2, 2);
  feed(3, 0);
  passes(70);
  EXPECT_FALSE(keyState.recHeld || keyState.wifiHeld);
  EXPECT_TRUE(hub_msgs().empty());
}

// The thread over the key FIFO, fed by the key peer.
std::string key_peer() {
  const char* src = std::getenv("DASHCAM_SOURCE");
  return std::string("/usr/bin/python3 ") + (src ? src : DASHCAM_SOURCE_DIR) +
         "/sim/peers/key_peer.py ";
}

TEST_F(KeyTest, ThreadReadsTheKeyFifo) {
  mkdir("/dev/input", 0755);
  // Has to exist before the thread starts: the thread opens the device once and does not try
  // again.
  ASSERT_EQ(mkfifo("/dev/input/event0", 0600), 0);
  StartKeyManagerThread();
  // Half a second is about 10 passes, well below a long press.
  ASSERT_EQ(std::system((key_peer() + "tap rec 0.5").c_str()), 0);
  auto got = hub_msgs_until(1);
  ASSERT_EQ(ids(got), (std::vector<int>{MSG_ID_MANUAL_EVENT}));
  EXPECT_EQ(got[0].param1, 0);

  // Held until the microphone message came: the release afterwards sends nothing.
  ASSERT_EQ(std::system((key_peer() + "press rec").c_str()), 0);
  got = hub_msgs_until(1);
  ASSERT_EQ(ids(got), (std::vector<int>{MSG_ID_MIC}));
  ASSERT_EQ(std::system((key_peer() + "release rec").c_str()), 0);
  // Gives the thread some four passes to read the release; an immediate check could find the queue
  // empty merely because it was too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(hub_msgs().empty());
  StopKeyManagerThread();
}

}  // namespace

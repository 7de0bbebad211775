// LED events and the status-LED manager over the box's recorded LED driver files. The
// manager is stepped pass by pass (each pass is one 100-ms tick), so blink timing is exact.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "DeviceCtrl/DevHelpers.h"
#include "Gps/gps.h"
#include "Led/Led.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"
#include "boxlib.h"

namespace {

const char* const kFiles[] = {"led0_onoff", "led1_onoff", "led2_onoff", "set_blink",
                              "brightness", "all_off",    "all_on"};

std::string path_of(const char* file) {
  return std::string("/sys/class/leds_et6326_control/") + file;
}
std::string rec(const char* file) { return box_record_read(path_of(file)); }

class Leds : public testing::Test {
 protected:
  void SetUp() override {
    led_reset();
    bbx_cfg_info_last.Environment_cfg.mStatusLed = 2;
    bbx_cfg_info_last.Environment_cfg.mSecurityLed = 0;
    devicestatus.mParking = 0;
    devicestatus.mRecording = 0;
    devicestatus.mWiFiStatus = 0;
    gGpsData.status = 0;
    g_brightness_value = 1;
    for (const char* f : kFiles) box_record_clear(path_of(f));
    box_record_clear("/sys/class/tp2863_sensor/led");
  }
};

TEST_F(Leds, WifiEventOnWritesTheLedAndStopsHardwareBlinking) {
  change_led_status(7, 2);
  EXPECT_EQ(rec("led1_onoff"), "1\n");
  EXPECT_EQ(rec("set_blink"), "0\n");
  EXPECT_EQ(GetWifiLedStatus(), 2);
  // The other Wi-Fi options and what GetWifiLedStatus then reports.
  const int options[][2] = {{0, 0}, {1, 1}, {3, 3}, {4, 2}, {9, 2}};
  for (const auto& o : options) {
    change_led_status(7, o[0]);
    EXPECT_EQ(GetWifiLedStatus(), o[1]) << o[0];
  }
}

TEST_F(Leds, SettingAllOffSilencesEvents3To8) {
  bbx_cfg_info_last.Environment_cfg.mStatusLed = 0;
  for (int event = 3; event <= 8; ++event)
    for (int option = 0; option <= 6; ++option) change_led_status(event, option);
  for (const char* f : kFiles) EXPECT_EQ(rec(f), "") << f;
  // Event 4 still marks the firmware update.
  EXPECT_EQ(bootOk, 1);
  EXPECT_EQ(fwUpdate, 1);
}

TEST_F(Leds, InvalidIdsAndOptionsChangeNothing) {
  ChangeLedStatus(5, 1);
  ChangeLedStatus(0, 5);
  change_led_status(11, 1);
  for (const char* f : kFiles) EXPECT_EQ(rec(f), "") << f;
}

// The led0 writes made during each of `passes` manager passes.
std::vector<std::string> rec_per_pass(int passes) {
  std::vector<std::string> out;
  std::string seen = rec("led0_onoff");
  for (int i = 0; i < passes; ++i) {
    led_status_pass();
    std::string now = rec("led0_onoff");
    out.push_back(now.substr(seen.size()));
    seen = now;
  }
  return out;
}

TEST_F(Leds, RecEventBlinksWithPeriodThreeAfterADoubleOnPeriod) {
  bootOk = 1;
  change_led_status(5, 2);  // impact event while driving
  EXPECT_EQ(rec("led0_onoff"), "1\n");
  EXPECT_EQ(recLedStatus, 2);
  const std::vector<std::string> got = rec_per_pass(14);
  // On at once, on again at the 4th tick, then a toggle every 3 ticks (300 ms).
  const std::vector<std::string> want = {"", "", "", "1\n", "", "", "0\n", "", "",
                                         "1\n", "", "", "0\n", ""};
  EXPECT_EQ(got, want);
}

TEST_F(Leds, ManagerFollowsStatesAndTheBrightnessSetting) {
  bootOk = 1;
  bbx_cfg_info_last.Environment_cfg.mStatusLed = 4;  // automatic
  g_brightness_value = 0;
  gGpsData.status = 2;
  recLedStatus = 1;
  led_status_pass();
  EXPECT_EQ(rec("brightness"), "0\n");
  EXPECT_EQ(rec("led0_onoff"), "1\n");  // REC from its remembered state
  // GPS fixed: on, then held steady by the blink engine in the same pass.
  EXPECT_EQ(rec("led2_onoff"), "1\n1\n");
  led_status_pass();
  EXPECT_EQ(rec("led2_onoff"), "1\n1\n");  // unchanged state: no new write
  g_brightness_value = 2;  // the hub's tick moved the automatic level
  led_status_pass();
  EXPECT_EQ(rec("brightness"), "0\n2\n");

  // The setting switches the LEDs off: all three off, no brightness write.
  bbx_cfg_info_last.Environment_cfg.mStatusLed = 0;
  led_status_pass();
  EXPECT_EQ(ledAllOffForSetting, 1);
  EXPECT_EQ(rec("led0_onoff"), "1\n0\n");
  EXPECT_EQ(rec("led1_onoff").substr(rec("led1_onoff").size() - 2), "0\n");
  EXPECT_EQ(rec("brightness"), "0\n2\n");
}

TEST_F(Leds, BootDoneShowsTheCardOnTheRecLed) {
  change_led_status(1, 0);  // no card partition in this box's /proc/partitions
  EXPECT_EQ(rec("led0_onoff"), "0\n");
  EXPECT_EQ(rec("led1_onoff"), "0\n");
  EXPECT_EQ(recLedStatus, 0);
  EXPECT_EQ(bootOk, 1);
}

TEST_F(Leds, CameraLedFollowsTheSecuritySettingOnce) {
  bbx_cfg_info_last.Environment_cfg.mSecurityLed = 2;  // on while parking
  led_camera_pass();
  EXPECT_EQ(box_record_read("/sys/class/tp2863_sensor/led"), "0\n");
  devicestatus.mParking = 1;
  led_camera_pass();
  led_camera_pass();
  EXPECT_EQ(box_record_read("/sys/class/tp2863_sensor/led"), "0\n1\n");
}

TEST_F(Leds, StopSwitchesEverythingOff) {
  StartStatusLedManagerThread(nullptr);
  StopStatusLedManagerThread();
  EXPECT_EQ(rec("all_off"), "1\n");
  EXPECT_EQ(rec("set_blink").substr(rec("set_blink").size() - 2), "0\n");
}

// Doze and a message handler may stop the threads at the same moment: each thread is joined
// once and the next start runs it again.
TEST_F(Leds, ConcurrentStopsJoinOnce) {
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(StartStatusLedManagerThread(nullptr), 0);
    ASSERT_EQ(StartLedManagerThread(nullptr), 0);
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i)
      stoppers.emplace_back([] {
        StopStatusLedManagerThread();
        StopLedManagerThread();
      });
    for (std::thread& t : stoppers) t.join();
  }
  EXPECT_EQ(rec("all_off").substr(rec("all_off").size() - 2), "1\n");
}

}  // namespace

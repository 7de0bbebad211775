// The Wi-Fi tear-down waits for the recorder: the machine's stop request goes to the recorder
// peer on queue 1003, its confirmation comes back to the hub as message 78, and only then does
// the machine leave its wait.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "DeviceCtrl/hub_display.h"
#include "DeviceCtrl/hub_state.h"
#include "DeviceCtrl/hub_test_util.h"
#include "Msg/msg_queue.h"
#include "Status/status.h"
#include "Wifi/WebDevCtrl.h"

extern char** environ;

namespace {

pid_t start_recorder_peer() {
  const char* src = std::getenv("DASHCAM_SOURCE");
  const std::string script =
      std::string(src ? src : DASHCAM_SOURCE_DIR) + "/sim/peers/capture_service.py";
  const char* argv[] = {"/usr/bin/python3", script.c_str(), "--quiet", nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return -1;
  return pid;
}

TEST(HubWifiStop, MachineWaitsForTheRecorderConfirmationThroughTheHub) {
  WifiLink link = wifiLinkDefaults();
  link.shell = [](const char*) { return 0; };
  link.sleepUs = [](long) {};
  wifiLink = link;
  hubDisplayLink.recWifiStopDone = SetRecWifiStopDone;  // as main binds it
  WebDevCtrl_ResetForTest();
  hub = HubState{};
  hub.q.device = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
  hub.q.gui = msg_queue_open(MSG_KEY_GUI_CTRL, "test");
  hub.q.capture = msg_queue_open(MSG_KEY_CAPTURE, "test");
  while (hub_pass()) {
  }
  hub_test::drain_capture(hub.q.capture);
  devicestatus.mParking = 0;
  devicestatus.mPendingModeSwitch = 0;
  devicestatus.mCloudConnected = 0;
  devicestatus.mCloudSession = 0;
  devicestatus.mRecording = 1;          // recording runs and the app asked for nothing:
  devicestatus.mAppRecStopDriving = 1;  // the tear-down sends the hub nothing of its own
  devicestatus.mWiFiStatus = WIFI_STATUS_RUNNING;

  WebDevLocals l;
  WebDevCtrl_RequestOff(nullptr);
  WebDevCtrl_Step(l);
  ASSERT_EQ(devicestatus.mWiFiStatus, WIFI_STATUS_WAIT_STOP);
  // No recorder yet: nothing confirms, the machine keeps waiting.
  for (int i = 0; i < 20; ++i) {
    hub_pass();
    WebDevCtrl_Step(l);
  }
  EXPECT_EQ(devicestatus.mWiFiStatus, WIFI_STATUS_WAIT_STOP);

  const pid_t peer = start_recorder_peer();
  ASSERT_GT(peer, 0);
  std::vector<int> road{devicestatus.mWiFiStatus};
  // The peer is a separate process: allow a loaded machine up to 30 s to answer. The machine's
  // own timeout (1,000 ticks) is far off: 100 ticks pass at most here.
  for (int i = 0; i < 3000 && devicestatus.mWiFiStatus != WIFI_STATUS_IDLE; ++i) {
    if (!hub_pass()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (bRec_wifi_stop_done == 1 || devicestatus.mWiFiStatus != WIFI_STATUS_WAIT_STOP) {
      WebDevCtrl_Step(l);
      if (devicestatus.mWiFiStatus != road.back()) road.push_back(devicestatus.mWiFiStatus);
    }
  }
  kill(peer, SIGTERM);
  waitpid(peer, nullptr, 0);
  EXPECT_EQ(road,
            (std::vector<int>{WIFI_STATUS_WAIT_STOP, WIFI_STATUS_TEARDOWN, WIFI_STATUS_IDLE}));
  EXPECT_EQ(bRec_wifi_stop_done, 0);  // consumed by the machine
  wifiLink = wifiLinkDefaults();
  hubDisplayLink.recWifiStopDone = nullptr;
}

}  // namespace

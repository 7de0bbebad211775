// The hub's own messages over the box's real queues: boot done, alive supervision, the
// one-time reboot request, unknown identifiers, and the loop's doze idling.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "DeviceCtrl/CapConfig.h"
#include "DeviceCtrl/DeviceCtrl.h"
#include "DeviceCtrl/hub_state.h"
#include "Msg/msg_ids.h"
#include "DeviceCtrl/hub_test_util.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_send.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"

namespace {

// Every message of mtype waiting in queue qid, taken out, as (msg_id, param1, param2).
std::vector<std::array<int, 3>> drain(int qid, long mtype) {
  std::vector<std::array<int, 3>> out;
  BBX_MSG m;
  while (msg_queue_receive(qid, &m, sizeof m.usrData, mtype) >= 0)
    out.push_back({m.usrData.msg_id, m.usrData.param1, m.usrData.param2});
  return out;
}

using hub_test::drain_capture;
using hub_test::msg_of;

class HubDispatch : public testing::Test {
 protected:
  void SetUp() override {
    hub = HubState{};
    hub.q.device = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
    hub.q.gui = msg_queue_open(MSG_KEY_GUI_CTRL, "test");
    hub.q.capture = msg_queue_open(MSG_KEY_CAPTURE, "test");
    drain(hub.q.device, MSG_TYPE_DEVICE_CTRL);
    drain(hub.q.gui, MSG_TYPE_GUI_CTRL);
    drain_capture(hub.q.capture);
    std::memset(&bbx_cfg_info, 0, sizeof bbx_cfg_info);
    std::memset(&bbx_cfg_info_last, 0, sizeof bbx_cfg_info_last);
    devicestatus.mParking = 0;
    devicestatus.mCameraBits = 3;
    pre_wnd_id = 0;
  }
};

TEST_F(HubDispatch, RebootOnceRequestsTheRebootOnlyTheFirstTime) {
  hub_dispatch(msg_of(MSG_ID_REBOOT_ONCE));
  hub_dispatch(msg_of(MSG_ID_REBOOT_ONCE));
  auto sent = drain(hub.q.device, MSG_TYPE_DEVICE_CTRL);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], MSG_ID_REBOOT_SYSTEM_PHASE_3);
}

TEST_F(HubDispatch, UnknownIdentifierIsDropped) {
  hub_dispatch(msg_of(999));
  hub_dispatch(msg_of(-5));
  EXPECT_TRUE(drain(hub.q.device, MSG_TYPE_DEVICE_CTRL).empty());
  EXPECT_TRUE(drain(hub.q.gui, MSG_TYPE_GUI_CTRL).empty());
  EXPECT_TRUE(drain_capture(hub.q.capture).empty());
}

TEST_F(HubDispatch, AliveRebootOnThe21stSilentTickAndOnlyOnce) {
  for (int i = 0; i < 20; ++i) hub_dispatch(msg_of(MSG_ID_TICK));
  hub_dispatch(msg_of(MSG_ID_ALIVE));  // resets the count
  for (int i = 0; i < 20; ++i) hub_dispatch(msg_of(MSG_ID_TICK));
  EXPECT_TRUE(drain_capture(hub.q.capture).empty());
  EXPECT_TRUE(drain(hub.q.device, MSG_TYPE_DEVICE_CTRL).empty());

  hub_dispatch(msg_of(MSG_ID_TICK));  // the 21st
  EXPECT_EQ(drain_capture(hub.q.capture), std::vector<int>{610});
  auto sent = drain(hub.q.device, MSG_TYPE_DEVICE_CTRL);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], MSG_ID_REBOOT_SYSTEM_PHASE_3);

  for (int i = 0; i < 30; ++i) hub_dispatch(msg_of(MSG_ID_TICK));
  EXPECT_TRUE(drain_capture(hub.q.capture).empty());
  EXPECT_TRUE(drain(hub.q.device, MSG_TYPE_DEVICE_CTRL).empty());
}

TEST_F(HubDispatch, AliveRebootWhileParkingPowersOffInstead) {
  devicestatus.mParking = 1;
  for (int i = 0; i < 21; ++i) hub_dispatch(msg_of(MSG_ID_TICK));
  EXPECT_TRUE(drain_capture(hub.q.capture).empty()) << "no recorder stop in parking";
  auto sent = drain(hub.q.device, MSG_TYPE_DEVICE_CTRL);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], MSG_ID_SHUTDOWN_SYSTEM_PHASE_1);
}

void write_counter(const char* path, const char* text) {
  FILE* f = std::fopen(path, "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text, f);
  std::fclose(f);
}

TEST_F(HubDispatch, BootDoneOpensTheLiveViewOrTheParkingSummary) {
  mkdir("/mnt/extsd", 0755);
  mkdir("/mnt/extsd/system", 0755);
  std::remove("/mnt/extsd/system/pimpactgevent.txt");
  std::remove("/mnt/extsd/system/pmotionevent.txt");

  // No parking events, no rear camera: the live view opens without a rear image.
  devicestatus.mCameraBits = 1;
  hub_dispatch(msg_of(MSG_ID_BOOT_DONE));
  auto gui = drain(hub.q.gui, MSG_TYPE_GUI_CTRL);
  ASSERT_EQ(gui.size(), 1u);
  EXPECT_EQ(gui[0], (std::array<int, 3>{25, 6, 0}));
  EXPECT_EQ(pre_wnd_id, 25);
  EXPECT_EQ(hub.recordRun, 1);

  // Events recorded while parked: the summary window with both counts.
  write_counter("/mnt/extsd/system/pimpactgevent.txt", "3");
  write_counter("/mnt/extsd/system/pmotionevent.txt", "12");
  hub_dispatch(msg_of(MSG_ID_BOOT_DONE));
  gui = drain(hub.q.gui, MSG_TYPE_GUI_CTRL);
  ASSERT_EQ(gui.size(), 2u);
  EXPECT_EQ(gui[0][0], 28) << "the current window closes first";
  EXPECT_EQ(gui[1], (std::array<int, 3>{24, 3, 12}));
  EXPECT_EQ(pre_wnd_id, 24);

  // Low-power parking (doze) counts only its own events; the working record decides.
  std::remove("/mnt/extsd/system/dozeevent.txt");
  bbx_cfg_info_last.mParkingMode = 3;
  hub_dispatch(msg_of(MSG_ID_BOOT_DONE));
  gui = drain(hub.q.gui, MSG_TYPE_GUI_CTRL);
  ASSERT_EQ(gui.size(), 1u) << "the impact and motion counts do not count in doze";
  EXPECT_EQ(gui[0][0], 25);
  write_counter("/mnt/extsd/system/dozeevent.txt", "4");
  hub_dispatch(msg_of(MSG_ID_BOOT_DONE));
  gui = drain(hub.q.gui, MSG_TYPE_GUI_CTRL);
  ASSERT_EQ(gui.size(), 2u);
  EXPECT_EQ(gui[1], (std::array<int, 3>{59, 4, 0}));
  EXPECT_EQ(pre_wnd_id, 59);
  std::remove("/mnt/extsd/system/dozeevent.txt");
}

// A body shorter than the record must not act on what the previous message left behind.
TEST_F(HubDispatch, ShortBodiesDoNotRepeatThePreviousMessage) {
  mkdir("/mnt/extsd", 0755);
  mkdir("/mnt/extsd/system", 0755);
  std::remove("/mnt/extsd/system/pimpactgevent.txt");
  std::remove("/mnt/extsd/system/pmotionevent.txt");
  auto send_body = [&](const BBX_MSG_DATA& body, size_t size) {
    BBX_MSG m{};
    m.mtype = MSG_TYPE_DEVICE_CTRL;
    m.usrData = body;
    ASSERT_EQ(msgsnd(hub.q.device, &m, size, IPC_NOWAIT), 0);
  };
  BBX_MSG_DATA boot = msg_of(MSG_ID_BOOT_DONE);
  send_body(boot, sizeof boot);
  send_body(boot, 0);  // empty body
  send_body(boot, 3);  // too short to hold an ID
  BBX_MSG_DATA reboot = msg_of(MSG_ID_REBOOT_ONCE);
  send_body(reboot, 4);  // the ID alone: acted on, the rest reads as zero
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(hub_pass()) << i;

  auto gui = drain(hub.q.gui, MSG_TYPE_GUI_CTRL);
  ASSERT_EQ(gui.size(), 1u) << "window 25 once, not once per leftover";
  EXPECT_EQ(gui[0][0], 25);
  auto self = drain(hub.q.device, MSG_TYPE_DEVICE_CTRL);
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0][0], MSG_ID_REBOOT_SYSTEM_PHASE_3);
  EXPECT_FALSE(hub_pass()) << "nothing left";
}

// Last: the running thread takes over queue 1000.
TEST(HubLoop, DozeLeavesMessagesQueuedUntilItEnds) {
  mkdir("/mnt/extsd", 0755);
  const int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
  bbx_doze_mode = 1;
  std::memset(&capConfig, 0, sizeof capConfig);
  StartDeviceCtrl();
  // main runs the recorded-file check right after the managers start; it reads capConfig,
  // so the hub's start has filled it by the time StartDeviceCtrl returns.
  EXPECT_EQ(GetCapVideoHeight(0), 1440);
  EXPECT_NE(GetCapNormalFps(0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  drain(q, MSG_TYPE_DEVICE_CTRL);
  for (int id : {999, MSG_ID_ALIVE, 998}) Send_Msg_To_DeviceCtrl(q, id, 0, 0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(msg_queue_waiting(q), 3);
  bbx_doze_mode = 0;
  for (int i = 0; i < 6000 && msg_queue_waiting(q) != 0; ++i)  // a busy machine is slow
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(msg_queue_waiting(q), 0);
}

}  // namespace

// The hub's own messages over the box's real queues: boot done, alive supervision, the
// one-time reboot request, unknown identifiers, the start's order (the repair before the
// recorder's start) and the loop's doze idling.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "DeviceCtrl/CapConfig.h"
#include "DeviceCtrl/DeviceCtrl.h"
#include "DeviceCtrl/HubTick.h"
#include "DeviceCtrl/hub_dispatch.h"
#include "DeviceCtrl/hub_record.h"
#include "DeviceCtrl/hub_state.h"
#include "Msg/msg_ids.h"
#include "DeviceCtrl/hub_test_util.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_send.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"
#include "boxlib.h"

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

// Everything the hub can leave behind: the raw records on the queues it writes, the stand-in
// programs it ran, the register writes, and the files under /mnt and /tmp.
struct HubTrace {
  std::vector<std::string> records;
  std::vector<std::string> calls;
  std::string registers;
  std::vector<std::string> files;
  bool operator==(const HubTrace&) const = default;
};

void drain_raw(int qid, long mtype, size_t size, const char* name, std::vector<std::string>& out) {
  std::vector<char> buf(sizeof(long) + size);
  for (;;) {
    const ssize_t n = msgrcv(qid, buf.data(), size, mtype, IPC_NOWAIT);
    if (n < 0) return;
    out.push_back(std::string(name) + ":" + std::string(buf.data() + sizeof(long), size_t(n)));
  }
}

// The walk stays on the box's own file systems: a checkout below /tmp is bound back into the
// box from the host, and other tests change it meanwhile.
void walk(const std::filesystem::path& dir, std::vector<std::string>& out) {
  std::error_code ec;
  struct stat top{};
  if (::stat(dir.c_str(), &top) != 0) return;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string entry = it->path().string();
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev != top.st_dev) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec)) {
      FILE* f = std::fopen(it->path().c_str(), "rb");
      std::string content;
      char chunk[4096];
      size_t n;
      while (f && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0) content.append(chunk, n);
      if (f) std::fclose(f);
      entry += "=" + content;
    }
    out.push_back(entry);
  }
}

HubTrace trace_collect() {
  HubTrace t;
  const struct {
    key_t key;
    long mtype;
    size_t size;
    const char* name;
  } queues[] = {{MSG_KEY_DEVICE_CTRL, MSG_TYPE_DEVICE_CTRL, sizeof(BBX_MSG_DATA), "1000"},
                {MSG_KEY_GUI_CTRL, MSG_TYPE_GUI_CTRL, sizeof(BBX_MSG_DATA), "1001"},
                {MSG_KEY_AUDIO_CTRL, MSG_TYPE_AUDIO_CTRL, sizeof(AUDIO_MSG_DATA), "1002"},
                {MSG_KEY_CAPTURE, MSG_TYPE_CAPTURE, sizeof(CAPTURE_MSG_DATA), "1003"},
                {MSG_KEY_CLOUD, MSG_TYPE_CLOUD, sizeof(CLOUD_MSG_DATA), "1004"},
                {MSG_KEY_POWER_MANAGER, MSG_TYPE_POWER_MANAGER, sizeof(PM_MSG_DATA), "1006"},
                {MSG_KEY_WEB_SERVER, MSG_TYPE_WEB_SERVER, sizeof(WEB_STATUS_MSG_DATA), "1007"}};
  for (const auto& q : queues)
    drain_raw(msg_queue_open(q.key, "test"), q.mtype, q.size, q.name, t.records);
  for (const BoxCall& c : box_calls_read()) {
    std::string line = c.name;
    for (const auto& a : c.args) line += " " + a;
    t.calls.push_back(line);
  }
  t.registers = box_record_read("/sys/class/axp/axp_reg");
  walk("/mnt", t.files);
  walk("/tmp", t.files);
  std::sort(t.files.begin(), t.files.end());
  return t;
}

// First of the suite, before any test starts a thread that writes files of its own.
// Identifiers without a handler are dropped before anything looks at them: a run with every
// one of them between the handled messages leaves exactly what the run without them left.
TEST_F(HubDispatch, UnhandledIdentifiersChangeNothing) {
  mkdir("/mnt/extsd", 0755);
  std::vector<int> unhandled;
  for (int id = -2; id <= 1100; ++id)
    if (hub_handler_of(id) == HubHandler::None) unhandled.push_back(id);
  for (int id : {2, 23, 30, 31, 45, 51, 69, 93, 600, 688, 1000})
    EXPECT_NE(std::find(unhandled.begin(), unhandled.end(), id), unhandled.end()) << id;

  // Handled messages that write to the GUI, the recorder, the power manager and the hub
  // itself, and run the tick's duties.
  const std::array<int, 4> script[] = {
      {MSG_ID_CODE46_ON, 0, 0, 0}, {42, 7, 8, 0},  {MSG_ID_TICK, 0, 0, 0},
      {MSG_ID_MENU_TIMER, 1, 0, 0}, {MSG_ID_CAM_OPTION, 2, 0, 0}, {MSG_ID_RECORD_HOLD, 0, 0, 0},
      {MSG_ID_TICK, 0, 0, 0},       {MSG_ID_CODE54_TIMER, 1, 0, 0}, {MSG_ID_TICK, 0, 0, 0}};
  auto run = [&](bool with_unhandled) {
    hub = HubState{};
    hub.q.device = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
    hub.q.gui = msg_queue_open(MSG_KEY_GUI_CTRL, "test");
    hub.q.capture = msg_queue_open(MSG_KEY_CAPTURE, "test");
    hub.q.power = msg_queue_open(MSG_KEY_POWER_MANAGER, "test");
    hubTick = HubTickState{};
    recordHold = 0;
    pre_wnd_id = 0;
    std::memset(&capConfig, 0, sizeof capConfig);
    trace_collect();  // starts both runs from empty queues
    box_calls_clear();
    box_record_clear("/sys/class/axp/axp_reg");
    auto noise = [&] {
      if (!with_unhandled) return;
      for (int id : unhandled) {
        BBX_MSG_DATA m = msg_of(id);
        m.param1 = 1;
        m.param2 = 2;
        m.app.source = 1;
        hub_dispatch(m);
      }
    };
    for (const auto& step : script) {
      noise();
      BBX_MSG_DATA m = msg_of(step[0]);
      m.param1 = step[1];
      m.param2 = step[2];
      hub_dispatch(m);
    }
    noise();
    return trace_collect();
  };
  const HubTrace plain = run(false);
  const HubTrace noisy = run(true);
  EXPECT_FALSE(plain.records.empty());
  EXPECT_EQ(plain.records, noisy.records);
  EXPECT_EQ(plain.calls, noisy.calls);
  EXPECT_EQ(plain.registers, noisy.registers);
  EXPECT_EQ(plain.files, noisy.files);
}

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
  // The loop's own pass first waits for a message; an empty one the wait has to take itself.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(hub_pass(true)) << i;

  auto gui = drain(hub.q.gui, MSG_TYPE_GUI_CTRL);
  ASSERT_EQ(gui.size(), 1u) << "window 25 once, not once per leftover";
  EXPECT_EQ(gui[0][0], 25);
  auto self = drain(hub.q.device, MSG_TYPE_DEVICE_CTRL);
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0][0], MSG_ID_REBOOT_SYSTEM_PHASE_3);
  EXPECT_FALSE(hub_pass()) << "nothing left";
}

// Last: the running thread takes over queue 1000.
// The hub starts once per process, so its start is judged here too: the repair of the
// recordings a power cut left runs with the recording configuration made and before the
// recorder's start command is on its queue.
int g_before_recording_calls = 0;
int g_height_before_recording = 0;
int g_capture_waiting_before_recording = -1;

TEST(HubLoop, StartRepairsBeforeRecordingAndADozeLeavesMessagesQueued) {
  mkdir("/mnt/extsd", 0755);
  const int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
  const int cap = msg_queue_open(MSG_KEY_CAPTURE, "test");
  drain(cap, 0);
  bbx_doze_mode = 1;
  std::memset(&capConfig, 0, sizeof capConfig);
  hubStartLink.beforeRecording = [] {
    ++g_before_recording_calls;
    g_height_before_recording = GetCapVideoHeight(0);
    g_capture_waiting_before_recording = msg_queue_waiting(msg_queue_open(MSG_KEY_CAPTURE, "test"));
  };
  StartDeviceCtrl();
  hubStartLink.beforeRecording = nullptr;
  EXPECT_EQ(g_before_recording_calls, 1);
  EXPECT_EQ(g_height_before_recording, 1440);
  EXPECT_EQ(g_capture_waiting_before_recording, 0) << "the recorder was started before the repair";
  EXPECT_GE(msg_queue_waiting(cap), 1) << "no start command after it";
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

  // A doze that begins while the idle hub waits in the queue: what arrives stays queued too.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bbx_doze_mode = 1;
  for (int id : {999, 998}) Send_Msg_To_DeviceCtrl(q, id, 0, 0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(msg_queue_waiting(q), 2);
  bbx_doze_mode = 0;
  for (int i = 0; i < 6000 && msg_queue_waiting(q) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(msg_queue_waiting(q), 0);
}

}  // namespace

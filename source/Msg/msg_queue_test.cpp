// Queue transport and the hub's send helpers, in a box (private IPC namespace).
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Msg/msg_send.h"
#include "Status/status.h"

namespace {

constexpr std::array<key_t, 8> kAllKeys = {1000, 1001, 1002, 1003, 1004, 1006, 1007, 1008};

// One received message as raw bytes: what a peer on the other end sees.
struct RawMsg {
  long mtype = 0;
  std::vector<uint8_t> body;

  int32_t i32(size_t off) const {
    int32_t v;
    std::memcpy(&v, body.data() + off, 4);
    return v;
  }
  bool zero_except(std::initializer_list<std::pair<size_t, size_t>> spans) const {
    for (size_t i = 0; i < body.size(); ++i) {
      bool inside = false;
      for (auto [off, len] : spans) inside |= (i >= off && i < off + len);
      if (!inside && body[i] != 0) return false;
    }
    return true;
  }
};

std::optional<RawMsg> take(int qid, long mtype) {
  struct {
    long mtype;
    uint8_t body[1024];
  } buf{};
  ssize_t n = msgrcv(qid, &buf, sizeof(buf.body), mtype, IPC_NOWAIT);
  if (n < 0) return std::nullopt;
  return RawMsg{buf.mtype, std::vector<uint8_t>(buf.body, buf.body + n)};
}

class MsgQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (key_t key : kAllKeys) {
      int qid = msgget(key, 0);
      if (qid >= 0) msgctl(qid, IPC_RMID, nullptr);
    }
    pre_wnd_id = 0;
    disable_timer = 0;
    rear_check_delay = 0;
    devicestatus.mRecording = 0;
  }
};

TEST_F(MsgQueueTest, EveryQueueIsCreatedForOwnerAndGroupOnly) {
  for (key_t key : kAllKeys) {
    SCOPED_TRACE(key);
    int qid = msg_queue_open(key, "Main");
    ASSERT_GE(qid, 0);
    msqid_ds ds{};
    ASSERT_EQ(msgctl(qid, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0660);
    // A second open finds the same queue.
    EXPECT_EQ(msg_queue_open(key, "Main"), qid);
  }
}

TEST_F(MsgQueueTest, FullQueueDropsTheMessageWithoutBlocking) {
  int qid = msg_queue_open(MSG_KEY_DEVICE_CTRL, "Main");
  ASSERT_GE(qid, 0);
  msqid_ds ds{};
  ASSERT_EQ(msgctl(qid, IPC_STAT, &ds), 0);
  ds.msg_qbytes = 2 * sizeof(BBX_MSG_DATA);  // room for two messages
  ASSERT_EQ(msgctl(qid, IPC_SET, &ds), 0);

  ASSERT_EQ(Send_Msg_To_DeviceCtrl(qid, MSG_ID_TICK, 0, 0, 0), 0);
  ASSERT_EQ(Send_Msg_To_DeviceCtrl(qid, MSG_ID_TICK, 0, 0, 0), 0);
  // A send that waited for room would never return here: nothing empties the queue.
  testing::internal::CaptureStdout();
  int ret = Send_Msg_To_DeviceCtrl(qid, MSG_ID_IMPACT_EVENT, 0, 0, 0);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(ret, -1);
  EXPECT_NE(out.find("Send msg - failed"), std::string::npos) << out;
  ASSERT_EQ(msgctl(qid, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.msg_qnum, 2u);
  EXPECT_EQ(take(qid, MSG_TYPE_DEVICE_CTRL)->i32(0), MSG_ID_TICK);
  EXPECT_EQ(take(qid, MSG_TYPE_DEVICE_CTRL)->i32(0), MSG_ID_TICK);
}

// The wait of the reading threads returns when a message of its type is there and leaves it
// queued, whole and in place; only an empty message, which cannot be left, is taken.
TEST_F(MsgQueueTest, WaitLeavesTheMessageQueued) {
  int qid = msg_queue_open(MSG_KEY_DEVICE_CTRL, "Main");
  ASSERT_GE(qid, 0);
  ASSERT_EQ(Send_Msg_To_DeviceCtrl(qid, MSG_ID_TICK, 0, 0, 0), 0);
  EXPECT_EQ(msg_queue_wait(qid, MSG_TYPE_DEVICE_CTRL), 0);
  EXPECT_EQ(msg_queue_waiting(qid), 1);

  // A message of another type does not end the wait; one of its type arriving later does,
  // and it is still there behind the first.
  struct {
    long mtype;
    int32_t id;
  } other{MSG_TYPE_GUI_CTRL, 7};
  ASSERT_EQ(msgsnd(qid, &other, sizeof other.id, IPC_NOWAIT), 0);
  EXPECT_EQ(take(qid, MSG_TYPE_DEVICE_CTRL)->i32(0), MSG_ID_TICK);
  std::atomic<int> result{-2};
  std::thread waiter([&] { result = msg_queue_wait(qid, MSG_TYPE_DEVICE_CTRL); });
  ASSERT_EQ(Send_Msg_To_DeviceCtrl(qid, MSG_ID_ALIVE, 0, 0, 0), 0);
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(msg_queue_waiting(qid), 2);
  auto alive = take(qid, MSG_TYPE_DEVICE_CTRL);
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->body.size(), sizeof(BBX_MSG_DATA));
  EXPECT_EQ(alive->i32(0), MSG_ID_ALIVE);
  EXPECT_EQ(take(qid, MSG_TYPE_GUI_CTRL)->i32(0), 7);

  other.mtype = MSG_TYPE_DEVICE_CTRL;
  ASSERT_EQ(msgsnd(qid, &other, 0, IPC_NOWAIT), 0);
  EXPECT_EQ(msg_queue_wait(qid, MSG_TYPE_DEVICE_CTRL), 1);
  EXPECT_EQ(msg_queue_waiting(qid), 0);
  EXPECT_EQ(msg_queue_wait(-1, MSG_TYPE_DEVICE_CTRL), -1);
}

// With no room for another queue msgget fails. The limit belongs to the IPC namespace, so it
// is only lowered inside the box; the box's "/proc/sys" is read-only, so the test writes it
// through a procfs of its own, mounted in the box's private mount namespace.
TEST_F(MsgQueueTest, FailedOpenNamesTheUnitAndGivesMinusOne) {
  if (std::getenv("BOX_DIR") == nullptr) GTEST_SKIP() << "needs the device box";
  char dir[] = "/tmp/procXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(mount("proc", dir, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0)
      << std::strerror(errno);
  const std::string msgmni = std::string(dir) + "/sys/kernel/msgmni";
  std::string saved;
  std::getline(std::ifstream(msgmni), saved);
  ASSERT_FALSE(saved.empty());
  {
    std::ofstream lower(msgmni);
    lower << 0;
    lower.close();
    ASSERT_TRUE(lower) << "msgmni not writable";
  }

  testing::internal::CaptureStdout();
  int a = msg_queue_open(MSG_KEY_AUDIO_CTRL, "AudioCtrl");
  int b = msg_queue_open(MSG_KEY_POWER_MANAGER, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  std::ofstream(msgmni) << saved;
  EXPECT_EQ(umount(dir), 0);
  rmdir(dir);

  EXPECT_EQ(a, -1);
  EXPECT_EQ(b, -1);
  EXPECT_NE(out.find("msgget failed(AudioCtrl)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("msgget failed\n"), std::string::npos) << out;
  EXPECT_GE(msg_queue_open(MSG_KEY_AUDIO_CTRL, "AudioCtrl"), 0) << "limit restored";
}

TEST_F(MsgQueueTest, SendOnAFailedOpenIsLoggedAndLost) {
  testing::internal::CaptureStdout();
  int ret = Send_Msg_To_PowerManager(-1, MSG_ID_PM_DOZEMODE_START, 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ret, -1);
  EXPECT_NE(out.find("Send msg - failed"), std::string::npos);
}

TEST_F(MsgQueueTest, HelpersPutTheirFieldsAtTheDeviceOffsets) {
  int q1000 = msg_queue_open(MSG_KEY_DEVICE_CTRL, "Main");
  int q1001 = msg_queue_open(MSG_KEY_GUI_CTRL, "Main");
  int q1003 = msg_queue_open(MSG_KEY_CAPTURE, "Main");
  int q1006 = msg_queue_open(MSG_KEY_POWER_MANAGER, "Main");

  ASSERT_EQ(Send_Msg_To_DeviceCtrl(q1000, MSG_ID_RECORD_MODE, 11, -12, 13), 0);
  auto m = take(q1000, 101);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body.size(), 524u);
  EXPECT_EQ(m->i32(0), 32);
  EXPECT_EQ(m->i32(4), 11);
  EXPECT_EQ(m->i32(8), -12);
  EXPECT_EQ(m->i32(12), 13);
  EXPECT_TRUE(m->zero_except({{0, 16}}));

  ASSERT_EQ(Send_Msg_To_DeviceCtrl_Ext(q1000, MSG_ID_APP_RECORD_REQUEST, 0x1234567), 0);
  m = take(q1000, 101);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->i32(0), 100);
  EXPECT_EQ(m->i32(24 + 136), 0x1234567);  // request_ref of the request block
  EXPECT_TRUE(m->zero_except({{0, 4}, {160, 4}}));

  ASSERT_EQ(Send_Msg_To_GUICtrl(q1001, 1011, 7, 8), 0);
  m = take(q1001, 102);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body.size(), 524u);
  EXPECT_EQ(m->i32(0), 1011);
  EXPECT_EQ(m->i32(4), 7);
  EXPECT_EQ(m->i32(8), 8);

  ASSERT_EQ(Send_Msg_To_PowerManager(q1006, MSG_ID_PM_OVERTEMP, 1), 0);
  m = take(q1006, 107);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body.size(), 8u);
  EXPECT_EQ(m->i32(0), 12);
  EXPECT_EQ(m->i32(4), 1);

  std::array<uint8_t, MSG_CAP_CONFIG_SIZE> config;
  for (size_t i = 0; i < config.size(); ++i) config[i] = uint8_t(i + 1);
  ASSERT_EQ(Send_Config_To_CaptureService(q1003, 601,
                                          reinterpret_cast<const CapConfig*>(config.data())),
            0);
  EXPECT_EQ(rear_check_delay.load(), 0);
  m = take(q1003, 104);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body.size(), 424u);
  EXPECT_EQ(m->i32(0), 601);
  EXPECT_EQ(std::memcmp(m->body.data() + 4, config.data(), config.size()), 0);
  EXPECT_TRUE(m->zero_except({{0, 252}}));

  ASSERT_EQ(Send_Config_To_CaptureService(q1003, 608,
                                          reinterpret_cast<const CapConfig*>(config.data())),
            0);
  EXPECT_EQ(rear_check_delay.load(), 2);
}

TEST_F(MsgQueueTest, WindowChangeClosesThenOpensAndTracksTheWindow) {
  int q = msg_queue_open(MSG_KEY_GUI_CTRL, "Main");
  pre_wnd_id = 25;

  EXPECT_EQ(Send_Wnd_To_GUICtrl(q, 7, 1, 2), 0);
  auto close = take(q, 102);
  auto open = take(q, 102);
  ASSERT_TRUE(close && open);
  EXPECT_EQ(close->i32(0), 28);
  EXPECT_EQ(close->i32(4), 1);
  EXPECT_EQ(close->i32(8), 2);
  EXPECT_EQ(open->i32(0), 7);
  EXPECT_EQ(pre_wnd_id.load(), 7);
  EXPECT_EQ(disable_timer.load(), 1);

  // The same window again sends nothing and leaves disable_timer alone.
  EXPECT_EQ(Send_Wnd_To_GUICtrl(q, 7, 0, 0), 0);
  EXPECT_FALSE(take(q, 102));
  EXPECT_EQ(disable_timer.load(), 1);

  EXPECT_EQ(Send_Wnd_To_GUICtrl(q, 18, 0, 0), 0);
  EXPECT_EQ(take(q, 102)->i32(0), 28);
  EXPECT_EQ(take(q, 102)->i32(0), 18);
  EXPECT_EQ(disable_timer.load(), 0);
}

TEST_F(MsgQueueTest, LeavingTheLiveViewWaitsForTheRecordingToStop) {
  int q = msg_queue_open(MSG_KEY_GUI_CTRL, "Main");
  pre_wnd_id = 25;
  devicestatus.mRecording = 1;
  std::chrono::steady_clock::time_point stopped;
  std::thread recorder([&stopped] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    stopped = std::chrono::steady_clock::now();
    devicestatus.mRecording = 0;
  });
  auto start = std::chrono::steady_clock::now();
  Send_Wnd_To_GUICtrl(q, 14, 0, 0);
  auto end = std::chrono::steady_clock::now();
  recorder.join();

  // At least two 500-ms steps (the flag cleared during the second) and the 100-ms open
  // delay, and the windows go out only after the recording stopped.
  EXPECT_GE(end - start, std::chrono::milliseconds(1100));
  EXPECT_GT(end, stopped);
  EXPECT_EQ(take(q, 102)->i32(0), 28);
  EXPECT_EQ(take(q, 102)->i32(0), 14);
  EXPECT_EQ(pre_wnd_id.load(), 14);
}

}  // namespace

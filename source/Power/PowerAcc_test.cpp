// The power manager's ACC evaluation with its own threads in a box: the ACC line and the
// battery-pack transmissions are written by the power peer, the requests read from queue 1000.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "DeviceCtrl/DeviceCtrl.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Msg/msg_send.h"
#include "Power/PowerManager.h"
#include "Status/status.h"
#include "boxlib.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<int> request_ids(int qid) {
  std::vector<int> out;
  BBX_MSG m;
  while (msg_queue_receive(qid, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL) >= 0)
    out.push_back(m.usrData.msg_id);
  return out;
}

bool has(const std::vector<int>& v, int id) {
  for (int x : v)
    if (x == id) return true;
  return false;
}

// Seconds from t0 until msg_id arrives on qid, or -1 after limit_s. A lower bound holds
// only when t0 was taken before the input changed.
double wait_for(int qid, int msg_id, double limit_s, Clock::time_point t0 = Clock::now()) {
  for (;;) {
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (has(request_ids(qid), msg_id)) return s;
    if (s > limit_s) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int peer(const std::string& steps) {
  const std::string cmd = "/usr/bin/python3 " POWER_PEER_DIR "/power_peer.py " + steps;
  return std::system(cmd.c_str());
}

// One manager for the whole sequence: its threads run until the process ends.
TEST(PowerAcc, AccOffParksAfterThirtySecondsAndAPackTransmissionIsNoAccChange) {
  ASSERT_EQ(box_input_write(PM_ADC_SWITCH, "3000\n"), 0);
  ASSERT_EQ(box_input_write(PM_GPIO_ACC, "0\n"), 0);
  ASSERT_EQ(box_input_write(PM_ADC_BATTERY, "1400\n"), 0);
  InitFristRecordDone = 1;
  devicestatus.mLiveViewState = 0;
  const int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
  const int q_pm = msg_queue_open(MSG_KEY_POWER_MANAGER, "test");
  StartPowerManagerThread();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  request_ids(q);

  // ACC off: the parking request comes after the 30-s filter, not before. Only the lower
  // bound is the rule's: a loaded machine stretches the manager's 100-ms passes, so the
  // request may come later, never sooner (20 evaluations of 15 passes, the first of them
  // at most one window after the change). The limit only ends a stuck test.
  const auto acc_off = Clock::now();
  ASSERT_EQ(peer("acc=1"), 0);
  const double after = wait_for(q, MSG_ID_DRIVING_TO_PARKING, 300, acc_off);
  EXPECT_GE(after, 28);

  // ACC back on before the hub reported the parking done: nothing until it does.
  ASSERT_EQ(peer("acc=0"), 0);
  EXPECT_EQ(wait_for(q, MSG_ID_PARKING_TO_DRIVING, 4), -1);
  const auto reported = Clock::now();
  Send_Msg_To_PowerManager(q_pm, MSG_ID_POWER_PARKING_MODE_DONE, 0);
  const double back = wait_for(q, MSG_ID_PARKING_TO_DRIVING, 120, reported);
  EXPECT_GE(back, 1.0);  // the manager holds one second after the report
  Send_Msg_To_PowerManager(q_pm, MSG_ID_POWER_DRIVING_MODE_DONE, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  request_ids(q);

  // Driving, a battery pack sends its word: the line's pulses are no ACC change. (The word
  // itself is decoded sample by sample in battery_line_test.py: a Python writer paced at the
  // decoder's own 50 ms cannot keep the phase on a loaded machine.)
  ASSERT_EQ(peer("pack=0x851E40E3,driving"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const auto ids = request_ids(q);
  EXPECT_FALSE(has(ids, MSG_ID_DRIVING_TO_PARKING));
  EXPECT_FALSE(has(ids, MSG_ID_WAKEUP_TO_DRIVING));
  StopPowerManagerThread();
}

}  // namespace

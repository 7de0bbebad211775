// The power manager's ACC evaluation with its own threads in a box: the ACC line and the
// battery-pack transmissions are written by the power peer, the requests read from queue 1000.
#include <gtest/gtest.h>

#include <atomic>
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

// The manager's own time: the sum of its pauses. While `pause_scale` is above 1 a pause takes
// that many times less real time, so its 30-s ACC filter passes in seconds; its rules count
// passes and pauses, which this clock measures.
std::atomic<long long> pm_ms{0};
std::atomic<int> pause_scale{1};

void scaled_sleep(int ms) {
  pm_ms += ms;
  std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000LL / pause_scale));
}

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

// The manager's seconds from t0_ms (its clock) until msg_id arrives on qid, or -1 when its
// clock passed limit_s first. A lower bound holds only when t0_ms was read before the input
// changed. A manager that stops pausing ends the wait after 300 real seconds.
double wait_for(int qid, int msg_id, double limit_s, long long t0_ms = pm_ms) {
  const auto stuck = Clock::now() + std::chrono::seconds(300);
  for (;;) {
    const double s = double(pm_ms - t0_ms) / 1000;
    if (has(request_ids(qid), msg_id)) return s;
    if (s > limit_s || Clock::now() > stuck) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Returns once the manager's clock has gone on by ms.
void manager_wait(long long ms) {
  const long long until = pm_ms + ms;
  const auto stuck = Clock::now() + std::chrono::seconds(300);
  while (pm_ms < until && Clock::now() < stuck)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
  pm_hooks.sleep_ms = scaled_sleep;
  pause_scale = 10;
  StartPowerManagerThread();
  manager_wait(1500);
  request_ids(q);

  // ACC off: the parking request comes after the 30-s filter, not before (20 evaluations of
  // 15 passes, the first of them at most one window after the change). The limit only ends
  // a stuck test.
  const long long acc_off = pm_ms;
  ASSERT_EQ(peer("acc=1"), 0);
  const double after = wait_for(q, MSG_ID_DRIVING_TO_PARKING, 300, acc_off);
  EXPECT_GE(after, 28);

  // ACC back on before the hub reported the parking done: nothing until it does.
  ASSERT_EQ(peer("acc=0"), 0);
  EXPECT_EQ(wait_for(q, MSG_ID_PARKING_TO_DRIVING, 4), -1);
  const long long reported = pm_ms;
  Send_Msg_To_PowerManager(q_pm, MSG_ID_POWER_PARKING_MODE_DONE, 0);
  const double back = wait_for(q, MSG_ID_PARKING_TO_DRIVING, 120, reported);
  EXPECT_GE(back, 1.0);  // the manager holds one second after the report
  Send_Msg_To_PowerManager(q_pm, MSG_ID_POWER_DRIVING_MODE_DONE, 0);
  manager_wait(1500);
  request_ids(q);

  // Driving, a battery pack sends its word: the line's pulses are no ACC change. The
  // pack's decoder samples the line every real 50 ms, so the manager pauses in real time
  // again: its passes see the pulses as the device's do. (The word itself is decoded sample
  // by sample in battery_line_test.py: a Python writer paced at the decoder's own 50 ms
  // cannot keep the phase on a loaded machine.)
  pause_scale = 1;
  manager_wait(200);
  ASSERT_EQ(peer("pack=0x851E40E3,driving"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const auto ids = request_ids(q);
  EXPECT_FALSE(has(ids, MSG_ID_DRIVING_TO_PARKING));
  EXPECT_FALSE(has(ids, MSG_ID_WAKEUP_TO_DRIVING));
  StopPowerManagerThread();
}

}  // namespace

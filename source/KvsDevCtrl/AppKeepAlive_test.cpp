// The app keep-alive watchdog on a virtual clock: the watchdog's one-second pauses return only
// when the test moves the clock, so every figure below is in virtual seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "KvsDevCtrl/KvsDevCtrl.h"
#include "Msg/msg_queue.h"

namespace {

std::mutex clockMutex;
std::condition_variable clockCv;
int64_t virtMs = 1'000'000;
int sleeps = 0;  // pauses entered so far

int64_t virt_now() {
  std::lock_guard l(clockMutex);
  return virtMs / 1000;
}

void virt_sleep(int ms) {
  std::unique_lock l(clockMutex);
  const int64_t wake = virtMs + ms;
  ++sleeps;
  clockCv.notify_all();
  clockCv.wait(l, [&] { return virtMs >= wake; });
}

class AppKeepAlive : public ::testing::Test {
 protected:
  void SetUp() override {
    kvsLink.monoNow = virt_now;
    kvsLink.sleepMs = virt_sleep;
    q1000_ = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
    q1003_ = msg_queue_open(MSG_KEY_CAPTURE, "test");
    while (took(q1000_, MSG_TYPE_DEVICE_CTRL, 222) || took(q1003_, MSG_TYPE_CAPTURE, 685)) {
    }
  }
  void TearDown() override {
    StopAppKeepAliveMonitoring();
    while (thread_AliveMonitoring) step();
    kvsLink = kvsLinkDefaults();
  }

  // Waits until the watchdog is in a pause (or gone), so that the clock moves between passes.
  static void settle(int before) {
    // The watchdog's exit notifies nobody: look again every few milliseconds.
    std::unique_lock l(clockMutex);
    for (int i = 0; i < 10000 && sleeps <= before && thread_AliveMonitoring; ++i)
      clockCv.wait_for(l, std::chrono::milliseconds(2));
  }
  static void start() {
    int before;
    {
      std::lock_guard l(clockMutex);
      before = sleeps;
    }
    StartAppKeepAliveMonitoring();
    settle(before);
  }
  // One virtual second.
  static void step() {
    int before;
    {
      std::lock_guard l(clockMutex);
      before = sleeps;
      virtMs += 1000;
    }
    clockCv.notify_all();
    settle(before);
  }
  bool took(int q, long type, int id) {
    struct {
      long mtype;
      uint8_t body[524];
    } m{};
    if (msg_queue_receive(q, &m, sizeof m.body, type) <= 0) return false;
    int32_t got;
    std::memcpy(&got, m.body, 4);
    EXPECT_EQ(got, id);
    return true;
  }
  // Seconds until message 222 arrives, or -1 within `limit` seconds.
  int seconds_until_timeout(int limit) {
    for (int t = 1; t <= limit; ++t) {
      step();
      if (took(q1000_, MSG_TYPE_DEVICE_CTRL, 222)) return t;
    }
    return -1;
  }
  int q1000_ = -1, q1003_ = -1;
};

TEST_F(AppKeepAlive, SilenceEndsTheSessionOnce) {
  start();
  const int t = seconds_until_timeout(60);
  EXPECT_GE(t, 41);
  EXPECT_LE(t, 50);
  EXPECT_TRUE(took(q1003_, MSG_TYPE_CAPTURE, 685));
  EXPECT_FALSE(thread_AliveMonitoring);
  EXPECT_EQ(appKeepAliveMonitoring.active, 0);
  EXPECT_EQ(seconds_until_timeout(60), -1);  // one-shot
}

TEST_F(AppKeepAlive, KeepAlivesEveryThirtySecondsKeepItQuiet) {
  start();
  for (int t = 1; t <= 180; ++t) {
    step();
    if (t % 30 == 0) AppKeepAliveRefresh();
    ASSERT_FALSE(took(q1000_, MSG_TYPE_DEVICE_CTRL, 222)) << "at " << t << " s";
  }
  EXPECT_TRUE(thread_AliveMonitoring);
  StopAppKeepAliveMonitoring();
  step();
  EXPECT_FALSE(thread_AliveMonitoring);  // a stop ends it within a second, silently
  EXPECT_FALSE(took(q1003_, MSG_TYPE_CAPTURE, 685));
}

TEST_F(AppKeepAlive, StopAndStartWithinOneSecondKeepsMonitoring) {
  start();
  for (int t = 0; t < 5; ++t) step();
  StopAppKeepAliveMonitoring();  // "recstart"
  StartAppKeepAliveMonitoring();  // "recstop" again before the watchdog looks
  const int t = seconds_until_timeout(60);
  EXPECT_GE(t, 41);
  EXPECT_LE(t, 50);
}

TEST_F(AppKeepAlive, StartAfterTheWatchdogLeftStartsANewOne) {
  start();
  StopAppKeepAliveMonitoring();
  step();
  ASSERT_FALSE(thread_AliveMonitoring);
  start();
  EXPECT_TRUE(thread_AliveMonitoring);
  const int t = seconds_until_timeout(60);
  EXPECT_GE(t, 41);
  EXPECT_LE(t, 50);
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DeviceCtrl/DevHelpers.h"
#include "boxlib.h"

namespace {

constexpr const char* AXP_REG = "/sys/class/axp/axp_reg";

std::vector<std::string> reg_lines() {
  std::istringstream in(box_record_read(AXP_REG));
  std::vector<std::string> lines;
  for (std::string l; in >> l;) lines.push_back(l);
  return lines;
}

TEST(WatchdogCodes, PeriodAndKickCodes) {
  struct Case {
    int sec;
    const char* period;
    const char* kick;
  };
  const Case cases[] = {{2, "1921", "1929"},  {4, "1922", "192a"},   {8, "1923", "192b"},
                        {16, "1924", "192c"}, {32, "1925", "192d"},  {64, "1926", "192e"},
                        {128, "1927", "192f"}, {3, "1920", "1928"}, {1, "1920", "1928"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sec);
    EXPECT_STREQ(watchdog_period_code(c.sec), c.period);
    EXPECT_STREQ(watchdog_kick_code(c.sec), c.kick);
  }
}

// Nothing kicks on its own: with kicks on, the PMIC register file (the box's recorder) sees a
// kick only when KickWatchdog is called (the hub's tick), so a hub that stops handling its
// ticks lets the watchdog run out. Once the kicks are stopped and one second is set, nothing
// follows the final codes.
TEST(Watchdog, KicksOnlyWhenCalledAndNoneAfterTheShortPeriod) {
  box_record_clear(AXP_REG);
  watchdog_control(2);
  SetWatchdogKick(1);
  // Longer than the period: a kicker of its own would have kicked meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  KickWatchdog();
  KickWatchdog();
  SetWatchdogKick(0);
  KickWatchdog();
  watchdog_control(1);
  EXPECT_EQ(reg_lines(), (std::vector<std::string>{"180a", "1921", "180b", "1929", "1929", "180a",
                                                   "1920", "180b"}));
}

// A thread kicking as fast as it can while the period is changed 50 times: each "180a" is
// followed directly by its period code and "180b", never by a kick.
TEST(Watchdog, PeriodChangesAreNeverSplitByAKick) {
  box_record_clear(AXP_REG);
  SetWatchdogKick(1);
  std::atomic<bool> run{true};
  std::atomic<int> kicks{0};
  std::thread kicker([&] {
    while (run) KickWatchdog(), ++kicks;
  });
  for (int i = 0; i < 50; ++i) {
    watchdog_control(i % 2 ? 8 : 16);
    // Register writes are quick: let a kick in before the next change.
    for (const int seen = kicks; kicks < seen + 2;) std::this_thread::yield();
  }
  run = false;
  kicker.join();
  SetWatchdogKick(0);

  const auto lines = reg_lines();
  int changes = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "180a") continue;
    ++changes;
    ASSERT_LT(i + 2, lines.size());
    EXPECT_EQ(lines[i + 1], changes % 2 ? "1924" : "1923") << "change " << changes;
    EXPECT_EQ(lines[i + 2], "180b") << "change " << changes;
  }
  EXPECT_EQ(changes, 50);
  EXPECT_GT(lines.size(), 150u) << "the kicks ran in between";
}

// Any thread may kick (a start-up step's progress, the hub's tick). A kick that meets another
// in flight returns at once, without a second register write: it neither waits for the lock
// for a whole shell command nor writes the same kick twice. The first kick's write is held
// open here.
struct HeldShell {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline std::thread::id holder;
  static inline bool held = false;
  static inline bool release = false;
  static inline std::vector<std::string> writes;
  static inline std::atomic<int> otherWrites{0};

  static int run(const char* cmd) {
    std::unique_lock lk(mu);
    if (std::this_thread::get_id() != holder) {
      ++otherWrites;
      return 0;
    }
    writes.emplace_back(cmd);
    held = true;
    cv.notify_all();
    cv.wait(lk, [] { return release; });
    return 0;
  }
};

TEST(Watchdog, AKickMeetingOneInFlightReturnsWithoutASecondWrite) {
  watchdog_control(16);
  SetWatchdogKick(1);
  auto* const shell = watchdog_shell.exchange(HeldShell::run);
  std::promise<std::thread::id> started;
  std::thread first([&] {
    {
      std::lock_guard lk(HeldShell::mu);
      HeldShell::holder = std::this_thread::get_id();
    }
    started.set_value(std::this_thread::get_id());
    for (;;) {
      KickWatchdog();
      std::lock_guard lk(HeldShell::mu);
      if (HeldShell::held) break;
    }
  });
  started.get_future().wait();
  {
    std::unique_lock lk(HeldShell::mu);
    HeldShell::cv.wait(lk, [] { return HeldShell::held; });
    HeldShell::otherWrites = 0;
  }

  // Bounded only to report a blocked call as a failure instead of hanging the run.
  auto second = std::async(std::launch::async, [] { KickWatchdog(); });
  const bool returned = second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const int othersWhileHeld = HeldShell::otherWrites.load();
  {
    std::lock_guard lk(HeldShell::mu);
    HeldShell::release = true;
  }
  HeldShell::cv.notify_all();
  first.join();
  second.wait();
  watchdog_shell = shell;
  SetWatchdogKick(0);

  EXPECT_TRUE(returned) << "the second kick waited for the first one's write";
  EXPECT_EQ(othersWhileHeld, 0) << "a kick was written while another was in flight";
  ASSERT_EQ(HeldShell::writes.size(), 1u);
  EXPECT_EQ(HeldShell::writes[0], "echo 192c > /sys/class/axp/axp_reg");
}

}  // namespace

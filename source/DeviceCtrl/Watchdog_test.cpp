#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "DeviceCtrl/DevHelpers.h"
#include "DeviceCtrl/devbox_fixture.h"

namespace {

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

// The register file sees the period programming, then kicks once a second from the kick
// thread while the caller is blocked far longer than the period; switching kicks off and
// setting one second ends with no kick after the last programming.
TEST(Watchdog, KicksRunOnTheirOwnThreadAndStopBeforeTheShortPeriod) {
  ASSERT_TRUE(devbox_tmpfs("/sys/class"));
  mkdir("/sys/class/axp", 0755);
  FifoRecorder reg("/sys/class/axp/axp_reg");
  ASSERT_TRUE(reg.ok());

  watchdog_control(4);
  SetWatchdogKick(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));  // a blocking start-up step
  SetWatchdogKick(0);
  watchdog_control(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  auto lines = reg.lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "180a");
  EXPECT_EQ(lines[1], "1922");
  EXPECT_EQ(lines[2], "180b");
  size_t kicks = 0;
  size_t i = 3;
  for (; i < lines.size() && lines[i] == "192a"; ++i) ++kicks;
  // One at once, then one a second: more kicks than the period would allow to miss.
  EXPECT_GE(kicks, 6u);
  EXPECT_LE(kicks, 8u);
  ASSERT_EQ(lines.size(), i + 3) << "nothing may follow the shortest period";
  EXPECT_EQ(lines[i], "180a");
  EXPECT_EQ(lines[i + 1], "1920");
  EXPECT_EQ(lines[i + 2], "180b");
}

}  // namespace

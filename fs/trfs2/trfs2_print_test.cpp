// Print budget (also under concurrent callers), console tags, the local-time record with its
// clamps, and the capacity classes, in the build of the variant this file is compiled for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dashcam/log.h"
#include "trfs2_core.h"

#define SUITE(name) TRFS_PICK(name##V1, name##V2)

namespace TRFS_NS {
namespace {

TEST(SUITE(PrintBudget), SitesAndBudgets) {
  pr_budget_reset();
  // The budget is fixed when a site is first seen.
  EXPECT_EQ(should_be_printed2("fs/trfs2/trfs2", 10, 1), 1);
  EXPECT_EQ(should_be_printed2("fs/trfs2/trfs2", 10, 50), 0);
  // Sites are told apart by file name (folders cut) and number.
  EXPECT_EQ(should_be_printed2("other/dir/trfs2", 10, 1), 0) << "same file name, same site";
  EXPECT_EQ(should_be_printed2("fs/trfs2/trfs2_seg", 10, 2), 1);
  EXPECT_EQ(should_be_printed2("fs/trfs2/trfs2_seg", 10, 2), 1);
  EXPECT_EQ(should_be_printed2("fs/trfs2/trfs2_seg", 10, 2), 0);
  EXPECT_EQ(should_be_printed2("fs/trfs2/trfs2", 11, 0), 0) << "budget 0 never prints";
  // Names compare over their first 31 characters.
  EXPECT_EQ(should_be_printed2("a/0123456789012345678901234567890_one", 1, 1), 1);
  EXPECT_EQ(should_be_printed2("a/0123456789012345678901234567890_two", 1, 1), 0);
  // 4 sites so far; the table holds 64, the 65th distinct site never prints.
  for (int site = 100; site < 160; site++)
    EXPECT_EQ(should_be_printed2("fill", site, 1), 1) << site;
  EXPECT_EQ(should_be_printed2("fill", 160, 1), 0);
  EXPECT_EQ(should_be_printed2("fill", 160, 1), 0);
}

// Many tasks print from one site at once: the site must be registered once and its budget
// spent exactly.
TEST(SUITE(PrintBudget), ConcurrentCallersSpendTheBudgetExactly) {
  for (int round = 0; round < 20; round++) {
    pr_budget_reset();
    std::atomic<int> allowed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> tasks;
    for (int t = 0; t < 8; t++)
      tasks.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int k = 0; k < 300; k++) {
          allowed += should_be_printed2("fs/trfs2/trfs2_super", 42, 1000);
          should_be_printed2("fs/trfs2/trfs2_mux_linux", 1000 + t * 300 + k, 1);
        }
      });
    go = true;
    for (auto &t : tasks) t.join();
    ASSERT_EQ(allowed, 1000) << "round " << round;
  }
}

TEST(SUITE(PrintConsole), TagsAndLeads) {
  struct Case {
    int level;
    std::string want;
  } cases[] = {
      {TRFS_MSG_INFO, std::string(TRFS_TAG_INFO(TRFS_LOG_NAME)) + " f : x=1\n"},
      {TRFS_MSG_WARN, std::string(TRFS_TAG_WARN(TRFS_LOG_NAME)) + " <Warn> f : x=1\n"},
      {TRFS_MSG_ERR, std::string(TRFS_TAG_ERR(TRFS_LOG_NAME)) + " <Err> f : x=1\n"},
  };
  for (const Case &c : cases) {
    kstub_printk_capture_begin();
    trfs_msg(TRFS_SRC_CORE, c.level, "%s : x=%d\n", "f", 1);
    EXPECT_EQ(kstub_printk_capture_end(), c.want);
  }
  EXPECT_EQ(std::string(TRFS_TAG_ERR(TRFS_LOG_NAME)),
            TRFS_PICK("\e[41;37m[TRFS]\e[0m", "\e[41;37m[TRFS2]\e[0m"));
}

struct Clock {
  s64 utc;
  int minutes_west;
  trfs_tm want;
  const char *stamp;
};

TEST(SUITE(PrintTime), LocalTimeAndClamps) {
  const Clock cases[] = {
      {1716430909, 0, {44, 5, 23, 2, 21, 49, 0}, "240523-02:21:49"},
      {1716430909 + 9 * 3600, -540, {44, 5, 23, 20, 21, 49, 0}, "240523-20:21:49"},  // UTC+9
      {315532800 - 1, 0, {0, 1, 1, 0, 0, 0, 0}, "800101-00:00:00"},  // 1979-12-31: clamped
      {0, 0, {0, 1, 1, 0, 0, 0, 0}, "800101-00:00:00"},
      {315532800, 0, {0, 1, 1, 0, 0, 0, 0}, "800101-00:00:00"},
      {4354819200LL - 1, 0, {127, 12, 31, 23, 59, 59, 0}, "071231-23:59:59"},
      {4354819200LL, 0, {127, 12, 31, 23, 59, 59, 0}, "071231-23:59:59"},  // 2108: clamped
      {1893456000, 0, {50, 1, 1, 0, 0, 0, 0}, "300101-00:00:00"},
  };
  for (const Clock &c : cases) {
    SCOPED_TRACE(c.stamp);
    kstub_set_clock(c.utc);
    sys_tz.tz_minuteswest = c.minutes_west;
    trfs_tm got;
    EXPECT_EQ(tm_current2(&got), &got);
    EXPECT_EQ(std::memcmp(&got, &c.want, sizeof got), 0)
        << got.year << "-" << got.mon << "-" << got.day << " " << got.hour << ":" << got.min
        << ":" << got.sec;
    char stamp[24];
    tm_stamp_text(stamp, sizeof stamp);
    EXPECT_STREQ(stamp, c.stamp);
  }
  sys_tz.tz_minuteswest = 0;
  kstub_release_clock();
}

TEST(SUITE(OsLayer), CapacityClassBoundaries) {
  constexpr u64 MiB = u64{1} << 20, GiB = u64{1} << 30;
  struct Case {
    u64 bytes;
    int want;
  } cases[] = {
      {0, -1},
      {512 * MiB, -1},
      {512 * MiB + 4096, 0},
      {8 * GiB, 0},
      {8 * GiB + 1, 1},
      {16 * GiB, 1},
      {16 * GiB + 512, 2},
      {32 * GiB, 2},
      {64 * GiB, 3},
      {128 * GiB, 4},
      {256 * GiB, 5},
      {512 * GiB, 6},
      {512 * GiB + 512, 7},
      {1024 * GiB, 7},
      {1024 * GiB + 512, -1},
  };
  for (const Case &c : cases) EXPECT_EQ(capa_index_of(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace TRFS_NS

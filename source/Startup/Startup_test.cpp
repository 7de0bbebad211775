// Start-up steps: the settings reconcile (every combination of the flash copy valid, damaged
// or without device and the card copy valid, damaged or absent, checked by what the two files
// and the records hold afterwards), the card's partitions and the one-second tick.
#include <gtest/gtest.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Setting/SettingFile.h"
#include "Startup/Startup.h"

// Fields of packed records are compared as copies (+field): gtest binds its arguments to
// references, and a reference to a packed field may be misaligned.

namespace {

enum class Copy { VALID, DAMAGED, MISSING };

const char* copy_name(Copy c) {
  return c == Copy::VALID ? "valid" : c == Copy::DAMAGED ? "damaged" : "missing";
}

// A record told apart by its overlay text; everything else is the defaults.
BBX_CONFIG_INFO marked(const char* text) {
  BBX_CONFIG_INFO rec;
  std::memset(&rec, 0, sizeof rec);
  SetDefaultSetting(&rec);
  std::snprintf(rec.mOsdCustom, sizeof rec.mOsdCustom, "%s", text);
  return rec;
}

void place(const char* path, Copy c, const char* marker) {
  std::remove(path);
  if (c == Copy::MISSING) return;
  // The flash partition is never created by a save; the box's device file stands for it.
  if (std::strncmp(path, "/dev/nand", 9) == 0) std::fclose(std::fopen(path, "wb"));
  BBX_CONFIG_INFO rec = marked(marker);
  ASSERT_EQ(SaveSetting(path, &rec), 1);
  if (c == Copy::DAMAGED) {  // one flipped byte in the record: the digest no longer matches
    FILE* f = std::fopen(path, "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 28 + 200, SEEK_SET);
    std::fputc(0x5A, f);
    std::fclose(f);
  }
}

// The overlay text the settings file at path holds; "<bad>" when it does not load.
std::string marker_of(const char* path) {
  BBX_CONFIG_INFO rec;
  std::memset(&rec, 0, sizeof rec);
  if (LoadSetting(path, &rec) <= 0) return "<bad>";
  return std::string(rec.mOsdCustom, strnlen(rec.mOsdCustom, sizeof rec.mOsdCustom));
}

struct Row {
  Copy flash, card;
  const char* flash_after;  // marker of "/dev/nandg" afterwards ("" defaults, nullptr absent)
  const char* card_after;   // marker of the card file afterwards
  const char* loaded;       // marker of the committed and the working record
};

TEST(SettingsReconcile, FlashAndCardCombinations) {
  mkdir("/mnt/extsd", 0755);
  const Row rows[] = {
      {Copy::VALID, Copy::VALID, "FLASH", "FLASH", "FLASH"},
      {Copy::VALID, Copy::DAMAGED, "FLASH", "FLASH", "FLASH"},
      {Copy::VALID, Copy::MISSING, "FLASH", "FLASH", "FLASH"},
      {Copy::DAMAGED, Copy::VALID, "CARD", "CARD", "CARD"},
      {Copy::DAMAGED, Copy::DAMAGED, "", "", ""},
      {Copy::DAMAGED, Copy::MISSING, "", "", ""},
      {Copy::MISSING, Copy::VALID, nullptr, "CARD", "CARD"},
      {Copy::MISSING, Copy::DAMAGED, nullptr, "", ""},
      {Copy::MISSING, Copy::MISSING, nullptr, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("flash ") + copy_name(r.flash) + ", card " + copy_name(r.card));
    std::memset(&bbx_cfg_info, 0, sizeof bbx_cfg_info);
    std::memset(&bbx_cfg_info_last, 0, sizeof bbx_cfg_info_last);
    place(SETTING_FLASH_PATH, r.flash, "FLASH");
    place(SETTING_CARD_PATH, r.card, "CARD");

    startup_settings_reconcile();

    if (r.flash_after)
      EXPECT_EQ(marker_of(SETTING_FLASH_PATH), r.flash_after);
    else
      EXPECT_NE(access(SETTING_FLASH_PATH, F_OK), 0) << "no flash device may appear";
    EXPECT_EQ(marker_of(SETTING_CARD_PATH), r.card_after);
    EXPECT_EQ(std::string(bbx_cfg_info.mOsdCustom), r.loaded);
    EXPECT_EQ(std::memcmp(&bbx_cfg_info, &bbx_cfg_info_last, sizeof bbx_cfg_info), 0);
    EXPECT_STREQ(bbx_cfg_info.mModelName, "ZR50NET");
  }
}

TEST(StartupCard, PartitionsFromProcPartitions) {
  struct Case {
    const char* table;
    int p1, p2;
  };
  const char* head = "major minor  #blocks  name\n\n";
  const Case cases[] = {
      {"", 0, 0},
      {" 179        0    7761920 mmcblk0\n", 0, 0},
      {" 179        0    7761920 mmcblk0\n 179        1    7757824 mmcblk0p1\n", 1, 0},
      {" 179        1    7757824 mmcblk0p1\n 179        2      32768 mmcblk0p2\n", 1, 1},
      {" 179       10       1024 mmcblk0p10\n", 0, 0},  // a tenth partition is not the first
      {"  93        6       4096 nandg\n", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    FILE* f = std::fopen("/proc/partitions", "w");
    ASSERT_NE(f, nullptr) << "the box's partition list is a plain file";
    std::fputs(head, f);
    std::fputs(c.table, f);
    std::fclose(f);
    EXPECT_EQ(startup_partition_present("mmcblk0p1"), c.p1);
    EXPECT_EQ(startup_partition_present("mmcblk0p2"), c.p2);
    startup_check_card();
    EXPECT_EQ(sdcardExit, c.p1);
    EXPECT_EQ(sdcard2Exit, c.p2);
  }
}

TEST(StartupGmt, TimeZoneFileAppliedAndCommittedOrIgnored) {
  mkdir("/mnt/extsd", 0755);
  std::fclose(std::fopen(SETTING_FLASH_PATH, "wb"));  // the device file, whatever ran before
  std::memset(&bbx_cfg_info, 0, sizeof bbx_cfg_info);
  SetDefaultSetting(&bbx_cfg_info);
  bbx_cfg_info.Environment_cfg.mGmtHour = 2;
  bbx_cfg_info_last = bbx_cfg_info;

  std::remove(SETTING_GMT_PATH);
  startup_load_gmt();  // no file: nothing happens
  EXPECT_EQ(+bbx_cfg_info_last.Environment_cfg.mGmtHour, 2);

  FILE* f = std::fopen(SETTING_GMT_PATH, "w");
  std::fputs("no zone here", f);
  std::fclose(f);
  startup_load_gmt();
  EXPECT_EQ(+bbx_cfg_info_last.Environment_cfg.mGmtHour, 2) << "an unreadable zone is undone";
  EXPECT_EQ(+bbx_cfg_info_last.Environment_cfg.mGmtMinute, 0);

  f = std::fopen(SETTING_GMT_PATH, "w");
  std::fputs("+9:30", f);
  std::fclose(f);
  startup_load_gmt();
  EXPECT_EQ(+bbx_cfg_info.Environment_cfg.mGmtHour, 9) << "committed";
  EXPECT_EQ(+bbx_cfg_info.Environment_cfg.mGmtMinute, 1);
  BBX_CONFIG_INFO flash;
  ASSERT_GT(LoadSetting(SETTING_FLASH_PATH, &flash), 0);
  EXPECT_EQ(+flash.Environment_cfg.mGmtHour, 9) << "and stored in flash";
  EXPECT_EQ(access(SETTING_GMT_PATH, F_OK), 0) << "the file stays on the card";
}

// The tick comes from its own timer thread: one message 87 a second on queue 1000, and a
// full queue only loses ticks.
TEST(SystemTick, OneTickASecondOnQueue1000) {
  s_msgQueueKey = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
  ASSERT_GE(s_msgQueueKey, 0);
  BBX_MSG m;
  while (msg_queue_receive(s_msgQueueKey, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL) >= 0) {
  }
  const auto start = std::chrono::steady_clock::now();
  StartSystemTick();
  std::vector<double> at;
  while (at.size() < 4) {
    if (msg_queue_receive(s_msgQueueKey, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL) < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    EXPECT_EQ(+m.usrData.msg_id, MSG_ID_TICK);
    at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // The k-th tick is due k seconds after the thread started (after `start`); a busy machine
  // only makes it later.
  for (size_t i = 0; i < at.size(); ++i) EXPECT_GE(at[i], double(i + 1)) << i;

  // Fill the queue: the tick thread goes on, losing what does not fit, and the hub later
  // finds what fitted and then the next tick. The waits only end a tick that never comes.
  msqid_ds ds{};
  msgctl(s_msgQueueKey, IPC_STAT, &ds);
  ds.msg_qbytes = 2 * sizeof m.usrData;
  ASSERT_EQ(msgctl(s_msgQueueKey, IPC_SET, &ds), 0);
  const auto wait_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (msgctl(s_msgQueueKey, IPC_STAT, &ds) == 0 && ds.msg_qnum < 2 &&
         std::chrono::steady_clock::now() < wait_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a tick meets the full queue
  int queued = 0;
  while (msg_queue_receive(s_msgQueueKey, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL) >= 0)
    ++queued;
  EXPECT_EQ(queued, 2);
  bool resumed = false;
  while (!resumed && std::chrono::steady_clock::now() < wait_deadline + std::chrono::seconds(60)) {
    resumed = msg_queue_receive(s_msgQueueKey, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL) >= 0;
    if (!resumed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(resumed) << "no tick after a full queue";
}

}  // namespace

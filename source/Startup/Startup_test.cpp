// Settings reconcile at start-up: every combination of the flash copy (valid, damaged,
// device missing) and the card copy (valid, damaged, absent), checked by what the two files
// and the records hold afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Setting/SettingFile.h"
#include "Startup/Startup.h"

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
  std::strncpy(rec.mOsdCustom, text, sizeof rec.mOsdCustom);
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
      {" 179       10       1024 mmcblk0p10\n", 1, 0},  // prefix match, as the device does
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

}  // namespace

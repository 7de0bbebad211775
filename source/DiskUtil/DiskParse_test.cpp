// Readers of the text interfaces: whole fields, escapes, and the volsize and counter texts.
#include <gtest/gtest.h>

#include <cstring>

#include "DiskUtil/DiskParse.h"

namespace {

// Feeds literal lines to the readers and compares the results, without a card or a mounted volume.
// Each table-driven test prints the offending text when a case fails. The cases concentrate on
// near misses, such as names that are prefixes of others, cut-off escapes and too few words.
TEST(DiskParse, MountLinesMatchWholeFieldsAfterUnescape) {
  struct Case {
    const char* line;
    const char* device;
    const char* dir;
    const char* type;
  } cases[] = {
      {"/dev/mmcblk0p1 /mnt/extsd trfs rw,relatime 0 0\n", "/dev/mmcblk0p1", "/mnt/extsd", "trfs"},
      {"/dev/mmcblk0p1 /mnt/extsd trfs2 rw 0 0\n", "/dev/mmcblk0p1", "/mnt/extsd", "trfs2"},
      {"/dev/mmcblk0p10 /mnt/extsd2 vfat rw 0 0\n", "/dev/mmcblk0p10", "/mnt/extsd2", "vfat"},
      {"/dev/sda1 /media/my\\040card ext3 rw 0 0\n", "/dev/sda1", "/media/my card", "ext3"},
      {"a\\134b /x\\011y tmpfs rw 0 0", "a\\b", "/x\ty", "tmpfs"},
      {"\\04 /short\\0 tmpfs rw", "\\04", "/short\\0", "tmpfs"},
  };
  for (const auto& c : cases) {
    MountLine m;
    ASSERT_TRUE(parse_mount_line(c.line, &m)) << c.line;
    EXPECT_EQ(m.device, c.device) << c.line;
    EXPECT_EQ(m.dir, c.dir) << c.line;
    EXPECT_EQ(m.type, c.type) << c.line;
  }
  MountLine m;
  // Two words are one short of the device, folder and type that a mount line needs.
  EXPECT_FALSE(parse_mount_line("/dev/x /mnt\n", &m));
  EXPECT_FALSE(parse_mount_line("", &m));
}

TEST(DiskParse, PartitionAndFilesystemLines) {
  EXPECT_EQ(parse_partition_line(" 179        1    7546880 mmcblk0p1\n"), "mmcblk0p1");
  EXPECT_EQ(parse_partition_line(" 179       10       1024 mmcblk0p10\n"), "mmcblk0p10");
  EXPECT_EQ(parse_partition_line("major minor  #blocks  name\n"), "");
  EXPECT_EQ(parse_partition_line("\n"), "");
  // With one number missing there are only three words, so the name is not taken from the wrong
  // column.
  EXPECT_EQ(parse_partition_line("179 1 mmcblk0p1\n"), "");
  EXPECT_NE(parse_partition_line(" 179 10 1024 mmcblk0p10\n"), "mmcblk0p1");

  bool nodev = false;
  EXPECT_EQ(parse_filesystems_line("nodev\tproc\n", &nodev), "proc");
  EXPECT_TRUE(nodev);
  // nodev is still true from the call before, so this also proves that the reader clears it.
  EXPECT_EQ(parse_filesystems_line("\ttrfs2\n", &nodev), "trfs2");
  EXPECT_FALSE(nodev);
  EXPECT_EQ(parse_filesystems_line("\n", &nodev), "");
}

TEST(DiskParse, VolsizeAndCounterTexts) {
  struct Case {
    const char* text;
    uint64_t count;
  } cases[] = {
      {"512 16777216\n", 16777216},
      {"512     67108864\n", 67108864},
      {"4096 1000", 1000},
      {"File system should be unmounted first from /mnt/extsd.\nexecution aborted.\n", 0},
      {"", 0},
      {"512\n16777216\n", 0},
      {"512 99999999999999999999999999", 9999999999999999999ull},
  };
  // "512\n16777216" gives 0 because only the first line counts, and the row of 26 nines stops
  // after nineteen digits.
  for (const auto& c : cases) EXPECT_EQ(parse_volsize(c.text, std::strlen(c.text)), c.count) << c.text;
  EXPECT_EQ(parse_counter("17", 2), 17);
  EXPECT_EQ(parse_counter("-999", 4), -999);
  // Only five bytes are read, so the last two digits drop out.
  EXPECT_EQ(parse_counter("1234567", 7), 12345);
  EXPECT_EQ(parse_counter("", 0), 0);
}

}  // namespace

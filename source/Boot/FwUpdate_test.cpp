// The firmware image writer in a device box, with images from the independent writer: a good
// image lands in the flash files at its exact bytes; a hostile or damaged image, or a failing
// write, stops the update with the flash files not yet written left as they were.
#include "Boot/FwUpdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Boot/boot.h"

namespace {

constexpr const char* kParts[] = {"/dev/nanda", "/dev/nandb", "/dev/nandc", "/dev/nandd", "/dev/nande"};
constexpr const char* kBootAreas[] = {"/dev/nanda.0000767f", "/dev/nanda.00007680"};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void no_sleep(int) {}

class FwUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    boot_hooks.sleep_ms = no_sleep;
    // Each flash file holds its own filler, so an untouched file is told from a written one.
    for (const char* p : kParts) {
      unlink(p);
      spit(p, std::string(64 * 1024, char(p[9])));
      before_[p] = slurp(p);
    }
    for (const char* p : kBootAreas) {
      rmdir(p);
      unlink(p);
    }
    unlink("/mnt/extsd/ENABLE_ORG_UPDATE");
    unlink(FW_UPDATE_MARK);
    rmdir((std::string(FW_UPDATE_MARK) + ".new").c_str());
    fw_update_step = nullptr;
    spit("/mnt/extsd/FIRMWARE.bin", "copy on the card");
    update_state = 0;
    update_progress = -1;
  }
  void TearDown() override { SetUp(); }

  // The unpacked package of the independent writer in /tmp.
  static void make(const char* args) {
    const std::string cmd =
        std::string("/usr/bin/python3 ") + BOOT_FWIMG_BUILD + " image /tmp " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void expect_untouched(const char* part) {
    EXPECT_TRUE(slurp(part) == before_[part]) << part << " was written";
  }
  void expect_written(const char* part) {
    const std::string want = slurp(std::string("/tmp/expect.") + (part + 5));
    const std::string got = slurp(part);
    ASSERT_FALSE(want.empty());
    // The item's bytes at the exact length, the flash file's own bytes after them.
    EXPECT_TRUE(got.compare(0, want.size(), want) == 0) << part;
    EXPECT_TRUE(got.compare(want.size(), std::string::npos, before_[part], want.size()) == 0) << part;
  }

  std::map<std::string, std::string> before_;
};

TEST_F(FwUpdate, GoodImageWritesEveryPartitionAndTheBootArea) {
  make("--version 1.0.10");
  ASSERT_EQ(ota_update_pkg("/tmp/FIRMWARE.bin"), 0);
  for (const char* p : kParts) expect_written(p);
  for (const char* p : kBootAreas) EXPECT_EQ(slurp(p), slurp(std::string("/tmp/expect.") + (p + 5)));
  EXPECT_EQ(update_state, 7);
  EXPECT_EQ(update_progress, -1);  // without the marker the progress is not reported
  EXPECT_FALSE(access("/mnt/extsd/FIRMWARE.bin", F_OK) == 0);
}

TEST_F(FwUpdate, OrgUpdateMarkerReportsRootfsProgress) {
  make("");
  spit("/mnt/extsd/ENABLE_ORG_UPDATE", "");
  ASSERT_EQ(ota_update_pkg("/tmp/FIRMWARE.bin"), 0);
  EXPECT_EQ(update_progress, 90);
  EXPECT_EQ(update_state, 7);
}

// Refused before anything is written: nothing reaches a flash file or the boot area, the state
// stays at its start and the card's copy of the image stays.
TEST_F(FwUpdate, RefusedImagesWriteNothing) {
  struct Case {
    const char* args;
    const char* why;
  } cases[] = {
      {"--version 0.0.0", "version 0.0.0"},
      {"--hostile high_word", "an item's high length word set"},
      {"--hostile item_count", "item count beyond the file"},
      {"--hostile map_count", "map count beyond its buffer"},
      {"--hostile empty_map", "a map of no parts"},
      {"--hostile no_map", "no map item"},
      {"--hostile short_data", "an item's data beyond the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    make(c.args);
    update_state = 0;
    EXPECT_EQ(ota_update_pkg("/tmp/FIRMWARE.bin"), -1);
    for (const char* p : kParts) expect_untouched(p);
    for (const char* p : kBootAreas) EXPECT_NE(access(p, F_OK), 0) << p;
    EXPECT_EQ(update_state, 0);
    EXPECT_EQ(access("/mnt/extsd/FIRMWARE.bin", F_OK), 0);
    EXPECT_EQ(fw_update_mark_read(), -1);
  }
}

// A write that fails stops the update: the partitions after it keep their bytes, the state
// never reaches 7 and the mark stays.
TEST_F(FwUpdate, FailingPartitionWriteStops) {
  make("");
  unlink("/dev/nande");
  ASSERT_EQ(symlink("/dev/full", "/dev/nande"), 0);  // the second partition ("extend")
  EXPECT_EQ(ota_update_pkg("/tmp/FIRMWARE.bin"), -1);
  unlink("/dev/nande");
  expect_written("/dev/nanda");
  for (const char* p : {"/dev/nandb", "/dev/nandc", "/dev/nandd"}) expect_untouched(p);
  EXPECT_EQ(update_state, 5);
  EXPECT_EQ(access("/mnt/extsd/FIRMWARE.bin", F_OK), 0);
  EXPECT_EQ(fw_update_mark_read(), 0);  // the flash is half written
}

// The update mark is on the internal storage from before the first flash write until the last
// partition was written and read back; then the card's image goes.
TEST_F(FwUpdate, MarkCoversEveryFlashWrite) {
  make("");
  static std::vector<std::string> steps;
  static std::vector<bool> marked;
  steps.clear();
  marked.clear();
  fw_update_step = [](const char* s) {
    steps.emplace_back(s);
    marked.push_back(access(FW_UPDATE_MARK, F_OK) == 0);
  };
  ASSERT_EQ(ota_update_pkg("/tmp/FIRMWARE.bin"), 0);
  const std::vector<std::string> want = {
      "marked", "boot0", "uboot",
      "written boot-res", "synced boot-res", "written extend", "synced extend",
      "written boot", "synced boot", "written env", "synced env",
      "written rootfs", "synced rootfs", "unmarked", "image removed"};
  EXPECT_EQ(steps, want);
  for (size_t i = 0; i < steps.size() && i < marked.size(); ++i)
    EXPECT_EQ(marked[i], i < steps.size() - 2) << steps[i];
  EXPECT_EQ(fw_update_mark_read(), -1);
}

// A flash that did not keep what was written fails the update at that partition: the ones
// after it stay as they were and the mark stays for the next boot.
TEST_F(FwUpdate, PartitionIsReadBackAfterItsWrite) {
  make("");
  fw_update_step = [](const char* s) {
    if (std::string(s) != "synced boot") return;
    std::fstream f("/dev/nandc", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(100);
    f.put('\xA5');
  };
  EXPECT_EQ(ota_update_pkg("/tmp/FIRMWARE.bin"), -1);
  for (const char* p : {"/dev/nanda", "/dev/nande"}) expect_written(p);
  for (const char* p : {"/dev/nandb", "/dev/nandd"}) expect_untouched(p);
  EXPECT_EQ(update_state, 1);
  EXPECT_EQ(fw_update_mark_read(), 0);
  EXPECT_EQ(access("/mnt/extsd/FIRMWARE.bin", F_OK), 0);
}

// Without the mark nothing may be written: a cut could not be told from a finished update.
TEST_F(FwUpdate, UnwritableMarkWritesNothing) {
  make("");
  ASSERT_EQ(mkdir((std::string(FW_UPDATE_MARK) + ".new").c_str(), 0755), 0);
  EXPECT_EQ(ota_update_pkg("/tmp/FIRMWARE.bin"), -1);
  for (const char* p : kParts) expect_untouched(p);
  for (const char* p : kBootAreas) EXPECT_NE(access(p, F_OK), 0) << p;
  EXPECT_EQ(fw_update_mark_read(), -1);
}

TEST_F(FwUpdate, FailingBurnRequestStopsBeforeThePartitions) {
  make("");
  ASSERT_EQ(mkdir("/dev/nanda.00007680", 0755), 0);  // the u-boot burn cannot be written
  EXPECT_EQ(ota_update_pkg("/tmp/FIRMWARE.bin"), -1);
  for (const char* p : kParts) expect_untouched(p);
  EXPECT_NE(update_state, 7);
}

// The thread: its result tells the waiting side at once.
TEST_F(FwUpdate, ThreadReportsItsEnd) {
  make("--hostile map_count");
  ASSERT_EQ(startUpdatePkg("/tmp/FIRMWARE.bin"), 0);
  for (int i = 0; i < 1000 && update_result == 0; ++i) usleep(10000);
  EXPECT_EQ(update_result, -1);
  make("");
  ASSERT_EQ(startUpdatePkg("/tmp/FIRMWARE.bin"), 0);
  for (int i = 0; i < 1000 && update_result == 0; ++i) usleep(10000);
  EXPECT_EQ(update_result, 1);
  EXPECT_EQ(update_state, 7);
}

}  // namespace

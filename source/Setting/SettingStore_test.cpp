// The settings store on the device paths: "/dev/nandg" (overwritten in place) and the card
// file "/mnt/extsd/sys_config.cfg" (replaced by rename). Runs in a device box; the test lays
// out its own tmpfs over "/dev" and "/mnt" in a mount namespace of its own, so it never
// touches the host even when started by hand.
#include "Setting/setting_test_util.h"
#include "Setting/SettingFile.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

// Fields of packed records are compared as copies (+field): gtest binds its arguments to
// references, and a reference to a packed field may be misaligned.

namespace fs = std::filesystem;

namespace {

const fs::path kFlash = SETTING_FLASH_PATH;
const fs::path kCard = SETTING_CARD_PATH;
const fs::path kCardTmp = std::string(SETTING_CARD_PATH) + ".tmp";
constexpr std::size_t kFlashSize = 64 * 1024;

using setting_test::read_file;
using setting_test::run_py;
using setting_test::write_file;

bool bind_file(const char* from, const fs::path& to) {
  write_file(to, "");
  return mount(from, to.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// "/dev" and "/mnt" as the flash and card of a device, until the device box lays them out.
class DeviceWorld : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno) << " (run as root, in a box)";
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    // A fresh "/dev" with the few host nodes the test uses, built aside and moved in place.
    char stage[] = "/tmp/setting_store_dev.XXXXXX";
    ASSERT_NE(mkdtemp(stage), nullptr);
    ASSERT_EQ(mount("tmpfs", stage, "tmpfs", 0, "mode=0755"), 0);
    ASSERT_TRUE(bind_file("/dev/null", fs::path(stage) / "null"));
    ASSERT_EQ(mount(stage, "/dev", nullptr, MS_MOVE, nullptr), 0) << std::strerror(errno);
    rmdir(stage);
    ASSERT_EQ(mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755"), 0);
    ASSERT_EQ(mkdir("/mnt/extsd", 0755), 0);
  }
};
const auto* const kWorld = testing::AddGlobalTestEnvironment(new DeviceWorld);

class SettingStore : public testing::Test {
 protected:
  void SetUp() override {
    std::memset(&bbx_cfg_info, 0, sizeof bbx_cfg_info);
    std::memset(&bbx_cfg_info_last, 0, sizeof bbx_cfg_info_last);
    std::error_code ec;
    fs::remove(kFlash, ec);
    for (const auto& e : fs::directory_iterator("/mnt/extsd")) fs::remove_all(e.path());
    testing::internal::CaptureStdout();
  }
  void TearDown() override { out_ = testing::internal::GetCapturedStdout(); }

  // An erased flash partition.
  static void make_flash() { write_file(kFlash, std::string(kFlashSize, '\xff')); }

  static std::string record_in(const std::string& file) { return file.substr(28, 992); }
  static std::string bytes_of(const BBX_CONFIG_INFO& c) {
    return std::string(reinterpret_cast<const char*>(&c), sizeof c);
  }

  std::string out_;
};

TEST_F(SettingStore, CommitWritesFlashInPlace) {
  make_flash();
  SetDefaultSetting(&bbx_cfg_info_last);
  bbx_cfg_info_last.mCutOffTime = 2;

  EXPECT_EQ(CommitSetting(), 1);
  EXPECT_EQ(+bbx_cfg_info.mCutOffTime, 2);
  EXPECT_EQ(std::memcmp(&bbx_cfg_info, &bbx_cfg_info_last, sizeof bbx_cfg_info), 0);
  EXPECT_EQ(run_py("verify " + kFlash.string()), 0);
  std::string flash = read_file(kFlash);
  ASSERT_EQ(flash.size(), kFlashSize);
  EXPECT_EQ(record_in(flash), bytes_of(bbx_cfg_info));
  EXPECT_EQ(flash.substr(1020), std::string(kFlashSize - 1020, '\xff'));  // nothing after it
}

TEST_F(SettingStore, CommitStoresTheModelNameButLeavesTheRecordsEmpty) {
  make_flash();
  SetDefaultSetting(&bbx_cfg_info_last);
  std::memset(bbx_cfg_info_last.mModelName, 0, sizeof bbx_cfg_info_last.mModelName);

  EXPECT_EQ(CommitSetting(), 1);
  EXPECT_EQ(+bbx_cfg_info.mModelName[0], '\0');
  EXPECT_EQ(+bbx_cfg_info_last.mModelName[0], '\0');
  EXPECT_EQ(run_py("verify " + kFlash.string()), 0);
  EXPECT_EQ(read_file(kFlash).substr(28, 12), std::string("ZR50NET\0\0\0\0\0", 12));
}

TEST_F(SettingStore, FlashIsNeverCreatedAndAFailedWriteIsReported) {
  SetDefaultSetting(&bbx_cfg_info_last);
  EXPECT_EQ(CommitSetting(), -1);
  EXPECT_FALSE(fs::exists(kFlash));

  // A flash whose writes fail: a sparse file on a full tmpfs has no room for its first page.
  ASSERT_EQ(mkdir("/mnt/full", 0755), 0);
  ASSERT_EQ(mount("tmpfs", "/mnt/full", "tmpfs", 0, "size=4k"), 0);
  write_file("/mnt/full/filler", std::string(4096, 'f'));
  ASSERT_EQ(truncate("/mnt/full/nandg", kFlashSize), -1);  // not there yet
  write_file("/mnt/full/nandg", "");
  ASSERT_EQ(truncate("/mnt/full/nandg", kFlashSize), 0);
  ASSERT_TRUE(bind_file("/mnt/full/nandg", kFlash));

  EXPECT_EQ(SaveSetting(kFlash.c_str(), &bbx_cfg_info_last), -1);
  EXPECT_EQ(CommitSetting(), -1);
  EXPECT_EQ(read_file(kFlash), std::string(kFlashSize, '\0'));
  ASSERT_EQ(umount(kFlash.c_str()), 0);
  ASSERT_EQ(umount("/mnt/full"), 0);
  ASSERT_EQ(rmdir("/mnt/full"), 0);
}

TEST_F(SettingStore, CardFileIsReplacedWhole) {
  BBX_CONFIG_INFO first{}, second{};
  SetDefaultSetting(&first);
  SetDefaultSetting(&second);
  second.Environment_cfg.m_Volume = 1;

  EXPECT_EQ(SaveSetting(kCard.c_str(), &first), 1);
  struct stat before;
  ASSERT_EQ(stat(kCard.c_str(), &before), 0);
  EXPECT_EQ(SaveSetting(kCard.c_str(), &second), 1);
  struct stat after;
  ASSERT_EQ(stat(kCard.c_str(), &after), 0);

  EXPECT_NE(+before.st_ino, after.st_ino);  // a new file took the name
  EXPECT_EQ(+after.st_size, 1020);
  EXPECT_EQ(run_py("verify " + kCard.string()), 0);
  EXPECT_EQ(record_in(read_file(kCard)), bytes_of(second));
  EXPECT_FALSE(fs::exists(kCardTmp));
}

// A card too full for the new file: the save fails and the old file is still whole.
TEST_F(SettingStore, FullCardKeepsTheOldFile) {
  ASSERT_EQ(mount("tmpfs", "/mnt/extsd", "tmpfs", 0, "size=4k"), 0);
  BBX_CONFIG_INFO old_cfg{}, new_cfg{};
  SetDefaultSetting(&old_cfg);
  SetDefaultSetting(&new_cfg);
  new_cfg.mDrivingFps = 2;

  EXPECT_EQ(SaveSetting(kCard.c_str(), &old_cfg), 1);
  const std::string old_bytes = read_file(kCard);
  EXPECT_EQ(SaveSetting(kCard.c_str(), &new_cfg), -1);
  EXPECT_EQ(read_file(kCard), old_bytes);
  EXPECT_FALSE(fs::exists(kCardTmp));
  ASSERT_EQ(umount("/mnt/extsd"), 0);
}

TEST_F(SettingStore, ReloadForcesTheVersionAndCommitsOnlyCorrections) {
  make_flash();
  const std::string erased = read_file(kFlash);

  // Version 2.0.0 and otherwise valid: both records get 1.0.9, nothing is stored.
  BBX_CONFIG_INFO cfg{};
  SetDefaultSetting(&cfg);
  cfg.mVersionMajor = 2;
  cfg.mVersionPatch = 0;
  cfg.Environment_cfg.mGmtHour = 3;
  ASSERT_EQ(SaveSetting(kCard.c_str(), &cfg), 1);
  EXPECT_EQ(ReloadSetting(kCard.c_str()), 0);
  for (const BBX_CONFIG_INFO* r : {&bbx_cfg_info, &bbx_cfg_info_last}) {
    EXPECT_EQ(+r->mVersionMajor, 1);
    EXPECT_EQ(+r->mVersionMinor, 0);
    EXPECT_EQ(+r->mVersionPatch, 9);
    EXPECT_EQ(+r->Environment_cfg.mGmtHour, 3);
  }
  EXPECT_EQ(read_file(kFlash), erased);

  // An out-of-range field: corrected in both records and committed to flash.
  cfg.mAdasSpeaker = 9;
  ASSERT_EQ(SaveSetting(kCard.c_str(), &cfg), 1);
  EXPECT_EQ(ReloadSetting(kCard.c_str()), 0);
  EXPECT_EQ(+bbx_cfg_info.mAdasSpeaker, 1);
  EXPECT_EQ(+bbx_cfg_info_last.mAdasSpeaker, 1);
  EXPECT_EQ(run_py("verify " + kFlash.string()), 0);
  EXPECT_EQ(record_in(read_file(kFlash)), bytes_of(bbx_cfg_info));

  // A file that does not load changes nothing.
  const BBX_CONFIG_INFO kept = bbx_cfg_info;
  write_file(kCard, "VEXA");
  EXPECT_EQ(ReloadSetting(kCard.c_str()), -1);
  EXPECT_EQ(ReloadSetting(nullptr), -1);
  EXPECT_EQ(std::memcmp(&bbx_cfg_info, &kept, sizeof kept), 0);
  EXPECT_EQ(std::memcmp(&bbx_cfg_info_last, &kept, sizeof kept), 0);
}

}  // namespace

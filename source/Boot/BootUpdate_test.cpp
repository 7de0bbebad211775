// The card updates of the boot scenario's normal branch in a device box, with packages and
// archives of the independent Python writer and the checksum script's stand-in. Virtual time:
// every wait advances a clock (and lets the image writer's thread run a little).
#include "Boot/BootUpdate.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AudioCtrl/AudioCtrl.h"
#include "AudioCtrl/wav_test_util.h"
#include "Boot/FwUpdate.h"
#include "Boot/UpdFiles.h"
#include "Boot/boot.h"
#include "DeviceCtrl/hub_links.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile_raw.h"
#include "boxlib.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

void run_py(const std::string& args) {
  ASSERT_EQ(std::system(("/usr/bin/python3 " BOOT_FWIMG_BUILD " " + args).c_str()), 0) << args;
}

// --- virtual time, prompts and sounds --------------------------------------------------------
std::atomic<uint32_t> vt;
std::thread::id main_thread;
constexpr int kNoWriter = 99;  // update_result before any writer started
// Virtual time stands still while the image writer's thread works: the scenario's wait for it
// then sees the writer's end however slow this machine is.
void advance(int ms) {
  for (int i = 0; i < 30000 && std::this_thread::get_id() == main_thread && update_result == 0; ++i)
    usleep(1000);
  vt += uint32_t(ms);
}

std::mutex mu;
std::vector<unsigned> prompts;
std::vector<std::string> sounds;
int record_prompt(unsigned id, int) {
  std::lock_guard lock(mu);
  prompts.push_back(id);
  return 0;
}
// The exit sounds carry their file's name as PCM.
int record_sound(const AUDIO_SOUND* s, int) {
  std::lock_guard lock(mu);
  sounds.emplace_back(reinterpret_cast<const char*>(s->data), size_t(s->length));
  return 0;
}

struct Halted {
  std::string why;
};
struct Exited {
  int status;
};

constexpr const char* kParts[] = {"/dev/nanda", "/dev/nandb", "/dev/nandc", "/dev/nandd", "/dev/nande"};
constexpr const char* kAxp = "/sys/class/axp/axp_reg";
const std::vector<std::string> kExitSounds = {"voice/025", "voice/043", "beep/006"};
// The steps of a firmware update that changes the flash or the card, in order.
const std::vector<std::string> kUpdateSteps = {
    "unpacked", "copied", "marked", "boot0", "uboot",
    "written boot-res", "synced boot-res", "written extend", "synced extend",
    "written boot", "synced boot", "written env", "synced env",
    "written rootfs", "synced rootfs", "unmarked", "image removed", "package removed"};

class BootUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hub_links_bind();  // the reboots go through the hub's watchdog
    boot_hooks.now_ms = [] { return vt.load(); };
    boot_hooks.sleep_ms = advance;
    boot_hooks.exit_process = [](int status) { throw Exited{status}; };
    boot_hooks.wait_forever = [](const char* why) { throw Halted{why}; };
    boot_hooks.play_voice = record_prompt;
    boot_hooks.quit_requested = [] { return 0; };
    boot_update_play_sound = record_sound;
    ASSERT_EQ(box_answer_script_set("md5checkfile.sh", slurp(BOOT_MD5_STANDIN)), 0);
    run_py("archives /tmp/arch");
  }
  void SetUp() override {
    fresh_boot();
    std::memset(&bbx_cfg_info, 0, sizeof bbx_cfg_info);
    std::strcpy(bbx_cfg_info.mModelName, BBX_CFG_MODEL_NAME);
    bbx_cfg_info_last = bbx_cfg_info;
    for (const std::string& n : names_in("/mnt/extsd")) upd_remove_tree("/mnt/extsd/" + n);
    unlink(FW_UPDATE_MARK);
    fw_update_step = nullptr;
    for (const char* d : {"/mnt/exUDISK/audio", "/mnt/exUDISK/audio/voice", "/mnt/exUDISK/audio/beep",
                          "/mnt/exUDISK/audio/safety"})
      mkdir(d, 0755);
    for (const std::string& s : kExitSounds) {
      const std::string pcm = s + std::string(8 - s.size() % 8, ' ');
      ASSERT_TRUE(test_file_write("/mnt/exUDISK/audio/" + s + ".wav",
                                  test_wav_bytes({{"data", std::vector<uint8_t>(pcm.begin(), pcm.end())}})));
    }
    for (const char* p : kParts) {
      unlink(p);
      spit(p, std::string(64 * 1024, char(p[9])));
      flash_before_[p] = slurp(p);
    }
    unlink("/dev/nanda.0000767f");
    unlink("/dev/nanda.00007680");
    box_record_clear(kAxp);
    box_calls_clear();
  }
  // What a reboot clears: the time, the records of the last run and "/tmp" (the card, the
  // flash and the internal storage stay).
  void fresh_boot() {
    vt = 0;
    main_thread = std::this_thread::get_id();
    prompts.clear();
    sounds.clear();
    update_result = kNoWriter;
    update_state = 0;
    // Not what the box binds back into "/tmp", a mount of its own: a checkout or build folder
    // below "/tmp" (where CI may clone) would go with it.
    struct stat tmp {};
    ASSERT_EQ(stat("/tmp", &tmp), 0);
    for (const std::string& n : names_in("/tmp")) {
      struct stat st {};
      if (n != "arch" && lstat(("/tmp/" + n).c_str(), &st) == 0 && st.st_dev == tmp.st_dev)
        upd_remove_tree("/tmp/" + n);
    }
  }

  // "return <n>", "exit <status>" or "halt <why>", with the console output in out_.
  std::string run() {
    testing::internal::CaptureStdout();
    std::string how;
    try {
      how = "return " + std::to_string(BootNormalBranch());
    } catch (const Exited& e) {
      how = "exit " + std::to_string(e.status);
    } catch (const Halted& h) {
      how = "halt " + h.why;
    }
    out_ = testing::internal::GetCapturedStdout();
    return how;
  }
  bool flash_untouched() {
    for (const char* p : kParts)
      if (slurp(p) != flash_before_[p]) return false;
    return !exists("/dev/nanda.0000767f") && !exists("/dev/nanda.00007680");
  }
  std::vector<std::string> sound_names() {
    std::vector<std::string> out;
    for (const std::string& s : sounds) out.push_back(s.substr(0, s.find(' ')));
    return out;
  }
  // The PMIC record ends with the kicks stopped at the shortest period.
  static bool ends_with_watchdog_reset() {
    const std::string axp = box_record_read(kAxp);
    const auto pos = axp.rfind("180a");
    return pos != std::string::npos && axp.find("1920", pos) < axp.find("180b", pos) &&
           axp.find("180b", pos) != std::string::npos;
  }
  static std::string settings_bytes(size_t at, size_t n) {
    return slurp("/dev/nandg").substr(offsetof(SettingFile, record) + at, n);
  }

  std::map<std::string, std::string> flash_before_;
  std::string out_;
};

TEST_F(BootUpdate, HealthyCardWritesVerTxtAndGoesOn) {
  spit("/mnt/extsd/speedcam.bin", "user data");
  EXPECT_EQ(run(), "return 0");
  EXPECT_EQ(slurp("/mnt/extsd/ver.txt"), "Model=ZR50NET\nVersion=1.00.009\n");
  EXPECT_EQ(box_calls_read("remove_binary.sh").size(), 1u);
  EXPECT_TRUE(prompts.empty());
  EXPECT_TRUE(exists("/mnt/extsd/speedcam.bin"));
  EXPECT_TRUE(flash_untouched());
}

// --- audio archives --------------------------------------------------------------------------
TEST_F(BootUpdate, VoiceArchiveReplacesTheAudioFolders) {
  ASSERT_EQ(std::system("cp /tmp/arch/Voice_KR_003.tar /mnt/extsd/"), 0);
  spit("/mnt/exUDISK/audio/voice/old.wav", "old");
  spit("/mnt/exUDISK/audio/beep/old.wav", "old");
  spit("/mnt/exUDISK/audio/safety/keep.wav", "kept");
  EXPECT_EQ(run(), "halt FORCE REBOOT!!!!");
  EXPECT_EQ(names_in("/mnt/exUDISK/audio/voice"), std::set<std::string>{"001.wav"});
  EXPECT_EQ(names_in("/mnt/exUDISK/audio/beep"), std::set<std::string>{"006.wav"});
  EXPECT_EQ(slurp("/mnt/exUDISK/audio/voice/001.wav"), "RIFF-voice-001");
  EXPECT_EQ(slurp("/mnt/exUDISK/audio/safety/keep.wav"), "kept");  // not in the archive
  EXPECT_EQ(settings_bytes(310, 4), std::string("KR\0\0", 4));
  EXPECT_EQ(settings_bytes(354, 3), "003");
  EXPECT_FALSE(exists("/mnt/extsd/Voice_KR_003.tar"));
  EXPECT_EQ(prompts, (std::vector<unsigned>{1604, 1605}));
  // The sounds were read before the folders changed: the old beep is played.
  EXPECT_EQ(sound_names(), kExitSounds);
  EXPECT_TRUE(ends_with_watchdog_reset());
}

// Card names reach no shell; archive members reach nothing outside the private folder.
TEST_F(BootUpdate, HostileArchiveNamesAndMembersStayInside) {
  struct Case {
    const char* source;
    const char* card_name;
  } cases[] = {
      // A name cannot hold '/': the commands reach "/tmp" without one.
      {"Voice_KR_003.tar", "Voice_KR_003$(cd;cd ..;cd tmp;touch p).tar"},
      {"Voice_KR_003.tar", "Voice_KR_003`cd;cd ..;cd tmp;touch p`.tar"},
      {"Voice_KR_003.tar", "Voice_KR_003;cd;cd ..;cd tmp;touch p;.tar"},
      {"dotdot.tar", "Voice_KR_004.tar"},
      {"absolute.tar", "Voice_KR_005.tar"},
      {"links.tar", "Voice_KR_006.tar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card_name);
    SetUp();
    spit(std::string("/mnt/extsd/") + c.card_name, slurp(std::string("/tmp/arch/") + c.source));
    ASSERT_TRUE(exists(std::string("/mnt/extsd/") + c.card_name));
    EXPECT_EQ(run(), "halt FORCE REBOOT!!!!");
    for (const char* outside : {"/tmp/p", "/tmp/x", "/tmp/y", "/x", "/mnt/x", "/mnt/exUDISK/audio/x",
                                "/mnt/exUDISK/x", "/tmp/abs_x", "/tmp/outside", "/mnt/extsd/x"})
      EXPECT_FALSE(exists(outside)) << outside;
    EXPECT_TRUE(exists("/mnt/exUDISK/audio/voice/001.wav"));
    EXPECT_FALSE(exists(std::string("/mnt/extsd/") + c.card_name));
    EXPECT_EQ(names_in("/tmp").count("p"), 0u);
  }
}

// The four update modes are tested in order: only the first present file is installed now.
TEST_F(BootUpdate, UpdateModesInOrder) {
  spit("/mnt/extsd/Voice_KR_003.tar", "a");
  spit("/mnt/extsd/package.tar", "p");
  spit("/mnt/extsd/firmware.bin", "f");
  spit("/mnt/extsd/ZR50NET_FW.bin", "z");
  struct Case {
    int mode;
    const char* name;
  } cases[] = {{1, "/mnt/extsd/ZR50NET_FW.bin"}, {2, "/mnt/extsd/firmware.bin"},
               {3, "package.tar"}, {4, "/mnt/extsd/Voice_KR_003.tar"}, {0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    char name[256] = {};
    EXPECT_EQ(check_update_mode(name, sizeof name), c.mode);
    EXPECT_STREQ(name, c.name);
    unlink(c.mode == 3 ? "/mnt/extsd/package.tar" : c.name);
  }
}

TEST_F(BootUpdate, PackageInstallsAudioSettingsAndSpeedCameras) {
  ASSERT_EQ(std::system("cp /tmp/arch/package.tar /mnt/extsd/"), 0);
  mkdir("/mnt/exUDISK/setting", 0755);
  mkdir("/mnt/exUDISK/safety", 0755);
  spit("/mnt/exUDISK/safety/old.bin", "old cameras");
  spit("/mnt/exUDISK/audio/voice/old.wav", "old");
  EXPECT_EQ(run(), "halt FORCE REBOOT!!!!");
  // The package's folders and its own audio archive's, merged as unpacking over "/tmp" does.
  EXPECT_EQ(names_in("/mnt/exUDISK/audio/voice"), (std::set<std::string>{"002.wav", "003.wav"}));
  EXPECT_EQ(names_in("/mnt/exUDISK/audio/beep"), std::set<std::string>{"007.wav"});
  EXPECT_EQ(names_in("/mnt/exUDISK/audio/safety"), std::set<std::string>{"s01.wav"});
  EXPECT_EQ(slurp("/mnt/exUDISK/setting/sys_config.cfg"), "settings copy");
  EXPECT_EQ(names_in("/mnt/exUDISK/safety"), std::set<std::string>{"speedcam.bin"});
  EXPECT_EQ(settings_bytes(310, 4), std::string("EN\0\0", 4));
  EXPECT_EQ(settings_bytes(354, 3), "002");
  EXPECT_FALSE(exists("/mnt/extsd/package.tar"));
  EXPECT_EQ(prompts, (std::vector<unsigned>{1604, 1605}));
  EXPECT_EQ(sound_names(), kExitSounds);
}

// Mode 0: leftover firmware packages are removed (then the end step); the MCU package is
// installed when its version is at least the settings' one.
TEST_F(BootUpdate, LeftoversAndMcuPackages) {
  mkdir("/mnt/extsd/sub", 0755);
  spit("/mnt/extsd/OTHER_FW.bin", "another model");
  spit("/mnt/extsd/sub/firmware.bin", "left over");
  spit("/mnt/extsd/speedcam.bin", "speed cameras");
  spit("/mnt/extsd/sub/MCU_FW.bin", "an MCU package");
  spit("/mnt/extsd/sub/ZR50NET_FW.bin.bin", "not a package name");
  EXPECT_EQ(run(), "return 1");
  EXPECT_FALSE(exists("/mnt/extsd/OTHER_FW.bin"));
  EXPECT_FALSE(exists("/mnt/extsd/sub/firmware.bin"));
  EXPECT_TRUE(exists("/mnt/extsd/speedcam.bin"));
  EXPECT_TRUE(exists("/mnt/extsd/sub/MCU_FW.bin"));
  EXPECT_TRUE(exists("/mnt/extsd/sub/ZR50NET_FW.bin.bin"));

  struct Case {
    const char* package;
    const char* card_name;  // the user's own name, or the one kept over a firmware update
    uint8_t before[3];
    const char* verdict;
    uint8_t after[3];
  } cases[] = {
      {"MCU_FW_1.2.3.bin", "MCU_FW.bin", {1, 2, 2}, "", {1, 2, 3}},
      {"MCU_FW_1.2.3.bin", "KEEPMCU", {1, 2, 2}, "", {1, 2, 3}},
      {"MCU_FW_1.2.3.bin", "KEEPMCU", {1, 2, 3}, "", {1, 2, 3}},  // the same version again
      {"MCU_FW_1.2.2.bin", "KEEPMCU", {1, 2, 3}, "MCU Firmware version error", {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.package) + " as " + c.card_name);
    SetUp();
    std::memcpy(bbx_cfg_info.mMcuVersion, c.before, 3);
    bbx_cfg_info_last = bbx_cfg_info;
    spit(std::string("/mnt/extsd/") + c.card_name, slurp(std::string("/tmp/arch/") + c.package));
    EXPECT_EQ(run(), "return 1");
    EXPECT_FALSE(exists("/mnt/extsd/MCU_FW.bin"));
    EXPECT_FALSE(exists("/mnt/extsd/KEEPMCU"));
    // Popup 111 announces the update; popup 112 the MCU update done.
    if (*c.verdict) {
      EXPECT_NE(out_.find(c.verdict), std::string::npos);
      EXPECT_EQ(prompts, (std::vector<unsigned>{1659}));
    } else {
      EXPECT_EQ(out_.find("Update file crashed"), std::string::npos);
      EXPECT_EQ(prompts, (std::vector<unsigned>{1659, 1604, 1605, 1606, 1652}));
      EXPECT_EQ(settings_bytes(475, 3), std::string(reinterpret_cast<const char*>(c.after), 3));
    }
  }
}

// --- firmware --------------------------------------------------------------------------------
class BootFirmware : public BootUpdate {
 protected:
  void package(const std::string& args) {
    mkdir("/tmp/pkg", 0755);
    run_py("package /tmp/pkg " + args);
    ASSERT_EQ(std::system("cp /tmp/pkg/ZR50NET_FW.bin /mnt/extsd/"), 0);
  }
  // Every partition and boot area holds the package's bytes (from the expectations in dir).
  bool all_new(const std::string& dir = "/tmp/pkg") {
    for (const char* p : kParts) {
      const std::string want = slurp(dir + "/expect." + (p + 5)), got = slurp(p);
      if (want.empty() || got.compare(0, want.size(), want) != 0 ||
          got.compare(want.size(), std::string::npos, flash_before_[p], want.size()) != 0)
        return false;
    }
    for (const char* a : {"/dev/nanda.0000767f", "/dev/nanda.00007680"})
      if (!exists(a) || slurp(a) != slurp(dir + "/expect." + (a + 5))) return false;
    return true;
  }
  void expect_written(const char* part) {
    const std::string want = slurp(std::string("/tmp/pkg/expect.") + (part + 5));
    ASSERT_FALSE(want.empty());
    const std::string got = slurp(part);
    EXPECT_TRUE(got.compare(0, want.size(), want) == 0) << part;
    EXPECT_TRUE(got.compare(want.size(), std::string::npos, flash_before_[part], want.size()) == 0) << part;
  }
};

TEST_F(BootFirmware, GoodPackageIsWrittenAndTheDeviceReboots) {
  package("--version 1.0.10");
  spit("/mnt/extsd/MCU_FW.bin", "mcu package");
  static std::vector<std::string> steps;
  fw_update_step = [](const char* s) { steps.emplace_back(s); };
  EXPECT_EQ(run(), "halt FORCE REBOOT!!!!");
  EXPECT_EQ(steps, kUpdateSteps);  // where the power-cut tests cut
  for (const char* p : kParts) expect_written(p);
  EXPECT_FALSE(exists("/mnt/extsd/FIRMWARE.bin"));
  EXPECT_FALSE(exists("/mnt/extsd/ZR50NET_FW.bin"));
  EXPECT_EQ(slurp("/mnt/extsd/KEEPMCU"), "mcu package");
  EXPECT_EQ(update_state, 7);
  EXPECT_EQ(prompts, (std::vector<unsigned>{1604, 1605}));
  EXPECT_EQ(sound_names(), kExitSounds);
  EXPECT_EQ(out_.find("UPDATE FAILED"), std::string::npos);
  EXPECT_TRUE(ends_with_watchdog_reset());
}

TEST_F(BootFirmware, OldVersionWritesNothing) {
  package("--version 0.0.0");
  EXPECT_EQ(run(), "return 0");
  EXPECT_NE(out_.find("Skip Update by Update version problem"), std::string::npos);
  EXPECT_TRUE(flash_untouched());
  EXPECT_FALSE(exists("/mnt/extsd/ZR50NET_FW.bin"));  // consumed, as the update runs once
  EXPECT_TRUE(prompts.empty());
}

// "KEEPFW" comes back as the model's package; a staged "_R_FW.bin" only puts its image on the
// card for the installer and reboots.
TEST_F(BootFirmware, KeptAndStagedPackages) {
  package("--version 0.0.0");
  ASSERT_EQ(rename("/mnt/extsd/ZR50NET_FW.bin", "/mnt/extsd/KEEPFW"), 0);
  EXPECT_EQ(run(), "return 0");
  EXPECT_NE(out_.find("Rename UPDATE FILE"), std::string::npos);
  EXPECT_NE(out_.find("Skip Update by Update version problem"), std::string::npos);
  EXPECT_FALSE(exists("/mnt/extsd/KEEPFW"));

  SetUp();
  package("--version 1.0.9");
  ASSERT_EQ(rename("/mnt/extsd/ZR50NET_FW.bin", "/mnt/extsd/ZR50NET_R_FW.bin"), 0);
  EXPECT_EQ(run(), "halt FORCE REBOOT!!!!");
  const std::string staged = slurp("/mnt/extsd/FIRMWARE.bin");
  EXPECT_EQ(staged.substr(0, 8), "IMAGEWTY");
  EXPECT_EQ(staged, slurp("/tmp/FIRMWARE.bin"));
  EXPECT_FALSE(exists("/mnt/extsd/ZR50NET_R_FW.bin"));
  EXPECT_TRUE(flash_untouched());
  EXPECT_EQ(prompts, (std::vector<unsigned>{1659, 1604, 1605}));  // popup 111 first
}

// An image refused by the writer, or a flash write that fails: failure is reported at once
// (no waiting out the time limit), nothing more is written and no success sound plays.
TEST_F(BootFirmware, FailedUpdateIsReportedWithoutSuccessSounds) {
  struct Case {
    const char* args;
    bool burn_fails;
  } cases[] = {
      {"--hostile high_word", false},
      {"--hostile item_count", false},
      {"--hostile map_count", false},
      {"--hostile empty_map", false},
      {"--hostile no_map", false},
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    SetUp();
    package(c.args);
    if (c.burn_fails) {
      unlink("/dev/nande");
      ASSERT_EQ(symlink("/dev/full", "/dev/nande"), 0);  // the second partition
    }
    EXPECT_EQ(run(), "halt FORCE REBOOT!!!!");
    EXPECT_NE(out_.find("UPDATE FAILED!!!!"), std::string::npos);
    EXPECT_EQ(out_.find("ota update success"), std::string::npos);
    EXPECT_TRUE(sounds.empty());
    EXPECT_NE(update_state, 7);
    EXPECT_LT(vt.load(), 60000u);
    // A refused image wrote nothing and is consumed; a half-written flash keeps its package
    // and the mark for the next boot.
    EXPECT_EQ(exists("/mnt/extsd/ZR50NET_FW.bin"), c.burn_fails);
    EXPECT_EQ(fw_update_mark_read(), c.burn_fails ? 1 : -1);
    if (c.burn_fails) {
      unlink("/dev/nande");
      spit("/dev/nande", flash_before_["/dev/nande"]);
      expect_written("/dev/nanda");
      for (const char* p : {"/dev/nandb", "/dev/nandc", "/dev/nandd"})
        EXPECT_EQ(slurp(p), flash_before_[p]) << p;
    } else {
      EXPECT_TRUE(flash_untouched());
    }
    EXPECT_TRUE(ends_with_watchdog_reset());
  }
}

// A damaged package removes only the update files that failed the check.
TEST_F(BootFirmware, DamagedPackageRemovesOnlyTheFailedFiles) {
  package("--damage");
  spit("/mnt/extsd/FIRMWARE.bin", "stale copy");
  spit("/mnt/extsd/speedcam.bin", "speed cameras");
  spit("/mnt/extsd/holiday.bin", "the user's");
  EXPECT_EQ(run(), "return 1");
  EXPECT_NE(out_.find("Update file crashed"), std::string::npos);
  EXPECT_FALSE(exists("/mnt/extsd/FIRMWARE.bin"));
  EXPECT_EQ(slurp("/mnt/extsd/speedcam.bin"), "speed cameras");
  EXPECT_EQ(slurp("/mnt/extsd/holiday.bin"), "the user's");
  EXPECT_EQ(slurp("/mnt/extsd/FILECRASHED.bin"), " \n");
  EXPECT_FALSE(exists("/mnt/extsd/ZR50NET_FW.bin"));  // not tried again at every boot
  EXPECT_TRUE(flash_untouched());
  EXPECT_TRUE(sounds.empty());
}

// A power cut after one step of an update, then a boot. Right after the cut the flash is all
// old or all new, or else the mark and the package are both there; after the next boot it is
// all new and the package, its image copy and the mark are gone.
class PowerCut : public BootFirmware, public ::testing::WithParamInterface<std::string> {};

TEST_P(PowerCut, ThenBoot) {
  if (!exists("/tmp/arch/fw/ZR50NET_FW.bin")) {
    mkdir("/tmp/arch/fw", 0755);
    run_py("package /tmp/arch/fw --version 1.0.10");
  }
  ASSERT_EQ(std::system("cp /tmp/arch/fw/ZR50NET_FW.bin /mnt/extsd/"), 0);
  static std::string cut_after;
  cut_after = GetParam();
  constexpr int kCut = 42;
  std::fflush(stdout);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) _exit(1);
    fw_update_step = [](const char* s) {
      if (cut_after != s) return;
      // Of a write not yet synced, the flash kept only the first half.
      static const std::map<std::string, const char*> dev = {
          {"boot-res", "/dev/nanda"}, {"extend", "/dev/nande"}, {"boot", "/dev/nandc"},
          {"env", "/dev/nandb"}, {"rootfs", "/dev/nandd"}};
      if (std::strncmp(s, "written ", 8) == 0) {
        const char* p = dev.at(s + 8);
        const size_t len = slurp(std::string("/tmp/arch/fw/expect.") + (p + 5)).size();
        std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(std::streamoff(len / 2));
        f << std::string(len - len / 2, p[9]);
      }
      _exit(kCut);
    };
    try {
      BootNormalBranch();
    } catch (...) {
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCut) << "not cut: " << status;

  const bool old_flash = flash_untouched(), new_flash = all_new("/tmp/arch/fw");
  if (!old_flash && !new_flash) {
    EXPECT_GE(fw_update_mark_read(), 0) << "mixed flash without the mark";
  }
  if (!new_flash) {
    EXPECT_TRUE(exists("/mnt/extsd/ZR50NET_FW.bin")) << "update lost";
  }

  fresh_boot();
  const std::string how = run();
  EXPECT_TRUE(all_new("/tmp/arch/fw")) << how << "\n" << out_;
  EXPECT_FALSE(exists("/mnt/extsd/ZR50NET_FW.bin"));
  EXPECT_FALSE(exists("/mnt/extsd/FIRMWARE.bin"));
  EXPECT_EQ(fw_update_mark_read(), -1);
  EXPECT_EQ(out_.find("Skip Update"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, PowerCut, ::testing::ValuesIn(kUpdateSteps),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name += std::isalnum(uint8_t(c)) ? c : '_';
                           return name;
                         });

// A flash that keeps failing: the package is tried at three boots, then given up so the device
// stops rebooting; the mark stays until a package is installed whole.
TEST_F(BootFirmware, FailingFlashIsRetriedThenGivenUp) {
  package("");
  unlink("/dev/nande");
  ASSERT_EQ(symlink("/dev/full", "/dev/nande"), 0);  // the second partition
  for (int boot = 1; boot <= 3; ++boot) {
    SCOPED_TRACE(boot);
    fresh_boot();
    EXPECT_EQ(run(), "halt FORCE REBOOT!!!!");
    EXPECT_NE(out_.find("UPDATE FAILED!!!!"), std::string::npos);
    EXPECT_EQ(exists("/mnt/extsd/ZR50NET_FW.bin"), boot < 3);
    EXPECT_EQ(fw_update_mark_read(), boot < 3 ? boot : 0);
  }
  fresh_boot();
  EXPECT_EQ(run(), "return 0");
  EXPECT_NE(out_.find("Unfinished firmware update"), std::string::npos);

  unlink("/dev/nande");
  spit("/dev/nande", flash_before_["/dev/nande"]);
  fresh_boot();
  package("");
  EXPECT_EQ(run(), "halt FORCE REBOOT!!!!");
  EXPECT_TRUE(all_new());
  EXPECT_EQ(fw_update_mark_read(), -1);
}

}  // namespace

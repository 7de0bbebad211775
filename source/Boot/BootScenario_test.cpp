// The boot scenario in a device box, in virtual time: every wait of the scenario, of its
// popup timer and of the card checks advances a virtual clock, and the scripted card state
// ("/proc/partitions", "/proc/fs/trfs/fsck_status", the key device) changes at set times.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Boot/boot.h"
#include "DeviceCtrl/hub_links.h"
#include "DiskUtil/DiskUtil.h"
#include "Msg/msg_raw.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Setting/SettingFile_raw.h"
#include "Startup/Startup.h"
#include "boxlib.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

constexpr const char* kNoCard = "major minor  #blocks  name\n\n";
constexpr const char* kCardLine = " 179  0  8388608 mmcblk0\n";
constexpr const char* kFsck = "/proc/fs/trfs/fsck_status";
constexpr const char* kAxp = "/sys/class/axp/axp_reg";

// --- virtual time and the scripted world -----------------------------------------------------
std::atomic<uint32_t> vt;
std::mutex script_mu;
struct Step {
  uint32_t at;
  std::function<void()> act;
  bool done;
};
std::vector<Step> script;

void at(uint32_t ms, std::function<void()> act) {
  std::lock_guard lock(script_mu);
  script.push_back({ms, std::move(act), false});
}

void advance(int ms) {
  const uint32_t now = vt += static_cast<uint32_t>(ms);
  std::lock_guard lock(script_mu);
  for (auto& s : script)
    if (!s.done && now >= s.at) {
      s.done = true;
      s.act();
    }
}

struct Prompt {
  unsigned id;
  int queued;
  uint32_t at;
};
std::mutex prompt_mu;
std::vector<Prompt> prompts;

int record_prompt(unsigned id, int queued) {
  std::lock_guard lock(prompt_mu);
  prompts.push_back({id, queued, vt.load()});
  return 0;
}

std::vector<unsigned> prompt_ids() {
  std::lock_guard lock(prompt_mu);
  std::vector<unsigned> out;
  for (const auto& p : prompts) out.push_back(p.id);
  return out;
}

// How the scenario ended: the process exit or the wait for the reset.
struct Exited {
  int status;
};
struct Halted {
  std::string why;
};
void throw_exit(int status) { throw Exited{status}; }
void throw_halt(const char* why) { throw Halted{why}; }

// The messages waiting on a queue of a type, bodies only.
std::vector<std::string> drain(key_t key, long type, size_t size) {
  std::vector<std::string> out;
  const int q = msgget(key, IPC_CREAT | 0666);
  std::vector<char> buf(sizeof(long) + size + 64);
  for (;;) {
    const ssize_t n = msgrcv(q, buf.data(), size + 64, type, IPC_NOWAIT);
    if (n < 0) break;
    out.emplace_back(buf.data() + sizeof(long), static_cast<size_t>(n));
  }
  return out;
}

std::vector<int> pm_ids() {
  std::vector<int> ids;
  for (const auto& m : drain(1006, 107, sizeof(PM_MSG_DATA))) {
    int32_t id;
    std::memcpy(&id, m.data(), 4);
    ids.push_back(id);
  }
  return ids;
}

bool ends_with_watchdog_reset(const std::string& axp) {
  const std::string tail = "180a";
  const auto pos = axp.rfind(tail);
  if (pos == std::string::npos) return false;
  const std::string rest = axp.substr(pos);
  return rest.find("1920") != std::string::npos && rest.find("180b") != std::string::npos &&
         rest.find("1920") < rest.find("180b");
}

// The tools in "/usr/bin", each behind a wrapper that logs its command line and fails with
// -1 while "/tmp/fail-<tool>" exists.
void install_tools() {
  for (const char* t : {"volsize", "volsplit", "mkfs.trfs", "mkfs.trfs2", "fsck.trfs", "fsck.trfs2"}) {
    const std::string path = std::string("/usr/bin/") + t;
    unlink(path.c_str());
    put(path, std::string("#!/bin/sh\necho \"") + t + " $*\" >> /tmp/tool-calls\n[ -e /tmp/fail-" + t +
                  " ] && exit 255\nexec " DASHCAM_TOOLS_DIR "/" + t + " \"$@\"\n");
    chmod(path.c_str(), 0755);
  }
}

class Boot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hub_links_bind();  // the reboots go through the hub's watchdog
    boot_hooks.now_ms = [] { return vt.load(); };
    boot_hooks.sleep_ms = advance;
    boot_hooks.exit_process = throw_exit;
    boot_hooks.wait_forever = throw_halt;
    boot_hooks.play_voice = record_prompt;
    boot_hooks.quit_requested = [] { return 0; };
    diskutil_sleep_ms = advance;
    mkdir("/proc/fs/trfs", 0755);
    mkdir("/dev/input", 0755);
    install_tools();
  }
  void SetUp() override {
    vt = 0;
    script.clear();
    prompts.clear();
    mSdChk = 0;
    upgradeSenarioEnable = 0;
    cDelayRefreshADC = 0;
    mCheckBootSwitchParking = 0;
    nParkingCountResetFlag = 0;
    boot_keys = {};
    drain(1003, 0, sizeof(CAPTURE_MSG_DATA));
    drain(1006, 0, sizeof(PM_MSG_DATA));
    box_record_clear(kAxp);
    unlink("/tmp/tool-calls");
    saved_partitions = slurp("/proc/partitions");
  }
  void TearDown() override {
    put("/proc/partitions", saved_partitions);
    umount("/mnt/extsd");
    umount("/mnt/sdcard");
  }

  // Runs the scenario: "return", "exit <status>" or "halt <why>".
  static std::string run() {
    try {
      StartBootScenario();
      return "return";
    } catch (const Exited& e) {
      return "exit " + std::to_string(e.status);
    } catch (const Halted& h) {
      return "halt " + h.why;
    }
  }

  std::string saved_partitions;
};

// --- no card ---------------------------------------------------------------------------------
TEST_F(Boot, NoCardAnnouncesThreeRoundsThenRebootsThroughTheWatchdog) {
  // Every way the slot shows no usable card device.
  struct Case {
    const char* name;
    std::string partitions;
    bool node;  // "/dev/mmcblk0" exists
  } cases[] = {
      {"nothing listed", kNoCard, true},
      {"card of no size", std::string(kNoCard) + " 179  0  0 mmcblk0\n", true},
      {"card device gone", std::string(kNoCard) + kCardLine, false},
  };
  for (const auto& c : cases) {
    SetUp();
    put("/proc/partitions", c.partitions);
    if (!c.node) unlink("/dev/mmcblk0");
    sdcardExit = 0;
    const std::string end = run();
    if (!c.node) box_card_reread();  // the device node back
    EXPECT_EQ(end, "exit 0") << c.name;

    // The recorder is held once, with a zero configuration.
    const auto held = drain(1003, 104, sizeof(CAPTURE_MSG_DATA));
    ASSERT_EQ(held.size(), 1u) << c.name;
    int32_t cmd;
    std::memcpy(&cmd, held[0].data(), 4);
    EXPECT_EQ(cmd, 682) << c.name;
    EXPECT_EQ(held[0].substr(4, 248), std::string(248, '\0')) << c.name;
    EXPECT_EQ(upgradeSenarioEnable.load(), 1) << c.name;

    EXPECT_EQ(prompt_ids(), (std::vector<unsigned>{1659, 1646, 1659, 1646, 1659, 1646, 1644, 1652})) << c.name;
    // Rounds of 6, 6 and 11 one-second ticks; the first prompt of a round is played at once.
    std::vector<uint32_t> times;
    for (const auto& p : prompts) times.push_back(p.at);
    EXPECT_EQ(times, (std::vector<uint32_t>{0, 0, 6000, 6000, 12000, 12000, 23000, 23000})) << c.name;
    ASSERT_EQ(prompts.size(), 8u) << c.name;
    EXPECT_EQ(prompts[0].queued, 0) << c.name;
    EXPECT_EQ(prompts[1].queued, 1) << c.name;
    EXPECT_EQ(prompts[7].queued, 1) << c.name;

    EXPECT_EQ(pm_ids(), std::vector<int>{1}) << c.name;
    EXPECT_TRUE(ends_with_watchdog_reset(box_record_read(kAxp))) << c.name << box_record_read(kAxp);
    EXPECT_EQ(vt.load(), 24000u) << c.name;  // one more second before the kicks stop
    EXPECT_EQ(slurp("/tmp/tool-calls"), "") << c.name;
    put("/proc/partitions", saved_partitions);
  }
}

TEST_F(Boot, CardOrParkingDuringTheNoCardWaitRebootsAtOnce) {
  struct Case {
    const char* name;
    uint32_t card_at;  // 0: no card comes
    int parking;
    uint32_t reboot_by;  // virtual ms
  } cases[] = {
      {"card in the first round", 3000, 0, 4000},
      {"card in the last round", 15000, 0, 16000},
      // Parked: the countdown restarts at 9 ticks on the first tick and reboots at its end.
      {"parking without card", 0, 1, 11000},
  };
  for (const auto& c : cases) {
    SetUp();
    put("/proc/partitions", kNoCard);
    sdcardExit = 0;
    mCheckBootSwitchParking = c.parking;
    if (c.card_at) at(c.card_at,
                      [] { put("/proc/partitions", std::string(kNoCard) + kCardLine + " 179  1  7000000 mmcblk0p1\n"); });
    EXPECT_EQ(run(), "halt reboot at once") << c.name;
    ASSERT_FALSE(prompts.empty()) << c.name;
    EXPECT_EQ(prompts.back().id, 1652u) << c.name;
    EXPECT_EQ(prompts.back().queued, 0) << c.name;
    EXPECT_GE(prompts.back().at, c.card_at) << c.name;
    EXPECT_LE(prompts.back().at, c.reboot_by) << c.name;
    if (c.card_at) {
      EXPECT_LE(prompts.back().at - c.card_at, 1500u) << c.name;
    }
    EXPECT_EQ(pm_ids(), std::vector<int>{1}) << c.name;
    EXPECT_TRUE(ends_with_watchdog_reset(box_record_read(kAxp))) << c.name;
  }
}

// --- the check-progress popup ----------------------------------------------------------------
TEST_F(Boot, CheckPopupEndsOnFinishStallOrMissingStatus) {
  struct Case {
    const char* name;
    const char* first;  // nullptr: no status file
    uint32_t later_at;
    const char* later;
    int want;
    uint32_t ends_at;
  } cases[] = {
      {"finished", "100 0\n", 0, nullptr, 1, 500},
      // A long check shows its progress and ends 5 s after it reports done.
      {"long check finishes", "50 20000\n", 3000, "100 0\n", 1, 3000 + 5000},
      // 20 unchanged ticks, one long wait of t + t/60 + 2 s, then one more tick.
      {"stalled", "37 25000\n", 0, nullptr, 0, 10500 + 25000 + 416 + 2000 + 500},
      {"no status", nullptr, 0, nullptr, 0, 5000},
  };
  for (const auto& c : cases) {
    SetUp();
    unlink(kFsck);
    if (c.first) put(kFsck, c.first);
    if (c.later) {
      const std::string later = c.later;
      at(c.later_at, [later] { put(kFsck, later); });
    }
    EXPECT_EQ(Run_PopupBoot(117), c.want) << c.name;
    EXPECT_EQ(vt.load(), c.ends_at) << c.name;
  }
  unlink(kFsck);
}

TEST_F(Boot, PopupTimersEndEveryPopupAndRestartCleanly) {
  struct Case {
    int type;
    int want;
    uint32_t ends_at;
    std::vector<unsigned> prompts;
  } cases[] = {
      {111, 0, 10000, {1659}},
      {113, 0, 2000, {}},
      {108, 0, 2000, {1607}},
      {109, 0, 1000, {1608, 1644, 1652}},
      {114, 0, 0, {}},
      {100, 0, 0, {}},  // no interval: the first tick comes at once
      {999, 0, 100, {}},
  };
  // A card is present: only the no-card popups look at it.
  for (const auto& c : cases) {
    SetUp();
    EXPECT_EQ(Run_PopupBoot(c.type), c.want) << c.type;
    EXPECT_EQ(vt.load(), c.ends_at) << c.type;
    EXPECT_EQ(prompt_ids(), c.prompts) << c.type;
  }
}

// --- scenarios on a card ---------------------------------------------------------------------
// The card formatted once for the suite; each test starts with its volumes unmounted.
class BootCard : public Boot {
 protected:
  static void SetUpTestSuite() {
    Boot::SetUpTestSuite();
    ASSERT_EQ(FormatSD("ZR50NET\0\0\0\0\0", 0), 1);
    // The board's udev link follows the new label (on a busy machine the box may take far longer
    // than the 2 s it takes at rest).
    for (int i = 0; i < 3000 && CheckVolumeLabel("ZR50NET") != 1; ++i) usleep(20000);
  }
  void SetUp() override {
    Boot::SetUp();
    box_card_reread();
    sdcardExit = 1;
    sdcard2Exit = 1;
    std::memset(&bbx_cfg_info_last, 0, sizeof bbx_cfg_info_last);
    std::strcpy(bbx_cfg_info_last.mModelName, "ZR50NET");
    bbx_cfg_info_last.mMemAssign = 0;
    CommitSetting();
    unlink(kFsck);
  }
  void TearDown() override {
    Boot::TearDown();
    unlink(kFsck);
  }
  static bool formatted() { return slurp("/tmp/tool-calls").find("mkfs.trfs ") != std::string::npos; }

  // udev's by-label folder gone, a plain file where it was: no link can be made there until
  // the file goes. The box may still be refreshing the links after the set-up's writes (one
  // blkid run for each write it saw: at a load of 45 they went on for more than 30 s): try
  // again until the file stands where the folder was. (`true`, not `:`: a failed redirection
  // of a special built-in ends the whole shell, so a folder made again between the two steps
  // ended the loop at its first try.)
  static void block_label_links() {
    ASSERT_EQ(std::system("for i in $(seq 3000); do rm -rf /dev/disk/by-label 2>/dev/null && "
                          "true > /dev/disk/by-label 2>/dev/null && exit 0; sleep 0.1; done; exit 1"),
              0);
  }
  // Partition 1 mounted, then its node reads as nothing (an empty file bound over it): the
  // mounted volume keeps the descriptor it has, a fresh read of the device gets no sector.
  static void mount_and_hide_volume() {
    ASSERT_EQ(MountDisk("/dev/mmcblk0p1", "/mnt/extsd", 0, 4), 0);
    put("/tmp/unreadable", "");
    ASSERT_EQ(mount("/tmp/unreadable", "/dev/mmcblk0p1", nullptr, MS_BIND, nullptr), 0);
  }
  static void show_volume() { umount("/dev/mmcblk0p1"); }

  // The card loses its partition table: the start of the card zeroed (the table and the
  // first volume's start), and with fat a FAT over the whole card.
  static void lose_table(bool fat) {
    const int fd = open("/dev/mmcblk0", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::vector<char> zero(8 << 20);
    ASSERT_EQ(pwrite(fd, zero.data(), zero.size(), 0), static_cast<ssize_t>(zero.size()));
    close(fd);
    if (fat) {
      ASSERT_EQ(std::system("mkfs.fat -I /dev/mmcblk0 > /dev/null"), 0);
    }
    box_card_reread();
  }
};

// No check runs: the status cannot be read (the volume is not mounted yet, so the file system
// publishes nothing) or reads as a finished or odd state. The boot mounts the card and goes on
// at once; it never waits for a check that is not there, nor formats for it.
TEST_F(BootCard, HealthyCardWithoutARunningCheckGoesOn) {
  for (const char* status : {static_cast<const char*>(nullptr), "-1 0\n"}) {
    SetUp();
    if (status) put(kFsck, status);
    EXPECT_EQ(run(), "return") << (status ? status : "(unreadable)");
    EXPECT_FALSE(formatted()) << slurp("/tmp/tool-calls");
    EXPECT_EQ(CheckMount("/dev/mmcblk0p1", "/mnt/extsd", 4), 1);
    EXPECT_TRUE(prompts.empty());
    EXPECT_EQ(vt.load(), 0u) << (status ? status : "(unreadable)");
    TearDown();
  }
}

// udev's by-label link missing at the label check (udev still to make it, or refreshing it)
// says nothing about the card: the volume's own label is the model's, so the card stays.
TEST_F(BootCard, MissingLabelLinkDoesNotFormatACardWithOurLabel) {
  put(kFsck, "100 0\n");
  // Where the link would be, a plain file: no link can be made there during the boot.
  ASSERT_EQ(CheckVolumeLabel("ZR50NET"), 1);
  block_label_links();
  const std::string result = run();
  unlink("/dev/disk/by-label");
  box_card_reread();  // the link again, for the tests after this one
  EXPECT_EQ(result, "return");
  EXPECT_FALSE(formatted()) << slurp("/tmp/tool-calls");
  EXPECT_EQ(CheckMount("/dev/mmcblk0p1", "/mnt/extsd", 4), 1);
  EXPECT_EQ(CheckVolumeLabel("ZR50NET"), 1);
}

// The boot's second look for the link on its own: udev makes it a second into the retry, while
// the volume itself cannot be read, so only the retry can find the label.
TEST_F(BootCard, ALabelLinkMadeDuringTheRetryKeepsTheCard) {
  put(kFsck, "100 0\n");
  block_label_links();
  mount_and_hide_volume();
  at(1000, [] {
    unlink("/dev/disk/by-label");
    mkdir("/dev/disk/by-label", 0755);
    symlink("../../mmcblk0p1", "/dev/disk/by-label/ZR50NET");
    show_volume();
  });
  const std::string result = run();
  show_volume();
  box_card_reread();
  EXPECT_EQ(result, "return");
  EXPECT_FALSE(formatted()) << slurp("/tmp/tool-calls");
  EXPECT_EQ(vt.load(), 1000u);
  EXPECT_EQ(CheckMount("/dev/mmcblk0p1", "/mnt/extsd", 4), 1);
}

// No link and a volume that cannot be read: nothing shows the card is ours, so it is formatted.
TEST_F(BootCard, AnUnreadableVolumeIsNotTakenForOneWithOurLabel) {
  put(kFsck, "100 0\n");
  block_label_links();
  mount_and_hide_volume();
  // Once the label check is over, the card reads again and udev may make its links, before
  // the format writes it.
  at(2500, [] {
    show_volume();
    unlink("/dev/disk/by-label");
  });
  const std::string result = run();
  show_volume();
  unlink("/dev/disk/by-label");
  box_card_reread();
  EXPECT_EQ(result, "exit 0");
  EXPECT_TRUE(formatted()) << slurp("/tmp/tool-calls");
}

// The folder check meets a volume that gives no answer for a while (just mounted and still
// starting, slow under load, its I/O failing, a call interrupted): the card stays, and the boot
// goes on once the volume answers. Only the answer that a folder is missing formats it at once;
// a volume that never answers is one that does not mount.
struct FolderAnswer {
  const char* what;
  int err;             // what the access of a folder answers ...
  const char* folder;  // ... for this folder (nullptr: every folder)
  uint32_t until;      // ... until this virtual time
};
FolderAnswer g_folder_answer;
int played_access(const char* path, int mode) {
  const FolderAnswer& a = g_folder_answer;
  if (vt.load() < a.until && (!a.folder || std::strstr(path, a.folder))) {
    errno = a.err;
    return -1;
  }
  return access(path, mode);
}

TEST_F(BootCard, FolderCheckFormatsOnlyForAMissingFolderOrAVolumeThatNeverAnswers) {
  struct Case {
    FolderAnswer answer;
    bool formats;
    uint32_t decided_at;  // when the boot went on, or announced the format
  };
  const Case cases[] = {
      {{"a volume still starting", EIO, nullptr, 3000}, false, 3000},
      {{"a call interrupted", EINTR, "camcorder", 1}, false, 500},
      {{"a volume not connected yet", ENOTCONN, "event", 10000}, false, 10000},
      {{"a folder missing", ENOENT, "motion", UINT32_MAX}, true, 0},
      {{"a volume that never answers", EIO, nullptr, UINT32_MAX}, true, 30000},
  };
  diskutil_access = played_access;
  struct Restore {
    ~Restore() { diskutil_access = access; }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.what);
    SetUp();
    put(kFsck, "100 0\n");
    g_folder_answer = c.answer;
    const std::string result = run();
    if (c.formats) {
      EXPECT_EQ(result, "exit 0");
      EXPECT_TRUE(formatted());
      ASSERT_FALSE(prompts.empty());
      EXPECT_EQ(prompts[0].at, c.decided_at) << "the format request's first prompt";
    } else {
      EXPECT_EQ(result, "return");
      EXPECT_FALSE(formatted()) << slurp("/tmp/tool-calls");
      EXPECT_TRUE(prompts.empty());
      EXPECT_EQ(vt.load(), c.decided_at);
      EXPECT_EQ(CheckMount("/dev/mmcblk0p1", "/mnt/extsd", 4), 1);
    }
    TearDown();
  }
}

TEST_F(BootCard, FormatRequestAnnouncesFormatsClearsTheFlagAndNextBootPasses) {
  put(kFsck, "100 0\n");
  bbx_cfg_info_last.mFormatFlag = 1;
  CommitSetting();
  EXPECT_EQ(run(), "exit 0");
  EXPECT_EQ(prompt_ids(), (std::vector<unsigned>{1659, 1647, 1650, 1659, 1647, 1649, 1659, 1647, 1648, 1607, 1608,
                                                 1644, 1652}));
  EXPECT_EQ(prompts[9].at, 33000u);  // three rounds of 11 ticks
  EXPECT_TRUE(formatted());
  EXPECT_EQ(cDelayRefreshADC.load(), 1);
  const std::string flash = slurp("/dev/nandg");
  ASSERT_GT(flash.size(), offsetof(SettingFile, record) + 28);
  EXPECT_EQ(flash[offsetof(SettingFile, record) + 28], '\0');
  EXPECT_EQ(bbx_cfg_info.mFormatFlag, 0);
  EXPECT_TRUE(ends_with_watchdog_reset(box_record_read(kAxp)));

  // The restart: the new card mounts and passes every check.
  SetUp();
  put(kFsck, "100 0\n");
  EXPECT_EQ(run(), "return");
  EXPECT_FALSE(formatted());
  EXPECT_EQ(CheckMount("/dev/mmcblk0p1", "/mnt/extsd", 4), 1);
}

TEST_F(BootCard, KeyHoldShortensTheFormatRequestButNeverCancelsIt) {
  put(kFsck, "100 0\n");
  bbx_cfg_info_last.mFormatFlag = 1;
  CommitSetting();
  put("/dev/input/event0", "");
  // REC and Wi-Fi go down 2 s into the first round and stay down.
  at(2000, [] {
    uint8_t ev[32] = {};
    ev[10] = 2;
    ev[12] = 1;
    ev[16 + 10] = 3;
    ev[16 + 12] = 1;
    std::ofstream("/dev/input/event0", std::ios::binary | std::ios::app).write(reinterpret_cast<char*>(ev), sizeof ev);
  });
  EXPECT_EQ(run(), "exit 0");
  EXPECT_EQ(prompt_ids(), (std::vector<unsigned>{1659, 1647, 1650, 1607, 1608, 1644, 1652}));
  EXPECT_EQ(prompts[3].at, 4000u);  // three ticks with both keys down
  EXPECT_EQ(mSdChk.load(), 4);
  EXPECT_TRUE(formatted());
  unlink("/dev/input/event0");
}

TEST_F(BootCard, StalledOrCriticalCheckFormatsAndRebootsThroughTheWatchdog) {
  struct Case {
    const char* status;
    std::vector<int> pm;
  } cases[] = {
      {"37 25000\n", {1}},
      {"0 0\n", {0, 1}},  // no valid check state
  };
  for (const auto& c : cases) {
    SetUp();
    put(kFsck, c.status);
    bbx_cfg_info_last.mFormatFlag = 0;
    CommitSetting();
    EXPECT_EQ(run(), "exit 0") << c.status;
    EXPECT_TRUE(formatted()) << c.status;
    EXPECT_EQ(pm_ids(), c.pm) << c.status;
    EXPECT_TRUE(ends_with_watchdog_reset(box_record_read(kAxp))) << c.status;
  }
}

// A format that fails is reported once; the device then stays up without the card (no
// restart that would format it again at every boot) until the card is taken out.
TEST_F(BootCard, FailedFormatIsReportedOnceThenWaitsForTheCardToChange) {
  put(kFsck, "100 0\n");
  bbx_cfg_info_last.mFormatFlag = 1;
  CommitSetting();
  put("/tmp/fail-mkfs.trfs2", "");
  const std::string card = slurp("/proc/partitions");
  constexpr uint32_t kRemovedAt = 120000;
  at(kRemovedAt, [] { put("/proc/partitions", "major minor  #blocks  name\n\n"); });
  const std::string end = run();
  unlink("/tmp/fail-mkfs.trfs2");
  put("/proc/partitions", card);
  EXPECT_EQ(end, "exit 0");
  // The request in three rounds (their last prompts follow a counter other tests moved), the
  // format, its failure once (1659, 1652 queued) and nothing after.
  const auto ids = prompt_ids();
  ASSERT_EQ(ids.size(), 12u);
  EXPECT_EQ(std::count(ids.begin(), ids.begin() + 9, 1647u), 3);
  EXPECT_EQ(std::vector<unsigned>(ids.begin() + 9, ids.end()), (std::vector<unsigned>{1607, 1659, 1652}));
  EXPECT_GE(vt.load(), kRemovedAt);
  EXPECT_LE(vt.load(), kRemovedAt + 2000);
  EXPECT_EQ(sdcardExit.load(), 0);
  EXPECT_EQ(upgradeSenarioEnable.load(), 1);  // the recorder stays held
  EXPECT_EQ(bbx_cfg_info.mFormatFlag, 1);
  EXPECT_EQ(pm_ids(), std::vector<int>{1});
  EXPECT_TRUE(ends_with_watchdog_reset(box_record_read(kAxp)));
}

// A card without a partition table (blank, or one file system over the whole card) is a card
// to format, not a missing card: waiting for a card would restart the device for as long as
// it stays in, and never ask for the format. Formatted, it is split and used at the next
// start; a format that fails there is reported once and the card left until it is changed.
TEST_F(BootCard, CardWithoutPartitionTableIsFormattedNotTakenForAMissingCard) {
  struct Case {
    const char* name;
    bool fat;
    const char* fail;  // a tool that fails
  } cases[] = {
      // The failing one first: the others leave the card formatted for the suite.
      {"zeroed card, split fails", false, "volsplit"},
      {"zeroed card", false, nullptr},
      {"whole-card FAT", true, nullptr},
  };
  for (const auto& c : cases) {
    SetUp();
    lose_table(c.fat);
    if (HasFatalFailure()) return;
    startup_check_card();
    ASSERT_EQ(sdcardExit.load(), 0) << c.name;
    ASSERT_EQ(sdcard2Exit.load(), 0) << c.name;
    const std::string fail = c.fail ? std::string("/tmp/fail-") + c.fail : "";
    if (c.fail) put(fail, "");
    constexpr uint32_t kRemovedAt = 120000;
    const std::string card = slurp("/proc/partitions");
    if (c.fail) at(kRemovedAt, [] { put("/proc/partitions", kNoCard); });
    const std::string end = run();
    if (c.fail) {
      unlink(fail.c_str());
      put("/proc/partitions", card);
    }
    EXPECT_EQ(end, "exit 0") << c.name;
    EXPECT_NE(slurp("/tmp/tool-calls").find("volsplit -w 8192 "), std::string::npos) << c.name;

    // The format request in three rounds, then the format and its outcome; never the no-card
    // prompt.
    const auto ids = prompt_ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1646u), 0) << c.name;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1647u), 3) << c.name;
    const std::vector<unsigned> outcome = c.fail ? std::vector<unsigned>{1607, 1659, 1652}
                                                 : std::vector<unsigned>{1607, 1608, 1644, 1652};
    ASSERT_GE(ids.size(), outcome.size()) << c.name;
    EXPECT_EQ(std::vector<unsigned>(ids.end() - static_cast<long>(outcome.size()), ids.end()), outcome) << c.name;
    EXPECT_TRUE(ends_with_watchdog_reset(box_record_read(kAxp))) << c.name;
    if (c.fail) {
      // Left unused until it was taken out; no restart while it stayed in.
      EXPECT_GE(vt.load(), kRemovedAt) << c.name;
      EXPECT_LE(vt.load(), kRemovedAt + 2000) << c.name;
      continue;
    }

    // The next start finds both partitions and our volumes, and goes on without a format.
    SetUp();
    startup_check_card();
    EXPECT_EQ(sdcardExit.load(), 1) << c.name;
    EXPECT_EQ(sdcard2Exit.load(), 1) << c.name;
    for (int i = 0; i < 3000 && CheckVolumeLabel("ZR50NET") != 1; ++i) usleep(20000);
    put(kFsck, "100 0\n");
    EXPECT_EQ(run(), "return") << c.name;
    EXPECT_FALSE(formatted()) << c.name;
    EXPECT_EQ(CheckMount("/dev/mmcblk0p1", "/mnt/extsd", 4), 1) << c.name;
    EXPECT_EQ(MountDisk("/dev/mmcblk0p2", "/mnt/sdcard", 0, 5), 0) << c.name;
    umount("/mnt/sdcard");
    umount("/mnt/extsd");
  }
}

}  // namespace

// Card management over the device box's card: matching of the mount and partition tables, the
// check status, the counter files, and the format, shares and locks of a real card through
// the project's tools and the FUSE host. Independent readers check the results: a Python MBR
// reader and ioctl caller, sfdisk, blkid, mtools and the check tools.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DiskUtil/DiskUtil.h"
#include "boxlib.h"
#include "device/platform_mount.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Standard output of a shell command and its exit status.
std::string sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

std::string probe(const std::string& args) {
  return sh("/usr/bin/python3 " DISKUTIL_SOURCE_DIR "/card_probe.py " + args + " 2>&1");
}

// The tools in "/usr/bin", each behind a wrapper that logs its command line to
// "/tmp/tool-calls" and fails with -1 while "/tmp/fail-<tool>" exists.
void install_tools() {
  for (const char* t : {"volsize", "volsplit", "mkfs.trfs", "mkfs.trfs2", "fsck.trfs", "fsck.trfs2"}) {
    const std::string path = std::string("/usr/bin/") + t;
    unlink(path.c_str());
    put(path, std::string("#!/bin/sh\necho \"") + t + " $*\" >> /tmp/tool-calls\n[ -e /tmp/fail-" + t +
                  " ] && exit 255\nexec " DASHCAM_TOOLS_DIR "/" + t + " \"$@\"\n");
    chmod(path.c_str(), 0755);
  }
}

// Waits shortened tenfold: the box's card follows its table within milliseconds.
void quick_sleep(int ms) { usleep(static_cast<useconds_t>(ms) * 100); }

TEST(DiskMatch, MountAndPartitionTablesMatchWholeFields) {
  // Mounts whose fields extend the ones asked for, and one whose folder needs unescaping.
  mkdir("/mnt/extsd2", 0755);
  mkdir("/mnt/my card", 0755);
  ASSERT_EQ(mount("/dev/mmcblk0p10", "/mnt/extsd2", "tmpfs", 0, "size=1m"), 0);
  ASSERT_EQ(mount("/dev/sdz1", "/mnt/my card", "tmpfs", 0, "size=1m"), 0);
  struct Case {
    const char* device;
    const char* folder;
    int type;
    int want;
  } cases[] = {
      {"/dev/mmcblk0p1", "/mnt/extsd", 4, -1},     // only p10 is mounted, and on extsd2
      {"/dev/mmcblk0p10", "/mnt/extsd", 4, -1},    // extsd2 is not extsd
      {"/dev/mmcblk0p10", "/mnt/extsd2", 4, 0},    // the line, with another type
      {"/dev/mmcblk0p10", "/mnt/extsd2/", 4, 0},   // a trailing slash names the same folder
      {"/dev/sdz1", "/mnt/my card", 3, 0},         // "\040" decoded
      {"/dev/sdz1", "/mnt/my", 3, -1},
      {"/dev/mmcblk0p10", "/mnt/extsd2", 5, -1},   // trfs2 cannot be checked
      {"/dev/mmcblk0p10", "/mnt/extsd2", 9, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckMount(c.device, c.folder, c.type), c.want) << c.device << " " << c.folder << " " << c.type;
  EXPECT_EQ(IsDeviceMounted("/dev/mmcblk0p1"), 0);
  EXPECT_EQ(IsDeviceMounted("/dev/mmcblk0p10"), 1);
  EXPECT_EQ(IsDeviceMounted("/dev/sdz"), 0);
  umount("/mnt/extsd2");
  umount("/mnt/my card");

  const std::string saved = slurp("/proc/partitions");
  put("/proc/partitions", "major minor  #blocks  name\n\n 179  0  8388608 mmcblk0\n 179  10  1024 mmcblk0p10\n");
  EXPECT_EQ(IsPartitionExist("mmcblk0p1"), 0);
  EXPECT_EQ(IsPartitionExist("mmcblk0p10"), 1);
  EXPECT_EQ(IsPartitionExist("mmcblk0"), 1);
  EXPECT_EQ(IsPartitionExist("mmcblk"), 0);
  put("/proc/partitions", saved);
}

// One read decides; nothing is waited for. Unreadable means no check to wait for (the boot
// then mounts the volume itself); only "0 0", no valid check state, is critical.
TEST(DiskFsck, StatusIsReadOnceAndUnreadableMeansNoCheck) {
  mkdir("/proc/fs/trfs", 0755);
  static int slept_ms;
  diskutil_sleep_ms = [](int ms) { slept_ms += ms; };
  struct Case {
    bool present;
    std::string status;
    int want;
  } cases[] = {
      {false, "", 0},           {true, "garbage\n", 0}, {true, "0 0\n", -1}, {true, std::string("0 0\n\0", 5), -1},
      {true, "100 0\n", 0},     {true, "37 5000\n", 1}, {true, "50 0\n", 0}, {true, "-1 0\n", 0},
      {true, "0 3000\n", 1},
  };
  for (const auto& c : cases) {
    unlink("/proc/fs/trfs/fsck_status");
    if (c.present) put("/proc/fs/trfs/fsck_status", c.status);
    slept_ms = 0;
    EXPECT_EQ(getFsckIsRun(), c.want) << (c.present ? c.status : "(none)");
    EXPECT_EQ(slept_ms, 0) << (c.present ? c.status : "(none)");
  }
  unlink("/proc/fs/trfs/fsck_status");
  diskutil_sleep_ms = quick_sleep;
}

// The label a v1 volume carries in its first sector, read where the by-label link is missing.
TEST(DiskLabel, VolumeLabelReadFromTheDeviceItself) {
  auto sector = [](const char* label, bool signed_sector) {
    std::string s(512, '\0');
    s.replace(71, 11, std::string(label) + std::string(11 - std::strlen(label), ' '));
    if (signed_sector) s[510] = '\x55', s[511] = '\xAA';
    return s;
  };
  struct Case {
    std::string sector;  // "": no device
    const char* model;
    int want;
  } cases[] = {
      {sector("ZR50NET", true), "ZR50NET", 1},   {sector("ZR50NETX", true), "ZR50NET", 0},
      {sector("ZR50", true), "ZR50NET", 0},      {sector("NO NAME", true), "ZR50NET", 0},
      {sector("ZR50NET", false), "ZR50NET", 0},  {sector("ZX710PWR", true), "ZX710", 1},
      {sector("ZX710", true), "ZX710", 1},       {sector("ZX710PWR", true), "ZR50NET", 0},
      {std::string(100, 'x'), "ZR50NET", -1},    {"", "ZR50NET", -1},
  };
  for (const auto& c : cases) {
    unlink("/tmp/p1.img");
    if (!c.sector.empty()) put("/tmp/p1.img", c.sector);
    EXPECT_EQ(CheckVolumeLabelOnDevice("/tmp/p1.img", c.model), c.want)
        << (c.sector.size() > 82 ? c.sector.substr(71, 11) : "(short)") << " " << c.model;
  }
  unlink("/tmp/p1.img");
}

TEST(DiskCounters, DecimalWithoutNewlineAndDefaults) {
  mkdir("/mnt/extsd/system", 0755);
  EXPECT_EQ(GetParkingEventCount(), -1);
  EXPECT_EQ(GetImpactEventCount(), 0);
  EXPECT_EQ(GetDozeMotionCount(), 0);
  ASSERT_EQ(SetImpactEventCount(42), 0);
  EXPECT_EQ(slurp("/mnt/extsd/system/pimpactgevent.txt"), "42");
  EXPECT_EQ(GetImpactEventCount(), 42);
  ASSERT_EQ(SetParkingEventCount(-999), 0);
  EXPECT_EQ(GetParkingEventCount(), -999);
  put("/mnt/extsd/system/dozeevent.txt", "123456\n");
  EXPECT_EQ(GetDozeEventCount(), 12345);

  put("/tmp/src.bin", std::string(300000, 'x'));
  EXPECT_EQ(fileCopy("/tmp/src.bin", "/tmp/dst.bin", 64), 1);
  EXPECT_EQ(slurp("/tmp/dst.bin").size(), 300000u);
  EXPECT_EQ(fileCopy("/tmp/none.bin", "/tmp/dst.bin", 64), -1);
  EXPECT_EQ(fileCopy("/tmp/src.bin", "/nonexistent/dst.bin", 64), -1);
  // A source that cannot be read to its end (here a folder: every read fails) is no copy.
  EXPECT_EQ(fileCopy("/tmp", "/tmp/dst.bin", 64), 0);
  // A target that fills up part-way: the copy is short, whatever the buffer size.
  mkdir("/tmp/full", 0755);
  ASSERT_EQ(mount("full", "/tmp/full", "tmpfs", 0, "size=128k"), 0);
  for (int kib : {1, 64, 1024}) {
    EXPECT_EQ(fileCopy("/tmp/src.bin", "/tmp/full/dst.bin", kib), 0) << kib;
    unlink("/tmp/full/dst.bin");
  }
  umount("/tmp/full");
}

// One card through its life: blank, formatted, reformatted, a failing tool, formats in
// other modes, mounted, shares and locks read back.
class DiskCard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    install_tools();
    diskutil_sleep_ms = quick_sleep;
    setenv("TRFS_FUSE_IOCTL_LOG", "/tmp/ioctl.log", 1);
  }
  void TearDown() override {
    umount("/mnt/extsd");
    umount("/mnt/sdcard");
  }
};

TEST_F(DiskCard, BlankCardFormatsIntoTwoCheckedVolumes) {
  unlink("/tmp/tool-calls");
  ASSERT_EQ(FormatSD("ZR50NET\0\0\0\0\0", 0), 1) << slurp("/tmp/tool-calls");
  EXPECT_NE(slurp("/tmp/tool-calls").find("volsplit -w 8192 15099480 /dev/mmcblk0"), std::string::npos);
  EXPECT_NE(probe("mbr /dev/mmcblk0").find("mbr ok"), std::string::npos) << probe("mbr /dev/mmcblk0");

  const auto v1 = lines(slurp("/tmp/trfs-format.cfg"));
  ASSERT_EQ(v1.size(), 45u);
  EXPECT_EQ(v1.front(), "VolumeLabel = ZR50NET");
  EXPECT_EQ(v1.back(), "ErrorLogFile = filesystem.log");
  int sys = 0;
  for (const auto& l : v1) sys += l.rfind("Add.SysFile = ", 0) == 0;
  EXPECT_EQ(sys, 15);
  const auto v2 = slurp("/tmp/trfs2-format.cfg");
  EXPECT_EQ(lines(v2).size(), 45u);
  EXPECT_NE(v2.find("\nMaxSize.N = 64\n"), std::string::npos);
  EXPECT_NE(v2.find("\nSegmentSize.User = 128\n"), std::string::npos);
  EXPECT_NE(v2.find("\nProportion.E = 70\n"), std::string::npos);

  EXPECT_EQ(sh("blkid -c /dev/null -s LABEL -o value /dev/mmcblk0p1"), "ZR50NET\n");
  const std::string dir = sh("MTOOLS_SKIP_CHECK=1 mdir -a -i /dev/mmcblk0p1 ::/system 2>&1");
  for (const char* f : {"$VXC_CFG", "$VXC_REC", "$VXC_SEG", "$VXC_FLD", "$VXC_FWI", "$VXC_SYS", "$VXC_ERL", "$VXC_LOG"})
    EXPECT_NE(dir.find(f), std::string::npos) << f << "\n" << dir;
  int st = -1;
  const std::string c1 = sh(DASHCAM_TOOLS_DIR "/fsck.trfs /dev/mmcblk0p1 2>&1", &st);
  EXPECT_TRUE(st == 0 && c1.find("result = OK") != std::string::npos) << c1;
  const std::string c2 = sh(DASHCAM_TOOLS_DIR "/fsck.trfs2 /dev/mmcblk0p2 2>&1", &st);
  EXPECT_TRUE(st == 0 && c2.find("result = OK") != std::string::npos) << c2;
  // The board's udev link follows the new label.
  for (int i = 0; i < 100 && CheckVolumeLabel("ZR50NET") != 1; ++i) usleep(20000);
  EXPECT_EQ(CheckVolumeLabel("ZR50NET"), 1);
  EXPECT_EQ(CheckVolumeLabel("ZX710"), 0);

  // A split card keeps its partitions.
  unlink("/tmp/tool-calls");
  ASSERT_EQ(FormatSD("ZR50NET", 0), 1);
  const std::string calls = slurp("/tmp/tool-calls");
  EXPECT_EQ(calls.find("volsize"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("volsplit -w"), std::string::npos) << calls;
  EXPECT_NE(calls.find("mkfs.trfs2 -f /tmp/trfs2-format.cfg /dev/mmcblk0p2"), std::string::npos) << calls;

  // A tool that fails fails the format.
  put("/tmp/fail-mkfs.trfs2", "");
  EXPECT_EQ(FormatSD("ZR50NET", 0), 0);
  unlink("/tmp/fail-mkfs.trfs2");
  put("/tmp/fail-mkfs.trfs", "");
  unlink("/tmp/tool-calls");
  EXPECT_EQ(FormatSD("ZR50NET", 0), 0);
  EXPECT_EQ(slurp("/tmp/tool-calls").find("mkfs.trfs2"), std::string::npos);
  unlink("/tmp/fail-mkfs.trfs");
}

TEST_F(DiskCard, SharesFollowTheMode) {
  ASSERT_EQ(FormatSD("ZR50NET", 1), 1);
  ASSERT_EQ(MountDisk2("/dev/mmcblk0p1", "/mnt/extsd/", 0, 4), 0);
  EXPECT_EQ(CheckMount("/dev/mmcblk0p1", "/mnt/extsd", 4), 1);
  EXPECT_EQ(IsDeviceMounted("/dev/mmcblk0p1"), 1);
  EXPECT_EQ(sh("grep -c '^/dev/mmcblk0p1 /mnt/extsd fuseblk.trfs ' /proc/mounts"), "1\n");  // the host serves it ...
  struct statfs sf;
  ASSERT_EQ(platform_statfs("/mnt/extsd", &sf), 0);  // ... and the volume reports its own magic
  EXPECT_EQ(static_cast<unsigned long>(sf.f_type), 0x2020bab0ul);
  EXPECT_GT(GetCardSize("/mnt/extsd"), 0);
  EXPECT_EQ(probe("share /mnt/extsd/normal"), "45\n");
  EXPECT_EQ(CheckSegmentShare(1), 1);
  EXPECT_EQ(CheckSegmentShare(2), 0);
  EXPECT_EQ(CheckRecordDirs(), 1);
  const uint64_t free_event = GetDirFreeSpace("event");
  EXPECT_GT(free_event, 500000u);  // about 20 % of a 7 GiB volume
  EXPECT_LT(free_event, 2000000u);
  EXPECT_EQ(GetDirFreeSpace("nonexistent"), UINT64_MAX);

  // A volume in use is not formatted under its users.
  const int busy = open("/mnt/extsd/normal", O_RDONLY);
  ASSERT_GE(busy, 0);
  EXPECT_EQ(FormatSD("ZR50NET", 0), 0);
  EXPECT_EQ(IsDeviceMounted("/dev/mmcblk0p1"), 1);
  close(busy);
  EXPECT_EQ(UmountDisk("/mnt/extsd"), 0);

  // The v2 volume on the v1 folder is not the v1 volume: "trfs2" is not "trfs".
  ASSERT_EQ(MountDisk2("/dev/mmcblk0p2", "/mnt/extsd", 0, 5), 0);
  EXPECT_EQ(CheckMount("/dev/mmcblk0p2", "/mnt/extsd", 4), 0);
  EXPECT_EQ(UmountDisk("/mnt/extsd"), 0);
}

TEST_F(DiskCard, LocksFromTheOverwriteBits) {
  ASSERT_EQ(FormatSD("ZR50NET", 3), 1);  // no parking share: a locked parking folder is full
  ASSERT_EQ(MountDisk2("/dev/mmcblk0p1", "/mnt/extsd", 0, 4), 0);
  ASSERT_EQ(MountDisk2("/dev/mmcblk0p2", "/mnt/sdcard", 0, 5), 0);
  EXPECT_EQ(check_dir_lock(DIR_EVENT), 0);  // nothing locked
  ApplyOverwriteLocks(0x1A);
  EXPECT_EQ(probe("locked /mnt/extsd/event"), "1\n");
  EXPECT_EQ(probe("locked /mnt/extsd/parking"), "0\n");
  EXPECT_EQ(probe("locked /mnt/extsd/motion"), "1\n");
  EXPECT_EQ(probe("locked /mnt/extsd/camcorder"), "1\n");
  EXPECT_EQ(dir_lock_info(DIR_MOTION), 1);
  EXPECT_EQ(dir_lock_info(DIR_NORMAL), -1);

  unlink("/tmp/ioctl.log");
  EXPECT_EQ(set_dir_lock(DIR_PARKING, 1), 0);
  EXPECT_EQ(set_dir_lock(DIR_PARKING, 1), 0);
  int sets = 0;
  for (const auto& l : lines(slurp("/tmp/ioctl.log"))) sets += l == "400472a8";
  EXPECT_EQ(sets, 1) << slurp("/tmp/ioctl.log");
  EXPECT_EQ(set_dir_lock(DIR_NORMAL, 1), -1);

  EXPECT_EQ(check_dir_lock(DIR_EVENT), 0);       // locked, room to spare
  EXPECT_EQ(check_dir_lock(DIR_PARKING), -1);    // locked, no room
  EXPECT_EQ(check_dir_lock(DIR_NORMAL), 0);      // not locked: "Unknown Setting"
  EXPECT_EQ(trfs_cam_check(1, 1), 0);
  EXPECT_EQ(trfs_urgent_close(0), 0);
  EXPECT_EQ(UmountDisk("/mnt/extsd"), 0);
  EXPECT_EQ(check_dir_lock(DIR_PARKING), 0);     // nothing mounted
  EXPECT_EQ(set_dir_lock(DIR_EVENT, 1), -1);
  EXPECT_EQ(trfs_cam_check(1, 0), 1);
}

// --- What a card can hold -------------------------------------------------------------------
// The fit check against the tools that decide: at the edges it finds, the format programs
// agree on image files (formatted at the smallest size it takes, 23 one sector less).
TEST(CardFit, AgreesWithTheFormatToolsAtTheEdges) {
  install_tools();
  FormatRecord rec[2];
  for (int v = 0; v < 2; ++v) {
    FillFormatRecord(&rec[v], "ZR50NET", 0, v);
    ASSERT_EQ(WriteFormatConfig(rec[v]), 0);
  }
  struct Case {
    int volume;
    const char* command;
    uint64_t at_least, at_most;  // where the smallest volume must lie, in sectors
  } cases[] = {
      // v1: the 3 GiB of user, camcorder and my-folder segments beside the metadata.
      {0, DASHCAM_TOOLS_DIR "/mkfs.trfs -f /tmp/trfs-format.cfg /tmp/vol.img", 3072ull << 11, 3200ull << 11},
      // v2: its 384 MiB of segments fit; the capacity classes start above 512 MiB.
      {1, DASHCAM_TOOLS_DIR "/mkfs.trfs2 -f /tmp/trfs2-format.cfg /tmp/vol.img", (512ull << 11) + 1,
       (512ull << 11) + 1},
  };
  for (const auto& c : cases) {
    uint64_t lo = 2048, hi = 1ull << 31;  // refused, taken
    while (lo + 1 < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      (FormatVolumeFits(mid, &rec[c.volume]) ? hi : lo) = mid;
    }
    EXPECT_GE(hi, c.at_least) << c.command;
    EXPECT_LE(hi, c.at_most) << c.command;
    for (const uint64_t sectors : {hi - 1, hi}) {
      unlink("/tmp/vol.img");
      { std::ofstream("/tmp/vol.img"); }
      ASSERT_EQ(truncate("/tmp/vol.img", static_cast<off_t>(sectors * 512)), 0);
      int st = -1;
      const std::string out = sh(std::string(c.command) + " 2>&1", &st);
      if (sectors == hi)
        EXPECT_EQ(st, 0) << sectors << "\n" << out;
      else
        EXPECT_NE(out.find("failed (err = 23)"), std::string::npos) << sectors << "\n" << out;
    }
    unlink("/tmp/vol.img");
    // The largest volume: 1 TiB, the last capacity class.
    EXPECT_EQ(FormatVolumeFits(1ull << 31, &rec[c.volume]), 1);
    EXPECT_EQ(FormatVolumeFits((1ull << 31) + 1, &rec[c.volume]), 0);
  }
}

// Up to six unmounts 500 ms apart: a volume busy for four of them is unmounted by the fifth
// and formatted; one busy for all six is left mounted and not formatted.
TEST_F(DiskCard, BusyVolumeIsUnmountedWithinSixTries) {
  for (const int busy_tries : {4, 6}) {
    SCOPED_TRACE(busy_tries);
    ASSERT_EQ(FormatSD("ZR50NET", 0), 1);
    ASSERT_EQ(MountDisk2("/dev/mmcblk0p1", "/mnt/extsd", 0, 4), 0);
    static int busy_fd, mounted_waits, release_after;
    busy_fd = open("/mnt/extsd/normal", O_RDONLY);
    ASSERT_GE(busy_fd, 0);
    mounted_waits = 0;
    release_after = busy_tries;
    diskutil_sleep_ms = [](int ms) {
      // Each try waits, then unmounts: the file closes in the wait before try busy_tries + 1.
      if (ms == 500 && IsDeviceMounted("/dev/mmcblk0p1") && ++mounted_waits == release_after + 1 &&
          busy_fd >= 0) {
        close(busy_fd);
        busy_fd = -1;
      }
      quick_sleep(ms);
    };
    const int rc = FormatSD("ZR50NET", 0);
    diskutil_sleep_ms = quick_sleep;
    if (busy_fd >= 0) close(busy_fd);
    if (busy_tries < 6) {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(mounted_waits, 5);
      EXPECT_EQ(IsDeviceMounted("/dev/mmcblk0p1"), 0);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(mounted_waits, 6);
      EXPECT_EQ(IsDeviceMounted("/dev/mmcblk0p1"), 1);
      EXPECT_EQ(UmountDisk("/mnt/extsd"), 0);
    }
  }
}

// One card of the size its box was started with: ctest registers this once for each kind of
// card, with the outcome that kind must have (CARD_EXPECT "formatted" or "refused"; with
// CARD_FOREIGN the card first carries an ext4 partition of a quarter of it and a FAT32 one).
TEST(CardKind, FormatsBothVolumesOrRefusesBeforeWriting) {
  const char* expect = std::getenv("CARD_EXPECT");
  if (expect == nullptr) GTEST_SKIP() << "registered per kind of card";
  install_tools();
  diskutil_sleep_ms = quick_sleep;
  const uint64_t sectors = std::stoull(sh("blockdev --getsz /dev/mmcblk0"));
  const bool foreign = std::getenv("CARD_FOREIGN") != nullptr;
  if (foreign) {
    const uint64_t start2 = sectors / 4 / 2048 * 2048;
    ASSERT_EQ(sh(DASHCAM_TOOLS_DIR "/volsplit -w 2048 " + std::to_string(start2) + " /dev/mmcblk0 >/dev/null; echo $?"),
              "0\n");
    ASSERT_EQ(box_card_reread(), 0);
    ASSERT_EQ(sh("mkfs.ext4 -q -F -L FOREIGN /dev/mmcblk0p1 >/dev/null 2>&1; echo $?"), "0\n");
    ASSERT_EQ(sh("mkfs.fat -F 32 /dev/mmcblk0p2 >/dev/null 2>&1; echo $?"), "0\n");
  }
  // What a refusal must leave: the table and the first MiB of the card and of each partition.
  auto head = [](const char* dev) {
    std::ifstream f(dev, std::ios::binary);
    std::string b(1 << 20, '\0');
    f.read(b.data(), static_cast<std::streamsize>(b.size()));
    return b;
  };
  const std::string card = head("/dev/mmcblk0");
  const std::string p1 = foreign ? head("/dev/mmcblk0p1") : "";
  const std::string p2 = foreign ? head("/dev/mmcblk0p2") : "";

  unlink("/tmp/tool-calls");
  const int rc = FormatSD("ZR50NET\0\0\0\0\0", 0);
  const std::string calls = slurp("/tmp/tool-calls");
  if (std::string(expect) == "formatted") {
    ASSERT_EQ(rc, 1) << calls;
    // The standard split: partition 2 from 90 % of the card.
    const uint64_t start2 = 90 * (sectors / 100);
    EXPECT_NE(probe("mbr /dev/mmcblk0").find("mbr ok"), std::string::npos);
    EXPECT_EQ(sh("blockdev --getsz /dev/mmcblk0p2"), std::to_string(sectors - start2) + "\n");
    int st = -1;
    const std::string c1 = sh(DASHCAM_TOOLS_DIR "/fsck.trfs /dev/mmcblk0p1 2>&1", &st);
    EXPECT_TRUE(st == 0 && c1.find("result = OK") != std::string::npos) << c1;
    const std::string c2 = sh(DASHCAM_TOOLS_DIR "/fsck.trfs2 /dev/mmcblk0p2 2>&1", &st);
    EXPECT_TRUE(st == 0 && c2.find("result = OK") != std::string::npos) << c2;
  } else {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(calls.find("volsplit -w"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("volsplit -a"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("mkfs"), std::string::npos) << calls;
    EXPECT_TRUE(head("/dev/mmcblk0") == card);
    if (foreign) {
      EXPECT_TRUE(head("/dev/mmcblk0p1") == p1);
      EXPECT_TRUE(head("/dev/mmcblk0p2") == p2);
      EXPECT_EQ(sh("blkid -c /dev/null -s TYPE -o value /dev/mmcblk0p1"), "ext4\n");
    }
  }
}

}  // namespace

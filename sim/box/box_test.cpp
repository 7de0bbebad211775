// Runs inside a device box (--card 64M with two partitions): the device paths are the
// box's, stand-ins record their calls, FIFO outputs record every write, the card follows
// its MBR and the clock cannot be set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "boxlib.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs a shell command; returns its standard output and sets *status to its exit status.
std::string run(const std::string& cmd, int* status = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TEST(BoxPaths, DeviceFoldersArePrivateTmpfs) {
  for (const char* dir : {"/tmp", "/mnt", "/dev", "/run", "/sys/class", "/proc/fs"}) {
    SCOPED_TRACE(dir);
    struct statfs fs;
    ASSERT_EQ(statfs(dir, &fs), 0);
    EXPECT_EQ(fs.f_type, TMPFS_MAGIC);
  }
}

TEST(BoxPaths, DeviceMountPointsExist) {
  for (const char* dir : {"/mnt/extsd", "/mnt/sdcard", "/mnt/exUDISK"}) EXPECT_EQ(access(dir, W_OK), 0) << dir;
}

TEST(BoxPaths, WrittenDeviceFilesAreFakes) {
  for (const char* path : {"/sys/power/state", "/proc/sys/kernel/printk", "/proc/sys/vm/drop_caches",
                           "/proc/partitions", "/proc/filesystems"}) {
    SCOPED_TRACE(path);
    struct statfs fs;
    ASSERT_EQ(statfs(path, &fs), 0);
    EXPECT_EQ(fs.f_type, TMPFS_MAGIC);
  }
  put("/sys/power/state", "mem");
  EXPECT_EQ(slurp("/sys/power/state"), "mem");
  put("/proc/sys/vm/drop_caches", "3\n");
  EXPECT_EQ(slurp("/proc/sys/vm/drop_caches"), "3\n");
}

TEST(BoxPaths, HostTunablesStayReadOnly) {
  int fd = open("/proc/sys/vm/swappiness", O_WRONLY);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, EROFS);
  if (fd >= 0) close(fd);
}

TEST(BoxPaths, FakeInputsReadAndRewrite) {
  EXPECT_EQ(slurp("/sys/class/gpio/gpio360/value"), "0\n");  // ACC on
  EXPECT_EQ(slurp("/sys/class/gpadc/adc1_val"), "1290\n");
  ASSERT_EQ(box_input_write("/sys/class/gpadc/adc1_val", "600\n"), 0);
  EXPECT_EQ(slurp("/sys/class/gpadc/adc1_val"), "600\n");
  EXPECT_EQ(slurp("/sys/devices/platform/soc/twi0/i2c-0/0-0027/iio:device0/in_accel_z_raw"), "0\n");
}

TEST(BoxPaths, FlashPartitionsArePlainFiles) {
  for (char c = 'a'; c <= 'g'; ++c) {
    struct stat st;
    ASSERT_EQ(stat(box_flash_path(c).c_str(), &st), 0) << c;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 1 << 20);
  }
}

TEST(BoxIpc, QueueKey1000IsUsable) {
  int q = msgget(1000, IPC_CREAT | 0660);
  ASSERT_GE(q, 0);
  struct {
    long mtype;
    char text[8];
  } msg{101, "ping"}, got{};
  ASSERT_EQ(msgsnd(q, &msg, sizeof msg.text, IPC_NOWAIT), 0);
  ASSERT_EQ(msgrcv(q, &got, sizeof got.text, 101, IPC_NOWAIT), static_cast<ssize_t>(sizeof got.text));
  EXPECT_STREQ(got.text, "ping");
}

TEST(BoxRights, ClockCannotBeSet) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  EXPECT_EQ(clock_settime(CLOCK_REALTIME, &now), -1);
  EXPECT_EQ(errno, EPERM);
  struct timeval tv{now.tv_sec, 0};
  EXPECT_EQ(settimeofday(&tv, nullptr), -1);
  EXPECT_EQ(errno, EPERM);
  for (int cap : {CAP_SYS_TIME, CAP_SYS_BOOT, CAP_SYS_MODULE, CAP_WAKE_ALARM}) {
    EXPECT_EQ(prctl(PR_CAPBSET_READ, cap, 0, 0, 0), 0) << "capability " << cap;
  }
  EXPECT_EQ(prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0), 1);  // mounts stay possible
}

class BoxStandins : public ::testing::Test {
 protected:
  void SetUp() override { box_calls_clear(); }
  void TearDown() override { box_answer_clear("iwlist"); }
};

TEST_F(BoxStandins, RecordArgumentVectorsExactly) {
  ASSERT_EQ(system("/usr/bin/gpio_ctrl.sh 196 1"), 0);
  ASSERT_EQ(system("wifi_module.sh 'a b' \"$(printf 'x\\ty\\\\z')\" ''"), 0);
  ASSERT_EQ(system("ifconfig wlan0 up 192.168.111.1 netmask 255.255.255.0"), 0);
  std::vector<BoxCall> calls = box_calls_read();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "gpio_ctrl.sh");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"196", "1"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"a b", "x\ty\\z", ""}));
  EXPECT_EQ(box_call_lines_read("ifconfig"),
            std::vector<std::string>{"wlan0 up 192.168.111.1 netmask 255.255.255.0"});
}

TEST_F(BoxStandins, DefaultAnswersActLikeTheDevice) {
  int status;
  EXPECT_EQ(run("ifconfig | grep HWaddr | awk '{print $5}'"), "00:E0:4C:B8:21:7F\n");
  run("hwclock -s 2>/dev/null", &status);
  EXPECT_EQ(status, 1);
  // Board scripts are found at their absolute paths, system programs on the PATH.
  for (const char* path : {"/usr/bin/wifi_module.sh", "/usr/sbin/hostapd", "/etc/bluetooth/bt_init.sh"})
    EXPECT_EQ(access(path, X_OK), 0) << path;
  // The Bluetooth start leaves the controller's address, as the board's script does.
  run("/usr/bin/bt_init.sh");
  EXPECT_EQ(run("cat /tmp/bt_mac"), "00:E0:4C:B8:21:80\n");
  // What the box did not replace is the host's.
  EXPECT_EQ(run("echo ok | /usr/bin/python3 -c 'import sys; print(sys.stdin.read().strip())'"), "ok\n");
}

TEST_F(BoxStandins, TestSetsAnswerAndStatus) {
  ASSERT_EQ(box_answer_set("iwlist", "Cell 01 - Address: 00:11:22:33:44:55\n", 3), 0);
  int status;
  EXPECT_EQ(run("iwlist wlan1 scan", &status), "Cell 01 - Address: 00:11:22:33:44:55\n");
  EXPECT_EQ(status, 3);
  ASSERT_EQ(box_answer_script_set("iwlist", "#!/bin/sh\necho \"scanning $1\"\n"), 0);
  EXPECT_EQ(run("iwlist wlan1 scan", &status), "scanning wlan1\n");
  EXPECT_EQ(status, 0);
  ASSERT_EQ(box_answer_clear("iwlist"), 0);
  EXPECT_EQ(run("iwlist wlan1 scan", &status), "");
  EXPECT_EQ(box_calls_read("iwlist").size(), 3u);  // answered or not, every call is recorded
}

TEST(BoxRecorders, RecordEveryWriteInOrder) {
  const char* reg = "/sys/class/axp/axp_reg";
  box_record_clear(reg);
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    char value[16];
    std::snprintf(value, sizeof value, "19%02x\n", i % 256);
    int fd = open(reg, O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, value, std::strlen(value)), static_cast<ssize_t>(std::strlen(value)));
    close(fd);
    expected += value;
  }
  ASSERT_EQ(system("echo 180a > /sys/class/axp/axp_reg; echo 1921 > /sys/class/axp/axp_reg"), 0);
  expected += "180a\n1921\n";
  EXPECT_EQ(box_record_read(reg), expected);
  EXPECT_EQ(box_record_read("/sys/class/leds_et6326_control/all_off"), "");
}

// Partition table entry i of an MBR.
void mbr_entry(uint8_t* mbr, int i, uint32_t start, uint32_t sectors, uint8_t type) {
  uint8_t* e = mbr + 446 + 16 * i;
  e[4] = type;
  for (int b = 0; b < 4; ++b) {
    e[8 + b] = static_cast<uint8_t>(start >> (8 * b));
    e[12 + b] = static_cast<uint8_t>(sectors >> (8 * b));
  }
}

uint64_t device_bytes(const char* dev) {
  int fd = open(dev, O_RDONLY);
  uint64_t bytes = 0;
  if (fd >= 0) ioctl(fd, BLKGETSIZE64, &bytes);
  if (fd >= 0) close(fd);
  return bytes;
}

class BoxCard : public ::testing::Test {
 protected:
  // Writes `text` at byte `offset` of the whole card and reads it back through `dev`.
  static std::string read_back(const char* dev, uint64_t card_offset, uint64_t dev_offset,
                               const std::string& text) {
    int card = open(BOX_CARD, O_RDWR);
    EXPECT_EQ(pwrite(card, text.data(), text.size(), static_cast<off_t>(card_offset)),
              static_cast<ssize_t>(text.size()));
    fsync(card);
    close(card);
    int fd = open(dev, O_RDONLY);
    std::string got(text.size(), '\0');
    EXPECT_EQ(pread(fd, got.data(), got.size(), static_cast<off_t>(dev_offset)),
              static_cast<ssize_t>(got.size()));
    close(fd);
    return got;
  }
  static void write_mbr(const uint8_t* mbr) {
    int card = open(BOX_CARD, O_RDWR);
    ASSERT_EQ(pwrite(card, mbr, 512, 0), 512);
    close(card);  // the box re-reads the table on this close
  }
};

TEST_F(BoxCard, PartitionsFromOptionsReadBackAtTheirOffsets) {
  EXPECT_EQ(device_bytes(BOX_CARD), 64u << 20);
  EXPECT_EQ(device_bytes(BOX_CARD_P1), 4096u * 512);
  EXPECT_EQ(device_bytes(BOX_CARD_P2), 16384u * 512);
  std::string parts = slurp("/proc/partitions");
  EXPECT_NE(parts.find("      65536 mmcblk0\n"), std::string::npos) << parts;
  EXPECT_NE(parts.find("       2048 mmcblk0p1\n"), std::string::npos) << parts;
  EXPECT_NE(parts.find("       8192 mmcblk0p2\n"), std::string::npos) << parts;
  EXPECT_EQ(read_back(BOX_CARD_P1, 2048 * 512 + 1000, 1000, "first partition"), "first partition");
  EXPECT_EQ(read_back(BOX_CARD_P2, 8192 * 512, 0, "second partition"), "second partition");
}

TEST_F(BoxCard, PartitionsFollowANewTable) {
  uint8_t mbr[512] = {};
  mbr_entry(mbr, 0, 100, 200, 0x0C);
  mbr_entry(mbr, 1, 0, 0, 0);  // partition 2 gone
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  write_mbr(mbr);
  ASSERT_EQ(box_card_reread(), 0);
  EXPECT_EQ(access(BOX_CARD_P2, F_OK), -1);
  EXPECT_EQ(slurp("/proc/partitions").find("mmcblk0p2"), std::string::npos);
  EXPECT_EQ(device_bytes(BOX_CARD_P1), 200u * 512);
  EXPECT_EQ(read_back(BOX_CARD_P1, 100 * 512, 0, "moved"), "moved");

  // A type byte of 0 still makes a partition. As the device's kernel, the box has the
  // partitions in place when BLKRRPART returns (the card tools use them at once): each of
  // several table changes in a row is seen without a wait.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const bool two = round % 2 == 1;
    mbr_entry(mbr, 0, 2048, two ? 4096 : 6144, 0x0C);
    mbr_entry(mbr, 1, two ? 8192 : 0, two ? 16384 : 0, 0x00);
    write_mbr(mbr);
    int card = open(BOX_CARD, O_RDONLY);
    EXPECT_EQ(ioctl(card, BLKRRPART), 0);  // as the card tools ask for it
    close(card);
    EXPECT_EQ(device_bytes(BOX_CARD_P1), (two ? 4096u : 6144u) * 512);
    EXPECT_EQ(access(BOX_CARD_P2, F_OK), two ? 0 : -1);
    EXPECT_EQ(slurp("/proc/partitions").find("mmcblk0p2") != std::string::npos, two);
  }
  EXPECT_EQ(device_bytes(BOX_CARD_P2), 16384u * 512);
}

// The card's table with partition 1 at start1 for n1 sectors and partition 2 at start2 for n2.
void table_write(uint32_t start1, uint32_t n1, uint32_t start2, uint32_t n2) {
  uint8_t mbr[512] = {};
  mbr_entry(mbr, 0, start1, n1, 0x0C);
  mbr_entry(mbr, 1, start2, n2, 0x0C);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  int card = open(BOX_CARD, O_RDWR);
  ASSERT_EQ(pwrite(card, mbr, sizeof mbr, 0), 512);
  close(card);
}

// BLKRRPART on the card as the card tools ask for it: 0, or the call's errno.
int rrpart() {
  int card = open(BOX_CARD, O_RDONLY);
  if (card < 0) return errno;
  const int err = ioctl(card, BLKRRPART) == 0 ? 0 : errno;
  close(card);
  return err;
}

// As the device's kernel, the box refuses a table that would move a partition in use (mounted,
// or held exclusively as the card tools hold it): the BLKRRPART fails and nothing moves, not
// even the free partition. Once the partition is free, the next re-read takes the table, be it
// a tool's BLKRRPART or the look the box takes at a writer's close (which must not take the
// refused table for one read already).
TEST_F(BoxCard, ATableThatMovesAPartitionInUseIsRefusedUntilItIsFree) {
  struct Case {
    const char* held;
    bool retry_by_close;
  } cases[] = {{BOX_CARD_P1, true}, {BOX_CARD_P2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.held) + (c.retry_by_close ? ", retried at a close" : ", retried by BLKRRPART"));
    table_write(2048, 4096, 8192, 16384);
    ASSERT_EQ(rrpart(), 0);
    const std::string listing = slurp("/proc/partitions");
    const int hold = open(c.held, O_RDONLY | O_EXCL);
    ASSERT_GE(hold, 0);
    table_write(2048, 6144, 12288, 8192);  // both partitions move
    EXPECT_EQ(rrpart(), EBUSY);
    EXPECT_EQ(device_bytes(BOX_CARD_P1), 4096u * 512);
    EXPECT_EQ(device_bytes(BOX_CARD_P2), 16384u * 512);
    EXPECT_EQ(slurp("/proc/partitions"), listing);
    EXPECT_EQ(read_back(BOX_CARD_P2, 8192 * 512, 0, "still here"), "still here");
    close(hold);

    if (c.retry_by_close) {
      close(open(BOX_CARD, O_RDWR));
      for (int i = 0; i < 3000 && device_bytes(BOX_CARD_P2) != 8192u * 512; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      EXPECT_EQ(rrpart(), 0);
    }
    EXPECT_EQ(device_bytes(BOX_CARD_P1), 6144u * 512);
    EXPECT_EQ(device_bytes(BOX_CARD_P2), 8192u * 512);
    EXPECT_EQ(read_back(BOX_CARD_P2, 12288 * 512, 0, "moved"), "moved");
    EXPECT_NE(slurp("/proc/partitions").find("       4096 mmcblk0p2\n"), std::string::npos);
  }
  table_write(2048, 4096, 8192, 16384);  // the options' table, for the tests after this one
  EXPECT_EQ(rrpart(), 0);
}

// The size "/proc/partitions" lists for `name` in bytes, 0 when it lists none.
uint64_t listed_bytes(const std::string& listing, const std::string& name) {
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned major = 0, minor = 0;
    unsigned long long kib = 0;
    char got[32] = {};
    if (std::sscanf(line.c_str(), "%u %u %llu %31s", &major, &minor, &kib, got) == 4 && name == got)
      return kib * 1024;
  }
  return 0;
}

// On the device a partition's size and its line in "/proc/partitions" come from the kernel's
// one table: a tool that sees the new size and then reads the listing (or reads the listing
// and then opens the partition) never finds the two apart, even while a re-read at a writer's
// close runs beside it. Partition 2 only grows here, so whichever of the two is read later
// is never the older.
TEST_F(BoxCard, SizesAndListingChangeTogetherAtACloseReRead) {
  auto p2_sectors = [](int round) { return 8192u + 256u * static_cast<unsigned>(round); };
  // false when the box did not take the table (a box that stopped looking fails once, not
  // once per round)
  auto grow = [&](int round) {
    table_write(2048, 4096, 8192, p2_sectors(round));  // the box re-reads on its close
    for (int i = 0; i < 3000 && device_bytes(BOX_CARD_P2) != p2_sectors(round) * 512ull; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(device_bytes(BOX_CARD_P2), p2_sectors(round) * 512ull) << "round " << round;
    return device_bytes(BOX_CARD_P2) == p2_sectors(round) * 512ull;
  };
  ASSERT_TRUE(grow(0));

  std::atomic<bool> stop{false};
  std::atomic<int> looks{0};
  std::string apart;  // the first disagreement, written by the reader only
  std::thread reader([&] {
    for (int n = 0; !stop; ++n) {
      const bool size_first = n % 2 == 0;
      const std::string before = size_first ? std::string() : slurp("/proc/partitions");
      const int fd = open(BOX_CARD_P2, O_RDONLY);
      if (fd < 0) continue;  // away while it moves, as the kernel drops it
      uint64_t bytes = 0;
      ioctl(fd, BLKGETSIZE64, &bytes);
      close(fd);
      const std::string listing = size_first ? slurp("/proc/partitions") : before;
      const uint64_t listed = listed_bytes(listing, "mmcblk0p2");
      ++looks;
      if ((size_first ? listed < bytes : bytes < listed) && apart.empty())
        apart = std::string(size_first ? "size " : "listing then size ") + std::to_string(bytes) +
                ", listed " + std::to_string(listed) + ":\n" + listing;
    }
  });
  for (int round = 1; round <= 20 && grow(round); ++round) {
  }
  stop = true;
  reader.join();
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(apart, "");

  table_write(2048, 4096, 8192, 16384);  // the options' table, for the tests after this one
  EXPECT_EQ(rrpart(), 0);
}

// The look the box takes when a writer closes the card acts on a changed table only: after a
// tool's BLKRRPART the table is read already, and a test that lists no card in
// "/proc/partitions" (a card taken out) is not overruled by a close that changed nothing.
TEST_F(BoxCard, ACloseThatLeavesTheTableLeavesTheListing) {
  const std::string removed = "major minor  #blocks  name\n\n";
  put("/proc/partitions", removed);
  close(open(BOX_CARD, O_RDWR));
  // The box takes the closes in order: once partition 1's new label has its link, the card's
  // close has been looked at.
  int st = -1;
  run("mkfs.fat -n AFTERCLOSE /dev/mmcblk0p1 2>&1", &st);
  ASSERT_EQ(st, 0);
  for (int i = 0; i < 3000 && access("/dev/disk/by-label/AFTERCLOSE", F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(access("/dev/disk/by-label/AFTERCLOSE", F_OK), 0);
  EXPECT_EQ(slurp("/proc/partitions"), removed);
  ASSERT_EQ(box_card_reread(), 0);
  EXPECT_NE(slurp("/proc/partitions").find("mmcblk0p2"), std::string::npos);
}

// The by-label link of partition 1 follows the volume's label as udev keeps it: every write of
// the partition refreshes it, and a reader never finds it missing while the label stays (a
// boot that finds no link takes the card for a foreign one).
TEST_F(BoxCard, LabelLinkIsReplacedInOneStepAndFollowsTheLabel) {
  auto link_to = [](const char* label) {
    char target[64] = {};
    const std::string path = std::string("/dev/disk/by-label/") + label;
    return readlink(path.c_str(), target, sizeof target - 1) > 0 ? std::string(target) : std::string();
  };
  auto wait_link = [&](const char* label) {
    // The box refreshes the link once per write, one after another: on a busy machine the
    // refreshes of the writes below may take a while to run out.
    for (int i = 0; i < 3000 && link_to(label).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return link_to(label);
  };
  int st = -1;
  run("mkfs.fat -n FIRSTLBL /dev/mmcblk0p1 2>&1", &st);
  ASSERT_EQ(st, 0);
  ASSERT_EQ(wait_link("FIRSTLBL"), "../../mmcblk0p1");

  // Writers close the partition again and again while a reader keeps looking at the link.
  std::atomic<bool> stop{false};
  std::atomic<int> looks{0}, missing{0};
  std::thread reader([&] {
    while (!stop) {
      if (access("/dev/disk/by-label/FIRSTLBL", F_OK) != 0) ++missing;
      ++looks;
    }
  });
  for (int i = 0; i < 15; ++i) {
    const int fd = open(BOX_CARD_P1, O_WRONLY);
    EXPECT_GE(fd, 0);  // no ASSERT: the reader must be joined
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // most refreshes run out
  stop = true;
  reader.join();
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(missing.load(), 0) << "of " << looks.load() << " looks";

  // A new label: its link comes and the old one goes.
  run("mkfs.fat -n SECONDLBL /dev/mmcblk0p1 2>&1", &st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(wait_link("SECONDLBL"), "../../mmcblk0p1");
  for (int i = 0; i < 3000 && !link_to("FIRSTLBL").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(link_to("FIRSTLBL"), "");
}

}  // namespace

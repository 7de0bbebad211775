// FormatSD of a blank card, with the mount of both volumes and the start-up checks, beside
// the same card partitioned by sfdisk and formatted by mkfs.fat -F 32 and mkfs.exfat, in the
// same run; the best round of each. Goal: at most 1.5 times theirs. A round in which a
// standard tool failed is left out; with none left the goal is not judged and the bench ends
// with 1. Run in a device box with a 32 GiB card, from the checkout, on the Release build
// (cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel):
//   build-rel/sim/box/box --card 32G -- build-rel/bench/formatsd/formatsd_bench [ROUNDS]
// ROUNDS defaults to 3.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DiskUtil/DiskUtil.h"
#include "bench_report.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The card blank again: its table and the volumes' first MiB zeroed, the table re-read.
void blank_card() {
  umount("/mnt/extsd");
  umount("/mnt/sdcard");
  const int fd = open("/dev/mmcblk0", O_WRONLY | O_CLOEXEC);
  static char zero[1 << 20];
  if (fd < 0 || pwrite(fd, zero, sizeof zero, 0) != static_cast<ssize_t>(sizeof zero)) {
    std::perror("/dev/mmcblk0");
    std::exit(1);
  }
  fsync(fd);
  close(fd);
  sh(BOX_PROGRAM " --reread-card");
  for (int i = 0; i < 500 && access("/dev/mmcblk0p1", F_OK) == 0; ++i) usleep(10000);
}

void wait_node(const char* dev) {
  for (int i = 0; i < 500 && access(dev, F_OK) != 0; ++i) usleep(10000);
}

unsigned long long card_sectors() {
  FILE* p = popen("blockdev --getsz /dev/mmcblk0", "r");
  unsigned long long n = 0;
  if (p && std::fscanf(p, "%llu", &n) != 1) n = 0;
  if (p) pclose(p);
  return n;
}

double format_sd() {
  blank_card();
  const double t0 = now();
  if (FormatSD("ZR50NET", 0) != 1) {
    std::fprintf(stderr, "FormatSD failed\n");
    std::exit(1);
  }
  if (MountDisk2("/dev/mmcblk0p1", "/mnt/extsd", 0, 4) != 0 || MountDisk2("/dev/mmcblk0p2", "/mnt/sdcard", 0, 5) != 0 ||
      CheckMount("/dev/mmcblk0p1", "/mnt/extsd", 4) != 1 || CheckRecordDirs() != 1 || CheckSegmentShare(0) != 1) {
    std::fprintf(stderr, "the formatted card does not pass its checks\n");
    std::exit(1);
  }
  const double t = now() - t0;
  UmountDisk("/mnt/extsd");
  UmountDisk("/mnt/sdcard");
  return t;
}

// The time of the standard tools' format, or -1 when one of them failed.
double standard_tools() {
  blank_card();
  const unsigned long long sectors = card_sectors();
  const unsigned long long start2 = 90 * (sectors / 100);
  const double t0 = now();
  const std::string table = "label: dos\nstart=8192, size=" + std::to_string(start2 - 8192) + ", type=c\nstart=" +
                            std::to_string(start2) + ", type=7\n";
  const std::string cmd = "printf '" + table + "' | sfdisk -q /dev/mmcblk0 > /dev/null 2>&1";
  bool ok = sh(cmd);
  if (!ok) std::printf("sfdisk FAILED\n");
  sh(BOX_PROGRAM " --reread-card");
  wait_node("/dev/mmcblk0p2");
  if (ok && !(ok = sh("mkfs.fat -F 32 -n ZR50NET /dev/mmcblk0p1 > /dev/null 2>&1"))) std::printf("mkfs.fat FAILED\n");
  if (ok && !(ok = sh("mkfs.exfat -L ZR50NET /dev/mmcblk0p2 > /dev/null 2>&1"))) std::printf("mkfs.exfat FAILED\n");
  sh("sync");
  return ok ? now() - t0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  for (const char* t : {"volsize", "volsplit", "mkfs.trfs", "mkfs.trfs2"})
    sh(std::string("cp " DASHCAM_TOOLS_DIR "/") + t + " /usr/bin/");
  mkdir("/mnt/extsd", 0755);
  mkdir("/mnt/sdcard", 0755);
  std::printf("card: %llu sectors; load at the start %s\n", card_sectors(), bench_report::loadavg().c_str());
  double ours = 1e9, theirs = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const double a = format_sd();
    const double b = standard_tools();
    char theirs_text[32] = "FAILED, left out";
    if (b >= 0) std::snprintf(theirs_text, sizeof theirs_text, "%.3f s", b);
    std::printf("round %d: FormatSD + mount + checks %.3f s, sfdisk + mkfs.fat + mkfs.exfat %s\n", i + 1, a,
                theirs_text);
    ours = a < ours ? a : ours;
    if (b >= 0) theirs = b < theirs ? b : theirs;
  }
  std::printf("load at the end %s\n", bench_report::loadavg().c_str());
  if (theirs == 1e9) {
    std::printf("best: %.3f s; the standard tools none\n", ours);
    bench_report::not_judged("FormatSD / standard tools", "no round of the standard tools");
  } else {
    std::printf("best: %.3f s vs %.3f s\n", ours, theirs);
    bench_report::verdict("FormatSD / standard tools", ours / theirs, 1.5);
  }
  return bench_report::exit_status();
}

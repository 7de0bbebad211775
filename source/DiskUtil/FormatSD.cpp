// Splitting and formatting the card through the file-system tools.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DiskUtil/DiskParse.h"
#include "DiskUtil/DiskUtil.h"
#include "dashcam/log.h"

namespace {

const char* mode_name(int mode) {
  return mode == 1 ? "FOCUS_EVENT" : mode == 2 ? "FOCUS_PARKING" : mode == 3 ? "FOCUS_DRIVE_ONLY" : "FOCUS_DRIVE";
}

// Runs a tool command line: true only when it ran and exited with 0.
bool run(const char* cmd) {
  const int st = std::system(cmd);
  if (st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) return true;
  BBX_SPRINTF("command failed (%d): %s\n", st, cmd);
  return false;
}

bool exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// A partition device appears once the kernel has re-read the card's table.
bool wait_partition(int n) {
  char dev[32], name[32];
  std::snprintf(dev, sizeof dev, "/dev/mmcblk0p%d", n);
  std::snprintf(name, sizeof name, "mmcblk0p%d", n);
  for (int i = 0; i < 100; ++i) {
    if (exists(dev) && IsPartitionExist(name)) return true;
    diskutil_sleep_ms(100);
  }
  BBX_SPRINTF("%s did not appear\n", dev);
  return false;
}

// Unmounts a volume for real before its device is formatted: up to six unmounts 500 ms apart
// while the device stays mounted, then one last test. A volume still in use (a file open on
// it) stays mounted and fails the format rather than being detached under its users.
bool unmount_volume(const char* device, const char* folder) {
  DiskMountLock();
  bool ok = false;
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (!IsDeviceMounted(device)) {
      ok = true;
      break;
    }
    diskutil_sleep_ms(500);
    if (UmountDisk(folder) != 0) BBX_SPRINTF("umount %s: %s\n", folder, std::strerror(errno));
  }
  if (!ok) ok = !IsDeviceMounted(device);
  if (!ok) BBX_SPRINTF("umount Failed (%d)\n", errno);
  DiskMountUnlock();
  return ok;
}

void copy_label(char (&dst)[12], const char* src) {
  std::memset(dst, 0, sizeof dst);
  std::strncpy(dst, src, sizeof dst);
}

}  // namespace

void FillFormatRecord(FormatRecord* rec, const char* model, int mode, int second) {
  std::memset(rec, 0, sizeof *rec);
  if (!second && std::strcmp(model, "ZX710") == 0)
    copy_label(rec->VolumeLabel, "ZX710PWR");
  else
    std::memcpy(rec->VolumeLabel, model, strnlen(model, sizeof rec->VolumeLabel));
  rec->ClusterSize = 65536;
  const int big[3] = {second ? 32 : 300, second ? 32 : 250, second ? 64 : 500};
  const int small[3] = {second ? 16 : 100, second ? 16 : 100, second ? 32 : 150};
  for (int k = 0; k < 15; ++k) rec->MaxSize[k] = k < 3 ? big[k] : small[k % 3];
  if (!second) {
    ShareTable(mode, rec->Proportion);
  } else {
    const int e = mode == 1 ? 60 : mode == 3 ? 100 : 70;
    const int p = mode == 1 ? 40 : mode == 3 ? 0 : 30;
    rec->Proportion[0] = 0, rec->Proportion[1] = e, rec->Proportion[2] = p, rec->Proportion[3] = 0;
  }
  for (int& s : rec->SegmentSize) s = second ? 128 : 1024;
  rec->MaxFilesPerDir = 2000;
  std::strcpy(rec->FW_File, "/*_FW.bin");
  static const char* const sys[18] = {"/system/parkingevent.txt", "/speedcam*.bin", "/GSENSOR_DEBUG",
                                      "/GPS_DEBUG", "/test.txt", "/gmt.txt", "/network_ap.cfg", "/gps-test.txt",
                                      "/ACP_test.txt", nullptr, "/system/dozeevent.txt",
                                      "/system/pimpactgevent.txt", "/system/pmotionevent.txt", "/package.tar",
                                      "/Voice*.tar", "/speedcam.tar.gz", nullptr, nullptr};
  for (int i = 0; i < 18; ++i)
    if (sys[i]) std::strcpy(rec->SysFile[i], sys[i]);
  std::strcpy(rec->UserDir, "/vexaDB");
  rec->FileNameSet = 0;
  rec->FileNameExt = 1;
  rec->SecondVolume = second;
}

int WriteFormatConfig(FormatRecord rec) {
  const char* path = rec.SecondVolume ? "/tmp/trfs2-format.cfg" : "/tmp/trfs-format.cfg";
  FILE* f = std::fopen(path, "w");
  if (!f) return -1;
  static const char* const keys[15] = {"F_N", "R_N", "N", "F_E", "R_E", "E", "F_P", "R_P",
                                       "P", "F_M", "R_M", "M", "F_C", "R_C", "C"};
  static const char* const parts[4] = {"N", "E", "P", "M"};
  static const char* const segs[3] = {"User", "Camcorder", "Myfolder"};
  std::fprintf(f, "VolumeLabel = %.12s\n", rec.VolumeLabel);
  std::fprintf(f, "ClusterSize = %d\n", rec.ClusterSize);
  for (int i = 0; i < 15; ++i) std::fprintf(f, "MaxSize.%s = %d\n", keys[i], rec.MaxSize[i]);
  for (int i = 0; i < 4; ++i) std::fprintf(f, "Proportion.%s = %d\n", parts[i], rec.Proportion[i]);
  for (int i = 0; i < 3; ++i) std::fprintf(f, "SegmentSize.%s = %d\n", segs[i], rec.SegmentSize[i]);
  std::fprintf(f, "MaxFilesPerDir = %d\n", rec.MaxFilesPerDir);
  std::fprintf(f, "Add.FW_File = %.30s\n", rec.FW_File);
  for (int i = 0; i < 16; ++i)
    if (i != 9) std::fprintf(f, "Add.SysFile = %.30s\n", rec.SysFile[i]);
  std::fprintf(f, "Add.UserDir = %.30s\n", rec.UserDir);
  std::fprintf(f, "Select.FileNameSet = %d\n", rec.FileNameSet);
  std::fprintf(f, "Select.FileNameExt = %d\n", rec.FileNameExt);
  std::fprintf(f, "ErrorLogFile = filesystem.log\n");
  return std::fclose(f) == 0 ? 0 : -1;
}

// --- What the card can hold ----------------------------------------------------------------
// The format tools refuse a volume outside the capacity classes (more than 512 MiB, at most
// 1 TiB) and one whose fixed segments and folder directories do not fit; they compute the
// same geometry as below. Checked before anything is written, so a refused card keeps its
// partitions and data.
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint32_t kSector = 512;
constexpr uint32_t kFirstStart = 8192;  // partition 1
constexpr int kSplitRate = 90;

uint64_t round_up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// Clusters (data clusters + 2) of a volume of this many sectors, or 0 when the format's
// geometry refuses it.
uint64_t volume_clusters(uint64_t sectors, uint32_t cluster_size, bool v2, int* capa) {
  const uint64_t bytes = sectors * kSector;
  if (bytes <= 512 * kMiB || bytes > 1024 * kGiB) return 0;
  int k = 0;
  while (bytes > (8 * kGiB << k)) ++k;
  *capa = k;
  const uint64_t spc = cluster_size / kSector;
  if (spc == 0 || spc > 255 || (spc & (spc - 1)) != 0) return 0;
  const uint64_t unit = (v2 ? 128 * 1024 : 256 * 1024) / kSector;
  const uint64_t reserved = (k <= 2 ? 4 * kMiB : 16 * kMiB) / kSector;
  const uint64_t fat1 = round_up(reserved, unit);
  if (fat1 >= sectors) return 0;
  const uint64_t per_fat_sector = (256 * spc + 2) / 2;
  const uint64_t fat2 = round_up(fat1 + (sectors - fat1 + per_fat_sector - 1) / per_fat_sector, unit);
  const uint64_t data = fat2 + (fat2 - fat1);
  if (data >= sectors) return 0;
  return (sectors - data) / spc + 2;
}

}  // namespace

int FormatVolumeFits(uint64_t sectors, const FormatRecord* rec) {
  const bool v2 = rec->SecondVolume != 0;
  const uint32_t cs = static_cast<uint32_t>(rec->ClusterSize);
  int capa = 0;
  const uint64_t clusters = cs ? volume_clusters(sectors, cs, v2, &capa) : 0;
  if (clusters == 0) return 0;
  // Directory entries of a recording file: the longest name of the set (18 characters, the
  // ending, the extension), 13 characters an entry, plus the short entry.
  const int ending = rec->FileNameSet == 1 ? 2 : rec->FileNameSet == 2 ? 5 : 4;
  const uint64_t entries_per_file = (18 + ending + 4 + 12) / 13 + 1;
  const uint64_t files = rec->MaxFilesPerDir > 0 ? static_cast<uint64_t>(rec->MaxFilesPerDir) : 250u << capa;
  const uint64_t dpc = cs / 32;
  // The five recording folders, "/myfolder" and the user folder of two clusters each.
  const uint64_t S = 5 * ((files * entries_per_file + dpc - 1) / dpc);
  const uint64_t n2 = 2 + (rec->UserDir[0] ? 2 : 0);
  const uint64_t g = std::max<uint64_t>(8, 131072 / cs);
  const uint64_t A = round_up(3 + S + n2, g);
  auto mib = [cs](int32_t v) { return v > 0 ? static_cast<uint64_t>(v) * kMiB / cs : 0; };
  const uint64_t fixed = mib(rec->SegmentSize[0]) + mib(rec->SegmentSize[1]) + mib(rec->SegmentSize[2]);
  return A + fixed <= clusters - 2 ? 1 : 0;
}

namespace {

// The card's sector count from volsize; 0 when it cannot be measured.
uint64_t card_sectors() {
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "volsize /dev/%s > /tmp/volsize.txt", "mmcblk0");
  const bool sized = run(cmd);
  diskutil_sleep_ms(100);
  FILE* f = std::fopen("/tmp/volsize.txt", "re");
  if (!f) {
    BBX_SPRINTF("fopen error : %s\n", "/tmp/volsize.txt");
    return 0;
  }
  char line[64] = {};
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  return sized && got ? parse_volsize(line, std::strlen(line)) : 0;
}

// Partition 2's start for a card of count sectors split at rate percent; 0 when the table
// cannot describe the card (32-bit sector numbers).
uint32_t split_start(uint64_t count, int rate) {
  if (count > UINT32_MAX) return 0;
  return static_cast<uint32_t>(rate) * (static_cast<uint32_t>(count) / 100u);
}

int divide_card(int rate, uint64_t count) {
  if (rate > 100) {
    BBX_SPRINTF("div_rate : %d\n", rate);
    return 0;
  }
  if (IsDeviceMounted("/dev/mmcblk0p1")) {
    UmountDisk("/mnt/extsd");
    diskutil_sleep_ms(500);
  }
  if (count == 0) count = card_sectors();
  const uint32_t start = split_start(count, rate);
  if (start == 0) {
    if (count > UINT32_MAX)
      BBX_SPRINTF("card of %llu sectors: beyond the partition table's 32-bit sectors\n",
                  static_cast<unsigned long long>(count));
    return 0;
  }
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "volsplit -w %u %u /dev/%s", kFirstStart, start, "mmcblk0");
  BBX_SPRINTF("%s\n", cmd);
  return run(cmd) ? 1 : 0;
}

}  // namespace

int SDPartionDivide(int rate) {
  if (exists("/dev/mmcblk0p1") && exists("/dev/mmcblk0p2")) {
    BBX_SPRINTF("SD partion exist\n");
    return 0;
  }
  return divide_card(rate, 0);
}

namespace {
int format_card(const char* model, int mode);
}  // namespace

int FormatSD(const char* model, int mode) {
  // Nobody mounts the card while it is being formatted.
  DiskMountLock();
  const int rc = format_card(model, mode);
  DiskMountUnlock();
  return rc;
}

namespace {

enum card_plan { CARD_KEEP_SPLIT, CARD_SPLIT, CARD_RESPLIT, CARD_REFUSED };

// Decides, before anything is written, how the card takes the two volumes: its own two
// partitions when both can hold their volume, else the standard split when the card can
// hold it (partitions of another device that are too small are replaced), else nothing.
// A refusal is logged once, here.
card_plan plan_card(const FormatRecord& v1, const FormatRecord& v2) {
  const uint64_t p1 = exists("/dev/mmcblk0p1") ? PartitionSectors("mmcblk0p1") : 0;
  const uint64_t p2 = exists("/dev/mmcblk0p2") ? PartitionSectors("mmcblk0p2") : 0;
  const bool split = p1 != 0 && p2 != 0;
  if (split && FormatVolumeFits(p1, &v1) && FormatVolumeFits(p2, &v2)) return CARD_KEEP_SPLIT;
  const uint64_t count = card_sectors();
  const uint32_t start = split_start(count, kSplitRate);
  if (count == 0) {
    BBX_ERR("card refused: its size cannot be read\n");
    return CARD_REFUSED;
  }
  if (start == 0 || !FormatVolumeFits(start - kFirstStart, &v1) || !FormatVolumeFits(count - start, &v2)) {
    BBX_ERR("card refused: %llu sectors cannot hold the recording volumes\n", static_cast<unsigned long long>(count));
    return CARD_REFUSED;
  }
  if (!split) return CARD_SPLIT;
  BBX_ERR("partitions of %llu and %llu sectors cannot hold the recording volumes: the card is split again\n",
          static_cast<unsigned long long>(p1), static_cast<unsigned long long>(p2));
  return CARD_RESPLIT;
}

int format_card(const char* model, int mode) {
  FormatRecord rec;
  FillFormatRecord(&rec, model, mode, 0);
  if (!unmount_volume("/dev/mmcblk0p1", "/mnt/extsd")) return 0;
  FormatRecord rec2;
  FillFormatRecord(&rec2, model, mode, 1);
  const card_plan plan = plan_card(rec, rec2);
  if (plan == CARD_REFUSED) return 0;
  if (plan == CARD_RESPLIT && !unmount_volume("/dev/mmcblk0p2", "/mnt/sdcard")) return 0;
  const int divided = plan == CARD_RESPLIT ? divide_card(kSplitRate, 0) : SDPartionDivide(kSplitRate);
  if (plan == CARD_RESPLIT && divided != 1) return 0;
  // After a split the kernel re-reads the table: wait for both partitions (at most 2 s), not
  // a fixed 2 s.
  if (divided == 1) {
    for (int i = 0; i < 20 && !(IsPartitionExist("mmcblk0p1") && IsPartitionExist("mmcblk0p2") &&
                                exists("/dev/mmcblk0p1") && exists("/dev/mmcblk0p2"));
         ++i)
      diskutil_sleep_ms(100);
  }
  std::printf("%s\n", mode_name(mode));
  if (WriteFormatConfig(rec) != 0) {
    BBX_SPRINTF("fopen error : %s\n", "/tmp/trfs-format.cfg");
    return 0;
  }
  char cmd[64];
  bool ok = run("volsplit -a 1 1 /dev/mmcblk0") && wait_partition(1);
  if (ok) {
    std::snprintf(cmd, sizeof cmd, "mkfs.trfs -f %s /dev/%s", "/tmp/trfs-format.cfg", "mmcblk0p1");
    std::printf("%s\n", cmd);
    ok = run(cmd);
  }
  std::printf("sync\n");
  ok = run("sync") && ok;
  diskutil_sleep_ms(500);
  if (!ok) return 0;

  // The settle time after an unmount; none is needed when nothing was mounted.
  const bool was_mounted = IsDeviceMounted("/dev/mmcblk0p2");
  if (!unmount_volume("/dev/mmcblk0p2", "/mnt/sdcard")) return 0;
  if (was_mounted) diskutil_sleep_ms(500);
  std::printf("%s\n", mode_name(mode));
  if (WriteFormatConfig(rec2) != 0) {
    BBX_SPRINTF("fopen error : %s\n", "/tmp/trfs2-format.cfg");
    return 0;
  }
  if (!run("volsplit -a 2 0 /dev/mmcblk0") || !wait_partition(2)) return 0;
  std::snprintf(cmd, sizeof cmd, "mkfs.trfs2 -f %s /dev/%s", "/tmp/trfs2-format.cfg", "mmcblk0p2");
  std::printf("%s\n", cmd);
  return run(cmd) ? 1 : 0;
}

}  // namespace

// Splitting and formatting the card through the file-system tools.
#include <sys/stat.h>
#include <sys/wait.h>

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

int SDPartionDivide(int rate) {
  if (exists("/dev/mmcblk0p1") && exists("/dev/mmcblk0p2")) {
    BBX_SPRINTF("SD partion exist\n");
    return 0;
  }
  if (rate > 100) {
    BBX_SPRINTF("div_rate : %d\n", rate);
    return 0;
  }
  if (IsDeviceMounted("/dev/mmcblk0p1")) {
    UmountDisk("/mnt/extsd");
    diskutil_sleep_ms(500);
  }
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
  const uint64_t count = got ? parse_volsize(line, std::strlen(line)) : 0;
  if (!sized || count == 0 || count > UINT32_MAX) return 0;
  const unsigned start = static_cast<unsigned>(rate) * (static_cast<unsigned>(count) / 100u);
  std::snprintf(cmd, sizeof cmd, "volsplit -w 8192 %u /dev/%s", start, "mmcblk0");
  BBX_SPRINTF("%s\n", cmd);
  return run(cmd) ? 1 : 0;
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

int format_card(const char* model, int mode) {
  FormatRecord rec;
  FillFormatRecord(&rec, model, mode, 0);
  if (!unmount_volume("/dev/mmcblk0p1", "/mnt/extsd")) return 0;
  // After a split the kernel re-reads the table: wait for both partitions (at most 2 s), not
  // a fixed 2 s.
  if (SDPartionDivide(90) == 1) {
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
  FillFormatRecord(&rec, model, mode, 1);
  std::printf("%s\n", mode_name(mode));
  if (WriteFormatConfig(rec) != 0) {
    BBX_SPRINTF("fopen error : %s\n", "/tmp/trfs2-format.cfg");
    return 0;
  }
  if (!run("volsplit -a 2 0 /dev/mmcblk0") || !wait_partition(2)) return 0;
  std::snprintf(cmd, sizeof cmd, "mkfs.trfs2 -f %s /dev/%s", "/tmp/trfs2-format.cfg", "mmcblk0p2");
  std::printf("%s\n", cmd);
  return run(cmd) ? 1 : 0;
}

}  // namespace

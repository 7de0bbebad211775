// Card management: partitions, mounts, the v1 volume's check state, label, folders, shares,
// free space, counter files and the clock from the recordings.
#include "DiskUtil/DiskUtil.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "DiskUtil/DiskParse.h"
#include "dashcam/log.h"
#include "dashcam/trfs_ioctl.h"
#include "device/platform_mount.h"

namespace {

// Finds, mounts and checks the card's volumes, and reads and writes what lies on them. Partition
// and mount questions are answered from the kernel's tables through the DiskParse readers, while
// shares and free space come from ioctls on opened folders. Mounting and unmounting share one
// lock, which callers can also hold around a longer sequence. Several checks have three answers,
// where -1 means that the card could not be asked and must not be read as "no". The folder,
// counter and clock functions work on "/mnt/extsd", so that volume has to be mounted first.
void real_sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// Recursive because a thread that holds it through DiskMountLock may call MountDisk2 or
// UmountDisk, which take it again; a plain mutex would deadlock there.
std::recursive_mutex g_mount_lock;

// Null for a code outside 1..8. MountDisk2 takes null as "try each type", CheckMount as an
// unsupported format.
const char* type_name(int code) {
  static const char* const names[] = {nullptr, "ext3", "ext2", "vfat", "trfs", "trfs2", "msdos", "iso9660", "ntfs"};
  return code >= 1 && code <= 8 ? names[code] : nullptr;
}

// Opens a directory for an ioctl. A descriptor of 0 is a valid descriptor.
int open_dir(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

constexpr const char* kFsckStatus = "/proc/fs/trfs/fsck_status";

// The fallback stands only for a file that cannot be opened. An empty file or a failed read parses
// zero bytes and gives 0.
int read_counter(const char* path, int fallback) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fallback;
  char buf[5];
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  return parse_counter(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Replaces the whole file with bare digits and no newline. The folder must exist already, as fopen
// creates only the file.
int write_counter(const char* path, int v) {
  FILE* f = std::fopen(path, "w");
  if (!f) return -1;
  std::fprintf(f, "%d", v);
  std::fclose(f);
  return 0;
}

}  // namespace

// IsVolumeFailing and CheckRecordDirs call through these pointers, so their answers can be
// replaced at run time; GetCardSize and MakeRecordDirs make their calls directly.
void (*diskutil_sleep_ms)(int ms) = real_sleep_ms;
int (*diskutil_statfs)(const char* path, struct statfs* buf) = platform_statfs;
int (*diskutil_access)(const char* path, int mode) = access;

void DiskMountLock() { g_mount_lock.lock(); }
void DiskMountUnlock() { g_mount_lock.unlock(); }

// --- Partitions and mounts -------------------------------------------------------------------
int IsPartitionExist(const char* name) {
  // The "e" opens the file close-on-exec, so a command started by std::system on another thread
  // does not inherit it.
  FILE* f = std::fopen("/proc/partitions", "re");
  if (!f) {
    BBX_SPRINTF("fopen Failed (%d)\n", errno);
    return 0;
  }
  char line[256];
  int found = 0;
  while (!found && std::fgets(line, sizeof line, f)) found = parse_partition_line(line) == name;
  std::fclose(f);
  return found;
}

// The table counts 1 KiB blocks and a sector is 512 bytes, hence the doubling: 7546880 blocks are
// 15093760 sectors. 0 means not found or unreadable.
uint64_t PartitionSectors(const char* name) {
  FILE* f = std::fopen("/proc/partitions", "re");
  if (!f) return 0;
  char line[256];
  uint64_t blocks = 0, found = 0;
  while (!found && std::fgets(line, sizeof line, f))
    if (parse_partition_line(line, &blocks) == name) found = blocks * 2;
  std::fclose(f);
  return found;
}

int IsDeviceMounted(const char* device) {
  FILE* f = platform_mount_table();
  if (!f) {
    BBX_SPRINTF("fopen Failed (%d)\n", errno);
    return 0;
  }
  char line[4096];
  MountLine m;
  int found = 0;
  while (!found && std::fgets(line, sizeof line, f)) found = parse_mount_line(line, &m) && m.device == device;
  std::fclose(f);
  return found;
}

int CheckMount(const char* device, const char* folder, int type) {
  // Code 5 (trfs2) is refused here although type_name knows it, so the caller gets -1 without a
  // look at the mount table.
  const char* name = type == 5 ? nullptr : type_name(type);
  if (!name) {
    BBX_SPRINTF("[%s %d] unsupported format %d\n", __func__, __LINE__, type);
    return -1;
  }
  FILE* f = platform_mount_table();
  if (!f) {
    BBX_SPRINTF("fopen Failed (%d)\n", errno);
    return -1;
  }
  // The folder may be given with a trailing slash, as the mount calls pass it.
  std::string want = folder;
  while (want.size() > 1 && want.back() == '/') want.pop_back();
  char line[4096];
  MountLine m;
  int rc = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (!parse_mount_line(line, &m) || m.device != device || m.dir != want) continue;
    // 1 is the wanted type and 0 another type at the same place; -1 remains when no line has both
    // this device and this folder. The first line that matches decides.
    rc = m.type == name ? 1 : 0;
    if (rc == 0) BBX_SPRINTF("Invalid mount type\n");
    break;
  }
  std::fclose(f);
  return rc;
}

int MountDisk2(const char* device, const char* folder, unsigned long flags, int type) {
  std::lock_guard lock(g_mount_lock);
  FILE* f = std::fopen("/proc/filesystems", "re");
  if (!f) {
    BBX_SPRINTF("fopen Failed (%d)\n", errno);
    return 1;
  }
  // With a known code only that type is tried, for example 4 mounts as trfs or not at all. Without
  // one, each type of the kernel's list that needs a device is tried in order until a mount
  // succeeds.
  const char* want = type_name(type);
  char line[256];
  // Stays 1 when the kernel lists no suitable type; otherwise the caller gets the result of the
  // last attempt.
  int rc = 1;
  while (std::fgets(line, sizeof line, f)) {
    bool nodev = false;
    const std::string fs = parse_filesystems_line(line, &nodev);
    if (fs.empty() || nodev) continue;
    // The msdos driver also accepts FAT cards but shows only short names, so it is used only when
    // asked for by code 6.
    if (type != 6 && fs == "msdos") continue;
    if (want && fs != want) continue;
    struct stat st;
    // A failed mkdir is only logged, since the mount that follows fails on a missing folder and
    // its result is returned.
    if (stat(folder, &st) != 0 && mkdir(folder, 0777) != 0) BBX_SPRINTF("mkdir Failed (%s)\n", folder);
    rc = platform_mount(device, folder, fs.c_str(), flags | 0xC0ED0000ul, "");
    BBX_SPRINTF("[%s %d] mount ret %d\n", __func__, __LINE__, rc);
    if (rc == 0) {
      BBX_SPRINTF("%s mounted at %s %s %d\n", device, folder, fs.c_str(), type);
      break;
    }
    BBX_SPRINTF("mount Failed (%d) %s %s %s ret %d\n", errno, device, folder, fs.c_str(), rc);
  }
  std::fclose(f);
  return rc;
}

int MountDisk(const char* device, const char* folder, unsigned long flags, int type) {
  return MountDisk2(device, folder, flags, type);
}

int UmountDisk(const char* folder) {
  // The same lock as in MountDisk2, so an unmount cannot run in the middle of a mount.
  std::lock_guard lock(g_mount_lock);
  return umount(folder);
}

// --- Check status ----------------------------------------------------------------------------
int GetFsckStatus(int* percent, int* time_ms) {
  FILE* f = std::fopen(kFsckStatus, "re");
  if (!f) {
    std::system("cat /proc/fs/trfs/fsck_status");
    return -1;
  }
  // Both numbers must be read for a 0. After -1 the outputs may be unchanged or only percent
  // filled, so callers must not use them.
  const int n = std::fscanf(f, "%d %d", percent, time_ms);
  std::fclose(f);
  return n == 2 ? 0 : -1;
}

// Returns 1 while a check runs, 0 when none runs and -1 for no valid state. The order of the tests
// counts: 40 and 1200 give 1, 100 and 5000 give 0 because the finished test comes before the time
// test, and 0 and 0 give -1.
int getFsckIsRun() {
  int p = 0, t = 0;
  int ret;
  // An unreadable status says no check runs (the volume is not mounted yet): the boot mounts
  // and checks the volume then, instead of taking the card for one whose check failed.
  if (GetFsckStatus(&p, &t) != 0)
    ret = 0;
  else if (p > 99)
    ret = 0;
  else if (t > 0)
    ret = 1;
  else if (p == 0 && t == 0)
    ret = -1;  // the entry's answer when no valid check state exists
  else
    ret = 0;
  std::printf("[%s] ret(%d) %d %d\n", __func__, ret, p, t);
  return ret;
}

void forceStopFsck() {
  std::printf("forceStopFsck\n");
  std::system("echo 0 > /proc/fs/trfs/fsck");
}

int GetFsDebug() {
  const int fd = open("/proc/fs/trfs/debug", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // One byte more than is read, and zeroed, so atoi always finds an end. An empty read gives -1,
  // which keeps it apart from a debug value of 0.
  char buf[5] = {};
  const ssize_t n = read(fd, buf, 4);
  close(fd);
  return n > 0 ? std::atoi(buf) : -1;
}

// Unlike the counter setters, this returns 1 for success and 0 for failure.
int SetFsDebug(int on) {
  const int fd = open("/proc/fs/trfs/debug", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const char* v = on ? "1" : "0";
  const ssize_t n = write(fd, v, 1);
  close(fd);
  return n == 1 ? 1 : 0;
}

// --- Card contents ---------------------------------------------------------------------------
int CheckVolumeLabel(const char* model) {
  char path[64];
  std::snprintf(path, sizeof path, "/dev/disk/by-label/%s", model);
  if (access(path, F_OK) == 0) return 1;
  if (std::strcmp(model, "ZX710") == 0) {
    std::snprintf(path, sizeof path, "/dev/disk/by-label/%s", "ZX710PWR");
    if (access(path, F_OK) == 0) return 1;
  }
  BBX_SPRINTF("access Failed (%s)\n", path);
  return 0;
}

// Reads the label from the first sector itself, so neither a mount nor a by-label link is needed.
// 1 is a match, 0 another or no label, and -1 an unreadable device, which says nothing about the
// card.
int CheckVolumeLabelOnDevice(const char* device, const char* model) {
  uint8_t sector[512];
  const int fd = open(device, O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd >= 0 ? pread(fd, sector, sizeof sector, 0) : -1;
  if (fd >= 0) close(fd);
  // A short read counts as a failure too, because the end signature sits in the last two bytes of
  // the sector.
  if (n != static_cast<ssize_t>(sizeof sector)) {
    BBX_SPRINTF("read Failed (%s)\n", device);
    return -1;
  }
  const std::string label = parse_v1_boot_label(sector, sizeof sector);
  BBX_SPRINTF("volume label (%s) on %s\n", label.c_str(), device);
  if (label.empty()) return 0;
  if (label == model) return 1;
  return std::strcmp(model, "ZX710") == 0 && label == "ZX710PWR" ? 1 : 0;
}

namespace {
bool folder_missing(int err) { return err == ENOENT || err == ENOTDIR; }
}  // namespace

// 1 when each folder is there, 0 at the first one that is missing, -1 when the volume gave no
// usable answer. Callers must keep 0 and -1 apart.
int CheckRecordDirs() {
  char path[64];
  for (const char* d : kRecordDirs) {
    std::snprintf(path, sizeof path, "%s/%s", "/mnt/extsd", d);
    if (diskutil_access(path, F_OK) == 0) continue;
    // Saved at once, since the log calls below may change errno.
    const int err = errno;
    // Only an answer that the folder is not there says so; an interrupted call or a volume
    // that does not answer (still starting, its I/O failing) says nothing of the card.
    if (folder_missing(err)) {
      BBX_SPRINTF("access Failed (%s)\n", path);
      return 0;
    }
    BBX_SPRINTF("access Failed (%s): %s\n", path, std::strerror(err));
    return -1;
  }
  return 1;
}

// Can be repeated: folders that exist are left alone. The first mkdir that fails ends it with 0
// and keeps the folders made so far.
int MakeRecordDirs() {
  char path[64];
  for (const char* d : kRecordDirs) {
    std::snprintf(path, sizeof path, "%s/%s", "/mnt/extsd", d);
    if (access(path, F_OK) == 0) continue;
    if (mkdir(path, 0755) != 0) {
      BBX_SPRINTF("mkdir Failed (%s)\n", path);
      return 0;
    }
  }
  return 1;
}

// Percentages for the first four entries of kRecordDirs, in that order; each row adds up to 100,
// as in 45 + 20 + 15 + 20. A mode other than 1, 2 or 3 takes the last row.
void ShareTable(int mode, int out[4]) {
  static const int t1[4] = {45, 20, 15, 20}, t2[4] = {40, 10, 5, 45}, t3[4] = {85, 15, 0, 0},
                   td[4] = {70, 10, 5, 15};
  const int* t = mode == 1 ? t1 : mode == 2 ? t2 : mode == 3 ? t3 : td;
  std::memcpy(out, t, sizeof(int) * 4);
}

int CheckSegmentShare(int mode) {
  int want[4];
  ShareTable(mode, want);
  char path[64];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(path, sizeof path, "/mnt/extsd/%s", kRecordDirs[i]);
    const int fd = open_dir(path);
    if (fd < 0) {
      const int err = errno;
      BBX_SPRINTF("open Failed (%s): %s\n", path, std::strerror(err));
      return folder_missing(err) ? 0 : -1;
    }
    trfs_ioctl::seg_info si{};
    const int rc = ioctl(fd, TRFS_IOCTL_GET_SEG_INFO, &si);
    close(fd);
    if (rc < 0) {
      std::printf("TRFS ioctl failed.\n");
      return -1;
    }
    std::printf("%s share %u\n", kRecordDirs[i], si.share);
    // Shares must match exactly, and the first difference ends the check with 0: in mode 3 a third
    // folder with a share of 5 fails against the wanted 0.
    if (static_cast<int>(si.share) != want[i]) return 0;
  }
  return 1;
}

// Free space of one folder in KiB, from two questions: the volume gives the cluster size, the
// folder its free clusters. Failures return UINT64_MAX, so a caller that compares with a lower
// limit takes them for plenty of space.
uint64_t GetDirFreeSpace(const char* dir) {
  const int vfd = open_dir("/mnt/extsd");
  if (vfd < 0) {
    std::printf("No TRFS file system found.\n");
    return UINT64_MAX;
  }
  trfs_ioctl::vol_info vi{};
  const int vrc = ioctl(vfd, TRFS_IOCTL_GET_VOL_INFO, &vi);
  close(vfd);
  if (vrc < 0) {
    std::printf("TRFS ioctl failed.\n");
    return UINT64_MAX;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/mnt/extsd/%s", dir);
  const int fd = open_dir(path);
  if (fd < 0) {
    std::printf("Directory path '%s' not found.\n", path);
    return UINT64_MAX;
  }
  trfs_ioctl::seg_info si{};
  const int rc = ioctl(fd, TRFS_IOCTL_GET_SEG_INFO, &si);
  close(fd);
  if (rc < 0) {
    std::printf("TRFS ioctl failed.\n");
    return UINT64_MAX;
  }
  // Widened before the multiplication so that large cards do not overflow 32 bits. 1000 free
  // clusters of 131072 bytes are 128000 KiB.
  return uint64_t{si.free_clusters} * vi.cluster_size / 1024;
}

int GetCardSize(const char* path) {
  struct statfs st;
  if (platform_statfs(path, &st) != 0 || st.f_blocks == 0) {
    BBX_SPRINTF("statfs Failed (%d)\n", errno);
    return 0;
  }
  // The size in KiB: 1886720 blocks of 4096 bytes are 1886720 * 4 = 7546880.
  return static_cast<int>(st.f_blocks * (st.f_bsize / 1024));
}

int IsVolumeFailing(const char* folder) {
  struct statfs st;
  if (diskutil_statfs(folder, &st) == 0) return 0;
  // Only an I/O error or a lost connection to the filesystem counts as failing. Other errors, such
  // as a missing folder, give 0.
  return errno == EIO || errno == ENOTCONN ? 1 : 0;
}

// Makes a setter and getter pair for each counter file; the path is joined from string literals at
// compile time, so file must be a literal.
#define COUNTER(Name, file, fallback)                                                   \
  int Set##Name(int v) { return write_counter("/mnt/extsd/system/" file, v); }          \
  int Get##Name() { return read_counter("/mnt/extsd/system/" file, fallback); }
// The only counter with a fallback of -1, so a missing file can be told from a stored 0.
COUNTER(ParkingEventCount, "parkingevent.txt", -1)
COUNTER(ImpactEventCount, "pimpactgevent.txt", 0)
COUNTER(MotionEventCount, "pmotionevent.txt", 0)
COUNTER(DozeEventCount, "dozeevent.txt", 0)
COUNTER(DozeMotionCount, "dozemotion.txt", 0)
#undef COUNTER

int fileCopy(const char* source, const char* target, int kib) {
  // A size of zero or less ends in the allocation branch below with -1, before either file is
  // opened, so the target is not truncated.
  const size_t size = static_cast<size_t>(kib > 0 ? kib : 0) * 1024;
  char* buf = size ? static_cast<char*>(std::malloc(size)) : nullptr;
  if (!buf) {
    BBX_SPRINTF("fileCopy : can't allocate %zu bytes.\n", size);
    return -1;
  }
  FILE* in = std::fopen(source, "rb");
  if (!in) {
    std::printf("fileCopy : can't open the source file.\n");
    std::free(buf);
    return -1;
  }
  FILE* out = std::fopen(target, "wb");
  if (!out) {
    std::printf("fileCopy : can't open the target file.\n");
    std::fclose(in);
    std::free(buf);
    return -1;
  }
  // The copy is whole only when the source was read to its end without an error (a read that
  // fails part-way also stops the loop) and every byte read reached the target.
  struct stat st;
  // -1 when the source is not a regular file, whose size says nothing about its contents; then
  // only the stream's error flag can show a failed read.
  const long source_size = fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long>(st.st_size) : -1;
  long written = 0;
  size_t n;
  while ((n = std::fread(buf, 1, size, in)) > 0) written += static_cast<long>(std::fwrite(buf, 1, n, out));
  const long total = std::ftell(in);
  const bool read_failed = std::ferror(in) != 0 || (source_size >= 0 && total != source_size);
  if (std::ferror(out) != 0) written = -1;
  // fclose writes out what is still buffered, so a full card may show up only here. The error flag
  // has to be read before it, because the stream is gone afterwards.
  if (std::fclose(out) != 0) written = -1;
  std::fclose(in);
  std::free(buf);
  std::printf("fileCopy : copy completed !!! %ld / %ld\n", written, total);
  // 1 is a whole copy, 0 a broken one whose target file stays behind, and -1 a copy that never
  // started.
  return !read_failed && written == total ? 1 : 0;
}

// --- Clock from the recordings ---------------------------------------------------------------
namespace {

// The month is checked before it indexes days. February has 29 days here in every year.
bool valid_time(const tm& t) {
  static const int days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int y = t.tm_year + 1900;
  return y >= 2000 && y <= 2099 && t.tm_mon >= 0 && t.tm_mon < 12 && t.tm_mday >= 1 &&
         t.tm_mday <= days[t.tm_mon] && t.tm_hour >= 0 && t.tm_hour < 24 && t.tm_min >= 0 && t.tm_min < 60 &&
         t.tm_sec >= 0 && t.tm_sec < 60;
}

}  // namespace

void UpdateTimeFromRecordings() {
  const time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  std::printf("UpdateTime : ntime = %04d%02d%02d-%02dh%02dm%02ds\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
              t.tm_hour, t.tm_min, t.tm_sec);
  // The fields come from gmtime_r and are in range by themselves, so in effect the year decides: a
  // clock within 2000 to 2099 is left alone.
  if (valid_time(t)) {
    std::printf("UpdateTime : validate time\n");
    return;
  }
  time_t newest = 0;
  for (int i = 0; i < 5; ++i) {
    char pattern[128];
    glob_t g{};
    std::snprintf(pattern, sizeof pattern, "%s/%s/*.avi", "/mnt/extsd", kRecordDirs[i]);
    glob(pattern, 0, nullptr, &g);
    std::snprintf(pattern, sizeof pattern, "%s/%s/*.mp4", "/mnt/extsd", kRecordDirs[i]);
    // Appending is allowed only to a list that the first call filled. Glob sorts the matches of
    // each pattern by name, and the names begin with year, month and day, so the last entry is the
    // latest of its pattern.
    glob(pattern, g.gl_pathc ? GLOB_APPEND : 0, nullptr, &g);
    if (g.gl_pathc) {
      const char* path = g.gl_pathv[g.gl_pathc - 1];
      const char* name = std::strrchr(path, '/');
      name = name ? name + 1 : path;
      tm r{};
      // All six numbers must be read, otherwise the file is skipped. The tm fields count from
      // other bases: year 2031 becomes 131 and month 1 becomes 0.
      if (std::sscanf(name, "%4d%2d%2d-%2dh%2dm%2ds", &r.tm_year, &r.tm_mon, &r.tm_mday, &r.tm_hour, &r.tm_min,
                      &r.tm_sec) == 6) {
        r.tm_year -= 1900;
        r.tm_mon -= 1;
        const time_t v = timegm(&r);
        if (v > newest) newest = v;
      } else {
        std::printf("can't parse time from (%s)\n", name);
      }
    }
    globfree(&g);
  }
  tm n{};
  gmtime_r(&newest, &n);
  // Moves on to the next full hour, so new recordings get later names than the newest one:
  // 14:20:35 becomes 15:00:00. In the last hour of a day it stops at 23:59:59, so the date does
  // not change.
  if (n.tm_hour == 23) {
    n.tm_min = 59;
    n.tm_sec = 59;
  } else {
    n.tm_hour += 1;
    n.tm_min = n.tm_sec = 0;
  }
  const timeval tv{timegm(&n), 0};
  settimeofday(&tv, nullptr);
  // The system clock is already set at this point; without the RTC device the new time holds only
  // until the system clock is lost.
  const int fd = open("/dev/rtc", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("UpdateTime : RTC open failed\n");
    return;
  }
  // The kernel has its own structure, filled field by field with the same UTC values and the same
  // bases for year and month as tm.
  rtc_time rt{};
  rt.tm_year = n.tm_year;
  rt.tm_mon = n.tm_mon;
  rt.tm_mday = n.tm_mday;
  rt.tm_hour = n.tm_hour;
  rt.tm_min = n.tm_min;
  rt.tm_sec = n.tm_sec;
  ioctl(fd, RTC_SET_TIME, &rt);
  close(fd);
  std::printf("UpdateTime : RTC set\n");
}

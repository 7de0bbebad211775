#include "frontend.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ubd.h"

namespace {

constexpr long FAT_MAGIC = 0x4D44;

// The mount point of the device when the mount table lists it (same device number, or the
// same path for an image file), else an empty text.
bool mounted_at(const char *device, char *where, size_t size) {
  struct stat dev;
  if (stat(device, &dev) != 0) return false;
  FILE *f = std::fopen("/proc/self/mounts", "r");
  if (f == nullptr) return false;
  char line[1024];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    char source[512], target[512];
    if (std::sscanf(line, "%511s %511s", source, target) != 2) continue;
    struct stat st;
    if (stat(source, &st) != 0) continue;
    const bool same = S_ISBLK(dev.st_mode) ? S_ISBLK(st.st_mode) && st.st_rdev == dev.st_rdev
                                           : st.st_dev == dev.st_dev && st.st_ino == dev.st_ino;
    if (same) {
      std::snprintf(where, size, "%s", target);
      found = true;
    }
  }
  std::fclose(f);
  return found;
}

}  // namespace

int tool_mount_probe(const char *mount_point, unsigned long vol_info_request, const char *device) {
  struct statfs sfs;
  if (statfs(mount_point, &sfs) != 0) {
    std::printf("statfs() failed for \"%s\".\n", mount_point);
    return -1;
  }
  if (sfs.f_type == FAT_MAGIC) {
    std::printf("File system should be unmounted first from %s.\n", mount_point);
    return -1;
  }
  const int fd = open(mount_point, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    uint32_t info[4];
    const int rc = ioctl(fd, vol_info_request, info);
    close(fd);
    if (rc == 0) {
      std::printf("File system should be unmounted first from %s.\n", mount_point);
      return -1;
    }
  }
  char where[512];
  if (device && mounted_at(device, where, sizeof where)) {
    std::printf("File system should be unmounted first from %s.\n", where);
    return -1;
  }
  return 0;
}

int tool_start(int (*core_init)(), const char *init_name) {
  if (bd_init() != 0) {
    std::printf("bd_init() failed.\n");
    return -1;
  }
  if (core_init() != 0) {
    std::printf("%s() failed.\n", init_name);
    return -1;
  }
  if (bd_open(0) != 0) {
    std::printf("bd_open() failed.\n");
    return -1;
  }
  return 0;
}

void tool_usage_mkfs(const char *argv0) {
  std::printf("%s (Format Version: %s)\n", argv0, TOOL_FORMAT_VERSION);
  std::printf("Usage: %s%s\n", argv0,
              " [ -f format-config-file ] [ -m ] /dev/mmcblk0 \n \n"
              "       -f format-config-file : use 'format-config-file' for format options \n"
              "       -m                    : force to create MBR if it does not exist \n\n");
}

void tool_usage_fsck(const char *argv0) {
  std::printf("%s %s\n", argv0, TOOL_FORMAT_VERSION);
  std::printf("Usage: %s%s\n", argv0,
              " [ -a | -P ] /dev/mmcblk0 \n \n"
              "       -a or -P : automatic repair (if omitted, check with no correction) \n\n");
}

void tool_usage_volsplit(const char *argv0) {
  std::printf("Usage: %s%s\n", argv0,
              " [ -r ] [ -w <part1_start_sec> <part2_start_sec> ] [ -a <part_no> <1 or 0> ] "
              "/dev/mmcblk0 \n \n"
              "       -r : read the current partition info \n"
              "       -w : write a new partition info (starting sector numbers of partitions) \n"
              "       -a : update a partition's attribute (1: TRFS partition, 0: non-TRFS) \n\n");
}

void tool_usage_volsize(const char *argv0) {
  std::printf("Usage: %s%s\n", argv0, " /dev/mmcblk0 \n \n");
}

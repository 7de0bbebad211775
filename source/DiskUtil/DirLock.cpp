// Folder locks of the v1 volume, the near-full test of locked folders, and the volume-wide
// requests (camera channels, urgent close).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "DiskUtil/DiskUtil.h"
#include "dashcam/log.h"
#include "dashcam/trfs_ioctl.h"

namespace {

// Locks and unlocks the recording folders under "/mnt/extsd" with ioctls on an opened folder, and
// tells whether a locked folder is nearly full. set_dir_lock and dir_lock_info turn a folder type
// into an index of this table and read the present lock through read_lock_info; set_dir_lock goes
// on to trfs_dir_lock only when the state has to change. No state is kept between calls. The order
// of the table is a rule: check_dir_lock and ApplyOverwriteLocks use bit n for entry n.
const char kLockDirs[5][16] = {"normal", "event", "parking", "motion", "camcorder"};

// Index into kLockDirs of a lockable type, or -1.
int lock_index(int type) {
  // DIR_NORMAL has no case, so set_dir_lock and dir_lock_info answer -1 for it, though
  // check_dir_lock still reads entry 0.
  switch (type) {
    case DIR_EVENT: return 1;
    case DIR_PARKING: return 2;
    case DIR_MOTION: return 3;
    case DIR_CAMCORDER: return 4;
    default: return -1;
  }
}

int read_lock_info(const char* dir, trfs_ioctl::lock_info* info) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/%s", "/mnt/extsd", dir);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("Directory path '%s' not found.\n", path);
    return -1;
  }
  const int rc = ioctl(fd, TRFS_IOCTL_GET_LCK_INFO, info);
  close(fd);
  if (rc < 0) {
    std::printf("TRFS ioctl(TRFS_IOCTL_GET_LCK_INFO) failed.\n");
    return -1;
  }
  return 0;
}

// Opens a volume's root and issues one ioctl: 0, or 1 on any failure.
int volume_ioctl(const char* root, unsigned long code, void* arg) {
  const int fd = open(root, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("No TRFS file system found.\n");
    return 1;
  }
  const int rc = ioctl(fd, code, arg);
  close(fd);
  if (rc < 0) {
    std::printf("TRFS ioctl() error.\n");
    return 1;
  }
  return 0;
}

}  // namespace

int trfs_dir_lock(const char* dir, int lock) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/%s", "/mnt/extsd", dir);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("Directory path '%s' not found.\n", path);
    return -1;
  }
  std::printf("[%s] locking = %d, dir_lock = %d\n", __func__, lock, lock);
  int32_t value = lock;
  const int rc = ioctl(fd, TRFS_IOCTL_SET_DIR_LOCK, &value);
  close(fd);
  if (rc < 0) {
    std::printf("TRFS ioctl(TRFS_IOCTL_SET_DIR_LOCK) failed.\n");
    return -1;
  }
  std::printf("%s is now %s.\n", path, lock ? "locked" : "unlocked");
  return 0;
}

int set_dir_lock(int type, int lock) {
  const int i = lock_index(type);
  if (i < 0) {
    std::printf("[%s] Error Directory Path!!\n", __func__);
    return -1;
  }
  trfs_ioctl::lock_info info{};
  const int rc = read_lock_info(kLockDirs[i], &info);
  // The rc test matters: after a failed read info is still zeroed and would pass for "unlocked",
  // so an unlock request would be dropped. On a failed read the lock is set regardless.
  if (rc == 0 && static_cast<int>(info.DirLocked) == lock) {
    std::printf("[%s] Same Dir Lock lock_info.DirLocked [%d], lock [%d]\n", __func__, int(info.DirLocked), lock);
    return 0;
  }
  std::printf("[%s] Same Dir Lock lock_info.DirLocked [%d], lock [%d] 1111\n", __func__, int(info.DirLocked), lock);
  if (trfs_dir_lock(kLockDirs[i], lock) == 0) return 0;
  std::printf("[%s] Error trfs_dir_lock DIR[%s]. locking_flag[%d], lock[%d] 2222\n", __func__, kLockDirs[i],
              int(info.DirLocked), lock);
  return -1;
}

int dir_lock_info(int type) {
  const int i = lock_index(type);
  if (i < 0) {
    std::printf("[%s] Error Directory Path!!\n", __func__);
    return -1;
  }
  trfs_ioctl::lock_info info{};
  const int ret = read_lock_info(kLockDirs[i], &info) == 0 ? static_cast<int>(info.DirLocked) : -1;
  std::printf("[%s] Same Dir Lock Info [%d], Request Info dir_mask [%d], ret = [%d]\n", __func__, int(info.DirLocked),
              type, ret);
  return ret;
}

int check_dir_lock(int type) {
  unsigned mask = 0;
  for (int i = 0; i < 5; ++i) {
    trfs_ioctl::lock_info info{};
    // One bit per locked folder: event and motion locked give 2 + 8 = 10, and DIR_MOTION then
    // finds 10 & 8 set and takes index 3. A folder that cannot be read counts as unlocked.
    if (read_lock_info(kLockDirs[i], &info) == 0 && info.DirLocked == 1) mask |= 1u << i;
  }
  if (mask == 0) return 0;
  int index = -1;
  if (type == DIR_NORMAL && (mask & 1)) index = 0;
  if (type == DIR_EVENT && (mask & 2)) index = 1;
  if (type == DIR_PARKING && (mask & 4)) index = 2;
  if (type == DIR_MOTION && (mask & 8)) index = 3;
  if (type == DIR_CAMCORDER && (mask & 16)) index = 4;
  if (index < 0) {
    std::printf("[%s] Unknown Setting\n", __func__);
    std::printf("[%s] : event Type = %d, ret = [%d]\n", __func__, 0, 0);
    return 0;
  }
  const uint64_t free_kib = GetDirFreeSpace(kLockDirs[index]);
  // Limits in KiB: below 550 MiB (563200) for the normal folder and below 200 MiB (204800) for the
  // others gives -1. GetDirFreeSpace answers UINT64_MAX on failure, which lies above both limits
  // and so gives 0.
  const uint64_t limit = index == 0 ? 563199 : 204799;
  const int ret = free_kib <= limit ? -1 : 0;
  std::printf("[%s] : event Type = %d, ret = [%d]\n", __func__, type, ret);
  return ret;
}

int trfs_cam_check(int front, int rear) {
  trfs_ioctl::cam_status st{front, rear, 0, 0, 0};
  // The second volume is told only after the first one accepted the status; a failure here returns
  // 1 and leaves "/mnt/sdcard" untouched.
  if (volume_ioctl("/mnt/extsd", TRFS_IOCTL_SET_CAM_STATUS, &st) != 0) return 1;
  BBX_SPRINTF("front : %d, rear : %d\n", front, rear);
  return volume_ioctl("/mnt/sdcard", TRFS2_IOCTL_SET_CAM_STATUS, &st);
}

int trfs_urgent_close(int value) {
  std::printf("trfs_urgent_close : %d\n", value);
  int32_t v = value;
  return volume_ioctl("/mnt/extsd", TRFS_IOCTL_REQUEST_URGENT_CLOSE, &v);
}

void ApplyOverwriteLocks(int bits) {
  // Bit 0 is not read. Bits 10 lock event and motion and unlock parking and camcorder; a folder
  // that fails does not stop the next ones.
  set_dir_lock(DIR_EVENT, (bits >> 1) & 1);
  set_dir_lock(DIR_PARKING, (bits >> 2) & 1);
  set_dir_lock(DIR_MOTION, (bits >> 3) & 1);
  set_dir_lock(DIR_CAMCORDER, (bits >> 4) & 1);
}

// The recording file system's ioctls that the hub issues on the mounted volumes.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "DeviceCtrl/DevHelpers.h"

namespace {

// Passes camera presence and time-lapse mode to the file system driver by opening a mount
// directory read-only and issuing an ioctl on that descriptor. Results are reduced to 0 or -1.
int dir_ioctl(const char* dir, unsigned long request, void* arg) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ioctl(fd, request, arg);
  close(fd);
  return rc < 0 ? -1 : 0;
}

}  // namespace

int InformCamStatus(int cam_set) {
  trfs_ioctl::cam_status st{};
  int32_t *flags[] = {&st.front, &st.back, &st.left, &st.right};
  // Bit i of cam_set fills the i-th flag in the order front, back, left, right: 5 (binary 0101)
  // sets front and left.
  for (int i = 0; i < 4; ++i) *flags[i] = (cam_set >> i) & 1;
  if (dir_ioctl("/mnt/extsd", TRFS_IOCTL_SET_CAM_STATUS, &st) < 0) return -1;
  // Reached only once the first volume has accepted the state; a failure there leaves this one
  // untouched.
  if (dir_ioctl("/mnt/sdcard", TRFS2_IOCTL_SET_CAM_STATUS, &st) < 0) return -1;
  return 0;
}

int InformTimeLapseMode(int mode) {
  std::printf("[DEV] trfs_inform_time_lapse_mode %d\n", mode);
  int fd = open("/mnt/extsd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("No TRFS file system found.\n");
    return -1;
  }
  int32_t value = mode;
  int rc = ioctl(fd, TRFS_IOCTL_INFORM_TIME_LAPSE_MODE, &value);
  close(fd);
  if (rc < 0) {
    std::printf("TRFS ioctl failed.\n");
    return -1;
  }
  return 0;
}

// Mounting partition 1 of the card on "/mnt/extsd" with retries (doze wake-up, wake-up
// recording).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DeviceCtrl/DevHelpers.h"
#include "device/platform_mount.h"

namespace {

bool p1_mounted_on_extsd() {
  FILE* f = std::fopen("/proc/mounts", "r");
  if (!f) return false;
  char dev[256], dir[256];
  bool found = false;
  while (!found && std::fscanf(f, "%255s %255s %*[^\n]", dev, dir) == 2)
    found = std::strcmp(dir, "/mnt/extsd") == 0;
  std::fclose(f);
  return found;
}

}  // namespace

int MountExtsd() {
  // Partition 1 holds the v1 volume. The flags word carries only the magic of the old mount
  // interface, as the mount program passes it.
  if (platform_mount("/dev/mmcblk0p1", "/mnt/extsd/", "trfs", 0xC0ED0000ul, "") == 0) return 0;
  const int err = errno;
  std::printf("mount: mounting /dev/mmcblk0p1 on /mnt/extsd/ failed: %s\n", std::strerror(err));
  return -1;
}

int MountExtsdRetry() {
  if (p1_mounted_on_extsd()) return 1;
  int rc = -1;
  for (int attempt = 0; attempt < 5 && !p1_mounted_on_extsd(); ++attempt) rc = MountExtsd();
  return p1_mounted_on_extsd() ? 0 : (rc == 0 ? -1 : rc);
}

int UmountExtsdRetry() {
  int rc = -1;
  for (int attempt = 0; attempt < 5 && (rc = std::system("/bin/umount /mnt/extsd")) != 0; ++attempt) {
  }
  return rc;
}

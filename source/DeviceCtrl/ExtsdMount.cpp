// Mounting partition 1 of the card on "/mnt/extsd" with retries (doze wake-up, wake-up
// recording).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DeviceCtrl/DevHelpers.h"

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

int MountExtsdRetry() {
  if (p1_mounted_on_extsd()) return 1;
  int rc = -1;
  for (int attempt = 0; attempt < 5 && !p1_mounted_on_extsd(); ++attempt)
    rc = std::system("/bin/mount /dev/mmcblk0p1 /mnt/extsd/");
  return p1_mounted_on_extsd() ? 0 : (rc == 0 ? -1 : rc);
}

int UmountExtsdRetry() {
  int rc = -1;
  for (int attempt = 0; attempt < 5 && (rc = std::system("/bin/umount /mnt/extsd")) != 0; ++attempt) {
  }
  return rc;
}

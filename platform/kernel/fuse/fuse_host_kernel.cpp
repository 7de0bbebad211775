// The running kernel's mounts, as the host leaves them behind or takes them away.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "fuse_host_internal.h"

namespace fuse_host {

void detach_dead_mount(const std::string &dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOTCONN) (void)::umount2(dir.c_str(), MNT_DETACH);
}

}  // namespace fuse_host

// A path of any bytes through the user-space core's path calls, on a volume formatted once
// into a sparse image file: splitting, the folder walk, the lookup of its last name and the
// status read. The calls only read; the volume stays as formatted.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fmt_config.h"
#include "trfs_uapi.h"
#include "trfs_ucore.h"
#include "ubd.h"
#include "fuzz_accept.h"

using namespace TRFS_NS;

namespace {

std::string image;

bool mount_once() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return false;
  char name[] = "/tmp/trfs_upathXXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0 || ftruncate(fd, off_t{1} << 30) != 0) return false;
  close(fd);
  image = name;
  std::atexit([] { unlink(image.c_str()); });
  // dashctl's v2 sizes, which fit a card this small.
  fmt_config_reset();
  if (parse_format_config(TRFS_UPATH_CONFIG) != 0) return false;
  g_dev_path = image.c_str();
  if (::bd_init() != 0 || trfs2_init() != 0 || ::bd_open(TRFS_DRIVE) != 0) return false;
  if (trfs2_format_vol(TRFS_DRIVE, 1, 65536, "FUZZ") != 0) return false;
  return trfs2_mount_vol(TRFS_DRIVE, 1) == 0 && uapi::trfs_set_drv(TRFS_DRIVE, 1) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = mount_once();
  if (!ready) std::abort();
  const std::string path(reinterpret_cast<const char *>(data), size);
  static uapi::split_result parts;
  if (uapi::split_path(path.c_str(), &parts) == 0) fuzz_accepted();
  u8 attr;
  (void)uapi::trfs_get_attr(path.c_str(), &attr);
  static trfs_stat st;
  (void)uapi::trfs_read_stat(path.c_str(), &st);
  uapi::trfs_handle h;
  if (uapi::trfs_open_dir(path.c_str(), &h) == 0) {
    while (uapi::trfs_read_dir(&h, &st) == 0) {
    }
    (void)uapi::trfs_close_dir(&h);
  }
  return 0;
}

// volsize: prints the card's sector size and sector count ("512 31116288\n") and nothing else.
#include <cstdio>

#include "frontend.h"
#include "trfs_ucore.h"
#include "ubd.h"

using namespace TRFS_NS;

namespace {

int fail() {
  std::printf("execution aborted.\n");
  return TOOL_FAIL;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 2) {
    tool_usage_volsize(argv[0]);
    return fail();
  }
  g_dev_path = argv[1];
  if (tool_mount_probe("/mnt/extsd", TOOL_IOCTL_VOL_INFO_V1, g_dev_path) != 0) return fail();
  if (tool_start(trfs2_init, TRFS_STR(trfs2_init)) != 0) return fail();
  dev_info info;
  const int rc = trfs2_get_dev_info(TRFS_DRIVE, &info);
  if (rc != 0) {
    std::printf("trfs_get_dev_info() failed (err = %d).\n", rc);
    return fail();
  }
  // The count in 64 bits: a card of 2^31 sectors (1 TiB) or more must not print negative or
  // clamped.
  const unsigned long long sectors = ::bd_device_sectors();
  if (::bd_close(TRFS_DRIVE) != 0 || trfs2_shutdown(1) != 0) return fail();
  std::printf("%u %llu\n", static_cast<unsigned>(info.sector_size), sectors);
  return 0;
}

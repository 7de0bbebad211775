// mkfs.trfs2 (v2 build) and mkfs.trfs (v1 build): formats one volume from a format
// configuration file. Exit status 0 on success, 255 on any failure.
#include <cstdio>
#include <cstring>

#include "fmt_config.h"
#include "frontend.h"
#include "trfs_ucore.h"
#include "ubd.h"

using namespace TRFS_NS;

namespace {

constexpr const char *ABORTED = TRFS_PICK("TRFS format aborted.", "TRFS2 format aborted.");
constexpr int PART_INDEX = TRFS_PICK(0, 1);
constexpr unsigned long VOL_INFO = TRFS_PICK(TOOL_IOCTL_VOL_INFO_V1, TOOL_IOCTL_VOL_INFO_V2);

const char *g_config_path = nullptr;
int g_force_mbr = 0;  // stored only: the format never writes an MBR

int parse_options(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-f") == 0) {
      if (i + 1 < argc) g_config_path = argv[++i];
    } else if (std::strcmp(argv[i], "-m") == 0) {
      g_force_mbr = 1;
    } else if (i == argc - 1) {
      g_dev_path = argv[i];
    } else {
      std::printf("Invalid option : %s\n", argv[i]);
      return -1;
    }
  }
  if (g_config_path == nullptr) {
    std::printf("Format config filename is not given.\n");
    return -1;
  }
  if (g_dev_path == nullptr) {
    std::printf("Memory card device filename is not given.\n");
    return -1;
  }
  return 0;
}

int fail() {
  std::printf("%s\n", ABORTED);
  return TOOL_FAIL;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (parse_options(argc, argv) != 0) {
    tool_usage_mkfs(argv[0]);
    return fail();
  }
  if (tool_mount_probe(TRFS_MOUNT_POINT, VOL_INFO, g_dev_path) != 0) return fail();
  fmt_config_reset();
  if (parse_format_config(g_config_path) != 0) {
    std::printf("Format config file error.\n");
    return fail();
  }
  if (tool_start(trfs2_init, TRFS_STR(trfs2_init)) != 0) return fail();
  const int rc = trfs2_format_vol(TRFS_DRIVE, PART_INDEX, fmt_cfg.cluster_size, fmt_cfg.volume_label);
  if (rc != 0) {
    std::printf(TRFS_PICK("trfs_format_vol() failed (err = %d).\n", "trfs2_format_vol() failed (err = %d).\n"), rc);
    return fail();
  }
  if (::bd_close(TRFS_DRIVE) != 0 || trfs2_shutdown(1) != 0) return fail();
  std::printf("%s\n", TRFS_PICK("TRFS format completed successfully.", "TRFS2 format completed successfully."));
  return 0;
}

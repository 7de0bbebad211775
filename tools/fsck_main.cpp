// fsck.trfs2 (v2 build) and fsck.trfs (v1 build): checks one volume, and with "-a" or "-P"
// repairs it. Exit status 0 when the check ends well, 255 on any failure.
//
// A check without repair writes nothing to the card: the device is opened read-only and what
// the mount itself writes (journal replay and reset, the on-card error log) stays in memory,
// where the check still sees it. The mount's own checks then only look: they would repair in
// memory what the check is to report.
#include <cstdio>
#include <cstring>

#include "frontend.h"
#include "trfs_uapi.h"
#include "trfs_ucore.h"
#include "ubd.h"

using namespace TRFS_NS;

namespace {

constexpr const char *ABORTED = TRFS_PICK("TRFS file system check aborted.", "TRFS2 file system check aborted.");
constexpr int PART_INDEX = TRFS_PICK(0, 1);
constexpr unsigned long VOL_INFO = TRFS_PICK(TOOL_IOCTL_VOL_INFO_V1, TOOL_IOCTL_VOL_INFO_V2);

int g_check_mode = FSCK_MODE_CHECK;

int parse_options(int argc, char **argv) {
  const auto repair_word = [](const char *w) { return std::strcmp(w, "-a") == 0 || std::strcmp(w, "-P") == 0; };
  if (argc == 2 && !repair_word(argv[1])) {
    g_dev_path = argv[1];
    return 0;
  }
  if (argc == 3 && repair_word(argv[1])) {
    g_check_mode = FSCK_MODE_REPAIR;
    g_dev_path = argv[2];
    return 0;
  }
  return -1;
}

int fail() {
  std::printf("%s\n", ABORTED);
  return TOOL_FAIL;
}

// The mount's checks in a run without repair: the partial check reports, and what it leaves
// for the full check is the tool's own check right after the mount.
int partial_check_only(struct super_block *sb, u8 *fw_found) {
  const fsck_partial_result r = fs_check_partial(sb, FSCK_MODE_CHECK);
  *fw_found = r.fw_found;
  return r.rc == TRFS_E_CHECK ? FSCK_E_PARTIAL : r.rc;
}
int full_check_follows(struct super_block *) {
  progress_set_replay(1);
  return TRFS_OK;
}
int full_check_repairs(struct super_block *sb) {
  progress_set_replay(1);
  return fsck_mount_full(sb);
}
int fw_check_only(struct super_block *, u8 *fw_found) {
  *fw_found = 0;
  return TRFS_OK;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (parse_options(argc, argv) != 0) {
    tool_usage_fsck(argv[0]);
    return fail();
  }
  if (tool_mount_probe(TRFS_MOUNT_POINT, VOL_INFO, g_dev_path) != 0) return fail();
  if (g_check_mode == FSCK_MODE_CHECK) {
    bd_set_read_only(true);
    fsck_check_only = 1;
    fsck_ops = {partial_check_only, full_check_follows, fw_check_only};
  } else {
    fsck_ops.full = full_check_repairs;
  }
  progress_reset();
  progress_enable();
  if (tool_start(trfs2_init, TRFS_STR(trfs2_init)) != 0) return fail();
  trfs2_fsck_silent = 0;

  // A repair whose mount or check latched the volume (a journal record the replay could not
  // carry out, a chain the check's own repair met broken) has stored the forced check for the
  // next mount: that mount is this run's second, so one run repairs what a second would.
  int rc = TRFS_OK;
  for (int round = 0; round < 2; round++) {
    const bool last = round == 1 || g_check_mode != FSCK_MODE_REPAIR;
    rc = trfs2_mount_vol(TRFS_DRIVE, PART_INDEX);
    progress_set_mount(rc == TRFS_E_MOUNTED ? 0 : static_cast<u32>(rc));
    if (rc != TRFS_OK) {
      if (rc == TRFS_E_IO && !last) continue;
      progress_set_replay(0);
      std::printf(TRFS_PICK("trfs2_mount_vol() failed (err = %d).\n", "trfs2_mount_vol() failed (err = %d).\n"), rc);
      return fail();
    }
    rc = uapi::trfs_check_vol(TRFS_DRIVE, PART_INDEX, g_check_mode);
    if (rc != TRFS_E_IO || last) break;
    (void)trfs2_umount_vol(TRFS_DRIVE, PART_INDEX);
  }
  progress_all_done();
  if (rc != TRFS_OK) {
    std::printf(TRFS_PICK("TRFS file system check failed (err = %d).\n", "TRFS2 file system check failed (err = %d).\n"), rc);
    if (g_check_mode == FSCK_MODE_CHECK)
      std::printf("%s\n", TRFS_PICK("Retry to execute 'fsck.trfs' with '-a' option (auto correction).",
                                    "Retry to execute 'fsck.trfs2' with '-a' option (auto correction)."));
    return TOOL_FAIL;
  }
  rc = trfs2_umount_vol(TRFS_DRIVE, PART_INDEX);
  if (rc != TRFS_OK) {
    std::printf(TRFS_PICK("trfs2_umount_vol() failed (err = %d).\n", "trfs2_umount_vol() failed (err = %d).\n"), rc);
    return fail();
  }
  if (::bd_close(TRFS_DRIVE) != 0 || trfs2_shutdown(1) != 0) return fail();
  std::printf("%s\n", TRFS_PICK("TRFS file system check completed (result = OK).",
                                "TRFS2 file system check completed (result = OK)."));
  return 0;
}

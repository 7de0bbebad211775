// The volume check: modes and results, the check's state inside the volume record (cluster
// bitmap of the chains it reached, its folder work list, counters and folder marks), and the
// helpers the folder walks and the per-file check share.
#pragma once

#include "trfs2_os.h"
#include "trfs2_seg.h"

namespace TRFS_NS {

// Modes.
inline constexpr int FSCK_MODE_STOP = 0;    // check, stop at the first error
inline constexpr int FSCK_MODE_CHECK = 1;   // report every error, repair nothing, write nothing
inline constexpr int FSCK_MODE_REPAIR = 2;  // check and repair
// Results of the folder walks and the per-file check.
inline constexpr int FSCK_OK = 128;         // no error, or corrected
inline constexpr int FSCK_WRONG_SEG = 129;  // something lies in the wrong segment
inline constexpr int FSCK_ERROR = 130;      // not repaired (modes 0, 1), or the caller repairs
inline constexpr int FSCK_FATAL = 131;      // the check cannot get past it
// Result of the partial check: errors found that it does not repair.
inline constexpr int FSCK_E_PARTIAL = 19;

// A folder on the check's work list (one 1024-byte allocation).
inline constexpr u32 FSCK_PATH_MAX = 780;
struct chk_dir_node {
  chk_dir_node *next;
  u32 parent_clu;
  u32 clu;
  fld_desc *fld;  // null for a folder that is not in the folder table
  u8 dropped;     // phase 1 dropped the folder: phase 2 passes it by
  // A user-created folder's entry in its parent (short entry, extension entries before it,
  // and the descriptor its deletion is journaled under; null owner: none known). The entry
  // stays until the folder's files are out of it.
  fld_desc *owner;
  u32 entry, exts;
  char path[FSCK_PATH_MAX];
};
static_assert(sizeof(chk_dir_node) <= 1024, "a list node fits its allocation");

// The check's state in the volume record. The bitmap and the list exist only while a check
// runs; the counters and marks keep their last values until the next check.
struct fsck_state {
  u8 *chk_bitmap;  // bit c - 2 for cluster c; null while no check runs
  u32 chk_bitmap_bytes;
  chk_dir_node *head, *tail;  // work list, first in first out
  chk_dir_node *emptied;      // user-created folders whose files are out, latest first
  u32 num_dirs;   // folders checked
  u32 num_files;  // files checked
  u16 num_moved;  // files moved into the root (their new names)
  u8 fld_mark[SEG_MAX_FLDS];    // per folder descriptor: reached through the tree
  u8 fld_queued[SEG_MAX_FLDS];  // per folder descriptor: on the work list
  u8 dropped;  // the last structure walk dropped its folder (no valid cluster of its own)
  u32 dropped_clus;  // the clusters of the dropped folder's chain that were its own
  // Per folder descriptor: the first entry that reached it (folder cluster, entry, extension
  // entries; folder 0: none yet), and whether that entry is the one its path names.
  u32 fld_entry_dir[SEG_MAX_FLDS], fld_entry[SEG_MAX_FLDS], fld_entry_exts[SEG_MAX_FLDS];
  u8 fld_entry_named[SEG_MAX_FLDS];
};

// ==== trfs2_fsck.cpp: the checks ============================================================
// Full check in a mode: 0, 20 or 21.
[[nodiscard]] int fs_check(struct super_block *sb, int mode);
// Partial check: 0, 19, 20 or 21, and whether a root file looks like a firmware image. Both
// by value: nothing of the caller is written after the check returned.
struct fsck_partial_result {
  int rc;
  u8 fw_found;
};
[[nodiscard]] fsck_partial_result fs_check_partial(struct super_block *sb, int mode);
// Removes the firmware-image files of the folder at clu (the mount passes the root): 0 or 20.
[[nodiscard]] int fs_check_fwi_file(struct super_block *sb, u32 clu, u8 *found);
// The mount's check seam: the checks in repair mode.
int fsck_mount_partial(struct super_block *sb, u8 *fw_found);
int fsck_mount_full(struct super_block *sb);
int fsck_mount_fw_check(struct super_block *sb, u8 *fw_found);

// --- shared by the folder walks and the per-file check ---
// The bit of a cluster in the check bitmap; false (and nothing set) while no check runs or for
// a cluster outside the volume.
bool chk_bitmap_test(struct super_block *sb, u32 clu);
void chk_bitmap_set(struct super_block *sb, u32 clu);
void chk_bitmap_clear(struct super_block *sb, u32 clu);
// True while a check runs (its bitmap exists).
bool fsck_running(struct super_block *sb);
// An error was found: the result becomes 130. True when the caller must return 130 at once
// (mode 0).
bool fsck_fold_error(int mode, int *result);
// An information line of the check ("[fsck] ..."), left out while trfs2_fsck_silent is set.
void fsck_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// An error line of the check, whatever the silent switch says.
void fsck_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The stop switch of the walks: prints the abort line when the check must stop.
bool fsck_stopped();

// ==== trfs2_fsck_dir.cpp: folder walks ======================================================
[[nodiscard]] int fsck_check_sys_dir(struct super_block *sb, fld_desc *fld, u32 parent, u32 clu,
                                     const char *path, int mode, u8 *found);
[[nodiscard]] int fsck_check_dir1(struct super_block *sb, fld_desc *fld, u32 parent, u32 clu,
                                  const char *path, int mode);
[[nodiscard]] int fsck_check_usr_dir1(struct super_block *sb, fld_desc *root, u32 parent, u32 clu,
                                      const char *path, int mode);
[[nodiscard]] int fsck_check_dir2(struct super_block *sb, fld_desc *fld, u32 clu, const char *path,
                                  int mode);
[[nodiscard]] int fsck_check_usr_dir2(struct super_block *sb, fld_desc *root, u32 parent, u32 clu,
                                      const char *path, int mode);
[[nodiscard]] int fsck_check_fwi_file(struct super_block *sb, fld_desc *fld, u32 clu, u8 *found);
// Takes apart a user-created folder that phase 2 emptied, or that phase 1 dropped: its entry
// in its parent first, then the clusters of its own chain (count for a dropped folder; all of
// them else).
void fsck_remove_usr_dir(struct super_block *sb, const chk_dir_node *n, u32 count);
// Appends a folder to the work list. False without memory.
bool fsck_insert_into_chk_dir_list(struct super_block *sb, u32 parent, u32 clu, fld_desc *fld,
                                   const char *path);

}  // namespace TRFS_NS

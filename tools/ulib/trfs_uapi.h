// The user-space core's locked file-access calls: volume selection and check, the volume
// label, the segment table, files and folders by path, and the path resolution they share.
// Only the user-space build has them (the kernel reaches the same jobs through its VFS glue).
// Every call checks its arguments first (23 unless said), then takes the API mutex (7 with
// its line when that fails) and answers a core code.
#pragma once

#include "trfs2_core.h"
#include "trfs2_user.h"

namespace TRFS_NS::uapi {

// An open file or folder: the volume's mount slot and the index of its open-file entry.
struct trfs_handle {
  u32 slot;
  u32 index;
};
static_assert(sizeof(trfs_handle) == 8);

// Open flags: the core's open-file bits (read 0x02, write 0x04, truncate 0x20, append 0x40)
// and create, which makes a missing file first.
inline constexpr int TRFS_O_READ = FOPN_READ;
inline constexpr int TRFS_O_WRITE = FOPN_WRITE;
inline constexpr int TRFS_O_TRUNC = FOPN_TRUNC;
inline constexpr int TRFS_O_APPEND = FOPN_APPEND;
inline constexpr int TRFS_O_CREATE = 0x01;

// --- volumes --------------------------------------------------------------------------------
int trfs_set_drv(int drive, int part);
int trfs_get_drv(int *drive, int *part);
// The full check of a mounted volume without open files: mode 1 check only, 2 repair.
// 4 not mounted, 8 open files; 1 when the volume is latched after it, else the check's code.
int trfs_check_vol(int drive, int part, int mode);
int trfs_set_vol_label(int drive, int part, const char *label);
int trfs_print_seg_info(int drive, int part);
// The 16-byte volume information of the current volume.
int trfs_get_vol_info(u8 *info);

// --- files and folders by path (the current volume) ------------------------------------------
int trfs_open_file(const char *path, int flags, trfs_handle *h);
int trfs_close_file(const trfs_handle *h);
int trfs_read_file(const trfs_handle *h, void *buf, u32 len, u32 *done);
int trfs_write_file(const trfs_handle *h, const void *buf, int len, u32 *done);
int trfs_seek_file(const trfs_handle *h, int whence, int offset, u32 *pos);
int trfs_get_file_size(const trfs_handle *h, u32 *size);
int trfs_feof(const trfs_handle *h, u8 *eof);
int trfs_get_attr(const char *path, u8 *attr);
int trfs_remove_file(const char *path);
int trfs_read_stat(const char *path, trfs_stat *stat);
int trfs_open_dir(const char *path, trfs_handle *h);
// The next entry of an open folder (files and folders, "." and ".." left out): 0, or 17 at
// its end.
int trfs_read_dir(const trfs_handle *h, trfs_stat *stat);
int trfs_rewind_dir(const trfs_handle *h);
int trfs_close_dir(const trfs_handle *h);
// The next name the core removed on its own in a recording folder (path "/normal" ...).
int trfs_get_del_file_list(const char *folder, trfs_del_file_rec *rec);

// --- path resolution ----------------------------------------------------------------------------
inline constexpr u32 PATH_MAX_SCAN = 780;
inline constexpr u32 PATH_MAX_COMPONENTS = 4;
inline constexpr u32 PATH_MAX_TOTAL = 260;
// Splits a path into at most four components; a leading "/" or "\" is a component of its
// own. 0, or 10 (empty, too long, a fifth component).
struct split_result {
  u32 count;
  char part[PATH_MAX_COMPONENTS][PATH_MAX_SCAN + 1];
};
int split_path(const char *path, split_result *out);
// Walks the folders of the path from the root: the parent folder's cluster and the last
// component's name. 0; 10 a bad name or a path of 260 characters or more; 12 a folder on the
// way that does not exist (or is a file); 1 latched.
struct resolved_path {
  u32 parent;  // first cluster of the parent folder
  char last[PATH_MAX_SCAN + 1];
};
int resolve_path(struct super_block *sb, const char *path, resolved_path *out);

}  // namespace TRFS_NS::uapi

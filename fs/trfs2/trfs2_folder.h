// Folder queries, channel status and folder handles (trfs2_folder.cpp), and the per-folder
// file lists the glue keeps up to date (trfs2_filelist.cpp).
#pragma once

#include "trfs2_os.h"
#include "trfs2_seg.h"

namespace TRFS_NS {

struct trfs2_volume;

// ==== trfs2_folder.cpp ========================================================================
// Every call that takes the volume answers 4 without a mount slot (except the channel status),
// 23 for an unknown folder name (1 when latched) or the name conversion's error, else 1 when
// the volume is latched, else 0. Called under fs_mutex.

// 16 bytes: clusters, used, free, share in percent of the folder's segment ("/" the root's).
int trfs2_core_get_seg_info(struct super_block *sb, const char *folder, u8 *info);
// First and last I/O block of the folder's segment; 0 and 0 for a folder without segment.
int trfs2_core_get_seg_range(struct super_block *sb, const char *folder, u32 *range);
// Six file sizes in MiB of the folder's first recording-type group; 23 for "/" and folders
// without a group.
int trfs2_core_get_file_info(struct super_block *sb, const char *folder, u32 *sizes);
// Five s32 channel flags FRONT, BACK, LEFT, RIGHT, USB (1 records). 23 when FRONT is 0
// (nothing changed); else the result of the pre-allocation sizing.
int trfs2_core_set_cam_status(struct super_block *sb, const u32 *flags);
// Folder lock of a recording folder, kept in the journal block. 23 for other folders.
int trfs2_core_set_dir_lock(struct super_block *sb, const char *folder, u32 lock);

// The deleted-file query's record; name points to the caller's 64-byte buffer.
inline constexpr u32 DEL_FILE_NAME_BYTES = 64;
struct trfs_del_file_rec {
  u32 has_entry;
  u8 more;
  char *name;
};
// The next name the core removed on its own in a recording folder, the last removed first.
// 12 when the folder is not a recording folder.
int trfs2_core_get_del_file_list(struct inode *dir, void *record);
// A handle on a folder of the user segment: 14 not a folder, 10 a folder outside the user
// segment, 15 the open-file table is full, 1 latched (nothing taken).
int trfs2_core_open_dir(struct inode *dir, struct file *f);
// 14 when the handle is not an open folder; 1 when latched (handle kept).
int trfs2_core_close_dir(struct file *f);
// Appends bytes to the on-card error log; 0.
int trfs2_core_print_error(const char *text, int len);

// ==== trfs2_filelist.cpp ======================================================================
// Lists: 0 "/", then one per row of the format's folder table (1 "/normal" ... 6 "/myfolder").
inline constexpr u32 FILELIST_LISTS = 7;
inline constexpr u8 REC_TYPE_CAMCORDER = 5;
// Guards every list and node; taken outside fs_mutex (killable waits).
extern os_mutex filelist_mutex;

// What insert does once it has the file's stat: adds "/folder/name" (or "/name" for the
// folder "/") with its creation stamp (date << 16 | time) and size to its list. 0; -1 when no
// list takes the folder, without memory, or interrupted. Nothing (0) before the scan.
int filelist_insert_path(const char *folder, const char *name, u32 time_key, u32 size);

// Queries over the lists, without a caller in the system (not exported). A request asks for
// at most max paths into max slots of 140 bytes each; count and more (paths remain) come back.
// Patterns begin with the drive letter C or D (either case, upper-cased in place), then the
// path with wildcards in its folder and name parts ("D:/normal/*_F_N.mp4").
inline constexpr u32 FILELIST_SLOT_BYTES = 140;
struct filelist_req {
  u32 max;
  u32 count;
  u32 more;
  char *buf;
};
// Moves up to max paths off the "removed" list. 0; -1 for another drive, no buffer or an
// interrupted wait.
int trfs2_filelist_get_auto_removed(char drive, filelist_req *req);
// The next paths that match the pattern in name order (by time: in creation order, over the
// lists that keep it) from the query's cursor; a new pattern collects its matches again,
// restart goes back to the first. 0 or -1.
int trfs2_filelist_get(char *pattern, filelist_req *req, int restart);
int trfs2_filelist_get_by_time(char *pattern, filelist_req *req, int restart);
// 1 when exactly one path matches, else 0.
int trfs2_filelist_exist(const char *path);

// Names of list k in name order (time order with by_time, for the time-ordered lists).
// Test view; takes the lists' mutex.
struct filelist_view {
  u32 count;
  char names[16][1024];
};
void filelist_peek(u32 k, bool by_time, filelist_view *out);
// Nodes alive in all lists (a leak shows here after shutdown).
u32 filelist_nodes_alive();

}  // namespace TRFS_NS

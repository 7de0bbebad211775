// Exported interface of the core module (what the VFS glue and the tests link against by
// name) and the core's error codes. Names are written as in the v2 build; trfs2_param.h
// turns them into the v1 names in a v1 build.
#pragma once

#include <cstdint>

#include "trfs2_param.h"

struct super_block;
struct inode;
struct file;

namespace TRFS_NS {

struct trfs_fid;
struct trfs_stat;

// Core error codes: 0 success, small positive numbers for failures. Only the glue turns
// them into negative errno values.
enum trfs_err : int {
  TRFS_OK = 0,
  TRFS_E_IO = 1,          // device failed, or the volume is latched after an integrity failure
  TRFS_E_NOT_VOLUME = 2,  // not a volume of this file system / of this variant
  TRFS_E_MOUNTED = 3,     // super block already in a mount slot
  TRFS_E_NOT_MOUNTED = 4,
  TRFS_E_BAD_FOLDER = 5,
  TRFS_E_INTR = 7,  // a killable wait was interrupted
  TRFS_E_ACCESS = 8,
  TRFS_E_CHECKSUM = 9,
  TRFS_E_NAME = 10,
  TRFS_E_OPEN_STATE = 11,
  TRFS_E_NOT_FOUND = 12,
  TRFS_E_EXISTS = 13,
  TRFS_E_NOT_FILE = 14,
  TRFS_E_MFILE = 15,
  TRFS_E_NOSPC = 16,
  TRFS_E_FILE_END = 17,  // the tools' file access: end of file, or the file is full
  TRFS_E_CHECK = 20,
  TRFS_E_NOMEM = 21,  // also: no free mount slot
  TRFS_E_NOT_SUPPORTED = 22,
  TRFS_E_INVAL = 23,
};

// The errno a core code usually becomes in the glue; an operation may map a code otherwise,
// and a code it does not list becomes -EIO. Out of memory at module load is -ENOMEM; on a
// volume the same code (also "no free mount slot") is -EIO.
constexpr int trfs_errno(int code) {
  switch (code) {
    case TRFS_OK: return 0;
    case TRFS_E_BAD_FOLDER: return -1;    // -EPERM
    case TRFS_E_INTR: return -4;          // -EINTR
    case TRFS_E_ACCESS: return -13;       // -EACCES
    case TRFS_E_NAME: return -22;         // -EINVAL
    case TRFS_E_OPEN_STATE: return -12;   // -ENOMEM
    case TRFS_E_NOT_FOUND: return -2;     // -ENOENT
    case TRFS_E_EXISTS: return -17;       // -EEXIST
    case TRFS_E_NOT_FILE: return -21;     // -EISDIR
    case TRFS_E_MFILE: return -24;        // -EMFILE
    case TRFS_E_NOSPC: return -28;        // -ENOSPC
    default: return -5;                   // -EIO
  }
}

// Local time record of the core: years since 1980, month 1-12, day 1-31, hour, minute,
// second, 0.
struct trfs_tm {
  uint16_t year;
  uint16_t mon;
  uint16_t day;
  uint16_t hour;
  uint16_t min;
  uint16_t sec;
  uint16_t zero;
};

extern "C" {

// --- exported variables (one set per module) ------------------------------------------------
extern uint32_t TRFS2_SECTOR_BITS;      // log2 of the I/O block size in force
extern uint32_t trfs2_write_unit_size;  // bytes
extern uint8_t trfs2_pre_alloc_enable;
extern uint8_t trfs2_fsck_enable;
extern uint32_t trfs2_fsck_silent;
extern uint32_t trfs2_fsck_info[4];  // check progress: state, total, two counters
extern uint8_t trfs2_verify_enable;
extern uint8_t trfs2_verify_failed;
extern uint8_t trfs2_force_print_info;  // information text also goes to the on-card log
extern uint8_t trfs2_errlog_enable;     // the on-card error log is open
extern char trfs2_dummy_vmap[32];       // label of the last mounted volume, zero-terminated
extern char trfs2_dummy_hmap[512];
extern void *trfs2_tmp_buf;

// --- start and stop (not in the export table) -----------------------------------------------
// Core start at module load: banner, block-device layer, print layer, empty mount table.
// 0, or the error of a layer that failed to start.
int trfs2_init(void);
// Core stop; mode 1 drops every mounted volume without touching the card, any other mode
// unmounts them. Always 0.
int trfs2_shutdown(int mode);

// --- locked entry points (take the core mutex) ----------------------------------------------
// First mount step: finds this variant's volume on the device of the super block and keeps
// its first sector for the second step. 0 with the slot index in *slot; 23 for a null slot;
// 3 already mounted; 21 no free slot; 1 device failure; 2 not a volume of this variant;
// 7 interrupted while waiting for the mutex. *slot is 4 when no slot was chosen.
int trfs2_mount_1_vol(struct super_block *sb, int *slot);
// Appends a message of the glue to the on-card error log (nothing when it is closed).
// 0; 23 for null text; 7 interrupted.
int trfs2_print_error(const char *text, int len);
// The other locked entry points: each checks its pointer arguments (23), takes the core mutex
// (7 with its message when the wait is interrupted) and answers the core routine's code.
// Out records: volume information 16 bytes (cluster size, clusters, used, free), segment
// information 16 bytes, segment range first and last I/O block, file information six sizes
// in MiB, channel flags five words FRONT, BACK, LEFT, RIGHT, USB.
int trfs2_mount_2_vol(struct super_block *sb, int slot);
#if !defined(TRFS_USERSPACE)
// The tools unmount by drive and partition instead (trfs2_user.h): in the v1 build both would
// be trfs_umount_vol.
int trfs2_umount_vol(struct super_block *sb);
#endif
int trfs2_sync_vol(struct super_block *sb);
int trfs2_get_vol_info(struct super_block *sb, uint8_t *info);
int trfs2_get_seg_info(struct super_block *sb, const char *folder, uint8_t *info);
int trfs2_get_seg_range(struct super_block *sb, const char *folder, uint32_t *range);
int trfs2_get_file_info(struct super_block *sb, const char *folder, uint32_t *sizes);
int trfs2_get_file_status(struct inode *dir, const char *name, int32_t *status);
int trfs2_set_cam_status(struct super_block *sb, const uint32_t *flags);
int trfs2_get_lock_info(struct super_block *sb, const char *folder, void *info);
int trfs2_set_dir_lock(struct super_block *sb, const char *folder, uint32_t lock);
int trfs2_request_urgent_close(struct super_block *sb, int cut);
int trfs2_get_del_file_list(struct inode *dir, void *record);
int trfs2_get_last_rec_file_info(struct super_block *sb, char *path);
int trfs2_lookup_file(struct inode *dir, const char *name, trfs_fid *fid);
int trfs2_create_file(struct inode *dir, const char *name, int flags, trfs_fid *fid);
int trfs2_remove_file(struct inode *dir, const char *name);
int trfs2_open_file(struct inode *inode, struct file *f, int mode);
int trfs2_close_file(struct file *f, int32_t *status);
// A written recording's final size on the card, the file staying open (each close(2) of a
// descriptor): 0 also for any other file.
int trfs2_settle_file(struct file *f);
int trfs2_truncate_file(struct inode *inode, uint32_t size);
int trfs2_expand_file(struct inode *inode, uint32_t size);
int trfs2_move_file(struct inode *src_dir, const char *src, struct inode *dst_dir, const char *dst,
                    trfs_fid *fid);
int trfs2_copy_file(struct inode *src_dir, const char *src, struct inode *dst_dir, const char *dst,
                    trfs_fid *fid);
int trfs2_set_attr(struct inode *inode, uint8_t attr);
int trfs2_read_stat(struct inode *inode, trfs_stat *stat);
int trfs2_write_stat(struct inode *inode, const trfs_stat *stat);
int trfs2_alloc_clusters(struct file *f, int first_of_event, uint32_t len, uint32_t *granted);
int trfs2_commit_alloc_clusters(struct file *f, uint32_t granted, uint32_t written);
int trfs2_undo_alloc_clusters(struct inode *inode, uint32_t size);
int trfs2_map_cluster(struct inode *inode, uint32_t index, uint32_t *clu);
// Folders are fixed by the format: both answer 22 once the arguments pass.
int trfs2_create_dir(struct super_block *sb, const char *path, void *out);
int trfs2_remove_dir(struct super_block *sb, const char *path);
int trfs2_open_dir(struct inode *dir, struct file *f);
int trfs2_close_dir(struct file *f);
int trfs2_read_dir(struct file *f, trfs_stat *stat);
int trfs2_dump(const void *data, int len);

// --- per-folder file lists (their own mutex) ----------------------------------------------------
int trfs2_filelist_init(void);
int trfs2_filelist_shutdown(void);
int trfs2_filelist_scan(struct inode *root);
int trfs2_filelist_insert(struct inode *file, const char *folder, const char *name);
int trfs2_filelist_delete(const char *folder, const char *name);
int trfs2_filelist_get_size(int folder_id);

// --- print and time helpers (unlocked) ------------------------------------------------------
// 1 when the call site (source file, site number) may still print, else 0. A site's budget is
// fixed when it is first seen; at most 64 sites are tracked, later ones never print.
int should_be_printed2(const char *src, int site, int budget);
// Error (level 1) or warning (other levels) text for the on-card log, with time stamp.
void sys_print_err_backend2(const char *src, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Information text, collected in memory until the next error text is logged.
void sys_print_info_backend2(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Fills *out with the current local time (clamped to 1980..2107) and returns out.
struct trfs_tm *tm_current2(struct trfs_tm *out);

// --- bitmap helpers: bit n is bit (n & 7) of byte n >> 3 --------------------------------------
int Bitmap_test2(const uint8_t *bitmap, uint32_t n);
void Bitmap_set2(uint8_t *bitmap, uint32_t n);
void Bitmap_clear2(uint8_t *bitmap, uint32_t n);
void Bitmap_nbits_set2(uint8_t *bitmap, uint32_t m, uint32_t count);
void Bitmap_nbits_clear2(uint8_t *bitmap, uint32_t m, uint32_t count);
void Bitmap_set_all2(uint8_t *bitmap, uint32_t bytes);
void Bitmap_clear_all2(uint8_t *bitmap, uint32_t bytes);

// --- wildcard matching ('*', '?', and '/' matching '\'): 1 match, 0 no match -------------------
int pattern_match_n2(const char *pattern, const char *text, int n);
int pattern_match2(const char *pattern, const char *text);
int pattern_match_nocase_n2(const char *pattern, const char *text, int n);
int pattern_match_nocase2(const char *pattern, const char *text);

}  // extern "C"

}  // namespace TRFS_NS

// Exported interface of the core module (what the VFS glue and the tests link against by
// name) and the core's error codes. Names are written as in the v2 build; trfs2_param.h
// turns them into the v1 names in a v1 build.
#pragma once

#include <cstdint>

#include "trfs2_param.h"

struct super_block;

namespace TRFS_NS {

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
  TRFS_E_CHECK = 20,
  TRFS_E_NOMEM = 21,  // also: no free mount slot
  TRFS_E_NOT_SUPPORTED = 22,
  TRFS_E_INVAL = 23,
};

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

// Internal header of the core: the per-volume record, module-wide state, and the prototypes
// of each source file, grouped by the file that defines them.
#pragma once

#include <cstdarg>

#include "trfs2_os.h"
#include "trfs2_log.h"
#include "trfs2_raw.h"
#include "trfs2_seg.h"

namespace TRFS_NS {

inline constexpr const char *TRFS_CORE_VERSION = "v2.42x-240523-Linux-Vexa";
inline constexpr const char *TRFS_FORMAT_VERSION = "v2.42-230420-Vexa";
inline constexpr u32 TRFS_MAX_MOUNT = 4;
inline constexpr u32 TRFS_MAX_IO_BLOCK = 4096;
// Largest cluster this core accepts: above it one cluster would not fit the buffers the core
// sizes from it.
inline constexpr u32 TRFS_MAX_CLUSTER_BITS = 24;

// Block-device state of a volume (kernel form).
struct trfs_bd_state {
  u8 opened;
  u8 io_failed;    // a read or flush failed; cleared by the next open
  u32 block_size;  // bytes
  u32 block_bits;
  u32 num_blocks;  // blocks of the device
};

// Per-volume record, allocated and cleared by the caller, reached through the super block's
// private pointer. Sector numbers are I/O blocks once the second mount step converted them;
// between the two steps they are device sectors of the first step.
struct trfs2_volume {
  // --- geometry ---
  u8 vol_error;           // error latch: set, every call answers TRFS_E_IO until a remount
  u32 num_sectors;        // volume size
  u32 num_clusters;       // first invalid cluster number (clusters + 2)
  u32 cluster_bits;       // log2 of the cluster size in bytes
  u32 clu_blk_bits;       // cluster_bits - SECTOR_BITS
  u32 clu_dentry_bits;    // cluster_bits - 5: directory entries per cluster
  u32 part_start;         // first sector of the volume
  u32 part_start_index;   // 512-byte index of the first sector inside its I/O block
  u32 fat1_sector;
  u32 fat2_sector;
  u32 data_sector;        // cluster 2
  u32 fat_sectors;        // one FAT
  u32 wt_sector;          // write-total sector; 0 for a bare volume
  u32 wt_index;           // 512-byte index of the record inside its I/O block
  u64 write_total;        // bytes written to the volume
  u8 *sect_buf;           // points into sect_buf_area
  alignas(32) u8 sect_buf_area[TRFS_MAX_IO_BLOCK];
  // --- tables of later layers ---
  u32 rec_sector_bits;  // sector_bits of the first sector (device sector size)
  u32 log_sector;       // journal block, I/O blocks; 0 until the system files are read
  seg_tables seg;       // recording types, segments, folders, channel flags
  log_state log;        // journal block and its replay copy
  // --- block device ---
  trfs_bd_state bd;
};

inline trfs2_volume *vol_of(struct super_block *sb) {
  return static_cast<trfs2_volume *>(sb->s_fs_info);
}

// ==== trfs2_mount.cpp: mount table and mount steps ==========================================
struct fs_mount_slot {
  u8 used;
  struct super_block *sb;
};
extern fs_mount_slot fs_mount[TRFS_MAX_MOUNT];
extern u32 fs_mount_count;
// Current I/O block, copied from the block device at each mount step.
extern u32 SECTOR_SIZE, SECTOR_BITS, SECTOR_MASK;
extern os_mutex fs_mutex;

void fs_init();
[[nodiscard]] int trfs2_core_mount_1_vol(struct super_block *sb, int *slot);
// Steps 1 and 2 of the second mount step: opens the device again in the block size the glue
// set, classifies the capacity and checks and converts the geometry of the first sector
// kept by the first step. 0, 1 device or capacity failure (device closed), 2 not a volume
// of this variant (device closed).
[[nodiscard]] int mount_2_geometry(struct super_block *sb, int *capa_index);
// The system-file part of the second mount step, after the geometry: reads the system
// files, sets up the locked-file groups and the journal buffers. 0 or the error of seg_init
// (device closed).
[[nodiscard]] int mount_2_system_files(struct super_block *sb, int capa_index);

// ==== trfs2_boot.cpp: finding the volume, geometry, write-total sector ======================
// Reads sector 0, takes a bare volume or this variant's MBR entry, reads the volume's first
// sector into vol->sect_buf and checks its end signature. Sets part_start, num_sectors and
// wt_sector in device sectors. 0; 1 read failure (latch set); 2 not a volume of this variant.
[[nodiscard]] int vol_find(struct super_block *sb, trfs2_volume *vol);
// Checks the first sector in vol->sect_buf against what vol_find found and converts the
// geometry to I/O blocks of SECTOR_BITS; copies the label into trfs2_dummy_vmap.
// 0 or 2 (the field and both values are printed).
[[nodiscard]] int vol_load_geometry(trfs2_volume *vol);
// Creates or updates this variant's slot of the write-total record when the volume was
// found through an MBR; verifies it by reading it back, else warns that the card is not
// writable and sets the latch. 0, or 1 with the latch set.
[[nodiscard]] int vol_update_write_total(struct super_block *sb, trfs2_volume *vol);
// I/O block and byte offset of the FAT entry of a cluster.
inline void fat_entry_pos(const trfs2_volume *vol, u32 clu, u32 *block, u32 *offset) {
  *block = vol->fat1_sector + (clu >> (SECTOR_BITS - 2));
  *offset = (clu << 2) & SECTOR_MASK;
}

// ==== trfs2_os_linux.cpp: kernel form of the OS layer (see trfs2_os.h) ======================
// Capacity class of a card of this many bytes: 0..7, or -1 when refused.
int capa_index_of(u64 bytes);

// ==== trfs2_print.cpp: print layer ==========================================================
enum trfs_msg_level { TRFS_MSG_INFO = 0, TRFS_MSG_ERR = 1, TRFS_MSG_WARN = 2 };
int oal_init();
int oal_shutdown();
int pr_init();
int pr_shutdown();
int mm_init();
int mm_shutdown();
// One core or glue message: the coloured tag and the text on the console (after " <Err> ",
// " <Warn> " or a blank), then the text to the error printer (errors and warnings) or, while
// trfs2_force_print_info is set, to the information printer.
void trfs_msg(const char *src, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void trfs_vmsg(const char *src, int level, const char *fmt, va_list ap);
// Time-stamp text "yymmdd-hh:mm:ss" of the local time; buf holds at least 16 bytes.
void tm_stamp_text(char *buf, size_t size);
// Test hook: forget every call-site budget.
void pr_budget_reset();

#define TRFS_INFO(fmt, ...) trfs_msg(TRFS_SRC_CORE, TRFS_MSG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TRFS_WARN(fmt, ...) trfs_msg(TRFS_SRC_CORE, TRFS_MSG_WARN, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TRFS_ERR(fmt, ...) trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
// An error printed at most `budget` times from this call site.
#define TRFS_ERR_BUDGET(budget, fmt, ...)                  \
  do {                                                     \
    if (should_be_printed2(TRFS_SRC_CORE, __LINE__, budget)) \
      TRFS_ERR(fmt __VA_OPT__(, ) __VA_ARGS__);            \
  } while (0)

// ==== trfs2_errlog.cpp: on-card error log ===================================================
// Name of the log file in the folder "system", from the configuration system file; empty:
// the volume keeps no log.
extern char errlog_file_name[60];
inline constexpr u32 TRFS_SYSTEM_DIR_CLUSTER = 3;
// Opens the log of the mounted volume. 0 (also when the file does not exist: the log stays
// closed); 10 a name that cannot be an 8.3 name; 1 read failure; 16 no cluster for a new log.
[[nodiscard]] int errlog_init(struct super_block *sb);
// Appends bytes to the open log (restarting it when full). Nothing when closed.
void errlog_write(const char *data, u32 len);
// Closes the log (unmount).
void errlog_close();

// ==== trfs2_util.cpp: small helpers =========================================================
void my_itoa(char *buf, u32 value, int width);
u32 my_atoi(const char *text, int length);
int my_log2(u32 x);
int __wstrchr(const u16 *str, u16 unit);
u32 __wstrlen(const u16 *str);
void __wstrcpy(u16 *dst, const u16 *src);
void __wstrncpy(u16 *dst, const u16 *src, u32 count);
int __wstrcmp(const u16 *a, const u16 *b);
int __wstrncmp(const u16 *a, const u16 *b, u32 count);
void U64_inc(u32 *low, u32 *high);
int U64_cmp(u32 low_a, u32 high_a, u32 low_b, u32 high_b);
void *CALLOC(size_t bytes);
// Low byte of the up-case entry of a character (ASCII and Latin-1 letters).
u8 upcase_low(u8 c);
u8 oal_upcase(u8 c);

// A node and a list head both begin with next and previous; an empty head links to itself.
struct list_node {
  list_node *next;
  list_node *prev;
};
void listout(list_node *node);
void push_to_mru(list_node *node, list_node *head);
void push_to_lru(list_node *node, list_node *head);
void move_to_mru(list_node *node, list_node *head);
void move_to_lru(list_node *node, list_node *head);

// Drive helpers of the older path abstraction.
inline constexpr char TRFS_TARGET_DRIVE = 'D';
char DRV_CHR(const char *path);
const char *GET_PATH_WITHOUT_DRV(const char *path);
char GET_DRV_CHR(int n);
const char *GET_DRV_STR(int n);
int GET_DEV_NUM(char letter);

}  // namespace TRFS_NS

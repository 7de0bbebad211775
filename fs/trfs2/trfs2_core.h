// Internal header of the core: the per-volume record, module-wide state, and the prototypes
// of each source file, grouped by the file that defines them.
#pragma once

#include <cstdarg>

#include "trfs2_os.h"
#include "trfs2_log.h"
#include "trfs2_raw.h"
#include "trfs2_seg.h"
#include "trfs2_fmtdef.h"
#include "trfs2_file.h"
#include "trfs2_fsck.h"
#include "trfs2_fsck_file.h"
#include "trfs2_ring.h"
#include "trfs2_fileops.h"
#include "trfs2_folder.h"
#include "trfs2_attr.h"
#include "trfs2_copy.h"

namespace TRFS_NS {

inline constexpr const char *TRFS_CORE_VERSION = "v2.42x-240523-Linux-Vexa";
inline constexpr const char *TRFS_FORMAT_VERSION = "v2.42-230420-Vexa";
inline constexpr u32 TRFS_MAX_MOUNT = 4;
inline constexpr u32 TRFS_MAX_IO_BLOCK = 4096;
// Largest cluster this core accepts: above it one cluster would not fit the buffers the core
// sizes from it.
inline constexpr u32 TRFS_MAX_CLUSTER_BITS = 24;

// A node and a list head both begin with next and previous; an empty head links to itself.
struct list_node {
  list_node *next;
  list_node *prev;
};

// --- block caches -----------------------------------------------------------------------------
// One cached 32 KiB block of the device. The LRU links come first so that a list node of the
// LRU list is the block itself.
struct cache_blk {
  list_node lru;   // in the cache's LRU list, most recently used first
  list_node hash;  // in the bucket of its key
  u8 *data;        // its 32 KiB of the cache buffer, fixed at init
  u32 key;         // first I/O block of the block; 0xFFFFFFFF before it ever held data
  u32 ref;         // callers holding a pointer into it
  u8 valid;
  u8 dirty;
};

inline constexpr u32 CACHE_BLK_SIZE = 0x8000;
inline constexpr u32 CACHE_BLK_BITS = 15;
inline constexpr u32 FAT_CACHE_BLKS = 32;
inline constexpr u32 DIR_CACHE_BLKS = 16;

// A cache of N blocks with N hash buckets; its buffer is part of the volume record.
template <u32 N>
struct blk_cache {
  u8 dirty;  // some block was marked dirty since the last sync
  list_node lru_head;
  list_node bucket[N];
  cache_blk blk[N];
  u8 *buf;  // first 32-byte boundary of area
  u8 area[N * CACHE_BLK_SIZE + 32];
};

// --- segments, folders and recording types: trfs2_seg.h ----------------------------------------
inline constexpr u32 TRFS_MAX_SEG = SEG_MAX_SEGS;

// --- names ------------------------------------------------------------------------------------
inline constexpr u32 TRFS_MAX_NAME = 255;  // UTF-16 units of a long name
struct trfs_file_name {
  u32 uni_len;
  u32 num_exts;                   // extension entries the name needs; 0 for an exact 8.3 name
  u16 uni_name[TRFS_MAX_NAME + 1];
  u8 dos_name[11];
  u8 lcase;     // case bits 0x08 base, 0x10 extension (exact 8.3 names only)
  u8 lossy;     // bit 0: case mixed in a part; 2: the 8.3 name was changed
  u8 dot_kind;  // 0 ".", 1 "..", 254 leading dots, 255 any other
};
inline constexpr u8 DOT_KIND_DOT = 0;
inline constexpr u8 DOT_KIND_DOTDOT = 1;
inline constexpr u8 DOT_KIND_LEADING = 254;
inline constexpr u8 DOT_KIND_OTHER = 255;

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
  u8 data_unfenced;       // file data went to the device after its last cache flush (data_fence)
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
  // --- allocation bitmap: bit c - 2 set while cluster c is in use ---
  u8 bitmap_built;  // 0: every bitmap operation goes to the FAT
  u8 *bitmap;       // (num_clusters + 5) >> 3 bytes
  // --- segment and folder tables ---
  u32 num_seg;
  seg_desc seg[TRFS_MAX_SEG];
  u32 num_recs;
  rec_desc rec[SEG_MAX_RECS];  // 6 groups of 6, type-major
  u32 num_flds;
  fld_desc fld[SEG_MAX_FLDS];
  u8 cam_flag[CH_FLAGS];  // FRONT, BACK, LEFT, RIGHT, USB
  u32 num_cam_enabled;
  // --- tables of later layers ---
  u32 rec_sector_bits;  // sector_bits of the first sector (device sector size)
  u32 log_sector;       // journal block, I/O blocks; 0 until the system files are read
  u8 seg_rebuild;       // the mount's full check rebuilds the recording segments
  u8 log_ready;         // the journal block in memory was read or reset: it may be rewritten
  u8 counts_read;       // the free counts of segments 0-2 came from an intact journal block
  fsck_ring_mark fsck_ring_marks[TRFS_MAX_SEG][4];  // filled by the full check when seg_rebuild
  // --- open files and their free-cluster lists ---
  u32 num_fopn;
  fopn_entry fopn[FOPN_ENTRIES];
  ffcl ffcl_tab[FFCL_LISTS];
  // --- FAT and directory block caches ---
  blk_cache<FAT_CACHE_BLKS> fat_cache;
  blk_cache<DIR_CACHE_BLKS> dir_cache;
  log_state log;        // journal block and its replay copy
  u32 last_rec_dir;     // the last recording file, set by the file-write replay
  u32 last_rec_ent;
  fsck_state fsck;      // the volume check
  // --- block device ---
  trfs_bd_state bd;
  struct super_block *sb;  // the handle the volume is mounted under
};

inline trfs2_volume *vol_of(struct super_block *sb) {
  return static_cast<trfs2_volume *>(sb->s_fs_info);
}

// ==== trfs2_volume.cpp: volume life =========================================================
// Rewrites the journal with check flag 48 (when the mount has read or reset it) and latches
// the volume. Nothing once latched: the first failure already asked for the check.
void vol_force_check(trfs2_volume *vol);
// The journal's check flag only: the next mount checks the volume, this one goes on. For
// damage that a read met and nothing will write over (a reader's broken chain).
void vol_mark_check(trfs2_volume *vol);
// Second mount step with the slot of the first. 0 or the code of the failed step (the
// device closed, the slot free).
[[nodiscard]] int trfs2_core_mount_2_vol(struct super_block *sb, int slot);
// The check-or-replay decision of the second mount step: dseg the directory-segment check
// (64, 65, 66), j the journal read's result and f its check flag. 0 or the code that ends
// the mount.
[[nodiscard]] int mount_check_or_replay(struct super_block *sb, int dseg, int j, u32 f);
// Unmount: dirty cached blocks written unless latched, journal reset keeping its flag, slot
// freed, device closed. 4 without a slot.
int trfs2_core_umount_vol(struct super_block *sb);
// Cached blocks, then the journal's pending file-write record folded. 4, latch (1) or 0.
int trfs2_core_sync_vol(struct super_block *sb);
// The 16-byte volume information. 4 without a slot; 21 when the bitmap cannot be built.
int trfs2_core_get_vol_info(struct super_block *sb, u8 *info);
// Mode 1 drops every mounted volume without touching the card; any other mode unmounts.
void fs_shutdown(int mode);
// Core start (banner, block-device and print layers, the mutex once, empty mount table) and
// stop (fs_shutdown, then the layers); trfs2_module.cpp.
int trfs2_core_init();
int trfs2_core_shutdown(int mode);
// The tools' check mode: the mount repairs no directory entry (trfs2_volume.cpp).
extern u8 fsck_check_only;
void fopn_init(trfs2_volume *vol);
// Index of a newly used entry, or -1 when all 32 are in use.
int fopn_alloc(trfs2_volume *vol);
fopn_entry *fopn_find(trfs2_volume *vol, u32 dir, s32 entry, u8 mask);
// Rewrites a file's directory entry: first cluster, the given size, archive bit, check byte,
// write time. The size is then what the card shows of the file (card_size).
int entry_update_size(struct super_block *sb, trfs_fid *fid, u32 size);
// A recording writing into its pre-allocation: its chain holds the whole reservation, its entry
// on the card the size its data reached (card_size).
bool rec_reserving(const trfs_fid *fid);
// A recording writing into its pre-allocation: its entry takes the size its data reached, a
// second after it last did (now: at once), for the next sync to write after the data. True when
// it did.
bool rec_card_size_follow(struct super_block *sb, trfs_fid *fid, bool now);
// The size whose clusters the file at entry holds, its entry on the card showing card_size: an
// open recording's own size (its whole reservation), while the card shows what its written data
// reached.
u32 fopn_held_size(trfs2_volume *vol, u32 dir, s32 entry, u32 card_size);
void fopn_free(trfs2_volume *vol, int slot);
// The ring removes the file at (dir, entry) while it is open for reading: its identity no
// longer names that entry (the next file placed there is another one) nor any cluster.
void fopn_part_from_removed(trfs2_volume *vol, u32 dir, s32 entry);
// Whether an open entry writes through this identity.
bool fid_has_writer(const trfs2_volume *vol, const trfs_fid *fid);
// Whether entry e, read at the identity's place, still holds the identity's file (folder):
// the ring removes a closed recording, and a removed file's entries may take a new one, while
// a caller still holds the identity through a cached name.
bool fid_matches_entry(const trfs2_volume *vol, const trfs_fid *fid, const trfs_dentry *e);
// The same for a file identity's entry, read from its folder. True for folders, and when the
// entry cannot be read (the caller sees the latch).
bool fid_entry_holds(struct super_block *sb, const trfs_fid *fid);
void ffcl_free(ffcl *list);

// ==== trfs2_alloc.cpp: cluster allocation per segment kind ==================================
inline constexpr u32 ALLOC_SCRATCH = 2000;
// The first free list, marked used; null when all 32 are in use.
ffcl *ffcl_alloc(trfs2_volume *vol);
// Appends count clusters from first (split at the segment's end) to the list. Index of the run
// that received the first part, or -1 when the list has no room (nothing appended).
int ffcl_append(ffcl *list, const seg_desc *seg, u32 first, u32 count, bool keep);
// Searches n write units of a recording segment (all or nothing) into out. n or 0.
u32 cluster_alloc_for_rec_seg(struct super_block *sb, seg_desc *seg, u32 n, u32 *out);
// n write units wholly free inside the used run of a recording segment (room given back
// there), from its oldest cluster on, into out: n or 0. With out null: how many there are, up
// to n.
u32 cluster_alloc_inside_rec_seg(struct super_block *sb, seg_desc *seg, u32 n, u32 *out);
// The write units a recording's pre-allocation can reach now, up to limit: those its search
// takes from the free run and those inside the used run. Neither counts a unit of a locked
// event or one an event's lead handed to a channel that has not written yet.
u32 cluster_count_reachable_for_rec_seg(struct super_block *sb, seg_desc *seg, u32 limit);
// Up to n free clusters of the user segment in ring order into out; the number found.
u32 cluster_alloc_for_usr_seg(struct super_block *sb, seg_desc *seg, u32 n, u32 *out);
// Up to n free allocation units of the user-folder segment into out; the number found.
u32 cluster_alloc_for_myf_seg(struct super_block *sb, seg_desc *seg, u32 n, u32 *out);
// Hands the unit starts of one event out to the channel lists of the recording-type group g in
// its rounds. False when a list has no room.
bool ffcl_hand_out(trfs2_volume *vol, const seg_desc *seg, rec_desc *g, const u32 *starts, u32 n,
                   ffcl *const *lists);
// The chain of a file outside the recording folders now ends at cluster index index, cluster
// clu: every open entry of the file caches that end (each looks up its own cached end when the
// chain grows, and a stale one would link the growth past an earlier cluster).
void chain_end_moved(trfs2_volume *vol, const trfs_fid *fid, u32 index, u32 clu);
void do_commit_alloc_clusters_for_rec_seg(struct super_block *sb, trfs_fid *fid);
int trfs2_core_alloc_clusters(struct file *f, int first_of_event, u32 n, u32 *granted);
int trfs2_core_commit_alloc_clusters(struct file *f, u32 granted, u32 written);
int trfs2_core_undo_alloc_clusters(struct inode *inode, u32 size);
int trfs2_core_map_cluster(struct inode *inode, u32 index, u32 *clu);
// Journaled chain frees, at most LOG_MAX_RUNS runs per transaction. 0 or 1 (latch).
int cluster_free_clu_chain_for_rec_seg(struct super_block *sb, seg_desc *seg, u32 chains,
                                       u32 *first, u32 *counts);
int cluster_free_clu_chain_for_usr_seg(struct super_block *sb, seg_desc *seg, u32 first);
int cluster_free_clu_chain_for_myf_seg(struct super_block *sb, seg_desc *seg, u32 first, u32 count);
u32 cluster_find_last_clu(struct super_block *sb, u32 first, u32 count);
u32 cluster_count_num_clus(struct super_block *sb, u32 first);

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
// Build date and time of the core, kept by the start (not exported).
extern char trfs2_build_date[32];
extern char trfs2_build_time[32];

void fs_init();
[[nodiscard]] int trfs2_core_mount_1_vol(struct super_block *sb, int *slot);
// Steps 1 and 2 of the second mount step: opens the device again in the block size the glue
// set, classifies the capacity and checks and converts the geometry of the first sector
// kept by the first step. 0, 1 device or capacity failure (device closed), 2 not a volume
// of this variant (device closed).
[[nodiscard]] int mount_2_geometry(struct super_block *sb, int *capa_index);
// Step 4's first part: bitmap not built, both caches empty, the bitmap allocated. 0, or 21
// without memory (device closed).
[[nodiscard]] int mount_2_caches(struct super_block *sb);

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
// An error printed at most `budget` times from this call site. The core is split over
// several files, so a site is its own file and line, not the shared source tag.
#define TRFS_ERR_BUDGET(budget, fmt, ...)                  \
  do {                                                     \
    if (should_be_printed2(__FILE__, __LINE__, budget))    \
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
// The volume of the open log with something in it, else null.
struct super_block *errlog_volume();
// Appends bytes to "filesystem_dump.log" in the folder "system", created by the first dump
// after a mount (trfs2_dump.cpp). Nothing while the log is closed or empty.
void errlog_dump(const void *data, int len);
void errlog_dump_reset();
int trfs2_core_dump(const void *data, int len);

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

// ==== trfs2_sector.cpp: sector I/O of the volume ============================================
// Every call returns at once with 1 while the latch vol_error is set, and sets it when the
// device fails; 0 otherwise. Blocks are I/O blocks of the size in force.
[[nodiscard]] int sector_read(struct super_block *sb, u32 block, u8 *buf);
// Takes the device buffer without reading it, copies buf in, marks it for writing.
[[nodiscard]] int sector_write(struct super_block *sb, u32 block, const u8 *buf);
// Drops the block from the device's buffer cache: the next read goes to the card.
[[nodiscard]] int sector_drop(struct super_block *sb, u32 block);
[[nodiscard]] int multi_sector_read(struct super_block *sb, u32 first, u8 *buf, u32 count);
[[nodiscard]] int multi_sector_write(struct super_block *sb, u32 first, const u8 *buf, u32 count);
[[nodiscard]] int multi_sector_read_n_write(struct super_block *sb, u32 src, u32 dst, u32 count);
// Writes every marked block and waits.
[[nodiscard]] int multi_sector_flush(struct super_block *sb);
// Writes zeros over count I/O blocks from first (file data: data_fence orders them).
[[nodiscard]] int zero_blocks(struct super_block *sb, u32 first, u32 count);
// File data handed to the device before a size or chain that covers it reaches the card: the
// device's own cache may keep writes between two flushes in any order, so once data went out
// (data_unfenced) a flush comes before the next metadata block or journal record. 0 or 1.
int data_fence(struct super_block *sb);
// An integrity failure found after its message was printed: within the budget of the call
// site the forced-check line, then the journal's check flag 48 so that the next mount checks
// the volume, then the latch. Every core call answers 1 from then on.
#define TRFS_INTEGRITY_FAILURE(vol)                                           \
  do {                                                                        \
    if (should_be_printed2(__FILE__, __LINE__, TRFS_FSCK_BUDGET))             \
      TRFS_ERR("FSCK forced at next mount time.\n");                          \
    vol_force_check(vol);                                                     \
  } while (0)
// The same line and journal flag for damage that latches nothing (vol_mark_check).
#define TRFS_CHECK_AT_NEXT_MOUNT(vol)                                         \
  do {                                                                        \
    if (should_be_printed2(__FILE__, __LINE__, TRFS_FSCK_BUDGET))             \
      TRFS_ERR("FSCK forced at next mount time.\n");                          \
    vol_mark_check(vol);                                                      \
  } while (0)
inline constexpr int TRFS_FSCK_BUDGET = 1;

// ==== trfs2_cache.cpp: FAT and directory block caches =======================================
// Sector numbers are I/O blocks. Every get is paired with one release or mark-dirty-and-release
// of any sector of the same 32 KiB block; callers never hold every block of a cache at once.
extern u32 fat_blk_sectors, fat_blk_shift, dir_blk_sectors, dir_blk_shift;
void fat_cache_init(struct super_block *sb);
// Pointer to the sector inside its cached block (read on a miss), one reference taken.
u8 *fat_cache_get_blk(struct super_block *sb, u32 sector);
cache_blk *fat_cache_release_blk(struct super_block *sb, u32 sector);
void fat_cache_mark_dirty_and_release_blk(struct super_block *sb, u32 sector);
// Writes every dirty block, most recently used first, then one flush. 0 or 1 (latch).
[[nodiscard]] int fat_cache_sync(struct super_block *sb);
void fat_cache_invalidate_all_blks(struct super_block *sb);
cache_blk *fat_cache_find_blk(struct super_block *sb, u32 key);
void dir_cache_init(struct super_block *sb);
u8 *dir_cache_get_blk(struct super_block *sb, u32 sector);
cache_blk *dir_cache_release_blk(struct super_block *sb, u32 sector);
void dir_cache_mark_dirty_and_release_blk(struct super_block *sb, u32 sector);
[[nodiscard]] int dir_cache_sync(struct super_block *sb);
void dir_cache_invalidate_all_blks(struct super_block *sb);
cache_blk *dir_cache_find_blk(struct super_block *sb, u32 key);
// File data written around the cache into sectors that a cached directory block also covers
// (clusters smaller than a block): copies the new content into the cached block, so that a
// later write-back does not put the old data back. count I/O blocks from first.
void dir_cache_refresh(struct super_block *sb, u32 first, const u8 *buf, u32 count);
// Directory cache if dirty, FAT cache if dirty, then the device's write cache. 0 or 1.
[[nodiscard]] int fs_sync(struct super_block *sb);

// ==== trfs2_fat.cpp: FAT entries and chains =================================================
inline bool check_clu_range(const trfs2_volume *vol, u32 clu, u32 n) {
  if (clu < FIRST_CLUSTER || clu >= vol->num_clusters) return false;
  if (n <= 1) return true;
  const u64 end = u64{clu} + n - 1;
  return end >= FIRST_CLUSTER && end < vol->num_clusters;
}
// The entry of a cluster; every end mark reads as FAT_EOC. Not range-checked.
u32 fat_read(struct super_block *sb, u32 clu);
// 0; 1 for a cluster outside the volume or an invalid value (integrity failure, latch).
[[nodiscard]] int fat_write(struct super_block *sb, u32 clu, u32 value);
// Links count clusters from first (ring order of the segment) ending in next. 0, or 1 for a
// refused run (integrity failure, nothing written).
[[nodiscard]] int fat_chain_alloc(struct super_block *sb, const seg_desc *seg, u32 first, u32 count,
                                  u32 next);
// Writes 0 into count entries from first in ring order. 0 or 1 as above.
[[nodiscard]] int fat_chain_free(struct super_block *sb, const seg_desc *seg, u32 first, u32 count);
// The next cluster of a chain into *next (FAT_EOC at its end). 0; 1 when the link is free,
// 1 or outside the volume (integrity failure) or the volume is latched.
[[nodiscard]] int fat_chain_next(struct super_block *sb, u32 clu, u32 *next);
// The cluster n links after first. 0; 1 when the chain ends before or breaks (integrity
// failure).
[[nodiscard]] int fat_chain_follow(struct super_block *sb, u32 first, u32 n, u32 *out);
// Walks a chain to its end: its last cluster and its length. 0; 1 for a broken link or a
// chain longer than the volume has clusters (a cycle), each an integrity failure.
[[nodiscard]] int fat_chain_walk(struct super_block *sb, u32 first, u32 *last, u32 *count);

// ==== trfs2_bitmap.cpp: allocation bitmap ===================================================
// 0; 21 without memory.
[[nodiscard]] int alloc_bitmap_init(struct super_block *sb);
void alloc_bitmap_free(struct super_block *sb);
bool alloc_bitmap_test(struct super_block *sb, u32 clu);
// True when a cluster of the run (ring order) is in use.
bool alloc_bitmap_test_nbits(struct super_block *sb, const seg_desc *seg, u32 first, u32 count);
[[nodiscard]] int alloc_bitmap_set(struct super_block *sb, u32 clu, u32 value);
[[nodiscard]] int alloc_bitmap_clear(struct super_block *sb, u32 clu);
[[nodiscard]] int alloc_bitmap_set_nbits(struct super_block *sb, const seg_desc *seg, u32 first,
                                         u32 count, u32 next);
[[nodiscard]] int alloc_bitmap_clear_nbits(struct super_block *sb, const seg_desc *seg, u32 first,
                                           u32 count);
// Builds the bitmap from the FAT once, then sums the free clusters of the segments.
u32 fat_count_num_free_clus(struct super_block *sb);
// The same into *free: 0 (the build reads the FAT in the device's buffers and needs no memory
// of its own).
[[nodiscard]] int fat_count_free_clus(struct super_block *sb, u32 *free);
// The user segment's free count from its free clusters; its lc becomes the cluster before the
// first free one (its last cluster when none is free).
void seg_recount_usr_seg(struct super_block *sb);
// The user-folder segment's free count in allocation units: the clusters of the units wholly
// free (through the allocation bitmap once built, else the FAT); its lc becomes the cluster
// before the first unit whose first cluster is free (its last cluster when there is none).
void seg_recount_myf_seg(struct super_block *sb);

// ==== trfs2_dir.cpp: directory slot helpers =================================================
// Pointer to entry i of the directory starting at cluster d, from the directory cache; the
// caller releases *block. Null when the chain breaks before the entry (integrity failure).
trfs_dentry *dir_get_entry(struct super_block *sb, u32 d, u32 i, u32 *block);
s32 dir_find_empty_entries_for_rec_seg(trfs2_volume *vol, const seg_desc *seg,
                                       const rec_desc *rec, u32 n);
// Index of the last entry of the first run of n unused or deleted entries; -1 none.
s32 dir_search_deleted_or_unused_entries(struct super_block *sb, u32 d, u32 n);
s32 dir_find_empty_entries_for_usr_seg(struct super_block *sb, u32 d, u32 n);
u32 dir_count_num_exts(struct super_block *sb, u32 d, u32 e);
// Index of the entry of type t (255 any) whose first cluster is c; -1 for the root; -2 none.
s32 dir_find_entry_with_first_clu(struct super_block *sb, u32 d, u32 c, u8 t);

// First I/O block of a cluster.
inline u32 clu_to_block(const trfs2_volume *vol, u32 clu) {
  return vol->data_sector + ((clu - FIRST_CLUSTER) << vol->clu_blk_bits);
}
// Calls visit(entry, index) for every entry of a directory in order, index counted from 0
// across its clusters, until visit returns false. The clusters are the FAT chain from d
// (contiguous = 0) or d and the contiguous - 1 clusters after it. Ends at the end of the
// chain, at a broken link or after more links than the volume has clusters (integrity
// failures), or when the latch is set. True when visit ended the walk.
template <typename Visit>
bool dir_walk(struct super_block *sb, u32 d, u32 contiguous, Visit visit) {
  trfs2_volume *vol = vol_of(sb);
  const u32 per_block = SECTOR_SIZE >> DENTRY_SIZE_BITS;
  const u32 blocks = 1u << vol->clu_blk_bits;
  const u32 limit = contiguous ? contiguous : vol->num_clusters - FIRST_CLUSTER;
  u32 clu = d;
  u32 index = 0;
  for (u32 hop = 0; hop < limit; hop++) {
    if (vol->vol_error) return false;
    if (!check_clu_range(vol, clu, 1)) {
      TRFS_ERR("%s : clu=%d outside the volume (dir=%d)\n", "dir_walk", clu, d);
      TRFS_INTEGRITY_FAILURE(vol);
      return false;
    }
    for (u32 b = 0; b < blocks; b++) {
      const u32 block = clu_to_block(vol, clu) + b;
      auto *e = reinterpret_cast<trfs_dentry *>(dir_cache_get_blk(sb, block));
      for (u32 k = 0; k < per_block; k++, index++) {
        if (!visit(e + k, index)) {
          dir_cache_release_blk(sb, block);
          return true;
        }
      }
      dir_cache_release_blk(sb, block);
      if (vol->vol_error) return false;
    }
    if (contiguous) {
      clu++;
      continue;
    }
    u32 next;
    if (fat_chain_next(sb, clu, &next) != TRFS_OK || next == FAT_EOC) return false;
    clu = next;
  }
  if (!contiguous) {
    TRFS_ERR("%s : cycle in the chain of dir=%d\n", "dir_walk", d);
    TRFS_INTEGRITY_FAILURE(vol);
  }
  return false;
}

// ==== trfs2_dentry.cpp: directory entries ===================================================
inline constexpr u8 ENTRY_UNUSED = 0;
inline constexpr u8 ENTRY_FILE = 1;
inline constexpr u8 ENTRY_DIR = 2;
inline constexpr u8 ENTRY_LABEL = 8;
inline constexpr u8 ENTRY_EXT = 64;
inline constexpr u8 ENTRY_DELETED = 128;
inline constexpr u8 ATTR_READONLY = 0x01;
inline constexpr u8 ATTR_HIDDEN = 0x02;
inline constexpr u8 ATTR_LABEL = 0x08;
inline constexpr u8 ATTR_DIR = 0x10;
inline constexpr u8 ATTR_ARCHIVE = 0x20;
inline constexpr u8 ATTR_EXT = 0x0F;
inline constexpr u8 DENTRY_MARK = 0x80;
inline constexpr u8 WANT_ANY = 255;  // wanted type of a search: any file or folder

u32 dentry_get_clu0(const trfs_dentry *e);
void dentry_set_clu0(trfs_dentry *e, u32 clu);
u8 dentry_get_cam0(const trfs_dentry *e);
void dentry_set_cam0(trfs_dentry *e, u8 cam);
u8 dentry_get_type(const trfs_dentry *e);
trfs_dentry *dentry_set_type(trfs_dentry *e, u8 type);
trfs_dentry *dentry_set_time(trfs_dentry *e, int which, const trfs_tm *tm);
void dentry_init(trfs_dentry *e, u8 type, const trfs_tm *tm, u32 clu, u8 cam, const u8 dos_name[11],
                 u8 lcase);
u8 dentry_calc_check_nibble(const trfs_dentry *e);
u8 dentry_calc_checksum(const trfs_dentry *e, u8 type);
u8 dentry_get_checksum(const trfs_dentry *e, u8 type);
void dentry_init_ext(trfs_dentry *e, u8 ordinal, u8 checksum, const u16 *units);
// Units of one extension entry into out (room for 13 and a terminator); their count.
u32 dentry_extract_uni_name(const trfs_dentry *e, u16 *out);
// Appends the long name of the short entry at index to out (TRFS_MAX_NAME + 1 units, out[0]
// set to 0 by the caller); stops at 255 units whatever the run of entries holds.
void ext_entry_get_uni_name(struct super_block *sb, u32 d, u32 index, u16 *out);
u8 dos_name_calc_checksum(const u8 dos_name[11]);
s32 dir_find_entry_with_name_for_rec_seg(struct super_block *sb, const seg_desc *seg,
                                         const trfs_file_name *name, u8 want);
s32 dir_find_entry_with_name_for_usr_seg(struct super_block *sb, u32 d, const trfs_file_name *name,
                                         u8 want);

// ==== trfs2_nls.cpp: names ==================================================================
inline constexpr u32 TRFS_UPCASE_LEN = 2918;
extern const u16 uni_upcase[TRFS_UPCASE_LEN];
inline u16 nls_upcase(u16 u) { return u < TRFS_UPCASE_LEN ? uni_upcase[u] : u; }
// The next character of UTF-8 text as its code point (a surrogate value spelled in three bytes
// as itself); *used the bytes it took. -1, with *used 1, when the bytes there are no character
// in its shortest form: a stray or cut byte, an overlong form, a value past U+10FFFF. Reading
// stops at the first byte that does not continue the character, so a terminator ends it.
// Defined here so that the glue, a module of its own, judges a name with the very rules the
// core stores it by, without a further export.
inline s32 nls_utf8_to_uni_char(const u8 *text, u32 *used) {
  const u8 lead = text[0];
  *used = 1;
  if (lead < 0x80) return lead;
  // The range of the second byte leaves out the overlong forms and the values past U+10FFFF.
  u32 len, value;
  u8 low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (u32 k = 1; k < len; k++) {
    const u8 c = text[k];
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return -1;
    value = value << 6 | (c & 0x3Fu);
  }
  *used = len;
  return static_cast<s32>(value);
}
[[nodiscard]] int nls_convert_cstr_name_to_file_name(trfs_file_name *name, char *text);
[[nodiscard]] int nls_convert_cstr_name_to_uni_name(u16 *out, const char *text, u32 count);
// out holds at least 3 * count bytes.
u32 nls_convert_uni_name_to_cstr_name(char *out, const u16 *units, u32 count);
// out holds at least 13 bytes.
u32 nls_convert_dos_name_to_cstr_name(char *out, const u8 dos_name[11], u8 lcase);
// out holds at least 13 units.
u32 nls_convert_dos_name_to_uni_name(u16 *out, const u8 dos_name[11], u8 lcase);
[[nodiscard]] int nls_convert_cstr_name_to_vol_name(u8 out[11], const char *label);
void nls_uni_name_to_dos_name(trfs_file_name *name);
void nls_concat_uni_names(trfs_file_name *name, const u16 *units);
int nls_compare_dos_name(const u8 *a, const u8 *b);
int nls_compare_uni_name(const u16 *a, const u16 *b);
u32 dos_name_attach_numeric_tail(u8 dos_name[11], u32 n);
u32 dos_name_extract_numeric_tail(const u8 dos_name[11]);

}  // namespace TRFS_NS

// Metadata journal: one 4096-byte block in the system file "$VXC_LOG.FL$" that holds the
// record of the metadata operation under way and a snapshot of the segments' ring state.
// The block is kept in card byte order (little-endian words); read and write its words with
// log_word / log_set_word.
#pragma once

#include "trfs2_os.h"
#include "trfs2_raw.h"

namespace TRFS_NS {

struct trfs2_volume;

inline constexpr u32 LOG_BLOCK_SIZE = 4096;
inline constexpr u32 LOG_WORDS = LOG_BLOCK_SIZE / 4;
inline constexpr u32 LOG_MAGIC = 0x55555555;
inline constexpr u32 LOG_MAGIC_SWAPPED = 0xAAAAAAAA;
inline constexpr u32 LOG_LEN_NONE = 660;
inline constexpr u32 LOG_FLAG_KEEP = 255;  // log_reset / log_rewrite: keep fsck_flag
inline constexpr u32 LOG_FSCK_FORCED = 48;
// log_read: the pending record is a check record; the mount lets the check decide.
inline constexpr int TRFS_E_PENDING_CHECK = 19;

// Word indexes (and byte offsets, LOG_B_) of the block.
inline constexpr u32 LOG_W_MAGIC = 0;
inline constexpr u32 LOG_W_KIND = 1;
inline constexpr u32 LOG_W_LEN = 2;
inline constexpr u32 LOG_W_FSCK = 3;
inline constexpr u32 LOG_W_SEG = 4;
inline constexpr u32 LOG_W_LOCKED = 5;  // bit i: dir_locked of segment i
inline constexpr u32 LOG_W_RING = 9;    // + 8 * row + (segment - 3)
inline constexpr u32 LOG_W_FC012 = 38;  // fc of segments 0-2
inline constexpr u32 LOG_W_LC012 = 46;  // lc of segments 0-2
inline constexpr u32 LOG_W_NEWEST = 54;  // newest_ent per recording type
inline constexpr u32 LOG_B_ORDER = 345;  // + 5 * segment + group
inline constexpr u32 LOG_B_PASSED = 370;
inline constexpr u32 LOG_B_INFREE = 395;
inline constexpr u32 LOG_B_WRAPS = 420;
inline constexpr u32 LOG_W_GFIRST = 100;  // + 5 * segment + group
inline constexpr u32 LOG_W_GLAST = 125;
inline constexpr u32 LOG_W_REC = 165;  // the pending record
inline constexpr u32 LOG_W_TOTAL = 1022;
inline constexpr u32 LOG_W_SUM = 1023;
static_assert(LOG_W_RING + 8 * 5 + 4 < LOG_W_NEWEST, "ring rows stay below the newest entries");
static_assert(LOG_W_NEWEST + 36 <= (LOG_B_ORDER + 5 * 3) / 4, "group bytes start behind them");
static_assert(LOG_B_WRAPS + 5 * 7 + 4 < LOG_W_GFIRST * 4 + 5 * 3 * 4, "bytes end before words");
static_assert(LOG_W_GLAST + 5 * 7 + 4 < LOG_W_REC, "groups end before the record");

enum log_kind : u32 {
  LOG_NULL = 0,
  LOG_CREATE_FILE = 1,
  LOG_WRITE_FILE = 2,
  LOG_TRUNC_FILE = 3,
  LOG_COPY_FILE = 4,
  LOG_AUTO_REMOVE_FILE = 5,
  LOG_REMOVE = 6,
  LOG_RENAME = 7,
  LOG_MOVE = 8,
  LOG_LOCK_FILE = 9,
  LOG_UNLOCK_FILE = 10,
  LOG_MODIFY_ENTRY = 11,
  LOG_FREE_CLU_CHAIN = 12,
  LOG_COPY_CLU_CHAIN = 13,
  LOG_FSCK_NULL = 16,
  LOG_FSCK_REMOVE = 17,
  LOG_FSCK_MOVE_FILE = 18,
  LOG_FSCK_RELOC_FILE = 19,
  LOG_FSCK_MODIFY_ENTRY = 20,
  LOG_FSCK_DELETE_ENTRIES = 21,
  LOG_FSCK_TRUNC_CLU_CHAIN = 22,
  LOG_FSCK_FREE_CLU_CHAIN = 23,
  LOG_FSCK_COPY_CLU_CHAIN = 24,
  LOG_FSCK_LOST_CLUSTERS = 25,
};
inline constexpr u32 LOG_KIND_END = 26;
// Length log_begin stores for a kind; 0 for a kind that does not exist.
u32 log_kind_length(u32 kind);
const char *log_kind_name(u32 kind);

// Limits of the record lists.
inline constexpr u32 LOG_MAX_RUNS = 400;
inline constexpr u32 LOG_MAX_FILES = 25;
inline constexpr u32 LOG_MAX_DENTRIES = 8;
inline constexpr u32 LOG_MAX_NAME = 255;
inline constexpr u32 LOG_MAX_EXTS = (LOG_MAX_NAME + 12) / 13;

// The live block and the replay copy, aligned, inside the volume record.
struct log_state {
  u8 *blk;
  u8 *replay;
  alignas(32) u8 area[2][LOG_BLOCK_SIZE];
};

inline u32 log_word(const u8 *blk, u32 w) { return le32_load(blk + 4 * w); }
inline void log_set_word(u8 *blk, u32 w, u32 v) { le32_store(blk + 4 * w, v); }
// Checksum of a block whose length word is valid.
u32 log_calc_checksum(const u8 *blk);

// ==== trfs2_log.cpp ===============================================================================
void log_init(trfs2_volume *vol);
// Fills the snapshot, the write total and the checksum, writes the block and flushes the
// device. 0, or 1 with the latch set.
[[nodiscard]] int log_write(struct super_block *sb);
// Reads and validates the block; then prints the record, restores the snapshot, the free
// counts, the newest entries and the write total. 0; 9 damaged (nothing restored, fsck_flag
// not given); 19 a pending check record (restored, fsck_flag given); 1 read failure.
[[nodiscard]] int log_read(struct super_block *sb, u32 *fsck_flag);
[[nodiscard]] int log_reset(struct super_block *sb, u32 flag);
[[nodiscard]] int log_rewrite(struct super_block *sb, u32 flag, u32 *out);
void log_begin(struct super_block *sb, u32 kind, u32 length, u32 seg, u32 a, u32 b, u32 c);
// Replays the record of the replay copy and syncs. 0; 1 with the latch set (an integrity
// failure or a device failure); 22 for a kind that does not exist.
[[nodiscard]] int log_replay(struct super_block *sb);
void log_append_clu_chain(trfs2_volume *vol, u32 clu, u32 count);
void log_append_dentry(trfs2_volume *vol, u32 a, u32 b, const u8 *entry);

// Writers: each stores its arguments in the record's words and writes the block.
struct log_name {  // the parts of a name the journal keeps
  const u16 *uni_name;
  u32 uni_len;
  u32 num_exts;
  const u8 *dos_name;  // 11 bytes
  u8 lcase;
};
[[nodiscard]] int log_create_file_write(struct super_block *sb, u32 dir, u32 entry, const log_name &name);
[[nodiscard]] int log_write_file_write(struct super_block *sb, u32 dir, u32 entry, u32 size,
                                       u32 first_clu, u32 pre_alloc);
[[nodiscard]] int log_trunc_file_write(struct super_block *sb, u32 dir, u32 entry, u32 size,
                                       u32 last_clu, u32 free_clu, u32 num_free);
[[nodiscard]] int log_auto_remove_file_write(struct super_block *sb, u32 dir, u32 ent, u32 num_ents,
                                             u32 num_files, u32 rec, const u32 *clus,
                                             const u32 *counts);
[[nodiscard]] int log_remove_write(struct super_block *sb, u32 dir, u32 ent, u32 num_ents, u32 clu,
                                   u32 num_clus, u32 rec);
[[nodiscard]] int log_rename_write(struct super_block *sb, u32 dir, u32 new_ent, u32 old_ent,
                                   u32 old_count, const log_name &name, const u8 *old_entry);
[[nodiscard]] int log_move_write(struct super_block *sb, u32 old_dir, u32 new_dir, u32 new_ent,
                                 u32 old_ent, u32 old_count, const log_name &name, const u8 *old_entry);
[[nodiscard]] int log_copy_file_write(struct super_block *sb, u32 old_dir, u32 new_dir, u32 new_ent,
                                      const log_name &name, u32 old_size, u32 new_size, u32 old_clu,
                                      u32 new_clu, u32 next_clu, u32 num_clus_to_copy,
                                      const u8 *src_entry);
[[nodiscard]] int log_copy_clu_chain_write(struct super_block *sb, u32 dir, u32 entry, u32 src_size,
                                           u32 dst_size, u32 num_clus_to_copy);
[[nodiscard]] int log_lock_file_write(struct super_block *sb);
[[nodiscard]] int log_unlock_file_write(struct super_block *sb, u32 first_clu, u32 last_clu);
[[nodiscard]] int log_modify_entry_write(struct super_block *sb, u32 what, u32 dir, u32 entry,
                                         const u8 *new_entry);
[[nodiscard]] int log_free_clu_chain_write(struct super_block *sb, u32 num_files, const u32 *clus,
                                           const u32 *counts);
[[nodiscard]] int log_fsck_remove_write(struct super_block *sb, u32 dir, u32 ent, u32 num_ents,
                                        u32 clu, u32 src_seg);
[[nodiscard]] int log_fsck_move_file_write(struct super_block *sb, u32 old_dir, u32 new_ent,
                                           u32 old_ent, u32 old_count, u32 src_seg,
                                           const log_name &name, const u8 *old_entry);
[[nodiscard]] int log_fsck_reloc_file_write(struct super_block *sb, u32 dir, u32 entry, u32 old_clu,
                                            u32 new_clu, u32 next_clu, u32 num_clus_to_copy);
[[nodiscard]] int log_fsck_copy_clu_chain_write(struct super_block *sb, u32 num_clus_to_copy);
[[nodiscard]] int log_fsck_modify_entry_write(struct super_block *sb);
[[nodiscard]] int log_fsck_delete_entries_write(struct super_block *sb, u32 dir, u32 ent, u32 num_ents);
[[nodiscard]] int log_fsck_trunc_clu_chain_write(struct super_block *sb, u32 last_clu);
[[nodiscard]] int log_fsck_free_clu_chain_write(struct super_block *sb, u32 clu_to_free);
[[nodiscard]] int log_fsck_lost_clusters_write(struct super_block *sb);

// Prints the integrity-failure lines, forces a check at the next mount and latches.
void fs_integrity_failure(struct super_block *sb, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace TRFS_NS

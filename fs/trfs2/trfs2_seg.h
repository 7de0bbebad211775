// Segments, recording types and folders of a mounted volume: the tables the core builds
// from the system files at mount, the sizes derived from them, and the module-wide values
// the system files set.
#pragma once

#include "trfs2_os.h"
#include "trfs2_seg_raw.h"

namespace TRFS_NS {

struct trfs2_volume;
struct seg_desc;

inline constexpr u8 SEG_TYPE_DIR = 0;
inline constexpr u8 SEG_TYPE_USER = 1;
inline constexpr u8 SEG_TYPE_REC = 2;
inline constexpr u32 SEG_DIR = 0;         // segment of every folder's directory clusters
inline constexpr u32 SEG_USR = 1;         // plain folders' files
inline constexpr u32 SEG_MYF = 2;         // "/myfolder"
inline constexpr u32 SEG_FIRST_REC = 3;   // first recording segment
inline constexpr u8 REC_TYPE_USER_FOLDER = 6;
inline constexpr u8 SEG_NONE = 255;
inline constexpr u8 FLD_TYPE_PLAIN = 1;
inline constexpr u8 FLD_TYPE_REC = 2;
// Channel slots.
inline constexpr u32 CH_FRONT = 0, CH_BACK = 1, CH_LEFT = 2, CH_RIGHT = 3, CH_USB = 4, CH_ALL = 5;
inline constexpr u32 CH_FLAGS = 5;  // FRONT..USB

// Locked-file table of a recording segment: up to five locked recording events (groups) of
// one file per channel slot 0-4 each.
inline constexpr u32 FLCK_GROUPS = 5;
inline constexpr u32 FLCK_FILES_PER_GROUP = 5;
inline constexpr u32 FLCK_SLOTS = FLCK_GROUPS * FLCK_FILES_PER_GROUP;
inline constexpr u8 FLCK_ORDER_UNUSED = 255;

struct flck_group;
struct flck_slot {
  u8 used;
  u8 attr;
  u32 home_ent;  // ring entry the file was created at
  u32 slot_ent;  // fixed: last_ent + (k + 1) x ents_per_file
  u32 first_clu;
  u32 last_clu;
  u32 num_clus;
  u32 size;
  u16 date, time;
  u8 camera;
  flck_group *group;
};

struct flck_group {
  u8 used;
  u8 order;          // 0 the oldest used group; FLCK_ORDER_UNUSED
  u8 passed;         // the auto-removal walked past its home entries
  u8 in_free_range;  // its range lies in the free part of the cluster ring
  u8 wraps;          // its range runs over the segment's end
  u32 first_clu;
  u32 last_clu;  // last cluster of its allocation unit
  u32 num_clus;
  u32 num_files;
  u16 date, time;
  flck_slot *slot[FLCK_FILES_PER_GROUP];
};

struct flck_table {
  u32 num_slots_used;
  flck_slot slots[FLCK_SLOTS];
  u32 num_groups_used;
  flck_group groups[FLCK_GROUPS];
  flck_group *last_group;
  u32 total_free_range_clus;
};

// Deleted-file lists: the names the auto-removal took from a recording segment, kept until
// the glue fetches them (newest first). Four per recording segment.
inline constexpr u32 FDEL_LISTS = 4;
inline constexpr u32 MAX_DEL_FILES = 25;
inline constexpr u32 FDEL_NAME_SIZE = 56;  // 55 characters and the terminator

struct fdel_name {
  u32 first_clu;
  u32 num_clus;
  char name[FDEL_NAME_SIZE];
};

struct fdel_list {
  u8 used;
  u32 dir_clu;
  s32 ring_pos;     // last entry the removal reached, -1 at start
  u32 ents_freed;
  u32 first_new;    // index of the first name added since the list was last reused
  u32 num_names;
  char folder[FDEL_NAME_SIZE];
  fdel_name names[MAX_DEL_FILES];
};

// What the full check found of one ring position of a segment (oe, le, oen, len). Crosses
// no boundary, but keeps the check's 24-byte row as it is described.
struct __attribute__((packed)) fsck_ring_mark {
  s32 entry;  // -1 none
  u16 date;
  u16 time;
  u8 odd_sec;  // 100 when the camera byte is 100 or more
  u8 camera;
  u8 wrapped;  // first cluster above the last
  u8 spare;
  u32 first_clu;
  u32 last_clu;
  u32 size;
};
static_assert(sizeof(fsck_ring_mark) == 24);
static_assert(offsetof(fsck_ring_mark, first_clu) == 12 && offsetof(fsck_ring_mark, size) == 20);
inline constexpr u32 RING_MARK_OE = 0, RING_MARK_LE = 1, RING_MARK_OEN = 2, RING_MARK_LEN = 3;

// Recording-type descriptor; the group of type t is rec[6t .. 6t+5].
struct rec_desc {
  u8 id;
  u8 rec_type;
  u8 chan_slot;
  u32 ents_per_file;
  u32 file_clus;
  // Pre-allocation sizing (seg_set_pre_alloc_size).
  u32 event_ents;
  u32 event_clus;
  u32 unit_share;
  u32 unit_gcd;
  u32 round_units;
  s32 newest_ent;  // entry of the newest file of this type, -1 none
  void *clu_list;  // cluster list the allocation prepares for this channel
  u16 suffix[SEG_SUFFIX_MAX + 1];
  u16 tmp_suffix[SEG_SUFFIX_MAX + 1];
};

struct fld_desc {
  u8 id;
  u8 fld_type;
  seg_desc *seg;
  rec_desc *rec_group[2];  // first descriptor of an accepted group, or null
  u32 dir_clu;
  u32 num_dir_clus;  // contiguous from dir_clu
  u16 name[SEG_FLD_NAME_MAX + 1];
};

struct seg_desc {
  u8 id;
  u8 seg_type;
  u8 rec_type;
  u8 percent;
  fld_desc *fld;
  u32 dir_clu;
  u32 first_ent;
  u32 last_ent;
  u32 first_clu;
  u32 last_clu;
  u32 num_ents;
  u32 num_clus;
  // Ring state (recording segments; segments 0-2 use lc and fc only).
  s32 oe, le, oen, len;  // entries
  u32 oc, lc;            // clusters
  u32 fe, fc;            // free entries and clusters
  u16 oe_date, oe_time, le_date, le_time, oen_date, oen_time, len_date, len_time;
  u8 dir_locked;
  flck_table flck;  // recording segments only
  fdel_list fdel[FDEL_LISTS];  // recording segments only
};

// --- globals the system files set (one volume per module) ----------------------------------
extern u8 files_in_camcorder;
extern u8 combined_mode;
extern u8 fl_pre_alloc;
extern char fwi_files[SEG_MAX_NAMES][256];
extern char sys_files[SEG_MAX_NAMES][256];
extern u32 write_unit_bits;
extern u32 write_unit_size;

// Character position from which a recording file's name is compared with the suffixes.
inline constexpr u32 suffix_pos = 18;

// --- reading the system files (trfs2_seg.cpp) ------------------------------------------------
// Reads the eight system files of the mounted volume into the volume's tables and the globals; the
// 4096-byte I/O block is in force. 0; 12 a system file is missing; 1 read failure; 9 a
// checksum mismatch or a record that does not fit the tables; 2 wrong Format Version or
// combined mode; 23 "filesystem_dump.log" exists or a needed file size is 0.
[[nodiscard]] int seg_init(struct super_block *sb, int capa_index);
// Derives the per-channel event sizes and unit shares from the recording-type table and the
// channel flags. 0, or 23 when a needed size is 0 (every failing channel reported, its flag
// cleared).
[[nodiscard]] int seg_set_pre_alloc_size(trfs2_volume *vol);
fld_desc *seg_find_with_dir(trfs2_volume *vol, u32 dir_clu);
// The segment a file of this name belongs to in the folder whose directory starts at dir_clu,
// with its recording-type descriptor in *rec (null for plain folders and "." and ".."); null
// when the name fits no folder there.
struct trfs_file_name;
seg_desc *seg_find_with_name(trfs2_volume *vol, u32 dir_clu, const trfs_file_name *name, rec_desc **rec);
// Check bytes of every entry of the directory segment: 64 sound; 65 bad entries only in the
// folders before the format's folder table; 66 a bad entry in a folder of the table; 1 read
// failure.
inline constexpr int SEG_DIR_SOUND = 64;
inline constexpr int SEG_DIR_BAD_PLAIN = 65;
inline constexpr int SEG_DIR_BAD_FOLDER = 66;
[[nodiscard]] int seg_check_dir_seg(struct super_block *sb);
// Rewrites every bad check byte of the directory segment; each changed block is written and
// flushed at once. A read failure ends the walk silently.
void seg_repair_dir_seg(struct super_block *sb);
// Writes the segment table into the information buffer.
void seg_print_info(trfs2_volume *vol);

// --- ring accounting used by the journal --------------------------------------------------------
u32 seg_calc_num_free_ents(const trfs2_volume *vol, const seg_desc *seg);
u32 seg_calc_num_free_clus(const trfs2_volume *vol, const seg_desc *seg);
u32 seg_ents_per_file(const trfs2_volume *vol, const seg_desc *seg);
// The file at entry was truncated to new_last (FAT_EOC: no cluster left): the holders of the
// oldest and newest clusters and the free clusters follow.
void seg_increase_free_clus(struct super_block *sb, seg_desc *seg, u32 dir, s32 entry, u32 new_last);
// count entries up to `last` (circularly) were removed: the ring's positions, free entries
// and clusters follow; an empty ring is reset.
void seg_increase_free_ents_and_clus(struct super_block *sb, seg_desc *seg, u32 dir, s32 last,
                                     u32 count, rec_desc *rec);
// Moves the ends of the used run where clusters of the ring's files lie outside it (files
// placed in room given back inside the run), keeping the largest free stretch. Called once
// the chains given back are free: true when an end moved.
bool seg_fit_used_run(struct super_block *sb, seg_desc *seg);
// Clusters a..b (ring order) were committed to the file at entry: the ring's newest and
// oldest cluster holders and the free clusters follow.
void seg_decrease_free_clus(struct super_block *sb, seg_desc *seg, s32 entry, u16 date, u16 time,
                            u32 a, u32 b);

// --- locked-file table (the group bookkeeping) ---------------------------------------------------
void flck_init(trfs2_volume *vol);
// Clusters of a circular range first..last of the segment.
u32 flck_range_clus(const seg_desc *seg, u32 first, u32 last, bool wraps);
// Recomputes every used group's in-free-range flag and the table's total.
void flck_calc(seg_desc *seg);
// The slot for a file that is being locked, or null when no group can take it.
flck_slot *flck_alloc(trfs2_volume *vol, seg_desc *seg, u32 size, u32 first_clu, u32 last_clu,
                      u16 date, u16 time, const rec_desc *rec);

}  // namespace TRFS_NS

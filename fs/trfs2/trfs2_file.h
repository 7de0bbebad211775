// Records of the core's write path and volume life: the file identity the glue keeps before
// each inode, the free-cluster list that describes a recording file's clusters as runs, the
// open-file table entry, and the seam through which the mount calls the volume check.
#pragma once

#include <cstddef>

#include "trfs2_os.h"
#include "trfs2_seg.h"

namespace TRFS_NS {

// --- free-cluster list ----------------------------------------------------------------------
inline constexpr u32 FFCL_LISTS = 32;
inline constexpr u32 FFCL_MAX_RUNS = 401;
struct ffcl {
  u32 in_use;
  u32 num_pa;       // leading runs of the pre-allocation (or of the chain at open): never extended
  u32 num_clus;     // clusters in all runs
  u32 num_fat_log;  // runs in use
  u32 first[FFCL_MAX_RUNS];
  u32 count[FFCL_MAX_RUNS];
};

// --- file identity --------------------------------------------------------------------------
inline constexpr u8 FID_FILE = 1;
inline constexpr u8 FID_DIR = 2;
struct trfs_fid {
  u8 type;          // FID_FILE or FID_DIR
  u8 open_count;    // open-file entries pointing to it
  u8 alloc_failed;  // an allocation for this recording file failed
  u8 remove_on_close;
  u8 gone;          // the ring removed the file while it was open for reading
  u32 dir;          // first cluster of the folder that holds the entry
  s32 entry;        // short entry in that folder; -1 for the root
  u16 date, time;   // creation stamp
  u32 size;         // sz: size in the entry
  u32 rsize;        // rsz: highest end of committed data
  u32 dsize;        // dsz: bytes of the clusters the file holds
  u32 card_size;    // the size the entry on the card shows while a pre-allocation is open
  u32 card_tick;    // when the entry last took it (tm_get_tick_count)
  u32 fc;           // first cluster; FAT_EOC none
  s32 map_index;    // map cache: cluster index (-1 none) and its cluster
  u32 map_clu;
  u32 commit_first;  // clusters taken since the last commit (FAT_EOC: none)
  u32 commit_last;
  seg_desc *seg;
  rec_desc *rec;
  ffcl *list;
};

// The glue keeps the identity immediately before its VFS inode.
struct trfs_inode_pair {
  trfs_fid fid;
  struct inode vfs_inode;
};
inline trfs_fid *fid_of(struct inode *inode) {
  return reinterpret_cast<trfs_fid *>(reinterpret_cast<u8 *>(inode) -
                                      offsetof(trfs_inode_pair, vfs_inode));
}

// --- stat record between core and glue ------------------------------------------------------
inline constexpr u32 STAT_NAME_BYTES = 768;
struct trfs_stat {
  char name[STAT_NAME_BYTES];  // long name in UTF-8, or the 8.3 name as text; 0-terminated
  char short_name[13];         // 8.3 name as text
  u8 attr;
  u8 camera;  // byte 13 of the entry
  u16 ctime, cdate, adate, mtime, mdate;
  u32 size;
  u32 alloc_size;  // clusters of the chain x cluster size (read stat only)
};

// --- open-file table ------------------------------------------------------------------------
inline constexpr u32 FOPN_ENTRIES = 32;
inline constexpr u8 FOPN_READ = 0x02;
inline constexpr u8 FOPN_WRITE = 0x04;
inline constexpr u8 FOPN_TRUNC = 0x20;
inline constexpr u8 FOPN_APPEND = 0x40;
inline constexpr u8 FOPN_LISTED = 0x80;  // the file had a free-cluster list at open
inline constexpr u8 FOPN_WRITING = FOPN_WRITE | FOPN_TRUNC | FOPN_APPEND;
struct fopn_entry {
  u8 in_use;
  u8 flags;
  u8 written;  // data was committed through this entry
  u8 dirty;    // size grew since the journal last recorded the file
  u8 finished;  // the urgent close ended the file: the entry waits for its release
  u32 pos;     // byte position of the write in progress
  s32 last_index;  // cached last cluster of the chain and its index (below 1: none)
  u32 last_clu;
  trfs_fid *fid;
  u8 *verify_copy;  // 512-byte areas inside verify_area, 32-byte aligned
  u8 *verify_read;
  alignas(32) u8 verify_area[2][512];
};

// The recorder's descriptor of a recording: opened for writing without read access. Only one
// such open is allowed, and nobody else may change the file's size under it (its buffered
// units and its place in the folder's write gate follow its own writes).
inline bool fopn_records(const fopn_entry &o, const trfs_fid *fid) {
  return o.in_use && o.fid == fid && (o.flags & FOPN_WRITING) && !(o.flags & FOPN_READ);
}

// The open slot of an open file, as the core stores it in the file's private data.
inline int fopn_slot_of(const struct file *f) {
  return static_cast<int>(reinterpret_cast<intptr_t>(f->private_data));
}

// --- volume check seam ----------------------------------------------------------------------
// What the mount's check-or-replay decision runs. The partial check and the full check run in
// repair mode; the partial check and the firmware-image check also tell whether a firmware
// image was found in the root (*fw_found). Each answers a core code (the partial check 0, 19,
// 20 or 21).
struct fsck_seam {
  int (*partial)(struct super_block *sb, u8 *fw_found);
  int (*full)(struct super_block *sb);
  int (*fw_check)(struct super_block *sb, u8 *fw_found);
};
extern fsck_seam fsck_ops;

}  // namespace TRFS_NS

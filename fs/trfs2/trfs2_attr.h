// Operations on an existing entry through its file identity: the stat record, the attribute
// (which locks or unlocks a recording), the lock record of a recording folder, the recording
// that was being written at the last power loss, reading a folder entry by entry, rename and
// move. Every routine runs under fs_mutex and answers a core code; 1 whenever the volume is
// latched.
#pragma once

#include "trfs2_os.h"
#include "trfs2_seg.h"
#include "trfs2_file.h"

namespace TRFS_NS {

struct trfs_file_name;

// ==== trfs2_attr.cpp: stat, attribute, locks ==================================================
// The entry's fields, its long name (else the 8.3 text), its 8.3 text and the clusters of its
// chain. "." and ".." stand for their folder's own entry; the root reports a folder of size 0
// named ".". 0, or 12 when the entry is gone.
int trfs2_core_read_stat(struct inode *inode, trfs_stat *st);
// Size, write time and write date from the record (journaled). 0 or 12.
int trfs2_core_write_stat(struct inode *inode, const trfs_stat *st);
// Read-only on a recording locks it (its entries move behind the ring), off unlocks it;
// anything else rewrites the attribute byte. 0, 5, 8, 12, 16, or an error of lock and unlock.
int trfs2_core_set_attr(struct inode *inode, u8 attr);
// The folder's lock flag and up to five of its locked recordings (trfs_lock_rec). 4, 23.
int trfs2_core_get_lock_info(struct super_block *sb, const char *folder, void *out);
// "/folder/name" of the recording the last mount's replay found being written. 4, 12.
int trfs2_core_get_last_rec_file_info(struct super_block *sb, char *out);

// Moves the recording's entries to its channel's slot entry behind the ring and protects its
// clusters from the auto-removal; the identity follows. 8 when no slot is free (or the file
// holds no cluster): nothing is moved.
int file_lock(struct super_block *sb, seg_desc *seg, trfs_fid *fid, u8 attr, rec_desc *rec);
// Moves a locked recording back to its home entry, or removes it when the auto-removal went
// past its event meanwhile. 0 when the identity is no locked file; 16 when the removal finds
// no deleted-file list (nothing changed).
int file_unlock(struct super_block *sb, seg_desc *seg, trfs_fid *fid, u8 attr);

// Whether ent is the slot entry of one of the segment's locked-file slots (used or not).
bool flck_slot_entry(const seg_desc *seg, u32 ent);

// ==== trfs2_rename.cpp: rename and move ========================================================
// old folder inode and name, new folder inode and name; the identity takes the new place.
// 0, 5, 8, 10, 12, 13, 16.
int trfs2_core_move_file(struct inode *old_dir, const char *old_name, struct inode *new_dir,
                         const char *new_name, trfs_fid *fid);
// A new name inside the file's folder. In a recording folder the entries stay inside the
// file's slot of the ring (16 when the name needs more). 0, 16.
int file_rename(struct super_block *sb, seg_desc *seg, u32 dir, s32 entry, trfs_file_name *name,
                trfs_fid *fid);
// The file's entries into another folder of the same segment under the new name. 0, 16.
int file_move(struct super_block *sb, seg_desc *seg, u32 old_dir, s32 entry, u32 new_dir,
              trfs_file_name *name, trfs_fid *fid);

// ==== trfs2_readdir.cpp: reading a folder =======================================================
// The next file or folder entry of an open folder (trfs2_core_open_dir); an empty name at the
// end. 14 when the handle is not an open folder.
int trfs2_core_read_dir(struct file *f, trfs_stat *st);

// The stat record of entry index of folder dir, without the allocated size (shared by read
// stat and folder reading).
void stat_fill(struct super_block *sb, u32 dir, u32 index, const trfs_dentry *e, trfs_stat *st);

}  // namespace TRFS_NS

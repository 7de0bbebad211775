// File operations of the core: names to identities, creating, opening, removing, closing,
// truncating and expanding files, in recording folders (a ring of fixed entry slots) and in
// plain folders. Every routine runs under fs_mutex and answers a core code; 1 whenever the
// volume is latched.
#pragma once

#include "trfs2_os.h"
#include "trfs2_seg.h"
#include "trfs2_file.h"

namespace TRFS_NS {

struct trfs2_volume;
struct trfs_file_name;
struct fdel_list;  // a deleted-file list of a recording segment (trfs2_fdel)

// ==== write gates: what creation reads of the glue's counters ==============================
// The glue owns the gate counters and its lock c_lock and plugs its reader into this seam;
// until then the reader answers from a stand-in table of the core (gate_stand_in).
inline constexpr u32 GATE_COUNT = 10;
struct gate_seam {
  // gate_open[g] and gate_next[g] read under c_lock: 0, or 7 when the wait was interrupted.
  int (*read)(struct super_block *sb, u32 g, u8 *open, u8 *next);
};
extern gate_seam gate_ops;
struct gate_counters {
  u8 open[GATE_COUNT];
  u8 next[GATE_COUNT];
};
extern gate_counters gate_stand_in;
// First-of-event flag of a creation: 1 when the gate is idle or its current event has a file
// of every enabled camera, and no file waits for the next event.
inline int rec_first_of_event(u8 open, u8 next, u32 num_cam_enabled) {
  return ((open == 0 || open == num_cam_enabled) && next == 0) ? 1 : 0;
}

// ==== trfs2_fileops.cpp: names, lookup, create, open, status, remove ========================
// Skips leading blanks and tabs, cuts trailing blanks and converts the rest. 0 or 10.
[[nodiscard]] int uni_name_resolve_name(trfs2_volume *vol, const char *text, trfs_file_name *name);

int trfs2_core_lookup_file(struct inode *dir, const char *name, trfs_fid *fid);
int trfs2_core_create_file(struct inode *dir, const char *name, int mode, trfs_fid *fid);
int trfs2_core_open_file(struct inode *inode, struct file *f, int mode);
int trfs2_core_get_file_status(struct inode *dir, const char *name, s32 *status);
int trfs2_core_remove_file(struct inode *dir, const char *name);

// A new file at the ring's next slot of segment seg (folder dir). The room for it, or for the
// whole event when first_of_event is 1 and several cameras record, is secured first. Its entry
// names the camera of the channel as the cameras now on tell it, or `camera` when one is given
// (a recording made anew stays the camera's it was).
int file_create_for_rec_seg(struct super_block *sb, seg_desc *seg, u32 dir, trfs_file_name *name,
                            int mode, int first_of_event, rec_desc *rec, trfs_fid *fid, int camera = -1);
int file_create_for_usr_seg(struct super_block *sb, seg_desc *seg, u32 dir, trfs_file_name *name,
                            int mode, trfs_fid *fid);
// Journals and deletes the entries of one file; its chain (*first_clu, *num_clus; FAT_EOC and
// 0 for none) is the caller's to free after the sync.
int file_remove_for_rec_seg(struct super_block *sb, seg_desc *seg, u32 dir, s32 entry,
                            rec_desc *rec, u32 *first_clu, u32 *num_clus);
int file_remove_for_usr_seg(struct super_block *sb, u32 seg_id, u32 dir, s32 entry, u32 *first_clu,
                            u32 *num_clus);
// Removes the files of one batch of a deleted-file list (the names from its first new index
// on, whose entries run down from the list's ring position for its entries freed): one
// journal record, the entries deleted with the ring wrap, the ring's counts given back. The
// chains of the files that hold clusters go to clus/num_clus (room for 25), their number to
// *count; the caller syncs, then frees them with cluster_free_clu_chain_for_rec_seg. Each
// file removed is logged by folder and name with why, the reason it goes.
int file_auto_remove_for_rec_seg(struct super_block *sb, seg_desc *seg, fdel_list *list,
                                 rec_desc *rec, u32 *count, u32 *clus, u32 *num_clus,
                                 const char *why);
// Removes the file at entry of folder dir (no open or lock check): journal, entries, sync,
// then its chain freed.
int remove_file_at(struct super_block *sb, seg_desc *seg, rec_desc *rec, u32 dir, s32 entry);
// The ring entry a locked recording was created at, from the numeric tail of its 8.3 name.
// A tail outside the ring or off the per-file grid is a corrupt slot: the check is forced
// (latch) and 1 is answered.
[[nodiscard]] int rec_home_entry_of(struct super_block *sb, const seg_desc *seg, const rec_desc *rec,
                                    const struct trfs_dentry *e, u32 *home);
bool rec_home_entry_valid(const seg_desc *seg, const rec_desc *rec, u32 ent);
// Marks n entries deleted from entry downwards; below the segment's first entry it goes on at
// its last entry.
void dir_delete_entries(struct super_block *sb, const seg_desc *seg, u32 dir, s32 entry, u32 n);
// Marks the n entries entry - 1 ... entry - n deleted (no wrap).
void dir_delete_exts(struct super_block *sb, u32 dir, s32 entry, u32 n);

// ==== trfs2_close.cpp: close, truncate, expand, urgent close ================================
int trfs2_core_close_file(struct file *f, s32 *status);
// What the close of a written recording writes on the card, the file staying open.
int trfs2_core_settle_file(struct file *f);
int trfs2_core_truncate_file(struct inode *inode, u32 size);
int trfs2_core_expand_file(struct inode *inode, u32 size);
int trfs2_core_request_urgent_close(struct super_block *sb, int truncate);
// Writes the runs added since open into the journal and the FAT, then the final entry.
int file_close_for_rec_seg(struct super_block *sb, fopn_entry *fo);
// Cuts a file to size bytes in the caches; the chain to free after the sync goes to
// *first_clu (FAT_EOC none) and *num_clus.
int file_truncate_for_rec_seg(struct super_block *sb, trfs_fid *fid, u32 size, u32 *first_clu,
                              u32 *num_clus);
int file_truncate_for_usr_seg(struct super_block *sb, trfs_fid *fid, u32 size, u32 *first_clu,
                              u32 *num_clus);
// Cuts the chain of a file outside the recording folders to size bytes, also when it is not
// shorter (clusters a write never committed lie past it), and frees what it cut.
int user_chain_trim(struct super_block *sb, trfs_fid *fid, u32 size);
// The long name of the entry at index as UTF-8 (its 8.3 text when it has none), at most max bytes.
void name_utf8(struct super_block *sb, u32 dir, u32 index, const trfs_dentry *e, char *out, u32 max);
// At mount: recordings whose chain runs past their size (cut while written, the rest of their
// pre-allocation never written) are cut to their size, the tail given back to the ring.
int rec_cut_unwritten_tails(struct super_block *sb);

// One directory entry by folder cluster and index: a copy of it, or a copy stored over it (0,
// or 1 when it cannot be read or the volume is latched), or marked deleted in place.
int dir_entry_copy(struct super_block *sb, u32 dir, u32 index, trfs_dentry *out);
int dir_entry_store(struct super_block *sb, u32 dir, u32 index, const trfs_dentry *in);
void dir_entry_mark_deleted(struct super_block *sb, u32 dir, u32 index);
// An entry's copy marked deleted (its check byte follows).
void dentry_mark_deleted(trfs_dentry *e);

}  // namespace TRFS_NS

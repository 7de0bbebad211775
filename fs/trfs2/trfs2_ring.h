// Ring bookkeeping of the recording segments beyond what the journal needs: creation,
// auto-removal, the rebuild after a check, the segment table on the console, the locked-file
// table's load, skip and unlock, and the deleted-file lists.
#pragma once

#include "trfs2_seg.h"

namespace TRFS_NS {

struct trfs2_volume;

// --- ring walks (trfs2_seg.cpp), shared by the accounting files -------------------------------
// What the ring bookkeeping needs of one file.
struct seg_ring_file {
  s32 ent;
  u32 size, first, last;
  u16 date, time;
  u8 cam;
};
// The next (previous) file position of the ring.
s32 seg_ring_next(const seg_desc *seg, s32 e, u32 epf);
s32 seg_ring_prev(const seg_desc *seg, s32 e, u32 epf);
// Whether the ring entry counts as a file: a file entry, or the empty home of a locked file
// whose event the auto-removal has not passed (the locked file lends its values).
bool seg_ring_file_at(struct super_block *sb, seg_desc *seg, s32 ent, seg_ring_file *out);
// FAT date and time as seconds, for the 2-second rule.
s64 seg_stamp_secs(u16 date, u16 time);
// Up to five files with clusters from `from`, forward (backward when back), and the one that
// holds the oldest (newest) clusters by the selection rule. False when there is none.
bool seg_select_holder(struct super_block *sb, seg_desc *seg, s32 from, bool back, seg_ring_file *best);
void seg_reset_clusters(seg_desc *seg);
void seg_reset_ring(seg_desc *seg, rec_desc *rec);
// Whether e lies in the count entries that end at last (circularly).
bool seg_in_entry_run(const seg_desc *seg, s32 e, s32 last, u32 count);
// The lines of the segment table through a printf-like printer.
void seg_table(trfs2_volume *vol, void (*out)(const char *fmt, ...));

// --- trfs2_ring.cpp ------------------------------------------------------------------------
// A new file was created at entry with its creation stamp: the ring's newest entry and the
// type's newest_ent follow, the free entries are recomputed.
void seg_decrease_free_ents(struct super_block *sb, seg_desc *seg, s32 entry, u16 date, u16 time,
                            rec_desc *rec);
// Makes room for a new recording by removing the oldest files of the ring (not locked ones):
// `ents` entries and `clus` clusters (in whole write units the allocation can reach: the free
// run and the room given back inside the used run both count). 0, or 16 (folder locked, no
// deleted-file list, list overflow; files removed until then stay removed), or 1 when the
// volume latched. An overflow is the lists' room, not the folder's: after the names are
// fetched (trfs2_get_del_file_list) a new call goes on.
[[nodiscard]] int seg_secure_free_ents_and_clus(struct super_block *sb, seg_desc *seg, u32 dir,
                                                u32 ents, u32 clus, rec_desc *rec);
// Rebuilds every recording segment's ring state after the full check (from the check's ring
// marks when seg_rebuild is set, else from the positions kept in the journal block); sets
// seg_rebuild.
void seg_reconfig_rec_seg_after_fsck(struct super_block *sb);
// The segment table of seg_print_info on the console.
void seg_print(trfs2_volume *vol);

// --- trfs2_flck.cpp --------------------------------------------------------------------------
// Fills the file slots of every recording segment from their slot entries and takes the
// locked clusters in the free run off fc; nothing while seg_rebuild is set.
void flck_load(struct super_block *sb);
// Rebuilds every group from its files after a full check.
void flck_load_after_fsck(struct super_block *sb);
// The used slot whose slot entry (by_slot nonzero) or home entry equals entry, or null.
flck_slot *flck_find(seg_desc *seg, u32 entry, int by_slot);
// When clu lies in a used group's range: the group leaves the free range, its clusters go to
// *clus and the cluster after the range is returned. Otherwise FAT_EOC (0x0FFFFFFF).
u32 flck_skip(seg_desc *seg, u32 clu, u32 *clus);
// Takes the slot's file out of its group (the group is freed and the orders close up when it
// was the last one).
void flck_sort(seg_desc *seg, flck_slot *slot);
// Marks the slot unused.
void flck_free(seg_desc *seg, flck_slot *slot);
// The locked file of the slot was cut to size bytes ending at last_clu (its close gives back
// the pre-sized chain it did not fill): the slot follows, and its group's range is built again
// from its files, so that the cut clusters count as free room and are kept no longer.
void flck_cut(trfs2_volume *vol, seg_desc *seg, flck_slot *slot, u32 size, u32 last_clu);

// --- trfs2_fdel.cpp --------------------------------------------------------------------------
void fdel_init(trfs2_volume *vol);
// The first unused list of the segment, set up empty; null when all four are in use.
fdel_list *fdel_alloc(seg_desc *seg);
// A used list with room for another name (its new names start at its count), else as
// fdel_alloc.
fdel_list *fdel_alloc2(seg_desc *seg);
// The first used list, or null.
fdel_list *fdel_find(seg_desc *seg);
void fdel_free(fdel_list *list);
// Appends a name (cut to 55 characters). False when the list holds MAX_DEL_FILES names.
bool fdel_add(fdel_list *list, u32 first_clu, u32 num_clus, const char *name);
// Hands out the newest name of the segment's first used list into name (size bytes, cut and
// terminated) and frees the list when it is emptied. False when there is none; *more tells
// whether names remain.
bool fdel_pop(seg_desc *seg, char *name, u32 size, bool *more);

}  // namespace TRFS_NS

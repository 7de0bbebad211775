// The check's per-file test and its repair actions. The folder walks hand every file entry to
// fsck_check_file and every folder chain to fsck_check_fat_chain; when they decide to repair
// they call the actions below. Every action that writes to the card journals its record
// first and syncs when it is done, so that the next mount's replay completes it.
#pragma once

#include "trfs2_os.h"
#include "trfs2_raw.h"

namespace TRFS_NS {

struct fld_desc;
struct seg_desc;
struct trfs_dentry;

// Modes and results (FSCK_MODE_*, FSCK_OK ... FSCK_FATAL) are the check's: trfs2_fsck.h.
// Free limit of an action that runs outside a check (no walk accepted anything: the whole
// chain is the file's own).
inline constexpr u32 FSCK_ALL_CLUS = 0xFFFFFFFF;

// The per-file check. seg is the segment the caller checks the file against; attr the entry's
// attribute byte (0 when locks are not tested); camera the entry's camera number, or null
// (never for a recording segment). On return *first_clu, *size and *camera hold the values the
// entry has, or has after the repair; *last_clu (may be null) the last accepted cluster
// (recording segments); *num_clus (may be null) the clusters the chain walk accepted and
// marked in the check bitmap: what fsck_remove may free. 128, 129 or 130.
int fsck_check_file(struct super_block *sb, fld_desc *fld, seg_desc *seg, u32 dir, u32 entry, u8 attr,
                    u32 *first_clu, u32 *size, u32 *last_clu, u8 *camera, const char *path,
                    const char *name, int mode, u32 *num_clus);

// Chain checks: size_or_min is a file's size (user and recording segments) or a folder's
// minimum cluster count (directory segment, name unused). *last_clu and *num_clus (each may be
// null) get the last accepted cluster and the accepted count; in mode 2 a bad end is
// truncated after the last accepted cluster, so the chain on the card is then exactly the
// accepted one. 128, 129 or 130.
int fsck_check_fat_chain(struct super_block *sb, seg_desc *seg, const char *path, const char *name,
                         u32 first_clu, u32 size_or_min, u32 *last_clu, int mode, u32 *num_clus);
int fsck_check_fat_chain_for_rec_seg(struct super_block *sb, seg_desc *seg, const char *path,
                                     const char *name, u32 first_clu, u32 size, u32 *last_clu,
                                     int mode, u32 *num_clus);
int fsck_check_fat_chain_for_usr_seg(struct super_block *sb, seg_desc *seg, const char *path,
                                     const char *name, u32 first_clu, u32 size, u32 *last_clu,
                                     int mode, u32 *num_clus);
int fsck_check_fat_chain_for_dir_seg(struct super_block *sb, seg_desc *seg, const char *path,
                                     u32 first_clu, u32 min_clus, u32 *last_clu, int mode,
                                     u32 *num_clus);

bool fsck_is_clu_in_usr_seg(struct super_block *sb, u32 clu);
// Clusters of the chain from first to its end mark or a 0 entry; stops at the latch, at an
// invalid link and after as many links as the volume has clusters.
u32 fsck_get_chain_len(struct super_block *sb, u32 first_clu);
// 1 when the first stamp is 3 seconds or more later, -1 when 3 or more earlier, else 0.
int fsck_compare_fat_times(u16 date1, u16 time1, u16 date2, u16 time2);

// Journaled entry rewrite (LOG_FSCK_MODIFY_ENTRY in the segment of fld): entry n of the
// folder at dir becomes *e. 0 or 1 (latch).
int fsck_modify_entry(struct super_block *sb, fld_desc *fld, u32 dir, u32 n, const trfs_dentry *e);
// Marks entries n, n - 1, ..., n - k + 1 deleted (journaled, synced). 0 or 1.
int fsck_delete_entries(struct super_block *sb, fld_desc *fld, u32 dir, u32 n, u32 k);
// Deletes the short entry n and its k extension entries, then frees at most max_clus clusters
// of its chain: the count the file's own walk accepted (fsck_check_file's *num_clus; 0 when the
// file was not checked; FSCK_ALL_CLUS outside a check). Clusters left unreached are freed by the
// lost-cluster phase. 0 or 1.
int fsck_remove(struct super_block *sb, fld_desc *fld, u32 dir, u32 n, u32 k, u32 max_clus);
// Frees the chain from first, at most max_clus clusters; while a check runs only clusters
// whose check-bitmap bit is set (reached by the caller's walk). Journaled in runs of at most
// 400 clusters, each run synced. 0 or 1.
int fsck_free_clu_chain(struct super_block *sb, u32 first_clu, u32 max_clus);
// Moves file entry n (k extension entries) into the root under a new "BK..." name made of
// the local time, the move counter and long_name (null or empty: the 8.3 name). 128 or 131.
int fsck_move_file(struct super_block *sb, fld_desc *fld, u32 dir, u32 n, u32 k, const u16 *long_name);
// Moves the clusters of file entry n that lie outside the user segment into it. 128 or 131.
int fsck_relocate_file(struct super_block *sb, fld_desc *fld, u32 dir, u32 n, const char *path);
// Copies the rest of a chain into the user segment, from old cluster next_old, linked after
// new cluster prev_new; to_copy clusters still lie outside. 0, or 16 without a free cluster.
int fsck_copy_clu_chain(struct super_block *sb, u32 next_old, u32 prev_new, u32 to_copy);

}  // namespace TRFS_NS

// Moving a recording into "/myfolder": a recording's clusters belong to its segment's ring,
// so its data is copied into allocation units of the user-folder segment, the new entry is
// written, and the recording is removed. Every step is journaled (copy-file record, then one
// copy-chain record per batch of units) so that the mount's replay finishes a cut copy.
#pragma once

#include "trfs2_os.h"
#include "trfs2_seg.h"
#include "trfs2_file.h"

namespace TRFS_NS {

struct trfs_file_name;

// Units one copy-chain record lists at most (its two lists hold 400 positions each, the
// first of which is the unit the batch continues from).
inline constexpr u32 COPY_MAX_UNITS = 399;

// Moves the recording src of folder src_dir into the folder dst_dir of the user-folder
// segment under the name dst. 0 with *fid describing the new file (its entry, the user-folder
// segment, the target folder, its first cluster, no map, no recording type, no list); 10 the
// folders on two volumes, a bad name, the source not in a recording folder or the target not
// in "/myfolder"; 5 an unknown folder; 12 no such source; 8 the source locked or open; 13
// the target name exists; 16 no room in "/myfolder"; 1 latched. Under fs_mutex.
int trfs2_core_copy_file(struct inode *src_dir, const char *src, struct inode *dst_dir, const char *dst,
                         trfs_fid *fid);
// Copies the file at src_ent of src_dir (segment src_seg) into a new entry of dst_dir named
// *name (its numeric tail attached when lossy). The source stays. 0, 16 or 1.
int file_copy(struct super_block *sb, seg_desc *src_seg, u32 src_dir, s32 src_ent, u32 dst_dir,
              trfs_file_name *name, trfs_fid *fid);
// Copies the rest of a source chain, from the unit at next_src on (left clusters), behind the
// target unit starting at last_dst, in journaled batches of at most COPY_MAX_UNITS units; the
// target is the file at dst_ent of dst_dir, dst_size bytes so far. 0 (also when latched
// on the way) or 16 when "/myfolder" has no free unit.
int cluster_copy_clu_chain(struct super_block *sb, seg_desc *src_seg, u32 dst_dir, u32 dst_ent, u32 src_size,
                           u32 dst_size, u32 next_src, u32 last_dst, u32 left);

// ---- shared with the journal replay ------------------------------------------------------
// Copies count clusters of the chain from src into the clusters dst, dst + 1, ... 0 or 1.
[[nodiscard]] int copy_clusters(struct super_block *sb, u32 src, u32 dst, u32 count);
// Writes the target's short entry at ent of dir (from the source entry src_entry: the new
// 8.3 name and case bits, first cluster, size, archive bit, check byte) and its extension
// entries above it. While hidden, the entries are written marked deleted so that a cut copy
// that the replay does not finish leaves no partial file; the marks are taken off once the
// last unit is copied. 0 or 1.
[[nodiscard]] int copy_write_target(struct super_block *sb, u32 dir, u32 ent, const u8 *src_entry,
                                    const u16 *units, u32 num_exts, const u8 *dos_name, u8 lcase,
                                    u32 first_clu, u32 size, bool hidden);
// The copy of a cut operation goes on (cluster_copy_clu_chain); when there is no room for the
// rest, the target is removed again (journaled, synced, its chain released). 0 or 1.
[[nodiscard]] int copy_resume(struct super_block *sb, seg_desc *src_seg, u32 dir, u32 ent, u32 src_size,
                              u32 dst_size, u32 next_src, u32 last_dst, u32 left);
// The target's entry after a batch: still hidden while units remain, shown with its size
// once the last unit is copied; an entry already shown takes the size. 0 or 1.
[[nodiscard]] int copy_set_target_size(struct super_block *sb, u32 dir, u32 ent, u32 size, bool last);

}  // namespace TRFS_NS

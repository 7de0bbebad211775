// Cluster allocation per segment kind: the searches of the three segment kinds, the
// free-cluster lists of recording files, the write path's allocate, commit and undo, the
// mapping of a file's cluster index, and the journaled freeing of chains.
#include <algorithm>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

void do_commit_alloc_clusters_for_rec_seg(struct super_block *sb, trfs_fid *fid) {
  if (fid->commit_first == FAT_EOC || fid->seg == nullptr) return;
  seg_decrease_free_clus(sb, fid->seg, fid->entry, fid->date, fid->time, fid->commit_first,
                         fid->commit_last);
  fid->commit_first = FAT_EOC;
}

}  // namespace TRFS_NS

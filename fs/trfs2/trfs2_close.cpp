// The end of a file's write life: close (the runs added while writing journaled and linked,
// an unused pre-allocation cut, the optional read-back check, remove-on-close), truncation,
// growth of a plain file without data, and the urgent close before power fails.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

u32 clus_of_size(const trfs2_volume *vol, u32 size) {
  return size == 0 ? 0 : ((size - 1) >> vol->cluster_bits) + 1;
}

int latched_or(const trfs2_volume *vol, int rc) { return vol->vol_error ? TRFS_E_IO : rc; }

bool rec_file(const trfs_fid *fid) {
  return fid->seg != nullptr && fid->seg->seg_type == SEG_TYPE_REC && fid->rec != nullptr;
}

u32 run_last(const seg_desc *seg, u32 first, u32 count) {
  const u64 last = u64{first} + count - 1;
  return last > seg->last_clu ? static_cast<u32>(last - seg->num_clus) : static_cast<u32>(last);
}

// The open entry of a file of the glue, or null.
fopn_entry *entry_of(struct file *f, struct super_block **sb, int *slot) {
  if (f == nullptr || f->f_inode == nullptr || f->f_inode->i_sb == nullptr) return nullptr;
  *sb = f->f_inode->i_sb;
  *slot = fopn_slot_of(f);
  if (*slot < 0 || *slot >= static_cast<int>(FOPN_ENTRIES)) return nullptr;
  fopn_entry *fo = &vol_of(*sb)->fopn[*slot];
  return fo->in_use && fo->fid != nullptr ? fo : nullptr;
}

// Nothing but the pre-allocation is in the list, and less than it was written.
bool cut_wanted(const trfs_fid *fid) {
  const ffcl *l = fid->list;
  return fl_pre_alloc == 1 && l != nullptr && l->num_fat_log <= l->num_pa && fid->rsize < fid->size;
}

// Truncates a recording file to what was written, syncs and frees the cut chain.
int cut_to_written(struct super_block *sb, trfs_fid *fid) {
  u32 first = FAT_EOC, count = 0;
  int rc = file_truncate_for_rec_seg(sb, fid, fid->rsize, &first, &count);
  if (rc == TRFS_OK) rc = fs_sync(sb);
  if (rc == TRFS_OK && first != FAT_EOC && count > 0)
    rc = cluster_free_clu_chain_for_rec_seg(sb, fid->seg, 1, &first, &count);
  return rc;
}

// A pending file-write record of a file that is now complete on the card is dropped: the
// journal keeps its state, the next mount replays nothing.
int drop_file_write(struct super_block *sb, const trfs_fid *fid) {
  const u8 *blk = vol_of(sb)->log.blk;
  if (log_word(blk, LOG_W_KIND) == LOG_WRITE_FILE && log_word(blk, 168) == fid->fc)
    return log_reset(sb, LOG_FLAG_KEEP);
  return TRFS_OK;
}

// Ends a written recording file's write life on the card; then the journal's file-write
// record of it, now complete, is dropped.
int finish_rec(struct super_block *sb, fopn_entry *fo, bool may_cut) {
  trfs_fid *fid = fo->fid;
  int rc;
  if (may_cut && cut_wanted(fid)) {
    rc = cut_to_written(sb, fid);
  } else {
    rc = file_close_for_rec_seg(sb, fo);
    if (rc == TRFS_OK) rc = fs_sync(sb);
  }
  return rc == TRFS_OK ? drop_file_write(sb, fid) : rc;
}

void dump_512(const char *title, const u8 *b) {
  TRFS_ERR("%s", title);
  char line[128];
  for (u32 k = 0; k < 512; k += 16) {
    int n = std::snprintf(line, sizeof line, "0%03x: ", k);
    for (u32 j = 0; j < 16; j++) {
      if (j == 8) n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " ");
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02x ", b[k + j]);
    }
    TRFS_ERR("%s\n", line);
  }
}

// Reads back 512 bytes at B + 1 MiB of a closed recording and compares them with what the
// glue copied when it wrote them.
void verify_read_back(struct super_block *sb, fopn_entry *fo) {
  trfs2_volume *vol = vol_of(sb);
  const trfs_fid *fid = fo->fid;
  const u32 b = 1u << TRFS2_SECTOR_BITS;
  const ffcl *l = fid->list;
  if (l == nullptr || fid->size < b + 0x100200u) return;
  const u32 off = b + 0x100000u;
  const u32 index = off >> vol->cluster_bits;
  u32 clu = FAT_EOC, sum = 0;
  for (u32 r = 0; r < l->num_fat_log; r++) {
    if (index < sum + l->count[r]) {
      clu = run_last(fid->seg, l->first[r], index - sum + 1);
      break;
    }
    sum += l->count[r];
  }
  if (!check_clu_range(vol, clu, 1)) return;
  const u32 in_clu = off & ((1u << vol->cluster_bits) - 1);
  const u32 block = clu_to_block(vol, clu) + (in_clu >> SECTOR_BITS);
  if (sector_read(sb, block, vol->sect_buf) != TRFS_OK) {
    TRFS_ERR("%s : I/O verification failed. (read error)\n", "trfs2_core_close_file");
    return;
  }
  std::memcpy(fo->verify_read, vol->sect_buf + (in_clu & SECTOR_MASK & ~511u), 512);
  if (std::memcmp(fo->verify_read, fo->verify_copy, 512) != 0) {
    trfs2_verify_failed = 1;
    TRFS_ERR("%s : I/O verification failed. (comparison error)\n", "trfs2_core_close_file");
    TRFS_ERR("\n");
    dump_512("[data written originally]:\n", fo->verify_copy);
    TRFS_ERR("\n");
    dump_512("[data read from SD]:\n", fo->verify_read);
    TRFS_ERR("\n");
  } else {
    TRFS_INFO(" %s : I/O verification OK.\n", "trfs2_core_close_file");
  }
  (void)sector_drop(sb, block);
}

}  // namespace

namespace {

// Clusters granted to a write that never committed them (its copy failed) lie past the
// file's end: the close gives them back instead of linking them into the chain. Only the runs
// after the pre-allocation are cut; those of the pre-allocation are the chain already.
int drop_unfilled_runs(struct super_block *sb, trfs_fid *fid) {
  trfs2_volume *vol = vol_of(sb);
  const seg_desc *seg = fid->seg;
  ffcl *l = fid->list;
  const u32 need = clus_of_size(vol, fid->size);
  u32 sum = 0, r = 0;
  for (; r < l->num_fat_log; r++) {
    if (r >= l->num_pa && sum + l->count[r] > need) break;
    sum += l->count[r];
  }
  if (r == l->num_fat_log) return TRFS_OK;
  const u32 cut_at = r;
  for (; r < l->num_fat_log; r++) {
    const u32 keep = r == cut_at ? need - std::min(need, sum) : 0;
    u64 first = u64{l->first[r]} + keep;
    if (first > seg->last_clu) first -= seg->num_clus;
    if (alloc_bitmap_clear_nbits(sb, seg, static_cast<u32>(first), l->count[r] - keep) != TRFS_OK)
      return TRFS_E_IO;
    l->num_clus -= l->count[r] - keep;
    if (keep > 0) l->count[r] = keep;
  }
  l->num_fat_log = need > sum ? cut_at + 1 : cut_at;
  fid->dsize = static_cast<u32>(u64{l->num_clus} << vol->cluster_bits);
  return TRFS_OK;
}

}  // namespace

// ==== close =======================================================================================

namespace {

// Journals and links into the FAT the runs a recording file grew by while open (the bitmap
// alone held them); *linked tells whether there were any.
int link_added_runs(struct super_block *sb, trfs_fid *fid, bool after_pa, bool *linked) {
  trfs2_volume *vol = vol_of(sb);
  seg_desc *seg = fid->seg;
  const u32 dir = fid->dir, entry = static_cast<u32>(fid->entry);
  const ffcl *l = fid->list;
  *linked = false;
  int rc;
  if (l != nullptr && l->num_fat_log > l->num_pa) {
    *linked = true;
    u32 start = after_pa ? l->num_pa : 0;
    u32 old_end = after_pa && l->num_pa > 0 ? run_last(seg, l->first[l->num_pa - 1], l->count[l->num_pa - 1])
                                            : FAT_EOC;
    // At most LOG_MAX_RUNS runs per record: a longer tail is journaled and linked in parts.
    while (start < l->num_fat_log) {
      const u32 n = std::min(l->num_fat_log - start, LOG_MAX_RUNS);
      log_begin(sb, LOG_WRITE_FILE, log_kind_length(LOG_WRITE_FILE), seg->id, fid->fc, old_end, n);
      for (u32 r = start; r < start + n; r++) log_append_clu_chain(vol, l->first[r], l->count[r]);
      const u8 *blk = vol->log.blk;
      const bool same = log_word(blk, 168) == fid->fc && log_word(blk, 167) == fid->size;
      rc = log_write_file_write(sb, dir, entry, fid->size, fid->fc, 0);
      // The added runs must reach the card with the record even when size and start did not
      // change.
      if (rc == TRFS_OK && same) rc = log_write(sb);
      if (rc != TRFS_OK) return rc;
      if (vol->bitmap_built) {
        if (old_end != FAT_EOC && fat_write(sb, old_end, l->first[start]) != TRFS_OK) return TRFS_E_IO;
        for (u32 r = start; r < start + n; r++) {
          const u32 next = r + 1 < l->num_fat_log ? l->first[r + 1] : FAT_EOC;
          if (fat_chain_alloc(sb, seg, l->first[r], l->count[r], next) != TRFS_OK) return TRFS_E_IO;
        }
      }
      start += n;
      old_end = run_last(seg, l->first[start - 1], l->count[start - 1]);
    }
  }
  return TRFS_OK;
}

}  // namespace

int file_close_for_rec_seg(struct super_block *sb, fopn_entry *fo) {
  trfs_fid *fid = fo->fid;
  int rc;
  if (fid->list != nullptr && (rc = drop_unfilled_runs(sb, fid)) != TRFS_OK) return rc;
  bool linked;
  if ((rc = link_added_runs(sb, fid, fl_pre_alloc == 1 || (fo->flags & FOPN_LISTED), &linked)) != TRFS_OK)
    return rc;
  if (!linked) {
    log_begin(sb, LOG_WRITE_FILE, log_kind_length(LOG_WRITE_FILE), fid->seg->id, fid->fc, FAT_EOC, 0);
    if ((rc = log_write_file_write(sb, fid->dir, static_cast<u32>(fid->entry), fid->size, fid->fc, 0)) != TRFS_OK)
      return rc;
  }
  return entry_update_size(sb, fid, fid->size);
}

int trfs2_core_close_file(struct file *f, s32 *status) {
  struct super_block *sb = nullptr;
  int slot = -1;
  fopn_entry *fo = entry_of(f, &sb, &slot);
  if (fo == nullptr || fo->fid->type != FID_FILE)
    return sb != nullptr && vol_of(sb)->vol_error ? TRFS_E_IO : TRFS_E_NOT_FILE;
  trfs2_volume *vol = vol_of(sb);
  // The descriptor is closed whatever its close meets: its open record goes with it. Kept, the
  // record would stand for a file whose inode the glue may free, and hold its ring place.
  const auto closed = [&](int code) {
    f->private_data = reinterpret_cast<void *>(static_cast<intptr_t>(-1));
    fopn_free(vol, slot);
    return code;
  };
  if (vol->vol_error) return closed(TRFS_E_IO);
  trfs_fid *fid = fo->fid;
  int rc = TRFS_OK;
  // An entry the urgent close finished has nothing left to write.
  if (fo->written && !fo->finished) {
    if (rec_file(fid) && fid->list != nullptr)
      rc = finish_rec(sb, fo, true);
    else if ((rc = fs_sync(sb)) == TRFS_OK)
      rc = drop_file_write(sb, fid);
  }
  if (trfs2_verify_enable && rec_file(fid) && !(fo->flags & FOPN_READ) && !fo->finished && rc == TRFS_OK)
    verify_read_back(sb, fo);
  const bool remove = fid->open_count == 1 && fid->remove_on_close;
  if (vol->vol_error) return closed(TRFS_E_IO);
  if (rc != TRFS_OK) return closed(rc);
  closed(TRFS_OK);
  if (remove) {
    rc = remove_file_at(sb, fid->seg, fid->rec, fid->dir, fid->entry);
    if (rc != TRFS_OK) return latched_or(vol, rc);
    fid->remove_on_close = 0;
  }
  if (status != nullptr) *status = (trfs2_verify_enable && trfs2_verify_failed) ? -1 : (remove ? 0 : 1);
  return latched_or(vol, TRFS_OK);
}

// A written recording's close, as far as the card goes, while the file stays open: each close(2)
// of a descriptor leaves the final size on the card, so that a close that answered is whole
// whatever happens before the last one. The unwritten pre-allocation is cut and given back, the
// runs the file grew by are linked, the entry rewritten; nothing is left for the close unless a
// later write through the open file (a dup's, a forked child's) grows it again from the ring.
int trfs2_core_settle_file(struct file *f) {
  struct super_block *sb = nullptr;
  int slot = -1;
  fopn_entry *fo = entry_of(f, &sb, &slot);
  if (sb != nullptr && vol_of(sb)->vol_error) return TRFS_E_IO;
  if (fo == nullptr || fo->fid->type != FID_FILE) return TRFS_E_NOT_FILE;
  trfs_fid *fid = fo->fid;
  if (!fo->written || fo->finished || !rec_file(fid) || fid->list == nullptr) return TRFS_OK;
  const int rc = finish_rec(sb, fo, true);
  if (rc != TRFS_OK) return latched_or(vol_of(sb), rc);
  // The linked runs are chain on the card now: a later close links nothing twice.
  if (fid->list != nullptr) fid->list->num_pa = fid->list->num_fat_log;
  fo->written = 0;
  return latched_or(vol_of(sb), TRFS_OK);
}

// ==== truncate ====================================================================================

namespace {

// Clears the map caches of the file and of every open entry on it; positions follow rsize.
void forget_positions(trfs2_volume *vol, trfs_fid *fid) {
  fid->map_index = -1;
  for (auto &o : vol->fopn) {
    if (!o.in_use || o.fid != fid) continue;
    o.last_index = -1;
    o.pos = std::min(o.pos, fid->rsize);
  }
}

// Where a file cut to k clusters ends and what it frees; the list, when there is one, is
// cut to k clusters.
int cut_chain(struct super_block *sb, trfs_fid *fid, u32 s, u32 *new_end, u32 *first, u32 *count) {
  trfs2_volume *vol = vol_of(sb);
  // An open recording holds every cluster of its list, also those of a pre-allocation past
  // the size the caller hands over; any other file every cluster of its chain, also those a
  // write was given and never committed (they lie past its size).
  u32 held = 0;
  if (fid->list != nullptr) {
    held = fid->list->num_clus;
  } else if (check_clu_range(vol, fid->fc, 1)) {
    held = cluster_count_num_clus(sb, fid->fc);
    if (vol->vol_error) return TRFS_E_IO;
  }
  *count = std::max(clus_of_size(vol, fid->size), held);
  *first = *count > 0 ? fid->fc : FAT_EOC;
  *new_end = FAT_EOC;
  if (s == 0) {
    fid->dsize = 0;
    ffcl_free(fid->list);
    fid->list = nullptr;
    return TRFS_OK;
  }
  const u32 k = clus_of_size(vol, s);
  fid->dsize = k << vol->cluster_bits;
  if (k >= *count) {
    *first = FAT_EOC;
    *count = 0;
    return TRFS_OK;
  }
  *new_end = cluster_find_last_clu(sb, fid->fc, k);
  if (vol->vol_error) return TRFS_E_IO;
  u32 next;
  if (fat_chain_next(sb, *new_end, &next) != TRFS_OK) return TRFS_E_IO;
  *first = next;
  *count -= k;
  if (ffcl *l = fid->list; l != nullptr) {
    u32 sum = 0;
    for (u32 r = 0; r < l->num_fat_log; r++) {
      if (sum + l->count[r] >= k) {
        l->count[r] = k - sum;
        l->num_fat_log = r + 1;
        break;
      }
      sum += l->count[r];
    }
    l->num_clus = k;
    l->num_pa = std::min(l->num_pa, l->num_fat_log);
  }
  return TRFS_OK;
}

// Whether the chain of count clusters from first holds cluster c.
bool chain_holds(struct super_block *sb, u32 first, u32 count, u32 c) {
  for (u32 k = 0, cur = first; k < count && cur != FAT_EOC && cur != FAT_FREE; k++, cur = fat_read(sb, cur))
    if (cur == c) return true;
  return false;
}

int truncate_common(struct super_block *sb, trfs_fid *fid, u32 s, u32 *first, u32 *count, bool rec) {
  trfs2_volume *vol = vol_of(sb);
  u32 new_end;
  int rc;
  if (rec && fid->list != nullptr) {
    // The cut walks the FAT: the runs the open file grew by are linked first, and from then
    // on they count as chain already written (the close links nothing twice).
    bool after_pa = fl_pre_alloc == 1, linked;
    for (const auto &o : vol->fopn) after_pa = after_pa || (o.in_use && o.fid == fid && (o.flags & FOPN_LISTED));
    if ((rc = link_added_runs(sb, fid, after_pa, &linked)) != TRFS_OK) return rc;
    fid->list->num_pa = fid->list->num_fat_log;
  }
  rc = cut_chain(sb, fid, s, &new_end, first, count);
  if (rc != TRFS_OK) return rc;
  // A recording locked while it was written is cut at its close all the same. Out of the ring
  // by then, it is no holder the ring's ends are chosen from: when the cut chain held the used
  // run's newest cluster, the run ends where the file now does, and its lock slot and group
  // follow the cut, so that the room comes back with the journal record that cuts it.
  if (rec && *count > 0 && fid->entry >= 0)
    if (flck_slot *slot = flck_find(fid->seg, static_cast<u32>(fid->entry), 1); slot != nullptr) {
      if (new_end != FAT_EOC && chain_holds(sb, *first, *count, fid->seg->lc)) fid->seg->lc = new_end;
      if (vol->vol_error) return TRFS_E_IO;
      flck_cut(vol, fid->seg, slot, s, new_end);
    }
  log_begin(sb, LOG_TRUNC_FILE, log_kind_length(LOG_TRUNC_FILE), fid->seg->id, 0, 0, 0);
  rc = log_trunc_file_write(sb, fid->dir, static_cast<u32>(fid->entry), s, new_end, *first, *count);
  if (rc != TRFS_OK) return rc;
  if (s == 0) fid->fc = FAT_EOC;
  fid->size = s;
  fid->rsize = rec ? std::min(fid->rsize, s) : s;
  if ((rc = entry_update_size(sb, fid, fid->size)) != TRFS_OK) return rc;
  if (new_end != FAT_EOC && fat_write(sb, new_end, FAT_EOC) != TRFS_OK) return TRFS_E_IO;
  if (rec && *count > 0) seg_increase_free_clus(sb, fid->seg, fid->dir, fid->entry, new_end);
  forget_positions(vol, fid);
  return latched_or(vol, TRFS_OK);
}

}  // namespace

int file_truncate_for_rec_seg(struct super_block *sb, trfs_fid *fid, u32 size, u32 *first_clu, u32 *num_clus) {
  return truncate_common(sb, fid, size, first_clu, num_clus, true);
}

int file_truncate_for_usr_seg(struct super_block *sb, trfs_fid *fid, u32 size, u32 *first_clu, u32 *num_clus) {
  return truncate_common(sb, fid, size, first_clu, num_clus, false);
}

int trfs2_core_truncate_file(struct inode *inode, u32 size) {
  struct super_block *sb = inode->i_sb;
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  trfs_fid *fid = fid_of(inode);
  if (fid->type != FID_FILE || fid->seg == nullptr) return TRFS_E_NOT_FILE;
  if (fid->gone) return TRFS_E_NOT_FOUND;  // its entry and clusters may be the next recording's
  // Another file in its entry: the cut would rewrite that file's entry and free its chain.
  if (!fid_entry_holds(sb, fid)) return latched_or(vol, TRFS_E_NOT_FOUND);
  if (size >= fid->size) return TRFS_OK;
  u32 first = FAT_EOC, count = 0;
  int rc;
  // A read-only file keeps its data, as it keeps its name: a locked recording in its ring, or
  // any file the user folders hold (a recording moved there keeps its read-only bit).
  {
    u32 block;
    const trfs_dentry *e = dir_get_entry(sb, fid->dir, static_cast<u32>(fid->entry), &block);
    if (e == nullptr) return TRFS_E_IO;
    const bool locked = e->attr & ATTR_READONLY;
    dir_cache_release_blk(sb, block);
    if (locked) return TRFS_E_ACCESS;
  }
  if (fid->seg->seg_type == SEG_TYPE_REC) {
    rc = file_truncate_for_rec_seg(sb, fid, size, &first, &count);
    if (rc == TRFS_OK) rc = fs_sync(sb);
    if (rc == TRFS_OK && first != FAT_EOC && count > 0)
      rc = cluster_free_clu_chain_for_rec_seg(sb, fid->seg, 1, &first, &count);
  } else {
    rc = file_truncate_for_usr_seg(sb, fid, size, &first, &count);
    if (rc == TRFS_OK) rc = fs_sync(sb);
    if (rc == TRFS_OK && first != FAT_EOC && count > 0) {
      rc = fid->seg->rec_type == REC_TYPE_USER_FOLDER
               ? cluster_free_clu_chain_for_myf_seg(sb, fid->seg, first, count)
               : cluster_free_clu_chain_for_usr_seg(sb, fid->seg, first);
    }
  }
  return latched_or(vol, rc);
}

// The clusters of a user-folder file past size s (a write that was never committed linked them
// into its chain) are cut off, journaled as a truncation, and freed.
int user_chain_trim(struct super_block *sb, trfs_fid *fid, u32 s) {
  trfs2_volume *vol = vol_of(sb);
  u32 first = FAT_EOC, count = 0;
  int rc = file_truncate_for_usr_seg(sb, fid, s, &first, &count);
  if (rc == TRFS_OK) rc = fs_sync(sb);
  if (rc == TRFS_OK && first != FAT_EOC && count > 0) {
    rc = fid->seg->rec_type == REC_TYPE_USER_FOLDER ? cluster_free_clu_chain_for_myf_seg(sb, fid->seg, first, count)
                                                    : cluster_free_clu_chain_for_usr_seg(sb, fid->seg, first);
  }
  return latched_or(vol, rc);
}

// ==== expand ======================================================================================

int trfs2_core_expand_file(struct inode *inode, u32 size) {
  struct super_block *sb = inode->i_sb;
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  trfs_fid *fid = fid_of(inode);
  if (fid->type != FID_FILE || fid->seg == nullptr) return TRFS_E_NOT_FILE;
  if (fid->seg->id != SEG_USR) return TRFS_E_ACCESS;
  if (size <= fid->size) return TRFS_OK;
  seg_desc *seg = fid->seg;
  static u32 got[LOG_MAX_RUNS];
  u32 have = clus_of_size(vol, fid->size);
  const u32 want = clus_of_size(vol, size);
  // A full segment refuses only a growth that needs clusters: inside the file's last cluster
  // the room is the file's own.
  if (want > have && seg->fc == 0) return TRFS_E_NOSPC;
  fid->dsize = have << vol->cluster_bits;
  // The grown range reads as zeros, on the card too, before a size covers it: the rest of the
  // last cluster past the old size (the glue wrote the I/O block the old size ends in) and every
  // new cluster may hold a removed file's or an older version's bytes.
  if (const u32 tail = (fid->size + SECTOR_SIZE - 1) >> SECTOR_BITS; have > 0 && (tail << SECTOR_BITS) < fid->dsize) {
    const u32 per = 1u << vol->clu_blk_bits;
    const u32 last = cluster_find_last_clu(sb, fid->fc, have);
    if (vol->vol_error) return TRFS_E_IO;
    if (zero_blocks(sb, clu_to_block(vol, last) + (tail & (per - 1)), per - (tail & (per - 1))) != TRFS_OK)
      return TRFS_E_IO;
  }
  while (have < want && !vol->vol_error) {
    const u32 n = cluster_alloc_for_usr_seg(sb, seg, std::min(want - have, LOG_MAX_RUNS), got);
    if (n == 0) break;
    bool zeroed = true;
    for (u32 k = 0; k < n && zeroed; k++)
      zeroed = zero_blocks(sb, clu_to_block(vol, got[k]), 1u << vol->clu_blk_bits) == TRFS_OK;
    if (!zeroed) break;
    u32 old_end = FAT_EOC;
    if (fid->fc != FAT_EOC) {
      old_end = fid->map_index > 0 ? cluster_find_last_clu(sb, fid->map_clu, have - static_cast<u32>(fid->map_index))
                                   : cluster_find_last_clu(sb, fid->fc, have);
      if (vol->vol_error) break;
    }
    // The record carries the file as this step leaves it (an empty file under its first new
    // cluster): a replay after the entry was rewritten keeps the growth instead of cutting the
    // chain back to the old size. A record that matches the pending one (a sync folded the
    // same size in) is written all the same: its runs are new.
    const u32 first = fid->fc == FAT_EOC ? got[0] : fid->fc;
    const u32 grown = static_cast<u32>(std::min<u64>(size, u64{have + n} << vol->cluster_bits));
    log_begin(sb, LOG_WRITE_FILE, log_kind_length(LOG_WRITE_FILE), seg->id, first, old_end, n);
    for (u32 k = 0; k < n; k++) log_append_clu_chain(vol, got[k], 1);
    const u8 *blk = vol->log.blk;
    const bool same = log_word(blk, 168) == first && log_word(blk, 167) == grown;
    int rc = log_write_file_write(sb, fid->dir, static_cast<u32>(fid->entry), grown, first, 0);
    if (rc == TRFS_OK && same) rc = log_write(sb);
    if (rc != TRFS_OK) break;
    if (old_end != FAT_EOC && fat_write(sb, old_end, got[0]) != TRFS_OK) break;
    for (u32 k = 0; k < n && !vol->vol_error; k++) {
      if (fat_write(sb, got[k], k + 1 < n ? got[k + 1] : FAT_EOC) == TRFS_OK && vol->bitmap_built)
        Bitmap_set2(vol->bitmap, got[k] - FIRST_CLUSTER);
    }
    if (vol->vol_error) break;
    if (fid->fc == FAT_EOC) fid->fc = got[0];
    seg->lc = got[n - 1];
    seg->fc -= std::min(seg->fc, n);
    fid->map_index = static_cast<s32>(have);
    fid->map_clu = got[0];
    fid->dsize += n << vol->cluster_bits;
    have += n;
    chain_end_moved(vol, fid, have - 1, got[n - 1]);
  }
  if (vol->vol_error) return TRFS_E_IO;
  fid->size = fid->rsize = std::min(size, fid->dsize);
  int rc = entry_update_size(sb, fid, fid->size);
  if (rc == TRFS_OK) rc = fs_sync(sb);
  return latched_or(vol, rc);
}

// ==== recordings cut while written ================================================================

namespace {

// The newest files of a ring looked at: a written recording is open, and no more files than the
// open-file table holds are open at once.
constexpr u32 CUT_CANDIDATES = FOPN_ENTRIES;

// Gives back the tail of the recording at ent when its chain is longer than its size: the
// chain of a recording cut while written still holds the whole pre-allocation, past the size
// its data reached on the card. A file whose chain ends with its size is left as it is.
int cut_tail_at(struct super_block *sb, seg_desc *seg, s32 ent) {
  trfs2_volume *vol = vol_of(sb);
  trfs_dentry e;
  if (dir_entry_copy(sb, seg->dir_clu, static_cast<u32>(ent), &e) != TRFS_OK) return TRFS_E_IO;
  const u32 first = dentry_get_clu0(&e), size = le32_load(e.size);
  if (dentry_get_type(&e) != ENTRY_FILE || !check_clu_range(vol, first, 1)) return TRFS_OK;
  u32 last, held;
  if (fat_chain_walk(sb, first, &last, &held) != TRFS_OK) return TRFS_E_IO;
  if (held <= clus_of_size(vol, size)) return TRFS_OK;
  trfs_fid fid{};
  fid.type = FID_FILE;
  fid.dir = seg->dir_clu;
  fid.entry = ent;
  fid.date = le16_load(e.cdate);
  fid.time = le16_load(e.ctime);
  fid.size = fid.rsize = size;
  fid.fc = first;
  fid.map_index = -1;
  fid.commit_first = FAT_EOC;
  fid.seg = seg;
  char name[FDEL_NAME_SIZE];
  name_utf8(sb, seg->dir_clu, static_cast<u32>(ent), &e, name, FDEL_NAME_SIZE - 1);
  TRFS_INFO("%s : name=%s dir=%u entry=%d size=%u clusters=%u (cut while written: its unwritten reservation goes)\n",
            "cut_tail_at", name, fid.dir, ent, size, held);
  u32 from = FAT_EOC, count = 0;
  int rc = file_truncate_for_rec_seg(sb, &fid, size, &from, &count);
  if (rc == TRFS_OK) rc = fs_sync(sb);
  if (rc == TRFS_OK && from != FAT_EOC && count > 0) rc = cluster_free_clu_chain_for_rec_seg(sb, seg, 1, &from, &count);
  return latched_or(vol, rc);
}

}  // namespace

int rec_cut_unwritten_tails(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  for (u32 i = SEG_FIRST_REC; i < vol->num_seg; i++) {
    seg_desc *seg = &vol->seg[i];
    if (seg->seg_type != SEG_TYPE_REC || seg->num_ents == 0) continue;
    const auto in_ring = [seg](s32 ent) {
      return ent >= static_cast<s32>(seg->first_ent) && ent <= static_cast<s32>(seg->last_ent);
    };
    // The holders of the ring's newest and oldest clusters, the newest file of each channel (a
    // reservation's record, replayed, names its file there), the newest files of the ring, and
    // the recordings locked while written, which wait in their slots behind the ring. Each is
    // looked at once: its chain is walked.
    s32 cand[2 + SEG_CH_SLOTS + CUT_CANDIDATES + FLCK_SLOTS];
    u32 n = 0;
    const auto add = [&](s32 ent) {
      if (in_ring(ent)) cand[n++] = ent;
    };
    add(seg->len);
    add(seg->oen);
    for (u32 k = 0; k < SEG_CH_SLOTS; k++)
      if (const u32 r = SEG_CH_SLOTS * seg->rec_type + k; r < vol->num_recs) add(vol->rec[r].newest_ent);
    if (in_ring(seg->le)) {
      const u32 epf = seg_ents_per_file(vol, seg);
      s32 ent = seg->le;
      for (u32 k = 0; k < CUT_CANDIDATES && k * epf < seg->num_ents; k++) {
        add(ent);
        if (ent == seg->oe) break;
        ent = seg_ring_prev(seg, ent, epf);
      }
    }
    for (const flck_slot &slot : seg->flck.slots)
      if (slot.used) cand[n++] = static_cast<s32>(slot.slot_ent);
    std::sort(cand, cand + n);
    n = static_cast<u32>(std::unique(cand, cand + n) - cand);
    for (u32 k = 0; k < n; k++)
      if (const int rc = cut_tail_at(sb, seg, cand[k]); rc != TRFS_OK) return rc;
  }
  return latched_or(vol, TRFS_OK);
}

// ==== urgent close ================================================================================

int trfs2_core_request_urgent_close(struct super_block *sb, int truncate) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  for (auto &fo : vol->fopn) {
    if (!fo.in_use || fo.finished || fo.fid == nullptr || fo.fid->type != FID_FILE || !rec_file(fo.fid))
      continue;
    if (fo.written && fo.fid->list != nullptr) (void)finish_rec(sb, &fo, truncate == 1);
    // The descriptor still refers to the entry: it stays in use, finished, until its
    // release; every later write through it is refused.
    fo.written = 0;
    fo.finished = 1;
  }
  return latched_or(vol, TRFS_OK);
}

}  // namespace TRFS_NS

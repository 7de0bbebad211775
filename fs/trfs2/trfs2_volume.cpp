// Volume life inside the core: the second mount step with its check-or-replay decision,
// unmount, sync, the volume information, the open-file table and the one path every
// integrity failure takes.
#include <algorithm>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

// ==== check seam ==================================================================================

fsck_seam fsck_ops = {fsck_mount_partial, fsck_mount_full, fsck_mount_fw_check};
u8 fsck_check_only;

// ==== integrity failures ==========================================================================

void vol_force_check(trfs2_volume *vol) {
  if (vol->vol_error) return;
  vol_mark_check(vol);
  vol->vol_error = 1;
}

void vol_mark_check(trfs2_volume *vol) {
  if (vol->vol_error) return;
  // Before the mount read the journal, the block in memory is not the card's: writing it
  // would destroy a pending record. The latch alone makes this mount fail, and the next one
  // meets the same damage.
  if (vol->log_ready && vol->sb != nullptr) (void)log_rewrite(vol->sb, LOG_FSCK_FORCED, nullptr);
}

// ==== open-file table =============================================================================

void ffcl_free(ffcl *list) {
  if (list == nullptr) return;
  list->in_use = 0;
  list->num_pa = list->num_clus = list->num_fat_log = 0;
}

void fopn_init(trfs2_volume *vol) {
  for (auto &l : vol->ffcl_tab) ffcl_free(&l);
  for (auto &e : vol->fopn) {
    e = {};
    e.last_index = -1;
  }
  vol->num_fopn = 0;
}

int fopn_alloc(trfs2_volume *vol) {
  if (vol->num_fopn >= FOPN_ENTRIES) return -1;
  for (u32 k = 0; k < FOPN_ENTRIES; k++) {
    fopn_entry &e = vol->fopn[k];
    if (e.in_use) continue;
    e = {};
    e.in_use = 1;
    e.last_index = -1;
    e.verify_copy = e.verify_area[0];
    e.verify_read = e.verify_area[1];
    vol->num_fopn++;
    return static_cast<int>(k);
  }
  return -1;
}

fopn_entry *fopn_find(trfs2_volume *vol, u32 dir, s32 entry, u8 mask) {
  for (auto &e : vol->fopn) {
    // An entry the urgent close finished waits only for its descriptor's release: the file
    // is closed.
    if (!e.in_use || e.finished || e.fid == nullptr || e.fid->gone || e.fid->dir != dir || e.fid->entry != entry)
      continue;
    if (mask != 255 && (e.flags & mask) == 0) continue;
    return &e;
  }
  return nullptr;
}

u32 fopn_held_size(trfs2_volume *vol, u32 dir, s32 entry, u32 card_size) {
  const fopn_entry *o = fopn_find(vol, dir, entry, 255);
  return o != nullptr ? std::max(card_size, o->fid->size) : card_size;
}

void fopn_part_from_removed(trfs2_volume *vol, u32 dir, s32 entry) {
  for (auto &e : vol->fopn) {
    if (!e.in_use || e.fid == nullptr || e.fid->dir != dir || e.fid->entry != entry) continue;
    e.fid->gone = 1;
    e.fid->remove_on_close = 0;  // its close must not remove the file placed there next
    e.fid->map_index = -1;
  }
}

bool fid_has_writer(const trfs2_volume *vol, const trfs_fid *fid) {
  for (const auto &e : vol->fopn)
    if (e.in_use && !e.finished && e.fid == fid && (e.flags & FOPN_WRITING)) return true;
  return false;
}

void fopn_free(trfs2_volume *vol, int slot) {
  if (slot < 0 || slot >= static_cast<int>(FOPN_ENTRIES) || !vol->fopn[slot].in_use) return;
  fopn_entry &e = vol->fopn[slot];
  if (trfs_fid *fid = e.fid; fid != nullptr && fid->open_count > 0 && --fid->open_count == 0) {
    ffcl_free(fid->list);
    fid->list = nullptr;
  }
  e = {};
  e.last_index = -1;
  vol->num_fopn--;
}

// ==== the check-or-replay decision ================================================================

namespace {

struct decision {
  struct super_block *sb;
  trfs2_volume *vol;
  int rc = TRFS_OK;  // the code that ends the mount
  u8 fw_found = 0;
};

void reset_flag(decision &d, u32 flag) { (void)log_reset(d.sb, flag); }

// The check tool in its check-only mode leaves the directory segment as it found it.
void repair(decision &d) {
  if (!fsck_check_only) seg_repair_dir_seg(d.sb);
}

// Stores 48 and gives the flag the block held.
u32 rewrite_forced(decision &d) {
  const u32 old = log_word(d.vol->log.blk, LOG_W_FSCK);
  (void)log_rewrite(d.sb, LOG_FSCK_FORCED, nullptr);
  return old;
}

void replay(decision &d, int row, bool run) {
  TRFS_INFO("Start log replay (%d)...\n", row);
  if (!run) return;
  u32 unused;
  int rc = log_rewrite(d.sb, LOG_FLAG_KEEP, &unused);
  if (rc == TRFS_OK) rc = log_replay(d.sb);
  // The snapshot holds the free counts of the moment its record was written, and the replay
  // finishes or undoes an operation (a write's units given back, a chain freed) that may
  // have been counted in part already: the plain segments' counts are taken from the FAT
  // again, so that no power loss leaves room counted as taken.
  const u32 kind = log_word(d.vol->log.replay, LOG_W_KIND);
  if (rc == TRFS_OK && !d.vol->vol_error && kind != LOG_NULL && kind != LOG_FSCK_NULL) {
    seg_recount_usr_seg(d.sb);
    seg_recount_myf_seg(d.sb);
  }
  // A latched replay ends the mount at its end with 1.
  if (rc != TRFS_OK && !d.vol->vol_error) d.rc = rc;
}

// The partial check in repair mode. False when its result ends the mount.
bool partial(decision &d, int row, int *result) {
  TRFS_INFO("Start fsck partial check (%d)...\n", row);
  d.fw_found = 0;
  *result = fsck_ops.partial(d.sb, &d.fw_found);
  if (*result == TRFS_E_CHECK || *result == TRFS_E_NOMEM) {
    d.rc = *result;
    return false;
  }
  return true;
}

void done(decision &d) {
  TRFS_INFO("Done (fsck_flag = 0)\n");
  reset_flag(d, 0);
}

void full(decision &d, int row) {
  TRFS_INFO("Start fsck full check (%d)...\n", row);
  const int rc = fsck_ops.full(d.sb);
  if (rc != TRFS_OK) {
    d.rc = rc;
    return;
  }
  done(d);
}

void fw_check(decision &d, int row) {
  TRFS_INFO("Start fsck F/W image file check (%d)...\n", row);
  d.fw_found = 0;
  const int rc = fsck_ops.fw_check(d.sb, &d.fw_found);
  if (rc != TRFS_OK) {
    d.rc = rc;
    return;
  }
  if (d.fw_found) TRFS_INFO("Firmware image is found and deleted.\n");
}

// A firmware image in the root postpones the full check: on the first mount the flag n is
// stored and the mount ends without a check, so a later mount asks again.
void fw_found(decision &d, u32 n) {
  if (fs_mount_count != 1) return;
  TRFS_INFO("Firmware image is found (fsck_flag = %d)\n", static_cast<int>(n));
  reset_flag(d, n);
}

void require_full(decision &d, u32 flag, bool rebuild) {
  TRFS_INFO("Filesystem full check is required (fsck_flag = %d)\n", static_cast<int>(flag));
  reset_flag(d, flag);
  if (rebuild) d.vol->seg_rebuild = 1;
}

// The flag a full check stores when the partial check leaves one to do: one below the
// journal's (the firmware-image step is behind it). A journal that asked for nothing would
// give -1, which no later mount understands; it asks for the full check without rebuild.
u32 flag_below(u32 f) { return f >= 1 ? f - 1 : 4; }

}  // namespace

// D: result of the directory-segment check; j: result of the journal read; f: its check flag.
int mount_check_or_replay(struct super_block *sb, int dseg, int j, u32 f) {
  decision d{sb, vol_of(sb)};
  trfs2_volume *vol = d.vol;
  const bool unusable = (j != TRFS_OK && j != TRFS_E_PENDING_CHECK) || f == LOG_FSCK_FORCED;
  int r = 0;
  if (dseg == SEG_DIR_SOUND) {
    if (unusable) {
      reset_flag(d, LOG_FSCK_FORCED);
      if (!partial(d, 15, &r)) return d.rc;
      if (d.fw_found) {
        fw_found(d, 3);
      } else {
        require_full(d, 2, true);
        full(d, 16);
      }
    } else if (f == 0) {
      replay(d, 12, true);
      if (d.rc == TRFS_OK) done(d);
    } else if (f == 1) {
      fw_check(d, 11);
      if (d.rc != TRFS_OK) return d.rc;
      vol->seg_rebuild = 1;
      require_full(d, 2, false);
      full(d, 17);
    } else if (f == 2 || f == 4) {
      if (f == 2) vol->seg_rebuild = 1;
      replay(d, 13, j == TRFS_E_PENDING_CHECK);
      if (d.rc != TRFS_OK) return d.rc;
      full(d, 18);
    } else if (f == 3 || f == 5) {
      if (f == 3) vol->seg_rebuild = 1;
      fw_check(d, 12);
      if (d.rc != TRFS_OK) return d.rc;
      require_full(d, f - 1, false);
      full(d, 19);
    }
    return d.rc;
  }
  if (dseg == SEG_DIR_BAD_PLAIN) {
    if (unusable) {
      reset_flag(d, LOG_FSCK_FORCED);
      repair(d);
      if (!partial(d, 11, &r)) return d.rc;
      if (d.fw_found) {
        fw_found(d, 3);
      } else {
        require_full(d, 2, true);
        full(d, 11);
      }
      return d.rc;
    }
    const u32 old = rewrite_forced(d);
    repair(d);
    if (!partial(d, 12, &r)) return d.rc;
    if (r == TRFS_E_PENDING_CHECK) {
      if (d.fw_found) {
        fw_found(d, old);
      } else {
        require_full(d, flag_below(old), old == 3);
        full(d, 12);
      }
    } else if (old == 5) {
      if (d.fw_found) {
        fw_found(d, 5);
      } else {
        require_full(d, 4, false);
        full(d, 13);
      }
    } else {
      replay(d, 11, true);
      if (d.rc != TRFS_OK) return d.rc;
      if (d.fw_found)
        fw_found(d, 1);
      else
        done(d);
    }
    return d.rc;
  }
  if (dseg == SEG_DIR_BAD_FOLDER) {
    if (unusable) {
      reset_flag(d, LOG_FSCK_FORCED);
      repair(d);
      if (!partial(d, 13, &r)) return d.rc;
      if (d.fw_found) {
        fw_found(d, 3);
      } else {
        require_full(d, 2, true);
        full(d, 14);
      }
      return d.rc;
    }
    const u32 old = rewrite_forced(d);
    repair(d);
    if (!partial(d, 14, &r)) return d.rc;
    if (d.fw_found) {
      fw_found(d, old);
    } else {
      require_full(d, flag_below(old), old == 3);
      full(d, 15);
    }
    return d.rc;
  }
  return TRFS_E_IO;
}

// ==== the second mount step =======================================================================

namespace {

int mount_2_fail(struct super_block *sb, int rc) {
  alloc_bitmap_free(sb);
  fat_cache_invalidate_all_blks(sb);
  dir_cache_invalidate_all_blks(sb);
  errlog_close();
  bd_close(sb);
  return rc;
}

}  // namespace

int trfs2_core_mount_2_vol(struct super_block *sb, int slot) {
  if (slot < 0 || slot >= static_cast<int>(TRFS_MAX_MOUNT) || fs_mount[slot].used)
    return TRFS_E_INVAL;
  trfs2_volume *vol = vol_of(sb);
  vol->sb = sb;
  int capa = 0;
  int rc = mount_2_geometry(sb, &capa);
  if (rc != TRFS_OK) return rc;
  vol->write_total = 0;
  vol->seg_rebuild = 0;
  vol->log_ready = 0;
  vol->counts_read = 0;
  vol->num_cam_enabled = 1;
  std::memset(vol->cam_flag, 0, sizeof vol->cam_flag);
  vol->cam_flag[CH_FRONT] = 1;
  if ((rc = mount_2_caches(sb)) != TRFS_OK) return rc;
  if ((rc = mount_2_system_files(sb, capa)) != TRFS_OK) {
    alloc_bitmap_free(sb);
    return rc;
  }
  dir_cache_invalidate_all_blks(sb);

  fs_mount_count++;
  trfs2_fsck_info[0] = 0;
  trfs2_fsck_info[1] = vol->fat_sectors;
  trfs2_fsck_info[2] = trfs2_fsck_info[3] = 0;
  trfs2_fsck_enable = 1;

  const int dseg = seg_check_dir_seg(sb);
  if (dseg != SEG_DIR_SOUND && dseg != SEG_DIR_BAD_PLAIN && dseg != SEG_DIR_BAD_FOLDER)
    return mount_2_fail(sb, TRFS_E_IO);
  u32 flag = 0;
  const int j = log_read(sb, &flag);
  // The block in memory is the card's (or is rewritten whole by the decision's first reset).
  vol->log_ready = 1;
  rc = mount_check_or_replay(sb, dseg, j, flag);
  if (rc != TRFS_OK) return mount_2_fail(sb, rc);

  trfs2_fsck_info[0] = TRFS_FSCK_DONE_STATE;
  // After a rebuilding check the check has built the locked files already.
  flck_load(sb);
  // A replayed removal or truncation chose the ring's ends before its chains were freed.
  for (u32 i = SEG_FIRST_REC; i < vol->num_seg && !vol->vol_error; i++) {
    seg_desc &seg = vol->seg[i];
    if (seg.seg_type != SEG_TYPE_REC || !seg_fit_used_run(sb, &seg)) continue;
    flck_calc(&seg);
    seg.fc = seg_calc_num_free_clus(vol, &seg);
  }
  if (vol->vol_error) return mount_2_fail(sb, TRFS_E_IO);
  // The check tool's check-only mode writes nothing.
  if (!fsck_check_only && (rc = rec_cut_unwritten_tails(sb)) != TRFS_OK) return mount_2_fail(sb, rc);
  if (errlog_file_name[0] != '\0' && (rc = errlog_init(sb)) != TRFS_OK) return mount_2_fail(sb, rc);
  (void)vol_update_write_total(sb, vol);
  if (vol->vol_error) return mount_2_fail(sb, TRFS_E_IO);

  fopn_init(vol);
  fs_mount[slot] = {1, sb};
  return TRFS_OK;
}

// ==== unmount, sync, information ==================================================================

namespace {

int slot_of(struct super_block *sb) {
  for (u32 k = 0; k < TRFS_MAX_MOUNT; k++)
    if (fs_mount[k].used && fs_mount[k].sb == sb) return static_cast<int>(k);
  return -1;
}

}  // namespace

int trfs2_core_umount_vol(struct super_block *sb) {
  const int slot = slot_of(sb);
  if (slot < 0) return TRFS_E_NOT_MOUNTED;
  trfs2_volume *vol = vol_of(sb);
  // Cached FAT and directory blocks that an operation left dirty reach the card; a latched
  // volume writes nothing more.
  if (!vol->vol_error) (void)fs_sync(sb);
  alloc_bitmap_free(sb);
  TRFS_INFO("%s: allocation bitmap freed.\n", "trfs2_core_umount_vol");
  (void)log_reset(sb, LOG_FLAG_KEEP);
  errlog_close();
  fat_cache_invalidate_all_blks(sb);
  dir_cache_invalidate_all_blks(sb);
  fs_mount[slot] = {0, nullptr};
  vol->log_ready = 0;
  bd_close(sb);
  return TRFS_OK;
}

void fs_shutdown(int mode) {
  for (auto &slot : fs_mount) {
    if (!slot.used) continue;
    if (mode != 1) {
      (void)trfs2_core_umount_vol(slot.sb);
      continue;
    }
    alloc_bitmap_free(slot.sb);
    fat_cache_invalidate_all_blks(slot.sb);
    dir_cache_invalidate_all_blks(slot.sb);
    vol_of(slot.sb)->log_ready = 0;
    bd_close(slot.sb);
    slot = {0, nullptr};
  }
}

int trfs2_core_sync_vol(struct super_block *sb) {
  if (slot_of(sb) < 0) return TRFS_E_NOT_MOUNTED;
  trfs2_volume *vol = vol_of(sb);
  // What a sync answers for of an open recording is its written data, and no more: its entry
  // takes that size (its reservation's other clusters hold older recordings' bytes).
  for (auto &e : vol->fopn)
    if (e.in_use && !e.finished && e.fid != nullptr) (void)rec_card_size_follow(sb, e.fid, true);
  (void)fs_sync(sb);
  u8 *blk = vol->log.blk;
  const u32 kind = log_word(blk, LOG_W_KIND);
  if (kind == LOG_WRITE_FILE) {
    const u32 first = log_word(blk, 168);
    bool changed = false, folded = false;
    for (auto &e : vol->fopn) {
      if (!e.in_use || e.fid == nullptr || e.fid->fc != first) continue;
      if (!folded) {
        folded = true;
        // A recording's runs past its pre-allocation are journaled and linked only at its
        // close: the size folded here stays within the runs the chain already holds, else a
        // power loss before the close would leave an entry longer than its chain.
        // A recording's reservation counts only as far as its entry's size.
        u32 size = rec_reserving(e.fid) ? e.fid->card_size : e.fid->size;
        if (const ffcl *l = e.fid->list; l != nullptr && l->num_fat_log > l->num_pa) {
          u64 linked = 0;
          for (u32 r = 0; r < l->num_pa; r++) linked += l->count[r];
          size = static_cast<u32>(std::min<u64>(size, linked << vol->cluster_bits));
        }
        if (log_word(blk, 167) < size) {
          log_set_word(blk, 167, size);
          changed = true;
        }
        const u32 runs = log_word(blk, 172);
        if (runs > 0 && runs <= LOG_MAX_RUNS) {
          const u32 last = log_word(blk, 173 + runs - 1) + log_word(blk, 574 + runs - 1) - 1;
          log_set_word(blk, 169, last);
          log_set_word(blk, 172, 0);
          log_set_word(blk, 170, 0);
          changed = true;
          if (log_word(blk, 171) != 0 && e.fid->commit_first != FAT_EOC) {
            do_commit_alloc_clusters_for_rec_seg(sb, e.fid);
            log_set_word(blk, 171, 0);
          }
        }
      }
      e.dirty = 0;
    }
    if (changed) (void)log_write(sb);
  } else if (kind != LOG_NULL) {
    (void)log_reset(sb, LOG_FLAG_KEEP);
  }
  return vol->vol_error ? TRFS_E_IO : TRFS_OK;
}

int trfs2_core_get_vol_info(struct super_block *sb, u8 *info) {
  if (slot_of(sb) < 0) return TRFS_E_NOT_MOUNTED;
  trfs2_volume *vol = vol_of(sb);
  u32 free = 0;
  const int rc = fat_count_free_clus(sb, &free);
  if (rc != TRFS_OK) return vol->vol_error ? TRFS_E_IO : rc;
  const u32 clusters = vol->num_clusters - FIRST_CLUSTER;
  le32_store(info + 0, 1u << vol->cluster_bits);
  le32_store(info + 4, clusters);
  le32_store(info + 8, clusters - std::min(clusters, free));
  le32_store(info + 12, free);
  return vol->vol_error ? TRFS_E_IO : TRFS_OK;
}

}  // namespace TRFS_NS

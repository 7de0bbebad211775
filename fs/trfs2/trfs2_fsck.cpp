// The volume check: the full check in three phases with its final recount, the partial check
// of the mount, the firmware-image removal, and the helpers the folder walks share.
#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

// ==== helpers shared by the walks =================================================================

bool fsck_running(struct super_block *sb) { return vol_of(sb)->fsck.chk_bitmap != nullptr; }

bool chk_bitmap_test(struct super_block *sb, u32 clu) {
  const trfs2_volume *vol = vol_of(sb);
  if (vol->fsck.chk_bitmap == nullptr || !check_clu_range(vol, clu, 1)) return false;
  const u32 bit = clu - FIRST_CLUSTER;
  return (vol->fsck.chk_bitmap[bit >> 3] >> (bit & 7)) & 1;
}

void chk_bitmap_set(struct super_block *sb, u32 clu) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->fsck.chk_bitmap == nullptr || !check_clu_range(vol, clu, 1)) return;
  const u32 bit = clu - FIRST_CLUSTER;
  vol->fsck.chk_bitmap[bit >> 3] |= static_cast<u8>(1u << (bit & 7));
}

void chk_bitmap_clear(struct super_block *sb, u32 clu) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->fsck.chk_bitmap == nullptr || !check_clu_range(vol, clu, 1)) return;
  const u32 bit = clu - FIRST_CLUSTER;
  vol->fsck.chk_bitmap[bit >> 3] &= static_cast<u8>(~(1u << (bit & 7)));
}

bool fsck_fold_error(int mode, int *result) {
  *result = FSCK_ERROR;
  return mode == FSCK_MODE_STOP;
}

void fsck_info(const char *fmt, ...) {
  if (trfs2_fsck_silent) return;
  va_list ap;
  va_start(ap, fmt);
  trfs_vmsg(TRFS_SRC_CORE, TRFS_MSG_INFO, fmt, ap);
  va_end(ap);
}

void fsck_err(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  trfs_vmsg(TRFS_SRC_CORE, TRFS_MSG_ERR, fmt, ap);
  va_end(ap);
}

bool fsck_stopped() {
  if (trfs2_fsck_enable) return false;
  fsck_info("[fsck] FSCK aborted by user\n");
  return true;
}

// ==== the check's frame ===========================================================================

namespace {

// The check's progress record: state, FAT sectors, files found, files checked.
constexpr u32 INFO_STATE = 0, INFO_TOTAL = 2, INFO_CHECKED = 3;

bool chk_bitmap_alloc(trfs2_volume *vol) {
  fsck_state &st = vol->fsck;
  st.chk_bitmap_bytes = (vol->num_clusters + 5) >> 3;
  st.chk_bitmap = static_cast<u8 *>(os_valloc(st.chk_bitmap_bytes));
  if (st.chk_bitmap == nullptr) return false;
  std::memset(st.chk_bitmap, 0, st.chk_bitmap_bytes);
  return true;
}

void chk_bitmap_free(trfs2_volume *vol) {
  os_vfree(vol->fsck.chk_bitmap);
  vol->fsck.chk_bitmap = nullptr;
}

void chk_dir_list_free(trfs2_volume *vol) {
  fsck_state &st = vol->fsck;
  for (chk_dir_node **list : {&st.head, &st.emptied}) {
    while (chk_dir_node *n = *list) {
      *list = n->next;
      os_free(n);
    }
  }
  st.tail = nullptr;
}

// Every exit of a check: nothing of it stays allocated, and the progress record is valid
// and finished, so that a reader neither divides by zero nor waits for ever. After a whole
// phase 2 the two counts are equal as counted; an exit before that closes them.
int check_exit(trfs2_volume *vol, int rc, bool counted = false) {
  chk_dir_list_free(vol);
  chk_bitmap_free(vol);
  if (!counted) trfs2_fsck_info[INFO_CHECKED] = trfs2_fsck_info[INFO_TOTAL];
  trfs2_fsck_info[INFO_STATE] = TRFS_FSCK_DONE_STATE;
  return rc;
}

fld_desc *root_fld(trfs2_volume *vol) { return seg_find_with_dir(vol, FIRST_CLUSTER); }

// The free counts of the user segment and the user folder as the mount took them from an
// intact journal block. They state the card's counts only while the block holds no record: a
// record's snapshot is the one before its operation, which the replay then carries out.
struct stored_counts {
  bool stated;
  u32 fc[SEG_MYF + 1];
};

stored_counts stored_counts_of(const trfs2_volume *vol) {
  const u32 kind = log_word(vol->log.blk, LOG_W_KIND);
  const bool no_record = kind == LOG_NULL || kind == LOG_FSCK_NULL;
  stored_counts out{vol->counts_read && no_record && vol->num_seg > SEG_MYF, {}};
  for (u32 i = 0; out.stated && i <= SEG_MYF; i++) out.fc[i] = vol->seg[i].fc;
  return out;
}

// Recounts the user folder (the user segment's recount is the check's first step) and reports
// each stored count that differs from its recount. The recounts stay the volume's; mode 2
// stores them at the check's end. False when one differed.
bool stored_counts_agree(struct super_block *sb, const stored_counts &stored, int mode) {
  trfs2_volume *vol = vol_of(sb);
  if (!stored.stated) return true;
  seg_recount_myf_seg(sb);
  bool agree = true;
  for (const u32 i : {SEG_USR, SEG_MYF}) {
    if (stored.fc[i] == vol->seg[i].fc) continue;
    agree = false;
    fsck_info("[fsck] Wrong free cluster count: segment %u, stored %u, counted %u\n", i, stored.fc[i],
              vol->seg[i].fc);
    if (mode == FSCK_MODE_REPAIR) fsck_info("[fsck] Corrected (free cluster count set)\n\n");
  }
  return agree;
}

// Folds one walk's result into the check's: false when the walk ends here.
bool fold_walk(int rc, int mode, int *result) {
  if (rc == FSCK_FATAL) *result = TRFS_E_CHECK;
  if ((rc == FSCK_WRONG_SEG || rc == FSCK_ERROR) && *result == 0) *result = FSCK_E_PARTIAL;
  return !(mode == FSCK_MODE_STOP && (rc == FSCK_WRONG_SEG || rc == FSCK_ERROR || rc == FSCK_FATAL));
}

// Every folder descriptor must have been reached through the tree.
void check_coverage(trfs2_volume *vol, int mode, int *result) {
  for (u32 i = 0; i < vol->num_flds && i < SEG_MAX_FLDS; i++) {
    if (vol->fsck.fld_mark[i]) continue;
    *result = TRFS_E_CHECK;
    if (mode == FSCK_MODE_STOP) return;
  }
}

void left_uncorrected() { fsck_err("[fsck] Filesystem errors left uncorrected\n\n"); }

void cannot_correct(int mode) {
  if (mode == FSCK_MODE_REPAIR) {
    fsck_err("[fsck] Fatal error\n");
    fsck_err("[fsck] Cannot be corrected\n\n");
  } else {
    left_uncorrected();
  }
}

// Starts a check: bitmap, counters, marks and the root on the list. 0 or 21.
int check_start(struct super_block *sb, bool full) {
  trfs2_volume *vol = vol_of(sb);
  fsck_state &st = vol->fsck;
  st.head = st.tail = st.emptied = nullptr;
  if (!chk_bitmap_alloc(vol)) {
    fsck_err("[fsck] chk_bitmap malloc failed\n");
    return check_exit(vol, TRFS_E_NOMEM);
  }
  st.num_dirs = st.num_files = 0;
  st.dropped = 0;
  if (full) {
    // The counts are this check's own, also when a tool checks a mounted volume again.
    trfs2_fsck_info[INFO_STATE] = trfs2_fsck_info[INFO_TOTAL] = trfs2_fsck_info[INFO_CHECKED] = 0;
    st.num_moved = 0;
    if (vol->seg_rebuild)
      for (u32 i = 0; i < vol->num_seg && i < TRFS_MAX_SEG; i++)
        for (auto &row : vol->fsck_ring_marks[i]) row.entry = -1;
  }
  seg_recount_usr_seg(sb);
  fsck_info(full ? "[fsck] <1> Checking the directory structure\n\n"
                 : "[fsck] Checking the directory structure\n\n");
  std::memset(st.fld_mark, 0, sizeof st.fld_mark);
  std::memset(st.fld_queued, 0, sizeof st.fld_queued);
  std::memset(st.fld_entry_dir, 0, sizeof st.fld_entry_dir);
  if (!fsck_insert_into_chk_dir_list(sb, FIRST_CLUSTER, FIRST_CLUSTER, root_fld(vol), "/")) {
    fsck_err("[fsck] chk_dir_list malloc failed\n");
    return check_exit(vol, TRFS_E_NOMEM);
  }
  return TRFS_OK;
}

// One lost-cluster scan over [first, end). Mode 2 frees each lost cluster under a record of
// kind 25 (at most 400 clusters each, journaled before any of them is written).
struct lost_scan {
  struct super_block *sb;
  trfs2_volume *vol;
  int mode;
  u32 seg_id;
  u32 pos;         // 1 the user segment, 2 behind it
  bool usr;        // the user segment's free count follows
  u32 run_first = 0, run_last = 0;
  bool in_run = false;
  u32 batch[LOG_MAX_RUNS];
  u32 num = 0;
  bool found = false;

  void flush() {
    if (num == 0) return;
    if (log_fsck_lost_clusters_write(sb) == TRFS_OK)
      for (u32 k = 0; k < num; k++) (void)fat_write(sb, batch[k], FAT_FREE);
    if (usr) vol->seg[SEG_USR].fc += num;
    num = 0;
  }
  void report() {
    if (!in_run) return;
    fsck_info("[fsck] Lost clusters: clu %u - clu %u\n", run_first, run_last);
    if (mode == FSCK_MODE_REPAIR) fsck_info("[fsck] Corrected (clusters freed)\n\n");
    in_run = false;
  }
  // False when the check ends at this cluster (mode 0).
  bool lost(u32 c) {
    found = true;
    if (mode == FSCK_MODE_STOP) {
      fsck_info("[fsck] Lost cluster: clu %u\n", c);
      return false;
    }
    if (in_run && c == run_last + 1) {
      run_last = c;
    } else {
      report();
      run_first = run_last = c;
      in_run = true;
    }
    if (mode != FSCK_MODE_REPAIR) return true;
    log_begin(sb, LOG_FSCK_LOST_CLUSTERS, log_kind_length(LOG_FSCK_LOST_CLUSTERS), seg_id, 0, 0, pos);
    log_append_clu_chain(vol, c, 1);
    batch[num++] = c;
    if (log_word(vol->log.blk, 166) >= LOG_MAX_RUNS || num == LOG_MAX_RUNS) flush();
    return true;
  }
  // Walks the FAT block by block through the FAT cache. False when the check ends.
  bool run(u32 first, u32 end) {
    const u32 per_block = SECTOR_SIZE >> 2;
    for (u32 c = first; c < end && !vol->vol_error;) {
      u32 block, offset;
      fat_entry_pos(vol, c, &block, &offset);
      const u8 *data = fat_cache_get_blk(sb, block);
      const u32 stop = std::min(end, c - offset / 4 + per_block);
      bool go = true;
      for (; c < stop && go; c++) {
        const u32 bit = c - FIRST_CLUSTER;
        if ((vol->fsck.chk_bitmap[bit >> 3] >> (bit & 7)) & 1) continue;
        if (le32_load(data + 4 * (c % per_block)) == FAT_FREE) continue;
        go = lost(c);
      }
      fat_cache_release_blk(sb, block);
      if (!go) return false;
    }
    flush();
    report();
    return true;
  }
};

// Phase 3. 0, or 20 when lost clusters stay (modes 0 and 1).
int check_lost_clusters(struct super_block *sb, int mode) {
  trfs2_volume *vol = vol_of(sb);
  const seg_desc &usr = vol->seg[SEG_USR];
  lost_scan first{sb, vol, mode, usr.id, 1, true};
  if (!first.run(usr.first_clu, std::min(usr.last_clu + 1, vol->num_clusters))) return TRFS_E_CHECK;
  const u32 rec_id = vol->num_seg > SEG_FIRST_REC ? vol->seg[SEG_FIRST_REC].id : usr.id;
  lost_scan second{sb, vol, mode, rec_id, 2, false};
  if (!second.run(usr.last_clu + 1, vol->num_clusters)) return TRFS_E_CHECK;
  if (mode == FSCK_MODE_REPAIR) (void)fs_sync(sb);
  if (vol->vol_error) return TRFS_E_CHECK;
  return mode != FSCK_MODE_REPAIR && (first.found || second.found) ? TRFS_E_CHECK : TRFS_OK;
}

}  // namespace

bool fsck_insert_into_chk_dir_list(struct super_block *sb, u32 parent, u32 clu, fld_desc *fld,
                                   const char *path) {
  trfs2_volume *vol = vol_of(sb);
  auto *n = static_cast<chk_dir_node *>(os_alloc(1024));
  if (n == nullptr) return false;
  std::memset(n, 0, sizeof *n);
  n->parent_clu = parent;
  n->clu = clu;
  n->fld = fld;
  std::strncpy(n->path, path, FSCK_PATH_MAX - 1);
  if (fld != nullptr) {
    const u32 i = static_cast<u32>(fld - vol->fld);
    if (i < SEG_MAX_FLDS) vol->fsck.fld_queued[i] = 1;
  }
  fsck_state &st = vol->fsck;
  if (st.tail) st.tail->next = n;
  else st.head = n;
  st.tail = n;
  return true;
}

int fs_check(struct super_block *sb, int mode) {
  trfs2_volume *vol = vol_of(sb);
  fsck_state &st = vol->fsck;
  const stored_counts stored = stored_counts_of(vol);
  int rc = check_start(sb, true);
  if (rc != TRFS_OK) return rc;
  fld_desc *root = root_fld(vol);
  int result = 0;
  const bool counts_wrong = !stored_counts_agree(sb, stored, mode);
  if (counts_wrong && mode == FSCK_MODE_STOP) {
    left_uncorrected();
    return check_exit(vol, TRFS_E_CHECK);
  }
  if (counts_wrong && mode != FSCK_MODE_REPAIR) result = FSCK_E_PARTIAL;

  // Phase 1: the structure of every folder; the walks append the folders they find.
  for (chk_dir_node *n = st.head; n != nullptr; n = n->next) {
    st.dropped = 0;
    rc = n->fld ? fsck_check_dir1(sb, n->fld, n->parent_clu, n->clu, n->path, mode)
                : fsck_check_usr_dir1(sb, root, n->parent_clu, n->clu, n->path, mode);
    n->dropped = st.dropped;
    if (n->dropped) fsck_remove_usr_dir(sb, n, st.dropped_clus);
    if (rc == TRFS_E_CHECK) return check_exit(vol, TRFS_E_CHECK);
    if (!fold_walk(rc, mode, &result)) break;
  }
  check_coverage(vol, mode, &result);
  if (mode == FSCK_MODE_STOP && result != 0) {
    left_uncorrected();
    return check_exit(vol, TRFS_E_CHECK);
  }

  // Phase 2: the files of every folder.
  trfs2_fsck_info[INFO_STATE] = TRFS_FSCK_DONE_STATE;
  while (chk_dir_node *n = st.head) {
    rc = FSCK_OK;
    if (!n->dropped)
      rc = n->fld ? fsck_check_dir2(sb, n->fld, n->clu, n->path, mode)
                  : fsck_check_usr_dir2(sb, root, n->parent_clu, n->clu, n->path, mode);
    st.head = n->next;
    if (st.head == nullptr) st.tail = nullptr;
    if (!n->fld && !n->dropped && mode == FSCK_MODE_REPAIR && rc != TRFS_E_CHECK) {
      n->next = st.emptied;
      st.emptied = n;
    } else {
      os_free(n);
    }
    if (rc == TRFS_E_CHECK) return check_exit(vol, TRFS_E_CHECK);
    if (!fold_walk(rc, mode, &result)) break;
  }
  // The emptied user-created folders go, each before the folder that holds it: a power cut
  // in between leaves a folder whose files are all out already.
  while (chk_dir_node *n = st.emptied) {
    fsck_remove_usr_dir(sb, n, fsck_get_chain_len(sb, n->clu));
    fsck_info("[fsck] 3 Corrected (directory removed)\n\n");
    if (st.num_dirs) st.num_dirs--;
    st.emptied = n->next;
    os_free(n);
  }
  chk_dir_list_free(vol);
  if (result == TRFS_E_CHECK || (mode == FSCK_MODE_STOP && result != 0)) {
    cannot_correct(mode);
    return check_exit(vol, TRFS_E_CHECK);
  }
  // The totals are no "[fsck]" lines: the silent switch keeps them.
  TRFS_INFO("Total # of directories = %d\n", static_cast<int>(st.num_dirs));
  TRFS_INFO("Total # of files       = %d\n\n", static_cast<int>(st.num_files));
  if (mode == FSCK_MODE_REPAIR) (void)fs_sync(sb);
  fsck_info("[fsck] <2> Checking the lost clusters\n\n");

  // Phase 3, then the results become the volume's.
  if (check_lost_clusters(sb, mode) != TRFS_OK) result = TRFS_E_CHECK;
  if (result != 0 || vol->vol_error) {
    left_uncorrected();
    return check_exit(vol, TRFS_E_CHECK, true);
  }
  std::memcpy(vol->bitmap, st.chk_bitmap, st.chk_bitmap_bytes);
  vol->bitmap_built = 1;
  (void)check_exit(vol, TRFS_OK, true);
  seg_recount_myf_seg(sb);
  seg_reconfig_rec_seg_after_fsck(sb);
  // The recounts go to the card with the journal block's snapshot, which the mount reads.
  if (counts_wrong && log_write(sb) != TRFS_OK) return TRFS_E_CHECK;
  seg_print_info(vol);
  return TRFS_OK;
}

fsck_partial_result fs_check_partial(struct super_block *sb, int mode) {
  trfs2_volume *vol = vol_of(sb);
  fsck_state &st = vol->fsck;
  fsck_partial_result out{check_start(sb, false), 0};
  if (out.rc != TRFS_OK) return out;
  int result = 0;
  while (chk_dir_node *n = st.head) {
    const int rc = fsck_check_sys_dir(sb, n->fld, n->parent_clu, n->clu, n->path, mode, &out.fw_found);
    st.head = n->next;
    if (st.head == nullptr) st.tail = nullptr;
    os_free(n);
    if (rc == TRFS_E_CHECK) {
      out.rc = check_exit(vol, TRFS_E_CHECK);
      return out;
    }
    if (!fold_walk(rc, mode, &result)) break;
  }
  chk_dir_list_free(vol);
  check_coverage(vol, mode, &result);
  if (mode == FSCK_MODE_REPAIR && result != TRFS_E_CHECK) (void)fs_sync(sb);
  if (result == TRFS_E_CHECK) cannot_correct(mode);
  // The partial check adopts nothing: its progress record keeps what the mount set.
  chk_bitmap_free(vol);
  out.rc = result;
  return out;
}

int fs_check_fwi_file(struct super_block *sb, u32 clu, u8 *found) {
  *found = 0;
  fld_desc *fld = seg_find_with_dir(vol_of(sb), clu);
  if (fld == nullptr) return TRFS_E_CHECK;
  return fsck_check_fwi_file(sb, fld, clu, found);
}

// ==== the mount's checks ==========================================================================

int fsck_mount_partial(struct super_block *sb, u8 *fw_found) {
  const fsck_partial_result r = fs_check_partial(sb, FSCK_MODE_REPAIR);
  *fw_found = r.fw_found;
  return r.rc;
}
int fsck_mount_full(struct super_block *sb) { return fs_check(sb, FSCK_MODE_REPAIR); }
int fsck_mount_fw_check(struct super_block *sb, u8 *fw_found) {
  return fs_check_fwi_file(sb, FIRST_CLUSTER, fw_found);
}

}  // namespace TRFS_NS

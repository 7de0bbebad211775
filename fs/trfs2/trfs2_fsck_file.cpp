// The check's per-file test and its repair actions (see trfs2_fsck_file.h). Every repair
// writes its journal record before it touches the card and syncs when it is done; the
// replay of the next mount redoes whatever a power loss cut short.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

// Tag of the entry rewrites of the file check in their journal record.
constexpr u32 MODIFY_POS_FILE = 5;
// Old clusters per copy round: with the cluster before the run they fill a record's 400.
constexpr u32 COPY_ROUND = LOG_MAX_RUNS - 1;

u32 seg_id_of(const trfs2_volume *vol, const fld_desc *fld) {
  return fld && fld->seg ? fld->seg->id : vol->seg[SEG_USR].id;
}

// The segment a removal or move record names for the old entries. Its replay deletes them in
// that segment's ring (wrapping at its start, refusing entries outside it); an entry outside
// the ring (a locked-file slot) or in a plain folder is named under the user segment, which
// deletes the same run without a ring.
u32 ring_id_of(const trfs2_volume *vol, const fld_desc *fld, u32 n) {
  const seg_desc *seg = fld ? fld->seg : nullptr;
  if (seg && seg->seg_type == SEG_TYPE_REC && n >= seg->first_ent && n <= seg->last_ent) return seg->id;
  return vol->seg[SEG_USR].id;
}

bool entry_copy(struct super_block *sb, u32 dir, u32 n, trfs_dentry *out) {
  return dir_entry_copy(sb, dir, n, out) == TRFS_OK;
}

bool entry_store(struct super_block *sb, u32 dir, u32 n, const trfs_dentry *in) {
  return dir_entry_store(sb, dir, n, in) == TRFS_OK;
}

// Entries n, n - 1, ... n - k + 1 marked deleted in the cache (no journal, no sync).
bool delete_run(struct super_block *sb, u32 dir, u32 n, u32 k) {
  for (u32 i = 0; i < k; i++) {
    trfs_dentry e;
    if (!entry_copy(sb, dir, n - i, &e)) return false;
    dentry_mark_deleted(&e);
    if (!entry_store(sb, dir, n - i, &e)) return false;
  }
  return true;
}

// One chain walk of the check: accepted clusters get their bit in the check bitmap.
struct chain_walk {
  u32 accepted = 0;
  u32 last = FAT_EOC;  // last accepted cluster
  bool bad = false;
  bool wrong_seg = false;
};

// Walks the chain from first against seg. need: the most clusters the chain may have (0: no
// limit). head prints the "Invalid FAT chain" line of the caller's kind before each report.
template <typename Head>
chain_walk walk_chain(struct super_block *sb, const seg_desc *seg, u32 first, u32 need, Head head) {
  trfs2_volume *vol = vol_of(sb);
  chain_walk w;
  u32 c = first;
  // The bitmap ends every cycle; the bound covers a walk without a running check.
  for (u32 hops = 0;; hops++) {
    if (vol->vol_error || hops >= vol->num_clusters) {
      w.bad = true;
      break;
    }
    if (need != 0 && w.accepted == need) {
      head();
      fsck_info("[fsck] FAT chain too long\n");
      w.bad = true;
      break;
    }
    if (c < seg->first_clu || c > seg->last_clu) {
      if (c < FIRST_CLUSTER || c >= vol->num_clusters) {
        head();
        fsck_info("[fsck] Pointing to invalid clu %u\n", c);
        w.bad = true;
        break;
      }
      w.wrong_seg = true;
    }
    if (chk_bitmap_test(sb, c)) {
      head();
      fsck_info("[fsck] Cross-linked on clu %u\n", c);
      w.bad = true;
      break;
    }
    chk_bitmap_set(sb, c);
    w.accepted++;
    w.last = c;
    const u32 next = fat_read(sb, c);
    if (vol->vol_error) {
      w.bad = true;
      break;
    }
    if (next == FAT_EOC) break;
    c = next;
  }
  return w;
}

// Ends a chain after its last accepted cluster (journaled in segment seg_id, synced).
int truncate_chain(struct super_block *sb, u32 seg_id, u32 last) {
  log_begin(sb, LOG_FSCK_TRUNC_CLU_CHAIN, log_kind_length(LOG_FSCK_TRUNC_CLU_CHAIN), seg_id, 0, 0, 0);
  if (log_fsck_trunc_clu_chain_write(sb, last) != TRFS_OK) return TRFS_E_IO;
  if (fat_write(sb, last, FAT_EOC) != TRFS_OK) return TRFS_E_IO;
  return fs_sync(sb);
}

u32 clus_for_size(const trfs2_volume *vol, u32 size) {
  return size == 0 ? 0 : ((size - 1) >> vol->cluster_bits) + 1;
}

// The chain check of a file: user-type or recording-type by rec.
int check_file_chain(struct super_block *sb, seg_desc *seg, const char *path, const char *name,
                     u32 first, u32 size, u32 *last_clu, int mode, u32 *num_clus, bool rec) {
  trfs2_volume *vol = vol_of(sb);
  const chain_walk w = walk_chain(sb, seg, first, clus_for_size(vol, size), [&] {
    fsck_info("[fsck] Invalid FAT chain: (%s, %s)\n", path, name);
  });
  if (last_clu) *last_clu = w.last;
  if (num_clus) *num_clus = w.accepted;
  const int good = w.wrong_seg ? FSCK_WRONG_SEG : FSCK_OK;
  if (!w.bad) return good;
  if (mode != FSCK_MODE_REPAIR) return FSCK_ERROR;
  if (w.accepted > 0 && !vol->vol_error) {
    const seg_desc &usr = vol->seg[SEG_USR];
    const bool in_usr = w.last >= usr.first_clu && w.last <= usr.last_clu;
    const u32 seg_id = !rec || in_usr ? usr.id : seg->id;
    if (truncate_chain(sb, seg_id, w.last) != TRFS_OK) return FSCK_ERROR;
    fsck_info(rec ? "[fsck] 3 Corrected (FAT chain truncated)\n\n"
                  : "[fsck] 2 Corrected (FAT chain truncated)\n\n");
  }
  // Nothing accepted: the entry keeps nothing of the chain (the file check sets its size and
  // first cluster to 0; the clusters belong to another chain or to nobody).
  return vol->vol_error ? FSCK_ERROR : good;
}

// Rewrites an entry through the journal after changing it with edit; the check byte is
// recomputed. False on a failure (latch).
template <typename Edit>
bool rewrite_entry(struct super_block *sb, fld_desc *fld, u32 dir, u32 n, Edit edit) {
  trfs_dentry e;
  if (!entry_copy(sb, dir, n, &e)) return false;
  edit(&e);
  e.check = dentry_calc_checksum(&e, dentry_get_type(&e));
  return fsck_modify_entry(sb, fld, dir, n, &e) == TRFS_OK;
}

int camera_of_suffix(const char *name) {
  if (std::strlen(name) < suffix_pos + 2 || name[suffix_pos] != '_') return -1;
  switch (name[suffix_pos + 1]) {
    case 'F': return static_cast<int>(CH_FRONT);
    case 'R': return static_cast<int>(CH_BACK);
    case 'S': return static_cast<int>(CH_USB);
    default: return -1;
  }
}

// The 8.3 name a recording created at ring entry n carries: that of its name with n as the
// numeric tail, when the name has no exact 8.3 form. False when the name carries no tail. The
// tail is read back from the first "~" of the name: one that the name itself puts before it
// becomes '_', or the name would never give n back and no repair could make it agree.
bool ring_dos_name(const char *name, u32 n, u8 out[11]) {
  static trfs_file_name fn;
  static char text[3 * TRFS_MAX_NAME + 1];
  std::memset(&fn, 0, sizeof fn);
  std::snprintf(text, sizeof text, "%s", name);
  if (nls_convert_cstr_name_to_file_name(&fn, text) != TRFS_OK || fn.lossy == 0) return false;
  std::memcpy(out, fn.dos_name, 11);
  for (u32 k = 0; k < 8; k++)
    if (out[k] == '~') out[k] = '_';
  dos_name_attach_numeric_tail(out, n);
  return true;
}

// Gives the file at entry n the 8.3 name want and its extension entries the new name's
// checksum. All of them go into one entry-rewrite record before any is written: a cut between
// them must not leave a name its extension entries disagree with. False on a failure (latch).
bool rename_short(struct super_block *sb, fld_desc *fld, u32 dir, u32 n, const u8 want[11]) {
  trfs2_volume *vol = vol_of(sb);
  const u8 sum = dos_name_calc_checksum(want);
  trfs_dentry rows[LOG_MAX_DENTRIES];
  u32 at[LOG_MAX_DENTRIES], count = 0;
  if (!entry_copy(sb, dir, n, &rows[0])) return false;
  std::memcpy(rows[0].name, want, 11);
  rows[0].check = dentry_calc_checksum(&rows[0], dentry_get_type(&rows[0]));
  at[count++] = n;
  for (u32 k = 1; k <= n && count < LOG_MAX_DENTRIES; k++) {
    trfs_dentry &x = rows[count];
    if (!entry_copy(sb, dir, n - k, &x)) return false;
    if (dentry_get_type(&x) != ENTRY_EXT) break;
    x.cam = sum;
    at[count++] = n - k;
  }
  if (vol->vol_error) return false;
  u8 *blk = vol->log.blk;
  log_begin(sb, LOG_FSCK_MODIFY_ENTRY, log_kind_length(LOG_FSCK_MODIFY_ENTRY), seg_id_of(vol, fld), 0, 0,
            MODIFY_POS_FILE);
  // Earlier rewrites that share the record reach the card first when the rows would not fit.
  if (log_word(blk, 166) + count > LOG_MAX_DENTRIES) {
    if (fs_sync(sb) != TRFS_OK) return false;
    log_set_word(blk, 166, 0);
  }
  for (u32 k = 0; k < count; k++) log_append_dentry(vol, dir, at[k], reinterpret_cast<const u8 *>(&rows[k]));
  if (log_fsck_modify_entry_write(sb) != TRFS_OK) return false;
  for (u32 k = 0; k < count; k++)
    if (!entry_store(sb, dir, at[k], &rows[k])) return false;
  return true;
}

}  // namespace

// ==== chain checks ================================================================================

int fsck_check_fat_chain_for_rec_seg(struct super_block *sb, seg_desc *seg, const char *path,
                                     const char *name, u32 first_clu, u32 size, u32 *last_clu,
                                     int mode, u32 *num_clus) {
  return check_file_chain(sb, seg, path, name, first_clu, size, last_clu, mode, num_clus, true);
}

int fsck_check_fat_chain_for_usr_seg(struct super_block *sb, seg_desc *seg, const char *path,
                                     const char *name, u32 first_clu, u32 size, u32 *last_clu,
                                     int mode, u32 *num_clus) {
  return check_file_chain(sb, seg, path, name, first_clu, size, last_clu, mode, num_clus, false);
}

int fsck_check_fat_chain_for_dir_seg(struct super_block *sb, seg_desc *seg, const char *path,
                                     u32 first_clu, u32 min_clus, u32 *last_clu, int mode,
                                     u32 *num_clus) {
  trfs2_volume *vol = vol_of(sb);
  const chain_walk w = walk_chain(sb, seg, first_clu, 0, [&] {
    fsck_info("[fsck] Invalid FAT chain: (%s)\n", path);
  });
  if (last_clu) *last_clu = w.last;
  if (num_clus) *num_clus = w.accepted;
  if (w.accepted == 0 || w.accepted < min_clus) {
    fsck_info("[fsck] Invalid FAT chain: (%s)\n", path);
    fsck_info(w.accepted == 0 ? "[fsck] 0-length Directory\n" : "[fsck] Directory too short\n");
    return FSCK_ERROR;
  }
  const int good = w.wrong_seg ? FSCK_WRONG_SEG : FSCK_OK;
  if (!w.bad) return good;
  if (mode != FSCK_MODE_REPAIR || vol->vol_error) return FSCK_ERROR;
  if (truncate_chain(sb, seg->id, w.last) != TRFS_OK) return FSCK_ERROR;
  fsck_info("[fsck] 1 Corrected (FAT chain truncated)\n\n");
  return good;
}

int fsck_check_fat_chain(struct super_block *sb, seg_desc *seg, const char *path, const char *name,
                         u32 first_clu, u32 size_or_min, u32 *last_clu, int mode, u32 *num_clus) {
  switch (seg->seg_type) {
    case SEG_TYPE_REC:
      return fsck_check_fat_chain_for_rec_seg(sb, seg, path, name, first_clu, size_or_min, last_clu,
                                              mode, num_clus);
    case SEG_TYPE_USER:
      return fsck_check_fat_chain_for_usr_seg(sb, seg, path, name, first_clu, size_or_min, last_clu,
                                              mode, num_clus);
    default:
      return fsck_check_fat_chain_for_dir_seg(sb, seg, path, first_clu, size_or_min, last_clu, mode,
                                              num_clus);
  }
}

// ==== small helpers ===============================================================================

bool fsck_is_clu_in_usr_seg(struct super_block *sb, u32 clu) {
  const seg_desc &usr = vol_of(sb)->seg[SEG_USR];
  return clu >= usr.first_clu && clu <= usr.last_clu;
}

u32 fsck_get_chain_len(struct super_block *sb, u32 first_clu) {
  trfs2_volume *vol = vol_of(sb);
  u32 n = 0;
  for (u32 c = first_clu; !vol->vol_error && n < vol->num_clusters;) {
    if (!check_clu_range(vol, c, 1)) break;
    n++;
    c = fat_read(sb, c);
    if (c == FAT_EOC || c == FAT_FREE) break;
  }
  return n;
}

int fsck_compare_fat_times(u16 date1, u16 time1, u16 date2, u16 time2) {
  // Days from a civil date (proleptic Gregorian), so that stamps on both sides of a month's
  // end are as far apart as they truly are.
  auto seconds = [](u16 d, u16 t) -> s64 {
    s64 y = 1980 + (d >> 9);
    const s64 m = (d >> 5) & 15, day = d & 31;
    y -= m <= 2;
    const s64 era = y / 400, yoe = y - era * 400;
    const s64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const s64 days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return days * 86400 + (t >> 11) * 3600 + ((t >> 5) & 63) * 60 + 2 * (t & 31);
  };
  const s64 diff = seconds(date1, time1) - seconds(date2, time2);
  return diff >= 3 ? 1 : diff <= -3 ? -1 : 0;
}

// ==== the file check ==============================================================================

int fsck_check_file(struct super_block *sb, fld_desc *fld, seg_desc *seg, u32 dir, u32 entry, u8 attr,
                    u32 *first_clu, u32 *size, u32 *last_clu, u8 *camera, const char *path,
                    const char *name, int mode, u32 *num_clus) {
  trfs2_volume *vol = vol_of(sb);
  const bool repair = mode == FSCK_MODE_REPAIR;
  int result = FSCK_OK;
  vol->fsck.num_files++;
  if (num_clus) *num_clus = 0;
  auto head = [&] { fsck_info("[fsck] Invalid file: (%s, %s)\n", path, name); };

  if (seg->seg_type == SEG_TYPE_REC) {
    int expected = 0;
    if (!combined_mode) {
      expected = camera_of_suffix(name);
      if (expected < 0) {
        head();
        fsck_info("[fsck] Wrong file name suffix\n");
        if (mode == FSCK_MODE_STOP) return FSCK_ERROR;
        result = FSCK_ERROR;  // the caller removes it in mode 2
        expected = 0;
      }
    }
    if (camera && *camera != expected) {
      head();
      fsck_info("[fsck] Cam type mismatch\n");
      *camera = static_cast<u8>(expected);
      if (!repair) {
        if (fsck_fold_error(mode, &result)) return FSCK_ERROR;
      } else {
        // The odd-second flag of the creation time stays.
        if (!rewrite_entry(sb, fld, dir, entry, [&](trfs_dentry *e) {
              e->cam = static_cast<u8>(expected + (e->cam >= 100 ? 100 : 0));
            }))
          return FSCK_ERROR;
        fsck_info("[fsck] 5 Corrected (dir entry modified)\n\n");
      }
    }
    const bool locked_area = entry > seg->last_ent;
    if (locked_area != ((attr & ATTR_READONLY) != 0)) {
      head();
      fsck_info(locked_area ? "[fsck] Not a locked file\n" : "[fsck] Locked file\n");
      if (!repair) {
        if (fsck_fold_error(mode, &result)) return FSCK_ERROR;
      } else {
        if (!rewrite_entry(sb, fld, dir, entry, [&](trfs_dentry *e) {
              e->attr = static_cast<u8>(locked_area ? e->attr | ATTR_READONLY : e->attr & ~ATTR_READONLY);
            }))
          return FSCK_ERROR;
        fsck_info(locked_area ? "[fsck] Corrected (file locked)\n\n" : "[fsck] Corrected (file unlocked)\n\n");
      }
    }
    // A recording in the ring was created at its own entry, and a name without an exact 8.3
    // form carries that entry as its numeric tail: the lock and the ring read it back as the
    // file's home entry, so another number would send the file elsewhere when it is unlocked.
    u8 want[11];
    trfs_dentry e;
    if (!locked_area && ring_dos_name(name, entry, want)) {
      if (!entry_copy(sb, dir, entry, &e)) return FSCK_ERROR;
      if (dos_name_extract_numeric_tail(e.name) != entry) {
        head();
        fsck_info("[fsck] Wrong home entry\n");
        if (!repair) {
          if (fsck_fold_error(mode, &result)) return FSCK_ERROR;
        } else {
          if (!rename_short(sb, fld, dir, entry, want)) return FSCK_ERROR;
          fsck_info("[fsck] 6 Corrected (dir entry modified)\n\n");
        }
      }
    }
  }

  if (*size == 0) {
    if (last_clu) *last_clu = FAT_EOC;
    if (*first_clu == 0) return result;
    head();
    fsck_info("[fsck] Not an empty file\n");
    *first_clu = 0;
    if (!repair) return FSCK_ERROR;
    // The old chain is left to the lost-cluster phase.
    if (!rewrite_entry(sb, fld, dir, entry, [](trfs_dentry *e) { dentry_set_clu0(e, 0); }))
      return FSCK_ERROR;
    fsck_info("[fsck] Corrected (file truncated)\n\n");
    return result;
  }

  u32 last = FAT_EOC, accepted = 0;
  const int rc = fsck_check_fat_chain(sb, seg, path, name, *first_clu, *size, &last, mode, &accepted);
  if (num_clus) *num_clus = accepted;
  if (rc == FSCK_ERROR) return FSCK_ERROR;
  if (rc == FSCK_WRONG_SEG && result != FSCK_ERROR) result = FSCK_WRONG_SEG;
  const u64 capacity = u64{accepted} << vol->cluster_bits;
  if (capacity < *size) {
    head();
    fsck_info("[fsck] File too small\n");
    *size = static_cast<u32>(capacity);
    if (capacity == 0) *first_clu = 0;
    if (!repair) {
      if (fsck_fold_error(mode, &result)) return FSCK_ERROR;
    } else {
      if (!rewrite_entry(sb, fld, dir, entry, [&](trfs_dentry *e) {
            le32_store(e->size, static_cast<u32>(capacity));
            if (capacity == 0) dentry_set_clu0(e, 0);
          }))
        return FSCK_ERROR;
      fsck_info("[fsck] Corrected (file size modified)\n\n");
    }
  }
  if (seg->seg_type == SEG_TYPE_REC && last_clu) *last_clu = last;
  return result;
}

// ==== repair actions ==============================================================================

int fsck_modify_entry(struct super_block *sb, fld_desc *fld, u32 dir, u32 n, const trfs_dentry *e) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  log_begin(sb, LOG_FSCK_MODIFY_ENTRY, log_kind_length(LOG_FSCK_MODIFY_ENTRY), seg_id_of(vol, fld), 0,
            0, MODIFY_POS_FILE);
  log_append_dentry(vol, dir, n, reinterpret_cast<const u8 *>(e));
  if (log_fsck_modify_entry_write(sb) != TRFS_OK) return TRFS_E_IO;
  // Rewrites of one kind share their record; the next other record syncs them first.
  return entry_store(sb, dir, n, e) ? TRFS_OK : TRFS_E_IO;
}

int fsck_delete_entries(struct super_block *sb, fld_desc *fld, u32 dir, u32 n, u32 k) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  if (k == 0) return TRFS_OK;
  if (k > n + 1) {
    TRFS_ERR("%s : dir=%u entry=%u count=%u\n", "fsck_delete_entries", dir, n, k);
    TRFS_INTEGRITY_FAILURE(vol);
    return TRFS_E_IO;
  }
  log_begin(sb, LOG_FSCK_DELETE_ENTRIES, log_kind_length(LOG_FSCK_DELETE_ENTRIES), seg_id_of(vol, fld),
            0, 0, 0);
  if (log_fsck_delete_entries_write(sb, dir, n, k) != TRFS_OK) return TRFS_E_IO;
  if (!delete_run(sb, dir, n, k)) return TRFS_E_IO;
  return fs_sync(sb);
}

int fsck_free_clu_chain(struct super_block *sb, u32 first_clu, u32 max_clus) {
  trfs2_volume *vol = vol_of(sb);
  seg_desc &usr = vol->seg[SEG_USR];
  const bool checking = fsck_running(sb);
  static u32 run[LOG_MAX_RUNS];
  u32 cur = first_clu, freed = 0;
  // A cluster is ours while it is a valid cluster that the caller's walk reached (its bit is
  // set while a check runs) and the caller's count is not used up; the first that is not ends
  // the free: what lies behind it belongs to another chain or to the lost-cluster phase.
  auto ours = [&](u32 c) {
    return freed < max_clus && c != FAT_EOC && check_clu_range(vol, c, 1) && (!checking || chk_bitmap_test(sb, c));
  };
  while (!vol->vol_error && ours(cur)) {
    u32 n = 0;
    while (n < LOG_MAX_RUNS && ours(cur)) {
      run[n++] = cur;
      freed++;
      cur = fat_read(sb, cur);
      if (vol->vol_error) return TRFS_E_IO;
    }
    // The replay goes on from the following cluster only when it is ours too.
    const u32 following = ours(cur) ? cur : FAT_EOC;
    log_begin(sb, LOG_FSCK_FREE_CLU_CHAIN, log_kind_length(LOG_FSCK_FREE_CLU_CHAIN), usr.id, 0, 0, 0);
    for (u32 i = 0; i < n; i++) log_append_clu_chain(vol, run[i], 1);
    if (log_fsck_free_clu_chain_write(sb, following) != TRFS_OK) return TRFS_E_IO;
    for (u32 i = 0; i < n; i++) {
      if (fat_write(sb, run[i], FAT_FREE) != TRFS_OK) return TRFS_E_IO;
      chk_bitmap_clear(sb, run[i]);
      if (run[i] >= usr.first_clu && run[i] <= usr.last_clu) usr.fc++;
    }
    if (fs_sync(sb) != TRFS_OK) return TRFS_E_IO;
    cur = following;
  }
  return vol->vol_error ? TRFS_E_IO : TRFS_OK;
}

int fsck_remove(struct super_block *sb, fld_desc *fld, u32 dir, u32 n, u32 k, u32 max_clus) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  trfs_dentry e;
  if (!entry_copy(sb, dir, n, &e)) return TRFS_E_IO;
  if (k > n) {
    TRFS_ERR("%s : dir=%u entry=%u num_exts=%u\n", "fsck_remove", dir, n, k);
    TRFS_INTEGRITY_FAILURE(vol);
    return TRFS_E_IO;
  }
  u32 clu = dentry_get_clu0(&e);
  // The replay frees the logged chain whole, to its end: log it only when it is ours to free,
  // and end it first after the part that is ours (a chain a check-only walk found running
  // into another file's would otherwise be freed into that file by the replay).
  const bool checking = fsck_running(sb);
  auto ours = [&](u32 c) { return check_clu_range(vol, c, 1) && (!checking || chk_bitmap_test(sb, c)); };
  const bool free_it = clu != 0 && max_clus != 0 && ours(clu);
  if (free_it) {
    u32 last = clu;
    for (u32 count = 1;; count++) {
      const u32 next = fat_read(sb, last);
      if (vol->vol_error) return TRFS_E_IO;
      if (next == FAT_EOC) break;
      if (count >= max_clus || count >= vol->num_clusters || !ours(next)) {
        if (truncate_chain(sb, vol->seg[SEG_USR].id, last) != TRFS_OK) return TRFS_E_IO;
        break;
      }
      last = next;
    }
  }
  const u32 src = ring_id_of(vol, fld, n);
  log_begin(sb, LOG_FSCK_REMOVE, log_kind_length(LOG_FSCK_REMOVE), src, 0, 0, 0);
  if (log_fsck_remove_write(sb, dir, n, k + 1, free_it ? clu : FAT_EOC, src) != TRFS_OK) return TRFS_E_IO;
  if (!delete_run(sb, dir, n, k + 1)) return TRFS_E_IO;
  if (fs_sync(sb) != TRFS_OK) return TRFS_E_IO;
  return free_it ? fsck_free_clu_chain(sb, clu, max_clus) : TRFS_OK;
}

namespace {

// "BKyymmddhhmmssNNNN_" for the move counter value n.
void bk_prefix(char *out, size_t size, u32 n) {
  trfs_tm tm;
  tm_current2(&tm);
  const u32 year = tm.year + 1980u;
  if (year < 2000) tm = {0, 1, 1, 0, 0, 0, 0};
  // Each field kept to its two digits, so that the prefix always fits its 20 bytes.
  std::snprintf(out, size, "BK%02u%02u%02u%02u%02u%02u%04u_", (year < 2000 ? 0u : year - 2000) % 100,
                tm.mon % 100u, tm.day % 100u, tm.hour % 100u, tm.min % 100u, tm.sec % 100u, n % 10000);
}

}  // namespace

int fsck_move_file(struct super_block *sb, fld_desc *fld, u32 dir, u32 n, u32 k, const u16 *long_name) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return FSCK_FATAL;
  trfs_dentry old;
  if (!entry_copy(sb, dir, n, &old) || k > n) return FSCK_FATAL;
  // The old name behind four spare units, as the concatenation wants it.
  static u16 tail[4 + TRFS_MAX_NAME + 1];
  std::memset(tail, 0, sizeof tail);
  if (long_name && long_name[0] != 0) {
    for (u32 i = 0; i < TRFS_MAX_NAME && long_name[i] != 0; i++) tail[4 + i] = long_name[i];
  } else {
    nls_convert_dos_name_to_uni_name(tail + 4, old.name, old.check & 0x18);
  }
  static trfs_file_name name;
  // A name already in the root (an earlier move within the same second, or a counter that
  // came round) would give two entries one name: the counter goes on until the name is free.
  for (u32 tries = 0;; tries++) {
    char prefix[32];
    bk_prefix(prefix, sizeof prefix, vol->fsck.num_moved++);
    std::memset(&name, 0, sizeof name);
    if (nls_convert_cstr_name_to_file_name(&name, prefix) != TRFS_OK) return FSCK_FATAL;
    nls_concat_uni_names(&name, tail);
    const s32 found = dir_find_entry_with_name_for_usr_seg(sb, FIRST_CLUSTER, &name, WANT_ANY);
    if (vol->vol_error) return FSCK_FATAL;
    if (found < 0) break;
    if (tries >= 10000) {
      fsck_info("[fsck] 1 No space left in %s\n", "/");
      return FSCK_FATAL;
    }
  }
  const s32 slot = dir_find_empty_entries_for_usr_seg(sb, FIRST_CLUSTER, name.num_exts + 1);
  if (slot < 0 || static_cast<u32>(slot) < name.num_exts) {
    fsck_info("[fsck] 1 No space left in %s\n", "/");
    return FSCK_FATAL;
  }
  const u32 new_ent = static_cast<u32>(slot);
  if (name.lossy & 2) dos_name_attach_numeric_tail(name.dos_name, new_ent);

  const log_name logged{name.uni_name, name.uni_len, name.num_exts, name.dos_name, name.lcase};
  log_begin(sb, LOG_FSCK_MOVE_FILE, log_kind_length(LOG_FSCK_MOVE_FILE), vol->seg[SEG_USR].id, 0, 0, 0);
  if (log_fsck_move_file_write(sb, dir, new_ent, n, k + 1, ring_id_of(vol, fld, n), logged,
                               reinterpret_cast<const u8 *>(&old)) != TRFS_OK)
    return FSCK_FATAL;

  trfs_dentry moved = old;
  std::memcpy(moved.name, name.dos_name, 11);
  moved.attr |= ATTR_ARCHIVE;
  moved.check = static_cast<u8>((moved.check & ~0x18) | name.lcase | DENTRY_MARK);
  moved.check = dentry_calc_checksum(&moved, ENTRY_FILE);
  if (!delete_run(sb, dir, n, k + 1)) return FSCK_FATAL;
  const u8 sum = dos_name_calc_checksum(name.dos_name);
  for (u32 i = 1; i <= name.num_exts; i++) {
    trfs_dentry ext;
    dentry_init_ext(&ext, static_cast<u8>(i | (i == name.num_exts ? 0x40 : 0)), sum,
                    name.uni_name + 13 * (i - 1));
    if (!entry_store(sb, FIRST_CLUSTER, new_ent - i, &ext)) return FSCK_FATAL;
  }
  if (!entry_store(sb, FIRST_CLUSTER, new_ent, &moved)) return FSCK_FATAL;
  return fs_sync(sb) == TRFS_OK ? FSCK_OK : FSCK_FATAL;
}

int fsck_copy_clu_chain(struct super_block *sb, u32 next_old, u32 prev_new, u32 to_copy) {
  trfs2_volume *vol = vol_of(sb);
  seg_desc &usr = vol->seg[SEG_USR];
  static u32 taken[COPY_ROUND], olds[COPY_ROUND], news[COPY_ROUND];
  while (!vol->vol_error && to_copy > 0 && next_old != FAT_EOC) {
    const u32 got = cluster_alloc_for_usr_seg(sb, &usr, std::min(to_copy, COPY_ROUND), taken);
    if (vol->vol_error) return TRFS_E_IO;
    if (got == 0) return TRFS_E_NOSPC;
    if (!check_clu_range(vol, prev_new, 1)) {
      TRFS_ERR("%s : clu=%u outside the volume\n", "fsck_copy_clu_chain", prev_new);
      TRFS_INTEGRITY_FAILURE(vol);
      return TRFS_E_IO;
    }
    log_begin(sb, LOG_FSCK_COPY_CLU_CHAIN, log_kind_length(LOG_FSCK_COPY_CLU_CHAIN), usr.id, prev_new,
              next_old, 0);
    u32 walked = 0, used = 0, cur = next_old;
    while (walked < got && cur != FAT_EOC) {
      if (!check_clu_range(vol, cur, 1)) {
        TRFS_ERR("%s : clu=%u outside the volume\n", "fsck_copy_clu_chain", cur);
        TRFS_INTEGRITY_FAILURE(vol);
        return TRFS_E_IO;
      }
      olds[walked] = cur;
      news[walked] = fsck_is_clu_in_usr_seg(sb, cur) ? cur : taken[used++];
      cur = fat_read(sb, cur);
      if (vol->vol_error) return TRFS_E_IO;
      if (cur == FAT_FREE) cur = FAT_EOC;  // a broken link ends the copied chain
      log_append_clu_chain(vol, cur, 1);
      log_append_clu_chain(vol, news[walked], 0);
      walked++;
    }
    to_copy -= std::min(to_copy, used);
    if (log_fsck_copy_clu_chain_write(sb, to_copy) != TRFS_OK) return TRFS_E_IO;
    for (u32 i = 0; i < walked; i++) {
      if (olds[i] == news[i]) continue;
      if (multi_sector_read_n_write(sb, clu_to_block(vol, olds[i]), clu_to_block(vol, news[i]),
                                    1u << vol->clu_blk_bits) != TRFS_OK ||
          multi_sector_flush(sb) != TRFS_OK || fat_write(sb, olds[i], FAT_FREE) != TRFS_OK)
        return TRFS_E_IO;
      chk_bitmap_clear(sb, olds[i]);
    }
    u32 prev = prev_new;
    for (u32 i = 0; i < walked; i++) {
      if (fat_write(sb, prev, news[i]) != TRFS_OK) return TRFS_E_IO;
      chk_bitmap_set(sb, news[i]);
      prev = news[i];
    }
    if (fat_write(sb, prev, cur) != TRFS_OK) return TRFS_E_IO;
    if (used > 0) {
      usr.lc = taken[used - 1];
      usr.fc -= std::min(usr.fc, used);
    }
    if (fs_sync(sb) != TRFS_OK) return TRFS_E_IO;
    prev_new = prev;
    next_old = cur;
  }
  return vol->vol_error ? TRFS_E_IO : TRFS_OK;
}

int fsck_relocate_file(struct super_block *sb, fld_desc *fld, u32 dir, u32 n, const char *path) {
  (void)fld;
  trfs2_volume *vol = vol_of(sb);
  seg_desc &usr = vol->seg[SEG_USR];
  if (vol->vol_error) return FSCK_FATAL;
  trfs_dentry e;
  if (!entry_copy(sb, dir, n, &e)) return FSCK_FATAL;
  const u32 c0 = dentry_get_clu0(&e);
  if (le32_load(e.size) == 0) return FSCK_OK;
  u32 outside = 0;
  for (u32 c = c0, hops = 0; c != FAT_EOC && c != FAT_FREE && hops < vol->num_clusters; hops++) {
    if (!check_clu_range(vol, c, 1)) break;
    if (!fsck_is_clu_in_usr_seg(sb, c)) outside++;
    c = fat_read(sb, c);
    if (vol->vol_error) return FSCK_FATAL;
  }
  if (outside == 0 || usr.fc < outside || !check_clu_range(vol, c0, 1)) {
    fsck_info("[fsck] 2 No space left in %s\r\n", path);
    return FSCK_FATAL;
  }
  u32 first_new = c0, next = fat_read(sb, c0);
  if (vol->vol_error) return FSCK_FATAL;
  if (!fsck_is_clu_in_usr_seg(sb, c0)) {
    u32 d0;
    if (cluster_alloc_for_usr_seg(sb, &usr, 1, &d0) != 1) {
      fsck_info("[fsck] 3 No space left in %s\r\n", path);
      return FSCK_FATAL;
    }
    if (next == FAT_FREE) next = FAT_EOC;
    log_begin(sb, LOG_FSCK_RELOC_FILE, log_kind_length(LOG_FSCK_RELOC_FILE), usr.id, 0, 0, 0);
    if (log_fsck_reloc_file_write(sb, dir, n, c0, d0, next, outside - 1) != TRFS_OK) return FSCK_FATAL;
    if (multi_sector_read_n_write(sb, clu_to_block(vol, c0), clu_to_block(vol, d0), 1u << vol->clu_blk_bits) !=
            TRFS_OK ||
        multi_sector_flush(sb) != TRFS_OK || fat_write(sb, c0, FAT_FREE) != TRFS_OK ||
        fat_write(sb, d0, next) != TRFS_OK)
      return FSCK_FATAL;
    chk_bitmap_clear(sb, c0);
    chk_bitmap_set(sb, d0);
    usr.fc--;
    usr.lc = d0;
    trfs_tm now;
    tm_current2(&now);
    dentry_set_clu0(&e, d0);
    e.attr |= ATTR_ARCHIVE;
    dentry_set_time(&e, 1, &now);
    e.check = dentry_calc_checksum(&e, ENTRY_FILE);
    if (!entry_store(sb, dir, n, &e) || fs_sync(sb) != TRFS_OK) return FSCK_FATAL;
    if (outside == 1) return FSCK_OK;
    first_new = d0;
    outside--;
  }
  return fsck_copy_clu_chain(sb, next, first_new, outside) == TRFS_OK ? FSCK_OK : FSCK_FATAL;
}

}  // namespace TRFS_NS

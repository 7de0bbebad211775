// The stat record, the attribute, and the locks of recordings. Locking is how an event
// recording escapes the ring: its entries move from their home in the ring to the slot entry
// of its channel behind the ring, and its clusters join a group of the locked-file table that
// the allocation steps over. Every change is journaled before an entry is touched.
#include <algorithm>
#include <cstring>

#include "trfs2_core.h"
#include "trfs2_stat.h"

namespace TRFS_NS {

namespace {

// Once the volume is latched, this replaces the result, a success included, with 1. Several
// helpers here return an index or a cluster rather than a code, so a failure inside them shows
// only in vol_error.
int latched_or(const trfs2_volume *vol, int rc) { return vol->vol_error ? TRFS_E_IO : rc; }

// Looks the super block up by pointer among the used mount slots. The two queries at the end of
// the file call it before vol_of, so an unmounted super block is answered with 4 before any volume
// field is read.
bool mounted(struct super_block *sb) {
  for (u32 k = 0; k < TRFS_MAX_MOUNT; k++)
    if (fs_mount[k].used && fs_mount[k].sb == sb) return true;
  return false;
}

// The first cluster of the ".." entry of folder d (0 stands for the root).
int dotdot_of(struct super_block *sb, u32 d, u32 *parent) {
  trfs_dentry e;
  const int rc = dir_entry_copy(sb, d, 1, &e);
  if (rc != TRFS_OK) return rc;
  const u32 c = dentry_get_clu0(&e);
  *parent = c == 0 ? FIRST_CLUSTER : c;
  return TRFS_OK;
}

// The entry an identity stands for: "." and ".." of a folder become that folder's entry in its
// parent. *entry -1 with *dir 2 is the root, which has no entry. 0, 1 or 12.
int real_entry(struct super_block *sb, const trfs_fid *fid, u32 *dir, s32 *entry) {
  *dir = fid->dir;
  *entry = fid->entry;
  if (fid->type != FID_DIR) return TRFS_OK;
  // The root in its plain form needs no walk; its negative index is what is_root tests for later.
  if (*dir == FIRST_CLUSTER && *entry < 0) return TRFS_OK;
  // A folder is at most as deep as the volume has clusters.
  for (u32 hops = 0; *dir != FIRST_CLUSTER && *entry < 2; hops++) {
    if (hops > vol_of(sb)->num_clusters) return TRFS_E_NOT_FOUND;
    int rc;
    // For ".." the folder is first replaced by its parent, and the code below then looks up that
    // parent's own entry. For example, entry 1 in folder 20, whose parent is folder 10 directly
    // under the root: *dir becomes 10, the ".." of 10 gives the root, and the search there is for
    // the folder entry whose first cluster is 10.
    if (*entry == 1) {
      if ((rc = dotdot_of(sb, *dir, dir)) != TRFS_OK) return rc;
      if (*dir == FIRST_CLUSTER) {
        *entry = -1;
        return TRFS_OK;
      }
    }
    u32 parent;
    if ((rc = dotdot_of(sb, *dir, &parent)) != TRFS_OK) return rc;
    const s32 found = dir_find_entry_with_first_clu(sb, parent, *dir, ENTRY_DIR);
    // The search answers with an index, not a code, so the latch is tested before the index is
    // interpreted. Otherwise a device failure could be reported as 12.
    if (vol_of(sb)->vol_error) return TRFS_E_IO;
    if (found < -1) return TRFS_E_NOT_FOUND;
    *entry = found;
    *dir = parent;
  }
  return TRFS_OK;
}

bool is_root(u32 dir, s32 entry) { return dir == FIRST_CLUSTER && entry < 0; }

// The identity's entry, which must still hold the identity's file or folder. 0, 1 or 12;
// *root for the root.
int entry_of(struct super_block *sb, const trfs_fid *fid, u32 *dir, s32 *entry, trfs_dentry *e, bool *root) {
  if (fid->gone) return TRFS_E_NOT_FOUND;  // its entry may hold the next recording
  int rc = real_entry(sb, fid, dir, entry);
  if (rc != TRFS_OK) return rc;
  *root = is_root(*dir, *entry);
  if (*root) return TRFS_OK;
  // Outside the root a negative index names no entry, and the cast below would turn it into a huge
  // unsigned one.
  if (*entry < 0) return TRFS_E_NOT_FOUND;
  if ((rc = dir_entry_copy(sb, *dir, static_cast<u32>(*entry), e)) != TRFS_OK) return rc;
  return fid_matches_entry(vol_of(sb), fid, e) ? TRFS_OK : TRFS_E_NOT_FOUND;
}

// The segment an entry of folder dir belongs to for the journal: the identity's, else the
// user segment.
u32 seg_id_of(trfs2_volume *vol, const trfs_fid *fid) {
  return fid->seg != nullptr ? fid->seg->id : vol->seg[SEG_USR].id;
}

// Rewrites an entry through a journaled modify record (what: 1 attribute, 2 stat), then syncs.
int modify_entry(struct super_block *sb, const trfs_fid *fid, u32 what, u32 dir, s32 entry, const trfs_dentry *e) {
  trfs2_volume *vol = vol_of(sb);
  // Each step runs only if the one before succeeded: the journal record with the new entry is
  // written first, then the entry itself, then the sync. A failed journal write therefore leaves
  // the entry as it was. The caller must have recomputed the check byte already, as the entry is
  // logged and stored unchanged.
  log_begin(sb, LOG_MODIFY_ENTRY, log_kind_length(LOG_MODIFY_ENTRY), seg_id_of(vol, fid), 0, 0, what);
  int rc = log_modify_entry_write(sb, what, dir, static_cast<u32>(entry), reinterpret_cast<const u8 *>(e));
  if (rc == TRFS_OK) rc = dir_entry_store(sb, dir, static_cast<u32>(entry), e);
  if (rc == TRFS_OK) rc = fs_sync(sb);
  return latched_or(vol, rc);
}

// True only if both the folder and its segment are of the recording type. *seg is set only in that
// case, so callers must not use it after false.
bool rec_folder_of(trfs2_volume *vol, u32 dir, seg_desc **seg) {
  const fld_desc *fld = seg_find_with_dir(vol, dir);
  if (fld == nullptr || fld->fld_type != FLD_TYPE_REC || fld->seg == nullptr ||
      fld->seg->seg_type != SEG_TYPE_REC)
    return false;
  *seg = fld->seg;
  return true;
}

// Rounds up to whole clusters. With cluster_bits 15, size 32768 gives (32767 >> 15) + 1 = 1 and
// size 32769 gives 2. Size 0 is handled apart because size - 1 would wrap, and subtracting first
// keeps sizes near 4 GiB from overflowing.
u32 clus_of_size(const trfs2_volume *vol, u32 size) {
  return size == 0 ? 0 : ((size - 1) >> vol->cluster_bits) + 1;
}

// UTF-8 text of at most max bytes that never ends inside a character.
void put_utf8(char *out, u32 max, const u16 *units, u32 count) {
  // A UTF-16 unit needs at most three bytes of UTF-8. The buffer is static, so calls must not
  // overlap.
  static char text[3 * (TRFS_MAX_NAME + 1)];
  nls_convert_uni_name_to_cstr_name(text, units, count);
  u32 len = static_cast<u32>(std::strlen(text));
  // Cuts at max, then steps back while the first byte dropped is a continuation byte. With max 4
  // and "abc" followed by a two-byte character, text[4] is its second byte, so len falls to 3 and
  // the whole character is left out.
  if (len > max) {
    len = max;
    while (len > 0 && (static_cast<u8>(text[len]) & 0xC0) == 0x80) len--;
  }
  std::memcpy(out, text, len);
  // The terminator comes on top of max, so out must have room for max + 1 bytes.
  out[len] = '\0';
}

}  // namespace

// Prefers the long name from the extension entries and falls back to the short name stored in the
// entry itself. As with put_utf8, out needs max + 1 bytes.
void name_utf8(struct super_block *sb, u32 dir, u32 index, const trfs_dentry *e, char *out, u32 max) {
  static u16 units[TRFS_MAX_NAME + 1];
  // The buffer is static and still holds the name of the previous call. Clearing the first unit is
  // what makes "no long name" detectable after the lookup.
  units[0] = 0;
  ext_entry_get_uni_name(sb, dir, index, units);
  if (units[0] != 0) {
    put_utf8(out, max, units, __wstrlen(units) + 1);
    return;
  }
  char dos[16];
  nls_convert_dos_name_to_cstr_name(dos, e->name, e->check & 0x18);
  const u32 len = std::min<u32>(static_cast<u32>(std::strlen(dos)), max);
  std::memcpy(out, dos, len);
  out[len] = '\0';
}

namespace {

// Recomputes the segment's lock data first, then the free count that is taken from the segment. It
// has to run after a slot has been filled in or released, or fc would still describe the earlier
// set of locked files.
void refresh_free_clus(trfs2_volume *vol, seg_desc *seg) {
  flck_calc(seg);
  seg->fc = seg_calc_num_free_clus(vol, seg);
}

}  // namespace

// ==== stat ========================================================================================

void stat_fill(struct super_block *sb, u32 dir, u32 index, const trfs_dentry *e, trfs_stat *st) {
  static u16 units[TRFS_MAX_NAME + 1];
  // Fields not set below stay zero. That includes alloc_size, which trfs2_core_read_stat fills in
  // afterwards because it takes a walk of the cluster chain.
  std::memset(st, 0, sizeof *st);
  st->attr = e->attr;
  st->camera = e->cam;
  st->ctime = le16_load(e->ctime);
  st->cdate = le16_load(e->cdate);
  st->adate = le16_load(e->adate);
  st->mtime = le16_load(e->wtime);
  st->mdate = le16_load(e->wdate);
  st->size = le32_load(e->size);
  nls_convert_dos_name_to_cstr_name(st->short_name, e->name, e->check & 0x18);
  units[0] = 0;
  ext_entry_get_uni_name(sb, dir, index, units);
  if (units[0] != 0)
    put_utf8(st->name, STAT_NAME_BYTES - 1, units, __wstrlen(units) + 1);
  else
    std::memcpy(st->name, st->short_name, sizeof st->short_name);
}

int trfs2_core_read_stat(struct inode *inode, trfs_stat *st) {
  struct super_block *sb = inode->i_sb;
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  u32 dir;
  s32 entry;
  trfs_dentry e;
  bool root;
  int rc = entry_of(sb, fid_of(inode), &dir, &entry, &e, &root);
  if (rc != TRFS_OK) return latched_or(vol, rc);
  // The root has no entry to read, so its record is built from constants, and its allocated size
  // comes from counting its cluster chain.
  if (root) {
    std::memset(st, 0, sizeof *st);
    st->attr = ATTR_DIR;
    std::strcpy(st->name, ".");
    std::strcpy(st->short_name, ".");
    st->alloc_size = cluster_count_num_clus(sb, FIRST_CLUSTER) << vol->cluster_bits;
    return latched_or(vol, TRFS_OK);
  }
  stat_fill(sb, dir, static_cast<u32>(entry), &e, st);
  const u32 first = dentry_get_clu0(&e);
  // The chain is followed only from a first cluster inside the volume's range; otherwise the
  // allocated size is reported as 0. The count is shifted to bytes, so 3 clusters with
  // cluster_bits 15 give 98304.
  const u32 clus = check_clu_range(vol, first, 1) ? cluster_count_num_clus(sb, first) : 0;
  st->alloc_size = clus << vol->cluster_bits;
  return latched_or(vol, TRFS_OK);
}

// Takes only the size and the modification time and date from the caller's record. Name,
// attribute, creation time and the other fields of *st are ignored.
int trfs2_core_write_stat(struct inode *inode, const trfs_stat *st) {
  struct super_block *sb = inode->i_sb;
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  const trfs_fid *fid = fid_of(inode);
  u32 dir;
  s32 entry;
  trfs_dentry e;
  bool root;
  int rc = entry_of(sb, fid, &dir, &entry, &e, &root);
  // For the root rc is 0, so the call succeeds without writing anything.
  if (rc != TRFS_OK || root) return latched_or(vol, rc);
  const u8 type = dentry_get_type(&e);
  le32_store(e.size, st->size);
  le16_store(e.wtime, st->mtime);
  le16_store(e.wdate, st->mdate);
  if (type == ENTRY_FILE) e.attr |= ATTR_ARCHIVE;
  // The check byte is calculated from the entry, so this must follow the last field change.
  e.check = dentry_calc_checksum(&e, type);
  return modify_entry(sb, fid, 2, dir, entry, &e);
}

// ==== attribute ===================================================================================

int trfs2_core_set_attr(struct inode *inode, u8 attr) {
  struct super_block *sb = inode->i_sb;
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  trfs_fid *fid = fid_of(inode);
  u32 dir;
  s32 entry;
  trfs_dentry e;
  bool root;
  int rc = entry_of(sb, fid, &dir, &entry, &e, &root);
  if (rc != TRFS_OK || root) return latched_or(vol, rc);
  const u8 type = dentry_get_type(&e);
  seg_desc *seg;
  // A change of the read-only bit on a recording is a lock or an unlock and goes through file_lock
  // or file_unlock, which move the entries and write their own journal records. If that bit stays
  // the same, the recording takes the plain rewrite below like any other file.
  if (type == ENTRY_FILE && rec_folder_of(vol, dir, &seg)) {
    const bool was = e.attr & ATTR_READONLY, want = attr & ATTR_READONLY;
    if (was != want) {
      // Locking needs the recording's channel descriptor to check the home entry and to choose a
      // slot. Without one the request is refused with 5; unlocking does not need it.
      if (want && fid->rec == nullptr) return TRFS_E_BAD_FOLDER;
      rc = want ? file_lock(sb, seg, fid, attr, fid->rec) : file_unlock(sb, seg, fid, attr);
      if (rc == TRFS_OK) rc = fs_sync(sb);
      return latched_or(vol, rc);
    }
  }
  // Only the plain bits come from the caller: a folder stays a folder, and a file never turns
  // into a label or an extension entry.
  constexpr u8 plain = ATTR_READONLY | ATTR_HIDDEN | 0x04 | ATTR_ARCHIVE;
  e.attr = static_cast<u8>((attr & plain) | (e.attr & ATTR_DIR));
  if (type == ENTRY_FILE) e.attr |= ATTR_ARCHIVE;
  e.check = dentry_calc_checksum(&e, type);
  return modify_entry(sb, fid, 1, dir, entry, &e);
}

// ==== lock and unlock =============================================================================

bool flck_slot_entry(const seg_desc *seg, u32 ent) {
  // Compares against the whole slot table without looking at whether a slot is in use, so the
  // position of a vacant slot counts as a slot entry too.
  if (seg->seg_type != SEG_TYPE_REC) return false;
  for (const flck_slot &slot : seg->flck.slots)
    if (slot.slot_ent == ent) return true;
  return false;
}

// Checks the recording, reserves and fills a slot, journals the move, and then moves the entries.
// fid must stand for a file in the folder of seg, with its entry still in the ring. The caller
// does the sync.
int file_lock(struct super_block *sb, seg_desc *seg, trfs_fid *fid, u8 attr, rec_desc *rec) {
  trfs2_volume *vol = vol_of(sb);
  const u32 dir = fid->dir;
  const u32 home = static_cast<u32>(fid->entry);
  const u32 epf = rec->ents_per_file;
  // Both tests guard the loops below: they count down from home by epf entries and fill moved,
  // which holds LOG_MAX_DENTRIES.
  if (!rec_home_entry_valid(seg, rec, home) || epf > LOG_MAX_DENTRIES) {
    TRFS_ERR("%s : entry %d is no ring slot (seg=%d first_ent=%d last_ent=%d epf=%d)\n", "file_lock",
             fid->entry, seg->id, seg->first_ent, seg->last_ent, epf);
    TRFS_INTEGRITY_FAILURE(vol);
    return TRFS_E_IO;
  }
  trfs_dentry e;
  int rc = dir_entry_copy(sb, dir, home, &e);
  if (rc != TRFS_OK) return rc;
  const u32 size = fopn_held_size(vol, dir, fid->entry, le32_load(e.size));
  const u32 first = dentry_get_clu0(&e);
  // A recording without clusters has nothing the lock could keep, and no range for a group.
  if (size == 0 || !check_clu_range(vol, first, 1)) return TRFS_E_ACCESS;
  const u32 num_clus = clus_of_size(vol, size);
  const u32 last = cluster_find_last_clu(sb, first, num_clus);
  // The chain walk returns a cluster rather than a code, so the latch has to be checked before
  // last goes into a slot.
  if (vol->vol_error) return TRFS_E_IO;
  const u16 date = le16_load(e.cdate), time = le16_load(e.ctime);
  flck_slot *slot = flck_alloc(vol, seg, size, first, last, date, time, rec);
  if (slot == nullptr) return TRFS_E_ACCESS;
  slot->attr = attr;
  slot->size = size;
  slot->date = date;
  slot->time = time;
  slot->home_ent = home;
  slot->first_clu = first;
  slot->last_clu = last;
  slot->num_clus = num_clus;
  slot->camera = rec->chan_slot;
  // Called only after the slot's cluster range is complete, because the free count is derived from
  // it.
  refresh_free_clus(vol, seg);

  // The record carries every moved entry before the first one is touched.
  trfs_dentry moved[LOG_MAX_DENTRIES];
  log_begin(sb, LOG_LOCK_FILE, log_kind_length(LOG_LOCK_FILE), seg->id, dir, 0, 0);
  trfs_tm now;
  tm_current2(&now);
  // The entries of a recording lie at descending indexes, and the offset k is the same on both
  // sides. With epf 3, home 100 and slot entry 900, the moves are 100 to 900, 99 to 899 and 98 to
  // 898. Only the first carries the new attribute, time and check byte; the others move unchanged.
  for (u32 k = 0; k < epf; k++) {
    if ((rc = dir_entry_copy(sb, dir, home - k, &moved[k])) != TRFS_OK) return rc;
    if (k == 0) {
      moved[0].attr = static_cast<u8>(attr | ATTR_ARCHIVE);
      dentry_set_time(&moved[0], 1, &now);
      moved[0].check = dentry_calc_checksum(&moved[0], ENTRY_FILE);
    }
    log_append_dentry(vol, home - k, slot->slot_ent - k, reinterpret_cast<const u8 *>(&moved[k]));
  }
  if ((rc = log_lock_file_write(sb)) != TRFS_OK) return rc;
  // The copy at the slot is stored before the home entry is marked deleted, so if that store fails
  // the home entry is still intact. The deleted mark goes on a second copy, which leaves moved as
  // it was journaled.
  for (u32 k = 0; k < epf && rc == TRFS_OK; k++) {
    rc = dir_entry_store(sb, dir, slot->slot_ent - k, &moved[k]);
    trfs_dentry gone = moved[k];
    dentry_mark_deleted(&gone);
    if (rc == TRFS_OK) rc = dir_entry_store(sb, dir, home - k, &gone);
  }
  if (rc != TRFS_OK) return rc;
  // The identity follows the move. With the old index, the next operation through this inode would
  // find the deleted home entry.
  fid->entry = static_cast<s32>(slot->slot_ent);
  return latched_or(vol, TRFS_OK);
}

namespace {

// A locked recording whose event the auto-removal went past: removed at once, its name handed
// to the deleted-file query as the auto-removal's names are.
int remove_passed(struct super_block *sb, seg_desc *seg, trfs_fid *fid, flck_slot *slot, fdel_list *list) {
  trfs2_volume *vol = vol_of(sb);
  trfs_dentry e;
  int rc = dir_entry_copy(sb, fid->dir, slot->slot_ent, &e);
  if (rc != TRFS_OK) return rc;
  char name[FDEL_NAME_SIZE];
  name_utf8(sb, fid->dir, slot->slot_ent, &e, name, FDEL_NAME_SIZE - 1);
  // An empty recording is listed with FAT_EOC and 0 clusters, so no chain is named for it.
  const u32 size = le32_load(e.size);
  (void)fdel_add(list, size == 0 ? FAT_EOC : dentry_get_clu0(&e), clus_of_size(vol, size), name);
  // Points the list at the slot entry instead of a position in the ring, since that is where this
  // recording's entries now are.
  list->ring_pos = static_cast<s32>(slot->slot_ent);
  list->ents_freed = seg_ents_per_file(vol, seg);
  // When the identity has no channel descriptor, the first one of the segment's recording type is
  // used. The index is SEG_CH_SLOTS times rec_type, as descriptors are grouped by type.
  rec_desc *rec = fid->rec != nullptr ? fid->rec : &vol->rec[SEG_CH_SLOTS * seg->rec_type];
  u32 count = 0, clus[MAX_DEL_FILES], nums[MAX_DEL_FILES];
  rc = file_auto_remove_for_rec_seg(sb, seg, list, rec, &count, clus, nums,
                                    "locked recording the folder's ring went past, unlocked");
  if (rc == TRFS_OK) rc = fs_sync(sb);
  // Clusters are released only after the removal has been synced, so they do not become free while
  // the card may still hold an entry that refers to them.
  if (rc == TRFS_OK && count > 0) rc = cluster_free_clu_chain_for_rec_seg(sb, seg, count, clus, nums);
  return rc;
}

}  // namespace

// Takes one of two ways: a recording whose group the ring has not passed goes back to its home
// entries, while a passed one is removed by remove_passed. In both cases the slot is then released
// and the free clusters are recounted.
int file_unlock(struct super_block *sb, seg_desc *seg, trfs_fid *fid, u8 attr) {
  trfs2_volume *vol = vol_of(sb);
  flck_slot *slot = flck_find(seg, static_cast<u32>(fid->entry), 1);
  if (slot == nullptr) return TRFS_OK;
  // Copied out because it is needed again after flck_free has released the slot.
  const bool passed = slot->group->passed;
  fdel_list *list = nullptr;
  // The list is obtained before anything changes, so when none is available the call ends with 16
  // and the recording stays locked.
  if (passed && (list = fdel_alloc2(seg)) == nullptr) return TRFS_E_NOSPC;
  const u32 dir = fid->dir;
  const u32 epf = seg_ents_per_file(vol, seg);
  const u32 home = slot->home_ent;
  const rec_desc *rec = &vol->rec[SEG_CH_SLOTS * seg->rec_type];
  // Only a recording that returns to the ring needs a valid home entry; a passed one never uses
  // it.
  if (!passed && (!rec_home_entry_valid(seg, rec, home) || epf > LOG_MAX_DENTRIES)) {
    TRFS_ERR("%s : home entry %d outside the ring (seg=%d first_ent=%d last_ent=%d)\n", "file_unlock", home,
             seg->id, seg->first_ent, seg->last_ent);
    TRFS_INTEGRITY_FAILURE(vol);
    return TRFS_E_IO;
  }
  flck_sort(seg, slot);
  int rc;
  if (passed) {
    rc = remove_passed(sb, seg, fid, slot, list);
  } else {
    trfs_dentry moved[LOG_MAX_DENTRIES];
    log_begin(sb, LOG_UNLOCK_FILE, log_kind_length(LOG_UNLOCK_FILE), seg->id, dir, 0, 0);
    trfs_tm now;
    tm_current2(&now);
    rc = TRFS_OK;
    // Collects the entries from the slot for the journal. The home index is passed first and the
    // slot index second, just as in file_lock, so the kind of record, not the argument order,
    // tells the direction of the move.
    for (u32 k = 0; k < epf && rc == TRFS_OK; k++) {
      if ((rc = dir_entry_copy(sb, dir, slot->slot_ent - k, &moved[k])) != TRFS_OK) break;
      if (k == 0) {
        moved[0].attr = static_cast<u8>(attr | ATTR_ARCHIVE);
        dentry_set_time(&moved[0], 1, &now);
        moved[0].check = dentry_calc_checksum(&moved[0], ENTRY_FILE);
      }
      log_append_dentry(vol, home - k, slot->slot_ent - k, reinterpret_cast<const u8 *>(&moved[k]));
    }
    // Unlike the lock record, this one is also given the first and last cluster of the recording.
    if (rc == TRFS_OK) rc = log_unlock_file_write(sb, slot->first_clu, slot->last_clu);
    // The reverse of the move in file_lock, with the same order: the home entry is stored first,
    // and only then is the slot entry marked deleted.
    for (u32 k = 0; k < epf && rc == TRFS_OK; k++) {
      rc = dir_entry_store(sb, dir, home - k, &moved[k]);
      trfs_dentry gone = moved[k];
      dentry_mark_deleted(&gone);
      if (rc == TRFS_OK) rc = dir_entry_store(sb, dir, slot->slot_ent - k, &gone);
    }
    if (rc == TRFS_OK) fid->entry = static_cast<s32>(home);
  }
  flck_free(seg, slot);
  // The search stepped over the event's clusters wherever they lay; a file of the ring again,
  // it must lie inside the used run, or the next search meets it there as damage.
  if (!passed) (void)seg_fit_used_run(sb, seg);
  // Runs after the slot is released and the used run is fitted, so the count reflects both
  // changes.
  refresh_free_clus(vol, seg);
  return latched_or(vol, rc);
}

// ==== lock record and last recording ==============================================================

int trfs2_core_get_lock_info(struct super_block *sb, const char *folder, void *out) {
  if (!mounted(sb)) return TRFS_E_NOT_MOUNTED;
  trfs2_volume *vol = vol_of(sb);
  if (std::strcmp(folder, "/") == 0) return TRFS_E_INVAL;
  u16 uni[SEG_FLD_NAME_MAX + 1];
  int rc = nls_convert_cstr_name_to_uni_name(uni, folder[0] == '/' ? folder + 1 : folder, SEG_FLD_NAME_MAX + 1);
  if (rc != TRFS_OK) return latched_or(vol, rc);
  const fld_desc *fld = nullptr;
  for (u32 k = 1; k < vol->num_flds && fld == nullptr; k++) {
    // A leading slash is dropped here and from the caller's folder above, so "/NAME" and "NAME"
    // find the same folder.
    const u16 *name = vol->fld[k].name[0] == '/' ? vol->fld[k].name + 1 : vol->fld[k].name;
    if (nls_compare_uni_name(uni, name) == 0) fld = &vol->fld[k];
  }
  if (fld == nullptr || fld->fld_type != FLD_TYPE_REC || fld->seg == nullptr ||
      fld->seg->seg_type != SEG_TYPE_REC)
    return latched_or(vol, TRFS_E_INVAL);
  const seg_desc *seg = fld->seg;
  auto *rec = static_cast<trfs_lock_rec *>(out);
  std::memset(rec, 0, sizeof *rec);
  rec->dir_locked = seg->dir_locked;
  for (const flck_slot &slot : seg->flck.slots) {
    if (!slot.used) continue;
    // count goes on rising past LOCK_REC_FILES while details are stored only for the first
    // LOCK_REC_FILES slots in use. With two more files locked than fit, count ends two above the
    // number of filled elements, so a reader must limit its loop to the array size.
    const u32 i = rec->count++;
    if (i >= LOCK_REC_FILES) continue;
    trfs_dentry e;
    if ((rc = dir_entry_copy(sb, seg->dir_clu, slot.slot_ent, &e)) != TRFS_OK) return rc;
    rec->cam[i] = e.cam;
    rec->ctime[i] = le16_load(e.ctime);
    rec->cdate[i] = le16_load(e.cdate);
    rec->wtime[i] = le16_load(e.wtime);
    rec->wdate[i] = le16_load(e.wdate);
    name_utf8(sb, seg->dir_clu, slot.slot_ent, &e, rec->name[i], FDEL_NAME_SIZE);
  }
  return latched_or(vol, TRFS_OK);
}

int trfs2_core_get_last_rec_file_info(struct super_block *sb, char *out) {
  if (!mounted(sb)) return TRFS_E_NOT_MOUNTED;
  trfs2_volume *vol = vol_of(sb);
  // Entries 0 and 1 of a folder are "." and "..", so no recording can be there. The signed cast
  // also makes a value such as 0xFFFFFFFF count as no recording.
  if (static_cast<s32>(vol->last_rec_ent) <= 1) return latched_or(vol, TRFS_E_NOT_FOUND);
  const fld_desc *fld = seg_find_with_dir(vol, vol->last_rec_dir);
  if (fld == nullptr || fld->fld_type != FLD_TYPE_REC) return latched_or(vol, TRFS_E_NOT_FOUND);
  trfs_dentry e;
  const int rc = dir_entry_copy(sb, vol->last_rec_dir, vol->last_rec_ent, &e);
  if (rc != TRFS_OK) return rc;
  char file[FDEL_NAME_SIZE + 1];
  name_utf8(sb, vol->last_rec_dir, vol->last_rec_ent, &e, file, FDEL_NAME_SIZE);
  char folder[FDEL_NAME_SIZE + 1];
  const u16 *name = fld->name[0] == '/' ? fld->name + 1 : fld->name;
  put_utf8(folder, FDEL_NAME_SIZE, name, __wstrlen(name) + 1);
  // Builds "/folder/file". Either part may take FDEL_NAME_SIZE bytes, so out must hold up to 2 *
  // FDEL_NAME_SIZE + 3 bytes with both slashes and the terminator.
  std::sprintf(out, "%c%s%c%s", '/', folder, '/', file);
  return latched_or(vol, TRFS_OK);
}

}  // namespace TRFS_NS

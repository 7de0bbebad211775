// Names to identities, create, open, status and remove of files. A recording folder is a
// ring of fixed entry slots: a new file goes to the slot after the newest one and room is
// made by removing the oldest; a plain folder is searched for a free run of entries. Every
// change is journaled before the entries are touched and synced before clusters are freed.
#include <algorithm>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

int gate_read_stand_in(struct super_block *, u32 g, u8 *open, u8 *next) {
  *open = gate_stand_in.open[g];
  *next = gate_stand_in.next[g];
  return TRFS_OK;
}

constexpr u32 NAME_TEXT_MAX = 780;

// Name scratch of the core: every caller holds fs_mutex.
char name_text[NAME_TEXT_MAX];
trfs_file_name name_rec;

u32 clus_of_size(const trfs2_volume *vol, u32 size) {
  return size == 0 ? 0 : ((size - 1) >> vol->cluster_bits) + 1;
}

int latched_or(const trfs2_volume *vol, int rc) { return vol->vol_error ? TRFS_E_IO : rc; }

}  // namespace

// Copies entry i of folder d into out: 0, or 1 when the entry cannot be read or the volume
// is latched.
int dir_entry_copy(struct super_block *sb, u32 d, u32 i, trfs_dentry *out) {
  u32 block;
  const trfs_dentry *e = dir_get_entry(sb, d, i, &block);
  if (e == nullptr) return TRFS_E_IO;
  std::memcpy(out, e, sizeof *out);
  dir_cache_release_blk(sb, block);
  return latched_or(vol_of(sb), TRFS_OK);
}

int dir_entry_store(struct super_block *sb, u32 d, u32 i, const trfs_dentry *in) {
  u32 block;
  trfs_dentry *e = dir_get_entry(sb, d, i, &block);
  if (e == nullptr) return TRFS_E_IO;
  std::memcpy(e, in, sizeof *e);
  dir_cache_mark_dirty_and_release_blk(sb, block);
  return latched_or(vol_of(sb), TRFS_OK);
}

void dentry_mark_deleted(trfs_dentry *e) {
  e->name[0] = 0xE5;
  e->check = dentry_calc_checksum(e, ENTRY_DELETED);
}

// Marks entry i of folder d deleted.
void dir_entry_mark_deleted(struct super_block *sb, u32 d, u32 i) {
  u32 block;
  trfs_dentry *e = dir_get_entry(sb, d, i, &block);
  if (e == nullptr) return;
  dentry_mark_deleted(e);
  dir_cache_mark_dirty_and_release_blk(sb, block);
}

namespace {

// The common start of lookup, create, remove and status: the folder's directory cluster, the
// resolved name (name_rec), the segment and the recording type. 0, 5 or 10.
struct resolved {
  struct super_block *sb;
  trfs2_volume *vol;
  u32 dir;
  seg_desc *seg;
  rec_desc *rec;
};
int resolve(struct inode *dir, const char *name, resolved *r) {
  r->sb = dir->i_sb;
  r->vol = vol_of(r->sb);
  r->dir = fid_of(dir)->fc;
  r->rec = nullptr;
  int rc = uni_name_resolve_name(r->vol, name, &name_rec);
  if (rc != TRFS_OK) return rc;
  r->seg = seg_find_with_name(r->vol, r->dir, &name_rec, &r->rec);
  return r->seg == nullptr ? TRFS_E_BAD_FOLDER : TRFS_OK;
}

bool rec_folder(const seg_desc *seg) { return seg != nullptr && seg->seg_type == SEG_TYPE_REC; }

s32 search(const resolved &r, u8 want) {
  if (rec_folder(r.seg)) return dir_find_entry_with_name_for_rec_seg(r.sb, r.seg, &name_rec, want);
  return dir_find_entry_with_name_for_usr_seg(r.sb, r.dir, &name_rec, want);
}

// First-of-event flag from the write gate of the folder's recording type. 0 or 7.
int first_of_event(struct super_block *sb, const seg_desc *seg, const char *func, int *out) {
  u8 open = 0, next = 0;
  const u32 g = seg->rec_type < GATE_COUNT ? seg->rec_type : 0;
  if (gate_ops.read(sb, g, &open, &next) != TRFS_OK) {
    trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, "%s : mutex_lock_killable() failed.\n", func);
    return TRFS_E_INTR;
  }
  *out = rec_first_of_event(open, next, vol_of(sb)->num_cam_enabled);
  return TRFS_OK;
}

void fid_fill_new(trfs_fid *fid, u32 dir, s32 entry, seg_desc *seg, rec_desc *rec) {
  *fid = {};
  fid->type = FID_FILE;
  fid->dir = dir;
  fid->entry = entry;
  fid->fc = FAT_EOC;
  fid->map_index = -1;
  fid->commit_first = FAT_EOC;
  fid->seg = seg;
  fid->rec = rec;
}

log_name log_name_of(const trfs_file_name *n) {
  return {n->uni_name, n->uni_len, n->num_exts, n->dos_name, n->lcase};
}

// The short entry at index and its extension entries below it; the identity takes the
// creation stamp.
int write_new_entries(struct super_block *sb, u32 dir, s32 index, const trfs_file_name *name, u8 cam,
                      u8 extra_attr, trfs_fid *fid) {
  u32 block;
  trfs_dentry *e = dir_get_entry(sb, dir, static_cast<u32>(index), &block);
  if (e == nullptr) return TRFS_E_IO;
  trfs_tm now;
  dentry_init(e, ENTRY_FILE, tm_current2(&now), 0, cam, name->dos_name, name->lcase);
  if (extra_attr) {
    e->attr |= extra_attr;
    e->check = dentry_calc_checksum(e, ENTRY_FILE);
  }
  fid->date = le16_load(e->cdate);
  fid->time = le16_load(e->ctime);
  dir_cache_mark_dirty_and_release_blk(sb, block);
  const u8 sum = dos_name_calc_checksum(name->dos_name);
  for (u32 k = 1; k <= name->num_exts; k++) {
    trfs_dentry *x = dir_get_entry(sb, dir, static_cast<u32>(index) - k, &block);
    if (x == nullptr) return TRFS_E_IO;
    const u8 ordinal = static_cast<u8>(k | (k == name->num_exts ? 0x40 : 0));
    dentry_init_ext(x, ordinal, sum, name->uni_name + 13 * (k - 1));
    dir_cache_mark_dirty_and_release_blk(sb, block);
  }
  return latched_or(vol_of(sb), TRFS_OK);
}

// Frees a removed recording file's chain after the sync that made its removal durable.
int free_rec_chain(struct super_block *sb, seg_desc *seg, u32 first, u32 count) {
  if (first == FAT_EOC || first == 0 || count == 0) return TRFS_OK;
  return cluster_free_clu_chain_for_rec_seg(sb, seg, 1, &first, &count);
}

// The name of the file at index as UTF-8: its long name, else its 8.3 name. out holds
// NAME_TEXT_MAX bytes.
u16 uni_scratch[TRFS_MAX_NAME + 1];
void entry_name_text(struct super_block *sb, u32 dir, u32 index, const trfs_dentry *e, char *out) {
  uni_scratch[0] = 0;
  ext_entry_get_uni_name(sb, dir, index, uni_scratch);
  const u32 units = __wstrlen(uni_scratch);
  const u32 n = units > 0 ? nls_convert_uni_name_to_cstr_name(out, uni_scratch, units + 1)
                          : nls_convert_dos_name_to_cstr_name(out, e->name, e->check & 0x18);
  out[std::min(n, NAME_TEXT_MAX - 1)] = '\0';
}

// The camcorder folder keeps at most files_in_camcorder files: at the limit its oldest
// removable file goes first. Removable as for the auto-removal: the folder not locked, the
// file not locked and not open; when nothing is removable the creation goes on.
int camcorder_limit(struct super_block *sb, seg_desc *seg, rec_desc *rec) {
  trfs2_volume *vol = vol_of(sb);
  if (seg->rec_type != 5 || files_in_camcorder == 0) return TRFS_OK;
  if (trfs2_filelist_get_size(5) < static_cast<int>(files_in_camcorder)) return TRFS_OK;
  if (seg->dir_locked || seg->oe < static_cast<s32>(seg->first_ent)) return TRFS_OK;
  const u32 epf = rec->ents_per_file;
  // The oldest file: the first file entry of the ring from oe on (an empty home of a locked
  // file is stepped over).
  s32 ent = seg->oe;
  trfs_dentry e;
  bool found = false;
  for (u32 walked = 0; walked < seg->num_ents && !found; walked += epf) {
    if (dir_entry_copy(sb, seg->dir_clu, static_cast<u32>(ent), &e) != TRFS_OK) return TRFS_E_IO;
    if (dentry_get_type(&e) == ENTRY_FILE) {
      found = true;
      break;
    }
    if (ent == seg->le) break;
    ent += static_cast<s32>(epf);
    if (ent > static_cast<s32>(seg->last_ent)) ent -= static_cast<s32>(seg->num_ents);
  }
  if (!found || (e.attr & ATTR_READONLY) || fopn_find(vol, seg->dir_clu, ent, 255) != nullptr) return TRFS_OK;
  fdel_list *list = fdel_alloc(seg);
  if (list == nullptr) return TRFS_OK;
  const u32 size = le32_load(e.size);
  entry_name_text(sb, seg->dir_clu, static_cast<u32>(ent), &e, name_text);
  (void)fdel_add(list, size == 0 ? FAT_EOC : dentry_get_clu0(&e), clus_of_size(vol, size), name_text);
  list->ring_pos = ent;
  list->ents_freed = epf;
  u32 count = 0, clus[MAX_DEL_FILES], nums[MAX_DEL_FILES];
  int rc = file_auto_remove_for_rec_seg(sb, seg, list, rec, &count, clus, nums,
                                        "the camcorder folder holds its most files");
  if (rc == TRFS_OK) rc = fs_sync(sb);
  if (rc == TRFS_OK && count > 0) rc = cluster_free_clu_chain_for_rec_seg(sb, seg, count, clus, nums);
  return latched_or(vol, rc);
}

}  // namespace

gate_counters gate_stand_in;
gate_seam gate_ops = {gate_read_stand_in};

// ==== names =======================================================================================

int uni_name_resolve_name(trfs2_volume *, const char *text, trfs_file_name *name) {
  u32 skipped = 0;
  while (text[skipped] == ' ' || text[skipped] == '\t') {
    if (++skipped >= NAME_TEXT_MAX) return TRFS_E_NAME;
  }
  u32 len = 0;
  while (text[skipped + len] != '\0') {
    if (skipped + len + 1 >= NAME_TEXT_MAX) return TRFS_E_NAME;
    name_text[len] = text[skipped + len];
    len++;
  }
  while (len > 0 && name_text[len - 1] == ' ') len--;
  if (len == 0) return TRFS_E_NAME;
  name_text[len] = '\0';
  return nls_convert_cstr_name_to_file_name(name, name_text) == TRFS_OK ? TRFS_OK : TRFS_E_NAME;
}

bool rec_home_entry_valid(const seg_desc *seg, const rec_desc *rec, u32 ent) {
  if (seg == nullptr || rec == nullptr || rec->ents_per_file == 0) return false;
  if (ent < seg->first_ent || ent > seg->last_ent) return false;
  return (ent - seg->first_ent + 1) % rec->ents_per_file == 0;
}

int rec_home_entry_of(struct super_block *sb, const seg_desc *seg, const rec_desc *rec,
                      const trfs_dentry *e, u32 *home) {
  *home = dos_name_extract_numeric_tail(e->name);
  if (rec_home_entry_valid(seg, rec, *home)) return TRFS_OK;
  TRFS_ERR("%s : home entry %u outside the ring (seg=%d first_ent=%d last_ent=%d epf=%d)\n",
           "rec_home_entry_of", *home, seg ? seg->id : 0, seg ? seg->first_ent : 0, seg ? seg->last_ent : 0,
           rec ? rec->ents_per_file : 0);
  TRFS_INTEGRITY_FAILURE(vol_of(sb));
  return TRFS_E_IO;
}

bool fid_matches_entry(const trfs2_volume *vol, const trfs_fid *fid, const trfs_dentry *e) {
  const u32 first = dentry_get_clu0(e);
  const bool other_clusters = check_clu_range(vol, first, 1) && check_clu_range(vol, fid->fc, 1) && first != fid->fc;
  if (fid->type == FID_DIR) return dentry_get_type(e) == ENTRY_DIR && !other_clusters;
  if (dentry_get_type(e) != ENTRY_FILE) return false;
  // A later file in the same slot (the ring's next recording, or a file made after a removal)
  // has a stamp and clusters of its own.
  if (le16_load(e->cdate) != fid->date || le16_load(e->ctime) != fid->time) return false;
  return !other_clusters;
}

bool fid_entry_holds(struct super_block *sb, const trfs_fid *fid) {
  if (fid->type != FID_FILE || fid->entry < 0) return true;
  u32 block;
  const trfs_dentry *p = dir_get_entry(sb, fid->dir, static_cast<u32>(fid->entry), &block);
  if (p == nullptr) return true;
  const trfs_dentry e = *p;
  dir_cache_release_blk(sb, block);
  return fid_matches_entry(vol_of(sb), fid, &e);
}

// ==== lookup ======================================================================================

int trfs2_core_lookup_file(struct inode *dir, const char *name, trfs_fid *fid) {
  resolved r;
  trfs2_volume *vol = vol_of(dir->i_sb);
  if (vol->vol_error) return TRFS_E_IO;
  int rc = resolve(dir, name, &r);
  if (rc != TRFS_OK) return latched_or(vol, rc);
  const s32 index = search(r, WANT_ANY);
  if (vol->vol_error) return TRFS_E_IO;
  if (index < -1) return TRFS_E_NOT_FOUND;
  *fid = {};
  fid->dir = r.dir;
  fid->entry = index;
  fid->seg = r.seg;
  fid->map_index = -1;
  fid->commit_first = FAT_EOC;
  if (index == -1) {
    fid->type = FID_DIR;
    fid->fc = FIRST_CLUSTER;
    return TRFS_OK;
  }
  trfs_dentry e;
  if ((rc = dir_entry_copy(r.sb, r.dir, static_cast<u32>(index), &e)) != TRFS_OK) return rc;
  fid->date = le16_load(e.cdate);
  fid->time = le16_load(e.ctime);
  if (dentry_get_type(&e) == ENTRY_DIR) {
    fid->type = FID_DIR;
    fid->fc = dentry_get_clu0(&e);
    return TRFS_OK;
  }
  fid->type = FID_FILE;
  fid->size = fid->rsize = le32_load(e.size);
  fid->fc = fid->size != 0 ? dentry_get_clu0(&e) : FAT_EOC;
  fid->rec = r.rec;
  return TRFS_OK;
}

// ==== create ======================================================================================

int file_create_for_rec_seg(struct super_block *sb, seg_desc *seg, u32 dir, trfs_file_name *name,
                            int /*mode*/, int first, rec_desc *rec, trfs_fid *fid, int camera) {
  trfs2_volume *vol = vol_of(sb);
  const u32 epf = rec->ents_per_file;
  // A name whose extension entries do not fit the slot would overwrite the file before it.
  if (epf == 0 || name->num_exts + 1 > epf) return TRFS_E_NAME;
  int rc = camcorder_limit(sb, seg, rec);
  if (rc != TRFS_OK) return rc;
  u32 ents = epf, clus = rec->file_clus;
  if (combined_mode == 0 && vol->num_cam_enabled > 1 && first == 1) {
    const rec_desc *g = &vol->rec[SEG_CH_SLOTS * rec->rec_type];
    ents = g[0].event_ents;
    clus = g[0].event_clus;
  } else if (const auto *list = static_cast<const ffcl *>(rec->clu_list); list != nullptr) {
    // The event's lead already handed this channel its list: that is the file's room. The
    // ring's count steps over handed lists, so asking for the whole file again would remove
    // recordings for room the channel already holds.
    clus -= std::min(clus, list->num_clus);
  }
  if (seg->fe < ents || seg->fc < clus) {
    rc = seg_secure_free_ents_and_clus(sb, seg, dir, ents, clus, rec);
    if (rc != TRFS_OK) return rc;
  }
  const s32 index = dir_find_empty_entries_for_rec_seg(vol, seg, rec, epf);
  if (!rec_home_entry_valid(seg, rec, static_cast<u32>(index))) {
    TRFS_ERR("%s : no slot (seg=%d le=%d first_ent=%d last_ent=%d epf=%d)\n", "file_create_for_rec_seg",
             seg->id, seg->le, seg->first_ent, seg->last_ent, epf);
    TRFS_INTEGRITY_FAILURE(vol);
    return TRFS_E_IO;
  }
  if (name->lossy) dos_name_attach_numeric_tail(name->dos_name, static_cast<u32>(index));
  fid_fill_new(fid, dir, index, seg, rec);
  log_begin(sb, LOG_CREATE_FILE, log_kind_length(LOG_CREATE_FILE), seg->id, 0, 0, 0);
  if ((rc = log_create_file_write(sb, dir, static_cast<u32>(index), log_name_of(name))) != TRFS_OK) return rc;
  const u8 cam = camera >= 0 ? static_cast<u8>(camera)
                 : (combined_mode == 0 && vol->num_cam_enabled > 1) ? rec->chan_slot : 0;
  if ((rc = write_new_entries(sb, dir, index, name, cam, 0, fid)) != TRFS_OK) return rc;
  if (name->num_exts < epf - 1)
    dir_delete_exts(sb, dir, index - static_cast<s32>(name->num_exts), epf - 1 - name->num_exts);
  seg_decrease_free_ents(sb, seg, index, fid->date, fid->time, rec);
  return latched_or(vol, TRFS_OK);
}

int file_create_for_usr_seg(struct super_block *sb, seg_desc *seg, u32 dir, trfs_file_name *name,
                            int /*mode*/, trfs_fid *fid) {
  trfs2_volume *vol = vol_of(sb);
  const s32 index = dir_search_deleted_or_unused_entries(sb, dir, name->num_exts + 1);
  if (vol->vol_error) return TRFS_E_IO;
  if (index < 0) return TRFS_E_NOSPC;
  if (name->lossy) dos_name_attach_numeric_tail(name->dos_name, static_cast<u32>(index));
  fid_fill_new(fid, dir, index, seg, nullptr);
  log_begin(sb, LOG_CREATE_FILE, log_kind_length(LOG_CREATE_FILE), seg->id, 0, 0, 0);
  int rc = log_create_file_write(sb, dir, static_cast<u32>(index), log_name_of(name));
  if (rc != TRFS_OK) return rc;
  const u8 hidden = name->dot_kind == DOT_KIND_LEADING ? ATTR_HIDDEN : 0;
  return write_new_entries(sb, dir, index, name, 0, hidden, fid);
}

int trfs2_core_create_file(struct inode *dir, const char *name, int mode, trfs_fid *fid) {
  resolved r;
  trfs2_volume *vol = vol_of(dir->i_sb);
  if (vol->vol_error) return TRFS_E_IO;
  int rc = resolve(dir, name, &r);
  if (rc != TRFS_OK) return latched_or(vol, rc);
  if (rec_folder(r.seg)) {
    if (r.rec == nullptr) return TRFS_E_BAD_FOLDER;
    const u32 cam = r.rec->chan_slot;
    const bool on = cam == CH_ALL ? combined_mode == 1 : (cam < CH_FLAGS && vol->cam_flag[cam]);
    if (!on) return TRFS_E_INVAL;
  }
  const s32 found = search(r, WANT_ANY);
  if (vol->vol_error) return TRFS_E_IO;
  if (found >= -1) return TRFS_E_EXISTS;
  if (rec_folder(r.seg)) {
    int first = 0;
    if ((rc = first_of_event(r.sb, r.seg, "trfs2_core_create_file", &first)) != TRFS_OK) return rc;
    rc = file_create_for_rec_seg(r.sb, r.seg, r.dir, &name_rec, mode, first, r.rec, fid);
  } else {
    rc = file_create_for_usr_seg(r.sb, r.seg, r.dir, &name_rec, mode, fid);
  }
  if (rc != TRFS_OK) return latched_or(vol, rc);
  return latched_or(vol, fs_sync(r.sb));
}

// ==== open ========================================================================================

namespace {

// The existing chain of a recording file that keeps its data, as its free-cluster list in
// pieces of one allocation unit. The chain counts as pre-allocation: it is never extended.
// A list already there is another descriptor's, the recorder's while it writes: the runs it
// grew by past its pre-allocation are in the bitmap only until its close links them, so they
// stay outside the pre-allocation (counted in, no close would ever link them).
int attach_chain(struct super_block *sb, trfs_fid *fid) {
  trfs2_volume *vol = vol_of(sb);
  if (fid->list != nullptr) return latched_or(vol, TRFS_OK);
  ffcl *list = ffcl_alloc(vol);
  if (list == nullptr) return TRFS_E_MFILE;
  const u32 unit = std::max(1u, TRFS_ALLOC_UNIT >> vol->cluster_bits);
  const u32 total = clus_of_size(vol, fid->size);
  u32 clu = fid->fc, done = 0;
  while (done < total && !vol->vol_error) {
    if (!check_clu_range(vol, clu, 1) || clu < fid->seg->first_clu || clu > fid->seg->last_clu) {
      TRFS_ERR("%s : clu=%d outside the segment (dir=%d entry=%d fc=%d size=%d)\n", "attach_chain", clu,
               fid->dir, fid->entry, fid->fc, fid->size);
      TRFS_INTEGRITY_FAILURE(vol);
      break;
    }
    // A piece runs from clu to the end of its allocation unit, or to the file's end.
    const u32 in_unit = unit - (clu - FIRST_CLUSTER) % unit;
    const u32 piece = std::min({in_unit, total - done, fid->seg->last_clu - clu + 1});
    if (ffcl_append(list, fid->seg, clu, piece, true) < 0) {
      TRFS_ERR("%s : chain of more than %d runs (dir=%d entry=%d)\n", "attach_chain", FFCL_MAX_RUNS,
               fid->dir, fid->entry);
      ffcl_free(list);
      return TRFS_E_MFILE;
    }
    done += piece;
    if (done < total && fat_chain_follow(sb, clu, piece, &clu) != TRFS_OK) break;
  }
  list->num_pa = list->num_fat_log;
  fid->list = list;
  return latched_or(vol, TRFS_OK);
}

const char *entry_text(struct super_block *sb, const trfs_fid *fid, const trfs_dentry &e) {
  entry_name_text(sb, fid->dir, static_cast<u32>(fid->entry), &e, name_text);
  return name_text;
}

// A write-only open with the truncate intent of an older recording: the file is removed
// and created anew at the ring's next slot into the same identity.
int recreate(struct super_block *sb, trfs_fid *fid, const trfs_dentry &e, int mode) {
  trfs2_volume *vol = vol_of(sb);
  seg_desc *seg = fid->seg;
  rec_desc *rec = fid->rec;
  // The name of the opened file, read before its entries are deleted.
  static char text[NAME_TEXT_MAX];
  entry_name_text(sb, fid->dir, static_cast<u32>(fid->entry), &e, text);
  u32 first = FAT_EOC, count = 0;
  int rc = file_remove_for_rec_seg(sb, seg, fid->dir, fid->entry, rec, &first, &count);
  if (rc == TRFS_OK) rc = fs_sync(sb);
  if (rc == TRFS_OK) rc = free_rec_chain(sb, seg, first, count);
  if (rc != TRFS_OK) return latched_or(vol, rc);
  if ((rc = uni_name_resolve_name(vol, text, &name_rec)) != TRFS_OK) return latched_or(vol, TRFS_E_NAME);
  int first_ev = 0;
  if ((rc = first_of_event(sb, seg, "trfs2_core_open_file", &first_ev)) != TRFS_OK) return rc;
  const u32 dir = fid->dir;
  const u8 open_count = fid->open_count;
  // The camera the entry named: the cameras on now may tell another one.
  rc = file_create_for_rec_seg(sb, seg, dir, &name_rec, mode, first_ev, rec, fid, e.cam % 100);
  fid->open_count = open_count;
  if (rc != TRFS_OK) return latched_or(vol, rc);
  return latched_or(vol, fs_sync(sb));
}

}  // namespace

int trfs2_core_open_file(struct inode *inode, struct file *f, int mode) {
  struct super_block *sb = inode->i_sb;
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  trfs_fid *fid = fid_of(inode);
  if (fid->type != FID_FILE) return TRFS_E_NOT_FILE;
  const bool rec = rec_folder(fid->seg) && fid->rec != nullptr;
  // The name was the ring's before this open: the file is gone, the card is whole.
  if (rec && (fid->gone || !fid_entry_holds(sb, fid))) return latched_or(vol, TRFS_E_NOT_FOUND);
  int rc;
  if (mode & FOPN_WRITING) {
    trfs_dentry e;
    if ((rc = dir_entry_copy(sb, fid->dir, static_cast<u32>(fid->entry), &e)) != TRFS_OK) return rc;
    if (e.attr & ATTR_READONLY) return TRFS_E_ACCESS;
    // A recording being written shows on the card only what its data reached.
    const u32 e_size = fopn_held_size(vol, fid->dir, fid->entry, le32_load(e.size));
    const u32 e_clu = dentry_get_clu0(&e);
    const bool newest = rec && fid->rec->newest_ent == fid->entry;
    if (rec && fid->size != 0) {
      if (!newest)
        TRFS_WARN("%s : name=%s dir=%d entry=%d (le=%d) size=%d fc=%p\n", "trfs2_core_open_file",
                  entry_text(sb, fid, e), fid->dir, fid->entry, fid->seg->le,
                  fid->size, reinterpret_cast<void *>(static_cast<uintptr_t>(fid->fc)));
      if (e_size == 0) {
        TRFS_ERR("%s : mismatch name=%s dir=%d entry=%d size=(%d,%d) clu=(%d,%d)\n", "trfs2_core_open_file",
                 entry_text(sb, fid, e), fid->dir, fid->entry, e_size, fid->size,
                 e_clu, fid->fc);
        TRFS_INTEGRITY_FAILURE(vol);
        return TRFS_E_OPEN_STATE;
      }
    }
    if (rec && !(mode & FOPN_READ)) {
      for (const auto &o : vol->fopn)
        if (fopn_records(o, fid)) return TRFS_E_ACCESS;
      // Only the recorder's truncate intent replaces an older recording; any other
      // write-only open keeps its data as a read-write open does. A recording another program
      // holds keeps its place and chain too: made anew, its chain would be freed under the
      // holder's reads. The open's truncation then cuts it, as a truncate by name does.
      if (!newest && (mode & FOPN_TRUNC) && fid->size != 0 && fid->open_count == 0) {
        if ((rc = recreate(sb, fid, e, mode)) != TRFS_OK) return rc;
      }
    }
    if (rec && fid->size != 0) {
      if ((rc = attach_chain(sb, fid)) != TRFS_OK) return rc;
      mode |= FOPN_LISTED;
    }
  }
  const int slot = fopn_alloc(vol);
  if (slot < 0) return TRFS_E_MFILE;
  fopn_entry &oe = vol->fopn[slot];
  oe.flags = static_cast<u8>(mode);
  oe.fid = fid;
  fid->open_count++;
  if (vol->vol_error) return TRFS_E_IO;
  f->private_data = reinterpret_cast<void *>(static_cast<intptr_t>(slot));
  return TRFS_OK;
}

// ==== status ======================================================================================

int trfs2_core_get_file_status(struct inode *dir, const char *name, s32 *status) {
  trfs2_volume *vol = vol_of(dir->i_sb);
  if (vol->vol_error) return TRFS_E_IO;
  if (trfs2_verify_enable && trfs2_verify_failed) {
    *status = -1;
    return TRFS_OK;
  }
  resolved r;
  int rc = resolve(dir, name, &r);
  if (rc != TRFS_OK) return latched_or(vol, rc);
  if (!rec_folder(r.seg)) return TRFS_E_BAD_FOLDER;
  const s32 index = search(r, ENTRY_FILE);
  if (vol->vol_error) return TRFS_E_IO;
  if (index < 0) {
    *status = 0;
  } else {
    *status = fopn_find(vol, r.dir, index, 255) != nullptr ? 2 : 1;
  }
  return TRFS_OK;
}

// ==== remove ======================================================================================

void dir_delete_entries(struct super_block *sb, const seg_desc *seg, u32 dir, s32 entry, u32 n) {
  s64 index = entry;
  for (u32 k = 0; k < n && !vol_of(sb)->vol_error; k++, index--) {
    if (index < static_cast<s64>(seg->first_ent)) index = seg->last_ent;
    dir_entry_mark_deleted(sb, dir, static_cast<u32>(index));
  }
}

void dir_delete_exts(struct super_block *sb, u32 dir, s32 entry, u32 n) {
  for (u32 k = 1; k <= n && static_cast<s64>(entry) - k >= 0 && !vol_of(sb)->vol_error; k++)
    dir_entry_mark_deleted(sb, dir, static_cast<u32>(entry) - k);
}

int file_remove_for_rec_seg(struct super_block *sb, seg_desc *seg, u32 dir, s32 entry, rec_desc *rec,
                            u32 *first_clu, u32 *num_clus) {
  trfs2_volume *vol = vol_of(sb);
  trfs_dentry e;
  int rc = dir_entry_copy(sb, dir, static_cast<u32>(entry), &e);
  if (rc != TRFS_OK) return rc;
  const u32 size = le32_load(e.size);
  *first_clu = dentry_get_clu0(&e);
  *num_clus = clus_of_size(vol, size);
  // A recording being written holds its whole pre-allocation past the size on the card: the
  // whole chain goes.
  if (check_clu_range(vol, *first_clu, 1)) {
    *num_clus = std::max(*num_clus, cluster_count_num_clus(sb, *first_clu));
    if (vol->vol_error) return TRFS_E_IO;
  } else {
    *first_clu = FAT_EOC;
  }
  const u32 epf = rec->ents_per_file;
  log_begin(sb, LOG_REMOVE, log_kind_length(LOG_REMOVE), seg->id, 0, 0, 0);
  rc = log_remove_write(sb, dir, static_cast<u32>(entry), epf, *first_clu, *num_clus, rec->id);
  if (rc != TRFS_OK) return rc;
  dir_entry_mark_deleted(sb, dir, static_cast<u32>(entry));
  dir_delete_exts(sb, dir, entry, epf - 1);
  seg_increase_free_ents_and_clus(sb, seg, dir, entry, epf, rec);
  return latched_or(vol, TRFS_OK);
}

int file_remove_for_usr_seg(struct super_block *sb, u32 seg_id, u32 dir, s32 entry, u32 *first_clu,
                            u32 *num_clus) {
  trfs2_volume *vol = vol_of(sb);
  trfs_dentry e;
  int rc = dir_entry_copy(sb, dir, static_cast<u32>(entry), &e);
  if (rc != TRFS_OK) return rc;
  const u32 size = le32_load(e.size);
  const u32 clu = dentry_get_clu0(&e);
  *first_clu = check_clu_range(vol, clu, 1) ? clu : FAT_EOC;
  // The whole chain goes, also clusters past the size that a write never committed.
  *num_clus = clus_of_size(vol, size);
  if (*first_clu != FAT_EOC) {
    *num_clus = std::max(*num_clus, cluster_count_num_clus(sb, *first_clu));
    if (vol->vol_error) return TRFS_E_IO;
  }
  const u32 exts = dir_count_num_exts(sb, dir, static_cast<u32>(entry));
  log_begin(sb, LOG_REMOVE, log_kind_length(LOG_REMOVE), seg_id, 0, 0, 0);
  rc = log_remove_write(sb, dir, static_cast<u32>(entry), exts + 1, *first_clu, *num_clus, 255);
  if (rc != TRFS_OK) return rc;
  dir_entry_mark_deleted(sb, dir, static_cast<u32>(entry));
  dir_delete_exts(sb, dir, entry, exts);
  return latched_or(vol, TRFS_OK);
}

int trfs2_core_remove_file(struct inode *dir, const char *name) {
  resolved r;
  trfs2_volume *vol = vol_of(dir->i_sb);
  if (vol->vol_error) return TRFS_E_IO;
  int rc = resolve(dir, name, &r);
  if (rc != TRFS_OK) return latched_or(vol, rc);
  const s32 index = search(r, ENTRY_FILE);
  if (vol->vol_error) return TRFS_E_IO;
  if (index < 0) return TRFS_E_NOT_FOUND;
  trfs_dentry e;
  if ((rc = dir_entry_copy(r.sb, r.dir, static_cast<u32>(index), &e)) != TRFS_OK) return rc;
  if (e.attr & ATTR_READONLY) return TRFS_E_ACCESS;
  if (fopn_entry *o = fopn_find(vol, r.dir, index, 255); o != nullptr) {
    o->fid->remove_on_close = 1;
    return TRFS_OK;
  }
  if (rec_folder(r.seg) && r.rec == nullptr) return TRFS_E_BAD_FOLDER;
  return remove_file_at(r.sb, r.seg, r.rec, r.dir, index);
}

int remove_file_at(struct super_block *sb, seg_desc *seg, rec_desc *rec, u32 dir, s32 entry) {
  trfs2_volume *vol = vol_of(sb);
  u32 first = FAT_EOC, count = 0;
  int rc;
  if (rec_folder(seg)) {
    if (rec == nullptr) return TRFS_E_BAD_FOLDER;
    rc = file_remove_for_rec_seg(sb, seg, dir, entry, rec, &first, &count);
    if (rc == TRFS_OK) rc = fs_sync(sb);
    if (rc == TRFS_OK) rc = free_rec_chain(sb, seg, first, count);
  } else {
    rc = file_remove_for_usr_seg(sb, seg->id, dir, entry, &first, &count);
    if (rc == TRFS_OK) rc = fs_sync(sb);
    if (rc == TRFS_OK && first != FAT_EOC && count > 0) {
      rc = seg->rec_type == REC_TYPE_USER_FOLDER ? cluster_free_clu_chain_for_myf_seg(sb, seg, first, count)
                                                 : cluster_free_clu_chain_for_usr_seg(sb, seg, first);
    }
  }
  return latched_or(vol, rc);
}

int file_auto_remove_for_rec_seg(struct super_block *sb, seg_desc *seg, fdel_list *list, rec_desc *rec,
                                 u32 *count, u32 *clus, u32 *num_clus, const char *why) {
  trfs2_volume *vol = vol_of(sb);
  *count = 0;
  // The ring, or the slot entry of a locked recording removed at its unlock.
  const bool in_ring =
      list->ring_pos >= static_cast<s32>(seg->first_ent) && list->ring_pos <= static_cast<s32>(seg->last_ent);
  if ((!in_ring && !flck_slot_entry(seg, static_cast<u32>(list->ring_pos))) || list->ents_freed > seg->num_ents) {
    TRFS_ERR("%s : ent=%d num_ents=%d (first_ent=%d last_ent=%d)\n", "file_auto_remove_for_rec_seg",
             list->ring_pos, list->ents_freed, seg->first_ent, seg->last_ent);
    TRFS_INTEGRITY_FAILURE(vol);
    return TRFS_E_IO;
  }
  // A recording never goes without a word: one line a file, before its entries go.
  char folder[3 * (SEG_FLD_NAME_MAX + 1)] = "";
  if (seg->fld != nullptr) {
    u32 units = 0;
    while (units < SEG_FLD_NAME_MAX && seg->fld->name[units]) units++;
    if (units > 0) (void)nls_convert_uni_name_to_cstr_name(folder, seg->fld->name, units + 1);
  }
  for (u32 k = list->first_new; k < list->num_names && k < MAX_DEL_FILES; k++)
    TRFS_INFO("%s : %s/%s removed (%s)\n", "auto_remove", folder, list->names[k].name, why);
  for (u32 k = list->first_new; k < list->num_names && k < MAX_DEL_FILES; k++) {
    const fdel_name &n = list->names[k];
    if (n.num_clus == 0 || !check_clu_range(vol, n.first_clu, 1)) continue;
    clus[*count] = n.first_clu;
    num_clus[*count] = n.num_clus;
    ++*count;
  }
  log_begin(sb, LOG_AUTO_REMOVE_FILE, log_kind_length(LOG_AUTO_REMOVE_FILE), seg->id, 0, 0, 0);
  int rc = log_auto_remove_file_write(sb, list->dir_clu, static_cast<u32>(list->ring_pos), list->ents_freed,
                                      *count, rec->id, clus, num_clus);
  if (rc != TRFS_OK) return rc;
  dir_delete_entries(sb, seg, list->dir_clu, list->ring_pos, list->ents_freed);
  // The readers of the removed files part from them (no writer's file is among them): their
  // entries and clusters go to the next recordings.
  const u32 epf = seg_ents_per_file(vol, seg);
  const s32 span = static_cast<s32>(seg->last_ent - seg->first_ent + 1);
  for (u32 k = 0; epf > 0 && k < list->ents_freed; k += epf) {
    const s32 home = list->ring_pos - static_cast<s32>(k);
    fopn_part_from_removed(vol, list->dir_clu, in_ring && home < static_cast<s32>(seg->first_ent) ? home + span : home);
  }
  seg_increase_free_ents_and_clus(sb, seg, list->dir_clu, list->ring_pos, list->ents_freed, rec);
  return latched_or(vol, TRFS_OK);
}

}  // namespace TRFS_NS

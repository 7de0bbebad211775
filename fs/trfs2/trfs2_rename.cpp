// Rename and move. A recording folder is a ring of fixed slots of entries per file, so a new
// name there must fit the file's own slot: relocating the entries to any free run of the
// folder could put them inside a future slot of the ring, where the next recording would
// overwrite them. Plain folders take the first free run that holds the new name.
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

int latched_or(const trfs2_volume *vol, int rc) { return vol->vol_error ? TRFS_E_IO : rc; }

// The old and the new name of a move: every caller holds fs_mutex.
trfs_file_name old_name_rec, new_name_rec;

log_name log_name_of(const trfs_file_name *n) {
  return {n->uni_name, n->uni_len, n->num_exts, n->dos_name, n->lcase};
}

bool rec_folder(const seg_desc *seg) { return seg != nullptr && seg->seg_type == SEG_TYPE_REC; }

s32 search(struct super_block *sb, seg_desc *seg, u32 dir, const trfs_file_name *name) {
  if (rec_folder(seg)) return dir_find_entry_with_name_for_rec_seg(sb, seg, name, WANT_ANY);
  return dir_find_entry_with_name_for_usr_seg(sb, dir, name, WANT_ANY);
}

// The old short entry under the new name: archive bit for a file, hidden for a name with
// leading dots, the new case bits and checksum.
trfs_dentry renamed(const trfs_dentry &old, const trfs_file_name *name) {
  trfs_dentry e = old;
  const u8 type = dentry_get_type(&old);
  std::memcpy(e.name, name->dos_name, sizeof e.name);
  if (type == ENTRY_FILE) e.attr |= ATTR_ARCHIVE;
  if (name->dot_kind == DOT_KIND_LEADING) e.attr |= ATTR_HIDDEN;
  e.check = static_cast<u8>((e.check & ~0x18) | name->lcase | DENTRY_MARK);
  e.check = dentry_calc_checksum(&e, type);
  return e;
}

// The short entry at index and the name's extension entries below it.
int write_named(struct super_block *sb, u32 dir, u32 index, const trfs_dentry &short_entry,
                const trfs_file_name *name) {
  u32 block;
  trfs_dentry *e = dir_get_entry(sb, dir, index, &block);
  if (e == nullptr) return TRFS_E_IO;
  *e = short_entry;
  dir_cache_mark_dirty_and_release_blk(sb, block);
  const u8 sum = dos_name_calc_checksum(name->dos_name);
  for (u32 k = 1; k <= name->num_exts; k++) {
    trfs_dentry *x = dir_get_entry(sb, dir, index - k, &block);
    if (x == nullptr) return TRFS_E_IO;
    const u8 ordinal = static_cast<u8>(k | (k == name->num_exts ? 0x40 : 0));
    dentry_init_ext(x, ordinal, sum, name->uni_name + 13 * (k - 1));
    dir_cache_mark_dirty_and_release_blk(sb, block);
  }
  return latched_or(vol_of(sb), TRFS_OK);
}

}  // namespace

int file_rename(struct super_block *sb, seg_desc *seg, u32 dir, s32 entry, trfs_file_name *name, trfs_fid *fid) {
  trfs2_volume *vol = vol_of(sb);
  const u32 at = static_cast<u32>(entry);
  const u32 e = dir_count_num_exts(sb, dir, at);
  const u32 n = name->num_exts;
  if (vol->vol_error) return TRFS_E_IO;
  trfs_dentry old;
  int rc = dir_entry_copy(sb, dir, at, &old);
  if (rc != TRFS_OK) return rc;
  const bool in_place = rec_folder(seg) || n <= e;
  if (rec_folder(seg) && n + 1 > seg_ents_per_file(vol, seg)) return TRFS_E_NOSPC;
  if (!in_place) {
    const s32 run = dir_search_deleted_or_unused_entries(sb, dir, n + 1);
    if (vol->vol_error) return TRFS_E_IO;
    if (run < 0) return TRFS_E_NOSPC;
    if (name->lossy) dos_name_attach_numeric_tail(name->dos_name, static_cast<u32>(run));
    log_begin(sb, LOG_RENAME, log_kind_length(LOG_RENAME), seg->id, 0, 0, 0);
    rc = log_rename_write(sb, dir, static_cast<u32>(run), at, e + 1, log_name_of(name),
                          reinterpret_cast<const u8 *>(&old));
    if (rc != TRFS_OK) return rc;
    dir_entry_mark_deleted(sb, dir, at);
    dir_delete_exts(sb, dir, entry, e);
    if ((rc = write_named(sb, dir, static_cast<u32>(run), renamed(old, name), name)) != TRFS_OK) return rc;
    fid->entry = run;
    return latched_or(vol, TRFS_OK);
  }
  // In place: the short entry keeps its index; in a recording folder the slot's entries
  // below it take the extension entries whatever their state.
  if (name->lossy) dos_name_attach_numeric_tail(name->dos_name, at);
  const u32 surplus = e > n ? e - n : 0;
  const u32 surplus_top = surplus ? at - n - 1 : at;
  log_begin(sb, LOG_RENAME, log_kind_length(LOG_RENAME), seg->id, 0, 0, 0);
  rc = log_rename_write(sb, dir, at, surplus_top, surplus, log_name_of(name), reinterpret_cast<const u8 *>(&old));
  if (rc != TRFS_OK) return rc;
  if ((rc = write_named(sb, dir, at, renamed(old, name), name)) != TRFS_OK) return rc;
  if (surplus) dir_delete_exts(sb, dir, static_cast<s32>(at - n), surplus);
  return latched_or(vol, TRFS_OK);
}

int file_move(struct super_block *sb, seg_desc *seg, u32 old_dir, s32 entry, u32 new_dir, trfs_file_name *name,
              trfs_fid *fid) {
  trfs2_volume *vol = vol_of(sb);
  const u32 at = static_cast<u32>(entry);
  trfs_dentry old;
  int rc = dir_entry_copy(sb, old_dir, at, &old);
  if (rc != TRFS_OK) return rc;
  // Folders never get here (the move refuses them): a folder's ".." would have to follow.
  if (dentry_get_type(&old) != ENTRY_FILE) return TRFS_E_ACCESS;
  const u32 e = dir_count_num_exts(sb, old_dir, at);
  const s32 run = dir_search_deleted_or_unused_entries(sb, new_dir, name->num_exts + 1);
  if (vol->vol_error) return TRFS_E_IO;
  if (run < 0) return TRFS_E_NOSPC;
  if (name->lossy) dos_name_attach_numeric_tail(name->dos_name, static_cast<u32>(run));
  log_begin(sb, LOG_MOVE, log_kind_length(LOG_MOVE), seg->id, 0, 0, 0);
  rc = log_move_write(sb, old_dir, new_dir, static_cast<u32>(run), at, e + 1, log_name_of(name),
                      reinterpret_cast<const u8 *>(&old));
  if (rc != TRFS_OK) return rc;
  dir_entry_mark_deleted(sb, old_dir, at);
  dir_delete_exts(sb, old_dir, entry, e);
  if ((rc = write_named(sb, new_dir, static_cast<u32>(run), renamed(old, name), name)) != TRFS_OK) return rc;
  fid->dir = new_dir;
  fid->entry = run;
  return latched_or(vol, TRFS_OK);
}

int trfs2_core_move_file(struct inode *old_dir, const char *old_name, struct inode *new_dir, const char *new_name,
                         trfs_fid *fid) {
  struct super_block *sb = old_dir->i_sb;
  trfs2_volume *vol = vol_of(sb);
  if (new_dir->i_sb != sb) return TRFS_E_NAME;
  if (vol->vol_error) return TRFS_E_IO;
  const u32 odir = fid_of(old_dir)->fc, ndir = fid_of(new_dir)->fc;
  int rc = uni_name_resolve_name(vol, old_name, &old_name_rec);
  if (rc != TRFS_OK) return latched_or(vol, rc);
  rec_desc *rec = nullptr;
  seg_desc *seg = seg_find_with_name(vol, odir, &old_name_rec, &rec);
  if (seg == nullptr) return latched_or(vol, TRFS_E_BAD_FOLDER);
  const s32 index = search(sb, seg, odir, &old_name_rec);
  if (vol->vol_error) return TRFS_E_IO;
  if (index < 0) return TRFS_E_NOT_FOUND;
  if (odir != FIRST_CLUSTER && index < 2) return TRFS_E_NAME;
  trfs_dentry e;
  if ((rc = dir_entry_copy(sb, odir, static_cast<u32>(index), &e)) != TRFS_OK) return rc;
  if ((e.attr & ATTR_READONLY) || dentry_get_type(&e) != ENTRY_FILE) return TRFS_E_ACCESS;

  if ((rc = uni_name_resolve_name(vol, new_name, &new_name_rec)) != TRFS_OK) return latched_or(vol, rc);
  rec_desc *new_rec = nullptr;
  seg_desc *new_seg = seg_find_with_name(vol, ndir, &new_name_rec, &new_rec);
  if (new_seg == nullptr) return latched_or(vol, TRFS_E_BAD_FOLDER);
  if (new_seg != seg) return TRFS_E_NAME;
  const s32 there = search(sb, seg, ndir, &new_name_rec);
  if (vol->vol_error) return TRFS_E_IO;
  if (there >= -1) return TRFS_E_EXISTS;

  rc = odir == ndir ? file_rename(sb, seg, odir, index, &new_name_rec, fid)
                    : file_move(sb, seg, odir, index, ndir, &new_name_rec, fid);
  if (rc != TRFS_OK) return latched_or(vol, rc);
  return latched_or(vol, fs_sync(sb));
}

}  // namespace TRFS_NS

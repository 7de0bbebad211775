// Folder checks: the structure walks (own chain, dot entries, extension entries, the label,
// the slots between and after the entries, the sub-folders that go on the work list), the
// file walks that hand every file to the file check and decide its repair, the ring marks
// of the recording folders, and the firmware-image removal from the root.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

constexpr u8 EXT_LAST = 0x40;
constexpr u32 EXT_UNITS = 13;
constexpr u32 EXT_MAX_ORDINAL = 20;
constexpr u8 NO_NAME_LABEL[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
constexpr u8 DOT_NAME[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
constexpr u8 DOTDOT_NAME[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
// Folders other systems create for their own bookkeeping: their files are removed, not kept.
constexpr const char *UNALLOWED_DIRS[] = {"/System Volume Information*", "/LOST.DIR*",
                                          "/.fseventsd*", "/.Spotlight*"};
constexpr u32 NAME_BYTES = 3 * TRFS_MAX_NAME + 1;

// Which structure walk runs: the partial check's, phase 1 of a known folder, phase 1 of a
// user-created folder.
enum class walk_kind { sys, dir1, usr1 };

// Reads the slots of one folder through the directory cache, following its chain from the
// cluster of the last slot read (walks go forwards and look back by a few slots only).
struct dir_cursor {
  struct super_block *sb;
  trfs2_volume *vol;
  u32 first;
  u32 index = 0;  // cluster index of clu
  u32 clu = 0;    // 0: start again from first

  // A scan keeps the cached block of the slots it reads until it leaves the block or acts on
  // an entry: a folder's slots cost one cache lookup per block, not one per slot.
  u32 held = 0, held_ci = 0, held_off = 0;  // block; cluster index and block within it
  const u8 *held_data = nullptr;

  dir_cursor(struct super_block *s, u32 d) : sb(s), vol(vol_of(s)), first(d) {}
  ~dir_cursor() { drop(); }
  dir_cursor(const dir_cursor &) = delete;
  dir_cursor &operator=(const dir_cursor &) = delete;

  // Gives back the held block; before anything that may change or look up folder blocks.
  void drop() {
    if (held_data == nullptr) return;
    dir_cache_release_blk(sb, held);
    held_data = nullptr;
  }

  // The cluster holding cluster index k of the folder, 0 when the chain ends before it.
  u32 clu_at(u32 k) {
    if (clu == 0 || k < index) {
      index = 0;
      clu = first;
    }
    while (index < k) {
      if (vol->vol_error || !check_clu_range(vol, clu, 1)) return clu = 0;
      const u32 next = fat_read(sb, clu);
      if (next == FAT_EOC || !check_clu_range(vol, next, 1)) return clu = 0;
      clu = next;
      index++;
    }
    if (vol->vol_error || !check_clu_range(vol, clu, 1)) return clu = 0;
    return clu;
  }
  // A copy of slot i; false when the folder has no such slot.
  bool read(u32 i, trfs_dentry *out) {
    drop();
    const u32 c = clu_at(i >> vol->clu_dentry_bits);
    if (c == 0) return false;
    const u32 byte = (i & ((1u << vol->clu_dentry_bits) - 1)) << DENTRY_SIZE_BITS;
    const u32 block = clu_to_block(vol, c) + (byte >> SECTOR_BITS);
    const u8 *data = dir_cache_get_blk(sb, block);
    if (data == nullptr) return false;
    std::memcpy(out, data + (byte & SECTOR_MASK), sizeof *out);
    dir_cache_release_blk(sb, block);
    return !vol->vol_error;
  }
  // read() for a scan: the slot's block stays held (drop() before acting on the entry).
  bool scan(u32 i, trfs_dentry *out) {
    const u32 ci = i >> vol->clu_dentry_bits;
    const u32 byte = (i & ((1u << vol->clu_dentry_bits) - 1)) << DENTRY_SIZE_BITS;
    if (held_data == nullptr || held_ci != ci || held_off != byte >> SECTOR_BITS) {
      drop();
      const u32 c = clu_at(ci);
      if (c == 0) return false;
      const u32 block = clu_to_block(vol, c) + (byte >> SECTOR_BITS);
      held_data = dir_cache_get_blk(sb, block);
      if (held_data == nullptr) return false;
      held = block, held_ci = ci, held_off = byte >> SECTOR_BITS;
    }
    std::memcpy(out, held_data + (byte & SECTOR_MASK), sizeof *out);
    return !vol->vol_error;
  }
  // True when the block holding slot i is all zero bytes: each of its slots is unused. The
  // block stays held, as by scan().
  bool block_zero(u32 i) {
    trfs_dentry e;
    if (!scan(i, &e)) return false;
    return held_data[0] == 0 && std::memcmp(held_data, held_data + 1, SECTOR_SIZE - 1) == 0;
  }
  u8 type(u32 i) {
    trfs_dentry e;
    return read(i, &e) ? dentry_get_type(&e) : ENTRY_UNUSED;
  }
};

u32 fld_index(const trfs2_volume *vol, const fld_desc *fld) {
  return static_cast<u32>(fld - vol->fld);
}

void mark_reached(trfs2_volume *vol, const fld_desc *fld) {
  const u32 i = fld_index(vol, fld);
  if (i < SEG_MAX_FLDS) vol->fsck.fld_mark[i] = 1;
}

bool queued(const trfs2_volume *vol, const fld_desc *fld) {
  const u32 i = fld_index(vol, fld);
  return i < SEG_MAX_FLDS && vol->fsck.fld_queued[i];
}

bool reached(const trfs2_volume *vol, const fld_desc *fld) {
  const u32 i = fld_index(vol, fld);
  return i < SEG_MAX_FLDS && (vol->fsck.fld_queued[i] || vol->fsck.fld_mark[i]);
}

// The 8.3 name of an entry as text, with its case bits.
void short_text(const trfs_dentry *e, char *out) {
  nls_convert_dos_name_to_cstr_name(out, e->name, e->check & 0x18);
}

// path + name (+ "/"), cut to what a list node holds.
void join(char *out, const char *path, const char *name, bool dir) {
  std::snprintf(out, FSCK_PATH_MAX, "%s%s%s", path, name, dir ? "/" : "");
}

bool matches_any(const char (*patterns)[256], const char *text) {
  for (u32 k = 0; k < SEG_MAX_NAMES && patterns[k][0] != '\0'; k++)
    if (pattern_match2(patterns[k], text)) return true;
  return false;
}

trfs_dentry deleted_copy(const trfs_dentry &e) {
  trfs_dentry d = e;
  d.name[0] = 0xE5;
  d.check = dentry_calc_checksum(&d, ENTRY_DELETED);
  return d;
}

// A folder or label entry written by the check: creation time now.
trfs_dentry new_entry(u8 type, u32 clu, const u8 name[11]) {
  trfs_tm now;
  tm_current2(&now);
  trfs_dentry e{};
  dentry_init(&e, type, &now, clu, 0, name, 0);
  return e;
}

// The common structure walk.
struct structure_walk {
  struct super_block *sb;
  trfs2_volume *vol;
  walk_kind kind;
  fld_desc *fld;  // the folder's descriptor; for a user-created folder the root's
  u32 parent, clu;
  const char *path;
  int mode;
  u8 *found;
  int result = FSCK_OK;
  dir_cursor cur;
  u32 files = 0;
  bool label_seen = false;

  structure_walk(struct super_block *s, walk_kind k, fld_desc *f, u32 p, u32 c, const char *pa,
                 int m, u8 *fo)
      : sb(s), vol(vol_of(s)), kind(k), fld(f), parent(p), clu(c), path(pa), mode(m), found(fo),
        cur(s, c) {}

  bool known() const { return kind != walk_kind::usr1; }
  bool partial() const { return kind == walk_kind::sys; }
  bool repairs() const { return mode == FSCK_MODE_REPAIR && known(); }
  // An error this walk reports: true when it returns at once (mode 0); mode 1 counts it;
  // mode 2 repairs it (a user-created folder's: phase 2 takes the folder apart).
  bool error() {
    if (mode == FSCK_MODE_STOP) return true;
    if (mode == FSCK_MODE_CHECK) result = FSCK_ERROR;
    return false;
  }
  void bad_entry(u32 i, const char *what) {
    fsck_info("[fsck] Invalid dir entry: (%s, %d)\n", path, static_cast<int>(i));
    fsck_info("%s", what);
  }
  const char *num(const char *partial_text, const char *dir1_text) const {
    return partial() ? partial_text : dir1_text;
  }

  int run();
  // Returns 0 to go on, else the walk's result.
  int own_chain();
  int dot_entries();
  int handle(u32 i, const trfs_dentry &e, s32 *last);
  int subfolder(u32 i, const trfs_dentry &e, u32 exts);
  int file(u32 i, const trfs_dentry &e, u32 exts);
  int label(u32 i, const trfs_dentry &e, u32 exts);
  void slot_not_deleted(u32 i, const trfs_dentry &e, const char *what, const char *fix);
  // A second entry naming a known folder's cluster. 0 to go on.
  int second_entry(u32 i, u32 exts, fld_desc *sub_fld, u32 sub, const char *name, bool named);
  // The slot's name as text: its long name when it has extension entries.
  void slot_name(u32 i, const trfs_dentry &e, u32 exts, char *out);
};

int structure_walk::own_chain() {
  const u32 min = kind == walk_kind::dir1 ? fld->num_dir_clus : 0;
  u32 last = 0, accepted = 0;
  const int rc = fsck_check_fat_chain(sb, &vol->seg[SEG_DIR], path, nullptr, clu, min, &last, mode,
                                      &accepted);
  if (rc == FSCK_ERROR) {
    if (known()) return FSCK_FATAL;
    fsck_info("[fsck] Invalid dir: (%s)\n", path);
    fsck_info("[fsck] User-created directory not allowed\n");
    if (mode != FSCK_MODE_REPAIR) return FSCK_ERROR;
    // Only what this walk accepted is the folder's own; the rest is left to the lost-cluster
    // phase, and phase 2 passes the folder by. The frame takes its entry away, then these.
    vol->fsck.dropped = 1;
    vol->fsck.dropped_clus = accepted;
    fsck_info("[fsck] 1 Corrected (directory removed)\n\n");
    return FSCK_OK;
  }
  if (rc == FSCK_WRONG_SEG && known()) {
    fsck_info("[fsck] Invalid dir: (%s)\n", path);
    fsck_info("[fsck] Located in the wrong segment\n");
    return FSCK_FATAL;
  }
  return 0;
}

int structure_walk::dot_entries() {
  trfs_dentry e[2];
  const u32 want_clu[2] = {clu, parent == FIRST_CLUSTER ? 0 : parent};
  const u8 *want_name[2] = {DOT_NAME, DOTDOT_NAME};
  bool bad = false;
  for (u32 k = 0; k < 2; k++) {
    if (!cur.read(k, &e[k])) return FSCK_FATAL;
    if (std::memcmp(e[k].name, want_name[k], 11) != 0) {
      bad_entry(k, "[fsck] Wrong file name\n");
      bad = true;
    }
    if (dentry_get_type(&e[k]) != ENTRY_DIR) {
      bad_entry(k, "[fsck] Wrong entry type\n");
      bad = true;
    }
    if (dentry_get_clu0(&e[k]) != want_clu[k]) {
      bad_entry(k, "[fsck] Wrong first cluster no.\n");
      bad = true;
    }
  }
  if (!bad) return 0;
  if (error()) return FSCK_ERROR;
  if (!repairs()) return 0;
  for (u32 k = 0; k < 2; k++) {
    const trfs_dentry fixed = new_entry(ENTRY_DIR, want_clu[k], want_name[k]);
    (void)fsck_modify_entry(sb, fld, clu, k, &fixed);
  }
  fsck_info("%s", num("[fsck] 1 Corrected (Dot/dot-dot entry modified)\n\n",
                "[fsck] 2 Corrected (Dot/dot-dot entry modified)\n\n"));
  return 0;
}

void structure_walk::slot_not_deleted(u32 i, const trfs_dentry &e, const char *what, const char *fix) {
  bad_entry(i, what);
  if (error() || !repairs()) return;
  const trfs_dentry d = deleted_copy(e);
  (void)fsck_modify_entry(sb, fld, clu, i, &d);
  fsck_info("%s", fix);
}

int structure_walk::label(u32 i, const trfs_dentry &e, u32 exts) {
  const u8 *boot = reinterpret_cast<const u8 *>(trfs2_dummy_vmap);
  const bool no_name = std::memcmp(boot, NO_NAME_LABEL, 11) == 0;
  if (clu != FIRST_CLUSTER || label_seen || no_name || !known()) {
    bad_entry(i, "[fsck] Wrong volume label entry\n");
    if (error()) return FSCK_ERROR;
    if (!repairs()) return 0;
    (void)fsck_delete_entries(sb, fld, clu, i, exts + 1);
    fsck_info("%s", num("[fsck] 2 Corrected (dir entry deleted)\n\n", "[fsck] 4 Corrected (dir entry deleted)\n\n"));
    return 0;
  }
  label_seen = true;
  if (std::memcmp(e.name, boot, 11) == 0) return 0;
  bad_entry(i, "[fsck] Wrong volume label entry\n");
  if (error()) return FSCK_ERROR;
  if (!repairs()) return 0;
  const trfs_dentry fixed = new_entry(ENTRY_LABEL, 0, boot);
  (void)fsck_modify_entry(sb, fld, clu, i, &fixed);
  fsck_info("%s", num("[fsck] 1 Corrected (volume label modified)\n\n",
                "[fsck] 2 Corrected (volume label modified)\n\n"));
  return 0;
}

void structure_walk::slot_name(u32 i, const trfs_dentry &e, u32 exts, char *out) {
  if (exts == 0) {
    short_text(&e, out);
    return;
  }
  u16 uni[TRFS_MAX_NAME + 1] = {0};
  ext_entry_get_uni_name(sb, clu, i, uni);
  nls_convert_uni_name_to_cstr_name(out, uni, __wstrlen(uni) + 1);
}

int structure_walk::second_entry(u32 i, u32 exts, fld_desc *sub_fld, u32 sub, const char *name, bool named) {
  fsck_state &st = vol->fsck;
  const u32 k = fld_index(vol, sub_fld);
  u32 drop = i, drop_exts = exts;
  char first_name[NAME_BYTES];
  // The entry the folder's path names is kept, also when a stray one came first in this folder.
  if (named && k < SEG_MAX_FLDS && !st.fld_entry_named[k] && st.fld_entry_dir[k] == clu) {
    trfs_dentry first;
    if (cur.read(st.fld_entry[k], &first)) {
      drop = st.fld_entry[k], drop_exts = st.fld_entry_exts[k];
      slot_name(drop, first, drop_exts, first_name);
      name = first_name;
      st.fld_entry[k] = i, st.fld_entry_exts[k] = exts, st.fld_entry_named[k] = 1;
    }
  }
  fsck_info("[fsck] Invalid dir: (%s, %s)\n", path, name);
  fsck_info("[fsck] Cross-linked on clu %u\n", sub);
  if (partial()) {
    result = FSCK_ERROR;
    return mode == FSCK_MODE_STOP ? FSCK_ERROR : 0;
  }
  if (error()) return FSCK_ERROR;
  if (!repairs()) return 0;
  // Only the entries go: the folder's clusters are the kept entry's.
  (void)fsck_delete_entries(sb, fld, clu, drop, drop_exts + 1);
  fsck_info("[fsck] 3 Corrected (dir entry deleted)\n\n");
  return 0;
}

int structure_walk::subfolder(u32 i, const trfs_dentry &e, u32 exts) {
  const u32 sub = dentry_get_clu0(&e);
  fld_desc *sub_fld = check_clu_range(vol, sub, 1) ? seg_find_with_dir(vol, sub) : nullptr;
  char name[NAME_BYTES];
  slot_name(i, e, exts, name);
  char sub_path[FSCK_PATH_MAX];
  join(sub_path, path, name, true);
  bool named = false;  // the entry is the one the known folder's path names
  if (sub_fld != nullptr) {
    // A known folder's path is the one its descriptor names ("/normal/"), whatever case
    // its entry was written in: the system-file patterns are matched against it.
    char fld_name[NAME_BYTES];
    nls_convert_uni_name_to_cstr_name(fld_name, sub_fld->name, __wstrlen(sub_fld->name) + 1);
    char own_path[FSCK_PATH_MAX];
    std::snprintf(own_path, FSCK_PATH_MAX, "%s/", fld_name);
    named = strcasecmp(sub_path, own_path) == 0;
    std::snprintf(sub_path, FSCK_PATH_MAX, "%s/", fld_name);
    // A folder reached through a second entry (a cross-linked folder entry) is walked once.
    if (reached(vol, sub_fld) && (known() || queued(vol, sub_fld)))
      return second_entry(i, exts, sub_fld, sub, name, named);
    const u32 k = fld_index(vol, sub_fld);
    if (known() && k < SEG_MAX_FLDS) {
      fsck_state &st = vol->fsck;
      st.fld_entry_dir[k] = clu, st.fld_entry[k] = i, st.fld_entry_exts[k] = exts;
      st.fld_entry_named[k] = named;
    }
  }

  if (partial()) {
    if (sub_fld != nullptr) {
      if (sub_fld->seg->id != SEG_USR) {
        mark_reached(vol, sub_fld);
      } else if (!fsck_insert_into_chk_dir_list(sb, clu, sub, sub_fld, sub_path)) {
        fsck_info("[fsck] chk_dir_list malloc failed\n");
        return TRFS_E_CHECK;
      }
      return 0;
    }
    fsck_info("[fsck] Invalid dir: (%s, %s)\r\n", path, name);
    fsck_info("[fsck] User-created directory not allowed\r\n\r\n");
    result = FSCK_ERROR;
    return mode == FSCK_MODE_STOP ? FSCK_ERROR : 0;
  }
  if (sub_fld != nullptr && known()) {
    if (!fsck_insert_into_chk_dir_list(sb, clu, sub, sub_fld, sub_path)) {
      fsck_info("[fsck] chk_dir_list malloc failed\n");
      return TRFS_E_CHECK;
    }
    return 0;
  }
  // A user-created folder.
  auto refuse = [&] {
    fsck_info("[fsck] Invalid dir: (%s, %s)\n", path, name);
    fsck_info("[fsck] User-created directory not allowed\n");
  };
  if (mode == FSCK_MODE_STOP) {
    refuse();
    return FSCK_ERROR;
  }
  const bool listed = fsck_insert_into_chk_dir_list(sb, clu, sub, nullptr, sub_path);
  if (mode == FSCK_MODE_CHECK) {
    if (!listed) refuse();
    result = FSCK_ERROR;
    return 0;
  }
  if (listed) {
    // Its entry stays until phase 2 has moved its files out: an entry deleted before would
    // leave them to the next check's lost-cluster phase if power were lost in between.
    chk_dir_node *n = vol->fsck.tail;
    n->owner = fld;
    n->entry = i;
    n->exts = exts;
    return 0;
  }
  // Without a node its clusters are nobody's: the entries go, the lost-cluster phase frees
  // the rest, never a cluster another chain owns.
  refuse();
  (void)fsck_remove(sb, fld, clu, i, exts, 0);
  fsck_info(kind == walk_kind::usr1 ? "[fsck] 2 Corrected (directory removed)\n\n"
                                    : "[fsck] 4 Corrected (directory removed)\n\n");
  return 0;
}

// A file slot of the partial check.
int structure_walk::file(u32 i, const trfs_dentry &e, u32 exts) {
  if (!partial()) {
    files++;
    return 0;
  }
  char name[NAME_BYTES];
  slot_name(i, e, exts, name);
  char full[FSCK_PATH_MAX];
  join(full, path, name, false);
  seg_desc *own_seg = fld->seg;
  seg_desc *usr = &vol->seg[SEG_USR];
  seg_desc *seg = own_seg;
  bool misplaced = false;
  if (!(e.check & DENTRY_MARK)) {
    if (clu == FIRST_CLUSTER) {
      if (matches_any(fwi_files, full)) *found = 1;
    } else if (clu == TRFS_SYSTEM_DIR_CLUSTER) {
      if (!matches_any(sys_files, full)) seg = usr, misplaced = true;
    } else if (own_seg->rec_type != SEG_NONE) {
      seg = usr, misplaced = true;
    }
  }
  u32 first = dentry_get_clu0(&e), size = le32_load(e.size), last = 0, accepted = 0;
  const int rc = fsck_check_file(sb, fld, seg, clu, i, 0, &first, &size, &last, nullptr, path, name,
                                 mode, &accepted);
  if (rc == FSCK_ERROR && mode == FSCK_MODE_REPAIR) {
    (void)fsck_remove(sb, fld, clu, i, exts, accepted);
    fsck_info("[fsck] 1 Corrected (file removed)\n\n");
    if (vol->fsck.num_files) vol->fsck.num_files--;
    return 0;
  }
  if (rc == FSCK_ERROR) {
    result = FSCK_ERROR;
    return mode == FSCK_MODE_STOP ? FSCK_ERROR : 0;
  }
  if (rc == FSCK_WRONG_SEG || misplaced) {
    fsck_info("[fsck] Invalid file: (%s, %s)\n", path, name);
    fsck_info(rc == FSCK_WRONG_SEG ? "[fsck] Located in the wrong segment\n"
                                   : "[fsck] Located in the wrong directory\n");
    result = FSCK_ERROR;
    return mode == FSCK_MODE_STOP ? FSCK_ERROR : 0;
  }
  return 0;
}

// One file, folder or label slot; *last the last handled entry. 0 to go on.
int structure_walk::handle(u32 i, const trfs_dentry &e, s32 *last) {
  if (fsck_stopped()) return TRFS_E_CHECK;
  const u8 type = dentry_get_type(&e);
  // Extension entries, read backwards down to the slot after the last handled entry.
  const u8 sum = dos_name_calc_checksum(e.name);
  u32 exts = 0;
  bool last_mark = false;
  const char *ext_error = nullptr;
  for (s32 j = static_cast<s32>(i) - 1; j > *last && !last_mark; j--) {
    trfs_dentry x;
    if (!cur.read(static_cast<u32>(j), &x) || dentry_get_type(&x) != ENTRY_EXT) break;
    exts++;
    if (x.name[0] == exts + EXT_LAST) last_mark = true;
    else if (x.name[0] != exts && ext_error == nullptr) ext_error = "[fsck] Wrong ext sequence number\n";
    if (x.cam != sum && ext_error == nullptr) ext_error = "[fsck] Wrong ext checksum\n";
    if (exts > EXT_MAX_ORDINAL) break;
  }
  if (exts && !last_mark && ext_error == nullptr) ext_error = "[fsck] No last ext entry mark\n";
  const u32 first_ext = i - exts;
  int rc = 0;
  if (ext_error != nullptr) {
    bad_entry(i, ext_error);
    if (error()) return FSCK_ERROR;
    if (repairs()) {
      (void)fsck_delete_entries(sb, fld, clu, i, exts + 1);
      fsck_info("%s", num("[fsck] 1 Corrected (dir entry deleted)\n\n", "[fsck] 3 Corrected (dir entry deleted)\n\n"));
    } else if (type == ENTRY_FILE && !partial()) {
      files++;  // it stays, and phase 2 counts it
    }
  } else if (type == ENTRY_LABEL) {
    rc = label(i, e, exts);
  } else if (type == ENTRY_DIR) {
    rc = subfolder(i, e, exts);
  } else {
    rc = file(i, e, exts);
  }
  if (rc != 0) return rc;
  // The slots between the last handled entry and this entry's first extension entry.
  for (u32 j = static_cast<u32>(*last + 1); j < first_ext; j++) {
    trfs_dentry g;
    if (!cur.read(j, &g)) break;
    if (dentry_get_type(&g) == ENTRY_DELETED) continue;
    slot_not_deleted(j, g, "[fsck] Wrong entry type\n",
                     num("[fsck] 1 Corrected (dir entry modified)\n\n", "[fsck] 3 Corrected (dir entry modified)\n\n"));
    if (mode == FSCK_MODE_STOP) return FSCK_ERROR;
  }
  *last = static_cast<s32>(i);
  return 0;
}

int structure_walk::run() {
  int rc = own_chain();
  if (rc != 0) return rc;
  if (known()) mark_reached(vol, fld);
  u32 start = 0;
  if (clu != FIRST_CLUSTER) {
    if ((rc = dot_entries()) != 0) return rc;
    start = 2;
  }
  const u32 per_clu = 1u << vol->clu_dentry_bits;
  s32 last = static_cast<s32>(start) - 1;
  // Slots cluster by cluster; an end slot ends the scan of its cluster.
  for (u32 ci = start / per_clu; !vol->vol_error; ci++) {
    if (cur.clu_at(ci) == 0) break;
    for (u32 i = std::max(start, ci * per_clu); i < (ci + 1) * per_clu; i++) {
      trfs_dentry e;
      if (!cur.scan(i, &e)) break;
      const u8 type = dentry_get_type(&e);
      if (type == ENTRY_UNUSED) break;
      if (type == ENTRY_DELETED || type == ENTRY_EXT) continue;
      cur.drop();
      if ((rc = handle(i, e, &last)) != 0) return rc;
    }
  }
  cur.drop();
  if (vol->vol_error) return FSCK_FATAL;
  // The tail: every slot after the last handled entry must be unused or deleted.
  const u32 slots = fsck_get_chain_len(sb, clu) << vol->clu_dentry_bits;
  const u32 per_blk = SECTOR_SIZE >> DENTRY_SIZE_BITS;
  for (u32 j = slots; j-- > static_cast<u32>(last + 1);) {
    // A block of unused slots is passed over whole: most of a folder is.
    if (j % per_blk == per_blk - 1 && j + 1 - per_blk >= static_cast<u32>(last + 1) && cur.block_zero(j)) {
      j -= per_blk - 1;
      continue;
    }
    trfs_dentry t;
    if (!cur.scan(j, &t)) break;
    const u8 type = dentry_get_type(&t);
    if (type == ENTRY_UNUSED || type == ENTRY_DELETED) continue;
    cur.drop();
    slot_not_deleted(j, t, "[fsck] Not an entry unused or deleted\n",
                     num("[fsck] 2 Corrected (dir entry modified)\n\n", "[fsck] 4 Corrected (dir entry modified)\n\n"));
    if (mode == FSCK_MODE_STOP) return FSCK_ERROR;
  }
  cur.drop();
  // The root carries the boot record's label, unless it has none.
  const u8 *boot = reinterpret_cast<const u8 *>(trfs2_dummy_vmap);
  if (clu == FIRST_CLUSTER && repairs() && !label_seen && std::memcmp(boot, NO_NAME_LABEL, 11) != 0 &&
      static_cast<u32>(last + 1) < slots) {
    const trfs_dentry l = new_entry(ENTRY_LABEL, 0, boot);
    (void)fsck_modify_entry(sb, fld, clu, static_cast<u32>(last + 1), &l);
  }
  if (!partial()) trfs2_fsck_info[2] += files;
  return result;
}

// ==== file walks ==================================================================================

// Collects the extension entries before a short entry, forwards, by their sequence numbers.
struct name_collector {
  u16 units[EXT_MAX_ORDINAL * EXT_UNITS + 1];
  u32 len = 0;    // units of the name, from the part with the last mark
  u32 count = 0;  // consecutive extension entries

  void reset() {
    count = 0;
    len = 0;
  }
  void add(const trfs_dentry &e) {
    if (count == 0) std::memset(units, 0, sizeof units);
    count++;
    const u32 seq = e.name[0] & 0x3F;
    if (seq == 0 || seq > EXT_MAX_ORDINAL) return;
    u16 part[EXT_UNITS + 1];
    const u32 n = dentry_extract_uni_name(&e, part);
    std::memcpy(units + (seq - 1) * EXT_UNITS, part, std::min(n, EXT_UNITS) * sizeof(u16));
    if (e.name[0] & EXT_LAST) len = (seq - 1) * EXT_UNITS + std::min(n, EXT_UNITS);
  }
  // The file's name as text (long name when present); *uni its long name or null.
  void name(const trfs_dentry &e, char *out, const u16 **uni) {
    u32 n = std::min(len, TRFS_MAX_NAME);
    if (count && n) {
      units[n] = 0;
      n = __wstrlen(units);
    }
    if (count && n) {
      nls_convert_uni_name_to_cstr_name(out, units, n + 1);
      *uni = units;
    } else {
      short_text(&e, out);
      *uni = nullptr;
    }
  }
};

// Calls visit(index, entry, names) for every file and folder slot of a folder in order; an
// end slot ends its cluster. Stops when visit answers non-zero (that answer) or at the
// latch.
template <typename Visit>
int walk_files(struct super_block *sb, u32 clu, Visit visit) {
  trfs2_volume *vol = vol_of(sb);
  dir_cursor cur(sb, clu);
  name_collector names;
  const u32 per_clu = 1u << vol->clu_dentry_bits;
  // A chain never holds more clusters than the volume: a folder whose chain runs in a circle
  // (reported by its structure walk, kept by a check that does not repair) ends there.
  for (u32 ci = 0; !vol->vol_error && ci < vol->num_clusters; ci++) {
    if (!check_clu_range(vol, clu, 1) || cur.clu_at(ci) == 0) break;
    for (u32 i = ci * per_clu; i < (ci + 1) * per_clu; i++) {
      trfs_dentry e;
      if (!cur.scan(i, &e)) break;
      const u8 type = dentry_get_type(&e);
      if (type == ENTRY_UNUSED) break;
      if (type == ENTRY_EXT) {
        names.add(e);
        continue;
      }
      if (type == ENTRY_DIR || type == ENTRY_FILE) {
        cur.drop();
        if (const int rc = visit(i, e, names); rc != 0) return rc;
      }
      names.reset();
    }
  }
  return 0;
}

// The ring marks of one recording folder, fed file by file in entry order.
struct ring_feed {
  fsck_ring_mark *row;  // oe, le, oen, len of the segment
  fsck_ring_mark prev{}, first{}, last{};
  bool has_prev = false, has_first = false, has_last = false;

  static bool earlier_by_3s(const fsck_ring_mark &a, const fsck_ring_mark &b) {
    return fsck_compare_fat_times(a.date, a.time, b.date, b.time) == -1;
  }
  void feed(const fsck_ring_mark &n) {
    fsck_ring_mark &oe = row[RING_MARK_OE], &le = row[RING_MARK_LE];
    fsck_ring_mark &oen = row[RING_MARK_OEN], &len = row[RING_MARK_LEN];
    if (oe.entry == -1) {
      oe = n;
    } else if (has_prev && fsck_compare_fat_times(prev.date, prev.time, n.date, n.time) == 1 &&
               !earlier_by_3s(oe, n)) {
      // The creation time steps back here: the ring starts at this file.
      oe = n;
      le = prev;
      if (has_last) len = last;
      else len.entry = -1;
      oen.entry = -1;
    }
    if (n.size > 0) {
      if (oen.entry == -1) oen = n;
      last = n, has_last = true;
      if (!has_first) first = n, has_first = true;
    }
    prev = n, has_prev = true;
  }
  void finish() {
    if (row[RING_MARK_LE].entry == -1 && has_prev) row[RING_MARK_LE] = prev;
    if (row[RING_MARK_LEN].entry == -1 && has_last) row[RING_MARK_LEN] = last;
    if (row[RING_MARK_OEN].entry == -1 && has_first) row[RING_MARK_OEN] = first;
  }
};

void file_error_lines(const char *path, const char *name, const char *what) {
  fsck_info("[fsck] Invalid file: (%s, %s)\n", path, name);
  fsck_info("%s", what);
}

void removed(struct super_block *sb, const char *text) {
  fsck_info("%s", text);
  trfs2_volume *vol = vol_of(sb);
  if (vol->fsck.num_files) vol->fsck.num_files--;
}

// The kept files of one folder by name, for the same-name check after its file walk: two
// entries of one name in a folder are damage (a lookup finds only the first).
struct named_file {
  u64 hash;  // of the upper-cased name
  u32 entry, exts, accepted;
  u8 rank;  // 2: chain and size agree and it holds data; 1: they agree (empty); 0: repaired or not
};

struct name_table {
  named_file *rows = nullptr;
  u32 count = 0, cap = 0;
  bool short_of_memory = false;

  name_table() = default;
  name_table(const name_table &) = delete;
  name_table &operator=(const name_table &) = delete;
  ~name_table() { os_vfree(rows); }
  void add(const named_file &f) {
    if (count == cap) {
      const u32 grown = cap ? 2 * cap : 256;
      auto *more = static_cast<named_file *>(os_valloc(size_t{grown} * sizeof(named_file)));
      if (more == nullptr) {
        short_of_memory = true;
        return;
      }
      if (count) std::memcpy(more, rows, size_t{count} * sizeof(named_file));
      os_vfree(rows);
      rows = more;
      cap = grown;
    }
    rows[count++] = f;
  }
};

u64 name_hash(const u16 *u) {
  u64 h = 14695981039346656037ull;
  for (; *u; u++) h = (h ^ nls_upcase(*u)) * 1099511628211ull;
  return h;
}

// The name of the file at slot i as the lookup compares it: its long name, else its 8.3 name.
void file_uni_name(struct super_block *sb, u32 dir, u32 i, u32 exts, u16 *out) {
  out[0] = 0;
  if (exts) {
    ext_entry_get_uni_name(sb, dir, i, out);
    if (out[0] != 0) return;
  }
  trfs_dentry e;
  if (dir_entry_copy(sb, dir, i, &e) == TRFS_OK) {
    const u32 n = nls_convert_dos_name_to_uni_name(out, e.name, e.check & 0x18);
    out[std::min(n, TRFS_MAX_NAME)] = 0;
  }
}

bool same_name(const u16 *a, const u16 *b) {
  for (;; a++, b++) {
    if (nls_upcase(*a) != nls_upcase(*b)) return false;
    if (*a == 0) return true;
  }
}

// Reports the second and further entries of each name; mode 2 keeps the entry whose chain and
// size agree (the first such) and removes the others' entries with the clusters their own
// walk accepted, nothing more. FSCK_ERROR ends the walk (mode 0); *removed counts removals.
int same_names(struct super_block *sb, fld_desc *fld, u32 clu, const char *path, int mode, name_table &t,
               int *result, u32 *removed_count) {
  std::sort(t.rows, t.rows + t.count, [](const named_file &a, const named_file &b) {
    return a.hash != b.hash ? a.hash < b.hash : a.entry < b.entry;
  });
  static u16 a[TRFS_MAX_NAME + 1], b[TRFS_MAX_NAME + 1];
  static char text[NAME_BYTES];
  for (u32 g = 0; g < t.count;) {
    u32 end = g + 1;
    while (end < t.count && t.rows[end].hash == t.rows[g].hash) end++;
    // Within one hash, each not yet settled file against the later ones of its name: the
    // first pass finds the entry to keep, the second takes the others out.
    for (u32 k = g; k + 1 < end; k++) {
      if (t.rows[k].exts == ~0u) continue;
      file_uni_name(sb, clu, t.rows[k].entry, t.rows[k].exts, a);
      u32 keep = k, n = 1;
      for (u32 j = k + 1; j < end; j++) {
        if (t.rows[j].exts == ~0u) continue;
        file_uni_name(sb, clu, t.rows[j].entry, t.rows[j].exts, b);
        if (!same_name(a, b)) continue;
        n++;
        if (t.rows[j].rank > t.rows[keep].rank) keep = j;
      }
      if (n < 2) continue;
      for (u32 j = k; j < end; j++) {
        named_file &f = t.rows[j];
        if (f.exts == ~0u) continue;
        file_uni_name(sb, clu, f.entry, f.exts, b);
        if (j != k && !same_name(a, b)) continue;
        const named_file gone = f;
        f.exts = ~0u;  // settled
        if (j == keep) continue;
        nls_convert_uni_name_to_cstr_name(text, b, __wstrlen(b) + 1);
        file_error_lines(path, text, "[fsck] Same name as another file\n");
        if (mode != FSCK_MODE_REPAIR) {
          if (fsck_fold_error(mode, result)) return FSCK_ERROR;
          continue;
        }
        (void)fsck_remove(sb, fld, clu, gone.entry, gone.exts, gone.accepted);
        removed(sb, "[fsck] 10 Corrected (file removed)\n\n");
        (*removed_count)++;
      }
    }
    g = end;
  }
  return 0;
}

// The ring marks of a recording folder again, from its entries as the repair left them (a
// removal after the file walk took out an entry they may name).
void refeed_ring(struct super_block *sb, seg_desc *seg, u32 clu, fsck_ring_mark *row) {
  for (u32 k = 0; k < 4; k++) row[k].entry = -1;
  ring_feed ring{row};
  (void)walk_files(sb, clu, [&](u32 i, const trfs_dentry &e, name_collector &) -> int {
    if (dentry_get_type(&e) != ENTRY_FILE || !(e.check & DENTRY_MARK) || i > seg->last_ent) return 0;
    fsck_ring_mark n{};
    n.entry = static_cast<s32>(i);
    n.date = le16_load(e.cdate);
    n.time = le16_load(e.ctime);
    n.odd_sec = e.cam >= 100 ? 100 : 0;
    n.camera = dentry_get_cam0(&e);
    n.size = le32_load(e.size);
    n.first_clu = dentry_get_clu0(&e);
    u32 last = FAT_EOC, count = 0;
    if (n.size > 0 && fat_chain_walk(sb, n.first_clu, &last, &count) != TRFS_OK) return 0;
    n.last_clu = last;
    n.wrapped = n.first_clu > n.last_clu ? 1 : 0;
    ring.feed(n);
    return 0;
  });
  ring.finish();
}

}  // namespace

int fsck_check_sys_dir(struct super_block *sb, fld_desc *fld, u32 parent, u32 clu, const char *path,
                       int mode, u8 *found) {
  return structure_walk(sb, walk_kind::sys, fld, parent, clu, path, mode, found).run();
}

int fsck_check_dir1(struct super_block *sb, fld_desc *fld, u32 parent, u32 clu, const char *path,
                    int mode) {
  return structure_walk(sb, walk_kind::dir1, fld, parent, clu, path, mode, nullptr).run();
}

int fsck_check_usr_dir1(struct super_block *sb, fld_desc *root, u32 parent, u32 clu, const char *path,
                        int mode) {
  return structure_walk(sb, walk_kind::usr1, root, parent, clu, path, mode, nullptr).run();
}

// The files of a folder in phase 2, each counted as checked and handed over with its name,
// its long name (or null) and its number of extension entries.
template <typename Visit>
int walk_checked_files(struct super_block *sb, u32 clu, Visit visit) {
  return walk_files(sb, clu, [&](u32 i, const trfs_dentry &e, name_collector &names) -> int {
    if (fsck_stopped()) return TRFS_E_CHECK;
    if (dentry_get_type(&e) != ENTRY_FILE) return 0;
    trfs2_fsck_info[3]++;
    char name[NAME_BYTES];
    const u16 *uni;
    names.name(e, name, &uni);
    return visit(i, e, name, uni, names.count);
  });
}

int fsck_check_dir2(struct super_block *sb, fld_desc *fld, u32 clu, const char *path, int mode) {
  trfs2_volume *vol = vol_of(sb);
  vol->fsck.num_dirs++;
  seg_desc *own_seg = fld->seg;
  seg_desc *usr = &vol->seg[SEG_USR];
  const u32 seg_index = static_cast<u32>(own_seg - vol->seg);
  const bool marks = vol->seg_rebuild && own_seg->seg_type == SEG_TYPE_REC && seg_index < TRFS_MAX_SEG;
  ring_feed ring{marks ? vol->fsck_ring_marks[seg_index] : nullptr};
  int result = FSCK_OK;
  name_table names;
  const int rc = walk_checked_files(sb, clu, [&](u32 i, const trfs_dentry &e, const char *name, const u16 *uni,
                                                u32 exts) -> int {
    char full[FSCK_PATH_MAX];
    join(full, path, name, false);
    seg_desc *seg = own_seg;
    bool relocatable = false, misplaced = false;
    if (!(e.check & DENTRY_MARK)) {
      if (own_seg->rec_type != SEG_NONE) {
        seg = usr, misplaced = true;
      } else if (matches_any(sys_files, full)) {
        relocatable = true;
      } else {
        seg = usr, misplaced = clu == TRFS_SYSTEM_DIR_CLUSTER;
      }
    }
    u32 first = dentry_get_clu0(&e), size = le32_load(e.size), last = 0, accepted = 0;
    u8 cam = dentry_get_cam0(&e);
    const int r = fsck_check_file(sb, fld, seg, clu, i, e.attr, &first, &size, &last, &cam, path,
                                  name, mode, &accepted);
    // Its name for the same-name check: every file that stays in this folder has one there (in
    // modes 0 and 1 also the damaged ones, whose chain and size do not count as agreeing).
    u16 short_name[TRFS_MAX_NAME + 1];
    if (uni == nullptr) {
      const u32 n = nls_convert_dos_name_to_uni_name(short_name, e.name, e.check & 0x18);
      short_name[std::min(n, TRFS_MAX_NAME)] = 0;
    }
    const u64 hash = name_hash(uni ? uni : short_name);
    if (mode != FSCK_MODE_REPAIR && (r != FSCK_OK || misplaced)) names.add({hash, i, exts, accepted, 0});
    if (r == FSCK_ERROR) {
      if (mode != FSCK_MODE_REPAIR) return fsck_fold_error(mode, &result) ? FSCK_ERROR : 0;
      (void)fsck_remove(sb, fld, clu, i, exts, accepted);
      removed(sb, "[fsck] 6 Corrected (file removed)\n\n");
      return 0;
    }
    if (r == FSCK_WRONG_SEG) {
      file_error_lines(path, name, "[fsck] Located in the wrong segment\n");
      if (mode != FSCK_MODE_REPAIR) return fsck_fold_error(mode, &result) ? FSCK_ERROR : 0;
      if (!relocatable) {
        (void)fsck_remove(sb, fld, clu, i, exts, accepted);
        removed(sb, "[fsck] 7 Corrected (file removed)\n\n");
      } else if (fsck_relocate_file(sb, fld, clu, i, path) == FSCK_FATAL) {
        (void)fsck_remove(sb, fld, clu, i, exts, accepted);
        removed(sb, "[fsck] 8 Corrected (file removed)\n\n");
      } else {
        fsck_info("[fsck] Corrected (file relocated)\n\n");
      }
      return 0;
    }
    if (misplaced) {
      file_error_lines(path, name, "[fsck] Located in the wrong directory\n");
      if (mode != FSCK_MODE_REPAIR) return fsck_fold_error(mode, &result) ? FSCK_ERROR : 0;
      if (fsck_move_file(sb, fld, clu, i, exts, uni) == FSCK_FATAL) {
        (void)fsck_remove(sb, fld, clu, i, exts, accepted);
        removed(sb, "[fsck] 9 Corrected (file removed)\n\n");
      } else {
        fsck_info("[fsck] 2 Corrected (file moved to %s)\n\n", "/");
      }
      return 0;
    }
    // It stays in this folder.
    const bool agree = r == FSCK_OK && size == le32_load(e.size) && first == dentry_get_clu0(&e);
    if (mode == FSCK_MODE_REPAIR || r == FSCK_OK)
      names.add({hash, i, exts, accepted, static_cast<u8>(agree ? (size > 0 ? 2 : 1) : 0)});
    if (marks && seg == own_seg && static_cast<s32>(i) <= static_cast<s32>(own_seg->last_ent)) {
      fsck_ring_mark n{};
      n.entry = static_cast<s32>(i);
      n.date = le16_load(e.cdate);
      n.time = le16_load(e.ctime);
      n.odd_sec = e.cam >= 100 ? 100 : 0;
      n.camera = cam;
      n.first_clu = first;
      n.last_clu = last;
      n.wrapped = first > last ? 1 : 0;
      n.size = size;
      ring.feed(n);
    }
    return 0;
  });
  if (rc == TRFS_E_CHECK) return rc;
  if (marks) ring.finish();
  if (rc != 0) return rc;
  if (names.short_of_memory) {
    fsck_err("[fsck] chk_bitmap malloc failed\n");
    return TRFS_E_CHECK;
  }
  u32 dropped = 0;
  if (same_names(sb, fld, clu, path, mode, names, &result, &dropped) != 0) return FSCK_ERROR;
  if (dropped && marks) refeed_ring(sb, own_seg, clu, vol->fsck_ring_marks[seg_index]);
  return result;
}

int fsck_check_usr_dir2(struct super_block *sb, fld_desc *root, u32 parent, u32 clu, const char *path,
                        int mode) {
  (void)parent;
  trfs2_volume *vol = vol_of(sb);
  vol->fsck.num_dirs++;
  seg_desc *usr = &vol->seg[SEG_USR];
  bool unallowed = false;
  for (const char *p : UNALLOWED_DIRS) unallowed = unallowed || pattern_match2(p, path);
  int result = FSCK_OK;
  const int rc = walk_checked_files(sb, clu, [&](u32 i, const trfs_dentry &e, const char *name, const u16 *uni,
                                                u32 exts) -> int {
    if (unallowed) {
      file_error_lines(path, name, "[fsck] Located in the unallowed directory\n");
      if (mode != FSCK_MODE_REPAIR) return fsck_fold_error(mode, &result) ? FSCK_ERROR : 0;
      (void)fsck_remove(sb, root, clu, i, exts, 0);
      removed(sb, "[fsck] 5 Corrected (file removed)\n\n");
      return 0;
    }
    u32 first = dentry_get_clu0(&e), size = le32_load(e.size), last = 0, accepted = 0;
    const int r = fsck_check_file(sb, root, usr, clu, i, 0, &first, &size, &last, nullptr, path, name,
                                  mode, &accepted);
    if (r == FSCK_ERROR) {
      if (mode != FSCK_MODE_REPAIR) return fsck_fold_error(mode, &result) ? FSCK_ERROR : 0;
      (void)fsck_remove(sb, root, clu, i, exts, accepted);
      removed(sb, "[fsck] 2 Corrected (file removed)\n\n");
      return 0;
    }
    if (r == FSCK_WRONG_SEG) {
      file_error_lines(path, name, "[fsck] Located in the wrong segment\n");
      if (mode != FSCK_MODE_REPAIR) return fsck_fold_error(mode, &result) ? FSCK_ERROR : 0;
      (void)fsck_remove(sb, root, clu, i, exts, accepted);
      removed(sb, "[fsck] 3 Corrected (file removed)\n\n");
      return 0;
    }
    file_error_lines(path, name, "[fsck] Located in the unallowed directory\n");
    if (mode != FSCK_MODE_REPAIR) return fsck_fold_error(mode, &result) ? FSCK_ERROR : 0;
    if (fsck_move_file(sb, root, clu, i, exts, uni) == FSCK_FATAL) {
      (void)fsck_remove(sb, root, clu, i, exts, accepted);
      removed(sb, "[fsck] 4 Corrected (file removed)\n\n");
    } else {
      fsck_info("[fsck] 1 Corrected (file moved to %s)\n\n", "/");
    }
    return 0;
  });
  if (rc != 0) return rc;
  fsck_info("[fsck] Invalid dir: (%s)\n", path);
  fsck_info("[fsck] User-created directory not allowed\n");
  // In mode 2 the frame takes the emptied folder apart once phase 2 is over, its own
  // user-created sub-folders first.
  return mode == FSCK_MODE_REPAIR ? result : FSCK_ERROR;
}

void fsck_remove_usr_dir(struct super_block *sb, const chk_dir_node *n, u32 count) {
  trfs2_volume *vol = vol_of(sb);
  if (n->owner != nullptr) {
    // Only while the slot still holds the folder's entry (no repair writes into used slots).
    trfs_dentry e;
    dir_cursor cur(sb, n->parent_clu);
    if (cur.read(n->entry, &e) && dentry_get_type(&e) == ENTRY_DIR && dentry_get_clu0(&e) == n->clu)
      (void)fsck_delete_entries(sb, n->owner, n->parent_clu, n->entry, n->exts + 1);
  }
  // Phase 1 accepted the folder's chain (and cut what was not its own).
  if (count && !vol->vol_error && chk_bitmap_test(sb, n->clu)) (void)fsck_free_clu_chain(sb, n->clu, count);
}

int fsck_check_fwi_file(struct super_block *sb, fld_desc *fld, u32 clu, u8 *found) {
  trfs2_volume *vol = vol_of(sb);
  const int rc = walk_files(sb, clu, [&](u32 i, const trfs_dentry &e, name_collector &names) -> int {
    if (fsck_stopped()) return TRFS_E_CHECK;
    if (dentry_get_type(&e) != ENTRY_FILE || (e.check & DENTRY_MARK)) return 0;
    char name[NAME_BYTES];
    const u16 *uni;
    names.name(e, name, &uni);
    char full[FSCK_PATH_MAX];
    join(full, "/", name, false);
    if (matches_any(fwi_files, full)) {
      (void)fsck_remove(sb, fld, clu, i, names.count, FSCK_ALL_CLUS);
      *found = 1;
    }
    return 0;
  });
  return rc != 0 || vol->vol_error ? TRFS_E_CHECK : TRFS_OK;
}

}  // namespace TRFS_NS

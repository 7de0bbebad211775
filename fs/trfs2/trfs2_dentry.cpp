// Directory entries: fields, types, time stamps, the entry checksums, long-name extension
// entries, and the search of a folder by name.
#include <algorithm>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

// ==== fields ====================================================================================

u32 dentry_get_clu0(const trfs_dentry *e) {
  return static_cast<u32>(le16_load(e->clu_hi)) << 16 | le16_load(e->clu_lo);
}

void dentry_set_clu0(trfs_dentry *e, u32 clu) {
  le16_store(e->clu_hi, static_cast<u16>(clu >> 16));
  le16_store(e->clu_lo, static_cast<u16>(clu));
}

// The stored byte is the camera number plus 100 when the creation second was odd, so 101 reads
// back as 1 and 100 as 0. This works only for camera numbers up to 99.
u8 dentry_get_cam0(const trfs_dentry *e) { return e->cam > 99 ? e->cam - 100 : e->cam; }

// Adds to what is there, so it must run once, after dentry_set_time with which 0 has reset the
// byte to 0 or 100. A second call would add the number twice.
void dentry_set_cam0(trfs_dentry *e, u8 cam) { e->cam = static_cast<u8>(e->cam + cam); }

// The order of the tests matters: the first name byte wins over any attribute, and the extension
// attribute must be tested before the label bit it contains. An entry with both the label and
// directory bits counts as a file.
u8 dentry_get_type(const trfs_dentry *e) {
  if (e->name[0] == 0x00) return ENTRY_UNUSED;
  if (e->name[0] == 0xE5) return ENTRY_DELETED;
  if (e->attr == ATTR_EXT) return ENTRY_EXT;
  if ((e->attr & (ATTR_LABEL | ATTR_DIR)) == ATTR_LABEL) return ENTRY_LABEL;
  if ((e->attr & (ATTR_LABEL | ATTR_DIR)) == ATTR_DIR) return ENTRY_DIR;
  return ENTRY_FILE;
}

trfs_dentry *dentry_set_type(trfs_dentry *e, u8 type) {
  switch (type) {
    case ENTRY_UNUSED: e->name[0] = 0x00; break;
    case ENTRY_DELETED: e->name[0] = 0xE5; break;
    case ENTRY_EXT: e->attr = ATTR_EXT; break;
    case ENTRY_LABEL: e->attr = ATTR_LABEL; break;
    case ENTRY_DIR: e->attr = ATTR_DIR; break;
    default: e->attr = ATTR_ARCHIVE; break;
  }
  return e;
}

namespace {

// Seconds are kept in steps of two: 49 is stored as 24, and the lost odd second goes into cam at
// creation.
u16 fat_time(const trfs_tm *tm) { return static_cast<u16>(tm->hour << 11 | tm->min << 5 | tm->sec / 2); }
u16 fat_date(const trfs_tm *tm) { return static_cast<u16>(tm->year << 9 | tm->mon << 5 | tm->day); }

}  // namespace

// which 0 (creation) sets all the stamps, 1 only the write stamp, 2 the write stamp and the access
// date; other values change nothing.
trfs_dentry *dentry_set_time(trfs_dentry *e, int which, const trfs_tm *tm) {
  const u16 t = fat_time(tm), d = fat_date(tm);
  if (which == 0) {
    le16_store(e->ctime, t);
    le16_store(e->cdate, d);
    // This overwrites the camera number too, which has to be added again afterwards.
    e->cam = (tm->sec & 1) ? 100 : 0;
  }
  if (which == 0 || which == 2) le16_store(e->adate, d);
  if (which >= 0 && which <= 2) {
    le16_store(e->wtime, t);
    le16_store(e->wdate, d);
  }
  return e;
}

void dentry_init(trfs_dentry *e, u8 type, const trfs_tm *tm, u32 clu, u8 cam, const u8 dos_name[11],
                 u8 lcase) {
  dentry_set_type(e, type);
  dentry_set_time(e, 0, tm);
  dentry_set_clu0(e, clu);
  dentry_set_cam0(e, cam);
  le32_store(e->size, 0);
  std::memcpy(e->name, dos_name, 11);
  // The case and marker bits must be in place before the checksum is computed, because
  // dentry_calc_checksum carries over the bits of check outside 0x66. Name, attribute, cluster and
  // size must also be final by then.
  e->check = static_cast<u8>(lcase | DENTRY_MARK);
  e->check = dentry_calc_checksum(e, type);
}

// ==== checksums =================================================================================

u8 dentry_calc_check_nibble(const trfs_dentry *e) {
  const u8 *b = reinterpret_cast<const u8 *>(e);
  u32 s = 0;
  // Rotates the low four bits right by one and drops any carry from the last addition. From s = 0,
  // byte 0x21 gives 2, then rot(2) + 1 = 2.
  auto rot = [](u32 x) { return ((x & 15) >> 1 | (x & 1) << 3); };
  auto add = [&](u8 byte) {
    s = rot(s) + (byte >> 4);
    s = rot(s) + (byte & 15);
  };
  // The three ranges cover name and attribute, the high cluster half, then the low cluster half
  // and size. Check, camera and time bytes are left out, so changing those needs no new checksum.
  for (int k = 0; k < 12; k++) add(b[k]);
  for (int k = 20; k < 22; k++) add(b[k]);
  for (int k = 26; k < 32; k++) add(b[k]);
  const u32 v = s & 15;
  return static_cast<u8>(v == 0 ? 15 : v);
}

namespace {

u8 deleted_checksum(const trfs_dentry *e) {
  const u8 *b = reinterpret_cast<const u8 *>(e);
  u8 c = 0;
  for (int k = 0; k < 32; k++) {
    // Byte 12 is the check byte itself, which cannot be part of its own sum.
    if (k == 12) continue;
    c = static_cast<u8>(((c >> 1) | (c << 7)) + b[k]);
  }
  return c == 0 ? 0xFF : c;
}

}  // namespace

u8 dentry_calc_checksum(const trfs_dentry *e, u8 type) {
  if (type == ENTRY_UNUSED || type == ENTRY_EXT) return 0;
  if (type == ENTRY_DELETED) return deleted_checksum(e);
  const u8 v = dentry_calc_check_nibble(e);
  // The nibble is split around the case bits: its low two bits go to bits 1 and 2, its high two to
  // bits 5 and 6. For v = 13 that is 0x02 | 0x60 = 0x62.
  return static_cast<u8>((e->check & ~0x66) | ((v & 3) << 1) | ((v >> 2) << 5));
}

u8 dentry_get_checksum(const trfs_dentry *e, u8 type) {
  if (type == ENTRY_UNUSED || type == ENTRY_EXT) return 0xFF;
  if (type == ENTRY_DELETED) return e->check;
  // Only the checksum bits are returned, while dentry_calc_checksum returns the whole byte; mask
  // that with 0x66 before comparing the two.
  return e->check & 0x66;
}

u8 dos_name_calc_checksum(const u8 dos_name[11]) {
  u8 sum = 0;
  for (int k = 0; k < 11; k++) sum = static_cast<u8>(((sum & 1) << 7) + (sum >> 1) + dos_name[k]);
  return sum;
}

// ==== extension entries =========================================================================

namespace {

constexpr u32 EXT_UNITS = 13;
constexpr u8 EXT_LAST = 0x40;
// 19 full entries hold 247 units and the twentieth adds 8.
constexpr u32 EXT_MAX_ORDINAL = 20;  // 255 units

// Byte position of unit k (0..12) of an extension entry.
u32 ext_unit_offset(u32 k) {
  // The units lie in three runs, at bytes 1, 14 and 28, around the attribute, checksum and cluster
  // fields. Unit 5 is at 14, unit 12 at 30.
  if (k < 5) return 1 + 2 * k;
  if (k < 11) return 14 + 2 * (k - 5);
  return 28 + 2 * (k - 11);
}

}  // namespace

void dentry_init_ext(trfs_dentry *e, u8 ordinal, u8 checksum, const u16 *units) {
  u8 *b = reinterpret_cast<u8 *>(e);
  std::memset(b, 0, DENTRY_SIZE);
  b[0] = ordinal;
  b[11] = ATTR_EXT;
  b[13] = checksum;
  // The last entry holds the units up to the terminator and 0xFFFF after it; the others
  // hold 13 units as they are.
  bool ended = false;
  for (u32 k = 0; k < EXT_UNITS; k++) {
    // Once the terminator is seen, units is not read any further, so the last part may be shorter
    // than 13 units. Other parts need all 13 readable.
    u16 unit = ended ? 0xFFFF : units[k];
    if (ordinal > EXT_LAST && !ended && unit == 0) ended = true;
    le16_store(b + ext_unit_offset(k), unit);
  }
}

// out needs room for 14 units, as a full part gets a terminator after its 13.
u32 dentry_extract_uni_name(const trfs_dentry *e, u16 *out) {
  const u8 *b = reinterpret_cast<const u8 *>(e);
  const u32 ordinal = b[0] > EXT_LAST ? b[0] - EXT_LAST : b[0];
  out[0] = 0;
  if (ordinal > EXT_MAX_ORDINAL) return 0;
  const u32 slots = ordinal == EXT_MAX_ORDINAL ? 8 : EXT_UNITS;
  u32 n = 0;
  for (; n < slots; n++) {
    const u16 unit = le16_load(b + ext_unit_offset(n));
    out[n] = unit;
    if (unit == 0) return n;
  }
  out[n] = 0;
  return n;
}

// Appends to the name already in out, so the caller sets out[0] to 0 for a fresh one and provides
// TRFS_MAX_NAME + 1 units. Extension entries lie below the short entry at index, first part
// nearest, hence the walk downwards.
void ext_entry_get_uni_name(struct super_block *sb, u32 d, u32 index, u16 *out) {
  u32 len = 0;
  while (out[len] != 0 && len < TRFS_MAX_NAME) len++;
  for (u32 i = index; i-- > 0 && len < TRFS_MAX_NAME;) {
    u32 block;
    const trfs_dentry *e = dir_get_entry(sb, d, i, &block);
    if (e == nullptr) break;
    if (dentry_get_type(e) != ENTRY_EXT) {
      dir_cache_release_blk(sb, block);
      break;
    }
    u16 units[EXT_UNITS + 1];
    const u32 n = dentry_extract_uni_name(e, units);
    // e points into the cached block, so the flag is read before the block is released.
    const bool last = e->name[0] > EXT_LAST;
    dir_cache_release_blk(sb, block);
    // A damaged run may be longer than any name: what does not fit is dropped.
    const u32 take = std::min(n, TRFS_MAX_NAME - len);
    std::memcpy(out + len, units, take * sizeof(u16));
    len += take;
    out[len] = 0;
    if (last) break;
  }
}

// ==== search by name ============================================================================

namespace {

// Long-name collector of a search: an extension entry's units go to (ordinal - 1) x 13.
// An ordinal whose units would not fit the buffer (a damaged or foreign directory) makes
// the run unmatchable by its long name instead of writing past the buffer.
struct name_collector {
  u32 cap;  // units the search keeps
  bool spoiled = false;
  u16 buf[TRFS_MAX_NAME + 4];

  explicit name_collector(u32 units) : cap(units) { empty(); }
  void empty() {
    // The zeros also end a name whose last part is full and brings no terminator.
    std::memset(buf, 0, sizeof buf);
    spoiled = false;
  }
  void add(const trfs_dentry *e) {
    const u32 ordinal = e->name[0] > EXT_LAST ? e->name[0] - EXT_LAST : e->name[0];
    u16 units[EXT_UNITS + 1];
    const u32 n = dentry_extract_uni_name(e, units);
    // Ordinal 0 is ruled out first, as ordinal - 1 would wrap. With cap 58, ordinal 5 starts at
    // unit 52, so 5 units and a terminator just fit.
    if (ordinal == 0 || ordinal > EXT_MAX_ORDINAL || (ordinal - 1) * EXT_UNITS + n + 1 > cap) {
      spoiled = true;
      return;
    }
    // A part that ends the name brings its terminator; a full part leaves the next one's
    // first unit alone.
    const u32 copy = n < EXT_UNITS ? n + 1 : n;
    std::memcpy(buf + (ordinal - 1) * EXT_UNITS, units, copy * sizeof(u16));
  }
  bool matches(const trfs_file_name *name) const {
    return !spoiled && buf[0] != 0 && nls_compare_uni_name(buf, name->uni_name) == 0;
  }
};

constexpr u32 REC_NAME_BUF = 58;
constexpr u32 USR_NAME_BUF = 258;

// Returns the index of the short entry, -2 if nothing matches, or -1 for the dot names in the
// root.
s32 search(struct super_block *sb, u32 d, u32 contiguous, u32 buf_units,
           const trfs_file_name *name, u8 want) {
  if (d == FIRST_CLUSTER && (name->dot_kind == DOT_KIND_DOT || name->dot_kind == DOT_KIND_DOTDOT))
    return -1;
  name_collector lfn(buf_units);
  s32 found = -2;
  dir_walk(sb, d, contiguous, [&](const trfs_dentry *e, u32 index) {
    const u8 type = dentry_get_type(e);
    if (type == ENTRY_UNUSED) return false;
    if (type == ENTRY_EXT) {
      lfn.add(e);
      return true;
    }
    if (type != ENTRY_FILE && type != ENTRY_DIR) return true;
    if ((want == WANT_ANY || want == type) &&
        (lfn.matches(name) ||
         (name->lossy <= 1 && nls_compare_dos_name(name->dos_name, e->name) == 0))) {
      found = static_cast<s32>(index);
      return false;
    }
    // Parts collected for this entry must not be matched against the next one.
    lfn.empty();
    return true;
  });
  return found;
}

}  // namespace

s32 dir_find_entry_with_name_for_rec_seg(struct super_block *sb, const seg_desc *seg,
                                         const trfs_file_name *name, u8 want) {
  const u32 clusters = seg->fld ? seg->fld->num_dir_clus : 0;
  // A count of 0 must not reach search, where it stands for a directory without a known contiguous
  // run.
  if (clusters == 0) return -2;
  return search(sb, seg->dir_clu, clusters, REC_NAME_BUF, name, want);
}

s32 dir_find_entry_with_name_for_usr_seg(struct super_block *sb, u32 d, const trfs_file_name *name,
                                         u8 want) {
  return search(sb, d, 0, USR_NAME_BUF, name, want);
}

}  // namespace TRFS_NS

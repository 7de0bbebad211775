// Segments and system files: reads the eight system files at mount into the recording-type,
// segment and folder tables, and derives the write unit and the per-channel pre-allocation
// sizes from them. What comes off the card is validated here, once, before any of it is
// printed or used: counts against the tables, indexes against what they point at, lengths
// against their fields, clusters against the volume.
#include <algorithm>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

u8 files_in_camcorder;
u8 combined_mode;
u8 fl_pre_alloc;
char fwi_files[SEG_MAX_NAMES][256];
char sys_files[SEG_MAX_NAMES][256];
u32 write_unit_bits;
u32 write_unit_size;

// ==== checksums =================================================================================

namespace {

// In unsigned 32 bits: promoted to int, a rotated 0xFFFF plus a halfword overflows.
u16 sum_add(u16 s, u16 h) {
  const u32 r = (u32{s} >> 1) | (u32{s} << 15);
  return static_cast<u16>(r + h);
}
u16 half(const void *record, u32 index) {
  return le16_load(static_cast<const u8 *>(record) + 2 * index);
}
u16 sum_finish(u16 s) { return s == 0 ? 0xFFFF : s; }

}  // namespace

u16 calc_seg_checksum(const void *record) {
  u16 s = half(record, 0);
  for (u32 i = 2; i < 16; i++) s = sum_add(s, half(record, i));
  return sum_finish(s);
}

u16 calc_rec_checksum(const void *record) {
  const u32 n = static_cast<const u8 *>(record)[1];
  u16 s = half(record, 0);
  for (u32 i = 2; i < 8; i++) s = sum_add(s, half(record, i));
  for (u32 i = 0; i < n; i++) s = sum_add(s, half(record, 8 + i));
  for (u32 i = 0; i < n; i++) s = sum_add(s, half(record, 20 + i));
  return sum_finish(s);
}

u16 calc_fld_checksum(const void *record) {
  const u32 n = static_cast<const u8 *>(record)[1];
  u16 s = half(record, 0);
  for (u32 i = 2; i < 8; i++) s = sum_add(s, half(record, i));
  for (u32 i = 0; i < n; i++) s = sum_add(s, half(record, 8 + i));
  return sum_finish(s);
}

u16 calc_erl_checksum(const void *record, u32 len) {
  u16 s = half(record, 0);
  for (u32 i = 0; i < (len + 1) / 2; i++) s = sum_add(s, half(record, 2 + i));
  return sum_finish(s);
}


// ==== finding a system file =====================================================================

namespace {

constexpr const char *SYS_DUMP_NAME = "filesystem_dump.log";

// Where a file of the folder "system" starts.
struct sys_file {
  u32 first_clu;
  u32 size;
};

// Finds a file of the folder "system" by name (8.3 or long). 0 found; 12 not there; 1 read
// failure or broken chain (latch set).
int sysdir_find(struct super_block *sb, trfs2_volume *vol, const char *name, sys_file *out) {
  trfs_file_name fn;
  char text[64];
  std::strncpy(text, name, sizeof text - 1);
  text[sizeof text - 1] = 0;
  if (nls_convert_cstr_name_to_file_name(&fn, text) != TRFS_OK) return TRFS_E_NAME;
  const s32 index = dir_find_entry_with_name_for_usr_seg(sb, TRFS_SYSTEM_DIR_CLUSTER, &fn, ENTRY_FILE);
  if (vol->vol_error) return TRFS_E_IO;
  if (index < 0) return TRFS_E_NOT_FOUND;
  u32 block;
  const trfs_dentry *e = dir_get_entry(sb, TRFS_SYSTEM_DIR_CLUSTER, static_cast<u32>(index), &block);
  if (!e) return TRFS_E_IO;
  out->first_clu = dentry_get_clu0(e);
  out->size = le32_load(reinterpret_cast<const u8 *>(e) + 28);
  dir_cache_release_blk(sb, block);
  return TRFS_OK;
}

// A system file read whole into memory; the buffer is owned here and freed on every path.
struct sys_buf {
  u8 *data = nullptr;
  u32 size = 0;
  ~sys_buf() { os_free(data); }
};

// Finds a system file and reads `bytes` of it block by block from its first cluster (a
// system file is one contiguous run; the FAT is not followed). 0, 12, 1, or 9 when the run
// would leave the volume.
int sys_read(struct super_block *sb, trfs2_volume *vol, const char *name, u32 bytes, sys_buf *out) {
  sys_file f;
  int rc = sysdir_find(sb, vol, name, &f);
  if (rc != TRFS_OK) {
    if (rc == TRFS_E_NOT_FOUND)
      trfs_msg(TRFS_SRC_SEG, TRFS_MSG_ERR, "%s : %s not found\n", "seg_init", name);
    return rc;
  }
  const u32 blocks = ((bytes - 1) >> SECTOR_BITS) + 1;
  const u32 clusters = ((blocks - 1) >> vol->clu_blk_bits) + 1;
  if (f.first_clu < FIRST_CLUSTER || f.first_clu >= vol->num_clusters ||
      vol->num_clusters - f.first_clu < clusters) {
    trfs_msg(TRFS_SRC_SEG, TRFS_MSG_ERR, "%s : %s first_clu=%u (num_clusters=%u)\n", "seg_init",
             name, f.first_clu, vol->num_clusters);
    return TRFS_E_CHECKSUM;
  }
  out->size = blocks << SECTOR_BITS;
  out->data = static_cast<u8 *>(os_alloc(out->size));
  if (!out->data) return TRFS_E_NOMEM;
  const u32 first = clu_to_block(vol, f.first_clu);
  for (u32 b = 0; b < blocks; b++)
    if (sector_read(sb, first + b, out->data + (b << SECTOR_BITS)) != TRFS_OK) return TRFS_E_IO;
  return TRFS_OK;
}

// Reports a record field that does not fit and answers 9.
int bad_field(const char *file, u32 index, const char *field, u32 value, u32 limit) {
  trfs_msg(TRFS_SRC_SEG, TRFS_MSG_ERR, "%s : %s record %u: %s=%u (expected %u)\n", "seg_init",
           file, index, field, value, limit);
  return TRFS_E_CHECKSUM;
}

int bad_checksum(const char *file, u32 index, u32 stored, u32 computed) {
  trfs_msg(TRFS_SRC_SEG, TRFS_MSG_ERR, "%s : %s record %u: checksum=0x%04x (computed 0x%04x)\n",
           "seg_init", file, index, stored, computed);
  return TRFS_E_CHECKSUM;
}

void copy_units(u16 *dst, const u8 *src, u32 n) {
  for (u32 i = 0; i < n; i++) dst[i] = le16_load(src + 2 * i);
  dst[n] = 0;
}

// ==== the files, one reader each ===============================================================

constexpr const char *CFG = "$VXC_CFG.FL$";
constexpr const char *REC = "$VXC_REC.FL$";
constexpr const char *SEG = "$VXC_SEG.FL$";
constexpr const char *FLD = "$VXC_FLD.FL$";
constexpr const char *FWI = "$VXC_FWI.FL$";
constexpr const char *SYS = "$VXC_SYS.FL$";
constexpr const char *ERL = "$VXC_ERL.FL$";
constexpr const char *LOG = "$VXC_LOG.FL$";

int read_cfg(struct super_block *sb, trfs2_volume *vol) {
  sys_buf buf;
  int rc = sys_read(sb, vol, CFG, sizeof(cfg_record), &buf);
  if (rc != TRFS_OK) return rc;
  const auto *r = reinterpret_cast<const cfg_record *>(buf.data);
  const u16 sum = calc_cfg_checksum(r);
  if (le16_load(r->checksum) != sum) return bad_checksum(CFG, 0, le16_load(r->checksum), sum);
  char expected[27] = {};
  std::strncpy(expected, TRFS_FORMAT_VERSION, sizeof expected);
  if (std::memcmp(r->format_version, expected, sizeof expected) != 0) {
    char card[28] = {};
    std::memcpy(card, r->format_version, 27);
    trfs_msg(TRFS_SRC_SEG, TRFS_MSG_ERR, "Format Versions mismatch: TRFS=%s CARD=%s\n",
             TRFS_FORMAT_VERSION, card);
    return TRFS_E_NOT_VOLUME;
  }
  if (r->combined_mode > 1) {
    trfs_msg(TRFS_SRC_SEG, TRFS_MSG_ERR, "%s : %s combined_mode=%u\n", "seg_init", CFG,
             r->combined_mode);
    return TRFS_E_NOT_VOLUME;
  }
  files_in_camcorder = r->files_in_camcorder;
  combined_mode = r->combined_mode;
  fl_pre_alloc = 1;
  trfs2_pre_alloc_enable = 1;
  return TRFS_OK;
}

// Longest name a recording file can have gives the most entries one file may take: 255
// units in extension entries of 13, plus the 8.3 entry.
constexpr u32 SEG_MAX_ENTS_PER_FILE = (255 + 12) / 13 + 1;

int read_rec(struct super_block *sb, trfs2_volume *vol, u32 *largest) {
  sys_buf buf;
  int rc = sys_read(sb, vol, REC, SEG_REC_FILE_SIZE, &buf);
  if (rc != TRFS_OK) return rc;
  trfs2_volume &t = *vol;
  const u32 count = buf.data[0];
  if (count == 0 || count > SEG_MAX_RECS) return bad_field(REC, 0, "count", count, SEG_MAX_RECS);
  *largest = 0;
  for (u32 k = 0; k < count; k++) {
    const auto *r = reinterpret_cast<const rec_record *>(buf.data + 64 * (k + 1));
    // The name length bounds the checksum's reach: test it first.
    if (r->n > SEG_SUFFIX_MAX) return bad_field(REC, k, "n", r->n, SEG_SUFFIX_MAX);
    const u16 sum = calc_rec_checksum(r);
    if (le16_load(r->checksum) != sum) return bad_checksum(REC, k, le16_load(r->checksum), sum);
    // Record k stands for type k / 6, slot k % 6: the groups are looked up by position.
    if (r->id != k) return bad_field(REC, k, "id", r->id, k);
    if (r->rec_type != k / SEG_CH_SLOTS)
      return bad_field(REC, k, "rec_type", r->rec_type, k / SEG_CH_SLOTS);
    if (r->chan_slot != k % SEG_CH_SLOTS)
      return bad_field(REC, k, "chan_slot", r->chan_slot, k % SEG_CH_SLOTS);
    const u32 epf = le32_load(r->ents_per_file);
    const u32 clus = le32_load(r->file_clus);
    // A used slot that takes no entries would never move the ring.
    if (clus != 0 && (epf == 0 || epf > SEG_MAX_ENTS_PER_FILE))
      return bad_field(REC, k, "ents_per_file", epf, SEG_MAX_ENTS_PER_FILE);
    if (clus >= vol->num_clusters) return bad_field(REC, k, "file_clus", clus, vol->num_clusters);
    rec_desc &d = t.rec[k];
    d = {};
    d.id = r->id;
    d.rec_type = r->rec_type;
    d.chan_slot = r->chan_slot;
    d.ents_per_file = epf;
    d.file_clus = clus;
    d.newest_ent = -1;
    copy_units(d.suffix, r->suffix, r->n);
    copy_units(d.tmp_suffix, r->tmp_suffix, r->n);
    *largest = std::max(*largest, clus);
  }
  t.num_recs = count;
  return TRFS_OK;
}

// Field checks of one segment record against its position and the volume.
int check_seg(const trfs2_volume *vol, u32 k, const seg_record *r) {
  const u8 want_type = k == SEG_DIR ? SEG_TYPE_DIR : k < SEG_FIRST_REC ? SEG_TYPE_USER : SEG_TYPE_REC;
  if (r->id != k) return bad_field(SEG, k, "id", r->id, k);
  if (r->seg_type != want_type) return bad_field(SEG, k, "seg_type", r->seg_type, want_type);
  if (r->percent > 100) return bad_field(SEG, k, "percent", r->percent, 100);
  if (r->fld_id != SEG_NONE && r->fld_id >= SEG_MAX_FLDS)
    return bad_field(SEG, k, "fld_id", r->fld_id, SEG_MAX_FLDS);
  const u32 first = le32_load(r->first_clu), last = le32_load(r->last_clu);
  if (last >= first && (first < FIRST_CLUSTER || last >= vol->num_clusters))
    return bad_field(SEG, k, "last_clu", last, vol->num_clusters - 1);
  if (want_type != SEG_TYPE_REC) {
    const u8 want_rec = k == SEG_MYF ? REC_TYPE_USER_FOLDER : SEG_NONE;
    if (k != SEG_DIR && r->rec_type != want_rec)
      return bad_field(SEG, k, "rec_type", r->rec_type, want_rec);
    return TRFS_OK;
  }
  if (r->rec_type >= SEG_REC_TYPES) return bad_field(SEG, k, "rec_type", r->rec_type, SEG_REC_TYPES - 1);
  if (r->fld_id == SEG_NONE) return bad_field(SEG, k, "fld_id", r->fld_id, SEG_MAX_FLDS - 1);
  const u32 dir = le32_load(r->dir_clu);
  if (dir < FIRST_CLUSTER || dir >= vol->num_clusters)
    return bad_field(SEG, k, "dir_clu", dir, vol->num_clusters - 1);
  const u32 first_ent = le32_load(r->first_ent), last_ent = le32_load(r->last_ent);
  // Entry positions are signed in the ring state; keep them far from the sign bit.
  if (last_ent >= (1u << 24) || first_ent > last_ent)
    return bad_field(SEG, k, "last_ent", last_ent, first_ent);
  return TRFS_OK;
}

int read_seg(struct super_block *sb, trfs2_volume *vol) {
  sys_buf buf;
  int rc = sys_read(sb, vol, SEG, SEG_SEG_FILE_SIZE, &buf);
  if (rc != TRFS_OK) return rc;
  trfs2_volume &t = *vol;
  const u32 count = buf.data[0];
  if (count < SEG_FIRST_REC || count > SEG_MAX_SEGS)
    return bad_field(SEG, 0, "count", count, SEG_MAX_SEGS);
  for (u32 k = 0; k < count; k++) {
    const auto *r = reinterpret_cast<const seg_record *>(buf.data + 32 * (k + 1));
    const u16 sum = calc_seg_checksum(r);
    if (le16_load(r->checksum) != sum) return bad_checksum(SEG, k, le16_load(r->checksum), sum);
    if ((rc = check_seg(vol, k, r)) != TRFS_OK) return rc;
    seg_desc &s = t.seg[k];
    std::memset(&s, 0, sizeof s);
    s.id = r->id;
    s.seg_type = r->seg_type;
    s.rec_type = r->rec_type;
    s.percent = r->percent;
    // The folder pointer is set once the folder table is read; keep its index until then.
    s.fld = r->fld_id == SEG_NONE ? nullptr : &t.fld[r->fld_id];
    s.dir_clu = le32_load(r->dir_clu);
    s.first_ent = le32_load(r->first_ent);
    s.last_ent = le32_load(r->last_ent);
    s.first_clu = le32_load(r->first_clu);
    s.last_clu = le32_load(r->last_clu);
    s.num_ents = s.seg_type == SEG_TYPE_REC ? s.last_ent - s.first_ent + 1 : 0;
    s.num_clus = s.last_clu < s.first_clu ? 0 : s.last_clu - s.first_clu + 1;
  }
  t.num_seg = count;
  return TRFS_OK;
}

int check_fld(const trfs2_volume *vol, u32 k, const fld_record *r) {
  const trfs2_volume &t = *vol;
  if (r->id != k) return bad_field(FLD, k, "id", r->id, k);
  if (r->fld_type != FLD_TYPE_PLAIN && r->fld_type != FLD_TYPE_REC)
    return bad_field(FLD, k, "fld_type", r->fld_type, FLD_TYPE_REC);
  if (r->seg_id != SEG_NONE && r->seg_id >= t.num_seg)
    return bad_field(FLD, k, "seg_id", r->seg_id, t.num_seg - 1);
  for (u32 g = 0; g < 2; g++) {
    const u8 v = r->rec_group[g];
    if (v != SEG_NONE && (v % SEG_CH_SLOTS != 0 || v >= t.num_recs))
      return bad_field(FLD, k, "rec_group", v, t.num_recs);
  }
  const u32 dir = le32_load(r->dir_clu);
  if (dir < FIRST_CLUSTER || dir >= vol->num_clusters)
    return bad_field(FLD, k, "dir_clu", dir, vol->num_clusters - 1);
  if (r->fld_type == FLD_TYPE_REC) {
    if (r->seg_id == SEG_NONE || t.seg[r->seg_id].seg_type != SEG_TYPE_REC)
      return bad_field(FLD, k, "seg_id", r->seg_id, SEG_FIRST_REC);
    if (r->rec_group[0] == SEG_NONE) return bad_field(FLD, k, "rec_group", SEG_NONE, 0);
  }
  return TRFS_OK;
}

int read_fld(struct super_block *sb, trfs2_volume *vol) {
  sys_buf buf;
  int rc = sys_read(sb, vol, FLD, SEG_FLD_FILE_SIZE, &buf);
  if (rc != TRFS_OK) return rc;
  trfs2_volume &t = *vol;
  const u32 count = buf.data[0];
  if (count < 2 || count > SEG_MAX_FLDS) return bad_field(FLD, 0, "count", count, SEG_MAX_FLDS);
  for (u32 k = 0; k < count; k++) {
    const auto *r = reinterpret_cast<const fld_record *>(buf.data + 128 * (k + 1));
    if (r->n > SEG_FLD_NAME_MAX) return bad_field(FLD, k, "n", r->n, SEG_FLD_NAME_MAX);
    const u16 sum = calc_fld_checksum(r);
    if (le16_load(r->checksum) != sum) return bad_checksum(FLD, k, le16_load(r->checksum), sum);
    if ((rc = check_fld(vol, k, r)) != TRFS_OK) return rc;
    fld_desc &f = t.fld[k];
    f = {};
    f.id = r->id;
    f.fld_type = r->fld_type;
    f.seg = r->seg_id == SEG_NONE ? nullptr : &t.seg[r->seg_id];
    for (u32 g = 0; g < 2; g++)
      f.rec_group[g] = r->rec_group[g] == SEG_NONE ? nullptr : &t.rec[r->rec_group[g]];
    f.dir_clu = le32_load(r->dir_clu);
    f.num_dir_clus = le32_load(r->dir_clus);
    copy_units(f.name, r->name, r->n);
  }
  t.num_flds = count;
  // Segment records named their folder before the folder table was known.
  for (u32 k = 0; k < t.num_seg; k++) {
    const seg_desc &s = t.seg[k];
    if (s.fld && static_cast<u32>(s.fld - t.fld) >= count)
      return bad_field(SEG, k, "fld_id", static_cast<u32>(s.fld - t.fld), count - 1);
  }
  return TRFS_OK;
}

int read_name_list(struct super_block *sb, trfs2_volume *vol, const char *file,
                   char (*table)[256]) {
  sys_buf buf;
  // Only the first block holds entries the core reads (16 of 256 bytes at 4096 bytes).
  int rc = sys_read(sb, vol, file, std::min(SEG_LIST_FILE_SIZE, SECTOR_SIZE), &buf);
  if (rc != TRFS_OK) return rc;
  std::memset(table, 0, SEG_MAX_NAMES * 256);
  const u32 entries = std::min(SEG_MAX_NAMES, buf.size / 256);
  for (u32 k = 0; k < entries; k++) {
    const auto *r = reinterpret_cast<const name_list_entry *>(buf.data + 256 * k);
    if (r->len > SEG_LIST_NAME_MAX) return bad_field(file, k, "len", r->len, SEG_LIST_NAME_MAX);
    const u16 sum = calc_erl_checksum(r, r->len);
    if (le16_load(r->checksum) != sum) return bad_checksum(file, k, le16_load(r->checksum), sum);
    if (r->len == 0) break;
    std::memcpy(table[k], r->name, r->len);
  }
  return TRFS_OK;
}

int read_erl(struct super_block *sb, trfs2_volume *vol) {
  sys_buf buf;
  int rc = sys_read(sb, vol, ERL, sizeof(erl_record), &buf);
  if (rc != TRFS_OK) return rc;
  const auto *r = reinterpret_cast<const erl_record *>(buf.data);
  if (r->len > SEG_ERL_NAME_MAX) return bad_field(ERL, 0, "len", r->len, SEG_ERL_NAME_MAX);
  const u16 sum = calc_erl_checksum(r, r->len);
  if (le16_load(r->checksum) != sum) return bad_checksum(ERL, 0, le16_load(r->checksum), sum);
  std::memset(errlog_file_name, 0, sizeof errlog_file_name);
  std::memcpy(errlog_file_name, r->name, r->len);
  return TRFS_OK;
}

// Write unit: the smallest power of two, at least the variant's initial unit and never
// below one cluster, over which the largest recording file spans at most 400 units.
void set_write_unit(trfs2_volume *vol, u32 largest) {
  u32 l = std::max(TRFS_INITIAL_WRITE_UNIT_BITS, vol->cluster_bits);
  while ((largest >> (l - vol->cluster_bits)) > 400) l++;
  write_unit_bits = l;
  write_unit_size = 1u << l;
  trfs2_write_unit_size = write_unit_size;
}

}  // namespace

// ==== seg_init ==================================================================================

int seg_init(struct super_block *sb, int /*capa_index*/) {
  trfs2_volume *vol = vol_of(sb);
  std::memset(&vol->seg, 0, sizeof vol->seg);
  vol->cam_flag[CH_FRONT] = 1;
  vol->num_cam_enabled = 1;
  sys_file dump;
  int rc = sysdir_find(sb, vol, SYS_DUMP_NAME, &dump);
  if (rc == TRFS_OK) {
    trfs_msg(TRFS_SRC_SEG, TRFS_MSG_ERR, "%s : %s found\n", "seg_init", SYS_DUMP_NAME);
    return TRFS_E_INVAL;
  }
  if (rc != TRFS_E_NOT_FOUND) return rc;
  if ((rc = read_cfg(sb, vol)) != TRFS_OK) return rc;
  u32 largest = 0;
  if ((rc = read_rec(sb, vol, &largest)) != TRFS_OK) return rc;
  set_write_unit(vol, largest);
  if ((rc = seg_set_pre_alloc_size(vol)) != TRFS_OK) return rc;
  if ((rc = read_seg(sb, vol)) != TRFS_OK) return rc;
  if ((rc = read_fld(sb, vol)) != TRFS_OK) return rc;
  if ((rc = read_name_list(sb, vol, FWI, fwi_files)) != TRFS_OK) return rc;
  if ((rc = read_name_list(sb, vol, SYS, sys_files)) != TRFS_OK) return rc;
  if ((rc = read_erl(sb, vol)) != TRFS_OK) return rc;
  sys_file log;
  rc = sysdir_find(sb, vol, LOG, &log);
  if (rc == TRFS_E_NOT_FOUND)
    trfs_msg(TRFS_SRC_SEG, TRFS_MSG_ERR, "%s : %s not found\n", "seg_init", LOG);
  if (rc != TRFS_OK) return rc;
  if (log.first_clu < FIRST_CLUSTER || log.first_clu >= vol->num_clusters)
    return bad_field(LOG, 0, "first_clu", log.first_clu, vol->num_clusters - 1);
  vol->log_sector = clu_to_block(vol, log.first_clu);
  return TRFS_OK;
}

// ==== pre-allocation sizes ======================================================================

namespace {

u32 gcd(u32 a, u32 b) {
  while (b != 0) {
    const u32 r = a % b;
    a = b;
    b = r;
  }
  return a;
}

void report_small(int which, u32 type, u32 slot) {
  trfs_msg(TRFS_SRC_SEG, TRFS_MSG_ERR, "%s : %d file size too small (rec_type=%d cam_type=%d size=0)\n",
           "seg_set_pre_alloc_size", which, static_cast<int>(type), static_cast<int>(slot));
}

int size_single(trfs2_volume &t, u32 type) {
  rec_desc *g = &t.rec[SEG_CH_SLOTS * type];
  int rc = TRFS_OK;
  if (g[0].file_clus == 0) {
    report_small(1, type, 0);
    if (t.cam_flag[CH_FRONT]) t.num_cam_enabled--;
    t.cam_flag[CH_FRONT] = 0;
    rc = TRFS_E_INVAL;
  }
  for (u32 k = 0; k < SEG_CH_SLOTS; k++) {
    if (k == CH_ALL && combined_mode == 1 && g[CH_ALL].file_clus == 0) {
      report_small(2, type, CH_ALL);
      rc = TRFS_E_INVAL;
    }
    g[k].event_ents = g[k].ents_per_file;
    g[k].event_clus = g[k].file_clus;
    g[k].unit_share = g[k].file_clus;
    g[k].unit_gcd = 1;
    g[k].round_units = 0;
  }
  return rc;
}

int size_per_channel(trfs2_volume &t, u32 type, u32 s) {
  rec_desc *g = &t.rec[SEG_CH_SLOTS * type];
  int rc = TRFS_OK;
  for (u32 k = CH_BACK; k <= CH_USB; k++) {
    if (t.cam_flag[k] == 1 && g[k].file_clus == 0) {
      report_small(3, type, k);
      t.cam_flag[k] = 0;
      t.num_cam_enabled--;
      rc = TRFS_E_INVAL;
    }
  }
  // FRONT always counts: the channel-status request refuses it off.
  u32 units[CH_FLAGS];
  u32 g_units = 0;
  g[0].event_ents = g[0].ents_per_file;
  g[0].event_clus = g[0].file_clus;
  for (u32 k = 0; k < CH_FLAGS; k++) {
    const bool on = k == CH_FRONT || t.cam_flag[k] == 1;
    units[k] = on ? g[k].file_clus >> s : 0;
    if (k != CH_FRONT && on) {
      g[0].event_ents += g[k].ents_per_file;
      g[0].event_clus += g[k].file_clus;
    }
    if (on && units[k] != 0) g_units = gcd(g_units, units[k]);
  }
  for (u32 k = 1; k < SEG_CH_SLOTS; k++) g[k].event_ents = g[k].event_clus = 0;
  for (u32 k = 0; k < SEG_CH_SLOTS; k++) g[k].unit_share = g[k].unit_gcd = g[k].round_units = 0;
  // No channel of this type fills one write unit: there is no share to divide by.
  if (g_units == 0) {
    trfs_msg(TRFS_SRC_SEG, TRFS_MSG_ERR,
             "%s : no channel of rec_type=%d spans a write unit (front size=%u clusters)\n",
             "seg_set_pre_alloc_size", static_cast<int>(type), g[0].file_clus);
    return TRFS_E_INVAL;
  }
  g[0].unit_gcd = g_units;
  for (u32 k = 0; k < CH_FLAGS; k++) {
    if (k != CH_FRONT && t.cam_flag[k] != 1) continue;
    g[k].unit_share = units[k] / g_units;
    g[0].round_units += g[k].unit_share;
  }
  return rc;
}

}  // namespace

int seg_set_pre_alloc_size(trfs2_volume *vol) {
  trfs2_volume &t = *vol;
  const u32 s = write_unit_bits - vol->cluster_bits;
  int result = TRFS_OK;
  for (u32 type = 0; type < SEG_REC_TYPES; type++) {
    // A type whose records the card does not carry has nothing to size.
    if (SEG_CH_SLOTS * (type + 1) > t.num_recs) break;
    const bool single = combined_mode == 1 || t.num_cam_enabled == 1;
    const int rc = single ? size_single(t, type) : size_per_channel(t, type, s);
    if (rc != TRFS_OK) result = rc;
  }
  return result;
}

fld_desc *seg_find_with_dir(trfs2_volume *vol, u32 dir_clu) {
  for (u32 k = 0; k < vol->num_flds; k++)
    if (vol->fld[k].dir_clu == dir_clu) return &vol->fld[k];
  return nullptr;
}

// ==== folder of a file name ======================================================================

seg_desc *seg_find_with_name(trfs2_volume *vol, u32 dir_clu, const trfs_file_name *name,
                             rec_desc **rec) {
  *rec = nullptr;
  for (u32 k = 0; k < vol->num_flds; k++) {
    fld_desc &f = vol->fld[k];
    if (f.dir_clu != dir_clu) continue;
    if (f.fld_type == FLD_TYPE_PLAIN) return f.seg;
    if (name->dot_kind == DOT_KIND_DOT || name->dot_kind == DOT_KIND_DOTDOT) return f.seg;
    if (name->uni_len < suffix_pos) continue;
    const u16 *tail = name->uni_name + suffix_pos;
    for (rec_desc *group : f.rec_group) {
      if (!group) continue;
      for (u32 slot = 0; slot < SEG_CH_SLOTS; slot++) {
        rec_desc *d = group + slot;
        // A slot without a suffix carries no files: an empty tail must not match it.
        if (d->suffix[0] == 0) continue;
        if (nls_compare_uni_name(tail, d->suffix) == 0 || nls_compare_uni_name(tail, d->tmp_suffix) == 0) {
          *rec = d;
          return f.seg;
        }
      }
    }
  }
  return nullptr;
}

// ==== directory-segment check and repair =========================================================

namespace {

// Walks every entry of the directory segment block by block; visit(block data, changed)
// returns false to stop. 0, or 1 for a read failure.
template <typename Visit>
int dir_seg_walk(struct super_block *sb, Visit visit) {
  trfs2_volume *vol = vol_of(sb);
  const seg_desc &dir = vol->seg[SEG_DIR];
  if (dir.num_clus == 0) return TRFS_OK;
  const u32 first = clu_to_block(vol, dir.first_clu);
  const u32 blocks = dir.num_clus << vol->clu_blk_bits;
  bd_readahead(sb, first, blocks);
  for (u32 b = 0; b < blocks; b++) {
    if (sector_read(sb, first + b, vol->sect_buf) != TRFS_OK) return TRFS_E_IO;
    const u32 clu = dir.first_clu + (b >> vol->clu_blk_bits);
    if (!visit(first + b, clu)) break;
  }
  return TRFS_OK;
}

// True when the entry's stored check byte differs from the computed one; *fixed the value.
bool bad_check(const trfs_dentry *e, u8 *fixed) {
  const u8 type = dentry_get_type(e);
  if (type == ENTRY_UNUSED || type == ENTRY_EXT) return false;
  const u8 calc = dentry_calc_checksum(e, type);
  *fixed = calc;
  if (type == ENTRY_DELETED) return e->check != calc;
  return (e->check & 0x66) != (calc & 0x66);
}

}  // namespace

int seg_check_dir_seg(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  // Folders before the first row of the format's folder table: the root and "system".
  const u32 limit = vol->num_flds > 2 ? vol->fld[2].dir_clu : ~0u;
  bool noted = false, fatal = false;
  const int rc = dir_seg_walk(sb, [&](u32, u32 clu) {
    const auto *e = reinterpret_cast<const trfs_dentry *>(vol->sect_buf);
    for (u32 k = 0; k < SECTOR_SIZE / DENTRY_SIZE; k++) {
      u8 fixed;
      if (!bad_check(e + k, &fixed)) continue;
      if (clu >= limit) {
        fatal = true;
        return false;
      }
      noted = true;
    }
    return true;
  });
  if (rc != TRFS_OK) return TRFS_E_IO;
  return fatal ? SEG_DIR_BAD_FOLDER : noted ? SEG_DIR_BAD_PLAIN : SEG_DIR_SOUND;
}

void seg_repair_dir_seg(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  bool any = false;
  (void)dir_seg_walk(sb, [&](u32 block, u32) {
    auto *e = reinterpret_cast<trfs_dentry *>(vol->sect_buf);
    bool changed = false;
    for (u32 k = 0; k < SECTOR_SIZE / DENTRY_SIZE; k++) {
      u8 fixed;
      if (!bad_check(e + k, &fixed)) continue;
      e[k].check = fixed;
      changed = true;
    }
    if (changed) {
      any = true;
      if (sector_write(sb, block, vol->sect_buf) != TRFS_OK || multi_sector_flush(sb) != TRFS_OK) return false;
    }
    return true;
  });
  // Cached copies of the repaired blocks are stale; the mount holds no dirty ones here.
  if (any) dir_cache_invalidate_all_blks(sb);
}

// ==== ring accounting ===========================================================================

u32 seg_ents_per_file(const trfs2_volume *vol, const seg_desc *seg) {
  const u32 k = SEG_CH_SLOTS * seg->rec_type;
  return k < vol->num_recs ? std::max(1u, vol->rec[k].ents_per_file) : 1;
}

u32 seg_calc_num_free_ents(const trfs2_volume *vol, const seg_desc *seg) {
  const s32 epf = static_cast<s32>(seg_ents_per_file(vol, seg));
  if (seg->le < static_cast<s32>(seg->first_ent)) return seg->num_ents;
  s32 fe;
  if (seg->oe > seg->le)
    fe = seg->oe - epf - seg->le;
  else
    fe = seg->oe + static_cast<s32>(seg->last_ent) - seg->le - static_cast<s32>(seg->first_ent) + 1 - epf;
  return fe < 0 ? 0 : static_cast<u32>(fe);
}

namespace {

// Whether cluster c lies on the circular run first..last of the segment.
bool on_run(u32 c, u32 first, u32 last) {
  return first <= last ? (c >= first && c <= last) : (c >= first || c <= last);
}

bool runs_overlap(u32 a0, u32 a1, u32 b0, u32 b1) {
  return on_run(a0, b0, b1) || on_run(a1, b0, b1) || on_run(b0, a0, a1) || on_run(b1, a0, a1);
}

}  // namespace

void seg_decrease_free_clus(struct super_block *sb, seg_desc *seg, s32 entry, u16 date, u16 time,
                            u32 a, u32 b) {
  trfs2_volume *vol = vol_of(sb);
  if (seg->len < static_cast<s32>(seg->first_ent)) {
    seg->oen = seg->len = entry;
    seg->oen_date = seg->len_date = date;
    seg->oen_time = seg->len_time = time;
    seg->oc = a;
    seg->lc = b;
  } else {
    bool check_oldest = false;
    if (!on_run(b, seg->oc, seg->lc)) {
      seg->len = entry;
      seg->len_date = date;
      seg->len_time = time;
      seg->lc = b;
      check_oldest = !on_run(a, seg->oc, seg->lc);
    }
    if (check_oldest) {
      // The file's clusters reach over the oldest file's: it holds the oldest clusters now.
      u32 f, count;
      if (fat_chain_walk(sb, seg->oc, &f, &count) == TRFS_OK && runs_overlap(seg->oc, f, a, b)) {
        seg->oen = entry;
        seg->oen_date = date;
        seg->oen_time = time;
        seg->oc = a;
      }
    }
  }
  flck_calc(seg);
  seg->fc = seg_calc_num_free_clus(vol, seg);
}

// ---- ring walks ------------------------------------------------------------------------------

s32 seg_ring_next(const seg_desc *seg, s32 e, u32 epf) {
  e += static_cast<s32>(epf);
  return e > static_cast<s32>(seg->last_ent) ? e - static_cast<s32>(seg->num_ents) : e;
}

s32 seg_ring_prev(const seg_desc *seg, s32 e, u32 epf) {
  e -= static_cast<s32>(epf);
  return e < static_cast<s32>(seg->first_ent) ? static_cast<s32>(seg->last_ent) : e;
}

bool seg_ring_file_at(struct super_block *sb, seg_desc *seg, s32 ent, seg_ring_file *out) {
  u32 block;
  const trfs_dentry *e = dir_get_entry(sb, seg->dir_clu, static_cast<u32>(ent), &block);
  if (!e) return false;
  const bool is_file = dentry_get_type(e) == ENTRY_FILE;
  if (is_file) {
    out->ent = ent;
    out->size = fopn_held_size(vol_of(sb), seg->dir_clu, ent, le32_load(e->size));
    out->first = dentry_get_clu0(e);
    out->date = le16_load(e->cdate);
    out->time = le16_load(e->ctime);
    out->cam = dentry_get_cam0(e);
  }
  dir_cache_release_blk(sb, block);
  if (!is_file) {
    for (const flck_slot &slot : seg->flck.slots) {
      if (!slot.used || slot.home_ent != static_cast<u32>(ent) || slot.group->passed) continue;
      *out = {ent, slot.size, slot.first_clu, slot.last_clu, slot.date, slot.time, slot.camera};
      return true;
    }
    return false;
  }
  out->last = out->first;
  u32 count;
  if (out->size > 0 && check_clu_range(vol_of(sb), out->first, 1))
    (void)fat_chain_walk(sb, out->first, &out->last, &count);
  return true;
}

s64 seg_stamp_secs(u16 date, u16 time) {
  const s64 days = (date >> 9) * 372 + ((date >> 5) & 15) * 31 + (date & 31);
  return days * 86400 + (time >> 11) * 3600 + ((time >> 5) & 63) * 60 + (time & 31) * 2;
}

// Up to five files with clusters, forward from `from` (backward when back), then the one that
// holds the oldest (newest) clusters. False when the ring has none.
bool seg_select_holder(struct super_block *sb, seg_desc *seg, s32 from, bool back, seg_ring_file *best) {
  const u32 epf = seg_ents_per_file(vol_of(sb), seg);
  seg_ring_file cand[5];
  u32 n = 0;
  s32 e = from;
  for (u32 steps = 0; steps < seg->num_ents / epf + 1 && n < 5; steps++) {
    seg_ring_file f;
    if (e >= static_cast<s32>(seg->first_ent) && seg_ring_file_at(sb, seg, e, &f) && f.size > 0) cand[n++] = f;
    e = back ? seg_ring_prev(seg, e, epf) : seg_ring_next(seg, e, epf);
    if (vol_of(sb)->vol_error) return false;
  }
  if (n == 0) return false;
  *best = cand[0];
  for (u32 k = 1; k < n; k++) {
    const seg_ring_file &c = cand[k];
    if (c.size <= write_unit_size && best->size <= write_unit_size) {
      if (std::llabs(seg_stamp_secs(c.date, c.time) - seg_stamp_secs(best->date, best->time)) > 2) continue;
      if (back ? c.cam > best->cam : c.cam < best->cam) *best = c;
    } else if (runs_overlap(c.first, c.last, best->first, best->last)) {
      const u32 probe = back ? c.last : c.first;
      if (!on_run(probe, best->first, best->last)) *best = c;
    }
  }
  return true;
}

void seg_reset_clusters(seg_desc *seg) {
  seg->oen = seg->len = static_cast<s32>(seg->first_ent) - 1;
  seg->oc = seg->lc = seg->first_clu - 1;
  flck_calc(seg);
  seg->fc = seg->num_clus - std::min(seg->num_clus, seg->flck.total_free_range_clus);
}

void seg_reset_ring(seg_desc *seg, rec_desc *rec) {
  seg->oe = seg->le = static_cast<s32>(seg->first_ent) - 1;
  if (rec) rec->newest_ent = static_cast<s32>(seg->first_ent) - 1;
  seg->fe = seg->num_ents;
  seg_reset_clusters(seg);
}

bool seg_in_entry_run(const seg_desc *seg, s32 e, s32 last, u32 count) {
  if (count == 0) return false;
  s64 first = s64{last} - count + 1;
  if (first >= seg->first_ent) return e >= first && e <= last;
  first += seg->num_ents;
  return e >= first || (e >= static_cast<s32>(seg->first_ent) && e <= last);
}



void seg_increase_free_clus(struct super_block *sb, seg_desc *seg, u32 /*dir*/, s32 entry, u32 new_last) {
  trfs2_volume *vol = vol_of(sb);
  seg_ring_file f;
  if (entry == seg->oen && new_last == FAT_EOC) {
    if (!seg_select_holder(sb, seg, seg->oe, false, &f)) {
      seg_reset_clusters(seg);
      return;
    }
    seg->oen = f.ent, seg->oc = f.first, seg->oen_date = f.date, seg->oen_time = f.time;
  }
  if (entry == seg->len) {
    if (!seg_select_holder(sb, seg, seg->le, true, &f)) {
      seg_reset_clusters(seg);
      return;
    }
    seg->len = f.ent, seg->lc = f.last, seg->len_date = f.date, seg->len_time = f.time;
  }
  flck_calc(seg);
  seg->fc = seg_calc_num_free_clus(vol, seg);
}

void seg_increase_free_ents_and_clus(struct super_block *sb, seg_desc *seg, u32 /*dir*/, s32 last,
                                     u32 count, rec_desc *rec) {
  trfs2_volume *vol = vol_of(sb);
  const u32 epf = seg_ents_per_file(vol, seg);
  const u32 files = seg->num_ents / epf + 1;
  seg_ring_file f;
  auto walk = [&](s32 from, bool back) {
    s32 e = from;
    for (u32 steps = 0; steps < files; steps++) {
      if (e >= static_cast<s32>(seg->first_ent) && !seg_in_entry_run(seg, e, last, count) &&
          seg_ring_file_at(sb, seg, e, &f))
        return true;
      e = back ? seg_ring_prev(seg, e, epf) : seg_ring_next(seg, e, epf);
    }
    return false;
  };
  if (seg_in_entry_run(seg, seg->oe, last, count)) {
    if (!walk(seg_ring_next(seg, seg->oe, epf), false)) return seg_reset_ring(seg, rec);
    seg->oe = f.ent, seg->oe_date = f.date, seg->oe_time = f.time;
  }
  if (seg->le == last) {
    if (!walk(seg_ring_prev(seg, seg->le, epf), true)) return seg_reset_ring(seg, rec);
    seg->le = f.ent, seg->le_date = f.date, seg->le_time = f.time;
    if (combined_mode && rec) rec->newest_ent = seg->le;
  }
  seg->fe = seg_calc_num_free_ents(vol, seg);
  if (seg_in_entry_run(seg, seg->oen, last, count)) {
    if (!seg_select_holder(sb, seg, seg->oe, false, &f)) return seg_reset_clusters(seg);
    seg->oen = f.ent, seg->oc = f.first, seg->oen_date = f.date, seg->oen_time = f.time;
  }
  // The newest cluster's file need not be the batch's last: an event's front file can hold it
  // while its back file, a newer entry, is removed after it.
  if (seg_in_entry_run(seg, seg->len, last, count)) {
    if (!seg_select_holder(sb, seg, seg->le, true, &f)) return seg_reset_clusters(seg);
    seg->len = f.ent, seg->lc = f.last, seg->len_date = f.date, seg->len_time = f.time;
  }
  flck_calc(seg);
  seg->fc = seg_calc_num_free_clus(vol, seg);
}

namespace {

bool locked_clu(const seg_desc *seg, u32 c) {
  for (const flck_group &g : seg->flck.groups)
    if (g.used && on_run(c, g.first_clu, g.last_clu)) return true;
  return false;
}

u32 ring_step(const seg_desc *seg, u32 c, u32 k) {
  const u64 next = u64{c} + k;
  return static_cast<u32>(next > seg->last_clu ? next - seg->num_clus : next);
}

// The oldest cluster moved: its holder is the file whose chain starts there. A removal re-picks
// the ring's ends only when it takes the holder's entry; a stale one would leave the end on
// the freed chain, its room counted as used.
void take_oldest_holder(struct super_block *sb, seg_desc *seg) {
  const u32 epf = seg_ents_per_file(vol_of(sb), seg);
  seg_ring_file f;
  s32 e = seg->oe;
  for (u32 steps = 0; steps < seg->num_ents / epf + 1 && e >= static_cast<s32>(seg->first_ent); steps++) {
    if (seg_ring_file_at(sb, seg, e, &f) && f.size > 0 && f.first == seg->oc) {
      seg->oen = f.ent, seg->oen_date = f.date, seg->oen_time = f.time;
      return;
    }
    if (vol_of(sb)->vol_error || e == seg->le) return;
    e = seg_ring_next(seg, e, epf);
  }
}

}  // namespace

// The ends of the used run follow the files that hold the oldest and newest clusters, chosen
// among a few files near the ring's ends. A recording placed in room given back inside the
// run (the tail of a recording cut back after a newer one took its room behind it) can lie
// away from both, and a run so chosen would leave its clusters outside, counted free. What the
// ends leave free is walked: where it holds clusters of the ring, the ends move to keep the
// largest free stretch between them, and nothing of the ring stays outside the run.
bool seg_fit_used_run(struct super_block *sb, seg_desc *seg) {
  trfs2_volume *vol = vol_of(sb);
  if (seg->num_clus == 0 || seg->len < static_cast<s32>(seg->first_ent) || seg->oc < seg->first_clu ||
      seg->lc < seg->first_clu || seg->oc > seg->last_clu || seg->lc > seg->last_clu)
    return false;
  const u32 stretch = seg->oc > seg->lc ? seg->oc - seg->lc - 1 : (seg->last_clu - seg->lc) + (seg->oc - seg->first_clu);
  const u32 u = std::max(1u, TRFS_ALLOC_UNIT >> vol->cluster_bits);
  // A stretch counts by its free clusters: a locked event's used clusters lie in it as the
  // search passes them, but are no room, and come back to the ring when it is unlocked. A
  // stretch of a locked event alone, taken for the largest, would leave them outside the run then.
  u32 pos = ring_step(seg, seg->lc, 1), gap_start = pos, gap = 0, gap_free = 0, best_start = pos, best = 0,
      best_free = 0;
  bool found = false;
  for (u32 walked = 0; walked < stretch;) {
    if (vol->vol_error) return false;
    // A wholly free piece up to the next allocation-unit start is passed in one test.
    const u32 span = std::min({u - (pos - FIRST_CLUSTER) % u, stretch - walked, seg->last_clu - pos + 1});
    if (!alloc_bitmap_test_nbits(sb, seg, pos, span)) {
      gap += span;
      gap_free += span;
      walked += span;
      pos = ring_step(seg, pos, span);
      continue;
    }
    for (u32 k = 0; k < span; k++, walked++, pos = ring_step(seg, pos, 1)) {
      const bool free = !alloc_bitmap_test(sb, pos);
      if (free || locked_clu(seg, pos)) {
        gap++;
        gap_free += free;
        continue;
      }
      found = true;
      if (gap_free > best_free) best = gap, best_free = gap_free, best_start = gap_start;
      gap = gap_free = 0;
      gap_start = ring_step(seg, pos, 1);
    }
  }
  if (!found || vol->vol_error) return false;
  if (gap_free > best_free) best = gap, best_start = gap_start;
  seg->lc = best_start == seg->first_clu ? seg->last_clu : best_start - 1;
  const u32 oc = ring_step(seg, best_start, best);
  if (oc != seg->oc) {
    seg->oc = oc;
    take_oldest_holder(sb, seg);
  }
  return !vol->vol_error;
}

u32 seg_calc_num_free_clus(const trfs2_volume *vol, const seg_desc *seg) {
  if (seg->num_clus == 0) return 0;
  u32 run;
  if (seg->lc < seg->first_clu || seg->oc < seg->first_clu)
    run = seg->num_clus;
  else if (seg->oc > seg->lc)
    run = seg->oc - seg->lc - 1;
  else
    run = (seg->last_clu - seg->lc) + (seg->oc - seg->first_clu);
  const u32 unit = std::max(1u, TRFS_ALLOC_UNIT >> vol->cluster_bits);
  run -= run % unit;
  const u32 locked = seg->flck.total_free_range_clus;
  return run > locked ? run - locked : 0;
}

}  // namespace TRFS_NS

namespace TRFS_NS {

// ==== segment table print =======================================================================

namespace {

constexpr const char *SEG_RULE =
    "----------------+---------------------+-------------------------+-------------------+-------------------\n";

void fld_name_text(const seg_desc &s, char *out, size_t size) {
  out[0] = 0;
  if (!s.fld) return;
  size_t k = 0;
  for (; k + 1 < size && s.fld->name[k]; k++) out[k] = s.fld->name[k] < 0x80 ? static_cast<char>(s.fld->name[k]) : '?';
  out[k] = 0;
}

}  // namespace

void seg_table(trfs2_volume *vol, void (*out)(const char *fmt, ...)) {
  const trfs2_volume &t = *vol;
  out("%s", SEG_RULE);
  out(" No.  Folder    |        Range        |           Ents          |        Clus       |        Free \n");
  out("%s", SEG_RULE);
  for (u32 i = 0; i < t.num_seg; i++) {
    const seg_desc &s = t.seg[i];
    char name[56];
    fld_name_text(s, name, sizeof name);
    if (i == SEG_DIR || s.rec_type == SEG_NONE) {
      out("  %c  %-9s  | %8u ~ %8u |                         |          %8u |          %8u\n", '*',
                              i == SEG_DIR ? "DIR_SEG" : "USR_SEG", s.first_clu, s.last_clu, s.lc, s.fc);
    } else if (s.seg_type == SEG_TYPE_USER) {
      if (s.num_clus != 0)
        out(" %2d  %-9s  | %8u ~ %8u |                         |          %8u |          %8u\n",
                                static_cast<int>(s.dir_clu), name, s.first_clu, s.last_clu, s.lc, s.fc);
    } else {
      out(" %2d  %-9s  | %8u ~ %8u | %5u %5u %5u %5u | %8u %8u | %8u %8u\n",
                              static_cast<int>(s.dir_clu), name, s.first_clu, s.last_clu,
                              static_cast<u32>(s.oe), static_cast<u32>(s.oen), static_cast<u32>(s.le),
                              static_cast<u32>(s.len), s.oc, s.lc, s.fe, s.fc);
    }
  }
  out("%s", SEG_RULE);
  out(" Number of Recording Channels = %d \r\n", static_cast<int>(t.num_cam_enabled));
  out("%s", SEG_RULE);
}

void seg_print_info(trfs2_volume *vol) { seg_table(vol, sys_print_info_backend2); }

}  // namespace TRFS_NS

// Segment and system-file layout at format time.
#include "fmt_layout.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dashcam/log.h"
#include "fmt_config.h"
#include "trfs_ucore.h"
#include "ubd.h"

namespace TRFS_NS {

namespace {

constexpr u32 ROOT_CLUSTER = 2;
constexpr u32 SYSTEM_CLUSTER = 3;
constexpr u8 ATTR_SYSFILE = ATTR_ARCHIVE | ATTR_HIDDEN | ATTR_READONLY;  // 0x23
constexpr u32 PIECE_BYTES = 0x20000;  // clearing writes

struct sys_file_def {
  const char *name;
  u32 size;
};
// In entry order of the folder "system" (entries 2 to 9).
constexpr sys_file_def SYS_FILES[] = {
    {"$VXC_LOG.FL$", 4096}, {"$VXC_CFG.FL$", 64},   {"$VXC_REC.FL$", 2368}, {"$VXC_SEG.FL$", 288},
    {"$VXC_FLD.FL$", 2176}, {"$VXC_FWI.FL$", 4352}, {"$VXC_SYS.FL$", 4352}, {"$VXC_ERL.FL$", 128},
};
enum { SF_LOG, SF_CFG, SF_REC, SF_SEG, SF_FLD, SF_FWI, SF_SYS, SF_ERL, SF_COUNT };

// A folder the layout created: its path, first directory cluster, room and next free entry.
struct made_dir {
  char path[SEG_FLD_NAME_MAX + 2];  // with a leading "/" added to a relative row
  u32 dir_clu;
  u32 entries;
  u32 next_free;
  u32 parent_clu;                 // 0 for the root
  u16 uni[TRFS_MAX_NAME + 1];     // its name in the parent
};

struct layout_state {
  std::vector<made_dir> dirs;
  u32 sys_first[SF_COUNT];
  u32 fld_count;
  u32 seg_key[SEG_MAX_SEGS];     // folder key of each segment (0xFF none)
  u32 seg_fld[SEG_MAX_SEGS];     // bound folder id (255 none)
  u32 fld_dir_clus[SEG_MAX_FLDS];
  u32 fld_seg[SEG_MAX_FLDS];
  u32 fld_groups[SEG_MAX_FLDS][2];
  char fld_name[SEG_MAX_FLDS][SEG_FLD_NAME_MAX + 1];
};

layout_state ls;

u32 dpc_of(const trfs2_volume *vol) { return 1u << vol->clu_dentry_bits; }

u32 mib_to_clus(u32 mib, u32 cluster_size) {
  return static_cast<u32>((u64{mib} << 20) / cluster_size);
}

// Chains count clusters from first and ends them with FAT_EOC.
int chain(struct super_block *sb, u32 first, u32 count) {
  for (u32 k = 0; k + 1 < count; k++)
    if (fat_write(sb, first + k, first + k + 1) != TRFS_OK) return TRFS_E_IO;
  return count ? fat_write(sb, first + count - 1, FAT_EOC) : TRFS_OK;
}

// Writes count clusters from first, each holding the image of one cluster, in pieces.
int fill_clusters(struct super_block *sb, u32 first, u32 count, const u8 *cluster_image) {
  trfs2_volume *vol = vol_of(sb);
  const u32 cluster_bytes = 1u << vol->cluster_bits;
  if (std::all_of(cluster_image, cluster_image + cluster_bytes, [](u8 b) { return b == 0; })) {
    if (::bd_zero(TRFS_DRIVE, clu_to_block(vol, first), u64{count} << vol->clu_blk_bits) == 0) return TRFS_OK;
    vol->vol_error = 1;
    return TRFS_E_IO;
  }
  const u32 per_piece = std::max(1u, PIECE_BYTES / cluster_bytes);
  std::vector<u8> piece(size_t{per_piece} * cluster_bytes);
  for (u32 k = 0; k < per_piece; k++) std::memcpy(&piece[size_t{k} * cluster_bytes], cluster_image, cluster_bytes);
  for (u32 done = 0; done < count;) {
    const u32 n = std::min(per_piece, count - done);
    if (::bd_write(TRFS_DRIVE, clu_to_block(vol, first + done), piece.data(),
                   static_cast<int>(n << vol->clu_blk_bits)) != 0) {
      vol->vol_error = 1;
      return TRFS_E_IO;
    }
    done += n;
  }
  return TRFS_OK;
}

made_dir *find_dir(const char *path) {
  for (auto &d : ls.dirs)
    if (strcasecmp(d.path, path) == 0) return &d;
  return nullptr;
}

made_dir *find_dir_by_clu(u32 clu) {
  for (auto &d : ls.dirs)
    if (d.dir_clu == clu) return &d;
  return nullptr;
}

// Writes a run of entries at the parent's next free entries: the long-name parts of name (if
// any), then the short entry `last`. 16 when the parent has no room.
int put_entries(struct super_block *sb, made_dir *parent, const trfs_file_name &name, const trfs_dentry &last) {
  const u32 n = name.num_exts + 1;
  if (parent->next_free + n > parent->entries) return TRFS_E_NOSPC;
  const u8 sum = dos_name_calc_checksum(name.dos_name);
  u16 units[TRFS_MAX_NAME + 14] = {};
  std::memcpy(units, name.uni_name, sizeof(u16) * std::min<u32>(name.uni_len, TRFS_MAX_NAME));
  for (u32 k = 0; k < n; k++) {
    u32 block;
    trfs_dentry *e = dir_get_entry(sb, parent->dir_clu, parent->next_free + k, &block);
    if (e == nullptr) return TRFS_E_IO;
    if (k + 1 == n) {
      *e = last;
    } else {
      const u32 part = name.num_exts - k;  // last part first
      const u8 ordinal = static_cast<u8>(part | (k == 0 ? 0x40 : 0));
      dentry_init_ext(e, ordinal, sum, units + 13 * (part - 1));
    }
    dir_cache_mark_dirty_and_release_blk(sb, block);
  }
  parent->next_free += n;
  return vol_of(sb)->vol_error ? TRFS_E_IO : TRFS_OK;
}

int convert_name(const char *text, trfs_file_name *name) {
  char buf[TRFS_MAX_NAME + 1];
  std::snprintf(buf, sizeof buf, "%s", text);
  std::memset(name, 0, sizeof *name);
  const int rc = nls_convert_cstr_name_to_file_name(name, buf);
  // "." and ".." are the entries every folder opens with, never names of new entries.
  if (rc == TRFS_OK && (name->dot_kind == DOT_KIND_DOT || name->dot_kind == DOT_KIND_DOTDOT))
    return TRFS_E_NAME;
  return rc;
}

// Creates folder `path` (its last component in its parent) with its first directory cluster
// dir_clu of dir_clus clusters already chained. 10, 5, 13, 16 or 0.
int format_create_folder(struct super_block *sb, const char *path, u32 dir_clu, u32 dir_clus, u8 extra_attr) {
  trfs2_volume *vol = vol_of(sb);
  if (std::strlen(path) > SEG_FLD_NAME_MAX) return TRFS_E_NAME;
  const char *slash = std::strrchr(path, '/');
  const char *leaf = slash ? slash + 1 : path;
  char parent_path[SEG_FLD_NAME_MAX + 2] = "/";
  if (slash && slash != path) {
    std::memcpy(parent_path, path, static_cast<size_t>(slash - path));
    parent_path[slash - path] = '\0';
  }
  made_dir *parent = find_dir(parent_path);
  if (parent == nullptr) return TRFS_E_BAD_FOLDER;
  char full[SEG_FLD_NAME_MAX + 2];
  std::snprintf(full, sizeof full, "%s%s", path[0] == '/' ? "" : "/", path);
  if (find_dir(full)) return TRFS_E_EXISTS;
  trfs_file_name name;
  int rc = convert_name(leaf, &name);
  if (rc != TRFS_OK) return rc;
  if (name.uni_len > SEG_FLD_NAME_MAX) return TRFS_E_NAME;
  // Another spelling of the path ("//x", "/x.") names the same folder: compare the names.
  for (const auto &d : ls.dirs)
    if (d.parent_clu == parent->dir_clu && nls_compare_uni_name(d.uni, name.uni_name) == 0)
      return TRFS_E_EXISTS;
  trfs_tm tm;
  tm_current2(&tm);
  // "." and ".." open the folder's first cluster.
  static const u8 DOT[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  static const u8 DOTDOT[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  for (u32 k = 0; k < 2; k++) {
    u32 block;
    trfs_dentry *e = dir_get_entry(sb, dir_clu, k, &block);
    if (e == nullptr) return TRFS_E_IO;
    const u32 clu = k == 0 ? dir_clu : (parent->dir_clu == ROOT_CLUSTER ? 0 : parent->dir_clu);
    dentry_init(e, ENTRY_DIR, &tm, clu, 0, k == 0 ? DOT : DOTDOT, 0);
    dir_cache_mark_dirty_and_release_blk(sb, block);
  }
  trfs_dentry entry = {};
  dentry_init(&entry, ENTRY_DIR, &tm, dir_clu, 0, name.dos_name, name.lcase);
  if (extra_attr) {
    entry.attr = static_cast<u8>(entry.attr | extra_attr);
    entry.check = dentry_calc_checksum(&entry, ENTRY_DIR);
  }
  rc = put_entries(sb, parent, name, entry);
  if (rc != TRFS_OK) return rc;
  made_dir d = {};
  std::snprintf(d.path, sizeof d.path, "%s", full);
  d.dir_clu = dir_clu;
  d.entries = dir_clus << vol->clu_dentry_bits;
  d.next_free = 2;
  d.parent_clu = parent->dir_clu;
  std::memcpy(d.uni, name.uni_name, sizeof d.uni);
  ls.dirs.push_back(d);
  return TRFS_OK;
}

// A file entry in the folder "system": attribute 0x23, first cluster and size.
int create_sys_entry(struct super_block *sb, const char *file, u32 first_clu, u32 size) {
  made_dir *system = find_dir_by_clu(SYSTEM_CLUSTER);
  trfs_file_name name;
  int rc = convert_name(file, &name);
  if (rc != TRFS_OK) return rc;
  trfs_tm tm;
  tm_current2(&tm);
  trfs_dentry entry = {};
  dentry_init(&entry, ENTRY_FILE, &tm, first_clu, 0, name.dos_name, name.lcase);
  entry.attr = ATTR_SYSFILE;
  le32_store(entry.size, size);
  entry.check = dentry_calc_checksum(&entry, ENTRY_FILE);
  return put_entries(sb, system, name, entry);
}

// Directory area: zeros over the root, "system" and the plain folders, deleted entries over
// the recording folders (their rings start from deleted entries).
int format_clear_dirs(struct super_block *sb, u32 A, const std::vector<std::pair<u32, bool>> &fld_clus) {
  trfs2_volume *vol = vol_of(sb);
  const u32 cluster_bytes = 1u << vol->cluster_bits;
  std::vector<u8> zero(cluster_bytes), deleted(cluster_bytes);
  for (u32 off = 0; off < cluster_bytes; off += DENTRY_SIZE) {
    auto *e = reinterpret_cast<trfs_dentry *>(&deleted[off]);
    e->name[0] = 0xE5;
    e->check = dentry_calc_checksum(e, ENTRY_DELETED);
  }
  u32 clu = ROOT_CLUSTER;
  // Root, "system" and the root's continuation come first; the folders' directories follow.
  u32 plain_head = A;
  for (const auto &f : fld_clus) plain_head -= f.first;
  if (fill_clusters(sb, clu, plain_head, zero.data()) != TRFS_OK) return TRFS_E_IO;
  clu += plain_head;
  for (const auto &[count, recording] : fld_clus) {
    if (fill_clusters(sb, clu, count, recording ? deleted.data() : zero.data()) != TRFS_OK) return TRFS_E_IO;
    clu += count;
  }
  return TRFS_OK;
}

void put_utf16(u8 *dst, const char *text, u32 n) {
  for (u32 i = 0; i < n; i++) le16_store(dst + 2 * i, static_cast<u8>(text[i]));
}

// Writes one system file's content at its first cluster.
int write_sys_file(struct super_block *sb, u32 which, const std::vector<u8> &content) {
  trfs2_volume *vol = vol_of(sb);
  const u32 sectors = ((SYS_FILES[which].size - 1) >> SECTOR_BITS) + 1;
  std::vector<u8> buf(size_t{sectors} << SECTOR_BITS);
  std::memcpy(buf.data(), content.data(), std::min(buf.size(), content.size()));
  return multi_sector_write(sb, clu_to_block(vol, ls.sys_first[which]), buf.data(), sectors);
}

std::vector<u8> name_list_file(const char (&list)[SEG_MAX_NAMES][256]) {
  std::vector<u8> out(SEG_LIST_FILE_SIZE);
  for (u32 k = 0; k < SEG_MAX_NAMES; k++) {
    auto *r = reinterpret_cast<name_list_entry *>(&out[256 * k]);
    const u32 len = static_cast<u32>(std::min<size_t>(std::strlen(list[k]), SEG_LIST_NAME_MAX));
    r->index = static_cast<u8>(k);
    r->len = static_cast<u8>(len);
    std::memcpy(r->name, list[k], len);
    le16_store(r->checksum, calc_erl_checksum(r, len));
    if (len == 0) break;  // the record of length 0 ends the list
  }
  return out;
}

}  // namespace

namespace {

// What steps 1 to 6 decide from the tables, the cluster size and the volume's cluster count,
// before anything is written.
struct layout_plan {
  u32 U, M, C, A, W, h;
  u32 g;  // the alignment of the area and the segments, in clusters
  u32 epf[SEG_REC_TYPES], type_dir_clus[SEG_REC_TYPES];
  rec_record recs[SEG_MAX_RECS];
  u32 rows, rec_rows;
};

// 2. The recording-type records and the directory clusters of each type's folder.
int plan_rec_types(u32 cs, u32 dpc, int capa_index, layout_plan *p) {
  const u32 files = files_per_folder[capa_index];
  for (u32 t = 0; t < SEG_REC_TYPES; t++) {
    const file_info_row &row = file_info[t];
    auto ok = [&](u32 slot) {
      const u32 mib = le32_load(row.max_size[slot]);
      return mib >= 1 && mib <= 4095;
    };
    const bool sized = fname_set_index == 0 ? ok(0) : fname_set_index == 1 ? ok(5) : ok(0) && ok(5);
    if (!sized) return TRFS_E_INVAL;
    for (u32 s = 0; s < SEG_CH_SLOTS; s++)
      if (fmtdef_make_rec_record(file_info, t * SEG_CH_SLOTS + s, cs, &p->recs[t * SEG_CH_SLOTS + s]) != 0)
        return TRFS_E_INVAL;
    p->epf[t] = fmtdef_ents_per_file(row);
    p->type_dir_clus[t] = static_cast<u32>((u64{files} * p->epf[t] + dpc - 1) / dpc);
  }
  return TRFS_OK;
}

// 3.-4. The folder table: its rows checked and counted; *dir_clus gets the directory clusters
// of its folders.
int plan_folder_table(u32 dpc, layout_plan *p, u64 *dir_clus) {
  p->rows = fmt_dir_rows();
  u32 S = 0, n2 = 0, share = 0, cams = 0, myfs = 0;
  p->rec_rows = 0;
  for (u32 k = 0; k < p->rows; k++) {
    const dir_struct_row &r = dir_struct[k];
    if (r.key > REC_TYPE_USER_FOLDER && r.key != FMT_KEY_USER_DIR) return TRFS_E_INVAL;
    if (r.key < SEG_REC_TYPES) {
      if (p->type_dir_clus[r.key] == 0) return TRFS_E_INVAL;  // a folder without a directory
      // No room for a single group of five files beside the reserve of 25.
      const u32 e = p->epf[r.key];
      u32 last = p->type_dir_clus[r.key] * dpc - 1;
      last -= (last - 1) % (5 * e);
      if (last < 2 + 25 * e) return TRFS_E_INVAL;
      S += p->type_dir_clus[r.key];
      share += r.percent;
      cams += r.key == 5;
      p->rec_rows++;
    } else {
      myfs += r.key == REC_TYPE_USER_FOLDER;
      n2 += 2;
    }
  }
  if (share != 100 || cams > 1 || myfs > 1 || p->rows + 2 > SEG_MAX_FLDS ||
      SEG_FIRST_REC + p->rec_rows > SEG_MAX_SEGS)
    return TRFS_E_INVAL;
  if (cams == 0) p->C = 0;
  else if (p->C == 0) return TRFS_E_INVAL;
  if (myfs == 0) p->M = 0;
  else if (p->M == 0) return TRFS_E_INVAL;
  *dir_clus = u64{S} + n2;
  return TRFS_OK;
}

int plan_layout(u32 cs, u32 dpc, u32 num_clusters, int capa_index, layout_plan *p) {
  const u32 g = std::max(8u, 131072u / cs);
  const u32 data_clusters = num_clusters - FIRST_CLUSTER;
  p->g = g;

  // 1. Fixed segment sizes.
  p->U = mib_to_clus(def_usr_seg_size[capa_index], cs);
  p->M = mib_to_clus(default_myf_seg_size, cs);
  p->C = mib_to_clus(default_cam_seg_size, cs);
  u64 table_clus = 0;
  int rc = plan_rec_types(cs, dpc, capa_index, p);
  if (rc == TRFS_OK) rc = plan_folder_table(dpc, p, &table_clus);
  if (rc != TRFS_OK) return rc;

  // 5.-6. Directory area and the room of the recording segments; the system files come
  // from the start of the user segment.
  const u64 h = 3 + table_clus;
  const u64 A64 = (h + g - 1) / g * g;
  if (p->U == 0 || A64 + p->U + p->M + p->C > data_clusters) return TRFS_E_INVAL;
  u32 sys_clus = 0;
  for (const auto &f : SYS_FILES) sys_clus += (f.size - 1) / cs + 1;
  if (sys_clus > p->U) return TRFS_E_INVAL;
  p->h = static_cast<u32>(h);
  p->A = static_cast<u32>(A64);
  p->W = data_clusters - p->A - p->U - p->M - p->C;
  return TRFS_OK;
}

}  // namespace

int format_layout_check(u32 cluster_size, u32 num_clusters, int capa_index) {
  layout_plan p;
  return plan_layout(cluster_size, cluster_size / DENTRY_SIZE, num_clusters, capa_index, &p);
}

namespace {

// --- The steps that write, in their order -------------------------------------------------------

// The root's directory clusters: cluster 2 and the area's alignment slack from cluster 4.
u32 root_dir_clus(const layout_plan &p) { return p.A - p.h + 2; }

// 7. The directory area: the plain folders' clusters zeroed, the recording folders' filled with
// deleted entries.
int layout_clear_dirs(struct super_block *sb, const layout_plan &p) {
  std::vector<std::pair<u32, bool>> fld_clus;
  for (u32 k = 0; k < p.rows; k++) {
    const u8 key = dir_struct[k].key;
    fld_clus.push_back(key < SEG_REC_TYPES ? std::pair{p.type_dir_clus[key], true} : std::pair{2u, false});
  }
  return format_clear_dirs(sb, p.A, fld_clus) == TRFS_OK ? TRFS_OK : TRFS_E_IO;
}

void set_seg(trfs2_volume *vol, u32 id, u8 type, u32 first, u32 count) {
  seg_desc &s = vol->seg[id];
  s.id = static_cast<u8>(id);
  s.seg_type = type;
  s.first_clu = first;
  s.last_clu = first + count - 1;
  s.first_ent = s.last_ent = 0xFFFFFFFF;
  s.fc = count;
  s.lc = first - 1;
}

// 8. Segments 0 to 2: the directory area (nothing free), the user segment and "/myfolder"'s.
void layout_fixed_segments(trfs2_volume *vol, const layout_plan &p) {
  vol->num_seg = SEG_FIRST_REC + p.rec_rows;
  for (u32 k = 0; k < SEG_MAX_SEGS; k++) {
    vol->seg[k] = {};
    ls.seg_key[k] = SEG_NONE;
    ls.seg_fld[k] = SEG_NONE;
  }
  set_seg(vol, SEG_DIR, SEG_TYPE_DIR, FIRST_CLUSTER, p.A);
  vol->seg[SEG_DIR].fc = 0;
  vol->seg[SEG_DIR].lc = p.A + 1;
  set_seg(vol, SEG_USR, SEG_TYPE_USER, p.A + 2, p.U);
  set_seg(vol, SEG_MYF, SEG_TYPE_USER, p.A + 2 + p.U, p.M);
  ls.seg_key[SEG_MYF] = REC_TYPE_USER_FOLDER;
}

// 9. The root takes cluster 2 and the slack of the area from cluster 4.
int layout_root(struct super_block *sb, const layout_plan &p) {
  const u32 root_clus = root_dir_clus(p);
  if (fat_write(sb, ROOT_CLUSTER, 4) != TRFS_OK || chain(sb, 4, root_clus - 1) != TRFS_OK) return TRFS_E_IO;
  ls.dirs.push_back({"/", ROOT_CLUSTER, root_clus << vol_of(sb)->clu_dentry_bits, 0});
  return TRFS_OK;
}

// 10. The label entry, entry 0 of the root.
int layout_label(struct super_block *sb, const u8 *label) {
  trfs_tm tm;
  tm_current2(&tm);
  u32 block;
  trfs_dentry *e = dir_get_entry(sb, ROOT_CLUSTER, 0, &block);
  if (e == nullptr) return TRFS_E_IO;
  dentry_init(e, ENTRY_LABEL, &tm, 0, 0, label, 0);
  dir_cache_mark_dirty_and_release_blk(sb, block);
  ls.dirs[0].next_free = 1;
  return TRFS_OK;
}

// 11. The folder "system" at cluster 3.
int layout_system_folder(struct super_block *sb) {
  if (fat_write(sb, SYSTEM_CLUSTER, FAT_EOC) != TRFS_OK) return TRFS_E_IO;
  return format_create_folder(sb, "/system", SYSTEM_CLUSTER, 1, ATTR_HIDDEN);
}

// 12. The system files, from the start of the user segment.
int layout_system_files(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  const u32 cs = 1u << vol->cluster_bits;
  seg_desc &usr = vol->seg[SEG_USR];
  u32 next = usr.first_clu;
  for (u32 k = 0; k < SF_COUNT; k++) {
    const u32 clus = (SYS_FILES[k].size - 1) / cs + 1;
    if (chain(sb, next, clus) != TRFS_OK) return TRFS_E_IO;
    const int rc = create_sys_entry(sb, SYS_FILES[k].name, next, SYS_FILES[k].size);
    if (rc != TRFS_OK) return rc;
    ls.sys_first[k] = next;
    next += clus;
    usr.fc -= clus;
  }
  usr.lc = next - 1;
  vol->log_sector = clu_to_block(vol, ls.sys_first[SF_LOG]);
  return TRFS_OK;
}

// The folders before the table's: the root and "system".
void layout_first_folders(const layout_plan &p) {
  ls.fld_count = 2;
  ls.fld_dir_clus[0] = root_dir_clus(p);
  ls.fld_dir_clus[1] = 1;
  ls.fld_seg[0] = ls.fld_seg[1] = SEG_USR;
  ls.fld_groups[0][0] = ls.fld_groups[0][1] = ls.fld_groups[1][0] = ls.fld_groups[1][1] = SEG_NONE;
  std::snprintf(ls.fld_name[0], sizeof ls.fld_name[0], "/");
  std::snprintf(ls.fld_name[1], sizeof ls.fld_name[1], "/system");
}

// The segment of recording folder fid (row r, directory at dir) from cluster first: the row's
// share of W (the camcorder's own size when its share is 0) in whole groups; its entries whole
// runs of five files less a reserve of 25. Returns its last cluster.
u32 layout_rec_segment(trfs2_volume *vol, const layout_plan &p, const dir_struct_row &r, u32 seg_id, u32 fid,
                       u32 dir, u32 first) {
  const u32 g = p.g;
  u64 K = u64{p.W} * r.percent / 100;
  if (r.key == 5 && r.percent == 0) K = p.C;
  K = K / g * g;
  seg_desc &s = vol->seg[seg_id];
  s.id = static_cast<u8>(seg_id);
  s.seg_type = SEG_TYPE_REC;
  s.rec_type = r.key;
  s.percent = r.percent;
  s.dir_clu = dir;
  s.first_clu = first;
  s.last_clu = static_cast<u32>(s.first_clu + K - 1);
  const u32 e = p.epf[r.key];
  u32 last = p.type_dir_clus[r.key] * dpc_of(vol) - 1;
  last -= (last - 1) % (5 * e);
  last -= 25 * e;
  s.first_ent = 2;
  s.last_ent = last;
  s.num_ents = last - 1;
  s.oe = s.le = s.oen = s.len = 1;
  s.oc = s.lc = s.first_clu - 1;
  s.fc = static_cast<u32>(K);
  s.fe = s.num_ents;
  ls.seg_key[seg_id] = r.key;
  ls.seg_fld[seg_id] = fid;
  ls.fld_seg[fid] = seg_id;
  ls.fld_groups[fid][0] = r.key * SEG_CH_SLOTS;
  if (r.key == 2) ls.fld_groups[fid][1] = 3 * SEG_CH_SLOTS;
  return s.last_clu;
}

// 13. The folders of the table, their directories after the root's; a recording folder with its
// segment after the previous one.
int layout_folders(struct super_block *sb, const layout_plan &p) {
  trfs2_volume *vol = vol_of(sb);
  layout_first_folders(p);
  u32 dir = p.A - p.h + 5;
  u32 seg_id = SEG_FIRST_REC;
  u32 prev_last = vol->seg[SEG_MYF].last_clu;
  for (u32 k = 0; k < p.rows; k++) {
    const dir_struct_row &r = dir_struct[k];
    const u32 fid = ls.fld_count++;
    const size_t name_len = strnlen(r.name, SEG_FLD_NAME_MAX);
    std::memcpy(ls.fld_name[fid], r.name, name_len);
    ls.fld_name[fid][name_len] = '\0';
    ls.fld_groups[fid][0] = ls.fld_groups[fid][1] = SEG_NONE;
    u32 clus = 2;
    if (r.key == FMT_KEY_USER_DIR) {
      ls.fld_seg[fid] = SEG_USR;
    } else if (r.key == REC_TYPE_USER_FOLDER) {
      ls.fld_seg[fid] = SEG_MYF;
      ls.seg_fld[SEG_MYF] = fid;
      vol->seg[SEG_MYF].dir_clu = dir;
    } else {
      clus = p.type_dir_clus[r.key];
      prev_last = layout_rec_segment(vol, p, r, seg_id++, fid, dir, prev_last + 1);
    }
    ls.fld_dir_clus[fid] = clus;
    if (chain(sb, dir, clus) != TRFS_OK) return TRFS_E_IO;
    const int rc = format_create_folder(sb, r.name, dir, clus, 0);
    if (rc != TRFS_OK) return rc;
    dir += clus;
  }
  return TRFS_OK;
}

// 14. The rounding slack goes to the user segment; the later segments move up by it.
void layout_leftover(trfs2_volume *vol, const layout_plan &p) {
  const u32 last_used = vol->seg[vol->num_seg - 1].last_clu;
  const u32 X = (vol->num_clusters - last_used - 1) / p.g * p.g;
  if (X == 0) return;
  seg_desc &usr = vol->seg[SEG_USR];
  usr.last_clu += X;
  usr.fc += X;
  for (u32 k = SEG_MYF; k < vol->num_seg; k++) {
    seg_desc &s = vol->seg[k];
    s.first_clu += X;
    s.last_clu += X;
    if (k == SEG_MYF) s.lc += X;
    else s.oc = s.lc = s.first_clu - 1;
  }
}

// --- 15. The system files' contents ----------------------------------------------------------------

int write_cfg_file(struct super_block *sb) {
  std::vector<u8> cfg(64);
  auto *r = reinterpret_cast<cfg_record *>(cfg.data());
  r->combined_mode = fname_set_index != 0 ? 1 : 0;
  r->files_in_camcorder = static_cast<u8>(fmt_cfg.files_in_camcorder);
  std::strncpy(r->format_version, TRFS_FORMAT_VERSION, sizeof r->format_version);
  le16_store(r->checksum, calc_cfg_checksum(r));
  return write_sys_file(sb, SF_CFG, cfg);
}

int write_rec_file(struct super_block *sb, const layout_plan &p) {
  std::vector<u8> rec(SEG_REC_FILE_SIZE);
  rec[0] = SEG_MAX_RECS;
  std::memcpy(&rec[64], p.recs, sizeof p.recs);
  return write_sys_file(sb, SF_REC, rec);
}

int write_seg_file(struct super_block *sb) {
  const trfs2_volume *vol = vol_of(sb);
  std::vector<u8> segf(SEG_SEG_FILE_SIZE);
  segf[0] = static_cast<u8>(vol->num_seg);
  for (u32 k = 0; k < vol->num_seg; k++) {
    const seg_desc &s = vol->seg[k];
    auto *r = reinterpret_cast<seg_record *>(&segf[32 * (k + 1)]);
    r->id = static_cast<u8>(k);
    r->percent = s.percent;
    r->seg_type = s.seg_type;
    r->rec_type = static_cast<u8>(ls.seg_key[k]);
    r->fld_id = static_cast<u8>(ls.seg_fld[k]);
    le32_store(r->dir_clu, k >= SEG_MYF ? s.dir_clu : 0);
    le32_store(r->first_ent, s.first_ent);
    le32_store(r->last_ent, s.last_ent);
    le32_store(r->first_clu, s.first_clu);
    le32_store(r->last_clu, s.last_clu);
    le16_store(r->checksum, calc_seg_checksum(r));
  }
  return write_sys_file(sb, SF_SEG, segf);
}

int write_fld_file(struct super_block *sb) {
  std::vector<u8> fld(SEG_FLD_FILE_SIZE);
  fld[0] = static_cast<u8>(ls.fld_count);
  for (u32 k = 0; k < ls.fld_count; k++) {
    auto *r = reinterpret_cast<fld_record *>(&fld[128 * (k + 1)]);
    const u32 n = static_cast<u32>(std::strlen(ls.fld_name[k]));
    r->id = static_cast<u8>(k);
    r->n = static_cast<u8>(n);
    r->fld_type = ls.fld_groups[k][0] != SEG_NONE ? FLD_TYPE_REC : FLD_TYPE_PLAIN;
    r->seg_id = static_cast<u8>(ls.fld_seg[k]);
    r->rec_group[0] = static_cast<u8>(ls.fld_groups[k][0]);
    r->rec_group[1] = static_cast<u8>(ls.fld_groups[k][1]);
    const made_dir *d = k < ls.dirs.size() ? &ls.dirs[k] : nullptr;
    le32_store(r->dir_clu, d ? d->dir_clu : 0);
    le32_store(r->dir_clus, ls.fld_dir_clus[k]);
    put_utf16(r->name, ls.fld_name[k], n);
    le16_store(r->checksum, calc_fld_checksum(r));
  }
  return write_sys_file(sb, SF_FLD, fld);
}

int write_erl_file(struct super_block *sb) {
  std::vector<u8> erl(128);
  auto *r = reinterpret_cast<erl_record *>(erl.data());
  const u32 len = static_cast<u32>(std::min<size_t>(std::strlen(fmt_cfg.errlog_name), SEG_ERL_NAME_MAX));
  r->len = static_cast<u8>(len);
  std::memcpy(r->name, fmt_cfg.errlog_name, len);
  le16_store(r->checksum, calc_erl_checksum(r, len));
  return write_sys_file(sb, SF_ERL, erl);
}

int layout_sys_contents(struct super_block *sb, const layout_plan &p) {
  trfs2_volume *vol = vol_of(sb);
  for (u32 k = 0; k < SEG_MAX_RECS; k++) vol->rec[k].newest_ent = -1;
  vol->num_recs = SEG_MAX_RECS;
  int rc;
  if ((rc = write_cfg_file(sb)) != TRFS_OK || (rc = write_rec_file(sb, p)) != TRFS_OK ||
      (rc = write_seg_file(sb)) != TRFS_OK || (rc = write_fld_file(sb)) != TRFS_OK ||
      (rc = write_sys_file(sb, SF_FWI, name_list_file(fmt_cfg.fw_files))) != TRFS_OK ||
      (rc = write_sys_file(sb, SF_SYS, name_list_file(fmt_cfg.sys_files))) != TRFS_OK)
    return rc;
  return write_erl_file(sb);
}

}  // namespace

int format_layout(struct super_block *sb, int capa_index, const u8 *label) {
  trfs2_volume *vol = vol_of(sb);
  ls = {};
  layout_plan plan;
  int rc = plan_layout(1u << vol->cluster_bits, dpc_of(vol), vol->num_clusters, capa_index, &plan);
  if (rc != TRFS_OK) return rc;
  if (layout_clear_dirs(sb, plan) != TRFS_OK) return TRFS_E_IO;
  layout_fixed_segments(vol, plan);
  if (layout_root(sb, plan) != TRFS_OK) return TRFS_E_IO;
  if (label && layout_label(sb, label) != TRFS_OK) return TRFS_E_IO;
  if ((rc = layout_system_folder(sb)) != TRFS_OK || (rc = layout_system_files(sb)) != TRFS_OK ||
      (rc = layout_folders(sb, plan)) != TRFS_OK)
    return rc;
  layout_leftover(vol, plan);
  if ((rc = layout_sys_contents(sb, plan)) != TRFS_OK) return rc;
  return vol->vol_error ? TRFS_E_IO : TRFS_OK;
}

int format_init_journal(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  log_init(vol);
  le32_store(vol->log.blk + 0, 0x55555555);
  le32_store(vol->log.blk + 4, 0);
  le32_store(vol->log.blk + 8, 660);
  le32_store(vol->log.blk + 12, 0);
  return log_write(sb);
}

int format_create_errlog_entry(struct super_block *sb) {
  // A second entry of a system file's name would have the core open that file as its log.
  trfs_file_name log, sys;
  int rc = convert_name(fmt_cfg.errlog_name, &log);
  if (rc != TRFS_OK) return rc;
  for (const auto &f : SYS_FILES)
    if (convert_name(f.name, &sys) == TRFS_OK && nls_compare_uni_name(sys.uni_name, log.uni_name) == 0)
      return TRFS_E_EXISTS;
  return create_sys_entry(sb, fmt_cfg.errlog_name, 0, 0);
}

void format_print_layout(struct super_block *sb) {
  const trfs2_volume *vol = vol_of(sb);
  for (u32 k = 0; k < vol->num_seg; k++) {
    const seg_desc &s = vol->seg[k];
    std::printf(TOOL_TAG_INFO " [seg=%d] dir=%d bgn_ent=%d, end_ent=%d; bgn_clu=%u, end_clu=%u\r\n",
                static_cast<int>(k), static_cast<int>(k >= SEG_MYF ? s.dir_clu : 0),
                static_cast<int>(s.first_ent), static_cast<int>(s.last_ent), s.first_clu, s.last_clu);
  }
  for (u32 k = 0; k < ls.fld_count && k < ls.dirs.size(); k++)
    std::printf(TOOL_TAG_INFO " [fld=%d] dir=%u, seg=%d\r\n", static_cast<int>(k), ls.dirs[k].dir_clu,
                static_cast<int>(ls.fld_seg[k]));
}

}  // namespace TRFS_NS

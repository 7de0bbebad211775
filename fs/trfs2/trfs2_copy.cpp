// Moving a recording into "/myfolder": the copy of its data unit by unit into the
// user-folder segment, the new entry, and the removal of the recording. The target stays
// hidden (its entries marked deleted, its name kept in the short entry's size field) until
// its last unit is copied: a cut that the replay cannot finish (a torn journal block hands the
// card to the check) then leaves the recording whole and no partial copy beside it.
#include <algorithm>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

// The hidden short entry keeps what its deleted mark and check byte overwrite in its size
// field: the first byte of the 8.3 name, the number of extension entries, the check byte
// (case bits), and a mark that tells it from an ordinary deleted entry.
constexpr u8 HIDDEN_MARK = 0xC7;
constexpr u32 SIZE_OFF = 28;

u32 au_clus(const trfs2_volume *vol) { return std::max(1u, TRFS_ALLOC_UNIT >> vol->cluster_bits); }
u32 clus_of(const trfs2_volume *vol, u32 size) { return size == 0 ? 0 : ((size - 1) >> vol->cluster_bits) + 1; }
int latched_or(const trfs2_volume *vol, int rc) { return vol->vol_error ? TRFS_E_IO : rc; }

// Card data that contradicts itself: the check is forced and the volume latched.
#define COPY_INTEGRITY(sb, ...) (fs_integrity_failure(sb, "file_copy", __VA_ARGS__), TRFS_E_IO)

int entry_get(struct super_block *sb, u32 dir, u32 ent, u8 *out) {
  u32 block;
  const trfs_dentry *e = dir_get_entry(sb, dir, ent, &block);
  if (e == nullptr) return TRFS_E_IO;
  std::memcpy(out, e, DENTRY_SIZE);
  dir_cache_release_blk(sb, block);
  return latched_or(vol_of(sb), TRFS_OK);
}

int entry_put(struct super_block *sb, u32 dir, u32 ent, const u8 *in) {
  u32 block;
  trfs_dentry *e = dir_get_entry(sb, dir, ent, &block);
  if (e == nullptr) return TRFS_E_IO;
  std::memcpy(e, in, DENTRY_SIZE);
  dir_cache_mark_dirty_and_release_blk(sb, block);
  return latched_or(vol_of(sb), TRFS_OK);
}

trfs_dentry *as_dentry(u8 *e) { return reinterpret_cast<trfs_dentry *>(e); }

bool hidden_entry(const u8 *e) { return e[0] == 0xE5 && e[11] != ATTR_EXT && e[SIZE_OFF + 3] == HIDDEN_MARK; }

void hide(u8 *e, u32 num_exts) {
  e[SIZE_OFF] = e[0];
  e[SIZE_OFF + 1] = static_cast<u8>(num_exts);
  e[SIZE_OFF + 2] = e[12];
  e[SIZE_OFF + 3] = HIDDEN_MARK;
  e[0] = 0xE5;
  e[12] = dentry_calc_checksum(as_dentry(e), ENTRY_DELETED);
}

void hide_ext(u8 *x) {
  x[0] = 0xE5;
  x[12] = dentry_calc_checksum(as_dentry(x), ENTRY_DELETED);
}

// Links a run of new clusters of "/myfolder" and marks it in the bitmap once that is built.
int chain_run(struct super_block *sb, seg_desc *myf, u32 first, u32 count, u32 next) {
  trfs2_volume *vol = vol_of(sb);
  if (fat_chain_alloc(sb, myf, first, count, next) != TRFS_OK) return TRFS_E_IO;
  if (vol->bitmap_built) Bitmap_nbits_set2(vol->bitmap, first - FIRST_CLUSTER, count);
  return TRFS_OK;
}

// The first cluster of the source unit after the one at cur: the link of its last cluster.
int next_source_unit(struct super_block *sb, u32 cur, u32 unit, u32 *next) {
  u32 last;
  if (fat_chain_follow(sb, cur, unit - 1, &last) != TRFS_OK) return TRFS_E_IO;
  if (fat_chain_next(sb, last, next) != TRFS_OK) return TRFS_E_IO;
  if (*next == FAT_EOC) return COPY_INTEGRITY(sb, "source chain ends at clu=%u before its size (unit=%u)\n", last, unit);
  return TRFS_OK;
}

// Removes a target whose copy could not be finished: journaled as a removal from
// "/myfolder", entries deleted, synced, its chain released.
int drop_target(struct super_block *sb, u32 dir, u32 ent) {
  trfs2_volume *vol = vol_of(sb);
  seg_desc *myf = &vol->seg[SEG_MYF];
  u8 e[DENTRY_SIZE];
  int rc = entry_get(sb, dir, ent, e);
  if (rc != TRFS_OK) return rc;
  const u32 exts = hidden_entry(e) ? e[SIZE_OFF + 1] : dir_count_num_exts(sb, dir, ent);
  const u32 first = dentry_get_clu0(as_dentry(e));
  const bool chained = check_clu_range(vol, first, 1);
  const u32 count = chained ? cluster_count_num_clus(sb, first) : 0;
  if (ent < exts) return COPY_INTEGRITY(sb, "target entry=%u num_exts=%u\n", ent, exts);
  log_begin(sb, LOG_REMOVE, log_kind_length(LOG_REMOVE), SEG_MYF, 0, 0, 0);
  if ((rc = log_remove_write(sb, dir, ent, exts + 1, chained ? first : FAT_EOC, count, 255)) != TRFS_OK)
    return rc;
  for (u32 k = 0; k <= exts && rc == TRFS_OK; k++) {
    if ((rc = entry_get(sb, dir, ent - k, e)) != TRFS_OK) break;
    e[0] = 0xE5;
    e[12] = dentry_calc_checksum(as_dentry(e), ENTRY_DELETED);
    rc = entry_put(sb, dir, ent - k, e);
  }
  if (rc == TRFS_OK) rc = fs_sync(sb);
  if (rc == TRFS_OK && chained) rc = cluster_free_clu_chain_for_myf_seg(sb, myf, first, count);
  return latched_or(vol, rc);
}

}  // namespace

// ==== helpers shared with the replay ==============================================================

int copy_clusters(struct super_block *sb, u32 src, u32 dst, u32 count) {
  trfs2_volume *vol = vol_of(sb);
  while (count > 0) {
    if (vol->vol_error) return TRFS_E_IO;
    if (!check_clu_range(vol, src, 1)) return COPY_INTEGRITY(sb, "source clu=%u (num_clusters=%u)\n", src, vol->num_clusters);
    // The longest contiguous run of the source from src, copied in one request.
    u32 run = 1, clu = src, next = fat_read(sb, clu);
    while (run < count && next == clu + 1) {
      clu = next;
      next = fat_read(sb, clu);
      run++;
    }
    if (!check_clu_range(vol, dst, run)) return COPY_INTEGRITY(sb, "target clu=%u count=%u\n", dst, run);
    if (multi_sector_read_n_write(sb, clu_to_block(vol, src), clu_to_block(vol, dst), run << vol->clu_blk_bits) !=
        TRFS_OK)
      return TRFS_E_IO;
    count -= run;
    dst += run;
    src = next;
    if (count > 0 && (next == FAT_FREE || next >= FAT_EOC_MIN))
      return COPY_INTEGRITY(sb, "source chain ends at clu=%u with %u clusters left\n", clu, count);
  }
  return latched_or(vol, TRFS_OK);
}

int copy_write_target(struct super_block *sb, u32 dir, u32 ent, const u8 *src_entry, const u16 *units,
                      u32 num_exts, const u8 *dos_name, u8 lcase, u32 first_clu, u32 size, bool hidden) {
  if (ent < num_exts) return COPY_INTEGRITY(sb, "target entry=%u num_exts=%u\n", ent, num_exts);
  u8 e[DENTRY_SIZE];
  std::memcpy(e, src_entry, DENTRY_SIZE);
  std::memcpy(e, dos_name, 11);
  dentry_set_clu0(as_dentry(e), first_clu);
  le32_store(e + SIZE_OFF, size);
  e[11] |= ATTR_ARCHIVE;
  e[12] = static_cast<u8>((e[12] & ~0x18) | lcase | DENTRY_MARK);
  e[12] = dentry_calc_checksum(as_dentry(e), ENTRY_FILE);
  if (hidden) hide(e, num_exts);
  int rc = entry_put(sb, dir, ent, e);
  const u8 sum = dos_name_calc_checksum(dos_name);
  for (u32 k = 1; rc == TRFS_OK && k <= num_exts; k++) {
    trfs_dentry x;
    dentry_init_ext(&x, static_cast<u8>(k | (k == num_exts ? 0x40 : 0)), sum, units + 13 * (k - 1));
    if (hidden) hide_ext(reinterpret_cast<u8 *>(&x));
    rc = entry_put(sb, dir, ent - k, reinterpret_cast<const u8 *>(&x));
  }
  return rc;
}

int copy_set_target_size(struct super_block *sb, u32 dir, u32 ent, u32 size, bool last) {
  u8 e[DENTRY_SIZE];
  int rc = entry_get(sb, dir, ent, e);
  if (rc != TRFS_OK) return rc;
  if (!hidden_entry(e)) {
    le32_store(e + SIZE_OFF, size);
    e[11] |= ATTR_ARCHIVE;
    e[12] = dentry_calc_checksum(as_dentry(e), ENTRY_FILE);
    return entry_put(sb, dir, ent, e);
  }
  if (!last) return TRFS_OK;
  const u32 exts = e[SIZE_OFF + 1];
  if (ent < exts) return COPY_INTEGRITY(sb, "target entry=%u num_exts=%u\n", ent, exts);
  // The extension entries first: the short entry makes the file visible.
  for (u32 k = 1; k <= exts; k++) {
    u8 x[DENTRY_SIZE];
    if ((rc = entry_get(sb, dir, ent - k, x)) != TRFS_OK) return rc;
    x[0] = static_cast<u8>(k | (k == exts ? 0x40 : 0));
    x[12] = 0;
    if ((rc = entry_put(sb, dir, ent - k, x)) != TRFS_OK) return rc;
  }
  e[0] = e[SIZE_OFF];
  e[12] = e[SIZE_OFF + 2];
  le32_store(e + SIZE_OFF, size);
  e[11] |= ATTR_ARCHIVE;
  e[12] = dentry_calc_checksum(as_dentry(e), ENTRY_FILE);
  return entry_put(sb, dir, ent, e);
}

int copy_resume(struct super_block *sb, seg_desc *src_seg, u32 dir, u32 ent, u32 src_size, u32 dst_size,
                u32 next_src, u32 last_dst, u32 left) {
  trfs2_volume *vol = vol_of(sb);
  const int rc = cluster_copy_clu_chain(sb, src_seg, dir, ent, src_size, dst_size, next_src, last_dst, left);
  if (rc == TRFS_OK || vol->vol_error) return latched_or(vol, rc);
  return drop_target(sb, dir, ent);
}

// ==== the copy ====================================================================================

int cluster_copy_clu_chain(struct super_block *sb, seg_desc *src_seg, u32 dst_dir, u32 dst_ent, u32 src_size,
                           u32 dst_size, u32 next_src, u32 last_dst, u32 left) {
  trfs2_volume *vol = vol_of(sb);
  seg_desc *myf = &vol->seg[SEG_MYF];
  const u32 unit = au_clus(vol);
  const u32 unit_bytes = unit << vol->cluster_bits;
  static u32 units[COPY_MAX_UNITS];
  static u32 srcs[COPY_MAX_UNITS + 1];
  while (next_src != FAT_EOC && !vol->vol_error) {
    if (left == 0) return COPY_INTEGRITY(sb, "next source clu=%u with no cluster left (entry=%u)\n", next_src, dst_ent);
    const u32 want = std::min((left - 1) / unit + 1, COPY_MAX_UNITS);
    const u32 got = cluster_alloc_for_myf_seg(sb, myf, want, units);
    if (vol->vol_error) break;
    if (got == 0) return TRFS_E_NOSPC;
    // The batch: pair k copies the source unit s(k) into the new unit d(k + 1); d(0) is the
    // unit the target ends in and s(taken) the source unit after the batch.
    log_begin(sb, LOG_COPY_CLU_CHAIN, log_kind_length(LOG_COPY_CLU_CHAIN), src_seg->id, last_dst, next_src, 0);
    srcs[0] = next_src;
    u32 taken = 0;
    bool ended = false;
    while (taken < got && !ended) {
      u32 next = FAT_EOC;
      if (left > unit) {
        if (next_source_unit(sb, srcs[taken], unit, &next) != TRFS_OK) return TRFS_E_IO;
        left -= unit;
      } else {
        ended = true;
      }
      srcs[taken + 1] = next;
      log_append_clu_chain(vol, next, 1);
      log_append_clu_chain(vol, units[taken], 0);
      taken++;
    }
    const u32 size = ended ? src_size : dst_size + taken * unit_bytes;
    // left: the clusters of the last pair when the source ended here, else what follows.
    int rc = log_copy_clu_chain_write(sb, dst_dir, dst_ent, src_size, size, left);
    if (rc == TRFS_OK) rc = fat_write(sb, last_dst + unit - 1, units[0]);
    u32 last_count = unit;
    for (u32 k = 0; k < taken && rc == TRFS_OK; k++) {
      const bool last = k + 1 == taken;
      const u32 count = last && ended ? left : unit;
      rc = copy_clusters(sb, srcs[k], units[k], count);
      if (rc == TRFS_OK) rc = multi_sector_flush(sb);
      if (rc == TRFS_OK) rc = chain_run(sb, myf, units[k], count, last ? FAT_EOC : units[k + 1]);
      last_count = count;
    }
    if (rc != TRFS_OK) break;
    myf->lc = units[taken - 1] + last_count - 1;
    myf->fc -= std::min(myf->fc, taken * unit);
    if ((rc = copy_set_target_size(sb, dst_dir, dst_ent, size, ended)) == TRFS_OK) rc = fs_sync(sb);
    if (rc != TRFS_OK) break;
    last_dst = units[taken - 1];
    next_src = srcs[taken];
    dst_size = size;
  }
  return TRFS_OK;
}

int file_copy(struct super_block *sb, seg_desc *src_seg, u32 src_dir, s32 src_ent, u32 dst_dir,
              trfs_file_name *name, trfs_fid *fid) {
  trfs2_volume *vol = vol_of(sb);
  seg_desc *myf = &vol->seg[SEG_MYF];
  const u32 unit = au_clus(vol);
  const s32 index = dir_search_deleted_or_unused_entries(sb, dst_dir, name->num_exts + 1);
  if (vol->vol_error) return TRFS_E_IO;
  if (index < 0) return TRFS_E_NOSPC;
  const u32 ent = static_cast<u32>(index);
  if (name->lossy) dos_name_attach_numeric_tail(name->dos_name, ent);
  u8 src[DENTRY_SIZE];
  int rc = entry_get(sb, src_dir, static_cast<u32>(src_ent), src);
  if (rc != TRFS_OK) return rc;
  const u32 size = le32_load(src + SIZE_OFF);
  const u32 first = size == 0 ? 0 : dentry_get_clu0(as_dentry(src));
  const u32 n = clus_of(vol, size);
  u32 new_clu = 0, next = FAT_EOC, now = 0, new_size = size;
  if (size > 0) {
    if (myf->fc < n || cluster_alloc_for_myf_seg(sb, myf, 1, &new_clu) == 0) return latched_or(vol, TRFS_E_NOSPC);
    now = std::min(n, unit);
    if (n > unit) {
      if (next_source_unit(sb, first, unit, &next) != TRFS_OK) return TRFS_E_IO;
      new_size = unit << vol->cluster_bits;
    }
  }
  log_begin(sb, LOG_COPY_FILE, log_kind_length(LOG_COPY_FILE), src_seg->id, 0, 0, 0);
  const log_name logged{name->uni_name, name->uni_len, name->num_exts, name->dos_name, name->lcase};
  rc = log_copy_file_write(sb, src_dir, dst_dir, ent, logged, size, new_size, first, new_clu, next, n, src);
  if (rc != TRFS_OK) return rc;
  if (size > 0) {
    rc = copy_clusters(sb, first, new_clu, now);
    if (rc == TRFS_OK) rc = multi_sector_flush(sb);
    if (rc == TRFS_OK) rc = chain_run(sb, myf, new_clu, now, FAT_EOC);
    if (rc != TRFS_OK) return latched_or(vol, rc);
    myf->lc = new_clu + now - 1;
    myf->fc -= std::min(myf->fc, unit);
  }
  const bool more = next != FAT_EOC;
  rc = copy_write_target(sb, dst_dir, ent, src, name->uni_name, name->num_exts, name->dos_name, name->lcase,
                         new_clu, new_size, more);
  if (rc == TRFS_OK) rc = fs_sync(sb);
  if (rc != TRFS_OK) return latched_or(vol, rc);
  if (more) {
    rc = cluster_copy_clu_chain(sb, src_seg, dst_dir, ent, size, new_size, next, new_clu, n - unit);
    if (rc != TRFS_OK && !vol->vol_error) {
      (void)drop_target(sb, dst_dir, ent);
      return latched_or(vol, rc);
    }
    if (vol->vol_error) return TRFS_E_IO;
  }
  const u8 open_count = fid->open_count;
  *fid = {};
  fid->open_count = open_count;
  fid->type = FID_FILE;
  fid->dir = dst_dir;
  fid->entry = index;
  fid->date = le16_load(src + 16);
  fid->time = le16_load(src + 14);
  fid->size = fid->rsize = size;
  fid->dsize = n << vol->cluster_bits;
  fid->fc = size == 0 ? FAT_EOC : new_clu;
  fid->map_index = -1;
  fid->commit_first = FAT_EOC;
  fid->seg = myf;
  return TRFS_OK;
}

// ==== the exported routine ========================================================================

namespace {

trfs_file_name src_name, dst_name;  // every caller holds fs_mutex

}  // namespace

int trfs2_core_copy_file(struct inode *src_dir, const char *src, struct inode *dst_dir, const char *dst,
                         trfs_fid *fid) {
  struct super_block *sb = src_dir->i_sb;
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  if (dst_dir->i_sb != sb) return TRFS_E_NAME;
  const u32 sdir = fid_of(src_dir)->fc, ddir = fid_of(dst_dir)->fc;
  if (uni_name_resolve_name(vol, src, &src_name) != TRFS_OK) return latched_or(vol, TRFS_E_NAME);
  rec_desc *rec = nullptr;
  seg_desc *sseg = seg_find_with_name(vol, sdir, &src_name, &rec);
  if (sseg == nullptr) return latched_or(vol, TRFS_E_BAD_FOLDER);
  if (sseg->id <= SEG_MYF || sseg->seg_type != SEG_TYPE_REC) return latched_or(vol, TRFS_E_NAME);
  const s32 index = dir_find_entry_with_name_for_rec_seg(sb, sseg, &src_name, ENTRY_FILE);
  if (vol->vol_error) return TRFS_E_IO;
  if (index < 0) return TRFS_E_NOT_FOUND;
  if (index < 2 && sdir != FIRST_CLUSTER) return TRFS_E_NAME;
  u8 e[DENTRY_SIZE];
  int rc = entry_get(sb, sdir, static_cast<u32>(index), e);
  if (rc != TRFS_OK) return rc;
  if ((e[11] & ATTR_READONLY) || fopn_find(vol, sdir, index, 255) != nullptr) return TRFS_E_ACCESS;
  if (rec == nullptr) return TRFS_E_BAD_FOLDER;
  if (uni_name_resolve_name(vol, dst, &dst_name) != TRFS_OK) return latched_or(vol, TRFS_E_NAME);
  rec_desc *dst_rec = nullptr;
  seg_desc *dseg = seg_find_with_name(vol, ddir, &dst_name, &dst_rec);
  if (dseg == nullptr) return latched_or(vol, TRFS_E_BAD_FOLDER);
  if (dseg->id != SEG_MYF) return latched_or(vol, TRFS_E_NAME);
  const s32 found = dir_find_entry_with_name_for_usr_seg(sb, ddir, &dst_name, WANT_ANY);
  if (vol->vol_error) return TRFS_E_IO;
  if (found >= -1) return TRFS_E_EXISTS;
  if ((rc = file_copy(sb, sseg, sdir, index, ddir, &dst_name, fid)) != TRFS_OK) return latched_or(vol, rc);
  // The copy is whole: the recording goes.
  u32 first = FAT_EOC, count = 0;
  rc = file_remove_for_rec_seg(sb, sseg, sdir, index, rec, &first, &count);
  if (rc == TRFS_OK) rc = fs_sync(sb);
  if (rc == TRFS_OK && first != FAT_EOC && first != 0 && count > 0)
    rc = cluster_free_clu_chain_for_rec_seg(sb, sseg, 1, &first, &count);
  return latched_or(vol, rc);
}

}  // namespace TRFS_NS

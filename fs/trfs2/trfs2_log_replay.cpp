// Journal replay: completes (or, for a file created in a recording folder, undoes) the
// operation whose record the mount found pending. Every replay writes absolute values, so
// replaying a record again, after a power loss during the replay, gives the same volume.
#include <cstdarg>
#include <algorithm>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

// ==== integrity failures ==========================================================================

void fs_integrity_failure(struct super_block *sb, const char *func, const char *fmt, ...) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return;
  char text[192];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  TRFS_ERR("%s : %s", func, text);
  TRFS_ERR("FSCK forced at next mount time.\n");
  (void)log_rewrite(sb, LOG_FSCK_FORCED, nullptr);
  vol->vol_error = 1;
}

// ==== metadata access (stand-in for the caches and the entry layer) ===============================

namespace {

bool valid_clu(const trfs2_volume *vol, u32 clu) {
  return clu >= FIRST_CLUSTER && clu < vol->num_clusters;
}

// I/O block and byte offset of entry `index` of the folder whose directory starts at dir.
int entry_pos(struct super_block *sb, u32 dir, u32 index, u32 *block, u32 *offset) {
  trfs2_volume *vol = vol_of(sb);
  u32 clu = dir;
  for (u32 hop = 0; hop < (index >> vol->clu_dentry_bits); hop++) {
    if (hop >= vol->num_clusters) break;
    u32 next;
    if (jmeta_fat_get(sb, clu, &next) != TRFS_OK) return TRFS_E_IO;
    if (!valid_clu(vol, next)) {
      fs_integrity_failure(sb, "entry_pos", "dir=%u index=%u: clu=%u next=%u\n", dir, index, clu, next);
      return TRFS_E_IO;
    }
    clu = next;
  }
  if (!valid_clu(vol, clu)) {
    fs_integrity_failure(sb, "entry_pos", "dir=%u index=%u: clu=%u\n", dir, index, clu);
    return TRFS_E_IO;
  }
  const u32 in_clu = index & ((1u << vol->clu_dentry_bits) - 1);
  *block = seg_cluster_block(vol, clu) + (in_clu >> (SECTOR_BITS - 5));
  *offset = (in_clu << 5) & SECTOR_MASK;
  return TRFS_OK;
}

}  // namespace

int jmeta_fat_get(struct super_block *sb, u32 clu, u32 *next) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  if (!valid_clu(vol, clu)) {
    fs_integrity_failure(sb, "fat_get", "clu=%u (num_clusters=%u)\n", clu, vol->num_clusters);
    return TRFS_E_IO;
  }
  u32 block, offset;
  fat_entry_pos(vol, clu, &block, &offset);
  bd_buf *bh;
  if (bd_read(sb, block, &bh) != 0) {
    vol->vol_error = 1;
    return TRFS_E_IO;
  }
  *next = le32_load(bd_data(bh) + offset);
  bd_release(bh);
  return TRFS_OK;
}

int jmeta_fat_set(struct super_block *sb, u32 clu, u32 next) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  if (!valid_clu(vol, clu) || (next != FAT_EOC && next != FAT_FREE && !valid_clu(vol, next))) {
    fs_integrity_failure(sb, "fat_set", "clu=%u next=%u (num_clusters=%u)\n", clu, next, vol->num_clusters);
    return TRFS_E_IO;
  }
  u32 block, offset;
  fat_entry_pos(vol, clu, &block, &offset);
  bd_buf *bh;
  if (bd_read(sb, block, &bh) != 0) {
    vol->vol_error = 1;
    return TRFS_E_IO;
  }
  le32_store(bd_data(bh) + offset, next);
  bd_write(sb, bh);
  bd_release(bh);
  return TRFS_OK;
}

int jmeta_entry_read(struct super_block *sb, u32 dir, u32 index, u8 *entry) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  u32 block, offset;
  if (entry_pos(sb, dir, index, &block, &offset) != TRFS_OK) return TRFS_E_IO;
  bd_buf *bh;
  if (bd_read(sb, block, &bh) != 0) {
    vol->vol_error = 1;
    return TRFS_E_IO;
  }
  std::memcpy(entry, bd_data(bh) + offset, 32);
  bd_release(bh);
  return TRFS_OK;
}

int jmeta_entry_write(struct super_block *sb, u32 dir, u32 index, const u8 *entry) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  u32 block, offset;
  if (entry_pos(sb, dir, index, &block, &offset) != TRFS_OK) return TRFS_E_IO;
  bd_buf *bh;
  if (bd_read(sb, block, &bh) != 0) {
    vol->vol_error = 1;
    return TRFS_E_IO;
  }
  std::memcpy(bd_data(bh) + offset, entry, 32);
  bd_write(sb, bh);
  bd_release(bh);
  return TRFS_OK;
}

int jmeta_free_chain(struct super_block *sb, u32 clu, u32 max) {
  trfs2_volume *vol = vol_of(sb);
  // An entry already free means an earlier run of the same release got here: stop.
  for (u32 n = 0; n < max && n < vol->num_clusters && clu != FAT_EOC; n++) {
    u32 next;
    if (jmeta_fat_get(sb, clu, &next) != TRFS_OK) return TRFS_E_IO;
    if (next == FAT_FREE) return TRFS_OK;
    if (jmeta_fat_set(sb, clu, FAT_FREE) != TRFS_OK) return TRFS_E_IO;
    if (next >= FAT_EOC_MIN) return TRFS_OK;
    clu = next;
  }
  return TRFS_OK;
}

int jmeta_sync(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  if (bd_flush(sb) != 0 || bd_sync(sb) != 0) {
    vol->vol_error = 1;
    return TRFS_E_IO;
  }
  return TRFS_OK;
}

u8 jmeta_check_byte(const u8 *e) {
  u32 s = 0;
  auto rot = [](u32 x) {
    x &= 15;
    return ((x >> 1) | (x << 3)) & 15;
  };
  auto add = [&](u8 b) {
    s = rot(s) + (b >> 4);
    s = rot(s) + (b & 15);
  };
  for (int k = 0; k < 12; k++) add(e[k]);
  for (int k = 20; k < 22; k++) add(e[k]);
  for (int k = 26; k < 32; k++) add(e[k]);
  u32 v = s & 15;
  if (v == 0) v = 15;
  return static_cast<u8>((e[12] & ~0x66) | ((v & 3) << 1) | ((v >> 2) << 5));
}

u8 jmeta_deleted_checksum(const u8 *e) {
  u8 c = 0;
  for (int k = 0; k < 32; k++) {
    if (k == 12) continue;
    c = static_cast<u8>(((c >> 1) | (c << 7)) + e[k]);
  }
  return c == 0 ? 0xFF : c;
}

// ==== replay steps ================================================================================

namespace {

constexpr u8 ATTR_ARCHIVE = 0x20;

struct replay_ctx {
  struct super_block *sb;
  trfs2_volume *vol;
  const u8 *r;  // the replay copy
  seg_desc *seg;
  u32 w(u32 i) const { return log_word(r, i); }
  const u8 *entry_at(u32 word) const { return r + 4 * word; }
};

// Deletes n entries from ent downward; in a recording segment's ring the walk wraps from
// first_ent to last_ent.
int delete_entries(const replay_ctx &c, const seg_desc *ring, u32 dir, u32 ent, u32 n) {
  for (u32 k = 0; k < n; k++) {
    s64 index = static_cast<s64>(ent) - k;
    if (ring && ring->seg_type == SEG_TYPE_REC && index < static_cast<s64>(ring->first_ent))
      index += ring->num_ents;
    if (index < 0) {
      fs_integrity_failure(c.sb, "delete_entries", "dir=%u ent=%u num_ents=%u\n", dir, ent, n);
      return TRFS_E_IO;
    }
    u8 e[32];
    int rc = jmeta_entry_read(c.sb, dir, static_cast<u32>(index), e);
    if (rc != TRFS_OK) return rc;
    e[0] = 0xE5;
    e[12] = jmeta_deleted_checksum(e);
    if ((rc = jmeta_entry_write(c.sb, dir, static_cast<u32>(index), e)) != TRFS_OK) return rc;
  }
  return TRFS_OK;
}

// Rewrites the size and first cluster of a file entry with the archive bit and checksum.
int set_entry_size(const replay_ctx &c, u32 dir, u32 ent, u32 first_clu, u32 size) {
  u8 e[32];
  int rc = jmeta_entry_read(c.sb, dir, ent, e);
  if (rc != TRFS_OK) return rc;
  le16_store(e + 20, static_cast<u16>(first_clu >> 16));
  le16_store(e + 26, static_cast<u16>(first_clu));
  le32_store(e + 28, size);
  e[11] |= ATTR_ARCHIVE;
  e[12] = jmeta_check_byte(e);
  return jmeta_entry_write(c.sb, dir, ent, e);
}

int replay_modify_entry(const replay_ctx &c) {
  return jmeta_entry_write(c.sb, c.w(167), c.w(175), c.entry_at(183));
}

int replay_fsck_modify_entry(const replay_ctx &c) {
  for (u32 i = 0; i < c.w(166); i++) {
    int rc = jmeta_entry_write(c.sb, c.w(167 + i), c.w(175 + i), c.entry_at(183 + 8 * i));
    if (rc != TRFS_OK) return rc;
  }
  return TRFS_OK;
}

// Lock: the entries move from their home positions to the locked-file slots; unlock: back.
int replay_lock(const replay_ctx &c, bool lock) {
  const u32 dir = c.w(165);
  const u32 to = lock ? 177 : 169, from = lock ? 169 : 177;
  for (u32 i = 0; i < c.w(168); i++) {
    int rc = jmeta_entry_write(c.sb, dir, c.w(to + i), c.entry_at(185 + 8 * i));
    if (rc != TRFS_OK) return rc;
  }
  for (u32 i = 0; i < c.w(168); i++) {
    int rc = delete_entries(c, nullptr, dir, c.w(from + i), 1);
    if (rc != TRFS_OK) return rc;
  }
  return TRFS_OK;
}

int replay_fsck_delete_entries(const replay_ctx &c) {
  return delete_entries(c, nullptr, c.w(165), c.w(166), c.w(167));
}

int replay_fsck_trunc(const replay_ctx &c) { return jmeta_fat_set(c.sb, c.w(165), FAT_EOC); }

int replay_fsck_lost_clusters(const replay_ctx &c) {
  for (u32 i = 0; i < c.w(166); i++) {
    int rc = jmeta_fat_set(c.sb, c.w(167 + i), FAT_FREE);
    if (rc != TRFS_OK) return rc;
  }
  if (c.w(165) == 1) c.seg->fc += c.w(166);
  return TRFS_OK;
}

// Clears every cluster of the logged runs; returns how many entries it cleared.
int clear_runs(const replay_ctx &c, u32 count_word, u32 start_word, u32 len_word, u32 *cleared) {
  *cleared = 0;
  for (u32 i = 0; i < c.w(count_word); i++) {
    const u32 first = c.w(start_word + i);
    const u32 n = std::max(1u, c.w(len_word + i));
    for (u32 k = 0; k < n; k++) {
      int rc = jmeta_fat_set(c.sb, first + k, FAT_FREE);
      if (rc != TRFS_OK) return rc;
      (*cleared)++;
    }
  }
  return TRFS_OK;
}

int replay_fsck_free_chain(const replay_ctx &c) {
  u32 cleared;
  int rc = clear_runs(c, 216, 217, 617, &cleared);
  if (rc != TRFS_OK) return rc;
  seg_desc &usr = c.vol->seg[SEG_USR];
  for (u32 i = 0; i < c.w(216); i++) {
    const u32 first = c.w(217 + i);
    if (first >= usr.first_clu && first <= usr.last_clu) usr.fc += std::max(1u, c.w(617 + i));
  }
  if ((rc = jmeta_sync(c.sb)) != TRFS_OK) return rc;
  return jmeta_free_chain(c.sb, c.w(166), ~0u);
}

int replay_free_chain(const replay_ctx &c) {
  u32 cleared;
  int rc = clear_runs(c, 216, 217, 617, &cleared);
  if (rc != TRFS_OK) return rc;
  if (c.seg->id == SEG_MYF)
    c.seg->fc += c.w(216) * std::max(1u, TRFS_ALLOC_UNIT >> c.vol->cluster_bits);
  else if (c.seg->seg_type == SEG_TYPE_USER)
    c.seg->fc += cleared;
  if ((rc = jmeta_sync(c.sb)) != TRFS_OK) return rc;
  if (c.seg->seg_type == SEG_TYPE_REC) {
    for (u32 i = 0; i < c.w(165); i++)
      if (c.w(166 + i) != FAT_EOC && (rc = jmeta_free_chain(c.sb, c.w(166 + i), c.w(191 + i))) != TRFS_OK)
        return rc;
    return TRFS_OK;
  }
  if (c.w(165) == 0 || c.w(166) == FAT_EOC) return TRFS_OK;
  return jmeta_free_chain(c.sb, c.w(166), c.seg->id == SEG_MYF ? c.w(191) : ~0u);
}

int replay_fsck_remove(const replay_ctx &c) {
  const u32 src = c.w(170);
  int rc = delete_entries(c, &c.vol->seg[src], c.w(165), c.w(166), c.w(167));
  if (rc == TRFS_OK) rc = jmeta_sync(c.sb);
  if (rc == TRFS_OK && c.w(168) != FAT_EOC && c.w(168) != 0) rc = jmeta_free_chain(c.sb, c.w(168), ~0u);
  return rc;
}

int replay_remove(const replay_ctx &c) {
  int rc = delete_entries(c, c.seg, c.w(165), c.w(166), c.w(167));
  if (rc == TRFS_OK) rc = jmeta_sync(c.sb);
  if (rc == TRFS_OK && c.w(168) != 0 && c.w(168) != FAT_EOC)
    rc = jmeta_free_chain(c.sb, c.w(168), c.w(169) ? c.w(169) : ~0u);
  return rc;
}

int replay_trunc(const replay_ctx &c) {
  const u32 size = c.w(167);
  u8 e[32];
  int rc = jmeta_entry_read(c.sb, c.w(165), c.w(166), e);
  if (rc != TRFS_OK) return rc;
  const u32 first = size == 0 ? 0 : (static_cast<u32>(le16_load(e + 20)) << 16 | le16_load(e + 26));
  if ((rc = set_entry_size(c, c.w(165), c.w(166), first, size)) != TRFS_OK) return rc;
  if (c.w(168) != FAT_EOC && (rc = jmeta_fat_set(c.sb, c.w(168), FAT_EOC)) != TRFS_OK) return rc;
  if ((rc = jmeta_sync(c.sb)) != TRFS_OK) return rc;
  if (c.w(169) == 0 || c.w(169) == FAT_EOC) return TRFS_OK;
  return jmeta_free_chain(c.sb, c.w(169), c.seg->id == SEG_MYF ? c.w(170) : ~0u);
}

// A file of a plain folder grew: its runs are single clusters linked in order.
int replay_write_user(const replay_ctx &c) {
  const u32 runs = c.w(172);
  int rc;
  u32 prev = c.w(169);
  for (u32 i = 0; i < runs; i++) {
    const u32 clu = c.w(173 + i);
    if (prev != FAT_EOC && (rc = jmeta_fat_set(c.sb, prev, clu)) != TRFS_OK) return rc;
    prev = clu;
  }
  if (runs > 0) {
    if ((rc = jmeta_fat_set(c.sb, prev, FAT_EOC)) != TRFS_OK) return rc;
    c.seg->lc = prev;
    c.seg->fc -= std::min(c.seg->fc, c.w(170));
  }
  const u32 dir = c.w(165), ent = c.w(166), size = c.w(167), first = c.w(168);
  u32 rest = first;
  if (size != 0) {
    // Cut the chain after the file's last cluster; what follows is released.
    u32 clu = first;
    const u32 count = ((size - 1) >> c.vol->cluster_bits) + 1;
    for (u32 k = 1; k < count; k++)
      if ((rc = jmeta_fat_get(c.sb, clu, &clu)) != TRFS_OK) return rc;
    if ((rc = jmeta_fat_get(c.sb, clu, &rest)) != TRFS_OK) return rc;
    if ((rc = jmeta_fat_set(c.sb, clu, FAT_EOC)) != TRFS_OK) return rc;
    c.seg->lc = clu;
  }
  if ((rc = set_entry_size(c, dir, ent, size == 0 ? 0 : first, size)) != TRFS_OK) return rc;
  if ((rc = jmeta_sync(c.sb)) != TRFS_OK) return rc;
  if (rest == FAT_EOC || rest == FAT_FREE || rest >= FAT_EOC_MIN) return TRFS_OK;
  return jmeta_free_chain(c.sb, rest, ~0u);
}

}  // namespace

int log_replay(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  const u8 *r = vol->log.replay;
  const u32 kind = log_word(r, LOG_W_KIND);
  const u32 seg_id = log_word(r, LOG_W_SEG);
  if (seg_id >= vol->num_seg && kind != LOG_NULL && kind != LOG_FSCK_NULL) {
    fs_integrity_failure(sb, "log_replay", "kind=%u seg=%u\n", kind, seg_id);
    return TRFS_E_IO;
  }
  replay_ctx c{sb, vol, r, &vol->seg[seg_id < SEG_MAX_SEGS ? seg_id : 0]};
  const bool rec_seg = c.seg->seg_type == SEG_TYPE_REC;
  int rc;
  switch (kind) {
    case LOG_NULL:
    case LOG_FSCK_NULL:
      return TRFS_OK;
    case LOG_MODIFY_ENTRY: rc = replay_modify_entry(c); break;
    case LOG_FSCK_MODIFY_ENTRY: rc = replay_fsck_modify_entry(c); break;
    case LOG_LOCK_FILE: rc = replay_lock(c, true); break;
    case LOG_UNLOCK_FILE: rc = replay_lock(c, false); break;
    case LOG_FSCK_DELETE_ENTRIES: rc = replay_fsck_delete_entries(c); break;
    case LOG_FSCK_TRUNC_CLU_CHAIN: rc = replay_fsck_trunc(c); break;
    case LOG_FSCK_LOST_CLUSTERS: rc = replay_fsck_lost_clusters(c); break;
    case LOG_FSCK_FREE_CLU_CHAIN: rc = replay_fsck_free_chain(c); break;
    case LOG_FSCK_REMOVE: rc = replay_fsck_remove(c); break;
    case LOG_FREE_CLU_CHAIN: rc = replay_free_chain(c); break;
    // The recording-segment forms also move the ring state, which the space accounting
    // owns; until it lands only the plain-folder forms are replayed.
    case LOG_REMOVE: rc = rec_seg ? TRFS_E_NOT_SUPPORTED : replay_remove(c); break;
    case LOG_TRUNC_FILE: rc = rec_seg ? TRFS_E_NOT_SUPPORTED : replay_trunc(c); break;
    case LOG_WRITE_FILE:
      rc = (rec_seg || c.seg->id == SEG_MYF) ? TRFS_E_NOT_SUPPORTED : replay_write_user(c);
      break;
    default:
      rc = TRFS_E_NOT_SUPPORTED;
      break;
  }
  if (rc == TRFS_OK) rc = jmeta_sync(sb);
  return rc;
}

}  // namespace TRFS_NS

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
  TRFS_INTEGRITY_FAILURE(vol);
}

// ==== metadata access =============================================================================

namespace {

// A copy of entry i of the directory at d. 0, or 1 when the chain breaks (integrity failure).
int entry_read(struct super_block *sb, u32 d, u32 i, u8 *out) {
  u32 block;
  const trfs_dentry *e = dir_get_entry(sb, d, i, &block);
  if (!e) return TRFS_E_IO;
  std::memcpy(out, e, DENTRY_SIZE);
  dir_cache_release_blk(sb, block);
  return vol_of(sb)->vol_error ? TRFS_E_IO : TRFS_OK;
}

int entry_write(struct super_block *sb, u32 d, u32 i, const u8 *in) {
  u32 block;
  trfs_dentry *e = dir_get_entry(sb, d, i, &block);
  if (!e) return TRFS_E_IO;
  std::memcpy(e, in, DENTRY_SIZE);
  dir_cache_mark_dirty_and_release_blk(sb, block);
  return vol_of(sb)->vol_error ? TRFS_E_IO : TRFS_OK;
}

// Frees the chain from clu up to its end mark, at most max clusters. An entry already free
// means an earlier run of the same release got here: the walk stops there.
int free_chain(struct super_block *sb, u32 clu, u32 max) {
  trfs2_volume *vol = vol_of(sb);
  for (u32 n = 0; n < max && n < vol->num_clusters && clu != FAT_EOC; n++) {
    if (!check_clu_range(vol, clu, 1)) {
      fs_integrity_failure(sb, "free_chain", "clu=%u (num_clusters=%u)\n", clu, vol->num_clusters);
      return TRFS_E_IO;
    }
    const u32 next = fat_read(sb, clu);
    if (vol->vol_error) return TRFS_E_IO;
    if (next == FAT_FREE) return TRFS_OK;
    if (fat_write(sb, clu, FAT_FREE) != TRFS_OK) return TRFS_E_IO;
    clu = next;
  }
  return TRFS_OK;
}

// The FAT entry of a logged cluster, checked against the volume first.
int fat_get(struct super_block *sb, u32 clu, u32 *next) {
  trfs2_volume *vol = vol_of(sb);
  if (!check_clu_range(vol, clu, 1)) {
    fs_integrity_failure(sb, "log_replay", "clu=%u (num_clusters=%u)\n", clu, vol->num_clusters);
    return TRFS_E_IO;
  }
  *next = fat_read(sb, clu);
  return vol->vol_error ? TRFS_E_IO : TRFS_OK;
}

}  // namespace

// ==== replay steps ================================================================================

namespace {

constexpr u32 ROOT_CLUSTER = FIRST_CLUSTER;

struct replay_ctx {
  struct super_block *sb;
  trfs2_volume *vol;
  const u8 *r;  // the replay copy
  seg_desc *seg;
  u32 w(u32 i) const { return log_word(r, i); }
  const u8 *entry_at(u32 word) const { return r + 4 * word; }
};

// Positions in a segment's ring: a logged run of clusters (it may run over the ring's end
// back to its start) or a ring entry. Everything a replay computes from the ring assumes
// them inside it; one outside is an integrity failure, found before anything is written.
int check_run(const replay_ctx &c, const seg_desc *seg, u32 first, u32 count) {
  if (first >= seg->first_clu && first <= seg->last_clu && count >= 1 && count <= seg->num_clus)
    return TRFS_OK;
  fs_integrity_failure(c.sb, "log_replay", "seg=%u clu=%u count=%u (first_clu=%u last_clu=%u)\n",
                       seg->id, first, count, seg->first_clu, seg->last_clu);
  return TRFS_E_IO;
}

int check_ring_entries(const replay_ctx &c, const seg_desc *ring, u32 ent, u32 n) {
  if (ent >= ring->first_ent && ent <= ring->last_ent && n <= ring->num_ents) return TRFS_OK;
  fs_integrity_failure(c.sb, "log_replay", "seg=%u ent=%u num_ents=%u (first_ent=%u last_ent=%u)\n",
                       ring->id, ent, n, ring->first_ent, ring->last_ent);
  return TRFS_E_IO;
}

// Deletes n entries from ent downward; in a recording segment's ring the walk wraps from
// first_ent to last_ent.
int delete_entries(const replay_ctx &c, const seg_desc *ring, u32 dir, u32 ent, u32 n) {
  if (ring && ring->seg_type == SEG_TYPE_REC && n > 0) {
    const int rc = check_ring_entries(c, ring, ent, n);
    if (rc != TRFS_OK) return rc;
  }
  for (u32 k = 0; k < n; k++) {
    s64 index = static_cast<s64>(ent) - k;
    if (ring && ring->seg_type == SEG_TYPE_REC && index < static_cast<s64>(ring->first_ent))
      index += ring->num_ents;
    if (index < 0) {
      fs_integrity_failure(c.sb, "delete_entries", "dir=%u ent=%u num_ents=%u\n", dir, ent, n);
      return TRFS_E_IO;
    }
    u8 e[32];
    int rc = entry_read(c.sb, dir, static_cast<u32>(index), e);
    if (rc != TRFS_OK) return rc;
    e[0] = 0xE5;
    e[12] = dentry_calc_checksum(reinterpret_cast<trfs_dentry *>(e), ENTRY_DELETED);
    if ((rc = entry_write(c.sb, dir, static_cast<u32>(index), e)) != TRFS_OK) return rc;
  }
  return TRFS_OK;
}

// Rewrites the size and first cluster of a file entry with the archive bit and checksum.
int set_entry_size(const replay_ctx &c, u32 dir, u32 ent, u32 first_clu, u32 size) {
  u8 e[32];
  int rc = entry_read(c.sb, dir, ent, e);
  if (rc != TRFS_OK) return rc;
  le16_store(e + 20, static_cast<u16>(first_clu >> 16));
  le16_store(e + 26, static_cast<u16>(first_clu));
  le32_store(e + 28, size);
  e[11] |= ATTR_ARCHIVE;
  e[12] = dentry_calc_checksum(reinterpret_cast<trfs_dentry *>(e), ENTRY_FILE);
  return entry_write(c.sb, dir, ent, e);
}

int replay_modify_entry(const replay_ctx &c) {
  return entry_write(c.sb, c.w(167), c.w(175), c.entry_at(183));
}

int replay_fsck_modify_entry(const replay_ctx &c) {
  for (u32 i = 0; i < c.w(166); i++) {
    int rc = entry_write(c.sb, c.w(167 + i), c.w(175 + i), c.entry_at(183 + 8 * i));
    if (rc != TRFS_OK) return rc;
  }
  return TRFS_OK;
}

// Lock: the entries move from their home positions to the locked-file slots; unlock: back.
int replay_lock(const replay_ctx &c, bool lock) {
  const u32 dir = c.w(165);
  const u32 to = lock ? 177 : 169, from = lock ? 169 : 177;
  for (u32 i = 0; i < c.w(168); i++) {
    int rc = entry_write(c.sb, dir, c.w(to + i), c.entry_at(185 + 8 * i));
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

int replay_fsck_trunc(const replay_ctx &c) { return fat_write(c.sb, c.w(165), FAT_EOC); }

int replay_fsck_lost_clusters(const replay_ctx &c) {
  for (u32 i = 0; i < c.w(166); i++) {
    int rc = fat_write(c.sb, c.w(167 + i), FAT_FREE);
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
      int rc = fat_write(c.sb, first + k, FAT_FREE);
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
  if ((rc = fs_sync(c.sb)) != TRFS_OK) return rc;
  return free_chain(c.sb, c.w(166), ~0u);
}

int replay_free_chain(const replay_ctx &c) {
  u32 cleared = 0;
  int rc = TRFS_OK;
  if (c.seg->seg_type != SEG_TYPE_REC && c.seg->id != SEG_MYF) {
    rc = clear_runs(c, 216, 217, 617, &cleared);
  } else {
    // Runs of a ring: freed in the ring, over its end back to its start.
    for (u32 i = 0; i < c.w(216); i++)
      if ((rc = check_run(c, c.seg, c.w(217 + i), std::max(1u, c.w(617 + i)))) != TRFS_OK) return rc;
    for (u32 i = 0; i < c.w(216); i++)
      if ((rc = fat_chain_free(c.sb, c.seg, c.w(217 + i), std::max(1u, c.w(617 + i)))) != TRFS_OK) return rc;
  }
  if (rc != TRFS_OK) return rc;
  if (c.seg->id == SEG_MYF)
    c.seg->fc += c.w(216) * std::max(1u, TRFS_ALLOC_UNIT >> c.vol->cluster_bits);
  else if (c.seg->seg_type == SEG_TYPE_USER)
    c.seg->fc += cleared;
  if ((rc = fs_sync(c.sb)) != TRFS_OK) return rc;
  if (c.seg->seg_type == SEG_TYPE_REC) {
    for (u32 i = 0; i < c.w(165); i++)
      if (c.w(166 + i) != FAT_EOC && (rc = free_chain(c.sb, c.w(166 + i), c.w(191 + i))) != TRFS_OK)
        return rc;
    return TRFS_OK;
  }
  if (c.w(165) == 0 || c.w(166) == FAT_EOC) return TRFS_OK;
  return free_chain(c.sb, c.w(166), c.seg->id == SEG_MYF ? c.w(191) : ~0u);
}

int replay_fsck_remove(const replay_ctx &c) {
  const u32 src = c.w(170);
  int rc = delete_entries(c, &c.vol->seg[src], c.w(165), c.w(166), c.w(167));
  if (rc == TRFS_OK) rc = fs_sync(c.sb);
  if (rc == TRFS_OK && c.w(168) != FAT_EOC && c.w(168) != 0) rc = free_chain(c.sb, c.w(168), ~0u);
  return rc;
}

int replay_remove(const replay_ctx &c) {
  int rc = delete_entries(c, c.seg, c.w(165), c.w(166), c.w(167));
  if (rc == TRFS_OK) rc = fs_sync(c.sb);
  if (rc == TRFS_OK && c.w(168) != 0 && c.w(168) != FAT_EOC)
    rc = free_chain(c.sb, c.w(168), c.w(169) ? c.w(169) : ~0u);
  return rc;
}

int replay_trunc(const replay_ctx &c) {
  const u32 size = c.w(167);
  u8 e[32];
  int rc = entry_read(c.sb, c.w(165), c.w(166), e);
  if (rc != TRFS_OK) return rc;
  const u32 first = size == 0 ? 0 : (static_cast<u32>(le16_load(e + 20)) << 16 | le16_load(e + 26));
  if ((rc = set_entry_size(c, c.w(165), c.w(166), first, size)) != TRFS_OK) return rc;
  if (c.w(168) != FAT_EOC && (rc = fat_write(c.sb, c.w(168), FAT_EOC)) != TRFS_OK) return rc;
  if ((rc = fs_sync(c.sb)) != TRFS_OK) return rc;
  if (c.w(169) == 0 || c.w(169) == FAT_EOC) return TRFS_OK;
  return free_chain(c.sb, c.w(169), c.seg->id == SEG_MYF ? c.w(170) : ~0u);
}

// Every run of a file-write record, and the chain end it continues, inside the record's
// segment; in a plain folder other than "/myfolder" each run is one cluster (unit 1).
int check_write_runs(const replay_ctx &c, u32 unit) {
  int rc;
  if (c.w(169) != FAT_EOC && (rc = check_run(c, c.seg, c.w(169), 1)) != TRFS_OK) return rc;
  for (u32 i = 0; i < c.w(172); i++) {
    const u32 count = c.seg->seg_type == SEG_TYPE_REC ? std::max(1u, c.w(574 + i)) : unit;
    if ((rc = check_run(c, c.seg, c.w(173 + i), count)) != TRFS_OK) return rc;
  }
  return TRFS_OK;
}

// A file of a plain folder grew. In "/myfolder" its runs are allocation units chained in the
// segment's ring; in the other plain folders single clusters linked in order.
int replay_write_user(const replay_ctx &c) {
  const bool myf = c.seg->id == SEG_MYF;
  const u32 runs = c.w(172);
  int rc;
  u32 prev = c.w(169);
  if ((rc = check_write_runs(c, myf ? std::max(1u, TRFS_ALLOC_UNIT >> c.vol->cluster_bits) : 1)) != TRFS_OK)
    return rc;
  for (u32 i = 0; i < runs; i++) {
    const u32 first = c.w(173 + i), count = std::max(1u, c.w(574 + i));
    if (prev != FAT_EOC && (rc = fat_write(c.sb, prev, first)) != TRFS_OK) return rc;
    const u32 next = i + 1 < runs ? c.w(173 + i + 1) : FAT_EOC;
    if (myf) {
      if ((rc = fat_chain_alloc(c.sb, c.seg, first, count, next)) != TRFS_OK) return rc;
      prev = c.seg->first_clu + (first - c.seg->first_clu + count - 1) % std::max(1u, c.seg->num_clus);
    } else {
      if ((rc = fat_write(c.sb, first, next)) != TRFS_OK) return rc;
      prev = first;
    }
  }
  if (runs > 0) {
    c.seg->lc = prev;
    const u32 taken = myf ? runs * std::max(1u, TRFS_ALLOC_UNIT >> c.vol->cluster_bits) : c.w(170);
    c.seg->fc -= std::min(c.seg->fc, taken);
  }
  const u32 dir = c.w(165), ent = c.w(166), size = c.w(167), first = c.w(168);
  u32 rest = first;
  if (size != 0) {
    // Cut the chain after the file's last cluster; what follows is released.
    u32 clu;
    if ((rc = fat_chain_follow(c.sb, first, (size - 1) >> c.vol->cluster_bits, &clu)) != TRFS_OK) return rc;
    if ((rc = fat_get(c.sb, clu, &rest)) != TRFS_OK) return rc;
    if ((rc = fat_write(c.sb, clu, FAT_EOC)) != TRFS_OK) return rc;
    c.seg->lc = clu;
  }
  if ((rc = set_entry_size(c, dir, ent, size == 0 ? 0 : first, size)) != TRFS_OK) return rc;
  if ((rc = fs_sync(c.sb)) != TRFS_OK) return rc;
  if (rest == FAT_FREE || rest >= FAT_EOC_MIN) return TRFS_OK;
  // Up to the chain's end: a write far past the end links the clusters of earlier records'
  // steps before this one's, and num_clus_to_free counts this record's only.
  return free_chain(c.sb, rest, ~0u);
}

// The size the replay of a recording's reservation gives its file: the record's (what was
// written when the chain was reserved, or at the last sync), or more when the entry already
// shows this chain with a size its data reached since (the entry follows the written data,
// never past the chain's clusters). A record of runs added to a chain at the close carries the
// file's final size.
int kept_entry_size(const replay_ctx &c, u32 dir, u32 ent, u32 first, u32 *size) {
  const u32 runs = c.w(172);
  if (runs > 0 && c.w(169) != FAT_EOC) return TRFS_OK;
  u8 e[DENTRY_SIZE];
  int rc = entry_read(c.sb, dir, ent, e);
  if (rc != TRFS_OK) return rc;
  const trfs_dentry *d = reinterpret_cast<const trfs_dentry *>(e);
  const u32 shown = le32_load(e + 28);
  if (dentry_get_type(d) != ENTRY_FILE || dentry_get_clu0(d) != first || shown <= *size) return TRFS_OK;
  u64 held = 0;
  if (runs > 0) {
    for (u32 i = 0; i < runs; i++) held += std::max(1u, c.w(574 + i));
  } else {
    // The reservation's runs are the chain on the card already (a sync folded the record).
    for (u32 clu = first; held < c.vol->num_clusters && clu != FAT_EOC && clu != FAT_FREE; held++)
      if ((rc = fat_get(c.sb, clu, &clu)) != TRFS_OK) return rc;
  }
  if (shown <= held << c.vol->cluster_bits) *size = shown;
  return TRFS_OK;
}

// A recording file grew: its runs are chained in the segment's ring, its entry takes the
// logged first cluster and size, and a pre-allocation is committed to the ring.
int replay_write_rec(const replay_ctx &c) {
  const u32 dir = c.w(165), ent = c.w(166), first = c.w(168);
  u32 size = c.w(167);
  int rc = check_write_runs(c, 1);
  if (rc == TRFS_OK) rc = check_ring_entries(c, c.seg, ent, 1);
  if (rc == TRFS_OK && fl_pre_alloc == 1) rc = kept_entry_size(c, dir, ent, first, &size);
  if (rc == TRFS_OK) rc = set_entry_size(c, dir, ent, first, size);
  if (rc != TRFS_OK) return rc;
  const u32 runs = c.w(172);
  u32 last = FAT_EOC;
  if (runs > 0) {
    u32 prev = c.w(169);
    for (u32 i = 0; i < runs; i++) {
      const u32 run = c.w(173 + i), count = std::max(1u, c.w(574 + i));
      if (prev != FAT_EOC && (rc = fat_write(c.sb, prev, run)) != TRFS_OK) return rc;
      const u32 next = i + 1 < runs ? c.w(173 + i + 1) : FAT_EOC;
      if ((rc = fat_chain_alloc(c.sb, c.seg, run, count, next)) != TRFS_OK) return rc;
      prev = c.seg->first_clu + (run - c.seg->first_clu + count - 1) % c.seg->num_clus;
    }
    last = prev;
  }
  if (runs > 0 && c.w(171) != 0) {
    u8 e[DENTRY_SIZE];
    if ((rc = entry_read(c.sb, dir, ent, e)) != TRFS_OK) return rc;
    seg_decrease_free_clus(c.sb, c.seg, static_cast<s32>(ent), le16_load(e + 16), le16_load(e + 14),
                           c.w(173), last);
  }
  c.vol->last_rec_dir = dir;
  c.vol->last_rec_ent = ent;
  return TRFS_OK;
}

// Recording files removed (one, or a batch of the auto-removal): entries deleted in the ring,
// entries and clusters given back to the ring, then the chains released.
int replay_remove_rec(const replay_ctx &c, u32 kind) {
  const bool batch = kind == LOG_AUTO_REMOVE_FILE;
  const u32 dir = c.w(165), ent = c.w(166), num_ents = c.w(167);
  const u32 rec_id = batch ? c.w(169) : c.w(171);
  rec_desc *rec = rec_id < c.vol->num_recs ? &c.vol->rec[rec_id] : nullptr;
  if (c.seg->seg_type != SEG_TYPE_REC || c.seg->num_ents == 0) {
    fs_integrity_failure(c.sb, "log_replay", "kind=%u seg=%u is no recording segment\n", kind, c.seg->id);
    return TRFS_E_IO;
  }
  // A locked recording removed at its unlock sits at its slot entry behind the ring.
  const bool slot = batch && flck_slot_entry(c.seg, ent);
  if (slot && num_ents > seg_ents_per_file(c.vol, c.seg)) {
    fs_integrity_failure(c.sb, "log_replay", "slot ent=%u num_ents=%u\n", ent, num_ents);
    return TRFS_E_IO;
  }
  int rc = delete_entries(c, slot ? nullptr : c.seg, dir, ent, num_ents);
  if (rc != TRFS_OK) return rc;
  seg_increase_free_ents_and_clus(c.sb, c.seg, dir, static_cast<s32>(ent), num_ents, rec);
  if ((rc = fs_sync(c.sb)) != TRFS_OK) return rc;
  const u32 chains = batch ? c.w(168) : 1;
  for (u32 k = 0; k < chains; k++) {
    const u32 first = batch ? c.w(170 + k) : c.w(168), count = batch ? c.w(195 + k) : c.w(169);
    if (first == 0 || first == FAT_EOC || count == 0) continue;
    if ((rc = free_chain(c.sb, first, count)) != TRFS_OK) return rc;
  }
  return TRFS_OK;
}

// A recording file was truncated: entry, end mark, clusters back to the ring, chain released.
int replay_trunc_rec(const replay_ctx &c) {
  const u32 dir = c.w(165), ent = c.w(166), size = c.w(167), last = c.w(168);
  u8 e[DENTRY_SIZE];
  int rc = check_ring_entries(c, c.seg, ent, 1);
  if (rc == TRFS_OK && last != FAT_EOC) rc = check_run(c, c.seg, last, 1);
  if (rc == TRFS_OK) rc = entry_read(c.sb, dir, ent, e);
  if (rc != TRFS_OK) return rc;
  const u32 first = size == 0 ? 0 : dentry_get_clu0(reinterpret_cast<const trfs_dentry *>(e));
  if ((rc = set_entry_size(c, dir, ent, first, size)) != TRFS_OK) return rc;
  if (last != FAT_EOC && (rc = fat_write(c.sb, last, FAT_EOC)) != TRFS_OK) return rc;
  seg_increase_free_clus(c.sb, c.seg, dir, static_cast<s32>(ent), last);
  if ((rc = fs_sync(c.sb)) != TRFS_OK) return rc;
  if (c.w(169) == 0 || c.w(169) == FAT_EOC) return TRFS_OK;
  return free_chain(c.sb, c.w(169), c.w(170));
}

// The rest of a relocation after the replayed record: the check's own copy goes on. No free
// cluster left (16) leaves a sound chain that still lies partly outside the user segment; the
// next check finds it there.
int go_on_relocating(const replay_ctx &c, u32 next_old, u32 prev_new, u32 to_copy) {
  if (to_copy == 0 || next_old == FAT_EOC) return TRFS_OK;
  const int rc = fsck_copy_clu_chain(c.sb, next_old, prev_new, to_copy);
  return rc == TRFS_E_NOSPC ? TRFS_OK : rc;
}

// The check relocated a run of a chain: s(k) moved to d(k+1), each linked after d(k).
int replay_fsck_copy_chain(const replay_ctx &c) {
  trfs2_volume *vol = c.vol;
  const u32 n = c.w(170);
  if (n == 0) return TRFS_OK;
  int rc;
  // Each new cluster becomes the segment's allocation cursor.
  for (u32 k = 1; k < n; k++)
    if ((rc = check_run(c, c.seg, c.w(571 + k), 1)) != TRFS_OK) return rc;
  for (u32 k = 0; k + 1 < n; k++) {
    const u32 src = c.w(171 + k), dst = c.w(571 + k + 1), prev = c.w(571 + k);
    if (!check_clu_range(vol, src, 1) || !check_clu_range(vol, dst, 1)) {
      fs_integrity_failure(c.sb, "log_replay", "src=%u dst=%u\n", src, dst);
      return TRFS_E_IO;
    }
    if (src != dst) {
      rc = multi_sector_read_n_write(c.sb, clu_to_block(vol, src), clu_to_block(vol, dst),
                                     1u << vol->clu_blk_bits);
      if (rc == TRFS_OK) rc = fat_write(c.sb, src, FAT_FREE);
      if (rc != TRFS_OK) return rc;
      c.seg->lc = dst;
      if (c.seg->fc > 0) c.seg->fc--;
    }
    if ((rc = fat_write(c.sb, prev, dst)) != TRFS_OK) return rc;
  }
  if ((rc = fat_write(c.sb, c.w(571 + n - 1), c.w(171 + n - 1))) != TRFS_OK) return rc;
  if ((rc = fs_sync(c.sb)) != TRFS_OK) return rc;
  return go_on_relocating(c, c.w(171 + n - 1), c.w(571 + n - 1), c.w(169));
}

// ---- names ---------------------------------------------------------------------------------------

struct logged_name {
  u16 units[(LOG_MAX_EXTS + 1) * 13];  // the long name, its terminator, zeros after
  u32 num_exts;
  u8 dos[11];
  u8 lcase;
};

logged_name name_at(const replay_ctx &c, u32 exts_word, u32 name_byte, u32 len_word, u32 dos_byte,
                    u32 lcase_byte) {
  logged_name n{};
  const u32 len = std::min(c.w(len_word), LOG_MAX_NAME);
  for (u32 u = 0; u < len; u++) n.units[u] = le16_load(c.r + name_byte + 2 * u);
  n.num_exts = std::min(c.w(exts_word), LOG_MAX_EXTS);
  std::memcpy(n.dos, c.r + dos_byte, 11);
  n.lcase = c.r[lcase_byte];
  return n;
}

// Writes the short entry at ent and the name's extension entries below it.
int write_named(const replay_ctx &c, u32 dir, u32 ent, const u8 *short_entry, const logged_name &n) {
  if (ent < n.num_exts) {
    fs_integrity_failure(c.sb, "log_replay", "dir=%u entry=%u num_exts=%u\n", dir, ent, n.num_exts);
    return TRFS_E_IO;
  }
  int rc = entry_write(c.sb, dir, ent, short_entry);
  const u8 sum = dos_name_calc_checksum(n.dos);
  for (u32 k = 1; rc == TRFS_OK && k <= n.num_exts; k++) {
    trfs_dentry ext;
    const u8 ordinal = static_cast<u8>(k | (k == n.num_exts ? 0x40 : 0));
    dentry_init_ext(&ext, ordinal, sum, n.units + 13 * (k - 1));
    rc = entry_write(c.sb, dir, ent - k, reinterpret_cast<const u8 *>(&ext));
  }
  return rc;
}

// The old short entry under its new name: archive bit for a file, case bits, checksum.
void rename_entry(u8 *e, const logged_name &n) {
  auto *d = reinterpret_cast<trfs_dentry *>(e);
  std::memcpy(e, n.dos, 11);
  const u8 type = dentry_get_type(d);
  if (type == ENTRY_FILE) e[11] |= ATTR_ARCHIVE;
  e[12] = static_cast<u8>((e[12] & ~0x18) | n.lcase | DENTRY_MARK);
  e[12] = dentry_calc_checksum(d, type);
}

int replay_create(const replay_ctx &c) {
  const logged_name n = name_at(c, 167, 676, 168, 1188, 1199);
  const u32 dir = c.w(165), ent = c.w(166);
  int rc = delete_entries(c, c.seg, dir, ent, n.num_exts + 1);
  // A file created in a recording folder is undone; elsewhere it is there, empty.
  if (rc != TRFS_OK || c.seg->seg_type == SEG_TYPE_REC) return rc;
  trfs_tm now;
  tm_current2(&now);
  trfs_dentry e;
  std::memset(&e, 0, sizeof e);
  dentry_init(&e, ENTRY_FILE, &now, 0, 0, n.dos, n.lcase);
  return write_named(c, dir, ent, reinterpret_cast<const u8 *>(&e), n);
}

// Rename (kind 7), move (8) and the check's move into the root (18) share their layout.
int replay_rename(const replay_ctx &c, u32 kind) {
  const logged_name n = name_at(c, 168, 692, 172, 1204, 1215);
  const u32 old_dir = c.w(165);
  const u32 new_dir = kind == LOG_MOVE ? c.w(166) : kind == LOG_FSCK_MOVE_FILE ? ROOT_CLUSTER : old_dir;
  const u32 new_ent = c.w(167);
  const seg_desc *old_ring = kind == LOG_FSCK_MOVE_FILE ? &c.vol->seg[c.w(171)] : c.seg;
  const seg_desc *new_ring = kind == LOG_FSCK_MOVE_FILE ? nullptr : c.seg;
  int rc = delete_entries(c, new_ring, new_dir, new_ent, n.num_exts + 1);
  if (rc == TRFS_OK) rc = delete_entries(c, old_ring, old_dir, c.w(169), c.w(170));
  if (rc != TRFS_OK) return rc;
  u8 e[DENTRY_SIZE];
  std::memcpy(e, c.r + 4 * 304, DENTRY_SIZE);
  rename_entry(e, n);
  if ((rc = write_named(c, new_dir, new_ent, e, n)) != TRFS_OK) return rc;
  const auto *moved = reinterpret_cast<const trfs_dentry *>(e);
  if (kind != LOG_MOVE || dentry_get_type(moved) != ENTRY_DIR) return TRFS_OK;
  // A moved folder's ".." names its new parent (0 for the root).
  u8 dotdot[DENTRY_SIZE];
  const u32 folder = dentry_get_clu0(moved);
  if ((rc = entry_read(c.sb, folder, 1, dotdot)) != TRFS_OK) return rc;
  auto *d = reinterpret_cast<trfs_dentry *>(dotdot);
  dentry_set_clu0(d, new_dir == ROOT_CLUSTER ? 0 : new_dir);
  dotdot[12] = dentry_calc_checksum(d, ENTRY_DIR);
  return entry_write(c.sb, folder, 1, dotdot);
}

// A file copied into "/myfolder": its first allocation unit is copied and linked again, its
// entries written again (hidden while units remain), and the copy goes on.
int replay_copy_file(const replay_ctx &c) {
  trfs2_volume *vol = c.vol;
  const logged_name n = name_at(c, 168, 704, 175, 1216, 1227);
  const u32 new_dir = c.w(166), new_ent = c.w(167), old_size = c.w(169), new_size = c.w(170);
  const u32 old_clu = c.w(171), new_clu = c.w(172), next = c.w(173);
  const u32 unit = std::max(1u, TRFS_ALLOC_UNIT >> vol->cluster_bits);
  seg_desc *myf = &vol->seg[SEG_MYF];
  int rc = delete_entries(c, nullptr, new_dir, new_ent, n.num_exts + 1);
  if (rc != TRFS_OK) return rc;
  if (old_size != 0) {
    const u32 count = std::min(unit, c.w(174));
    if (count == 0 || !check_clu_range(vol, new_clu, count)) {
      fs_integrity_failure(c.sb, "log_replay", "old_clu=%u new_clu=%u count=%u\n", old_clu, new_clu, count);
      return TRFS_E_IO;
    }
    if ((rc = check_run(c, myf, new_clu, count)) != TRFS_OK) return rc;
    rc = copy_clusters(c.sb, old_clu, new_clu, count);
    if (rc == TRFS_OK) rc = fat_chain_alloc(c.sb, myf, new_clu, count, FAT_EOC);
    if (rc != TRFS_OK) return rc;
    myf->lc = new_clu + count - 1;
    myf->fc -= std::min(myf->fc, unit);
  }
  rc = copy_write_target(c.sb, new_dir, new_ent, c.r + 4 * 307, n.units, n.num_exts, n.dos, n.lcase,
                         old_size != 0 ? new_clu : 0, new_size, next != FAT_EOC);
  if (rc == TRFS_OK) rc = fs_sync(c.sb);
  if (rc != TRFS_OK || next == FAT_EOC) return rc;
  return copy_resume(c.sb, c.seg, new_dir, new_ent, old_size, new_size, next, new_clu, c.w(174) - unit);
}

// The copy into "/myfolder" went on unit by unit: unit s(k) of the source went to d(k+1),
// chained after d(k); the last one may be shorter. Then the copy goes on from s(n-1).
int replay_copy_chain(const replay_ctx &c) {
  trfs2_volume *vol = c.vol;
  seg_desc *myf = &vol->seg[SEG_MYF];
  const u32 unit = std::max(1u, TRFS_ALLOC_UNIT >> vol->cluster_bits);
  const u32 n = c.w(170);
  const u32 dir = c.w(165), ent = c.w(166);
  auto s = [&c](u32 k) { return c.w(171 + k); };
  auto d = [&c](u32 k) { return c.w(571 + k); };
  int rc;
  if (n > LOG_MAX_RUNS) {
    fs_integrity_failure(c.sb, "log_replay", "n=%u\n", n);
    return TRFS_E_IO;
  }
  if (n >= 2) {
    for (u32 k = 0; k < n; k++)
      if ((rc = check_run(c, myf, d(k), unit)) != TRFS_OK) return rc;
    if ((rc = fat_write(c.sb, d(0) + unit - 1, d(1))) != TRFS_OK) return rc;
    for (u32 k = 0; k + 3 <= n; k++) {
      if ((rc = copy_clusters(c.sb, s(k), d(k + 1), unit)) != TRFS_OK) return rc;
      if ((rc = fat_chain_alloc(c.sb, myf, d(k + 1), unit, d(k + 2))) != TRFS_OK) return rc;
    }
    const u32 last = s(n - 1) == FAT_EOC ? std::min(unit, c.w(169)) : unit;
    if (last == 0) {
      fs_integrity_failure(c.sb, "log_replay", "num_clus_to_copy=0 n=%u\n", n);
      return TRFS_E_IO;
    }
    if ((rc = copy_clusters(c.sb, s(n - 2), d(n - 1), last)) != TRFS_OK) return rc;
    if ((rc = fat_chain_alloc(c.sb, myf, d(n - 1), last, FAT_EOC)) != TRFS_OK) return rc;
    myf->lc = d(n - 1) + last - 1;
    myf->fc -= std::min(myf->fc, (n - 1) * unit);
    if ((rc = copy_set_target_size(c.sb, dir, ent, c.w(168), s(n - 1) == FAT_EOC)) != TRFS_OK) return rc;
    if ((rc = fs_sync(c.sb)) != TRFS_OK) return rc;
  }
  const u32 k = n < 2 ? 0 : n - 1;
  if (s(k) == FAT_EOC) return TRFS_OK;
  return copy_resume(c.sb, c.seg, dir, ent, c.w(167), c.w(168), s(k), d(k), c.w(169));
}

// The check moved one cluster of a file: copy it again, free the old one, link the new one.
int replay_fsck_reloc(const replay_ctx &c) {
  trfs2_volume *vol = c.vol;
  const u32 old_clu = c.w(171), new_clu = c.w(172), next = c.w(173);
  if (!check_clu_range(vol, old_clu, 1) || !check_clu_range(vol, new_clu, 1)) {
    fs_integrity_failure(c.sb, "log_replay", "old_clu=%u new_clu=%u\n", old_clu, new_clu);
    return TRFS_E_IO;
  }
  // The new cluster becomes the segment's allocation cursor.
  if (check_run(c, c.seg, new_clu, 1) != TRFS_OK) return TRFS_E_IO;
  int rc = multi_sector_read_n_write(c.sb, clu_to_block(vol, old_clu), clu_to_block(vol, new_clu),
                                     1u << vol->clu_blk_bits);
  if (rc == TRFS_OK) rc = fat_write(c.sb, old_clu, FAT_FREE);
  if (rc == TRFS_OK) rc = fat_write(c.sb, new_clu, next);
  if (rc != TRFS_OK) return rc;
  c.seg->lc = new_clu;
  if (c.seg->fc > 0) c.seg->fc--;
  u8 e[DENTRY_SIZE];
  if ((rc = entry_read(c.sb, c.w(165), c.w(167), e)) != TRFS_OK) return rc;
  const u32 size = le32_load(e + 28);
  if ((rc = set_entry_size(c, c.w(165), c.w(167), new_clu, size)) != TRFS_OK) return rc;
  if ((rc = fs_sync(c.sb)) != TRFS_OK) return rc;
  return go_on_relocating(c, next, new_clu, c.w(174));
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
    case LOG_CREATE_FILE: rc = replay_create(c); break;
    case LOG_RENAME:
    case LOG_MOVE:
    case LOG_FSCK_MOVE_FILE: rc = replay_rename(c, kind); break;
    case LOG_FSCK_RELOC_FILE: rc = replay_fsck_reloc(c); break;
    case LOG_FSCK_COPY_CLU_CHAIN: rc = replay_fsck_copy_chain(c); break;
    case LOG_COPY_FILE: rc = replay_copy_file(c); break;
    case LOG_COPY_CLU_CHAIN: rc = replay_copy_chain(c); break;
    case LOG_REMOVE: rc = rec_seg ? replay_remove_rec(c, kind) : replay_remove(c); break;
    case LOG_AUTO_REMOVE_FILE: rc = replay_remove_rec(c, kind); break;
    case LOG_TRUNC_FILE: rc = rec_seg ? replay_trunc_rec(c) : replay_trunc(c); break;
    case LOG_WRITE_FILE: rc = rec_seg ? replay_write_rec(c) : replay_write_user(c); break;
    default:
      rc = TRFS_E_NOT_SUPPORTED;
      break;
  }
  if (rc == TRFS_OK) rc = fs_sync(sb);
  return rc;
}

}  // namespace TRFS_NS

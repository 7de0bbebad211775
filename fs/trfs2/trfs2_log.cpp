// Metadata journal: the block's snapshot, write and read (byte order, length, checksum and
// record checks), reset, record start with its merge rules, and the writers of each kind.
// The replays are in trfs2_log_replay.cpp.
#include <algorithm>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

// ==== kinds =======================================================================================

namespace {

// One row for each record kind, used to check and convert a block that was read. The length counts
// from the start of the block, not of the record: record words begin at 165, so a kind without
// words has 4 * 165 = 660 bytes, and LOG_TRUNC_FILE with words 165 to 170 has 684.
struct kind_info {
  const char *name;
  u32 length;
  // Word ranges [first, last] of the record that hold numbers (swapped in a foreign block).
  u32 words[3][2];
  // A byte offset, unlike the word indexes beside it. A nonzero value also makes check_record test
  // the name length and the number of extension entries.
  u32 name_byte;  // UTF-16 long name, 0 none
  u32 name_len_word;
};

// The kind number is the index, so rows cannot move. Rows 14 and 15 are empty and keep the
// LOG_FSCK kinds at 16 and up; kind_exists refuses both. A range names words that hold numbers,
// while short names and raw directory entries stay out because they are bytes in a fixed order.
const kind_info KINDS[LOG_KIND_END] = {
    {"LOG_NULL", 660, {}, 0, 0},
    {"LOG_CREATE_FILE", 1200, {{165, 168}}, 676, 168},
    {"LOG_WRITE_FILE", 3900, {{165, 172}, {173, 572}, {574, 973}}, 0, 0},
    {"LOG_TRUNC_FILE", 684, {{165, 170}}, 0, 0},
    {"LOG_COPY_FILE", 1260, {{165, 175}}, 704, 175},
    {"LOG_AUTO_REMOVE_FILE", 880, {{165, 219}}, 0, 0},
    {"LOG_REMOVE", 688, {{165, 171}}, 0, 0},
    {"LOG_RENAME", 1248, {{165, 172}}, 692, 172},
    {"LOG_MOVE", 1248, {{165, 172}}, 692, 172},
    {"LOG_LOCK_FILE", 996, {{165, 184}}, 0, 0},
    {"LOG_UNLOCK_FILE", 996, {{165, 184}}, 0, 0},
    {"LOG_MODIFY_ENTRY", 988, {{165, 182}}, 0, 0},
    {"LOG_FREE_CLU_CHAIN", 4068, {{165, 1016}}, 0, 0},
    {"LOG_COPY_CLU_CHAIN", 3884, {{165, 970}}, 0, 0},
    {nullptr, 0, {}, 0, 0},
    {nullptr, 0, {}, 0, 0},
    {"LOG_FSCK_NULL", 660, {}, 0, 0},
    {"LOG_FSCK_REMOVE", 688, {{165, 171}}, 0, 0},
    {"LOG_FSCK_MOVE_FILE", 1248, {{165, 172}}, 692, 172},
    {"LOG_FSCK_RELOC_FILE", 1260, {{165, 174}}, 0, 0},
    {"LOG_FSCK_MODIFY_ENTRY", 988, {{165, 182}}, 0, 0},
    {"LOG_FSCK_DELETE_ENTRIES", 672, {{165, 167}}, 0, 0},
    {"LOG_FSCK_TRUNC_CLU_CHAIN", 664, {{165, 165}}, 0, 0},
    {"LOG_FSCK_FREE_CLU_CHAIN", 4068, {{165, 616}}, 0, 0},
    {"LOG_FSCK_COPY_CLU_CHAIN", 3884, {{165, 970}}, 0, 0},
    {"LOG_FSCK_LOST_CLUSTERS", 2268, {{165, 566}}, 0, 0},
};

// The range test has to come first: the kind may come straight from the card and would otherwise
// index past the table.
bool kind_exists(u32 kind) { return kind < LOG_KIND_END && KINDS[kind].name != nullptr; }

}  // namespace

namespace {

// Empties the device's write cache, so that everything written before reaches the card
// before anything written after. 0, or 1 with the latch set.
int device_flush(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  // The latch is not cleared here, so after one failed flush each later call fails at once, and
  // log_write, which tests the same latch, writes no more records.
  if (vol->vol_error) return TRFS_E_IO;
  if (bd_sync(sb) != 0) vol->vol_error = 1;
  return vol->vol_error ? TRFS_E_IO : TRFS_OK;
}

// A full list restarts: the entries of the clusters or directory entries it listed go to
// the card before the block that no longer lists them.
void sync_before_restart(struct super_block *sb, int (*cache_sync)(struct super_block *), bool dirty) {
  // Without a dirty cache the device flush is still needed, since entries written earlier may sit
  // in the card's own write cache. Both results are dropped; a failed flush sets the latch, which
  // then stops the next log_write.
  if (dirty) (void)cache_sync(sb);
  (void)device_flush(sb);
}

}  // namespace

u32 log_kind_length(u32 kind) { return kind_exists(kind) ? KINDS[kind].length : 0; }
const char *log_kind_name(u32 kind) { return kind_exists(kind) ? KINDS[kind].name : "?"; }

// Covers the words from 0 to the segment, then the record up to its length. The length word steers
// the loop, so log_read checks it before calling this.
u32 log_calc_checksum(const u8 *blk) {
  u32 s = 0;
  // The rotation by one bit makes the sum depend on word order. From 0, the words 1 then 2 give
  // 0x80000002, while 2 then 1 give 2.
  auto add = [&s](u32 w) { s = ((s >> 1) | (s << 31)) + w; };
  for (u32 w = 0; w <= LOG_W_SEG; w++) add(log_word(blk, w));
  const u32 end = log_word(blk, LOG_W_LEN) / 4;
  for (u32 w = LOG_W_REC; w < end && w < LOG_W_TOTAL; w++) add(log_word(blk, w));
  return s;
}

// ==== snapshot ====================================================================================

namespace {

// The ring table has one row per field and eight segments to a row, counted from SEG_FIRST_REC.
// Row 2 of the second recorded segment is LOG_W_RING + 17.
u32 ring_word(u32 row, u32 seg) { return LOG_W_RING + 8 * row + (seg - SEG_FIRST_REC); }
// Five groups to a segment, counted from segment 0 and not from SEG_FIRST_REC as in the ring
// table: segment 4, group 2 is at base + 22. Order, passed, in-range and wraps are single bytes
// and need no byte swap; the cluster numbers are words and use group_word.
u32 group_byte(u32 base, u32 seg, u32 g) { return base + 5 * seg + g; }
u32 group_word(u32 base, u32 seg, u32 g) { return base + 5 * seg + g; }

// Copies the positions of the live segments into the block. What can be worked out again is left
// out: the free entry and cluster counts of the recorded segments and the cluster count of each
// group are rebuilt by restore_snapshot.
void snapshot_fill(trfs2_volume *vol, u8 *blk) {
  const trfs2_volume &t = *vol;
  u32 locked = 0;
  for (u32 i = 0; i < t.num_seg; i++) {
    const seg_desc &s = t.seg[i];
    // Segments below SEG_FIRST_REC have no ring and no groups here, so their free count and last
    // cluster are all that is kept.
    if (i < SEG_FIRST_REC) {
      log_set_word(blk, LOG_W_FC012 + i, s.fc);
      log_set_word(blk, LOG_W_LC012 + i, s.lc);
      continue;
    }
    if (s.dir_locked) locked |= 1u << i;
    // The order of this array is the row number in the ring table. ring_word callers in
    // check_snapshot and restore_snapshot use the same numbers, 0 for oe up to 5 for lc, so a
    // change here must be made there too.
    const u32 ring[6] = {static_cast<u32>(s.oe), static_cast<u32>(s.le), static_cast<u32>(s.oen),
                         static_cast<u32>(s.len), s.oc, s.lc};
    for (u32 r = 0; r < 6; r++) log_set_word(blk, ring_word(r, i), ring[r]);
    for (u32 g = 0; g < FLCK_GROUPS; g++) {
      const flck_group &grp = s.flck.groups[g];
      blk[group_byte(LOG_B_ORDER, i, g)] = grp.used ? grp.order : FLCK_ORDER_UNUSED;
      blk[group_byte(LOG_B_PASSED, i, g)] = grp.passed;
      blk[group_byte(LOG_B_INFREE, i, g)] = grp.in_free_range;
      blk[group_byte(LOG_B_WRAPS, i, g)] = grp.wraps;
      log_set_word(blk, group_word(LOG_W_GFIRST, i, g), grp.first_clu);
      log_set_word(blk, group_word(LOG_W_GLAST, i, g), grp.last_clu);
    }
  }
  log_set_word(blk, LOG_W_LOCKED, locked);
  for (u32 k = 0; k < t.num_recs; k++)
    log_set_word(blk, LOG_W_NEWEST + k, static_cast<u32>(t.rec[k].newest_ent));
}

}  // namespace

// Both buffers start as zeros, without a magic. Neither log_begin nor log_write sets one, so the
// block has to come from log_read or log_reset before a record is started.
void log_init(trfs2_volume *vol) {
  vol->log.blk = vol->log.area[0];
  vol->log.replay = vol->log.area[1];
  std::memset(vol->log.area, 0, sizeof vol->log.area);
}

// Writes the block in memory, whatever record it holds, together with a fresh snapshot. Each
// writer below ends here. TRFS_OK means that the block has gone through the device flush, so the
// caller may then write the metadata the record describes.
int log_write(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  // A record may carry a file's size or runs, which its replay writes: the data they cover
  // goes first.
  if (data_fence(sb) != TRFS_OK) return TRFS_E_IO;
  u8 *blk = vol->log.blk;
  snapshot_fill(vol, blk);
  // Stored in units of 2^20, so the remainder is lost over a remount: 5767168 is stored as 5 and
  // comes back as 5242880.
  log_set_word(blk, LOG_W_TOTAL, static_cast<u32>(vol->write_total >> 20));
  // Computed after the writer has filled the record and before the first sector goes out. A write
  // cut short between two sectors can then be noticed by log_read, as far as the header and the
  // record go.
  log_set_word(blk, LOG_W_SUM, log_calc_checksum(blk));
  // The block may span several I/O blocks when the device's block is smaller.
  const u32 blocks = std::max(1u, LOG_BLOCK_SIZE >> SECTOR_BITS);
  // A first failure ends the write and may leave the block on the card partly new. The caller gets
  // the error and must not go on with the metadata.
  for (u32 b = 0; b < blocks; b++)
    if (sector_write(sb, vol->log_sector + b, blk + (b << SECTOR_BITS)) != TRFS_OK) return TRFS_E_IO;
  if (multi_sector_flush(sb) != TRFS_OK) return TRFS_E_IO;
  // The card keeps its own write cache: without emptying it, the metadata written next may
  // reach the card at a power loss while the record that covers it does not.
  return device_flush(sb);
}

// Marks the block as holding no pending record. Old record words stay in the buffer, but the short
// length keeps them out of the checksum. A flag of LOG_FLAG_KEEP or above leaves the stored check
// flag as it is.
int log_reset(struct super_block *sb, u32 flag) {
  u8 *blk = vol_of(sb)->log.blk;
  log_set_word(blk, LOG_W_MAGIC, LOG_MAGIC);
  log_set_word(blk, LOG_W_KIND, LOG_NULL);
  log_set_word(blk, LOG_W_LEN, LOG_LEN_NONE);
  if (flag < LOG_FLAG_KEEP) log_set_word(blk, LOG_W_FSCK, flag);
  return log_write(sb);
}

// Changes the check flag while the pending record stays, unlike log_reset. With LOG_FLAG_KEEP or
// above nothing is written, and the call only serves to hand out the copy.
int log_rewrite(struct super_block *sb, u32 flag, u32 *out) {
  trfs2_volume *vol = vol_of(sb);
  int rc = TRFS_OK;
  if (flag < LOG_FLAG_KEEP) {
    log_set_word(vol->log.blk, LOG_W_FSCK, flag);
    rc = log_write(sb);
  }
  if (out) {
    *out = log_word(vol->log.blk, LOG_W_SEG) == SEG_USR ? 5 : 3;
    // Later records are built in log.blk, so the copy keeps the pending one readable after that
    // buffer changes. It is made even if the write above failed; the caller sees that in the
    // return value.
    std::memcpy(vol->log.replay, vol->log.blk, LOG_BLOCK_SIZE);
  }
  return rc;
}

// ==== reading =====================================================================================

namespace {

u32 swap32(u32 v) { return __builtin_bswap32(v); }

void swap_word(u8 *blk, u32 w) { log_set_word(blk, w, swap32(log_word(blk, w))); }

// Converts a block written in the opposite byte order: every word the reader uses, and the
// UTF-16 units of a logged name as 16-bit values. The record's words are taken after its
// kind is known; an unknown kind is refused later.
void swap_block(u8 *blk, const trfs2_volume &t) {
  // Set rather than swapped, because log_read tests for the native value right after the
  // conversion.
  log_set_word(blk, LOG_W_MAGIC, LOG_MAGIC);
  // The kind lies in this range, which is why it can be looked up below only after this loop has
  // run.
  for (u32 w = LOG_W_KIND; w <= LOG_W_LOCKED; w++) swap_word(blk, w);
  swap_word(blk, LOG_W_SUM);
  swap_word(blk, LOG_W_TOTAL);
  for (u32 i = 0; i < SEG_FIRST_REC; i++) {
    swap_word(blk, LOG_W_FC012 + i);
    swap_word(blk, LOG_W_LC012 + i);
  }
  for (u32 i = SEG_FIRST_REC; i < SEG_MAX_SEGS; i++) {
    for (u32 r = 0; r < 6; r++) swap_word(blk, ring_word(r, i));
    for (u32 g = 0; g < FLCK_GROUPS; g++) {
      swap_word(blk, group_word(LOG_W_GFIRST, i, g));
      swap_word(blk, group_word(LOG_W_GLAST, i, g));
    }
  }
  for (u32 k = 0; k < std::max(t.num_recs, SEG_MAX_RECS); k++) swap_word(blk, LOG_W_NEWEST + k);
  const u32 kind = log_word(blk, LOG_W_KIND);
  if (!kind_exists(kind)) return;
  const kind_info &ki = KINDS[kind];
  // Unused ranges are {0, 0}. Without the test of the upper end, such a range would still run once
  // and swap word 0.
  for (const auto &range : ki.words)
    for (u32 w = range[0]; range[1] != 0 && w <= range[1]; w++) swap_word(blk, w);
  // Swapping the name as 32-bit words would also exchange neighbouring characters, so each unit
  // has its two bytes swapped on its own. The loop includes index LOG_MAX_NAME, the unit after the
  // longest name.
  if (ki.name_byte)
    for (u32 u = 0; u <= LOG_MAX_NAME; u++) {
      u8 *p = blk + ki.name_byte + 2 * u;
      std::swap(p[0], p[1]);
    }
}

// Reports one refused value and gives the code that every refusal shares, so only the printed text
// tells them apart. For the magic and the checksum the limit argument carries the expected value.
int damaged(const char *what, u32 value, u32 limit) {
  TRFS_ERR("%s : journal %s=%u (limit %u)\n", "log_read", what, value, limit);
  return TRFS_E_CHECKSUM;
}

// Counts and indexes of the pending record that its dump and its replay read.
int check_record(const trfs2_volume *vol, const u8 *blk, u32 kind) {
  const trfs2_volume &t = *vol;
  auto w = [blk](u32 i) { return log_word(blk, i); };
  const kind_info &ki = KINDS[kind];
  // The two kinds without a record are exempt, as log_reset leaves the segment word of the
  // previous record in place.
  if (kind != LOG_NULL && kind != LOG_FSCK_NULL && w(LOG_W_SEG) >= t.num_seg)
    return damaged("segment", w(LOG_W_SEG), t.num_seg - 1);
  if (ki.name_byte) {
    if (w(ki.name_len_word) > LOG_MAX_NAME) return damaged("name length", w(ki.name_len_word), LOG_MAX_NAME);
    // LOG_CREATE_FILE has one directory word, at 165, so its entry is at 166 and the count at 167.
    // The other kinds with a name have room for a second directory at 166, which moves the count
    // to 168.
    const u32 exts_word = kind == LOG_CREATE_FILE ? 167 : 168;
    if (w(exts_word) > LOG_MAX_EXTS) return damaged("num_exts", w(exts_word), LOG_MAX_EXTS);
  }
  switch (kind) {
    case LOG_WRITE_FILE:
      if (w(172) > LOG_MAX_RUNS) return damaged("runs", w(172), LOG_MAX_RUNS);
      break;
    case LOG_AUTO_REMOVE_FILE:
      if (w(168) > LOG_MAX_FILES) return damaged("num_files", w(168), LOG_MAX_FILES);
      if (w(169) >= t.num_recs) return damaged("rec", w(169), t.num_recs - 1);
      break;
    case LOG_REMOVE:
      // SEG_NONE is accepted here, unlike in LOG_AUTO_REMOVE_FILE, whose record index must be a
      // real one.
      if (w(171) != SEG_NONE && w(171) >= t.num_recs) return damaged("rec", w(171), t.num_recs - 1);
      break;
    case LOG_RENAME:
    case LOG_MOVE:
    case LOG_FSCK_MOVE_FILE:
      // One more than the extension limit, because the old entry set counts its short name entry
      // as well: a file with 3 extension entries has 4.
      if (w(170) > LOG_MAX_EXTS + 1) return damaged("old entries", w(170), LOG_MAX_EXTS + 1);
      if (kind == LOG_FSCK_MOVE_FILE && w(171) >= t.num_seg) return damaged("src_seg", w(171), t.num_seg - 1);
      break;
    case LOG_LOCK_FILE:
    case LOG_UNLOCK_FILE:
      if (w(168) > LOG_MAX_DENTRIES) return damaged("count", w(168), LOG_MAX_DENTRIES);
      break;
    case LOG_MODIFY_ENTRY:
      if (w(165) != 1 && w(165) != 2) return damaged("modify kind", w(165), 2);
      break;
    case LOG_FREE_CLU_CHAIN:
      if (w(165) > LOG_MAX_FILES) return damaged("num_files", w(165), LOG_MAX_FILES);
      if (w(216) > LOG_MAX_RUNS) return damaged("fat_log", w(216), LOG_MAX_RUNS);
      break;
    case LOG_COPY_CLU_CHAIN:
    case LOG_FSCK_COPY_CLU_CHAIN:
      if (w(170) > LOG_MAX_RUNS) return damaged("fat_log", w(170), LOG_MAX_RUNS);
      break;
    case LOG_FSCK_REMOVE:
      if (w(170) >= t.num_seg) return damaged("src_seg", w(170), t.num_seg - 1);
      break;
    case LOG_FSCK_MODIFY_ENTRY:
      if (w(166) > LOG_MAX_DENTRIES) return damaged("count", w(166), LOG_MAX_DENTRIES);
      break;
    case LOG_FSCK_FREE_CLU_CHAIN:
      if (w(216) > LOG_MAX_RUNS) return damaged("fat_log", w(216), LOG_MAX_RUNS);
      break;
    case LOG_FSCK_LOST_CLUSTERS:
      if (w(166) > LOG_MAX_RUNS) return damaged("count", w(166), LOG_MAX_RUNS);
      break;
    default:
      break;
  }
  return TRFS_OK;
}

// Snapshot positions below the segment's first entry or cluster stand for "none": an empty
// ring, no file holding clusters, an unused group. The format writes the block with all of
// them 0.
bool ent_in(const seg_desc &s, u32 v) { return v >= s.first_ent && v <= s.last_ent; }
// Both ends are included. A segment with clusters 100 to 199 accepts 100 and 199.
bool clu_in(const seg_desc &s, u32 v) { return v >= s.first_clu && v <= s.last_clu; }
// The order byte alone does not decide. A block whose group fields are all 0 has a first cluster
// below the segment, which makes the group unused whatever its order byte says.
bool group_used(const seg_desc &s, const u8 *blk, u32 i, u32 g) {
  return blk[group_byte(LOG_B_ORDER, i, g)] != FLCK_ORDER_UNUSED &&
         log_word(blk, group_word(LOG_W_GFIRST, i, g)) >= s.first_clu;
}

// The snapshot is not covered by the checksum: the positions the restore uses are checked
// against the segments before any of them is restored. Those of an empty ring, and the
// clusters of a ring whose files hold none, are not used.
int check_snapshot(const trfs2_volume *vol, const u8 *blk) {
  const trfs2_volume &t = *vol;
  for (u32 i = 0; i < std::min(t.num_seg, SEG_FIRST_REC); i++) {
    const seg_desc &s = t.seg[i];
    if (log_word(blk, LOG_W_FC012 + i) > s.num_clus)
      return damaged("fc", log_word(blk, LOG_W_FC012 + i), s.num_clus);
    const u32 lc = log_word(blk, LOG_W_LC012 + i);
    // Only the upper end is checked. A position below the segment is allowed, and restore_snapshot
    // raises it to the value that stands for none.
    if (s.num_clus != 0 && lc > s.last_clu) return damaged("lc", lc, s.last_clu);
  }
  for (u32 i = SEG_FIRST_REC; i < t.num_seg; i++) {
    const seg_desc &s = t.seg[i];
    auto ring = [blk, i](u32 r) { return log_word(blk, ring_word(r, i)); };
    // The tests are nested as the restore reads them: without an oldest entry the rest of the ring
    // is ignored, and without an oldest entry that holds clusters the cluster pair is ignored.
    if (ring(0) >= s.first_ent) {
      for (u32 r : {0u, 1u})
        if (!ent_in(s, ring(r))) return damaged("ring entry", ring(r), s.last_ent);
      if (ring(2) >= s.first_ent) {
        if (!ent_in(s, ring(2)) || !ent_in(s, ring(3))) return damaged("ring entry", std::max(ring(2), ring(3)), s.last_ent);
        for (u32 r : {4u, 5u})
          if (!clu_in(s, ring(r))) return damaged("ring cluster", ring(r), s.last_clu);
      }
    }
    for (u32 g = 0; g < FLCK_GROUPS; g++) {
      if (!group_used(s, blk, i, g)) continue;
      const u8 order = blk[group_byte(LOG_B_ORDER, i, g)];
      if (order >= FLCK_GROUPS) return damaged("group order", order, FLCK_GROUPS - 1);
      const u32 first = log_word(blk, group_word(LOG_W_GFIRST, i, g));
      const u32 last = log_word(blk, group_word(LOG_W_GLAST, i, g));
      if (!clu_in(s, first)) return damaged("group first", first, s.last_clu);
      if (!clu_in(s, last)) return damaged("group last", last, s.last_clu);
      // The restore counts the group's clusters from its ends: at least one, no more than
      // the ring holds.
      const bool wraps = blk[group_byte(LOG_B_WRAPS, i, g)] != 0;
      // In a segment with clusters 100 to 199, a wrapping group from 190 to 109 has 109 + 1 - 190
      // + 100 = 20 clusters. Without the wrap flag the same ends go below zero, which in 64
      // unsigned bits is a huge number and fails the limit. Ends such as 110 to 109 without a wrap
      // give 0 and are refused too.
      const u64 clus = u64{last} + 1 - first + (wraps ? s.num_clus : 0);
      if (clus == 0 || clus > s.num_clus) return damaged("group last", last, first);
    }
  }
  return TRFS_OK;
}

// Prints the low byte of each UTF-16 unit, so characters outside the single-byte range do not show
// as themselves. The length must have passed check_record.
void dump_name(const u8 *blk, u32 byte, u32 len) {
  sys_print_info_backend2("name = ");
  for (u32 u = 0; u < len; u++) sys_print_info_backend2("%c", blk[byte + 2 * u]);
  sys_print_info_backend2("\n");
}

void dump_list(const char *title, const u8 *blk, u32 first, u32 count) {
  sys_print_info_backend2("%s", title);
  for (u32 k = 0; k < count; k++) sys_print_info_backend2("%d ", static_cast<int>(log_word(blk, first + k)));
  sys_print_info_backend2("\n");
}

// The pending record in the dump texts, through the information printer.
void dump_record(const u8 *blk, u32 kind) {
  auto w = [blk](u32 i) { return static_cast<int>(log_word(blk, i)); };
  const int seg = w(LOG_W_SEG);
  if (kind == LOG_NULL || kind == LOG_FSCK_NULL) {
    sys_print_info_backend2("%s\n\n", log_kind_name(kind));
    return;
  }
  sys_print_info_backend2("%s :\n", log_kind_name(kind));
  switch (kind) {
    case LOG_CREATE_FILE:
      sys_print_info_backend2("seg = %d, dir = %d, entry = %d, num_exts = %d, lcase = %02x\n", seg,
                              w(165), w(166), w(167), blk[1199]);
      dump_name(blk, 676, log_word(blk, 168));
      break;
    case LOG_WRITE_FILE:
      sys_print_info_backend2(
          "seg = %d, dir = %d, entry = %d, size = %d, first_clu = %d, last_clu = %d, "
          "num_clus_to_free = %d, pre_alloc=%d\n",
          seg, w(165), w(166), w(167), w(168), w(169), w(170), w(171));
      if (w(172) > 0) {
        sys_print_info_backend2("fat_log = ");
        for (int k = 0; k < w(172); k++) sys_print_info_backend2("[%d,%d] ", w(173 + k), w(574 + k));
        sys_print_info_backend2("\n");
      }
      break;
    case LOG_TRUNC_FILE:
      sys_print_info_backend2("seg = %d, dir = %d, entry = %d, size = %d, last_clu = %d\n", seg,
                              w(165), w(166), w(167), w(168));
      sys_print_info_backend2("[free] clu = %d, num_clus = %d\n", w(169), w(170));
      break;
    case LOG_COPY_FILE:
      sys_print_info_backend2("seg = %d, old_dir = %d, new_dir = %d, entry = %d, num_exts = %d, lcase = %02x\n",
                              seg, w(165), w(166), w(167), w(168), blk[1227]);
      sys_print_info_backend2(
          "old_size = %d, new_size = %d, old_clu = %d, new_clu = %d, next_clu = %d, num_clus_to_copy = %d\n",
          w(169), w(170), w(171), w(172), w(173), w(174));
      dump_name(blk, 704, log_word(blk, 175));
      break;
    case LOG_AUTO_REMOVE_FILE:
      sys_print_info_backend2("seg = %d, dir = %d, rec = %d\n", seg, w(165), w(169));
      sys_print_info_backend2("[free] ent = %d, num_ents = %d, num_files = %d\n", w(166), w(167), w(168));
      for (int k = 0; k < w(168); k++)
        sys_print_info_backend2("[free] clu = %d, num_clus = %d\n", w(170 + k), w(195 + k));
      break;
    case LOG_REMOVE:
      sys_print_info_backend2("seg = %d, dir = %d, rec = %d\n", seg, w(165), w(171));
      sys_print_info_backend2("[free] ent = %d, num_ents = %d, clu = %d, num_clus = %d\n", w(166),
                              w(167), w(168), w(169));
      break;
    case LOG_RENAME:
    case LOG_MOVE:
      // LOG_RENAME does not write word 166, which may still hold a value from an earlier record,
      // so the one directory at 165 is printed twice.
      sys_print_info_backend2("seg = %d, old_dir = %d, new_dir = %d, entry = %d, num_exts = %d, lcase = %02x\n",
                              seg, w(165), kind == LOG_MOVE ? w(166) : w(165), w(167), w(168), blk[1215]);
      dump_name(blk, 692, log_word(blk, 172));
      break;
    case LOG_LOCK_FILE:
    case LOG_UNLOCK_FILE:
      if (kind == LOG_LOCK_FILE)
        sys_print_info_backend2("seg = %d, dir = %d\n", seg, w(165));
      else
        sys_print_info_backend2("seg = %d, dir = %d, first_clu = %d, last_clu = %d\n", seg, w(165),
                                w(166), w(167));
      sys_print_info_backend2("dentry_log = ");
      for (int k = 0; k < w(168); k++) sys_print_info_backend2("[%d, %d] ", w(169 + k), w(177 + k));
      sys_print_info_backend2("\n");
      break;
    case LOG_MODIFY_ENTRY:
      sys_print_info_backend2("seg = %d, dir = %d, entry = %d\n", seg, w(167), w(175));
      break;
    case LOG_FREE_CLU_CHAIN:
      sys_print_info_backend2("seg = %d, num_files = %d\n", seg, w(165));
      dump_list("clu_list = ", blk, 166, log_word(blk, 165));
      sys_print_info_backend2("fat_log = ");
      for (int k = 0; k < w(216); k++) sys_print_info_backend2("[%d,%d] ", w(217 + k), w(617 + k));
      sys_print_info_backend2("\n");
      break;
    case LOG_COPY_CLU_CHAIN:
      sys_print_info_backend2("seg = %d, dir = %d, entry = %d\n", seg, w(165), w(166));
      sys_print_info_backend2("src_size = %d, dst_size = %d, num_clus_to_copy = %d\n", w(167), w(168), w(169));
      dump_list("src_fat_log = ", blk, 171, log_word(blk, 170));
      dump_list("dst_fat_log = ", blk, 571, log_word(blk, 170));
      break;
    case LOG_FSCK_REMOVE:
      sys_print_info_backend2("seg = %d, dir = %d, src_seg = %d\n", seg, w(165), w(170));
      sys_print_info_backend2("[free] ent = %d, num_ents = %d, clu = %d\n", w(166), w(167), w(168));
      break;
    case LOG_FSCK_MOVE_FILE:
      sys_print_info_backend2("seg = %d, old_dir = %d, entry = %d, num_exts = %d, src_seg = %d, lcase = %02x\n",
                              seg, w(165), w(167), w(168), w(171), blk[1215]);
      break;
    case LOG_FSCK_RELOC_FILE:
      sys_print_info_backend2("old_clu = %d, new_clu = %d, next_clu = %d, num_clus_to_copy = %d\n",
                              w(171), w(172), w(173), w(174));
      break;
    case LOG_FSCK_MODIFY_ENTRY:
      sys_print_info_backend2("seg = %d, modify_pos = %d\n", seg, w(165));
      break;
    case LOG_FSCK_DELETE_ENTRIES:
      sys_print_info_backend2("[free] ent = %d, num_ents = %d\n", w(166), w(167));
      break;
    case LOG_FSCK_TRUNC_CLU_CHAIN:
      sys_print_info_backend2("seg = %d, last_clu = %d\n", seg, w(165));
      break;
    case LOG_FSCK_FREE_CLU_CHAIN:
      sys_print_info_backend2("seg = %d, clu_to_free = %d\n", seg, w(166));
      break;
    case LOG_FSCK_COPY_CLU_CHAIN:
      sys_print_info_backend2("seg = %d, num_clus_to_copy = %d\n", seg, w(169));
      break;
    case LOG_FSCK_LOST_CLUSTERS:
      sys_print_info_backend2("seg = %d, lost_pos = %d\n", seg, w(165));
      for (int k = 0; k < w(166); k++) sys_print_info_backend2("[%d] ", w(167 + k));
      sys_print_info_backend2("\n");
      break;
    default:
      break;
  }
  sys_print_info_backend2("\n");
}

// Creation date and time of the file at a ring entry, when it still has a file entry.
void read_stamp(struct super_block *sb, const seg_desc &s, s32 ent, u16 *date, u16 *time) {
  if (ent < static_cast<s32>(s.first_ent)) return;
  u32 block;
  const trfs_dentry *e = dir_get_entry(sb, s.dir_clu, static_cast<u32>(ent), &block);
  if (!e) return;
  // In a FAT directory entry the creation time is at byte 14 and the creation date at byte 16.
  // Both are taken before the cache block is released.
  const u8 *raw = reinterpret_cast<const u8 *>(e);
  *time = le16_load(raw + 14);
  *date = le16_load(raw + 16);
  dir_cache_release_blk(sb, block);
}

// Expects a block that passed check_snapshot, and fails nowhere itself. Positions are copied
// first, then the groups, and last the counts and dates that are derived from them.
void restore_snapshot(struct super_block *sb, const u8 *blk, u32 fsck_flag) {
  trfs2_volume *vol = vol_of(sb);
  trfs2_volume &t = *vol;
  for (u32 i = 0; i < std::min(t.num_seg, SEG_FIRST_REC); i++) {
    t.seg[i].fc = log_word(blk, LOG_W_FC012 + i);
    // A stored 0 means that there is no position. With a first cluster of 100 it becomes 99, the
    // value of none in this segment.
    t.seg[i].lc = std::max(log_word(blk, LOG_W_LC012 + i), t.seg[i].first_clu - 1);
  }
  t.counts_read = 1;
  const u32 locked = log_word(blk, LOG_W_LOCKED);
  for (u32 i = SEG_FIRST_REC; i < t.num_seg; i++) {
    seg_desc &s = t.seg[i];
    s.dir_locked = (locked >> i) & 1;
    s.oe = static_cast<s32>(log_word(blk, ring_word(0, i)));
    s.le = static_cast<s32>(log_word(blk, ring_word(1, i)));
    s.oen = static_cast<s32>(log_word(blk, ring_word(2, i)));
    s.len = static_cast<s32>(log_word(blk, ring_word(3, i)));
    s.oc = log_word(blk, ring_word(4, i));
    s.lc = log_word(blk, ring_word(5, i));
    // What the snapshot gives as none takes the values of none.
    const s32 no_ent = static_cast<s32>(s.first_ent) - 1;
    // An empty ring also empties the part that holds clusters, through the second test below. One
    // position can thus not be none while its partner still points at an entry.
    if (s.oe < static_cast<s32>(s.first_ent)) s.oe = s.le = no_ent;
    if (s.oe == no_ent || s.oen < static_cast<s32>(s.first_ent)) {
      s.oen = s.len = no_ent;
      s.oc = s.lc = s.first_clu - 1;
    }
    flck_table &f = s.flck;
    f.num_groups_used = 0;
    for (u32 g = 0; g < FLCK_GROUPS; g++) {
      flck_group &grp = f.groups[g];
      grp.used = group_used(s, blk, i, g);
      grp.order = grp.used ? blk[group_byte(LOG_B_ORDER, i, g)] : FLCK_ORDER_UNUSED;
      grp.passed = blk[group_byte(LOG_B_PASSED, i, g)] != 0;
      grp.in_free_range = blk[group_byte(LOG_B_INFREE, i, g)] != 0;
      grp.wraps = blk[group_byte(LOG_B_WRAPS, i, g)] != 0;
      grp.first_clu = log_word(blk, group_word(LOG_W_GFIRST, i, g));
      grp.last_clu = log_word(blk, group_word(LOG_W_GLAST, i, g));
      // The snapshot has no cluster count, so it is worked out from the two ends. An unused group
      // gets 0, whatever stale ends it carries.
      grp.num_clus = grp.used ? flck_range_clus(&s, grp.first_clu, grp.last_clu, grp.wraps) : 0;
      if (grp.used) f.num_groups_used++;
    }
    // Has to wait until the groups are complete, and has to come before the free clusters below,
    // which read total_free_range_clus.
    flck_calc(&s);
    const bool empty = s.oe < static_cast<s32>(s.first_ent);
    const bool no_clusters = s.oen < static_cast<s32>(s.first_ent);
    s.fe = empty ? s.num_ents : seg_calc_num_free_ents(vol, &s);
    // Without files that hold clusters, the whole segment is free apart from the ranges of the
    // groups: 100 clusters with 30 in such ranges leave 70. The minimum keeps a total above the
    // segment size from going below zero, so 120 gives 0.
    s.fc = (empty || no_clusters) ? s.num_clus - std::min(s.num_clus, f.total_free_range_clus)
                                  : seg_calc_num_free_clus(vol, &s);
    // The dates are not in the snapshot and need reads of the segment's directory. With a higher
    // flag they keep the values they had.
    if (fsck_flag <= 1) {
      read_stamp(sb, s, s.oe, &s.oe_date, &s.oe_time);
      read_stamp(sb, s, s.le, &s.le_date, &s.le_time);
      if (!no_clusters) {
        read_stamp(sb, s, s.oen, &s.oen_date, &s.oen_time);
        read_stamp(sb, s, s.len, &s.len_date, &s.len_time);
      }
    }
  }
  for (u32 k = 0; k < t.num_recs; k++) t.rec[k].newest_ent = static_cast<s32>(log_word(blk, LOG_W_NEWEST + k));
  vol->write_total = u64{log_word(blk, LOG_W_TOTAL)} << 20;
}

}  // namespace

// Loads the block into log.blk, the buffer that log_begin and log_rewrite look at, so the record
// that was pending on the card becomes the pending one in memory. Nothing in the segments changes
// until all checks have passed, and fsck_flag is set only then.
int log_read(struct super_block *sb, u32 *fsck_flag) {
  trfs2_volume *vol = vol_of(sb);
  u8 *blk = vol->log.blk;
  const u32 blocks = std::max(1u, LOG_BLOCK_SIZE >> SECTOR_BITS);
  for (u32 b = 0; b < blocks; b++)
    if (sector_read(sb, vol->log_sector + b, blk + (b << SECTOR_BITS)) != TRFS_OK) return TRFS_E_IO;
  // The conversion comes before the checks because they read the length, the checksum and the kind
  // as native numbers.
  if (log_word(blk, LOG_W_MAGIC) == LOG_MAGIC_SWAPPED) swap_block(blk, *vol);
  // Everything the dump and the restore read is checked first.
  if (log_word(blk, LOG_W_MAGIC) != LOG_MAGIC) return damaged("magic", log_word(blk, LOG_W_MAGIC), LOG_MAGIC);
  const u32 len = log_word(blk, LOG_W_LEN);
  // Must come before the checksum, which takes the end of the record from this word.
  if (len < LOG_LEN_NONE || len > LOG_BLOCK_SIZE) return damaged("length", len, LOG_BLOCK_SIZE);
  const u32 sum = log_calc_checksum(blk);
  if (log_word(blk, LOG_W_SUM) != sum) return damaged("checksum", log_word(blk, LOG_W_SUM), sum);
  const u32 kind = log_word(blk, LOG_W_KIND);
  if (!kind_exists(kind)) return damaged("kind", kind, LOG_KIND_END - 1);
  // A record shorter than its kind's words would be replayed from stale words.
  if (kind != LOG_FSCK_NULL && len != KINDS[kind].length) return damaged("length", len, KINDS[kind].length);
  int rc = check_record(vol, blk, kind);
  if (rc == TRFS_OK) rc = check_snapshot(vol, blk);
  if (rc != TRFS_OK) return rc;
  dump_record(blk, kind);
  const u32 flag = log_word(blk, LOG_W_FSCK);
  restore_snapshot(sb, blk, flag);
  seg_print_info(vol);
  *fsck_flag = flag;
  // TRFS_E_PENDING_CHECK is not a failed read: the snapshot is restored and the flag is set, but
  // the record was left by a check and not by an ordinary operation.
  return kind >= LOG_FSCK_NULL ? TRFS_E_PENDING_CHECK : TRFS_OK;
}

// ==== starting a record ===========================================================================

namespace {

}  // namespace

// Prepares the block in memory and writes nothing to the card. The order for one operation is
// log_begin, then the appends for kinds with lists, then the matching writer. The use of a, b and
// c depends on the kind: for LOG_WRITE_FILE they are the first cluster, the last cluster and the
// number of runs about to be added.
void log_begin(struct super_block *sb, u32 kind, u32 length, u32 seg, u32 a, u32 b, u32 c) {
  u8 *blk = vol_of(sb)->log.blk;
  auto w = [blk](u32 i) { return log_word(blk, i); };
  auto set = [blk](u32 i, u32 v) { log_set_word(blk, i, v); };
  const u32 pending = w(LOG_W_KIND);
  trfs2_volume *vol = vol_of(sb);
  // The first cluster identifies the file. A record that was begun but not yet written has FAT_EOC
  // there, so it does not match an ordinary first cluster.
  if (pending == LOG_WRITE_FILE && kind == LOG_WRITE_FILE && a == w(168)) {
    // The same file keeps growing: its runs go on in the same record.
    if (w(172) == 0) {
      set(169, b);
    } else if (c + w(172) > LOG_MAX_RUNS) {
      // Words 173 to 572 hold 400 runs. With 398 listed and 3 to come the list must restart, and
      // word 169 moves to the current last cluster. While runs are listed and there is room, word
      // 169 stays, so it still names the end of the chain before the first listed run.
      sync_before_restart(sb, fat_cache_sync, vol->fat_cache.dirty);
      set(169, b);
      set(172, 0);
    }
    set(170, 0);
    return;
  }
  // Here c is the position of the check. Entries of the same position share a record; another
  // position goes on to the sync below and starts a new one.
  if (pending == LOG_FSCK_MODIFY_ENTRY && kind == LOG_FSCK_MODIFY_ENTRY && c == w(165)) {
    if (w(166) >= LOG_MAX_DENTRIES) {
      sync_before_restart(sb, dir_cache_sync, vol->dir_cache.dirty);
      set(166, 0);
    }
    return;
  }
  if (pending == LOG_FSCK_LOST_CLUSTERS && kind == LOG_FSCK_LOST_CLUSTERS && c == w(165)) {
    if (w(166) >= LOG_MAX_RUNS) {
      sync_before_restart(sb, fat_cache_sync, vol->fat_cache.dirty);
      set(166, 0);
    }
    return;
  }
  // These three kinds gather several operations in one record, which is about to be overwritten.
  // The sync comes first so that changes still covered only by that record are written out. The
  // header words are set after it, since the sync may use the same block.
  if (pending == LOG_WRITE_FILE || pending == LOG_FSCK_MODIFY_ENTRY || pending == LOG_FSCK_LOST_CLUSTERS)
    (void)fs_sync(sb);
  set(LOG_W_KIND, kind);
  set(LOG_W_LEN, length);
  set(LOG_W_SEG, seg);
  switch (kind) {
    // FAT_EOC as first cluster also keeps log_write_file_write from taking the new record for one
    // that is already on the card.
    case LOG_WRITE_FILE:
      set(169, b);
      set(168, FAT_EOC);
      set(170, 0);
      set(172, 0);
      break;
    case LOG_LOCK_FILE:
    case LOG_UNLOCK_FILE:
      set(168, 0);
      set(165, a);
      break;
    case LOG_MODIFY_ENTRY:
    case LOG_FSCK_MODIFY_ENTRY:
    case LOG_FSCK_LOST_CLUSTERS:
      set(165, c);
      set(166, 0);
      break;
    case LOG_FREE_CLU_CHAIN:
    case LOG_FSCK_FREE_CLU_CHAIN:
      set(216, 0);
      break;
    // The first source and destination pair comes with the start, so the count begins at 1.
    // log_append_clu_chain relies on that when it stores a destination at the count minus 1.
    case LOG_COPY_CLU_CHAIN:
    case LOG_FSCK_COPY_CLU_CHAIN:
      set(571, a);
      set(171, b);
      set(170, 1);
      break;
    default:
      break;
  }
}

// Adds a run to the record in memory; the next writer puts it on the card. A full list takes
// nothing more and gives no error, so room has to be made beforehand.
void log_append_clu_chain(trfs2_volume *vol, u32 clu, u32 count) {
  u8 *blk = vol->log.blk;
  auto w = [blk](u32 i) { return log_word(blk, i); };
  auto set = [blk](u32 i, u32 v) { log_set_word(blk, i, v); };
  switch (w(LOG_W_KIND)) {
    case LOG_WRITE_FILE:
      // Word 170 sums the clusters since the last log_begin, which sets it to 0 even when the run
      // list goes on.
      if (w(172) >= LOG_MAX_RUNS) return;
      set(170, w(170) + count);
      set(173 + w(172), clu);
      set(574 + w(172), count);
      set(172, w(172) + 1);
      break;
    case LOG_FREE_CLU_CHAIN:
    case LOG_FSCK_FREE_CLU_CHAIN:
      if (w(216) >= LOG_MAX_RUNS) return;
      set(217 + w(216), clu);
      set(617 + w(216), count);
      set(216, w(216) + 1);
      break;
    case LOG_COPY_CLU_CHAIN:
    case LOG_FSCK_COPY_CLU_CHAIN:
      // The count tells the two halves of a pair apart: nonzero adds a source, 0 gives the
      // destination of the newest source. With one pair present, source 50 goes to word 172 and
      // raises the count to 2, then destination 80 goes to word 572. Sources must come first.
      if (count != 0) {
        if (w(170) >= LOG_MAX_RUNS) return;
        set(171 + w(170), clu);
        set(170, w(170) + 1);
      } else {
        set(571 + w(170) - 1, clu);
      }
      break;
    case LOG_FSCK_LOST_CLUSTERS:
      if (w(166) >= LOG_MAX_RUNS) return;
      set(167 + w(166), clu);
      set(166, w(166) + 1);
      break;
    default:
      break;
  }
}

// Fills three parallel lists, of two numbers and a raw entry of 32 bytes, which is 8 words. In a
// lock record the third entry has its numbers at words 171 and 179 and its bytes at 4 * (185 + 16)
// = 804. Other kinds and a full list are left unchanged.
void log_append_dentry(trfs2_volume *vol, u32 a, u32 b, const u8 *entry) {
  u8 *blk = vol->log.blk;
  const u32 kind = log_word(blk, LOG_W_KIND);
  u32 count_word, a_word, b_word, e_word;
  if (kind == LOG_LOCK_FILE || kind == LOG_UNLOCK_FILE) {
    count_word = 168, a_word = 169, b_word = 177, e_word = 185;
  } else if (kind == LOG_FSCK_MODIFY_ENTRY) {
    count_word = 166, a_word = 167, b_word = 175, e_word = 183;
  } else {
    return;
  }
  const u32 i = log_word(blk, count_word);
  if (i >= LOG_MAX_DENTRIES) return;
  log_set_word(blk, a_word + i, a);
  log_set_word(blk, b_word + i, b);
  std::memcpy(blk + 4 * (e_word + 8 * i), entry, 32);
  log_set_word(blk, count_word, i + 1);
}

// ==== writers =====================================================================================

namespace {

u8 *rec_blk(struct super_block *sb) { return vol_of(sb)->log.blk; }

// Clears the whole name field first, so that no units of a longer, earlier name stay behind and
// the name ends with a zero unit. The stored length is the cut one, which keeps it within the
// limit check_record sets.
void put_name(u8 *blk, u32 name_byte, u32 len_word, u32 dos_byte, u32 lcase_byte, const log_name &n) {
  const u32 len = std::min(n.uni_len, LOG_MAX_NAME);
  std::memset(blk + name_byte, 0, 2 * (LOG_MAX_NAME + 1));
  for (u32 u = 0; u < len; u++) le16_store(blk + name_byte + 2 * u, n.uni_name[u]);
  log_set_word(blk, len_word, len);
  std::memcpy(blk + dos_byte, n.dos_name, 11);
  blk[lcase_byte] = n.lcase;
}

}  // namespace

// Like the other writers, fills only record words and relies on log_begin for kind, length and
// segment. The short name at 1188 takes 11 bytes and the case byte at 1199 ends the record at
// 1200.
int log_create_file_write(struct super_block *sb, u32 dir, u32 entry, const log_name &name) {
  u8 *blk = rec_blk(sb);
  log_set_word(blk, 165, dir);
  log_set_word(blk, 166, entry);
  log_set_word(blk, 167, std::min(name.num_exts, LOG_MAX_EXTS));
  put_name(blk, 676, 168, 1188, 1199, name);
  return log_write(sb);
}

int log_write_file_write(struct super_block *sb, u32 dir, u32 entry, u32 size, u32 first_clu,
                         u32 pre_alloc) {
  u8 *blk = rec_blk(sb);
  // With the same first cluster and size as in the block, no new write is made. A changed size, or
  // a record just started, goes on to the card.
  if (log_word(blk, 168) == first_clu && log_word(blk, 167) == size) return TRFS_OK;
  log_set_word(blk, 165, dir);
  log_set_word(blk, 166, entry);
  log_set_word(blk, 167, size);
  log_set_word(blk, 168, first_clu);
  log_set_word(blk, 171, pre_alloc);
  return log_write(sb);
}

int log_trunc_file_write(struct super_block *sb, u32 dir, u32 entry, u32 size, u32 last_clu,
                         u32 free_clu, u32 num_free) {
  u8 *blk = rec_blk(sb);
  const u32 v[] = {dir, entry, size, last_clu, free_clu, num_free};
  for (u32 k = 0; k < 6; k++) log_set_word(blk, 165 + k, v[k]);
  return log_write(sb);
}

int log_auto_remove_file_write(struct super_block *sb, u32 dir, u32 ent, u32 num_ents, u32 num_files,
                               u32 rec, const u32 *clus, const u32 *counts) {
  u8 *blk = rec_blk(sb);
  num_files = std::min(num_files, LOG_MAX_FILES);
  const u32 v[] = {dir, ent, num_ents, num_files, rec};
  for (u32 k = 0; k < 5; k++) log_set_word(blk, 165 + k, v[k]);
  // Clusters and counts have 25 slots each, from 170 and from 195. Slots past num_files keep old
  // values, which readers skip by the count.
  for (u32 k = 0; k < num_files; k++) {
    log_set_word(blk, 170 + k, clus[k]);
    log_set_word(blk, 195 + k, counts[k]);
  }
  return log_write(sb);
}

int log_remove_write(struct super_block *sb, u32 dir, u32 ent, u32 num_ents, u32 clu, u32 num_clus,
                     u32 rec) {
  u8 *blk = rec_blk(sb);
  const u32 v[] = {dir, ent, num_ents, clu, num_clus};
  for (u32 k = 0; k < 5; k++) log_set_word(blk, 165 + k, v[k]);
  // Word 170 is not part of what this kind sets; the record index has its own place at 171, where
  // check_record looks for it.
  log_set_word(blk, 171, rec);
  return log_write(sb);
}

// Leaves word 166 alone, so that log_move_write can put the new directory there and then use this
// function for the rest.
int log_rename_write(struct super_block *sb, u32 dir, u32 new_ent, u32 old_ent, u32 old_count,
                     const log_name &name, const u8 *old_entry) {
  u8 *blk = rec_blk(sb);
  log_set_word(blk, 165, dir);
  log_set_word(blk, 167, new_ent);
  log_set_word(blk, 168, std::min(name.num_exts, LOG_MAX_EXTS));
  log_set_word(blk, 169, old_ent);
  log_set_word(blk, 170, old_count);
  put_name(blk, 692, 172, 1204, 1215, name);
  // Word 304 is byte 1216, right after the case byte. The 32 bytes of the old entry end at 1248,
  // the length in the table.
  std::memcpy(blk + 4 * 304, old_entry, 32);
  return log_write(sb);
}

int log_move_write(struct super_block *sb, u32 old_dir, u32 new_dir, u32 new_ent, u32 old_ent,
                   u32 old_count, const log_name &name, const u8 *old_entry) {
  u8 *blk = rec_blk(sb);
  log_set_word(blk, 166, new_dir);
  return log_rename_write(sb, old_dir, new_ent, old_ent, old_count, name, old_entry);
}

int log_copy_file_write(struct super_block *sb, u32 old_dir, u32 new_dir, u32 new_ent,
                        const log_name &name, u32 old_size, u32 new_size, u32 old_clu, u32 new_clu,
                        u32 next_clu, u32 num_clus_to_copy, const u8 *src_entry) {
  u8 *blk = rec_blk(sb);
  const u32 v[] = {old_dir, new_dir, new_ent, std::min(name.num_exts, LOG_MAX_EXTS), old_size,
                   new_size, old_clu, new_clu, next_clu, num_clus_to_copy};
  for (u32 k = 0; k < 10; k++) log_set_word(blk, 165 + k, v[k]);
  put_name(blk, 704, 175, 1216, 1227, name);
  // Word 307 is byte 1228, right after this kind's case byte at 1227; the entry ends at 1260.
  std::memcpy(blk + 4 * 307, src_entry, 32);
  return log_write(sb);
}

// Stops at word 169. Word 170 is the pair count that log_begin and the appends have built up, and
// overwriting it would lose the chain.
int log_copy_clu_chain_write(struct super_block *sb, u32 dir, u32 entry, u32 src_size, u32 dst_size,
                             u32 num_clus_to_copy) {
  u8 *blk = rec_blk(sb);
  const u32 v[] = {dir, entry, src_size, dst_size, num_clus_to_copy};
  for (u32 k = 0; k < 5; k++) log_set_word(blk, 165 + k, v[k]);
  return log_write(sb);
}

// Nothing is left to fill in: log_begin stored the directory and log_append_dentry the entries.
int log_lock_file_write(struct super_block *sb) { return log_write(sb); }

int log_unlock_file_write(struct super_block *sb, u32 first_clu, u32 last_clu) {
  u8 *blk = rec_blk(sb);
  log_set_word(blk, 166, first_clu);
  log_set_word(blk, 167, last_clu);
  return log_write(sb);
}

// The value of what must be 1 or 2, or check_record refuses the block at the next mount. The words
// 167, 175 and 183 are those of the first list entry in LOG_FSCK_MODIFY_ENTRY.
int log_modify_entry_write(struct super_block *sb, u32 what, u32 dir, u32 entry, const u8 *new_entry) {
  u8 *blk = rec_blk(sb);
  log_set_word(blk, 165, what);
  log_set_word(blk, 167, dir);
  log_set_word(blk, 175, entry);
  std::memcpy(blk + 4 * 183, new_entry, 32);
  return log_write(sb);
}

// The files take 25 slots from 166 and 25 from 191, which ends just before word 216, the count of
// the appended runs. That count is kept.
int log_free_clu_chain_write(struct super_block *sb, u32 num_files, const u32 *clus, const u32 *counts) {
  u8 *blk = rec_blk(sb);
  num_files = std::min(num_files, LOG_MAX_FILES);
  log_set_word(blk, 165, num_files);
  for (u32 k = 0; k < num_files; k++) {
    log_set_word(blk, 166 + k, clus[k]);
    log_set_word(blk, 191 + k, counts[k]);
  }
  return log_write(sb);
}

int log_fsck_remove_write(struct super_block *sb, u32 dir, u32 ent, u32 num_ents, u32 clu, u32 src_seg) {
  u8 *blk = rec_blk(sb);
  const u32 v[] = {dir, ent, num_ents, clu};
  for (u32 k = 0; k < 4; k++) log_set_word(blk, 165 + k, v[k]);
  log_set_word(blk, 170, src_seg);
  return log_write(sb);
}

// Has the layout of a rename, with the source segment added at word 171, as the file changes
// segment.
int log_fsck_move_file_write(struct super_block *sb, u32 old_dir, u32 new_ent, u32 old_ent,
                             u32 old_count, u32 src_seg, const log_name &name, const u8 *old_entry) {
  u8 *blk = rec_blk(sb);
  log_set_word(blk, 165, old_dir);
  log_set_word(blk, 167, new_ent);
  log_set_word(blk, 168, std::min(name.num_exts, LOG_MAX_EXTS));
  log_set_word(blk, 169, old_ent);
  log_set_word(blk, 170, old_count);
  log_set_word(blk, 171, src_seg);
  put_name(blk, 692, 172, 1204, 1215, name);
  std::memcpy(blk + 4 * 304, old_entry, 32);
  return log_write(sb);
}

// The four cluster words sit where LOG_COPY_FILE has them, at 171 to 174. Words 166 and 168 to 170
// are not set.
int log_fsck_reloc_file_write(struct super_block *sb, u32 dir, u32 entry, u32 old_clu, u32 new_clu,
                              u32 next_clu, u32 num_clus_to_copy) {
  u8 *blk = rec_blk(sb);
  log_set_word(blk, 165, dir);
  log_set_word(blk, 167, entry);
  const u32 v[] = {old_clu, new_clu, next_clu, num_clus_to_copy};
  for (u32 k = 0; k < 4; k++) log_set_word(blk, 171 + k, v[k]);
  return log_write(sb);
}

// Only the number of clusters is missing at this point; the pairs come from log_begin and
// log_append_clu_chain.
int log_fsck_copy_clu_chain_write(struct super_block *sb, u32 num_clus_to_copy) {
  log_set_word(rec_blk(sb), 169, num_clus_to_copy);
  return log_write(sb);
}

int log_fsck_modify_entry_write(struct super_block *sb) { return log_write(sb); }

int log_fsck_delete_entries_write(struct super_block *sb, u32 dir, u32 ent, u32 num_ents) {
  u8 *blk = rec_blk(sb);
  log_set_word(blk, 165, dir);
  log_set_word(blk, 166, ent);
  log_set_word(blk, 167, num_ents);
  return log_write(sb);
}

int log_fsck_trunc_clu_chain_write(struct super_block *sb, u32 last_clu) {
  log_set_word(rec_blk(sb), 165, last_clu);
  return log_write(sb);
}

// Word 165 is not set for this kind; the cluster goes to 166, in front of the runs counted at 216.
int log_fsck_free_clu_chain_write(struct super_block *sb, u32 clu_to_free) {
  log_set_word(rec_blk(sb), 166, clu_to_free);
  return log_write(sb);
}

// The position and the clusters are already in the block, from log_begin and log_append_clu_chain.
// Each call writes the whole list gathered so far.
int log_fsck_lost_clusters_write(struct super_block *sb) { return log_write(sb); }

}  // namespace TRFS_NS

// Cluster allocation per segment kind: the searches of the three segment kinds, the
// free-cluster lists of recording files, the write path's allocate, commit and undo, the
// mapping of a file's cluster index, and the journaled freeing of chains.
#include <algorithm>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

// Clusters the three searches found (write-unit starts, clusters or unit starts).
u32 scratch[ALLOC_SCRATCH];

u32 au_clus(const trfs2_volume *vol) { return std::max(1u, TRFS_ALLOC_UNIT >> vol->cluster_bits); }
u32 wu_clus(const trfs2_volume *vol) {
  return std::max(au_clus(vol), write_unit_size >> vol->cluster_bits);
}
u32 wu_shift(const trfs2_volume *vol) {
  return write_unit_bits > vol->cluster_bits ? write_unit_bits - vol->cluster_bits : 0;
}
// Clusters that hold bytes bytes.
u32 clus_for(const trfs2_volume *vol, u64 bytes) {
  return static_cast<u32>((bytes + (u64{1} << vol->cluster_bits) - 1) >> vol->cluster_bits);
}
u32 bytes_of(const trfs2_volume *vol, u32 clus) {
  const u64 b = u64{clus} << vol->cluster_bits;
  return b > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(b);
}

// The cluster count clusters after c in ring order of the segment.
u32 ring_add(const seg_desc *seg, u32 c, u32 count, int wrap_msg) {
  u64 next = u64{c} + count;
  if (next > seg->last_clu) {
    if (wrap_msg) TRFS_INFO("<%d> seg = %d (wrap around)\n", wrap_msg, seg->id);
    next -= seg->num_clus;
  }
  return static_cast<u32>(next);
}
// Clusters of the ring run a..b.
u32 ring_len(const seg_desc *seg, u32 a, u32 b) {
  return b >= a ? b - a + 1 : (seg->last_clu - a + 1) + (b - seg->first_clu + 1);
}
bool unit_start(const trfs2_volume *vol, u32 c) { return (c - FIRST_CLUSTER) % au_clus(vol) == 0; }
u32 round_to_unit(const trfs2_volume *vol, u32 c) {
  const u32 u = au_clus(vol);
  return (c - FIRST_CLUSTER + u - 1) / u * u + FIRST_CLUSTER;
}

void print_seg_line(const seg_desc *seg) {
  TRFS_ERR_BUDGET(10, "%s : seg=%d oe=%d le=%d oen=%d len=%d oc=%d lc=%d fe=%d fc=%d\n", "cluster_alloc",
                  seg->id, seg->oe, seg->le, seg->oen, seg->len, seg->oc, seg->lc, seg->fe, seg->fc);
}

}  // namespace

// ==== free-cluster lists ==========================================================================

ffcl *ffcl_alloc(trfs2_volume *vol) {
  for (auto &l : vol->ffcl_tab) {
    if (l.in_use || l.num_pa || l.num_clus || l.num_fat_log) continue;
    l.in_use = 1;
    return &l;
  }
  return nullptr;
}

int ffcl_append(ffcl *list, const seg_desc *seg, u32 first, u32 count, bool keep) {
  if (count == 0) return -1;
  const u32 part1 = std::min(count, seg->last_clu - first + 1);
  const u32 part2 = count - part1;
  const u32 n = list->num_fat_log;
  const bool joins = n > 0 && first == list->first[n - 1] + list->count[n - 1] && (!keep || n > list->num_pa);
  if (n + (joins ? 0 : 1) + (part2 ? 1 : 0) > FFCL_MAX_RUNS) return -1;
  if (keep && n == 0) list->num_pa = part2 ? 2 : 1;
  list->num_clus += count;
  int at;
  if (joins) {
    list->count[n - 1] += part1;
    at = static_cast<int>(n - 1);
  } else {
    list->first[n] = first;
    list->count[n] = part1;
    list->num_fat_log++;
    at = static_cast<int>(n);
  }
  if (part2) {
    list->first[list->num_fat_log] = seg->first_clu;
    list->count[list->num_fat_log] = part2;
    list->num_fat_log++;
  }
  return at;
}

// ==== searches ====================================================================================

namespace {

// Whether the units first..last meet a list an event's lead handed to a channel that has not
// written yet: those lists are not in the bitmap, their units are taken. A locked event keeps
// its own clusters by the bitmap alone: the room between them is the ring's (an event whose
// files lie scattered has a range of much of the ring, and kept whole it left no room).
bool units_taken(const trfs2_volume *vol, const seg_desc *seg, u32 first, u32 last) {
  auto on = [](u32 c, u32 a, u32 b) { return a <= b ? c >= a && c <= b : c >= a || c <= b; };
  for (u32 k = 0; k < vol->num_recs; k++) {
    const ffcl *l = static_cast<const ffcl *>(vol->rec[k].clu_list);
    for (u32 r = 0; l != nullptr && r < l->num_fat_log; r++) {
      // Another folder's list: its clusters lie in its own segment, and measured in this
      // one's ring its run would wrap over a part of this segment that it does not hold.
      if (l->first[r] < seg->first_clu || l->first[r] > seg->last_clu) continue;
      const u32 a = l->first[r], b = ring_add(seg, l->first[r], l->count[r] - 1, 0);
      if (on(first, a, b) || on(last, a, b) || on(a, first, last)) return true;
    }
  }
  return false;
}

// Whether used cluster c is a file's: linked in a chain, or in the list of runs an open file
// grew by (only in the bitmap until its close links them). Neither is a lost cluster.
bool owned_clu(struct super_block *sb, const seg_desc *seg, u32 c) {
  trfs2_volume *vol = vol_of(sb);
  if (fat_read(sb, c) != FAT_FREE) return true;
  for (const fopn_entry &o : vol->fopn) {
    const ffcl *l = o.in_use && o.fid != nullptr ? o.fid->list : nullptr;
    for (u32 r = 0; l != nullptr && r < l->num_fat_log; r++)
      if (l->first[r] >= seg->first_clu && l->first[r] <= seg->last_clu && ring_len(seg, l->first[r], c) <= l->count[r])
        return true;
  }
  return false;
}

// Whether cluster c lies in the used run oc..lc, as the search of the room inside it sees it.
bool in_used_run(const seg_desc *seg, u32 c) {
  if (seg->len < static_cast<s32>(seg->first_ent) || seg->oc < seg->first_clu || seg->oc > seg->last_clu ||
      seg->lc < seg->first_clu || seg->lc > seg->last_clu)
    return false;
  return seg->oc <= seg->lc ? c >= seg->oc && c <= seg->lc : c >= seg->oc || c <= seg->lc;
}

// The free run's search: write units from the cursor on, up to n of them, into out (null: only
// counted). The number found. A used cluster inside a locked event's range is passed unit by
// unit, its free units taken; a used cluster that no locked event's range holds ends it: a
// file's, with outside given, is told there; else it is damage and latches the volume. The
// search may walk on into the used run (through a locked event, or room given back where the
// run still starts); with beyond_run false it takes no unit that reaches into it: that room is
// the inside search's.
u32 free_run_search_once(struct super_block *sb, seg_desc *seg, u32 n, u32 *out, bool *outside, bool beyond_run) {
  trfs2_volume *vol = vol_of(sb);
  const u32 w = wu_clus(vol), u = au_clus(vol);
  if (n == 0 || seg->num_clus == 0) return 0;
  u32 pos = seg->lc + 1;
  if (pos > seg->last_clu || pos < seg->first_clu) {
    if (out) TRFS_INFO("<1> seg = %d (wrap around)\n", seg->id);
    pos = seg->first_clu;
  }
  pos = round_to_unit(vol, pos);
  if (pos > seg->last_clu) {
    if (out) TRFS_INFO("<2> seg = %d (wrap around)\n", seg->id);
    pos = seg->first_clu;
  }
  const int msg = out ? 1 : 0;
  // How far the walk is from where it began: it ends when it comes round there, and takes no
  // unit that would reach there, so that no unit is found twice.
  const u32 start = pos;
  auto ahead = [&](u32 c) { return c >= start ? c - start : (seg->last_clu - start + 1) + (c - seg->first_clu); };
  u32 was_ahead = 0;
  u32 found = 0;
  u64 passed = 0;
  while (passed <= seg->num_clus) {
    if (vol->vol_error) return 0;
    const u32 now_ahead = ahead(pos);
    if (now_ahead < was_ahead) return found;
    was_ahead = now_ahead;
    if (!alloc_bitmap_test_nbits(sb, seg, pos, w)) {
      const u32 last = ring_add(seg, pos, w - 1, 0);
      if (u64{now_ahead} + w > seg->num_clus) return found;
      if ((beyond_run || (!in_used_run(seg, pos) && !in_used_run(seg, last))) && !units_taken(vol, seg, pos, last)) {
        if (out) out[found] = pos;
        if (++found == n) return n;
        pos = ring_add(seg, pos, w, 3 * msg);
        passed += w;
      } else {
        pos = ring_add(seg, pos, u, 5 * msg);
        passed += u;
      }
      continue;
    }
    // Unit by allocation unit: free units are passed, a used one must be a locked run.
    for (u32 walked = 0; walked < w && passed <= seg->num_clus;) {
      if (!alloc_bitmap_test(sb, pos)) {
        pos = ring_add(seg, pos, u, 5 * msg);
        passed += u;
        walked += u;
        continue;
      }
      u32 skipped;
      const u32 next = flck_skip(seg, pos, &skipped);
      // The oldest recordings: the free run is used up. It counts clusters, while the search
      // takes aligned write units from the cursor on, so a count just large enough may not
      // hold the units asked for. That is no room, not damage.
      if (next == FAT_EOC && seg->len >= static_cast<s32>(seg->first_ent) &&
          (seg->oc <= seg->lc ? pos >= seg->oc && pos <= seg->lc : pos >= seg->oc || pos <= seg->lc))
        return found;
      if (next == FAT_EOC && outside != nullptr && owned_clu(sb, seg, pos)) {
        *outside = true;
        return 0;
      }
      if (next == FAT_EOC) {
        // Not print_seg_line: its budget goes on the no-room notes of a long run, and the latch
        // would then come without its reason.
        TRFS_ERR("%s : used clu=%d outside the run seg=%d oe=%d le=%d oen=%d len=%d oc=%d lc=%d fe=%d fc=%d\n",
                 "cluster_alloc", pos, seg->id, seg->oe, seg->le, seg->oen, seg->len, seg->oc, seg->lc, seg->fe,
                 seg->fc);
        TRFS_INTEGRITY_FAILURE(vol);
        return 0;
      }
      pos = ring_add(seg, pos, u, 4 * msg);
      passed += u;
      break;
    }
  }
  return found;
}

// The ring's ends follow the files that hold its oldest and newest clusters, picked among a few
// near its ends; a file whose clusters lie scattered (placed in room given back, grown, cut,
// pre-sized again by another program's write) can leave some of them outside. A search that
// meets one fits the run to the bitmap and searches again; met again, it is damage.
u32 free_run_search(struct super_block *sb, seg_desc *seg, u32 n, u32 *out, bool beyond_run = true) {
  bool outside = false;
  const u32 found = free_run_search_once(sb, seg, n, out, &outside, beyond_run);
  if (!outside) return found;
  trfs2_volume *vol = vol_of(sb);
  if (seg_fit_used_run(sb, seg)) {
    flck_calc(seg);
    seg->fc = seg_calc_num_free_clus(vol, seg);
  }
  if (vol->vol_error) return 0;
  return free_run_search_once(sb, seg, n, out, nullptr, beyond_run);
}

// The free run's units only, for a count or a take that adds the room inside the used run:
// a unit of both would be counted twice, or handed out twice.
u32 cluster_alloc_outside_run(struct super_block *sb, seg_desc *seg, u32 n, u32 *out) {
  trfs2_volume *vol = vol_of(sb);
  if (n == 0 || n > ALLOC_SCRATCH || u64{n} * wu_clus(vol) > seg->fc) return 0;
  return free_run_search(sb, seg, n, out, false) == n ? n : 0;
}

}  // namespace

u32 cluster_alloc_for_rec_seg(struct super_block *sb, seg_desc *seg, u32 n, u32 *out) {
  trfs2_volume *vol = vol_of(sb);
  if (n == 0 || n > ALLOC_SCRATCH || u64{n} * wu_clus(vol) > seg->fc) return 0;
  return free_run_search(sb, seg, n, out) == n ? n : 0;
}

u32 cluster_alloc_inside_rec_seg(struct super_block *sb, seg_desc *seg, u32 n, u32 *out) {
  trfs2_volume *vol = vol_of(sb);
  const u32 w = wu_clus(vol), u = au_clus(vol);
  if ((out != nullptr && n > ALLOC_SCRATCH) || n == 0 || seg->num_clus == 0 ||
      seg->len < static_cast<s32>(seg->first_ent) || seg->oc < seg->first_clu || seg->oc > seg->last_clu ||
      seg->lc < seg->first_clu || seg->lc > seg->last_clu)
    return 0;
  const u32 span = ring_len(seg, seg->oc, seg->lc);
  u32 pos = round_to_unit(vol, seg->oc);
  u32 walked = pos - seg->oc;
  if (pos > seg->last_clu) {
    pos = seg->first_clu;
    walked = seg->last_clu - seg->oc + 1;
  }
  u32 found = 0;
  // Whole write units that lie inside the run: a unit reaching past its newest cluster would
  // start a file's clusters in the run and end them outside it, and would be counted again
  // with the free run.
  while (u64{walked} + w <= span) {
    if (vol->vol_error) return 0;
    const u32 last = ring_add(seg, pos, w - 1, 0);
    if (!units_taken(vol, seg, pos, last) && !alloc_bitmap_test_nbits(sb, seg, pos, w)) {
      if (out != nullptr) out[found] = pos;
      if (++found == n) return n;
      pos = ring_add(seg, pos, w, 0);
      walked += w;
    } else {
      pos = ring_add(seg, pos, u, 0);
      walked += u;
    }
  }
  return out == nullptr ? found : 0;
}

u32 cluster_count_reachable_for_rec_seg(struct super_block *sb, seg_desc *seg, u32 limit) {
  trfs2_volume *vol = vol_of(sb);
  // The free run's units as its search walks them: fc counts clusters, and its search loses
  // what is no whole unit at the run's ends and around locked events and handed-out lists.
  const u32 outside = free_run_search(sb, seg, std::min(limit, seg->fc / wu_clus(vol)), nullptr, false);
  if (outside >= limit || vol->vol_error) return vol->vol_error ? 0 : outside;
  return outside + cluster_alloc_inside_rec_seg(sb, seg, limit - outside, nullptr);
}

u32 cluster_alloc_for_usr_seg(struct super_block *sb, seg_desc *seg, u32 n, u32 *out) {
  trfs2_volume *vol = vol_of(sb);
  if (seg->fc == 0 || seg->num_clus == 0) return 0;
  n = std::min(n, ALLOC_SCRATCH);
  u32 pos = seg->lc + 1;
  if (pos > seg->last_clu || pos < seg->first_clu) pos = seg->first_clu;
  u32 found = 0;
  for (u32 looked = 0; looked < seg->num_clus && found < n; looked++) {
    if (fat_read(sb, pos) == FAT_FREE) out[found++] = pos;
    if (vol->vol_error) return 0;
    pos = pos == seg->last_clu ? seg->first_clu : pos + 1;
  }
  return found;
}

u32 cluster_alloc_for_myf_seg(struct super_block *sb, seg_desc *seg, u32 n, u32 *out) {
  trfs2_volume *vol = vol_of(sb);
  const u32 u = au_clus(vol);
  if (seg->fc == 0 || seg->num_clus < u) return 0;
  n = std::min(n, ALLOC_SCRATCH);
  u32 pos = seg->lc + 1;
  if (pos > seg->last_clu || pos < seg->first_clu) pos = seg->first_clu;
  pos = round_to_unit(vol, pos);
  if (pos > seg->last_clu) pos = seg->first_clu;
  u32 found = 0;
  for (u32 looked = 0; looked < seg->num_clus && found < n; looked += u) {
    bool free = true;
    for (u32 k = 0; k < u && free; k++) free = fat_read(sb, ring_add(seg, pos, k, 0)) == FAT_FREE;
    if (vol->vol_error) return 0;
    if (free) out[found++] = pos;
    pos = ring_add(seg, pos, u, 0);
  }
  return found;
}

// ==== allocation ==================================================================================

namespace {

// The journal block must be on the card before the FAT and entry writes it covers: a card
// with a write cache may otherwise keep them and lose it. Writing the block empties the
// card's cache already (one flush per record); a second flush here would only cost time.
int journal_durable(struct super_block *sb) { return vol_of(sb)->vol_error ? TRFS_E_IO : TRFS_OK; }

}  // namespace

int entry_update_size(struct super_block *sb, trfs_fid *fid, u32 size) {
  if (fid->entry < 0) return TRFS_OK;
  u32 block;
  trfs_dentry *e = dir_get_entry(sb, fid->dir, static_cast<u32>(fid->entry), &block);
  if (e == nullptr) return TRFS_E_IO;
  trfs_tm now;
  dentry_set_clu0(e, fid->fc == FAT_EOC ? 0 : fid->fc);
  le32_store(e->size, size);
  e->attr |= ATTR_ARCHIVE;
  dentry_set_time(e, 1, tm_current2(&now));
  e->check = dentry_calc_checksum(e, ENTRY_FILE);
  dir_cache_mark_dirty_and_release_blk(sb, block);
  fid->card_size = size;
  return vol_of(sb)->vol_error ? TRFS_E_IO : TRFS_OK;
}

bool rec_reserving(const trfs_fid *fid) {
  return fl_pre_alloc == 1 && fid->list != nullptr && fid->entry >= 0 && fid->fc != FAT_EOC && fid->seg != nullptr &&
         fid->seg->seg_type == SEG_TYPE_REC;
}

namespace {

int entry_update(struct super_block *sb, trfs_fid *fid) { return entry_update_size(sb, fid, fid->size); }

u32 list_last(const ffcl *l) {
  if (l == nullptr || l->num_fat_log == 0) return FAT_EOC;
  return l->first[l->num_fat_log - 1] + l->count[l->num_fat_log - 1] - 1;
}

void print_file_line(int which, const trfs_fid *fid) {
  TRFS_ERR_BUDGET(10, "%s : %d dir=%d entry=%d cam=%d fc=%d sz=%d rsz=%d dsz=%d\n", "alloc_clusters", which,
                  fid->dir, fid->entry, fid->rec ? fid->rec->chan_slot : 0, fid->fc, fid->size, fid->rsize,
                  fid->dsize);
}

bool channel_on(const trfs2_volume *vol, u32 ch) { return ch == CH_FRONT || vol->cam_flag[ch] == 1; }

}  // namespace

// Hands n unit starts out to the channels of the group g in rounds: in each of unit_gcd
// rounds, passes over the enabled channels give one unit to each whose share of the round is
// not used up, until round_units units are handed out. False when a list has no room.
bool ffcl_hand_out(trfs2_volume *vol, const seg_desc *seg, rec_desc *g, const u32 *starts, u32 n,
                   ffcl *const *lists) {
  const u32 w = wu_clus(vol);
  u32 k = 0;
  for (u32 round = 0; round < g[0].unit_gcd && k < n; round++) {
    u32 used[CH_FLAGS] = {};
    for (u32 handed = 0; handed < g[0].round_units && k < n;) {
      bool gave = false;
      for (u32 ch = 0; ch < CH_FLAGS && handed < g[0].round_units && k < n; ch++) {
        if (!channel_on(vol, ch) || lists[ch] == nullptr || used[ch] >= g[ch].unit_share) continue;
        if (ffcl_append(lists[ch], seg, starts[k++], w, false) < 0) return false;
        used[ch]++;
        handed++;
        gave = true;
      }
      if (!gave) break;
    }
  }
  for (u32 ch = 0; ch < CH_FLAGS; ch++)
    if (lists[ch] != nullptr) lists[ch]->num_pa = lists[ch]->num_fat_log;
  return true;
}

void chain_end_moved(trfs2_volume *vol, const trfs_fid *fid, u32 index, u32 clu) {
  for (auto &o : vol->fopn) {
    if (!o.in_use || o.fid != fid) continue;
    o.last_index = static_cast<s32>(index);
    o.last_clu = clu;
  }
}

namespace {

// n units from the room inside the used run, the rest (when it holds fewer) from the free run.
// The free run's units come last: a file's clusters then end behind the run's newest cluster,
// which moves there, and all of them lie inside the run.
bool take_inside(struct super_block *sb, seg_desc *seg, u32 n) {
  const u32 k = cluster_alloc_inside_rec_seg(sb, seg, n, nullptr);
  if (k == 0 || vol_of(sb)->vol_error) return false;
  if (k < n && cluster_alloc_outside_run(sb, seg, n - k, scratch + k) != n - k) return false;
  return cluster_alloc_inside_rec_seg(sb, seg, k, scratch) == k;
}

// The search for a pre-allocation; when the ring counts too few free clusters, the oldest
// recordings make room first, as at creation. The first write of an event comes after the
// files of the one before are closed: the creation may have had to leave them (open then),
// and their unused pre-allocations are free only now.
bool search_or_secure(struct super_block *sb, trfs_fid *fid, u32 units) {
  trfs2_volume *vol = vol_of(sb);
  seg_desc *seg = fid->seg;
  if (cluster_alloc_for_rec_seg(sb, seg, units, scratch) == units) return true;
  // Room given back inside the used run is taken before the oldest recordings go.
  if (take_inside(sb, seg, units)) return true;
  // The search loses up to a unit at the cursor, at the oldest file and at the segment's end.
  const u32 w = wu_clus(vol);
  if (vol->vol_error || u64{units} * w > seg->num_clus) return false;
  if (seg_secure_free_ents_and_clus(sb, seg, fid->dir, 0, units * w, fid->rec) != TRFS_OK) return false;
  return cluster_alloc_for_rec_seg(sb, seg, units, scratch) == units || take_inside(sb, seg, units);
}

// A list of the found units for one file.
int own_list(trfs2_volume *vol, const seg_desc *seg, u32 units, ffcl **out) {
  ffcl *list = ffcl_alloc(vol);
  if (list == nullptr) return TRFS_E_NOSPC;
  for (u32 k = 0; k < units; k++) (void)ffcl_append(list, seg, scratch[k], wu_clus(vol), false);
  list->num_pa = list->num_fat_log;
  *out = list;
  return TRFS_OK;
}

// Pre-allocation of a recording file without clusters. 0 with the file's list in place (or
// none found: *list null).
int pre_allocate(struct super_block *sb, trfs_fid *fid, int first_of_event, bool read_write, ffcl **out) {
  trfs2_volume *vol = vol_of(sb);
  seg_desc *seg = fid->seg;
  rec_desc *rec = fid->rec;
  *out = nullptr;
  // A file opened for reading and writing never passes the write gate, so no event lead
  // prepares a list for it: it reserves its own file's clusters, as a lone channel does,
  // instead of failing every recording written that way.
  const bool alone = read_write && rec->clu_list == nullptr;
  if (combined_mode == 1 || vol->num_cam_enabled == 1 || alone) {
    const u32 units = (alone && combined_mode == 0 && vol->num_cam_enabled > 1 ? rec->file_clus : rec->event_clus) >>
                      wu_shift(vol);
    if (units == 0 || !search_or_secure(sb, fid, units)) return TRFS_OK;
    return own_list(vol, seg, units, out);
  }
  rec_desc *g = &vol->rec[SEG_CH_SLOTS * rec->rec_type];
  if (first_of_event) {
    const u32 units = g[0].event_clus >> wu_shift(vol);
    // A channel whose list the event's lead already prepared takes it without a search.
    // Lists still left for the other channels are from an event that is over: they go before
    // the search, which steps over every list handed out.
    if (units > 0 && rec->clu_list == nullptr) {
      for (u32 ch = 0; ch < CH_FLAGS; ch++) {
        ffcl_free(static_cast<ffcl *>(g[ch].clu_list));
        g[ch].clu_list = nullptr;
      }
    }
    if (units > 0 && rec->clu_list == nullptr && search_or_secure(sb, fid, units)) {
      ffcl *lists[CH_FLAGS] = {};
      for (u32 ch = 0; ch < CH_FLAGS; ch++) {
        if (!channel_on(vol, ch)) continue;
        g[ch].clu_list = lists[ch] = ffcl_alloc(vol);
        if (lists[ch] == nullptr) return TRFS_E_NOSPC;
      }
      if (!ffcl_hand_out(vol, seg, g, scratch, units, lists)) return TRFS_E_NOSPC;
    }
  }
  *out = static_cast<ffcl *>(rec->clu_list);
  rec->clu_list = nullptr;
  // No list prepared for this channel (the event's lead found no room, or its file was never
  // made): the file reserves its own clusters rather than losing the recording. Lists left
  // for the other channels are from an event that is over, and are not in the bitmap: the
  // search may hand their clusters out, so they go.
  if (*out == nullptr && !vol->vol_error) {
    for (u32 ch = 0; ch < CH_FLAGS; ch++) {
      ffcl_free(static_cast<ffcl *>(g[ch].clu_list));
      g[ch].clu_list = nullptr;
    }
    const u32 units = rec->file_clus >> wu_shift(vol);
    if (units > 0 && search_or_secure(sb, fid, units)) return own_list(vol, seg, units, out);
  }
  return TRFS_OK;
}

int do_alloc_clusters_for_rec_seg(struct super_block *sb, fopn_entry *oe, int first_of_event, u32 n,
                                  u32 *granted) {
  trfs2_volume *vol = vol_of(sb);
  trfs_fid *fid = oe->fid;
  seg_desc *seg = fid->seg;
  const u32 w = wu_clus(vol), u = au_clus(vol);
  const u32 c = clus_for(vol, fid->size);
  const u32 e = clus_for(vol, u64{oe->pos} + n);
  fid->commit_first = FAT_EOC;
  *granted = 0;
  if (e <= c) {
    *granted = n;
    return TRFS_OK;
  }
  if (fid->alloc_failed && oe->pos >= fid->dsize) {
    print_seg_line(seg);
    return TRFS_E_NOSPC;
  }
  if (fl_pre_alloc == 1 && fid->fc == FAT_EOC) {
    ffcl *list;
    int rc = pre_allocate(sb, fid, first_of_event, (oe->flags & FOPN_READ) != 0, &list);
    if (rc != TRFS_OK) return rc;
    if (list == nullptr || list->num_fat_log == 0) {
      ffcl_free(list);
      fid->alloc_failed = 1;
      print_file_line(1, fid);
      print_seg_line(seg);
      return vol->vol_error ? TRFS_E_IO : TRFS_E_NOSPC;
    }
    fid->list = list;
    oe->flags |= FOPN_LISTED;
    for (u32 r = 0; r < list->num_fat_log; r++) {
      const u32 next = r + 1 < list->num_fat_log ? list->first[r + 1] : FAT_EOC;
      if (alloc_bitmap_set_nbits(sb, seg, list->first[r], list->count[r], next) != TRFS_OK) return TRFS_E_IO;
    }
    log_begin(sb, LOG_WRITE_FILE, log_kind_length(LOG_WRITE_FILE), seg->id, list->first[0], FAT_EOC,
              list->num_fat_log);
    for (u32 r = 0; r < list->num_fat_log; r++) log_append_clu_chain(vol, list->first[r], list->count[r]);
    fid->fc = list->first[0];
    fid->size = bytes_of(vol, list->num_clus);
    // The card's entry and the record show the written size, not the reservation: until the
    // file's own bytes are in them, its clusters hold older recordings' bytes, which a
    // recording cut while written must never show (rec_card_size_follow; the mount gives the
    // unwritten tail of such a file back to the ring).
    fid->card_tick = tm_get_tick_count();
    if ((rc = log_write_file_write(sb, fid->dir, static_cast<u32>(fid->entry), fid->rsize, fid->fc, 1)) !=
            TRFS_OK ||
        (rc = journal_durable(sb)) != TRFS_OK)
      return rc;
    if (vol->bitmap_built) {
      for (u32 r = 0; r < list->num_fat_log; r++) {
        const u32 next = r + 1 < list->num_fat_log ? list->first[r + 1] : FAT_EOC;
        if (fat_chain_alloc(sb, seg, list->first[r], list->count[r], next) != TRFS_OK) return TRFS_E_IO;
      }
    }
    if ((rc = entry_update_size(sb, fid, fid->rsize)) != TRFS_OK) return rc;
    oe->written = 1;
    if ((rc = fs_sync(sb)) != TRFS_OK) return rc;
    fid->commit_first = list->first[0];
    fid->commit_last = list_last(list);
    fid->dsize = bytes_of(vol, list->num_clus);
    return TRFS_OK;
  }
  if (!(oe->flags & FOPN_READ)) {
    u32 need = e - c;
    ffcl *list = fid->list;
    const bool keep = fl_pre_alloc == 1 || (oe->flags & FOPN_LISTED);
    if (c % u != 0) {
      if (list == nullptr || list->num_fat_log == 0) return TRFS_E_INVAL;
      const u32 last = list_last(list);
      const u32 start = ring_add(seg, last, 1, 0);
      const u32 room = unit_start(vol, start) ? 0 : u - (start - FIRST_CLUSTER) % u;
      const u32 take = std::min(room, need);
      if (take > 0) {
        if (!vol->bitmap_built && fat_write(sb, last, start) != TRFS_OK) return TRFS_E_IO;
        if (alloc_bitmap_set_nbits(sb, seg, start, take, FAT_EOC) != TRFS_OK) return TRFS_E_IO;
        if (ffcl_append(list, seg, start, take, keep) < 0) return TRFS_E_NOSPC;
        if (fid->commit_first == FAT_EOC) fid->commit_first = start;
        fid->commit_last = list_last(list);
        fid->dsize = bytes_of(vol, list->num_clus);
        need -= take;
      }
    }
    if (need > 0) {
      const u32 units = ((need - 1) >> wu_shift(vol)) + 1;
      if (units <= ALLOC_SCRATCH && cluster_alloc_for_rec_seg(sb, seg, units, scratch) == units) {
        if (list == nullptr) {
          if ((list = ffcl_alloc(vol)) == nullptr) return TRFS_E_NOSPC;
          fid->list = list;
        }
        const u32 old_last = list_last(list);
        if (!vol->bitmap_built && old_last != FAT_EOC && fat_write(sb, old_last, scratch[0]) != TRFS_OK)
          return TRFS_E_IO;
        for (u32 k = 0; k < units; k++) {
          const u32 count = k + 1 < units ? w : need - w * (units - 1);
          const u32 next = k + 1 < units ? scratch[k + 1] : FAT_EOC;
          if (alloc_bitmap_set_nbits(sb, seg, scratch[k], count, next) != TRFS_OK) return TRFS_E_IO;
          if (ffcl_append(list, seg, scratch[k], count, keep) < 0) return TRFS_E_NOSPC;
        }
        if (fid->fc == FAT_EOC) fid->fc = scratch[0];
        if (fid->commit_first == FAT_EOC) fid->commit_first = scratch[0];
        fid->commit_last = list_last(list);
        fid->dsize = bytes_of(vol, list->num_clus);
      } else {
        // No room is no inconsistency: the file ends here, the volume stays usable.
        fid->alloc_failed = 1;
        print_file_line(2, fid);
        print_seg_line(seg);
        if (vol->vol_error) return TRFS_E_IO;
      }
    }
  }
  if (oe->pos < fid->dsize) {
    *granted = std::min(n, fid->dsize - oe->pos);
    return TRFS_OK;
  }
  print_file_line(3, fid);
  print_seg_line(seg);
  return TRFS_E_NOSPC;
}

// The journal's file-write record of a user-segment file, refreshed.
// Runs of u clusters each (1 in the user segment), the last one of last_run clusters.
// A file without clusters is recorded under its first new one, as a recording file is: the
// record then names the file whose size a sync folds in (else a power loss after fsync
// replays the file back to empty), and a replay frees the clusters of a write cut short.
int journal_user_write(struct super_block *sb, const trfs_fid *fid, u32 old_last, const u32 *clus, u32 k,
                       u32 u, u32 last_run) {
  const u32 first = fid->fc == FAT_EOC && k > 0 ? clus[0] : fid->fc;
  const u8 *blk = vol_of(sb)->log.blk;
  log_begin(sb, LOG_WRITE_FILE, log_kind_length(LOG_WRITE_FILE), fid->seg->id, first, old_last, k);
  for (u32 i = 0; i < k; i++) log_append_clu_chain(vol_of(sb), clus[i], i + 1 < k ? u : last_run);
  // New runs go to the card even when the file's first cluster and size are as logged: a
  // write far past the end takes its gap in steps of one record, and the record of each step
  // names the chain end it continues. A power loss while a step links its clusters must find
  // that step's record, whose replay relinks it and frees everything past the file's size;
  // the record of an earlier step would end the chain before the later steps.
  const bool same = log_word(blk, 168) == first && log_word(blk, 167) == fid->size;
  int rc = log_write_file_write(sb, fid->dir, static_cast<u32>(fid->entry), fid->size, first, 0);
  if (rc == TRFS_OK && same && k > 0) rc = log_write(sb);
  return rc == TRFS_OK ? journal_durable(sb) : rc;
}

// Takes up to one journal record's clusters (or units) for a file whose chain holds have
// clusters and needs want more: journaled, linked after the chain's end, counted. The number of
// clusters it took (0: no room); *last the chain's new end.
int take_user_step(struct super_block *sb, fopn_entry *oe, bool myf, u32 have, u32 want, u32 *taken, u32 *last) {
  trfs2_volume *vol = vol_of(sb);
  trfs_fid *fid = oe->fid;
  seg_desc *seg = fid->seg;
  const u32 u = au_clus(vol);
  *taken = 0;
  const u32 k = myf ? cluster_alloc_for_myf_seg(sb, seg, std::min(((want - 1) / u) + 1, LOG_MAX_RUNS), scratch)
                    : cluster_alloc_for_usr_seg(sb, seg, std::min(want, LOG_MAX_RUNS), scratch);
  if (vol->vol_error) return TRFS_E_IO;
  if (k == 0) return TRFS_OK;
  u32 old_last = FAT_EOC;
  if (fid->fc != FAT_EOC) {
    // The cached end counts only while it is the chain's end: a grow by truncate or another
    // descriptor's write moves the end without this entry.
    old_last = oe->last_index >= 1 && static_cast<u32>(oe->last_index) + 1 == have
                   ? oe->last_clu
                   : cluster_find_last_clu(sb, fid->fc, 0);
    if (vol->vol_error) return TRFS_E_IO;
  }
  const u32 got = myf ? std::min(want, k * u) : k;
  int rc = journal_user_write(sb, fid, old_last, scratch, k, myf ? u : 1, myf ? got - u * (k - 1) : 1);
  if (rc != TRFS_OK) return rc;
  oe->dirty = 0;
  if (old_last != FAT_EOC && fat_write(sb, old_last, scratch[0]) != TRFS_OK) return TRFS_E_IO;
  for (u32 i = 0; i < k; i++) {
    const u32 next = i + 1 < k ? scratch[i + 1] : FAT_EOC;
    const u32 count = myf ? (i + 1 < k ? u : got - u * (k - 1)) : 1;
    if (myf) {
      if (fat_chain_alloc(sb, seg, scratch[i], count, next) != TRFS_OK) return TRFS_E_IO;
    } else if (fat_write(sb, scratch[i], next) != TRFS_OK) {
      return TRFS_E_IO;
    }
    *last = ring_add(seg, scratch[i], count - 1, 0);
    if (vol->bitmap_built) Bitmap_nbits_set2(vol->bitmap, scratch[i] - FIRST_CLUSTER, count);
  }
  if (fid->fc == FAT_EOC) fid->fc = scratch[0];
  seg->lc = *last;
  seg->fc -= std::min(seg->fc, myf ? k * u : k);
  fid->dsize += bytes_of(vol, got);
  *taken = got;
  return TRFS_OK;
}

int do_alloc_clusters_for_usr_seg(struct super_block *sb, fopn_entry *oe, u32 n, u32 *granted, bool myf) {
  trfs2_volume *vol = vol_of(sb);
  trfs_fid *fid = oe->fid;
  const u32 c = clus_for(vol, fid->size);
  const u32 e = clus_for(vol, u64{oe->pos} + n);
  *granted = 0;
  if (e <= c) {
    if (oe->dirty) {
      int rc = journal_user_write(sb, fid, FAT_EOC, nullptr, 0, 1, 1);
      if (rc != TRFS_OK) return rc;
      oe->dirty = 0;
    }
    *granted = n;
    return TRFS_OK;
  }
  // A position past what one journal record holds is reached in steps of a record each.
  u32 have = c;
  while (have < e) {
    u32 taken = 0, last = FAT_EOC;
    const int rc = take_user_step(sb, oe, myf, have, e - have, &taken, &last);
    if (rc != TRFS_OK) return rc;
    if (taken == 0) break;
    have += taken;
    chain_end_moved(vol, fid, have - 1, last);
  }
  if (oe->pos >= fid->dsize) {
    // Nothing can be written at the position: the clusters taken for the gap before it go
    // back, or they would stay in a chain past the file's size.
    if (have > c) {
      const int rc = user_chain_trim(sb, fid, fid->size);
      if (rc != TRFS_OK) return rc;
    }
    oe->pos = fid->dsize;
    return TRFS_E_NOSPC;
  }
  *granted = std::min(n, fid->dsize - oe->pos);
  return TRFS_OK;
}

// The open entry behind a file of the glue, or null.
fopn_entry *open_entry(struct file *f, struct super_block **sb) {
  if (f == nullptr || f->f_inode == nullptr || f->f_inode->i_sb == nullptr) return nullptr;
  *sb = f->f_inode->i_sb;
  const int slot = fopn_slot_of(f);
  if (slot < 0 || slot >= static_cast<int>(FOPN_ENTRIES)) return nullptr;
  fopn_entry *oe = &vol_of(*sb)->fopn[slot];
  return oe->in_use && oe->fid != nullptr && !oe->finished ? oe : nullptr;
}

}  // namespace

int trfs2_core_alloc_clusters(struct file *f, int first_of_event, u32 n, u32 *granted) {
  struct super_block *sb = nullptr;
  fopn_entry *oe = open_entry(f, &sb);
  *granted = 0;
  if (sb != nullptr && vol_of(sb)->vol_error) return TRFS_E_IO;
  if (oe == nullptr || oe->fid->type != FID_FILE) return TRFS_E_NOT_FILE;
  if (!(oe->flags & FOPN_WRITING)) return TRFS_E_ACCESS;
  trfs_fid *fid = oe->fid;
  if (oe->flags & FOPN_APPEND) oe->pos = fid->rsize;
  int rc;
  if (fid->seg->seg_type == SEG_TYPE_REC)
    rc = do_alloc_clusters_for_rec_seg(sb, oe, first_of_event, n, granted);
  else
    rc = do_alloc_clusters_for_usr_seg(sb, oe, n, granted, fid->seg->id == SEG_MYF);
  return vol_of(sb)->vol_error ? TRFS_E_IO : rc;
}

void do_commit_alloc_clusters_for_rec_seg(struct super_block *sb, trfs_fid *fid) {
  if (fid->commit_first == FAT_EOC || fid->seg == nullptr) return;
  seg_decrease_free_clus(sb, fid->seg, fid->entry, fid->date, fid->time, fid->commit_first,
                         fid->commit_last);
  fid->commit_first = FAT_EOC;
}

// The entry of a recording that writes into its pre-allocation follows the written data on the
// card: a second after it last did, at the pre-allocation's end and at each sync. A recording
// cut while written comes back with what it wrote up to about a second before the cut, never
// with the older bytes its unwritten clusters hold. The bytes reach the device before their
// size (data_fence, at the sync that writes the entry): a step by time costs the recorder one
// flush a second, whatever it writes. Past the pre-allocated runs the card's chain ends (added
// runs are linked at the close), and so does the size the entry may show.
constexpr u32 CARD_SIZE_PERIOD_MS = 1000;

bool rec_card_size_follow(struct super_block *sb, trfs_fid *fid, bool now) {
  trfs2_volume *vol = vol_of(sb);
  if (!rec_reserving(fid)) return false;
  const ffcl *l = fid->list;
  u32 pa = 0;
  for (u32 r = 0; r < std::min(l->num_pa, l->num_fat_log); r++) pa += l->count[r];
  const u32 end = bytes_of(vol, pa);
  const u32 to = std::min(fid->rsize, end);
  const u32 tick = tm_get_tick_count();
  if (to <= fid->card_size || (!now && to < end && tm_get_delta(fid->card_tick, tick) < CARD_SIZE_PERIOD_MS))
    return false;
  vol->data_unfenced = 1;
  if (entry_update_size(sb, fid, to) != TRFS_OK) return false;
  fid->card_tick = tick;
  return true;
}

int trfs2_core_commit_alloc_clusters(struct file *f, u32 g, u32 w) {
  struct super_block *sb = nullptr;
  fopn_entry *oe = open_entry(f, &sb);
  if (sb != nullptr && vol_of(sb)->vol_error) return TRFS_E_IO;
  if (oe == nullptr) return TRFS_E_NOT_FILE;
  trfs2_volume *vol = vol_of(sb);
  trfs_fid *fid = oe->fid;
  if (fid->seg->seg_type == SEG_TYPE_REC) {
    const u32 end = oe->pos + g;
    if (fid->rsize < end) {
      fid->rsize = end;
      if (fl_pre_alloc == 1)
        fid->size = std::max(fid->size, fid->rsize);
      else
        fid->size = end;
    }
    if (g > 0) oe->written = 1;
    do_commit_alloc_clusters_for_rec_seg(sb, fid);
    if (g > 0 && rec_card_size_follow(sb, fid, false)) (void)fs_sync(sb);
  } else {
    const u32 end = oe->pos + w;
    if (fid->rsize < end) {
      fid->size = fid->rsize = end;
      oe->dirty = 1;
    }
    if (w > 0) {
      // The glue handed the bytes to the device before this commit; the size goes to the card
      // after them (data_fence).
      vol->data_unfenced = 1;
      oe->written = 1;
      (void)entry_update(sb, fid);
    }
  }
  vol->write_total += w;
  return vol->vol_error ? TRFS_E_IO : TRFS_OK;
}

namespace {

// Clears runs from index r (keeping keep clusters of run r) to the end, in the bitmap.
int cut_runs(struct super_block *sb, trfs_fid *fid, u32 r, u32 keep) {
  ffcl *l = fid->list;
  for (u32 k = r; k < l->num_fat_log; k++) {
    const u32 skip = k == r ? keep : 0;
    const u32 first = ring_add(fid->seg, l->first[k], skip, 0);
    if (alloc_bitmap_clear_nbits(sb, fid->seg, first, l->count[k] - skip) != TRFS_OK) return TRFS_E_IO;
    l->num_clus -= l->count[k] - skip;
  }
  if (keep > 0) {
    l->count[r] = keep;
    l->num_fat_log = r + 1;
  } else {
    l->num_fat_log = r;
  }
  return TRFS_OK;
}

}  // namespace

int trfs2_core_undo_alloc_clusters(struct inode *inode, u32 s) {
  if (inode == nullptr || inode->i_sb == nullptr) return TRFS_E_INVAL;
  struct super_block *sb = inode->i_sb;
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  trfs_fid *fid = fid_of(inode);
  if (fid->seg == nullptr) return TRFS_E_NOT_SUPPORTED;
  // Other files: their allocation linked the clusters into the chain at once; those past s go.
  if (fid->seg->seg_type != SEG_TYPE_REC) return user_chain_trim(sb, fid, s);
  ffcl *l = fid->list;
  if (l == nullptr) return TRFS_OK;
  const u32 b = s == 0 ? 0 : clus_for(vol, s);
  // Keeps the first b_clus clusters: the run in which they end is shortened, later ones cut.
  auto keep_first = [&](u32 b_clus) {
    u32 sum = 0;
    for (u32 r = 0; r < l->num_fat_log; r++) {
      if (sum + l->count[r] >= b_clus) return cut_runs(sb, fid, r, b_clus - sum);
      sum += l->count[r];
    }
    return static_cast<int>(TRFS_OK);
  };
  int rc = TRFS_OK;
  if (fl_pre_alloc == 1) {
    u32 p = 0;
    for (u32 r = 0; r < l->num_pa && r < l->num_fat_log; r++) p += l->count[r];
    if (p < b) {
      rc = keep_first(b);
      fid->size = s;
      fid->dsize = bytes_of(vol, b);
      l->num_clus = b;
    } else {
      rc = cut_runs(sb, fid, std::min(l->num_pa, l->num_fat_log), 0);
      fid->size = fid->dsize = bytes_of(vol, p);
    }
  } else if (b > 0) {
    rc = keep_first(b);
    fid->size = s;
    fid->dsize = bytes_of(vol, b);
    l->num_clus = b;
    l->num_pa = std::min(l->num_pa, l->num_fat_log);
  } else {
    rc = cut_runs(sb, fid, 0, 0);
    ffcl_free(l);
    fid->list = nullptr;
    fid->size = fid->dsize = 0;
  }
  if (rc == TRFS_OK) rc = fs_sync(sb);
  return vol->vol_error ? TRFS_E_IO : rc;
}

// ==== mapping =====================================================================================

int trfs2_core_map_cluster(struct inode *inode, u32 i, u32 *out) {
  if (inode == nullptr || inode->i_sb == nullptr) return TRFS_E_INVAL;
  struct super_block *sb = inode->i_sb;
  trfs2_volume *vol = vol_of(sb);
  *out = 0xFFFFFFFF;
  if (vol->vol_error) return TRFS_E_IO;
  trfs_fid *fid = fid_of(inode);
  // The ring removed the file under its reader: its clusters may hold the next recording by
  // now. The read fails; nothing on the card is wrong.
  if (fid->gone) {
    if (should_be_printed2(__FILE__, __LINE__, 10))
      TRFS_WARN("%s : removed under its reader (dir=%d entry=%d fc=%d off=%d)\n", "map_cluster", fid->dir,
                fid->entry, fid->fc, i);
    return TRFS_E_IO;
  }
  u32 clu = FAT_EOC;
  const bool rec = fid->seg != nullptr && fid->seg->seg_type == SEG_TYPE_REC && fid->list != nullptr;
  // The ring removed the file while a name or a page of it stayed cached: its first cluster and
  // chain may be the next recording's by now, so nothing is mapped for it (a write-back of its
  // page would land in another recording). A writer's file, with its list, holds its ring place.
  if (!rec && !fid_entry_holds(sb, fid)) {
    if (should_be_printed2(__FILE__, __LINE__, 10))
      TRFS_WARN("%s : removed under its holder (dir=%d entry=%d fc=%d off=%d)\n", "map_cluster", fid->dir,
                fid->entry, fid->fc, i);
    return TRFS_E_IO;
  }
  if (rec) {
    const ffcl *l = fid->list;
    if (i == 0) {
      clu = fid->fc;
    } else if (i < l->num_clus) {
      u32 sum = 0;
      for (u32 r = 0; r < l->num_fat_log; r++) {
        if (i < sum + l->count[r]) {
          clu = ring_add(fid->seg, l->first[r], i - sum, 0);
          break;
        }
        sum += l->count[r];
      }
    }
  } else {
    u32 from = fid->fc, at = 0;
    if (fid->map_index >= 0 && i >= static_cast<u32>(fid->map_index)) {
      from = fid->map_clu;
      at = static_cast<u32>(fid->map_index);
    }
    clu = from;
    for (; at < i && check_clu_range(vol, clu, 1); at++) {
      clu = fat_read(sb, clu);
      if (vol->vol_error) return TRFS_E_IO;
    }
  }
  if (!check_clu_range(vol, clu, 1)) {
    TRFS_ERR_BUDGET(10, "%s : 2 clu=%d off=%d (dir=%d entry=%d fc=%d sz=%d rsz=%d dsz=%d)\n", "map_cluster",
                    clu, i, fid->dir, fid->entry, fid->fc, fid->size, fid->rsize, fid->dsize);
    if (rec) {
      const ffcl *l = fid->list;
      TRFS_ERR_BUDGET(10, "num_clus=%d num_fat_log=%d num_pa=%d\n", l->num_clus, l->num_fat_log, l->num_pa);
      for (u32 r = 0; r < l->num_fat_log; r++) TRFS_ERR_BUDGET(10, "[%d, %d] ", l->first[r], l->count[r]);
      TRFS_ERR_BUDGET(10, "\n");
    } else {
      TRFS_ERR_BUDGET(10, "[%d", fid->fc);
      u32 c = fid->fc;
      for (u32 k = 0; k < i && check_clu_range(vol, c, 1); k++) {
        c = fat_read(sb, c);
        if (c == FAT_EOC || c == FAT_FREE) break;
        TRFS_ERR_BUDGET(10, "-%d", c);
      }
      TRFS_ERR_BUDGET(10, "]\n");
    }
    // A broken chain that only a reader meets fails the read and asks for the check at the
    // next mount; the rest of the volume goes on recording. A writer would build on it:
    // that latches.
    if (rec || fid_has_writer(vol, fid))
      TRFS_INTEGRITY_FAILURE(vol);
    else
      TRFS_CHECK_AT_NEXT_MOUNT(vol);
    return TRFS_E_IO;
  }
  if (!rec) {
    fid->map_index = static_cast<s32>(i);
    fid->map_clu = clu;
  }
  *out = clu;
  return TRFS_OK;
}

// ==== chain helpers ===============================================================================

u32 cluster_find_last_clu(struct super_block *sb, u32 first, u32 count) {
  trfs2_volume *vol = vol_of(sb);
  if (first == 0 || first == FAT_EOC) return FAT_EOC;
  u32 clu = first;
  for (u32 k = 1; count == 0 || k < count; k++) {
    if (vol->vol_error || k > vol->num_clusters) break;
    u32 next;
    if (fat_chain_next(sb, clu, &next) != TRFS_OK || next == FAT_EOC) break;
    clu = next;
  }
  return clu;
}

u32 cluster_count_num_clus(struct super_block *sb, u32 first) {
  trfs2_volume *vol = vol_of(sb);
  if (first == 0 || first == FAT_EOC) return 0;
  u32 n = 1, clu = first;
  while (!vol->vol_error && n <= vol->num_clusters) {
    u32 next;
    if (fat_chain_next(sb, clu, &next) != TRFS_OK || next == FAT_EOC) break;
    clu = next;
    n++;
  }
  return n;
}

// ==== freeing chains ==============================================================================

namespace {

struct run {
  u32 first, count;
};
run runs[LOG_MAX_RUNS];

// The next run of a chain from *cur: to the end of its allocation unit, the remaining count,
// or the first link that is not the next cluster. *cur and *left move past it. False at the
// chain's end or on a broken link (integrity failure).
bool next_run(struct super_block *sb, const seg_desc *seg, u32 *cur, u32 *left, run *out) {
  trfs2_volume *vol = vol_of(sb);
  if (*left == 0 || *cur == FAT_EOC || *cur == FAT_FREE) return false;
  if (!check_clu_range(vol, *cur, 1) || *cur < seg->first_clu || *cur > seg->last_clu) {
    TRFS_ERR("%s : clu=%d outside seg=%d\n", "cluster_free_clu_chain", *cur, seg->id);
    TRFS_INTEGRITY_FAILURE(vol);
    return false;
  }
  const u32 u = au_clus(vol);
  const u32 span = std::min(*left, u - (*cur - FIRST_CLUSTER) % u);
  u32 n = 1, clu = *cur, next = fat_read(sb, clu);
  while (n < span && next == clu + 1) {
    clu = next;
    next = fat_read(sb, clu);
    n++;
  }
  if (vol->vol_error) return false;
  if (next != FAT_EOC && !check_clu_range(vol, next, 1)) {
    TRFS_ERR("%s : broken chain clu=%d next=%d\n", "cluster_free_clu_chain", clu, next);
    TRFS_INTEGRITY_FAILURE(vol);
    return false;
  }
  *out = {*cur, n};
  *left -= n;
  *cur = *left == 0 ? FAT_EOC : next;
  if (next == FAT_EOC) *left = 0;
  return true;
}

// One transaction: the runs journaled with what remains, then freed and synced.
int free_transaction(struct super_block *sb, seg_desc *seg, u32 nruns, u32 chains, const u32 *cur,
                     const u32 *left, bool runs_by_cluster) {
  trfs2_volume *vol = vol_of(sb);
  log_begin(sb, LOG_FREE_CLU_CHAIN, log_kind_length(LOG_FREE_CLU_CHAIN), seg->id, 0, 0, 0);
  for (u32 r = 0; r < nruns; r++) log_append_clu_chain(vol, runs[r].first, runs[r].count);
  int rc = log_free_clu_chain_write(sb, chains, cur, left);
  if (rc == TRFS_OK) rc = journal_durable(sb);
  if (rc != TRFS_OK) return rc;
  for (u32 r = 0; r < nruns; r++) {
    if (runs_by_cluster) {
      if (fat_write(sb, runs[r].first, FAT_FREE) != TRFS_OK) return TRFS_E_IO;
    } else if (fat_chain_free(sb, seg, runs[r].first, runs[r].count) != TRFS_OK) {
      return TRFS_E_IO;
    }
    if (vol->bitmap_built) Bitmap_nbits_clear2(vol->bitmap, runs[r].first - FIRST_CLUSTER, runs[r].count);
  }
  return fs_sync(sb);
}

// The clusters of the units that the last transaction's n runs left wholly free. The folder
// allocates whole units, so a unit counts as free only once every cluster of it is: a cut
// inside a unit frees its tail and leaves the unit taken, and its removal frees the unit.
// Each unit counts once, however many runs of the transaction lay in it.
u32 units_freed(struct super_block *sb, const seg_desc *seg, u32 n) {
  const u32 u = au_clus(vol_of(sb));
  u32 freed = 0;
  for (u32 r = 0; r < n; r++) {
    const u32 start = runs[r].first - (runs[r].first - FIRST_CLUSTER) % u;
    bool skip = start < seg->first_clu || u64{start} + u - 1 > seg->last_clu;
    for (u32 q = 0; q < r && !skip; q++) skip = runs[q].first - (runs[q].first - FIRST_CLUSTER) % u == start;
    for (u32 k = 0; k < u && !skip; k++) skip = fat_read(sb, start + k) != FAT_FREE;
    if (!skip) freed += u;
  }
  return freed;
}

}  // namespace

int cluster_free_clu_chain_for_rec_seg(struct super_block *sb, seg_desc *seg, u32 chains, u32 *first,
                                       u32 *counts) {
  trfs2_volume *vol = vol_of(sb);
  if (chains > LOG_MAX_FILES) return TRFS_E_INVAL;
  while (!vol->vol_error) {
    u32 n = 0;
    for (u32 i = 0; i < chains && n < LOG_MAX_RUNS; i++)
      while (n < LOG_MAX_RUNS && next_run(sb, seg, &first[i], &counts[i], &runs[n])) n++;
    if (vol->vol_error) break;
    if (n == 0) {
      // The ring's ends were chosen while these chains were still taken.
      if (seg_fit_used_run(sb, seg)) {
        flck_calc(seg);
        seg->fc = seg_calc_num_free_clus(vol, seg);
      }
      return vol->vol_error ? TRFS_E_IO : TRFS_OK;
    }
    if (free_transaction(sb, seg, n, chains, first, counts, false) != TRFS_OK) break;
  }
  return TRFS_E_IO;
}

int cluster_free_clu_chain_for_usr_seg(struct super_block *sb, seg_desc *seg, u32 first) {
  trfs2_volume *vol = vol_of(sb);
  u32 cur = first, zero = 0;
  u32 hops = 0;
  while (!vol->vol_error) {
    u32 n = 0;
    while (n < LOG_MAX_RUNS && cur != FAT_EOC && cur != FAT_FREE && hops++ <= vol->num_clusters) {
      if (!check_clu_range(vol, cur, 1)) {
        TRFS_ERR("%s : clu=%d outside the volume\n", "cluster_free_clu_chain_for_usr_seg", cur);
        TRFS_INTEGRITY_FAILURE(vol);
        return TRFS_E_IO;
      }
      runs[n++] = {cur, 1};
      cur = fat_read(sb, cur);
    }
    if (vol->vol_error) break;
    if (n == 0) return TRFS_OK;
    if (free_transaction(sb, seg, n, 1, &cur, &zero, true) != TRFS_OK) break;
    seg->fc += n;
  }
  return TRFS_E_IO;
}

int cluster_free_clu_chain_for_myf_seg(struct super_block *sb, seg_desc *seg, u32 first, u32 count) {
  trfs2_volume *vol = vol_of(sb);
  while (!vol->vol_error) {
    u32 n = 0;
    while (n < LOG_MAX_RUNS && next_run(sb, seg, &first, &count, &runs[n])) n++;
    if (vol->vol_error) break;
    if (n == 0) return TRFS_OK;
    if (free_transaction(sb, seg, n, 1, &first, &count, false) != TRFS_OK) break;
    seg->fc += units_freed(sb, seg, n);
  }
  return TRFS_E_IO;
}

}  // namespace TRFS_NS

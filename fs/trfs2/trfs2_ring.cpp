// Ring bookkeeping of the recording segments: the creation update, auto-removal, the rebuild
// after a check and the console print of the segment table.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

constexpr s32 none_ent(const seg_desc *seg) { return static_cast<s32>(seg->first_ent) - 1; }

bool ring_empty(const seg_desc *seg) { return seg->le < static_cast<s32>(seg->first_ent); }

// Whether cluster c lies on the circular run first..last of the segment.
bool on_run(u32 c, u32 first, u32 last) {
  return first <= last ? (c >= first && c <= last) : (c >= first || c <= last);
}

void recompute_fc(trfs2_volume *vol, seg_desc *seg) {
  if (vol->sb) seg_fit_used_run(vol->sb, seg);
  flck_calc(seg);
  if (ring_empty(seg) || seg->oen < static_cast<s32>(seg->first_ent))
    seg->fc = seg->num_clus - std::min(seg->num_clus, seg->flck.total_free_range_clus);
  else
    seg->fc = seg_calc_num_free_clus(vol, seg);
}

rec_desc *combined_rec(trfs2_volume *vol, const seg_desc *seg) {
  const u32 k = SEG_CH_SLOTS * seg->rec_type + CH_ALL;
  return combined_mode && k < vol->num_recs ? &vol->rec[k] : nullptr;
}

}  // namespace

// ==== creation =================================================================================

void seg_decrease_free_ents(struct super_block *sb, seg_desc *seg, s32 entry, u16 date, u16 time,
                            rec_desc *rec) {
  trfs2_volume *vol = vol_of(sb);
  bool newest;
  if (ring_empty(seg)) {
    seg->oe = entry;
    seg->oe_date = date;
    seg->oe_time = time;
    newest = true;
  } else if (seg->le < seg->oe) {
    newest = entry > seg->le && entry < seg->oe;
  } else {
    newest = entry < seg->oe || entry > seg->le;
  }
  if (newest) {
    seg->le = entry;
    seg->le_date = date;
    seg->le_time = time;
    if (rec) rec->newest_ent = entry;
  }
  seg->fe = seg_calc_num_free_ents(vol, seg);
}

// ==== auto-removal =============================================================================

namespace {

// One step of the removal walks: a ring entry and what it holds. A run of empty entries is one
// step, ent its last: the files moved out of a folder leave such runs of any length, and a
// step each would fill the plan before the files behind them are reached.
struct step {
  s32 ent;
  u8 kind;  // STEP_FILE, STEP_LOCKED_HOME, STEP_EMPTY
  u32 first, clus;
  u32 files = 1;  // ring places the step stands for
};

constexpr u8 STEP_FILE = 0, STEP_LOCKED_HOME = 1, STEP_EMPTY = 2;
// At most four lists of 25 names and the homes of the locked files, with a run of empty
// entries before each of them and after the last.
constexpr u32 MAX_STEPS = 2 * (FDEL_LISTS * MAX_DEL_FILES + FLCK_SLOTS) + 1;

// Adds a non-file step to the plan; false when the plan is full.
bool plan_other(step *plan, u32 *n, u32 max, s32 ent, u8 kind) {
  if (kind == STEP_EMPTY && *n > 0 && plan[*n - 1].kind == STEP_EMPTY) {
    plan[*n - 1].ent = ent;
    plan[*n - 1].files++;
    return true;
  }
  if (*n == max) return false;
  plan[(*n)++] = {ent, kind, 0, 0};
  return true;
}

struct entry_view {
  u8 kind;
  u32 first, last, size;
  u32 clus;  // the chain's clusters, or those of the size when the chain is shorter
  u16 date, time;
  u8 open;  // a writer holds the file: it is never removed under it
};

bool read_entry(struct super_block *sb, seg_desc *seg, u32 dir, s32 ent, entry_view *v) {
  trfs2_volume *vol = vol_of(sb);
  u32 block;
  const trfs_dentry *e = dir_get_entry(sb, seg->dir_clu, static_cast<u32>(ent), &block);
  if (!e) return false;
  *v = {};
  v->kind = dentry_get_type(e) == ENTRY_FILE ? STEP_FILE : STEP_EMPTY;
  if (v->kind == STEP_FILE) {
    v->size = fopn_held_size(vol, dir, ent, le32_load(e->size));
    v->first = dentry_get_clu0(e);
    v->date = le16_load(e->cdate);
    v->time = le16_load(e->ctime);
  }
  dir_cache_release_blk(sb, block);
  if (v->kind == STEP_FILE) {
    v->last = v->first;
    u32 count = 0;
    if (v->size > 0 && check_clu_range(vol, v->first, 1) &&
        fat_chain_walk(sb, v->first, &v->last, &count) != TRFS_OK)
      return false;
    // The whole chain is freed: a chain longer than the file's size (a cut recording's
    // pre-allocation) would otherwise keep its tail used with no file left to own it.
    v->clus = v->size == 0 ? 0 : std::max(((v->size - 1) >> vol->cluster_bits) + 1, count);
    // Only a writer holds its place. A reader (a playback, a download, the file check) may
    // hold the oldest recording for minutes, and the folder's next recording cannot wait for
    // it: the file goes, its readers' next reads fail (fopn_part_from_removed).
    v->open = fopn_find(vol, dir, ent, FOPN_WRITING) != nullptr;
  } else if (const flck_slot *slot = flck_find(seg, static_cast<u32>(ent), 0); slot && !slot->group->passed) {
    // Once the ring has passed the locked event, its home is an empty entry: planned again as a
    // home, a round that meets a held file next would pass it again and remove nothing.
    v->kind = STEP_LOCKED_HOME;
  }
  return !vol->vol_error;
}

// The freed cluster run of the walks: from the first removed file's first cluster to the
// largest last cluster seen in ring order.
struct freed_run {
  bool started = false, wraps = false;
  u32 start = 0, end = 0;

  void add(const seg_desc *seg, u32 first, u32 last) {
    if (!started || first == seg->oc) {
      started = true;
      start = first;
      end = last;
      wraps = last < first;
    } else if (!wraps) {
      if (last < start) {
        wraps = true;
        end = last;
      } else if (last > end) {
        end = last;
      }
    } else if (last < start && last > end) {
      end = last;
    }
  }
  u32 length(const seg_desc *seg) const {
    return started ? end + 1 - start + (wraps ? seg->num_clus : 0) : 0;
  }
};

// Room for names in the segment's lists, as fdel_alloc2 hands them out: the partly filled
// used lists first, then the free ones.
u32 list_room(const seg_desc *seg) {
  u32 room = 0;
  for (const fdel_list &l : seg->fdel) room += l.used ? MAX_DEL_FILES - std::min(l.num_names, MAX_DEL_FILES) : MAX_DEL_FILES;
  return room;
}

// The long name of the file at ent, cut to what a list keeps.
void file_name_text(struct super_block *sb, const seg_desc *seg, s32 ent, char *out) {
  static u16 units[TRFS_MAX_NAME + 1];
  static char text[3 * (TRFS_MAX_NAME + 1)];
  units[0] = 0;
  ext_entry_get_uni_name(sb, seg->dir_clu, static_cast<u32>(ent), units);
  u32 n = 0;
  while (n < TRFS_MAX_NAME && units[n]) n++;
  if (n > 0) {
    (void)nls_convert_uni_name_to_cstr_name(text, units, n + 1);
  } else {
    text[0] = 0;
    u32 block;
    if (const trfs_dentry *e = dir_get_entry(sb, seg->dir_clu, static_cast<u32>(ent), &block)) {
      nls_convert_dos_name_to_cstr_name(text, e->name, e->check & 0x18);
      dir_cache_release_blk(sb, block);
    }
  }
  const size_t len = std::min<size_t>(std::strlen(text), FDEL_NAME_SIZE - 1);
  std::memcpy(out, text, len);
  out[len] = 0;
}

// Removes one batch (the names from the list's first new index on), syncs and frees the
// chains. 0 or 1.
int remove_batch(struct super_block *sb, seg_desc *seg, fdel_list *list, rec_desc *rec, const char *why) {
  u32 count = 0, clus[MAX_DEL_FILES], counts[MAX_DEL_FILES];
  int rc = file_auto_remove_for_rec_seg(sb, seg, list, rec, &count, clus, counts, why);
  if (rc != TRFS_OK) return rc;
  if ((rc = fs_sync(sb)) != TRFS_OK) return rc;
  if (count > 0) rc = cluster_free_clu_chain_for_rec_seg(sb, seg, count, clus, counts);
  return rc;
}

}  // namespace

namespace {

// One round of the removal: the oldest files are planned until the entries and the write units
// asked for would be free, counting each file's clusters in whole units (at least what it gives
// back: the round after measures again), then the rest of the event the last of them belongs
// to; the plan is then carried out in batches of one list each. The plan is made before
// anything is removed, within the room of the lists. When names the glue has not fetched yet
// take part of it, nothing is removed: the fetch gives the room back and the caller asks again.
// When the lists are empty and the need is still larger than they hold, the round removes as
// many as they hold and then answers no space: once the glue has fetched those names, the next
// call goes on from there. *removed is what the round took off the ring (files removed, locked
// homes passed).
int remove_round(struct super_block *sb, seg_desc *seg, u32 dir, u32 ents, u32 need, u32 reach, rec_desc *rec,
                 u32 *removed) {
  trfs2_volume *vol = vol_of(sb);
  *removed = 0;
  const u32 room = list_room(seg);
  if (room == 0) return TRFS_E_NOSPC;
  const bool lists_empty = room == FDEL_LISTS * MAX_DEL_FILES;
  const u32 epf = seg_ents_per_file(vol, seg);
  const u32 w = std::max(std::max(1u, TRFS_ALLOC_UNIT >> vol->cluster_bits), write_unit_size >> vol->cluster_bits);
  static step plan[MAX_STEPS];
  u32 n = 0, files = 0;
  freed_run run;
  u64 free_ents = seg->fe, units = reach;
  u16 last_date = 0, last_time = 0;
  s32 e = seg->oe;
  bool at_end = false;
  auto overflow = [&](int walk) {
    TRFS_ERR("%s : %d auto-delete file list overflow (MAX_DEL_FILES=%d)\n", "seg_secure_free_ents_and_clus", walk,
             static_cast<int>(MAX_DEL_FILES));
    return TRFS_E_NOSPC;
  };
  // First walk: the oldest files until the need is met.
  bool held = false, full = false, behind_held = false;
  while (!at_end && (free_ents < ents || units < need)) {
    entry_view v;
    if (!read_entry(sb, seg, dir, e, &v)) return TRFS_E_IO;
    if (v.kind == STEP_FILE && v.open) {
      held = true;
      // A batch removes one run of entries: files planned before the held one go first, and
      // the next round, which starts at the held file, goes on behind it.
      if (free_ents < ents || n > 0) break;
      behind_held = true;
      at_end = e == seg->le;
      e = seg_ring_next(seg, e, epf);
      continue;
    }
    // The room a held file's removed neighbours gave back: nothing to plan there.
    if (behind_held && n == 0 && v.kind == STEP_EMPTY) {
      at_end = e == seg->le;
      e = seg_ring_next(seg, e, epf);
      continue;
    }
    if (v.kind == STEP_FILE) {
      if (files == room || n == MAX_STEPS) {
        if (!lists_empty) return overflow(1);
        full = true;
        break;
      }
      files++;
      if (v.clus > 0) run.add(seg, v.first, v.last);
      units += (v.clus + w - 1) / w;
      last_date = v.date, last_time = v.time;
      plan[n++] = {e, STEP_FILE, v.first, v.clus};
    } else if (!plan_other(plan, &n, MAX_STEPS, e, v.kind)) {
      return overflow(1);
    }
    // Entries behind a held file are no room for the new file, whose place follows the newest.
    if (!behind_held) free_ents += epf;
    at_end = e == seg->le;
    e = seg_ring_next(seg, e, epf);
  }
  // A file open for writing holds its place: its entries and clusters stay as they are. A new
  // file that still lacks entries would be placed over its entries: nothing is removed, the
  // creation fails. Clusters are another matter: the ring goes on past the held file, as it
  // does past a locked event, and the files behind it give their clusters back inside the used
  // run, where the allocation takes them. The held file goes once it is closed and the ring
  // comes round to it again.
  if (held && free_ents < ents) {
    TRFS_ERR("%s : the oldest file is open (seg=%d oe=%d le=%d fe=%d fc=%d)\n", "seg_secure_free_ents_and_clus",
             seg->id, seg->oe, seg->le, seg->fe, seg->fc);
    return TRFS_E_NOSPC;
  }
  // Second walk: the rest of the event whose files the first walk took last, as far as the
  // lists have room (the need is met without them).
  if (run.started && !full) {
    const u64 unit = write_unit_size;
    while (!at_end) {
      entry_view v;
      if (!read_entry(sb, seg, dir, e, &v)) return TRFS_E_IO;
      if (v.kind == STEP_FILE) {
        if (v.open) break;
        if (v.clus > 0) {
          const bool small = (u64{run.length(seg)} << vol->cluster_bits) <= unit || v.size <= unit;
          // The files of one event are made together. A later one whose clusters lie among the
          // freed ones (a recording that took room given back inside the run) is another event,
          // and taking it would remove more than the shortfall.
          const bool same_time =
              std::llabs(seg_stamp_secs(v.date, v.time) - seg_stamp_secs(last_date, last_time)) <= 2;
          const bool belongs = same_time && (small || on_run(v.first, run.start, run.end) ||
                                             on_run(v.last, run.start, run.end) || on_run(run.start, v.first, v.last));
          if (!belongs) break;
        }
        if (files == room || n == MAX_STEPS) break;
        if (v.clus > 0) run.add(seg, v.first, v.last);
        files++;
        plan[n++] = {e, STEP_FILE, v.first, v.clus};
      } else if (!plan_other(plan, &n, MAX_STEPS, e, v.kind)) {
        break;
      }
      at_end = e == seg->le;
      e = seg_ring_next(seg, e, epf);
    }
  }
  if (files == 0) {
    // Only homes of locked files: the walk passes their events, nothing is removed.
    for (u32 k = 0; k < n; k++)
      if (flck_slot *slot = flck_find(seg, static_cast<u32>(plan[k].ent), 0)) slot->group->passed = 1;
    u32 places = 0;
    for (u32 k = 0; k < n; k++) places += plan[k].files;
    if (n > 0) seg_increase_free_ents_and_clus(sb, seg, dir, plan[n - 1].ent, places * epf, rec);
    *removed = n;  // the ring moved on past them: the next round goes on from there
    return vol->vol_error ? TRFS_E_IO : TRFS_OK;
  }

  // Execute the plan in batches, one list each.
  char why[160];
  std::snprintf(why, sizeof why,
                "the folder's ring makes room for a new recording: %llu entries free of %u needed, "
                "%llu clusters free of %llu needed",
                static_cast<unsigned long long>(seg->fe), ents, static_cast<unsigned long long>(u64{reach} * w),
                static_cast<unsigned long long>(u64{need} * w));
  fdel_list *list = nullptr;
  for (u32 k = 0; k < n; k++) {
    const step &s = plan[k];
    if (s.kind == STEP_FILE && list && list->num_names == MAX_DEL_FILES) {
      const int rc = remove_batch(sb, seg, list, rec, why);
      if (rc != TRFS_OK) return rc;
      list = nullptr;
    }
    if (!list && !(list = fdel_alloc2(seg))) return overflow(1);  // room was counted above
    if (s.kind == STEP_FILE) {
      char name[FDEL_NAME_SIZE];
      file_name_text(sb, seg, s.ent, name);
      (void)fdel_add(list, s.first, s.clus, name);
      ++*removed;
    } else if (s.kind == STEP_LOCKED_HOME) {
      if (flck_slot *slot = flck_find(seg, static_cast<u32>(s.ent), 0)) slot->group->passed = 1;
    }
    list->ring_pos = s.ent;
    list->ents_freed += s.files * epf;
  }
  if (list && list->num_names > list->first_new) {
    const int rc = remove_batch(sb, seg, list, rec, why);
    if (rc != TRFS_OK) return rc;
  } else if (list && list->num_names == 0) {
    fdel_free(list);
  }
  if (vol->vol_error) return TRFS_E_IO;
  return full ? overflow(1) : TRFS_OK;
}

}  // namespace

// Rounds of removal until the entries and the write units the new recording needs are free:
// what the ring can reach is measured before each round (the free run as its search walks it,
// and the room given back inside the used run), so nothing is removed while that holds the
// recording, and no more than the shortfall and the rest of its event.
int seg_secure_free_ents_and_clus(struct super_block *sb, seg_desc *seg, u32 dir, u32 ents, u32 clus,
                                  rec_desc *rec) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  if (seg->dir_locked) return TRFS_E_NOSPC;
  if (list_room(seg) == 0) return TRFS_E_NOSPC;
  const u32 tail = seg->last_ent - static_cast<u32>(std::max(seg->le, none_ent(seg)));
  if (tail < ents) ents += tail;
  const u32 w = std::max(std::max(1u, TRFS_ALLOC_UNIT >> vol->cluster_bits), write_unit_size >> vol->cluster_bits);
  const u32 need = static_cast<u32>((u64{clus} + w - 1) / w);
  // Each round removes at least one file; the ring holds no more files than entries.
  for (u32 round = 0; round <= seg->num_ents; round++) {
    if (ring_empty(seg)) return TRFS_OK;
    const u32 reach = need == 0 ? 0 : cluster_count_reachable_for_rec_seg(sb, seg, need);
    if (vol->vol_error) return TRFS_E_IO;
    if (seg->fe >= ents && reach >= need) return TRFS_OK;
    u32 removed = 0;
    const int rc = remove_round(sb, seg, dir, ents, need, reach, rec, &removed);
    if (rc != TRFS_OK || removed == 0) return rc;
  }
  return TRFS_OK;
}

// ==== rebuild after a check ======================================================================

namespace {

void take_oen(seg_desc *seg, const seg_ring_file &f) {
  seg->oen = f.ent, seg->oc = f.first, seg->oen_date = f.date, seg->oen_time = f.time;
}
void take_len(seg_desc *seg, const seg_ring_file &f) {
  seg->len = f.ent, seg->lc = f.last, seg->len_date = f.date, seg->len_time = f.time;
}

void no_clusters(trfs2_volume *vol, seg_desc *seg) {
  seg->oen = seg->len = none_ent(seg);
  seg->oc = seg->lc = seg->first_clu - 1;
  recompute_fc(vol, seg);
}

void empty_ring(trfs2_volume *vol, seg_desc *seg) {
  seg->oe = seg->le = none_ent(seg);
  seg->fe = seg->num_ents;
  for (u32 k = 0; k < SEG_CH_SLOTS; k++) {
    const u32 r = SEG_CH_SLOTS * seg->rec_type + k;
    if (r < vol->num_recs) vol->rec[r].newest_ent = none_ent(seg);
  }
  no_clusters(vol, seg);
}

bool ent_valid(const seg_desc *seg, s32 e) {
  return e >= static_cast<s32>(seg->first_ent) && e <= static_cast<s32>(seg->last_ent);
}

void from_marks(struct super_block *sb, seg_desc *seg, const fsck_ring_mark *m) {
  trfs2_volume *vol = vol_of(sb);
  if (!ent_valid(seg, m[RING_MARK_OE].entry) || !ent_valid(seg, m[RING_MARK_LE].entry))
    return empty_ring(vol, seg);
  seg->oe = m[RING_MARK_OE].entry, seg->oe_date = m[RING_MARK_OE].date, seg->oe_time = m[RING_MARK_OE].time;
  seg->le = m[RING_MARK_LE].entry, seg->le_date = m[RING_MARK_LE].date, seg->le_time = m[RING_MARK_LE].time;
  seg->fe = seg_calc_num_free_ents(vol, seg);
  if (!ent_valid(seg, m[RING_MARK_OEN].entry) || !ent_valid(seg, m[RING_MARK_LEN].entry))
    return no_clusters(vol, seg);
  const fsck_ring_mark &o = m[RING_MARK_OEN], &l = m[RING_MARK_LEN];
  seg_ring_file f;
  if (seg_select_holder(sb, seg, o.entry, false, &f))
    take_oen(seg, f);
  else
    take_oen(seg, {o.entry, o.size, o.first_clu, o.last_clu, o.date, o.time, o.camera});
  if (seg_select_holder(sb, seg, l.entry, true, &f))
    take_len(seg, f);
  else
    take_len(seg, {l.entry, l.size, l.first_clu, l.last_clu, l.date, l.time, l.camera});
  recompute_fc(vol, seg);
}

// From the positions the journal block kept: each one that no longer holds a file moves to
// the nearest one that does.
void from_kept(struct super_block *sb, seg_desc *seg) {
  trfs2_volume *vol = vol_of(sb);
  const u32 epf = seg_ents_per_file(vol, seg);
  const u32 steps = seg->num_ents / epf + 1;
  seg_ring_file f;
  auto find = [&](s32 from, bool back) {
    s32 e = ent_valid(seg, from) ? from : back ? static_cast<s32>(seg->last_ent) : static_cast<s32>(seg->first_ent) + static_cast<s32>(epf) - 1;
    for (u32 k = 0; k < steps; k++) {
      if (seg_ring_file_at(sb, seg, e, &f)) return true;
      if (vol->vol_error) return false;
      e = back ? seg_ring_prev(seg, e, epf) : seg_ring_next(seg, e, epf);
    }
    return false;
  };
  if (ring_empty(seg) || !find(seg->oe, false)) return empty_ring(vol, seg);
  seg->oe = f.ent, seg->oe_date = f.date, seg->oe_time = f.time;
  if (!find(seg->le, true)) return empty_ring(vol, seg);
  seg->le = f.ent, seg->le_date = f.date, seg->le_time = f.time;
  seg->fe = seg_calc_num_free_ents(vol, seg);
  if (!ent_valid(seg, seg->oen) || !seg_ring_file_at(sb, seg, seg->oen, &f) || f.size == 0) {
    if (!seg_select_holder(sb, seg, seg->oe, false, &f)) return no_clusters(vol, seg);
    take_oen(seg, f);
  }
  if (!ent_valid(seg, seg->len) || !seg_ring_file_at(sb, seg, seg->len, &f) || f.size == 0) {
    if (!seg_select_holder(sb, seg, seg->le, true, &f)) return no_clusters(vol, seg);
    take_len(seg, f);
  }
  // The kept fc may be stale after the check's repairs; a wrong count would stop recording.
  recompute_fc(vol, seg);
}

}  // namespace

void seg_reconfig_rec_seg_after_fsck(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  // The locked files' passed flags compare with the oldest file: give it from the marks first.
  if (vol->seg_rebuild)
    for (u32 i = SEG_FIRST_REC; i < vol->num_seg; i++) {
      seg_desc &seg = vol->seg[i];
      const fsck_ring_mark &m = vol->fsck_ring_marks[i][RING_MARK_OE];
      seg.oe = seg.le = ent_valid(&seg, m.entry) ? m.entry : none_ent(&seg);
      seg.oe_date = m.date, seg.oe_time = m.time;
    }
  flck_load_after_fsck(sb);
  for (u32 i = SEG_FIRST_REC; i < vol->num_seg && !vol->vol_error; i++) {
    seg_desc &seg = vol->seg[i];
    if (vol->seg_rebuild)
      from_marks(sb, &seg, vol->fsck_ring_marks[i]);
    else
      from_kept(sb, &seg);
    if (rec_desc *r = combined_rec(vol, &seg)) r->newest_ent = seg.le;
  }
  vol->seg_rebuild = 1;
}

// ==== console print ================================================================================

namespace {

void console_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void console_line(const char *fmt, ...) {
  char line[160];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  TRFS_INFO("%s", line);
}

}  // namespace

void seg_print(trfs2_volume *vol) { seg_table(vol, console_line); }

}  // namespace TRFS_NS

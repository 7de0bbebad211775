// Group bookkeeping of the locked-file table: each recording segment keeps up to five locked
// recording events in reserved directory slots behind its ring, one slot per channel and
// event. The journal block carries the groups' state between mounts.
#include <algorithm>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

u32 alloc_unit_clus(const trfs2_volume *vol) {
  return std::max(1u, TRFS_ALLOC_UNIT >> vol->cluster_bits);
}

// The largest cluster c >= last with c - 2 on the last cluster of an allocation unit.
u32 round_to_unit_end(const trfs2_volume *vol, u32 last) {
  const u32 u = alloc_unit_clus(vol);
  return (last - FIRST_CLUSTER) / u * u + u - 1 + FIRST_CLUSTER;
}

// Cluster ranges are circular within the segment: first > last runs over its end.
bool in_range(u32 clu, u32 first, u32 last) {
  return first <= last ? (clu >= first && clu <= last) : (clu >= first || clu <= last);
}

bool overlaps(u32 a0, u32 a1, u32 b0, u32 b1) {
  return in_range(a0, b0, b1) || in_range(a1, b0, b1) || in_range(b0, a0, a1) || in_range(b1, a0, a1);
}

// FAT date and time as seconds, for the 2-second rule.
s64 stamp_seconds(u16 date, u16 time) {
  const s64 days = (date >> 9) * 372 + ((date >> 5) & 15) * 31 + (date & 31);
  return days * 86400 + (time >> 11) * 3600 + ((time >> 5) & 63) * 60 + (time & 31) * 2;
}

bool in_free_range(const seg_desc *seg, u32 first, u32 last) {
  if (seg->oc > seg->lc) return first < seg->oc && last > seg->lc;
  return last < seg->oc || first > seg->lc;
}

bool older(const flck_group &a, const flck_group &b) {
  return a.date < b.date || (a.date == b.date && a.time < b.time);
}

}  // namespace

void flck_init(trfs2_volume *vol) {
  trfs2_volume &t = *vol;
  for (u32 i = SEG_FIRST_REC; i < t.num_seg; i++) {
    seg_desc &seg = t.seg[i];
    flck_table &f = seg.flck;
    std::memset(&f, 0, sizeof f);
    const u32 epf = seg_ents_per_file(vol, &seg);
    for (u32 g = 0; g < FLCK_GROUPS; g++) f.groups[g].order = FLCK_ORDER_UNUSED;
    for (u32 k = 0; k < FLCK_SLOTS; k++) {
      f.slots[k].slot_ent = seg.last_ent + (k + 1) * epf;
      f.slots[k].group = &f.groups[k / FLCK_FILES_PER_GROUP];
      f.groups[k / FLCK_FILES_PER_GROUP].slot[k % FLCK_FILES_PER_GROUP] = &f.slots[k];
    }
  }
}

u32 flck_range_clus(const seg_desc *seg, u32 first, u32 last, bool wraps) {
  return last + 1 - first + (wraps ? seg->num_clus : 0);
}

namespace {

// What a group keeps from the free run: its files' clusters, not its whole range. The search
// takes the free units between them.
u32 held_clus(const flck_group &g) {
  u32 n = 0;
  for (const flck_slot *slot : g.slot)
    if (slot != nullptr && slot->used) n += slot->num_clus;
  return n;
}

}  // namespace

void flck_calc(seg_desc *seg) {
  flck_table &f = seg->flck;
  f.total_free_range_clus = 0;
  for (auto &g : f.groups) {
    if (!g.used) continue;
    g.in_free_range = in_free_range(seg, g.first_clu, g.last_clu);
    if (g.in_free_range) f.total_free_range_clus += held_clus(g);
  }
}

// One group holds one file per channel slot 0-4 (slot 5, the file of all channels, takes
// slot 0: a combined-mode event has no other file). A file joins the last group only while
// that group's slot for its channel is free; a second file of the same channel is a new
// event. This keeps a group at five files, so locking never overwrites another file's slot.
flck_slot *flck_alloc(trfs2_volume *vol, seg_desc *seg, u32 size, u32 first_clu, u32 last_clu,
                      u16 date, u16 time, const rec_desc *rec) {
  flck_table &f = seg->flck;
  const u32 ch = rec->chan_slot % FLCK_FILES_PER_GROUP;
  flck_group *g = f.last_group;
  bool join = false;
  if (g && g->used && !g->slot[ch]->used) {
    const u64 unit = write_unit_size;
    const u64 g_bytes = u64{g->num_clus} << vol->cluster_bits;
    if (g_bytes > unit && size > unit)
      join = overlaps(first_clu, last_clu, g->first_clu, g->last_clu);
    else
      join = std::llabs(stamp_seconds(date, time) - stamp_seconds(g->date, g->time)) <= 2;
  }
  if (join) {
    if (g->wraps) {
      if (first_clu > g->last_clu && first_clu < g->first_clu) g->first_clu = first_clu;
      if (last_clu < g->first_clu && last_clu > g->last_clu) g->last_clu = last_clu;
    } else if (last_clu < first_clu) {
      // The file runs over the segment's end and the group does not: the group takes the
      // shorter of the two stretches of the ring that hold both ranges (starting at the
      // group's first cluster or at the file's), so none of the file's clusters is left to the
      // free run.
      const u32 n = seg->num_clus;
      auto dist = [&](u32 a, u32 b) { return b >= a ? b - a : b + n - a; };
      const u32 g_len = g->last_clu + 1 - g->first_clu, f_len = last_clu + 1 - first_clu + n;
      const u32 from_g = std::max(g_len, dist(g->first_clu, first_clu) + f_len);
      const u32 from_f = std::max(f_len, dist(first_clu, g->first_clu) + g_len);
      const u32 start = from_f <= from_g ? first_clu : g->first_clu;
      const u32 len = std::min(std::min(from_f, from_g), n);
      const u32 end = start + (len - 1) > seg->last_clu ? start + (len - 1) - n : start + (len - 1);
      g->first_clu = start;
      g->last_clu = end;
      g->wraps = end < start;
    } else {
      if (first_clu < g->first_clu) g->first_clu = first_clu;
      if (last_clu < g->first_clu) {
        g->wraps = 1;
        g->last_clu = last_clu;
      } else if (last_clu > g->last_clu) {
        g->last_clu = last_clu;
      }
    }
    g->last_clu = round_to_unit_end(vol, g->last_clu);
    g->num_clus = flck_range_clus(seg, g->first_clu, g->last_clu, g->wraps);
    g->num_files++;
  } else {
    if (f.num_groups_used >= FLCK_GROUPS) return nullptr;
    g = nullptr;
    for (auto &cand : f.groups)
      if (!cand.used) {
        g = &cand;
        break;
      }
    g->num_files = 1;
    g->wraps = last_clu < first_clu;
    g->first_clu = first_clu;
    g->last_clu = round_to_unit_end(vol, last_clu);
    g->date = date;
    g->time = time;
    g->num_clus = flck_range_clus(seg, g->first_clu, g->last_clu, g->wraps);
    u8 order = 0;
    for (auto &other : f.groups) {
      if (!other.used) continue;
      if (older(other, *g))
        order++;
      else
        other.order++;
    }
    g->order = order;
    g->passed = 0;
    g->in_free_range = in_free_range(seg, g->first_clu, g->last_clu);
    g->used = 1;
    f.num_groups_used++;
    f.last_group = g;
  }
  flck_slot *slot = g->slot[ch];
  slot->used = 1;
  f.num_slots_used++;
  return slot;
}

}  // namespace TRFS_NS

namespace TRFS_NS {

namespace {

// Fills the file slots of a segment from their slot entries; each group counts its files.
void load_slots(struct super_block *sb, seg_desc &seg) {
  trfs2_volume *vol = vol_of(sb);
  flck_table &f = seg.flck;
  f.num_slots_used = 0;
  for (auto &g : f.groups) g.num_files = 0;
  for (auto &slot : f.slots) {
    slot.used = 0;
    u32 block;
    const trfs_dentry *e = dir_get_entry(sb, seg.dir_clu, slot.slot_ent, &block);
    if (!e) return;
    if (dentry_get_type(e) == ENTRY_FILE) {
      slot.used = 1;
      // A tail off the ring's grid is left for the check to report and mend (the unlock
      // refuses such a home entry); failing the load here would stop the check's own mount.
      slot.home_ent = dos_name_extract_numeric_tail(e->name);
      slot.attr = e->attr;
      slot.size = le32_load(e->size);
      slot.camera = dentry_get_cam0(e);
      slot.date = le16_load(e->cdate);
      slot.time = le16_load(e->ctime);
      slot.first_clu = dentry_get_clu0(e);
    }
    dir_cache_release_blk(sb, block);
    if (!slot.used) continue;
    slot.last_clu = slot.first_clu;
    slot.num_clus = slot.size == 0 ? 0 : ((slot.size - 1) >> vol->cluster_bits) + 1;
    u32 count;
    if (slot.size > 0 && check_clu_range(vol, slot.first_clu, 1))
      (void)fat_chain_walk(sb, slot.first_clu, &slot.last_clu, &count);
    f.num_slots_used++;
    slot.group->num_files++;
  }
}

// A group's range from its files in channel order: the first sets the stamp and both ends,
// each later one only extends the last cluster.
void group_from_files(trfs2_volume *vol, seg_desc &seg, flck_group &g) {
  bool first = true;
  g.wraps = 0;
  for (const flck_slot *slot : g.slot) {
    if (!slot->used) continue;
    if (first) {
      first = false;
      g.date = slot->date;
      g.time = slot->time;
      g.first_clu = slot->first_clu;
      g.last_clu = slot->last_clu;
      g.wraps = slot->last_clu < slot->first_clu;
      continue;
    }
    if (!g.wraps) {
      if (slot->last_clu < g.first_clu) {
        g.wraps = 1;
        g.last_clu = slot->last_clu;
      } else if (slot->last_clu > g.last_clu) {
        g.last_clu = slot->last_clu;
      }
    } else if (slot->last_clu < g.first_clu && slot->last_clu > g.last_clu) {
      g.last_clu = slot->last_clu;
    }
  }
  g.last_clu = round_to_unit_end(vol, g.last_clu);
  // Rounding up may carry the end past the segment's last cluster: it then wraps.
  if (g.last_clu > seg.last_clu) g.last_clu = seg.last_clu;
  g.num_clus = flck_range_clus(&seg, g.first_clu, g.last_clu, g.wraps);
}

// Orders 0.. among the used groups, oldest first; equal stamps keep the lower index older.
void order_groups(flck_table &f) {
  f.num_groups_used = 0;
  for (u32 a = 0; a < FLCK_GROUPS; a++) {
    flck_group &g = f.groups[a];
    if (!g.used) {
      g.order = FLCK_ORDER_UNUSED;
      continue;
    }
    f.num_groups_used++;
    u8 order = 0;
    for (u32 b = 0; b < FLCK_GROUPS; b++) {
      const flck_group &o = f.groups[b];
      if (b == a || !o.used) continue;
      if (older(o, g) || (!older(g, o) && b < a)) order++;
    }
    g.order = order;
  }
}

void set_fc(trfs2_volume *vol, seg_desc &seg) {
  flck_calc(&seg);
  const bool no_clusters = seg.oe < static_cast<s32>(seg.first_ent) || seg.oen < static_cast<s32>(seg.first_ent);
  seg.fc = no_clusters ? seg.num_clus - std::min(seg.num_clus, seg.flck.total_free_range_clus)
                       : seg_calc_num_free_clus(vol, &seg);
}

}  // namespace

// The groups' ranges and flags come from the journal block; the files come from the slots.
// A group that holds files but has no kept range (a journal written before it was locked)
// is built from its files, and one that holds none is freed: it would keep its clusters
// out of the ring for good.
void flck_load(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->seg_rebuild) return;
  for (u32 i = SEG_FIRST_REC; i < vol->num_seg; i++) {
    seg_desc &seg = vol->seg[i];
    flck_table &f = seg.flck;
    load_slots(sb, seg);
    if (vol->vol_error) return;
    bool reorder = false;
    for (auto &g : f.groups) {
      const bool has = g.num_files > 0;
      if (has && (!g.used || g.first_clu < seg.first_clu || g.first_clu > seg.last_clu)) {
        g.passed = 0;
        group_from_files(vol, seg, g);
        reorder = true;
      } else if (!has && g.used) {
        reorder = true;
      }
      g.used = has;
      g.num_clus = has ? flck_range_clus(&seg, g.first_clu, g.last_clu, g.wraps) : 0;
    }
    if (reorder) order_groups(f);
    f.num_groups_used = 0;
    for (const auto &g : f.groups) f.num_groups_used += g.used;
    f.last_group = nullptr;
    set_fc(vol, seg);
  }
}

void flck_load_after_fsck(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  for (u32 i = SEG_FIRST_REC; i < vol->num_seg; i++) {
    seg_desc &seg = vol->seg[i];
    flck_table &f = seg.flck;
    load_slots(sb, seg);
    if (vol->vol_error) return;
    const bool empty = seg.oe < static_cast<s32>(seg.first_ent);
    for (auto &g : f.groups) {
      g.used = g.num_files > 0;
      g.in_free_range = 0;
      if (!g.used) {
        g.num_clus = 0;
        g.passed = 0;
        continue;
      }
      group_from_files(vol, seg, g);
      g.passed = empty || stamp_seconds(g.date, g.time) < stamp_seconds(seg.oe_date, seg.oe_time);
    }
    order_groups(f);
    f.last_group = nullptr;
    flck_calc(&seg);
  }
}

flck_slot *flck_find(seg_desc *seg, u32 entry, int by_slot) {
  flck_table &f = seg->flck;
  if (f.num_slots_used == 0) return nullptr;
  for (auto &slot : f.slots)
    if (slot.used && (by_slot ? slot.slot_ent : slot.home_ent) == entry) return &slot;
  return nullptr;
}

u32 flck_skip(seg_desc *seg, u32 clu, u32 *clus) {
  flck_table &f = seg->flck;
  for (auto &g : f.groups) {
    if (!g.used || !in_range(clu, g.first_clu, g.last_clu)) continue;
    if (g.in_free_range) {
      g.in_free_range = 0;
      f.total_free_range_clus -= std::min(f.total_free_range_clus, held_clus(g));
    }
    *clus = g.num_clus;
    return g.last_clu >= seg->last_clu ? seg->first_clu : g.last_clu + 1;
  }
  return FAT_EOC;
}

void flck_sort(seg_desc *seg, flck_slot *slot) {
  flck_table &f = seg->flck;
  flck_group *g = slot->group;
  if (!g->used || g->num_files == 0) return;
  if (--g->num_files > 0) return;
  const u8 gone = g->order;
  g->used = 0;
  g->order = FLCK_ORDER_UNUSED;
  g->in_free_range = 0;
  g->passed = 0;
  g->num_clus = 0;
  for (auto &o : f.groups)
    if (o.used && o.order > gone) o.order--;
  if (f.num_groups_used) f.num_groups_used--;
  if (f.last_group == g) f.last_group = nullptr;
  flck_calc(seg);
}

void flck_cut(trfs2_volume *vol, seg_desc *seg, flck_slot *slot, u32 size, u32 last_clu) {
  slot->size = size;
  slot->num_clus = size == 0 ? 0 : ((size - 1) >> vol->cluster_bits) + 1;
  if (size > 0) slot->last_clu = last_clu;
  flck_group &g = *slot->group;
  // The range is built from the files' chains: only while each of them holds clusters.
  bool chains = g.used;
  for (const flck_slot *s : g.slot) chains = chains && (!s->used || s->size > 0);
  if (chains) group_from_files(vol, *seg, g);
  flck_calc(seg);
}

void flck_free(seg_desc *seg, flck_slot *slot) {
  if (!slot->used) return;
  slot->used = 0;
  if (seg->flck.num_slots_used) seg->flck.num_slots_used--;
}

}  // namespace TRFS_NS

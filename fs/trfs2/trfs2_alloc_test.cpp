// Cluster allocation: the joint hand-out of one event's write units, the searches of the
// three segment kinds, allocate/commit/undo of recording and user files, mapping, the
// journaled chain frees, and a driver that plays events of 1 to 5 channels until the ring
// wraps, checking the card against the independent recount after every event.
#include <set>

#include "kstub/printk.h"
#include "trfs2_test_syscard.h"

namespace TRFS_NS {
namespace {

// Cluster sizes that keep the write unit at 64 (v1) or 32 (v2) clusters with small files.
constexpr u32 kSmallClusterKib = TRFS_PICK(8, 4);

struct AllocMount : CoreMount {
  using CoreMount::CoreMount;
  int Mount() {
    const int rc = CoreMount::Mount();
    if (rc != TRFS_OK) return rc;
    u8 info[16];
    return trfs2_core_get_vol_info(&sb, info);  // builds the bitmap, as the glue's statfs does
  }
  u32 W() const { return write_unit_size >> vol->cluster_bits; }
  u32 U() const { return std::max(1u, TRFS_ALLOC_UNIT >> vol->cluster_bits); }
  seg_desc *Normal() { return &vol->seg[SEG_FIRST_REC]; }
  // Enables the channels FRONT.. of the mask and sizes the events again.
  void Channels(u32 mask) {
    vol->num_cam_enabled = 0;
    for (u32 ch = 0; ch < CH_FLAGS; ch++) {
      vol->cam_flag[ch] = (mask >> ch) & 1;
      vol->num_cam_enabled += vol->cam_flag[ch];
    }
    ASSERT_EQ(seg_set_pre_alloc_size(vol.get()), TRFS_OK);
  }
};

// A recording file as the create layer would leave it: its short entry at a ring entry, an
// identity, and an open-file entry for writing.
struct RecFile {
  trfs_inode_pair pair{};
  struct file f{};
  trfs_fid &fid = pair.fid;
  AllocMount *m;
  int slot = -1;

  bool ok = true;  // the entry was written and synced (false once a power cut stopped it)

  // A file of a recording folder (dir 0: the segment's folder) or of a user folder.
  RecFile(AllocMount &mount, seg_desc *seg, rec_desc *rec, s32 entry, u32 serial, u32 dir = 0)
      : m(&mount) {
    if (dir == 0) dir = seg->dir_clu;
    u32 block;
    u16 cdate = 0, ctime = 0;
    trfs_dentry *e = dir_get_entry(&m->sb, dir, static_cast<u32>(entry), &block);
    if (e != nullptr) {
      char name[12];
      std::snprintf(name, sizeof name, "R%07uMP4", serial % 10000000);
      trfs_tm now;
      dentry_init(e, ENTRY_FILE, tm_current2(&now), 0, rec ? rec->chan_slot : 0,
                  reinterpret_cast<const u8 *>(name), 0);
      e->check = dentry_calc_checksum(e, ENTRY_FILE);
      cdate = le16_load(e->cdate);
      ctime = le16_load(e->ctime);
      dir_cache_mark_dirty_and_release_blk(&m->sb, block);
    }
    ok = e != nullptr && fs_sync(&m->sb) == TRFS_OK;
    fid = {};
    // The entry's stamp, as a lookup gives it: the core tells a file from a later one in the
    // same slot by it.
    fid.date = cdate;
    fid.time = ctime;
    fid.type = FID_FILE;
    fid.dir = dir;
    fid.entry = entry;
    fid.fc = FAT_EOC;
    fid.map_index = -1;
    fid.commit_first = FAT_EOC;
    fid.seg = seg;
    fid.rec = rec;
    pair.vfs_inode.i_sb = &m->sb;
    Open(FOPN_WRITE);
  }
  void Open(u8 flags) {
    slot = fopn_alloc(m->vol.get());
    ok = ok && slot >= 0;
    if (slot < 0) return;
    fopn_entry &oe = m->vol->fopn[slot];
    oe.fid = &fid;
    oe.flags = flags;
    fid.open_count++;
    f.f_inode = &pair.vfs_inode;
    f.private_data = reinterpret_cast<void *>(static_cast<intptr_t>(slot));
  }
  fopn_entry &entry() { return m->vol->fopn[slot]; }
  int Alloc(u32 pos, u32 n, u32 *granted, int first = 1) {
    entry().pos = pos;
    return trfs2_core_alloc_clusters(&f, first, n, granted);
  }
  // Writes n bytes at pos as the glue does: allocate, commit; a reservation grants nothing and
  // is committed as it is before the write asks again.
  int Write(u32 pos, u32 n, int first = 1) {
    u32 g = 0;
    int rc = Alloc(pos, n, &g, first);
    if (rc == TRFS_OK && g == 0) {
      rc = trfs2_core_commit_alloc_clusters(&f, 0, 0);
      if (rc == TRFS_OK) rc = Alloc(pos, n, &g, first);
    }
    if (rc != TRFS_OK) return rc;
    if (g != n) return TRFS_E_NOSPC;
    return trfs2_core_commit_alloc_clusters(&f, g, g);
  }
  void Close() {
    if (slot >= 0) fopn_free(m->vol.get(), slot);
    slot = -1;
  }
  ~RecFile() { Close(); }
};

bool Aligned(const AllocMount &m, u32 c) { return (c - FIRST_CLUSTER) % m.U() == 0; }

class SUITE(Alloc) : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = fsck_ops;
    pr_budget_reset();
  }
  void TearDown() override { fsck_ops = saved_; }
  fsck_seam saved_;
};

// Two channels of 1024 and 256 clusters with a write unit of 64 clusters: 20 units in 4
// rounds, each round FRONT, BACK, FRONT, FRONT, FRONT.
TEST_F(SUITE(Alloc), JointHandOutFollowsTheRounds) {
  // The card's channels keep the example's ratio at the variant's write unit: v1 1024 and
  // 256 clusters of a 64-cluster unit, v2 512 and 128 of a 32-cluster unit.
  SysCard card("--cluster-kib " + std::to_string(kSmallClusterKib) + " --slot-clus " +
               TRFS_PICK("1024,256", "512,128"));
  AllocMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  const u32 w = TRFS_PICK(64u, 32u);
  ASSERT_EQ(m.W(), w);
  rec_desc *g = &m.vol->rec[0];
  {
    // The example's own numbers on the volume's tables: 64-cluster write units.
    const u32 bits = m.vol->cluster_bits, wbits = write_unit_bits, wsize = write_unit_size;
    const u32 sizes[2] = {g[0].file_clus, g[1].file_clus};
    // v1: 4 KiB clusters and 256 KiB units (its allocation unit is 256 KiB).
    m.vol->cluster_bits = TRFS_PICK(12, 11);
    write_unit_bits = TRFS_PICK(18, 17);
    write_unit_size = 1u << write_unit_bits;
    g[0].file_clus = 1024;
    g[1].file_clus = 256;
    m.Channels(1u << CH_FRONT | 1u << CH_BACK);
    EXPECT_EQ(g[0].event_clus >> (write_unit_bits - m.vol->cluster_bits), 20u);
    EXPECT_EQ(g[0].unit_gcd, 4u);
    EXPECT_EQ(g[0].round_units, 5u);
    // Unit starts far apart, so that every unit stays its own run.
    ffcl *lists[CH_FLAGS] = {ffcl_alloc(m.vol.get()), ffcl_alloc(m.vol.get())};
    seg_desc wide = *m.Normal();
    wide.first_clu = 2;
    wide.last_clu = 0x0FFFFFF0;
    u32 starts[20];
    for (u32 k = 0; k < 20; k++) starts[k] = 2 + 1000 * k;
    ASSERT_TRUE(ffcl_hand_out(m.vol.get(), &wide, g, starts, 20, lists));
    std::string pattern;
    for (u32 k = 0; k < 20; k++) {
      for (u32 ch = 0; ch < 2; ch++)
        for (u32 r = 0; r < lists[ch]->num_fat_log; r++)
          if (lists[ch]->first[r] == starts[k]) pattern += ch == CH_FRONT ? 'F' : 'B';
      if (k % 5 == 4) pattern += ' ';
    }
    EXPECT_EQ(pattern, "FBFFF FBFFF FBFFF FBFFF ");
    EXPECT_EQ(lists[0]->num_clus, 1024u);
    EXPECT_EQ(lists[1]->num_clus, 256u);
    EXPECT_EQ(lists[0]->num_pa, 16u);
    ffcl_free(lists[0]);
    ffcl_free(lists[1]);
    m.vol->cluster_bits = bits;
    write_unit_bits = wbits;
    write_unit_size = wsize;
    g[0].file_clus = sizes[0];
    g[1].file_clus = sizes[1];
  }
  m.Channels(1u << CH_FRONT | 1u << CH_BACK);
  EXPECT_EQ(g[0].unit_gcd, 4u);

  // The same on the card: FRONT's first write reserves the event; BACK takes its list.
  seg_desc *seg = m.Normal();
  const u32 epf = g[0].ents_per_file;
  RecFile front(m, seg, &g[CH_FRONT], static_cast<s32>(seg->first_ent + epf - 1), 1);
  u32 granted = 99;
  ASSERT_EQ(front.Alloc(0, 4096, &granted), TRFS_OK);
  EXPECT_EQ(granted, 0u) << "the reservation grants nothing";
  EXPECT_EQ(front.fid.size, 16 * w << m.vol->cluster_bits);
  ASSERT_EQ(trfs2_core_commit_alloc_clusters(&front.f, 0, 0), TRFS_OK);
  ASSERT_EQ(front.Alloc(0, 4096, &granted), TRFS_OK);
  EXPECT_EQ(granted, 4096u);
  const ffcl *back_list = static_cast<ffcl *>(g[CH_BACK].clu_list);
  ASSERT_NE(back_list, nullptr);
  const u32 base = front.fid.fc;
  ASSERT_EQ(back_list->num_fat_log, 4u);
  for (u32 r = 0; r < 4; r++) EXPECT_EQ(back_list->first[r], base + w * (1 + 5 * r)) << r;
  for (u32 r = 0; r < front.fid.list->num_fat_log; r++) EXPECT_TRUE(Aligned(m, front.fid.list->first[r]));
  EXPECT_EQ(trfs2_core_commit_alloc_clusters(&front.f, 4096, 4096), TRFS_OK);
  RecFile back(m, seg, &g[CH_BACK], static_cast<s32>(seg->first_ent + 2 * epf - 1), 2);
  EXPECT_EQ(back.Write(0, 4096, 0), TRFS_OK);
  EXPECT_EQ(back.fid.fc, base + w);
  EXPECT_EQ(g[CH_BACK].clu_list, nullptr) << "the channel's file took the list";
  EXPECT_EQ(m.Recount(card.path + ".img"), "");
  unlink((card.path + ".img").c_str());
}

// Files opened for reading and writing never pass the write gate, so no event lead prepares
// their lists: with two channels recording, each such file reserves its own clusters, and
// the volume stays usable (no latch, no forced check).
TEST_F(SUITE(Alloc), ReadWriteRecordingsOfSeveralChannelsReserveTheirOwnFiles) {
  SysCard card("--cluster-kib " + std::to_string(kSmallClusterKib) + " --slot-clus " +
               TRFS_PICK("1024,256", "512,128"));
  AllocMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT | 1u << CH_BACK);
  seg_desc *seg = m.Normal();
  rec_desc *g = &m.vol->rec[0];
  const u32 epf = g[0].ents_per_file;
  RecFile front(m, seg, &g[CH_FRONT], static_cast<s32>(seg->first_ent + epf - 1), 1);
  RecFile back(m, seg, &g[CH_BACK], static_cast<s32>(seg->first_ent + 2 * epf - 1), 2);
  for (RecFile *f : {&front, &back}) {
    f->Close();
    f->Open(FOPN_READ | FOPN_WRITE);
    ASSERT_EQ(f->Write(0, 4096, 0), TRFS_OK) << "the glue passes 0 for an ungated file";
    EXPECT_EQ(f->fid.size, f->fid.rec->file_clus << m.vol->cluster_bits) << "its own file, not the event";
  }
  EXPECT_EQ(m.vol->vol_error, 0);
  EXPECT_EQ(log_word(m.vol->log.blk, LOG_W_FSCK), 0u);
  EXPECT_EQ(m.Recount(card.path + ".img"), "");
  unlink((card.path + ".img").c_str());
}

// A write unit with a used cluster in its second allocation unit is skipped unit by unit; a
// locked run is jumped in one step; a used cluster in no locked run is an inconsistency.
TEST_F(SUITE(Alloc), RecordingSearchSkipsUsedUnitsAndLockedRuns) {
  SysCard card("--cluster-kib " + std::to_string(kSmallClusterKib) + " --slot-clus 1024,256");
  AllocMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  seg_desc *seg = m.Normal();
  const u32 w = m.W(), u = m.U();
  ASSERT_GE(w, u);
  const u32 first = seg->first_clu;
  // A used cluster in the second allocation unit of the first write unit (when there is one),
  // and a locked group over the next two write units.
  const u32 used = first + (w > u ? u : 0);
  Bitmap_set2(m.vol->bitmap, used - FIRST_CLUSTER);
  flck_group &grp = seg->flck.groups[0];
  grp = {};
  grp.used = 1;
  grp.first_clu = used;
  grp.last_clu = first + 3 * w - 1;
  Bitmap_nbits_set2(m.vol->bitmap, first + w - FIRST_CLUSTER, 2 * w);
  u32 out[4];
  ASSERT_EQ(cluster_alloc_for_rec_seg(&m.sb, seg, 2, out), 2u);
  EXPECT_EQ(out[0], first + 3 * w);
  EXPECT_EQ(out[1], first + 4 * w);

  // Start past the segment's end: the wrap is announced.
  seg->lc = seg->last_clu;
  kstub_printk_capture_begin();
  ASSERT_EQ(cluster_alloc_for_rec_seg(&m.sb, seg, 1, out), 1u);
  EXPECT_NE(kstub_printk_capture_end().find("<1> seg = 3 (wrap around)"), std::string::npos);

  // The same used cluster without its locked group: forced check and latch.
  grp.used = 0;
  seg->lc = first - 1;
  kstub_printk_capture_begin();
  EXPECT_EQ(cluster_alloc_for_rec_seg(&m.sb, seg, 1, out), 0u);
  const std::string text = kstub_printk_capture_end();
  EXPECT_NE(text.find("seg=3 oe="), std::string::npos) << text;
  EXPECT_EQ(m.vol->vol_error, 1);
  EXPECT_EQ(log_word(m.vol->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED);
  EXPECT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
}

// The free run counts clusters, the search takes aligned write units from the cursor on: a
// run whose ends are not aligned holds fewer units than its count. The search then comes
// round to the oldest recording; that is no room (0), never a forced check or a latch.
TEST_F(SUITE(Alloc), SearchThatReachesTheOldestRecordingIsNoRoomNotALatch) {
  SysCard card("--cluster-kib " + std::to_string(kSmallClusterKib) + " --slot-clus 1024,256");
  AllocMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  seg_desc *seg = m.Normal();
  const u32 w = m.W(), u = m.U();
  ASSERT_GE(seg->num_clus, 8 * w);
  // One recording holds the used run oc..lc, from 2 clusters past a unit's start; the free
  // run after it is 8 write units but starts off a unit's boundary.
  const u32 used = seg->num_clus - 8 * w;
  const s32 ent = static_cast<s32>(seg->first_ent + seg_ents_per_file(m.vol.get(), seg) - 1);
  seg->oe = seg->le = seg->oen = seg->len = ent;
  seg->oc = seg->first_clu + 2;
  seg->lc = seg->oc + used - 1;
  Bitmap_nbits_set2(m.vol->bitmap, seg->oc - FIRST_CLUSTER, used);
  seg->fc = seg_calc_num_free_clus(m.vol.get(), seg);
  ASSERT_EQ(seg->fc, seg->num_clus - used);
  ASSERT_EQ(seg->fc, 8 * w);
  ASSERT_NE((seg->lc + 1 - FIRST_CLUSTER) % u, 0u);
  u32 out[8];
  kstub_printk_capture_begin();
  EXPECT_EQ(cluster_alloc_for_rec_seg(&m.sb, seg, 8, out), 0u);
  const std::string text = kstub_printk_capture_end();
  EXPECT_EQ(text.find("FSCK forced"), std::string::npos) << text;
  EXPECT_EQ(m.vol->vol_error, 0);
  EXPECT_EQ(log_word(m.vol->log.blk, LOG_W_FSCK), 0u);
  // What fits is still handed out.
  EXPECT_EQ(cluster_alloc_for_rec_seg(&m.sb, seg, 6, out), 6u);
  EXPECT_EQ(m.vol->vol_error, 0);
}

// The ring's oldest recording was cut to nothing, its clusters given back while the ring still
// starts there; another channel's list, handed out for an event and not yet written, lies in
// the free run. The free run's search then steps over the list and on into the used run, where
// it meets the same room that the search of the room inside the run finds; over locked events
// it walks on round to where it began. The room the ring can reach counts each write unit once
// (counted twice, the ring removes too little, and the pre-allocation then takes a unit twice),
// and a pre-allocation hands each unit out once, or none when the room is too small: a unit
// given twice puts it twice into the file's chain, which then runs through itself, and the next
// removal frees clusters that later recordings share (a broken chain at a later open or close).
TEST_F(SUITE(Alloc), RoomInsideTheRunThatTheFreeRunReachesIsHandedOutOnce) {
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "the used units are locked events" : "the used units are recordings");
    SysCard card("--cluster-kib " + std::to_string(kSmallClusterKib) + " --slot-clus " + TRFS_PICK("256", "128"));
    AllocMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    m.Channels(1u << CH_FRONT);
    seg_desc *seg = m.Normal();
    rec_desc *g = &m.vol->rec[0];
    const u32 w = m.W();
    ASSERT_EQ(g[CH_FRONT].file_clus, 4 * w) << "a file of four write units";
    ASSERT_GE(seg->num_clus, 16 * w);
    // Write units from the segment's start: 0 free (the cut oldest recording, where the ring
    // starts), 1 used, 2 free (given back), 3 used, 4 free, 5 on handed.
    const u32 first = seg->first_clu;
    auto unit = [&](u32 k) { return first + k * w; };
    for (u32 k : {1u, 3u}) {
      Bitmap_nbits_set2(m.vol->bitmap, unit(k) - FIRST_CLUSTER, w);
      if (!locked) continue;
      flck_group &grp = seg->flck.groups[k / 2];
      grp = {};
      grp.used = 1;
      grp.first_clu = unit(k);
      grp.last_clu = unit(k) + w - 1;
    }
    const s32 ent = static_cast<s32>(seg->first_ent + g[0].ents_per_file - 1);
    seg->oe = seg->le = seg->oen = seg->len = ent;
    seg->oc = unit(0);
    seg->lc = unit(4) - 1;
    ffcl *handed = ffcl_alloc(m.vol.get());
    ASSERT_NE(handed, nullptr);
    ASSERT_GE(ffcl_append(handed, seg, unit(5), seg->last_clu - unit(5) + 1, false), 0);
    g[CH_BACK].clu_list = handed;
    seg->fc = seg_calc_num_free_clus(m.vol.get(), seg);
    ASSERT_GE(seg->fc, 4 * w);

    EXPECT_EQ(cluster_count_reachable_for_rec_seg(&m.sb, seg, 4), 3u) << "units 0, 2 and 4";

    // With locked events no removal makes room: the three free units are all there is. (Of a
    // ring whose recordings the removal would reach, the glue's tests make real ones.)
    if (locked) {
      RecFile file(m, seg, &g[CH_FRONT], static_cast<s32>(seg->first_ent + 2 * g[0].ents_per_file - 1), 1);
      u32 granted = 0;
      const int rc = file.Alloc(0, 4096, &granted);
      std::multiset<u32> units;
      for (u32 r = 0; file.fid.list != nullptr && r < file.fid.list->num_fat_log; r++)
        for (u32 c = 0; c < file.fid.list->count[r]; c += w) units.insert(file.fid.list->first[r] + c);
      std::string got;
      for (u32 c : units) got += std::to_string((c - first) / w) + " ";
      for (u32 c : units) {
        EXPECT_EQ(units.count(c), 1u) << "unit " << (c - first) / w << " handed out twice: " << got;
        EXPECT_TRUE(c == unit(0) || c == unit(2) || c == unit(4)) << "unit " << (c - first) / w << ": " << got;
      }
      EXPECT_EQ(rc, TRFS_E_NOSPC) << "three units of room for a file of four";
    }
    EXPECT_EQ(m.vol->vol_error, 0);
    g[CH_BACK].clu_list = nullptr;
    ffcl_free(handed);
  }
}

// More than the segment holds: the file ends with no-space (16), the volume stays usable.
TEST_F(SUITE(Alloc), NoRoomForAGrowingRecordingIsNoSpaceNotALatch) {
  SysCard card("--slot-clus 64");
  AllocMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1);
  seg_desc *seg = m.Normal();
  rec_desc *rec = &m.vol->rec[0];
  RecFile f(m, seg, rec, static_cast<s32>(seg->first_ent + rec->ents_per_file - 1), 1);
  ASSERT_EQ(f.Write(0, 4096), TRFS_OK);
  const u32 cs = 1u << m.vol->cluster_bits;
  seg->fc = 0;  // the ring is full
  u32 granted = 1;
  EXPECT_EQ(f.Alloc(64 * cs, 4096, &granted), TRFS_E_NOSPC);
  EXPECT_EQ(granted, 0u);
  EXPECT_EQ(f.fid.alloc_failed, 1);
  EXPECT_EQ(f.Alloc(64 * cs, 4096, &granted), TRFS_E_NOSPC) << "fails at once from now on";
  EXPECT_EQ(m.vol->vol_error, 0);
  EXPECT_EQ(log_word(m.vol->log.blk, LOG_W_FSCK), 0u);
  EXPECT_EQ(f.Alloc(0, 4096, &granted), TRFS_OK) << "below the allocated end all is well";
  EXPECT_EQ(granted, 4096u);
}

// A long run's no-room notes use up their lines; a search that then meets a used cluster
// outside the used run still says so before the forced check.
TEST_F(SUITE(Alloc), LatchAfterManyNoRoomNotesSaysWhy) {
  SysCard card("--slot-clus 64");
  AllocMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1);
  seg_desc *seg = m.Normal();
  rec_desc *rec = &m.vol->rec[0];
  RecFile f(m, seg, rec, static_cast<s32>(seg->first_ent + rec->ents_per_file - 1), 1);
  ASSERT_EQ(f.Write(0, 4096), TRFS_OK);
  const u32 cs = 1u << m.vol->cluster_bits;
  const u32 fc = seg->fc;
  seg->fc = 0;
  u32 granted = 0;
  kstub_printk_capture_begin();
  for (int k = 0; k < 12; k++) ASSERT_EQ(f.Alloc(64 * cs, 4096, &granted), TRFS_E_NOSPC);
  (void)kstub_printk_capture_end();
  seg->fc = fc;
  ASSERT_EQ(m.vol->vol_error, 0);
  // A used cluster where the free run begins, in no locked run.
  const u32 used = (seg->lc + 1 - FIRST_CLUSTER + m.U() - 1) / m.U() * m.U() + FIRST_CLUSTER;
  ASSERT_LE(used, seg->last_clu);
  Bitmap_set2(m.vol->bitmap, used - FIRST_CLUSTER);
  u32 out[1];
  kstub_printk_capture_begin();
  EXPECT_EQ(cluster_alloc_for_rec_seg(&m.sb, seg, 1, out), 0u);
  const std::string text = kstub_printk_capture_end();
  EXPECT_NE(text.find("FSCK forced"), std::string::npos) << text;
  EXPECT_NE(text.find("used clu=" + std::to_string(used) + " outside the run seg=3 "), std::string::npos) << text;
  EXPECT_EQ(m.vol->vol_error, 1);
}

// Growth past the pre-allocation, then a failed write: undo keeps the pre-allocation and
// gives the grown clusters back to the bitmap.
TEST_F(SUITE(Alloc), UndoAfterAFailedWriteKeepsThePreAllocation) {
  SysCard card("--slot-clus 64");
  AllocMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1);
  seg_desc *seg = m.Normal();
  rec_desc *rec = &m.vol->rec[0];
  RecFile f(m, seg, rec, static_cast<s32>(seg->first_ent + rec->ents_per_file - 1), 1);
  const u32 cs = 1u << m.vol->cluster_bits;
  ASSERT_EQ(f.Write(0, 64 * cs), TRFS_OK);
  const u32 pa_runs = f.fid.list->num_fat_log;
  u32 granted = 0;
  ASSERT_EQ(f.Alloc(64 * cs, 3 * cs, &granted), TRFS_OK);
  EXPECT_EQ(granted, 3 * cs);
  EXPECT_EQ(f.fid.list->num_clus, 64 + 3u) << "the last unit only for what is needed";
  const u32 grown = f.fid.list->first[f.fid.list->num_fat_log - 1];
  EXPECT_TRUE(alloc_bitmap_test(&m.sb, grown));
  ASSERT_EQ(trfs2_core_undo_alloc_clusters(&f.pair.vfs_inode, 64 * cs), TRFS_OK);
  EXPECT_EQ(f.fid.list->num_fat_log, pa_runs);
  EXPECT_EQ(f.fid.size, 64 * cs);
  EXPECT_EQ(f.fid.dsize, 64 * cs);
  EXPECT_FALSE(alloc_bitmap_test(&m.sb, grown));
  // Mapping walks the runs; an index past them is a broken file.
  u32 clu;
  ASSERT_EQ(trfs2_core_map_cluster(&f.pair.vfs_inode, 5, &clu), TRFS_OK);
  EXPECT_EQ(clu, f.fid.fc + 5);
  EXPECT_EQ(m.Recount(card.path + ".img"), "");
  unlink((card.path + ".img").c_str());
  EXPECT_EQ(trfs2_core_map_cluster(&f.pair.vfs_inode, 64, &clu), TRFS_E_IO);
  EXPECT_EQ(clu, 0xFFFFFFFFu);
  EXPECT_EQ(m.vol->vol_error, 1);
}

// Appending in the user segment when only 3 clusters are free: 3 are linked, the grant
// stops at the new end, the next call answers 16.
TEST_F(SUITE(Alloc), UserSegmentGrantsWhatFitsThenNoSpace) {
  SysCard card;
  AllocMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  seg_desc *usr = &m.vol->seg[SEG_USR];
  std::vector<u32> spare;
  for (u32 c = usr->first_clu; c <= usr->last_clu; c++)
    if (fat_read(&m.sb, c) == FAT_FREE) spare.push_back(c);
  ASSERT_GT(spare.size(), 3u);
  // Everything but 3 clusters taken by a file of the root.
  RecFile filler(m, usr, nullptr, 4, 1, 2);
  RecFile f(m, usr, nullptr, 5, 2, 2);
  const u32 cs = 1u << m.vol->cluster_bits;
  const u32 others = static_cast<u32>(spare.size()) - 3;
  u32 granted = 0;
  for (u32 done = 0; done < others;) {
    ASSERT_EQ(filler.Alloc(done * cs, (others - done) * cs, &granted), TRFS_OK);
    ASSERT_GT(granted, 0u);
    ASSERT_EQ(trfs2_core_commit_alloc_clusters(&filler.f, granted, granted), TRFS_OK);
    done += granted / cs;
  }
  ASSERT_EQ(f.Alloc(0, 10 * cs, &granted), TRFS_OK);
  EXPECT_EQ(granted, 3 * cs);
  ASSERT_EQ(trfs2_core_commit_alloc_clusters(&f.f, granted, granted), TRFS_OK);
  EXPECT_EQ(f.Alloc(3 * cs, cs, &granted), TRFS_E_NOSPC);
  EXPECT_EQ(granted, 0u);
  EXPECT_EQ(cluster_count_num_clus(&m.sb, f.fid.fc), 3u);
  u32 clu;
  ASSERT_EQ(trfs2_core_map_cluster(&f.pair.vfs_inode, 2, &clu), TRFS_OK);
  EXPECT_EQ(clu, cluster_find_last_clu(&m.sb, f.fid.fc, 0));
  // The files of the root are now complete on the card.
  EXPECT_EQ(m.Recount(card.path + ".img"), "");
  // Freed through the journal: the segment's count comes back.
  const u32 fc = usr->fc;
  ASSERT_EQ(cluster_free_clu_chain_for_usr_seg(&m.sb, usr, f.fid.fc), TRFS_OK);
  EXPECT_EQ(usr->fc, fc + 3);
  EXPECT_EQ(fat_read(&m.sb, clu), FAT_FREE);
  unlink((card.path + ".img").c_str());
}

// Free FAT entries of a segment, counted from the FAT.
u32 FreeInFat(AllocMount &m, const seg_desc *seg) {
  u32 n = 0;
  for (u32 c = seg->first_clu; c <= seg->last_clu; c++) n += fat_read(&m.sb, c) == FAT_FREE;
  return n;
}

// A root file written far past its end: a position past all the room takes nothing (the steps
// that found room before the search ran dry give every cluster back, the file keeps its own),
// as often as it is tried; a position inside the room is reached in steps of one journal record
// (400 clusters), one chain as long as the file.
TEST_F(SUITE(Alloc), UserFileWrittenFarPastItsEnd) {
  SysCard card("--usr-clus 1000");
  AllocMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  seg_desc *usr = &m.vol->seg[SEG_USR];
  const u32 cs = 1u << m.vol->cluster_bits;
  const u32 room = usr->fc;
  ASSERT_EQ(FreeInFat(m, usr), room);
  ASSERT_GT(room, 2 * LOG_MAX_RUNS + 20);
  RecFile f(m, usr, nullptr, 4, 1, 2);
  u32 granted = 0;
  for (const u32 own : {0u, 3u}) {
    SCOPED_TRACE(own);
    if (own > 0) {
      ASSERT_EQ(f.Write(0, own * cs - 10), TRFS_OK);
    }
    const u32 free = usr->fc;
    for (int k = 0; k < 2; k++) {
      EXPECT_EQ(f.Alloc((room + 5) * cs, 1, &granted), TRFS_E_NOSPC);
      EXPECT_EQ(granted, 0u);
      EXPECT_EQ(usr->fc, free);
      EXPECT_EQ(FreeInFat(m, usr), free);
      EXPECT_EQ(f.fid.dsize, own * cs);
      EXPECT_EQ(own > 0 ? cluster_count_num_clus(&m.sb, f.fid.fc) : 0u, own);
    }
    EXPECT_EQ(m.vol->vol_error, 0);
  }
  const u32 at = (2 * LOG_MAX_RUNS + 10) * cs + 7;
  ASSERT_EQ(f.Write(at, 100), TRFS_OK);
  const u32 clus = 2 * LOG_MAX_RUNS + 11;
  EXPECT_EQ(f.fid.size, at + 100);
  EXPECT_EQ(cluster_count_num_clus(&m.sb, f.fid.fc), clus);
  EXPECT_EQ(usr->fc, room - clus);
  EXPECT_EQ(FreeInFat(m, usr), room - clus);
  u32 clu;
  ASSERT_EQ(trfs2_core_map_cluster(&f.pair.vfs_inode, clus - 1, &clu), TRFS_OK);
  EXPECT_EQ(clu, cluster_find_last_clu(&m.sb, f.fid.fc, 0));
  EXPECT_EQ(m.Recount(card.path + ".img"), "");
  unlink((card.path + ".img").c_str());
}

// Every open entry of a file caches its chain's end for the next growth. A grow by truncate,
// and another descriptor's write past the end, move that end: the next write through the first
// descriptor links its cluster after the real end, and the chain stays as long as the file.
TEST_F(SUITE(Alloc), UserFileChainEndFollowsOtherGrows) {
  SysCard card;
  AllocMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  seg_desc *usr = &m.vol->seg[SEG_USR];
  const u32 cs = 1u << m.vol->cluster_bits;
  RecFile f(m, usr, nullptr, 4, 1, 2);
  ASSERT_EQ(f.Write(0, cs + 1), TRFS_OK);
  ASSERT_EQ(trfs2_core_expand_file(&f.pair.vfs_inode, 2 * cs + 1), TRFS_OK);
  ASSERT_EQ(f.Write(3 * cs, 1), TRFS_OK);
  EXPECT_EQ(cluster_count_num_clus(&m.sb, f.fid.fc), 4u);
  // A second descriptor of the same file.
  const int slot = fopn_alloc(m.vol.get());
  ASSERT_GE(slot, 0);
  m.vol->fopn[slot].fid = &f.fid;
  m.vol->fopn[slot].flags = FOPN_WRITE | FOPN_READ;
  f.fid.open_count++;
  struct file other{};
  other.f_inode = &f.pair.vfs_inode;
  other.private_data = reinterpret_cast<void *>(static_cast<intptr_t>(slot));
  u32 granted = 0;
  m.vol->fopn[slot].pos = 4 * cs;
  ASSERT_EQ(trfs2_core_alloc_clusters(&other, 0, cs, &granted), TRFS_OK);
  ASSERT_EQ(granted, cs);
  ASSERT_EQ(trfs2_core_commit_alloc_clusters(&other, cs, cs), TRFS_OK);
  ASSERT_EQ(f.Write(5 * cs, 1), TRFS_OK);
  EXPECT_EQ(cluster_count_num_clus(&m.sb, f.fid.fc), 6u);
  u32 clu;
  ASSERT_EQ(trfs2_core_map_cluster(&f.pair.vfs_inode, 5, &clu), TRFS_OK);
  EXPECT_EQ(clu, cluster_find_last_clu(&m.sb, f.fid.fc, 0));
  EXPECT_EQ(m.Recount(card.path + ".img"), "");
  unlink((card.path + ".img").c_str());
  fopn_free(m.vol.get(), slot);
}

// A chain of more runs than one transaction holds is freed in two, the last one journaled.
TEST_F(SUITE(Alloc), ChainFreeRunsInTransactionsOf400Runs) {
  SysCard card;
  AllocMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  seg_desc *seg = m.Normal();
  ASSERT_GT(seg->num_clus, 2 * 402u);
  // Every second cluster: no two links are neighbours, each cluster is its own run.
  const u32 first = seg->first_clu;
  for (u32 k = 0; k < 402; k++)
    ASSERT_EQ(fat_write(&m.sb, first + 2 * k, k + 1 < 402 ? first + 2 * k + 2 : FAT_EOC), TRFS_OK);
  u32 f = first, count = 402;
  ASSERT_EQ(cluster_free_clu_chain_for_rec_seg(&m.sb, seg, 1, &f, &count), TRFS_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(f, FAT_EOC);
  for (u32 k = 0; k < 402; k++) ASSERT_EQ(fat_read(&m.sb, first + 2 * k), FAT_FREE) << k;
  const u8 *blk = m.vol->log.blk;
  EXPECT_EQ(log_word(blk, LOG_W_KIND), LOG_FREE_CLU_CHAIN);
  EXPECT_EQ(log_word(blk, 216), 2u) << "the second transaction held the last two runs";
  EXPECT_EQ(log_word(blk, 217), first + 800);
}

// The error log's entry as the format leaves it (no cluster) gets its first cluster at mount.
TEST_F(SUITE(Alloc), ErrorLogGetsItsFirstClusterAtMount) {
  SysCard card("--errlog ERRLOG.TXT --errlog-empty");
  AllocMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  EXPECT_EQ(trfs2_errlog_enable, 1);
  ASSERT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
  const std::string image = card.path + ".img";
  ASSERT_TRUE(m.dev->save(image));
  const std::string log = card.Cat(image, "ERRLOG.TXT");
  EXPECT_EQ(log, "Initialized. (v2.42x-240523-Linux-Vexa, v2.42-230420-Vexa)\r\n");
  EXPECT_EQ(m.Recount(image), "");
  unlink(image.c_str());
}

// That cluster is taken after the mount's journal decision, under a record of its own: a
// power loss before the next record leaves that record to the next mount, which must not
// count the cluster free.
TEST_F(SUITE(Alloc), ErrorLogsFirstClusterStaysCountedAcrossAPowerLoss) {
  SysCard card("--errlog ERRLOG.TXT --errlog-empty");
  const std::string image = card.path + ".cut";
  u32 taken = 0;
  {
    AllocMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    taken = m.vol->seg[SEG_USR].fc;
    m.dev->cut_now();
    m.dev->power_on();
    ASSERT_TRUE(m.dev->save(image));
  }
  AllocMount m(image);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  EXPECT_EQ(m.vol->seg[SEG_USR].fc, taken);
  seg_recount_usr_seg(&m.sb);
  EXPECT_EQ(m.vol->seg[SEG_USR].fc, taken) << "the count the card's FAT gives";
  unlink(image.c_str());
}

// ---- the allocation driver -------------------------------------------------------------------

// Events of 1 to 5 channels played through allocate, commit and undo until the ring's cursor
// has wrapped; the oldest event is freed through the journal when the next one would not fit
// (what auto-removal does). After every event the card equals the independent recount.
class SUITE(AllocDriver) : public ::testing::TestWithParam<int> {};

TEST_P(SUITE(AllocDriver), CardMatchesTheRecountUntilTheRingWraps) {
  const u32 channels = static_cast<u32>(GetParam());
  // Files of 24 MiB: the ring of the folder "normal" holds about 15 of them.
  SysCard card("--slot-clus 768,768,768,768,768 --files-per-folder 16");
  AllocMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels((1u << channels) - 1);
  seg_desc *seg = m.Normal();
  rec_desc *g = &m.vol->rec[0];
  const u32 epf = g[0].ents_per_file;
  const u32 cs = 1u << m.vol->cluster_bits;
  const std::string image = card.path + ".img";
  struct Kept {
    s32 entry;
    u32 fc, clus;
  };
  std::vector<std::vector<Kept>> events;
  const u32 ring_files = (seg->last_ent - seg->first_ent + 1) / epf;
  u32 files = 0;
  s32 next_entry = static_cast<s32>(seg->first_ent);
  u32 wraps = 0, serial = 0, last_lc = seg->lc;
  for (u32 ev = 0, after = 0; ev < 60 && after < 3; ev++) {
    if (wraps > 0) after++;
    // Room: free the oldest events as auto-removal would.
    while ((seg->fc < g[0].event_clus || files + channels > ring_files) && !events.empty()) {
      files -= static_cast<u32>(events.front().size());
      std::vector<u32> firsts, counts;
      for (const Kept &k : events.front()) {
        firsts.push_back(k.fc);
        counts.push_back(k.clus);
        u32 block;
        trfs_dentry *e = dir_get_entry(&m.sb, seg->dir_clu, static_cast<u32>(k.entry), &block);
        e->name[0] = 0xE5;
        dir_cache_mark_dirty_and_release_blk(&m.sb, block);
      }
      ASSERT_EQ(cluster_free_clu_chain_for_rec_seg(&m.sb, seg, static_cast<u32>(firsts.size()), firsts.data(),
                                                   counts.data()),
                TRFS_OK);
      events.erase(events.begin());
      if (!events.empty()) {
        seg->oc = events.front().front().fc;
        seg->oe = seg->oen = events.front().front().entry;
      } else {
        seg->oc = seg->lc = seg->first_clu - 1;
        seg->oe = seg->le = seg->oen = seg->len = static_cast<s32>(seg->first_ent) - 1;
      }
      seg->fc = seg_calc_num_free_clus(m.vol.get(), seg);
    }
    std::vector<Kept> kept;
    for (u32 ch = 0; ch < channels; ch++) {
      if (next_entry + static_cast<s32>(epf) - 1 > static_cast<s32>(seg->last_ent))
        next_entry = static_cast<s32>(seg->first_ent);
      const s32 entry = next_entry + static_cast<s32>(epf) - 1;
      next_entry += static_cast<s32>(epf);
      RecFile f(m, seg, &g[ch], entry, ++serial);
      const u32 size = g[ch].file_clus * cs;
      ASSERT_EQ(f.Write(0, size / 2, ch == 0), TRFS_OK) << "event " << ev << " channel " << ch;
      // Every other file fails a write past its reservation and gives the growth back.
      if ((ev + ch) % 2 == 1) {
        u32 granted = 0;
        ASSERT_EQ(f.Alloc(size, cs, &granted), TRFS_OK);
        ASSERT_EQ(trfs2_core_undo_alloc_clusters(&f.pair.vfs_inode, size / 2), TRFS_OK);
      } else {
        ASSERT_EQ(f.Write(size / 2, size / 2), TRFS_OK);
      }
      for (u32 r = 0; r < f.fid.list->num_fat_log; r++) ASSERT_TRUE(Aligned(m, f.fid.list->first[r]));
      kept.push_back({entry, f.fid.fc, f.fid.list->num_clus});
    }
    events.push_back(kept);
    files += channels;
    if (seg->lc < last_lc) wraps++;
    last_lc = seg->lc;
    ASSERT_EQ(m.vol->vol_error, 0);
    ASSERT_EQ(m.Recount(image, true), "") << "after event " << ev << " (its files never closed)";
  }
  EXPECT_GE(wraps, 1u);
  unlink(image.c_str());
}

INSTANTIATE(Channels, SUITE(AllocDriver), ::testing::Values(1, 2, 3, 4, 5));


// ---- power loss ------------------------------------------------------------------------------

// The three ways a card loses power: the write stream cut, the last write torn, and a seeded
// subset of the writes not yet flushed lost.
std::vector<std::pair<std::string, kstub::CrashBlockDevice::Cut>> CutModes() {
  std::vector<std::pair<std::string, kstub::CrashBlockDevice::Cut>> modes = {
      {"cut", {}}, {"torn", {0, 3, {}}}};
  for (u32 seed : {1u, 2u}) modes.push_back({"subset" + std::to_string(seed), {0, {}, seed}});
  return modes;
}

// One event of FRONT and BACK: FRONT's first write reserves the event, BACK takes its list,
// both commit and the volume is synced.
void JointEvent(kstub::CrashBlockDevice &dev) {
  AllocMount m(dev);
  if (m.Mount() != TRFS_OK) return;
  m.Channels(1u << CH_FRONT | 1u << CH_BACK);
  seg_desc *seg = m.Normal();
  rec_desc *g = &m.vol->rec[0];
  const u32 epf = g[0].ents_per_file;
  // Each file counted into the ring as its creation does: the ring's newest entry names it.
  RecFile front(m, seg, &g[CH_FRONT], static_cast<s32>(seg->first_ent + epf - 1), 1);
  seg_decrease_free_ents(&m.sb, seg, front.fid.entry, front.fid.date, front.fid.time, &g[CH_FRONT]);
  if (!front.ok || front.Write(0, 8192, 1) != TRFS_OK) return;
  RecFile back(m, seg, &g[CH_BACK], static_cast<s32>(seg->first_ent + 2 * epf - 1), 2);
  seg_decrease_free_ents(&m.sb, seg, back.fid.entry, back.fid.date, back.fid.time, &g[CH_BACK]);
  if (!back.ok || back.Write(0, 8192, 0) != TRFS_OK) return;
  (void)trfs2_core_sync_vol(&m.sb);
}

// After any cut the next mount (with its replay) leaves a card the recount accepts: every
// file's chain as long as its entry says, no cluster in two chains, none lost. The front
// file, cut while written with less than a step of data, shows none of its reservation: only,
// from the sync on, the bytes it had written.
TEST_F(SUITE(Alloc), PowerLossDuringAJointAllocation) {
  SysCard card("--slot-clus 64,32");
  const std::string image = card.path + ".img";
  // The event runs once per mode, its cards laid from the trace; the reader sees each state
  // once.
  std::set<size_t> recounted;
  for (const auto &mode_cut : CutModes()) {
    const std::string &mode = mode_cut.first;
    u32 reserved = 0;
    const u64 writes = kstub::run_powerloss_trace(
        card.path, JointEvent, {mode_cut.second},
        [&](kstub::CrashBlockDevice &dev, const kstub::CrashBlockDevice::Cut &cut) {
          SCOPED_TRACE(mode + " after write " + std::to_string(cut.after_write));
          AllocMount m(dev);
          ASSERT_EQ(m.Mount(), TRFS_OK);
          EXPECT_EQ(m.RecountNew(image, &recounted), "");
          u32 block;
          const trfs_dentry *e = dir_get_entry(&m.sb, m.Normal()->dir_clu,
                                               m.Normal()->first_ent + m.vol->rec[0].ents_per_file - 1, &block);
          ASSERT_NE(e, nullptr);
          // (A torn journal block hands the card to the check, which takes these hand-made
          // entries for damage and deletes them.)
          if (dentry_get_type(e) == ENTRY_FILE) {
            const u32 size = le32_load(e->size);
            EXPECT_TRUE(size == 0 || size == 8192) << size << ": nothing or what the sync answered for";
            if (size == 0) {
              EXPECT_EQ(dentry_get_clu0(e), 0u) << "the reservation goes back to the ring";
            }
          }
          reserved += m.vol->log.replay != nullptr &&
                      log_word(m.vol->log.replay, LOG_W_KIND) == static_cast<u32>(LOG_WRITE_FILE);
          dir_cache_release_blk(&m.sb, block);
        });
    EXPECT_GE(writes, 6u) << mode;
    EXPECT_GT(reserved, 0u) << mode << ": some cut replays the reservation's record";
  }
  unlink(image.c_str());
}

// A chain of 402 single-cluster runs is freed in two journaled transactions; after any cut and
// the mount's replay every cluster is still taken (before) or every one is free (after).
TEST_F(SUITE(Alloc), PowerLossDuringAJournaledChainFree) {
  SysCard card;
  const std::string base = card.path + ".chain";
  u32 first = 0;
  {
    AllocMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    first = m.Normal()->first_clu;
    for (u32 k = 0; k < 402; k++)
      ASSERT_EQ(fat_write(&m.sb, first + 2 * k, k + 1 < 402 ? first + 2 * k + 2 : FAT_EOC), TRFS_OK);
    ASSERT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
    ASSERT_TRUE(m.dev->save(base));
  }
  auto free_chain = [&](kstub::CrashBlockDevice &dev) {
    AllocMount m(dev);
    if (m.Mount() != TRFS_OK) return;
    u32 f = first, count = 402;
    (void)cluster_free_clu_chain_for_rec_seg(&m.sb, m.Normal(), 1, &f, &count);
  };
  for (const auto &mode_cut : CutModes()) {
    const std::string &mode = mode_cut.first;
    u32 freed_states = 0;
    kstub::run_powerloss_trace(
        base, free_chain, {mode_cut.second},
        [&](kstub::CrashBlockDevice &dev, const kstub::CrashBlockDevice::Cut &cut) {
          SCOPED_TRACE(mode + " after write " + std::to_string(cut.after_write));
          AllocMount m(dev);
          kstub_printk_capture_begin();
          ASSERT_EQ(m.Mount(), TRFS_OK);
          const std::string text = kstub_printk_capture_end();
          u32 free = 0;
          for (u32 k = 0; k < 402; k++) free += fat_read(&m.sb, first + 2 * k) == FAT_FREE;
          // A torn journal block is a damaged journal: the mount runs the check, which
          // gathers the clusters a broken-off free left behind.
          const bool checked = text.find("Start fsck full check") != std::string::npos;
          EXPECT_TRUE(free == 0 || free == 402 || checked) << free << " of 402 clusters free";
          freed_states += free == 402;
          for (u32 k = 0; k < 402; k++) EXPECT_EQ(fat_read(&m.sb, first + 2 * k + 1), FAT_FREE);
        });
    EXPECT_GT(freed_states, 0u) << mode;
  }
  unlink(base.c_str());
}

// What every cut must leave after the next mount with its replay: each cluster in a file's
// chain or free (the independent recount, for states not met before), the plain segment's
// count equal to its free FAT entries, and a check without repair that finds nothing.
void ExpectRoomWhole(AllocMount &m, const std::string &image, std::set<size_t> *recounted) {
  seg_desc *usr = &m.vol->seg[SEG_USR];
  EXPECT_EQ(usr->fc, FreeInFat(m, usr)) << "the user segment's count against its FAT";
  EXPECT_EQ(m.RecountNew(image, recounted), "");
  const u32 silent = trfs2_fsck_silent;
  trfs2_fsck_silent = 0;
  kstub_printk_capture_begin();
  const int checked = fs_check(&m.sb, FSCK_MODE_CHECK);
  const std::string text = kstub_printk_capture_end();
  trfs2_fsck_silent = silent;
  EXPECT_EQ(checked, TRFS_OK) << text;
}

// A file of 1,000 bytes written again 5,000 bytes far past its end: the gap is taken in steps
// of one journal record (400 clusters, or 400 units in "/myfolder") each. A cut at any write
// of it may lose the unanswered write, never its room: the next mount frees every cluster the
// file's entry does not reach.
TEST_F(SUITE(Alloc), PowerLossDuringAFarWriteLosesNoRoom) {
  SysCard card("--cluster-kib 64 --usr-clus 1600 --myf-units 1000");
  const std::string image = card.path + ".img";
  std::set<size_t> recounted;
  struct Case {
    u32 seg, mib;
    u32 dir(AllocMount &m) const { return seg == SEG_USR ? FIRST_CLUSTER : m.vol->seg[seg].fld->dir_clu; }
    s32 entry() const { return seg == SEG_USR ? 4 : 2; }  // the first free slot
  };
  // 64 KiB clusters: one record's step is 25 MiB in the root, 50 MiB (v1: 100) in "/myfolder".
  for (const Case c : {Case{SEG_USR, 20}, Case{SEG_USR, 25}, Case{SEG_USR, 60}, Case{SEG_USR, 90},
                       Case{SEG_MYF, 60}, Case{SEG_MYF, 110}}) {
    auto far_write = [c](kstub::CrashBlockDevice &dev) {
      AllocMount m(dev);
      if (m.Mount() != TRFS_OK) return;
      RecFile f(m, &m.vol->seg[c.seg], nullptr, c.entry(), 1, c.dir(m));
      if (!f.ok || f.Write(0, 1000) != TRFS_OK || f.Write((c.mib << 20) + 1000, 5000) != TRFS_OK) return;
      (void)trfs2_core_sync_vol(&m.sb);
    };
    for (const auto &mode_cut : CutModes()) {
      const std::string &mode = mode_cut.first;
      u32 grown = 0;
      const u64 writes = kstub::run_powerloss_trace(
          card.path, far_write, {mode_cut.second},
          [&](kstub::CrashBlockDevice &dev, const kstub::CrashBlockDevice::Cut &cut) {
            SCOPED_TRACE(std::string(c.seg == SEG_USR ? "/" : "/myfolder") + " at " + std::to_string(c.mib) +
                         " MiB, " + mode + " after write " + std::to_string(cut.after_write));
            AllocMount m(dev);
            ASSERT_EQ(m.Mount(), TRFS_OK);
            ExpectRoomWhole(m, image, &recounted);
            u32 block;
            const trfs_dentry *e = dir_get_entry(&m.sb, c.dir(m), static_cast<u32>(c.entry()), &block);
            ASSERT_NE(e, nullptr);
            grown += le32_load(e->size) > (c.mib << 20);
            dir_cache_release_blk(&m.sb, block);
          });
      EXPECT_GE(writes, 8u) << mode;
      // (A subset cut leaves out the last write, the one that records the far write's size.)
      if (mode == "cut") {
        EXPECT_GT(grown, 0u) << "some cut keeps the far write";
      }
    }
  }
  unlink(image.c_str());
}

// The error log's first cluster is taken by the first mount after the journal's decision. A
// cut at any write of that mount leaves the next mount's count of the user segment equal to
// its FAT, and nothing lost.
TEST_F(SUITE(Alloc), PowerLossWhileTheErrorLogGetsItsFirstCluster) {
  SysCard card("--errlog ERRLOG.TXT --errlog-empty");
  const std::string image = card.path + ".img";
  std::set<size_t> recounted;
  auto first_mount = [](kstub::CrashBlockDevice &dev) {
    AllocMount m(dev);
    (void)m.Mount();
  };
  for (const auto &mode_cut : CutModes()) {
    const std::string &mode = mode_cut.first;
    const u64 writes = kstub::run_powerloss_trace(
        card.path, first_mount, {mode_cut.second},
        [&](kstub::CrashBlockDevice &dev, const kstub::CrashBlockDevice::Cut &cut) {
          SCOPED_TRACE(mode + " after write " + std::to_string(cut.after_write));
          AllocMount m(dev);
          ASSERT_EQ(m.Mount(), TRFS_OK);
          ExpectRoomWhole(m, image, &recounted);
        });
    EXPECT_GE(writes, 3u) << mode;
  }
  unlink(image.c_str());
}

}  // namespace
}  // namespace TRFS_NS

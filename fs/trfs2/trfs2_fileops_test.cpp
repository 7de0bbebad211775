// File operations through the core's entry points as the glue calls them: lookup, create in
// recording and plain folders, open, status, remove with remove-on-close, close with the cut
// of an unused pre-allocation and the read-back check, truncate, expand, the urgent close,
// and power cuts at every write of create, remove, close-with-cut and truncate.
#include <map>
#include <set>

#include "kstub/printk.h"
#include "trfs2_test_syscard.h"

namespace TRFS_NS {
namespace {

struct FileMount : FileCoreMount {
  using FileCoreMount::FileCoreMount;
  seg_desc *Normal() { return &vol->seg[SEG_FIRST_REC]; }
  u32 Epf() const { return vol->rec[0].ents_per_file; }
  inode *NormalDir() { return Folder(Normal()->dir_clu); }
  inode *Root() { return Folder(FIRST_CLUSTER); }
  u8 Type(u32 dir, u32 index) {
    const trfs_dentry e = Entry(dir, index);
    return dentry_get_type(&e);
  }
  trfs_dentry Entry(u32 dir, u32 index) {
    trfs_dentry e{};
    u32 block;
    const trfs_dentry *p = dir_get_entry(&sb, dir, index, &block);
    if (p == nullptr) return e;
    e = *p;
    dir_cache_release_blk(&sb, block);
    return e;
  }
};

// A file identity with its inode and one descriptor of the glue.
struct Fh {
  trfs_inode_pair pair{};
  struct file f{};
  trfs_fid &fid = pair.fid;
  inode *node() { return &pair.vfs_inode; }
  int Create(FileMount &m, inode *dir, const char *name) {
    pair.vfs_inode.i_sb = &m.sb;
    return trfs2_core_create_file(dir, name, 0, &fid);
  }
  int Lookup(FileMount &m, inode *dir, const char *name) {
    pair.vfs_inode.i_sb = &m.sb;
    return trfs2_core_lookup_file(dir, name, &fid);
  }
  int Open(int mode) {
    f.f_inode = node();
    return trfs2_core_open_file(node(), &f, mode);
  }
  // The glue's write: allocate, commit; a reservation grants nothing and is committed before
  // the write asks again.
  int Write(u32 pos, u32 n, int first = 1) {
    fopn_entry &oe = vol_of(pair.vfs_inode.i_sb)->fopn[fopn_slot_of(&f)];
    oe.pos = pos;
    u32 g = 0;
    int rc = trfs2_core_alloc_clusters(&f, first, n, &g);
    if (rc == TRFS_OK && g == 0) {
      rc = trfs2_core_commit_alloc_clusters(&f, 0, 0);
      oe.pos = pos;
      if (rc == TRFS_OK) rc = trfs2_core_alloc_clusters(&f, first, n, &g);
    }
    if (rc != TRFS_OK) return rc;
    if (g != n) return TRFS_E_NOSPC;
    return trfs2_core_commit_alloc_clusters(&f, g, g);
  }
  int Close(s32 *status = nullptr) { return trfs2_core_close_file(&f, status); }
};

std::string RecName(u32 serial, const char *suffix = "F_N") {
  char name[64];
  std::snprintf(name, sizeof name, "2024_0101_%06u_A_%s.mp4", serial, suffix);
  return name;
}

class SUITE(FileOps) : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gate_ops;
    gate_stand_in = {};
    pr_budget_reset();
  }
  void TearDown() override {
    gate_ops = saved_;
    gate_stand_in = {};
    trfs2_verify_enable = 0;
    trfs2_verify_failed = 0;
  }
  gate_seam saved_;
};

// The first-of-event rule of a creation, from the write gate's counters: the rows follow
// the gate's life through the examples of two channels (front and back) and of one.
TEST_F(SUITE(FileOps), FirstOfEventFollowsTheGateCounters) {
  struct Row {
    const char *when;
    u8 open, next;
    u32 cams;
    int first;
  };
  const Row rows[] = {
      {"idle gate, two cameras", 0, 0, 2, 1},
      {"front created, back not yet", 1, 0, 2, 0},
      {"both files of the event created", 2, 0, 2, 1},
      {"front's next file waits for the event's end", 2, 1, 2, 0},
      {"event ended: the waiting file is the current event", 1, 0, 2, 0},
      {"one camera: every file starts an event", 1, 0, 1, 1},
      {"one camera, a file waits", 1, 1, 1, 0},
      {"nothing admitted but a file waits", 0, 1, 2, 0},
  };
  for (const Row &r : rows) EXPECT_EQ(rec_first_of_event(r.open, r.next, r.cams), r.first) << r.when;
}

// Creation reads the gate of its folder's recording type; an interrupted wait for the
// glue's lock answers 7 and writes nothing.
TEST_F(SUITE(FileOps), CreationReadsTheFolderGate) {
  SysCard card;
  FileMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  static u32 asked;
  static int answer;
  asked = 99;
  answer = TRFS_OK;
  gate_ops.read = [](struct super_block *, u32 g, u8 *open, u8 *next) {
    asked = g;
    *open = *next = 0;
    return answer;
  };
  answer = TRFS_E_INTR;
  const u64 writes = m.dev->writes().size();
  Fh a;
  kstub_printk_capture_begin();
  EXPECT_EQ(a.Create(m, m.Folder(m.vol->seg[4].dir_clu), RecName(1, "F_E").c_str()), TRFS_E_INTR);
  const std::string text = kstub_printk_capture_end();
  EXPECT_NE(text.find("trfs2_core_create_file : mutex_lock_killable() failed."), std::string::npos) << text;
  EXPECT_EQ(asked, m.vol->seg[4].rec_type) << "the event folder's gate";
  EXPECT_EQ(m.dev->writes().size(), writes);
  answer = TRFS_OK;
  EXPECT_EQ(a.Create(m, m.Folder(m.vol->seg[4].dir_clu), RecName(1, "F_E").c_str()), TRFS_OK);
}

// Lookup, create and their refusals in the recording folder and the root.
TEST_F(SUITE(FileOps), CreateAndLookupInBothFolderKinds) {
  SysCard card;
  FileMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  seg_desc *seg = m.Normal();
  const u32 epf = m.Epf();
  Fh a;
  ASSERT_EQ(a.Create(m, m.NormalDir(), RecName(1).c_str()), TRFS_OK);
  EXPECT_EQ(a.fid.entry, static_cast<s32>(seg->first_ent + epf - 1));
  EXPECT_EQ(a.fid.fc, FAT_EOC);
  EXPECT_EQ(a.fid.rec, &m.vol->rec[0]);
  const trfs_dentry e = m.Entry(seg->dir_clu, static_cast<u32>(a.fid.entry));
  EXPECT_EQ(dentry_get_type(&e), ENTRY_FILE);
  EXPECT_EQ(e.name[6], '~') << "lossy names carry the entry's numeric tail";
  EXPECT_EQ(dos_name_extract_numeric_tail(e.name), static_cast<u32>(a.fid.entry));
  EXPECT_EQ(log_word(m.vol->log.blk, LOG_W_KIND), static_cast<u32>(LOG_CREATE_FILE));

  Fh b;
  ASSERT_EQ(b.Lookup(m, m.NormalDir(), ("  " + RecName(1) + " ").c_str()), TRFS_OK);
  EXPECT_EQ(b.fid.type, FID_FILE);
  EXPECT_EQ(b.fid.entry, a.fid.entry);
  EXPECT_EQ(b.fid.date, a.fid.date);
  EXPECT_EQ(b.fid.fc, FAT_EOC);
  EXPECT_EQ(b.fid.rec, a.fid.rec);

  struct Refusal {
    const char *what;
    inode *dir;
    std::string name;
    int rc;
  };
  const std::string blanks(780, ' ');
  const Refusal refusals[] = {
      {"the name exists", m.NormalDir(), RecName(1), TRFS_E_EXISTS},
      {"\".\" in the root", m.Root(), ".", TRFS_E_EXISTS},
      {"back camera disabled", m.NormalDir(), RecName(2, "R_N"), TRFS_E_INVAL},
      {"no recording type of the folder", m.NormalDir(), RecName(2, "F_E"), TRFS_E_BAD_FOLDER},
      {"780 leading blanks", m.NormalDir(), blanks + "x", TRFS_E_NAME},
      {"blanks only", m.Root(), "  \t ", TRFS_E_NAME},
  };
  for (const Refusal &r : refusals) {
    const u64 writes = m.dev->writes().size();
    Fh c;
    EXPECT_EQ(c.Create(m, r.dir, r.name.c_str()), r.rc) << r.what;
    EXPECT_EQ(m.dev->writes().size(), writes) << r.what << ": nothing written";
  }
  Fh missing;
  EXPECT_EQ(missing.Lookup(m, m.NormalDir(), RecName(9).c_str()), TRFS_E_NOT_FOUND);

  // Plain folder: the first free run, a hidden file for a leading dot, "." is the root.
  Fh u, h, root;
  ASSERT_EQ(u.Create(m, m.Root(), "notes.txt"), TRFS_OK);
  EXPECT_EQ(u.fid.rec, nullptr);
  ASSERT_EQ(h.Create(m, m.Root(), ".hidden_notes"), TRFS_OK);
  EXPECT_TRUE(m.Entry(FIRST_CLUSTER, static_cast<u32>(h.fid.entry)).attr & ATTR_HIDDEN);
  EXPECT_FALSE(m.Entry(FIRST_CLUSTER, static_cast<u32>(u.fid.entry)).attr & ATTR_HIDDEN);
  ASSERT_EQ(root.Lookup(m, m.Root(), "."), TRFS_OK);
  EXPECT_EQ(root.fid.type, FID_DIR);
  EXPECT_EQ(root.fid.entry, -1);
  EXPECT_EQ(root.fid.fc, FIRST_CLUSTER);
}

// A recording type reserving more entries than the name needs: the unused ones of the slot
// are marked deleted.
TEST_F(SUITE(FileOps), UnusedReservedEntriesAreMarkedDeleted) {
  SysCard card;
  FileMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  m.vol->rec[0].ents_per_file = 5;
  seg_desc *seg = m.Normal();
  Fh a;
  ASSERT_EQ(a.Create(m, m.NormalDir(), RecName(1).c_str()), TRFS_OK);
  const u32 e = seg->first_ent + 4;
  EXPECT_EQ(a.fid.entry, static_cast<s32>(e));
  EXPECT_EQ(m.Type(seg->dir_clu, e), ENTRY_FILE);
  EXPECT_EQ(m.Type(seg->dir_clu, e - 1), ENTRY_EXT);
  EXPECT_EQ(m.Type(seg->dir_clu, e - 2), ENTRY_EXT);
  EXPECT_EQ(m.Type(seg->dir_clu, e - 3), ENTRY_DELETED);
  EXPECT_EQ(m.Type(seg->dir_clu, e - 4), ENTRY_DELETED);
}

// A close that fails still closes: the descriptor is gone either way, and an open record left
// behind would name a file whose inode the glue frees (the ring's walks read it) and hold the
// file's ring place for good.
TEST_F(SUITE(FileOps), AFailedCloseGivesItsOpenRecordBack) {
  SysCard card;
  FileMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  Fh a;
  ASSERT_EQ(a.Create(m, m.NormalDir(), RecName(1).c_str()), TRFS_OK);
  ASSERT_EQ(a.Open(FOPN_WRITE), TRFS_OK);
  ASSERT_EQ(a.Write(0, 4096), TRFS_OK);
  ASSERT_EQ(m.vol->num_fopn, 1u);
  m.vol->vol_error = 1;  // the volume latched meanwhile: the close cannot write the file out
  EXPECT_EQ(a.Close(), TRFS_E_IO);
  EXPECT_EQ(m.vol->num_fopn, 0u);
  EXPECT_EQ(a.fid.open_count, 0);
  m.vol->vol_error = 0;
}

// Open, status and remove: the writer rules, remove-on-close, locked files.
TEST_F(SUITE(FileOps), OpenStatusAndRemoveOnClose) {
  SysCard card;
  FileMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  const std::string name = RecName(1);
  auto status = [&](const std::string &n) {
    s32 st = 99;
    EXPECT_EQ(trfs2_core_get_file_status(m.NormalDir(), n.c_str(), &st), TRFS_OK);
    return st;
  };
  EXPECT_EQ(status(name), 0);
  Fh a;
  ASSERT_EQ(a.Create(m, m.NormalDir(), name.c_str()), TRFS_OK);
  EXPECT_EQ(status(name), 1);
  ASSERT_EQ(a.Open(FOPN_WRITE), TRFS_OK);
  EXPECT_EQ(status(name), 2);
  EXPECT_EQ(a.fid.open_count, 1);
  struct file second{}, reader{};
  second.f_inode = reader.f_inode = a.node();
  EXPECT_EQ(trfs2_core_open_file(a.node(), &second, FOPN_WRITE), TRFS_E_ACCESS) << "a second recorder";
  ASSERT_EQ(trfs2_core_open_file(a.node(), &reader, FOPN_READ | FOPN_WRITE), TRFS_OK);
  EXPECT_EQ(a.fid.open_count, 2);
  ASSERT_EQ(a.Write(0, 4096), TRFS_OK);

  EXPECT_EQ(trfs2_core_remove_file(m.NormalDir(), name.c_str()), TRFS_OK);
  EXPECT_EQ(a.fid.remove_on_close, 1);
  EXPECT_EQ(status(name), 2) << "the entry stays until the last close";
  s32 st = 99;
  ASSERT_EQ(trfs2_core_close_file(&reader, &st), TRFS_OK);
  EXPECT_EQ(st, 1) << "not the last close";
  ASSERT_EQ(a.Close(&st), TRFS_OK);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(status(name), 0);
  EXPECT_EQ(m.vol->num_fopn, 0u);
  EXPECT_EQ(fat_read(&m.sb, a.fid.fc), FAT_FREE) << "the removed file's clusters are free";

  // Refusals: a locked recording, a folder, the root for status, a missing name.
  Fh b;
  ASSERT_EQ(b.Create(m, m.Root(), "locked.txt"), TRFS_OK);
  {
    u32 block;
    trfs_dentry *e = dir_get_entry(&m.sb, FIRST_CLUSTER, static_cast<u32>(b.fid.entry), &block);
    e->attr |= ATTR_READONLY;
    e->check = dentry_calc_checksum(e, ENTRY_FILE);
    dir_cache_mark_dirty_and_release_blk(&m.sb, block);
  }
  EXPECT_EQ(trfs2_core_remove_file(m.Root(), "locked.txt"), TRFS_E_ACCESS);
  EXPECT_EQ(b.Open(FOPN_WRITE), TRFS_E_ACCESS);
  EXPECT_EQ(b.Open(FOPN_READ), TRFS_OK);
  EXPECT_EQ(b.Close(), TRFS_OK);
  Fh dir;
  ASSERT_EQ(dir.Lookup(m, m.Root(), "system"), TRFS_OK);
  EXPECT_EQ(dir.Open(FOPN_READ), TRFS_E_NOT_FILE);
  EXPECT_EQ(trfs2_core_get_file_status(m.Root(), "locked.txt", &st), TRFS_E_BAD_FOLDER);
  EXPECT_EQ(trfs2_core_remove_file(m.Root(), "gone.txt"), TRFS_E_NOT_FOUND);
  trfs2_verify_enable = trfs2_verify_failed = 1;
  EXPECT_EQ(status(name), -1) << "a failed read-back check since mount";
}

// A plain file written through the user segment and removed: its chain goes back.
TEST_F(SUITE(FileOps), PlainFileRemovedFreesItsChain) {
  SysCard card;
  FileMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  const u32 cs = 1u << m.vol->cluster_bits;
  const u32 fc0 = m.vol->seg[SEG_USR].fc;
  Fh a;
  ASSERT_EQ(a.Create(m, m.Root(), "a_rather_long_plain_name.txt"), TRFS_OK);
  ASSERT_EQ(a.Open(FOPN_WRITE), TRFS_OK);
  ASSERT_EQ(a.Write(0, 3 * cs), TRFS_OK);
  ASSERT_EQ(a.Close(), TRFS_OK);
  EXPECT_EQ(m.vol->seg[SEG_USR].fc, fc0 - 3);
  const u32 first = a.fid.fc;
  EXPECT_EQ(cluster_count_num_clus(&m.sb, first), 3u);
  ASSERT_EQ(trfs2_core_remove_file(m.Root(), "a_rather_long_plain_name.txt"), TRFS_OK);
  EXPECT_EQ(fat_read(&m.sb, first), FAT_FREE);
  EXPECT_EQ(m.vol->seg[SEG_USR].fc, fc0);
  EXPECT_EQ(m.Type(FIRST_CLUSTER, static_cast<u32>(a.fid.entry) - 1), ENTRY_DELETED) << "its long name too";
}

// A recording closed after writing less than its pre-allocation is cut to what was written;
// closing one that was never written changes nothing on the card.
TEST_F(SUITE(FileOps), CloseCutsTheUnusedPreAllocation) {
  SysCard card;
  FileMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  seg_desc *seg = m.Normal();
  const u32 cs = 1u << m.vol->cluster_bits;
  Fh idle;
  ASSERT_EQ(idle.Create(m, m.Root(), "idle.txt"), TRFS_OK);
  ASSERT_EQ(idle.Open(FOPN_WRITE), TRFS_OK);
  u64 writes = m.dev->writes().size();
  ASSERT_EQ(idle.Close(), TRFS_OK);
  EXPECT_EQ(m.dev->writes().size(), writes) << "an unwritten file";

  Fh a;
  ASSERT_EQ(a.Create(m, m.NormalDir(), RecName(1).c_str()), TRFS_OK);
  ASSERT_EQ(a.Open(FOPN_WRITE), TRFS_OK);
  const u32 fc0 = seg->fc;
  ASSERT_EQ(a.Write(0, cs + 100), TRFS_OK);
  const u32 pre = a.fid.size;
  EXPECT_GT(pre, 2 * cs);
  // The chain holds the whole pre-allocation until the close; the card's entry only the size
  // the written data reached at its last step (none yet): the clusters past it hold what an
  // older file left there.
  EXPECT_EQ(le32_load(m.Entry(seg->dir_clu, static_cast<u32>(a.fid.entry)).size), 0u) << "the written size on the card";
  EXPECT_EQ(cluster_count_num_clus(&m.sb, a.fid.fc) << m.vol->cluster_bits, pre) << "the pre-allocated chain";
  s32 st = 99;
  ASSERT_EQ(a.Close(&st), TRFS_OK);
  EXPECT_EQ(st, 1);
  const trfs_dentry e = m.Entry(seg->dir_clu, static_cast<u32>(a.fid.entry));
  EXPECT_EQ(le32_load(e.size), cs + 100);
  EXPECT_EQ(dentry_get_clu0(&e), a.fid.fc);
  EXPECT_EQ(cluster_count_num_clus(&m.sb, a.fid.fc), 2u);
  EXPECT_EQ(seg->fc, fc0 - std::max(1u, TRFS_ALLOC_UNIT / cs)) << "the ring keeps the written unit only";
  EXPECT_NE(log_word(m.vol->log.blk, LOG_W_KIND), static_cast<u32>(LOG_WRITE_FILE))
      << "the finished file write leaves no pending record";
  EXPECT_EQ(m.Recount(card.path + ".img"), "");
  unlink((card.path + ".img").c_str());
}

// Truncate and expand through the inode.
TEST_F(SUITE(FileOps), TruncateAndExpand) {
  SysCard card;
  FileMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  const u32 cs = 1u << m.vol->cluster_bits;
  seg_desc *usr = &m.vol->seg[SEG_USR];
  Fh a;
  ASSERT_EQ(a.Create(m, m.Root(), "grow.bin"), TRFS_OK);
  ASSERT_EQ(a.Open(FOPN_WRITE), TRFS_OK);
  ASSERT_EQ(a.Write(0, 5 * cs), TRFS_OK);
  const u32 fc0 = usr->fc;
  u64 writes = m.dev->writes().size();
  EXPECT_EQ(trfs2_core_truncate_file(a.node(), 5 * cs), TRFS_OK);
  EXPECT_EQ(trfs2_core_truncate_file(a.node(), 6 * cs), TRFS_OK);
  EXPECT_EQ(m.dev->writes().size(), writes) << "not below the size: nothing changes";
  const u32 first = a.fid.fc;
  ASSERT_EQ(trfs2_core_truncate_file(a.node(), 2 * cs - 1), TRFS_OK);
  EXPECT_EQ(cluster_count_num_clus(&m.sb, first), 2u);
  EXPECT_EQ(usr->fc, fc0 + 3);
  EXPECT_EQ(le32_load(m.Entry(FIRST_CLUSTER, static_cast<u32>(a.fid.entry)).size), 2 * cs - 1);
  ASSERT_EQ(trfs2_core_truncate_file(a.node(), 0), TRFS_OK);
  EXPECT_EQ(fat_read(&m.sb, first), FAT_FREE);
  const trfs_dentry cut = m.Entry(FIRST_CLUSTER, static_cast<u32>(a.fid.entry));
  EXPECT_EQ(dentry_get_clu0(&cut), 0u);
  EXPECT_EQ(a.fid.fc, FAT_EOC);
  EXPECT_EQ(usr->fc, fc0 + 5);
  ASSERT_EQ(a.Close(), TRFS_OK);

  // Expansion takes what the user segment has left: 4 clusters for a wish of 10.
  Fh b;
  ASSERT_EQ(b.Create(m, m.Root(), "big.bin"), TRFS_OK);
  u32 left = 0;
  for (u32 c = usr->first_clu; c <= usr->last_clu; c++) {
    if (fat_read(&m.sb, c) != FAT_FREE) continue;
    if (left++ < 4) continue;
    ASSERT_EQ(fat_write(&m.sb, c, FAT_EOC), TRFS_OK);
    Bitmap_set2(m.vol->bitmap, c - FIRST_CLUSTER);
  }
  usr->fc = 4;
  ASSERT_EQ(trfs2_core_expand_file(b.node(), 10 * cs), TRFS_OK);
  EXPECT_EQ(b.fid.size, 4 * cs);
  EXPECT_EQ(cluster_count_num_clus(&m.sb, b.fid.fc), 4u);
  EXPECT_EQ(le32_load(m.Entry(FIRST_CLUSTER, static_cast<u32>(b.fid.entry)).size), 4 * cs);
  EXPECT_EQ(trfs2_core_expand_file(b.node(), 11 * cs), TRFS_E_NOSPC);
  // With the segment full, a growth inside the file's last cluster still takes no room.
  ASSERT_EQ(trfs2_core_truncate_file(b.node(), 4 * cs - 100), TRFS_OK);
  ASSERT_EQ(usr->fc, 0u);
  EXPECT_EQ(trfs2_core_expand_file(b.node(), 4 * cs), TRFS_OK);
  EXPECT_EQ(b.fid.size, 4 * cs);

  // Recordings: expansion is refused, a locked one is not truncated.
  Fh r;
  ASSERT_EQ(r.Create(m, m.NormalDir(), RecName(1).c_str()), TRFS_OK);
  ASSERT_EQ(r.Open(FOPN_WRITE), TRFS_OK);
  ASSERT_EQ(r.Write(0, 3 * cs), TRFS_OK);
  ASSERT_EQ(r.Close(), TRFS_OK);
  EXPECT_EQ(trfs2_core_expand_file(r.node(), 10 * cs), TRFS_E_ACCESS);
  {
    u32 block;
    trfs_dentry *e = dir_get_entry(&m.sb, r.fid.dir, static_cast<u32>(r.fid.entry), &block);
    e->attr |= ATTR_READONLY;
    e->check = dentry_calc_checksum(e, ENTRY_FILE);
    dir_cache_mark_dirty_and_release_blk(&m.sb, block);
  }
  EXPECT_EQ(trfs2_core_truncate_file(r.node(), 0), TRFS_E_ACCESS);
  EXPECT_EQ(cluster_count_num_clus(&m.sb, r.fid.fc), 3u);
}

// An identity a caller still holds after its file was removed and another file took its entry
// (a plain file made again under its name; the recording the ring placed in its slot): stat,
// attribute, write stat and truncate through it answer "not found" and leave the other file
// as it is (the attribute would have locked the new recording, the truncate cut its entry and
// freed the chain the old identity still named).
TEST_F(SUITE(FileOps), AStaleIdentityReachesNoOtherFile) {
  struct Clock {
    ~Clock() { kstub_release_clock(); }
  } clock;
  time64_t now = 1700000000;
  auto make = [&](FileMount &m, Fh *h, inode *dir, const std::string &name, u32 bytes) {
    kstub_set_clock(now += 60);  // each file a stamp of its own
    if (int rc = h->Create(m, dir, name.c_str()); rc != TRFS_OK) return rc;
    if (int rc = h->Open(FOPN_WRITE); rc != TRFS_OK) return rc;
    if (int rc = h->Write(0, bytes); rc != TRFS_OK) return rc;
    return h->Close();
  };
  struct Case {
    const char *what;
    // Leaves stale on the removed file, fresh on the file now in its entry.
    std::function<void(FileMount &, Fh &, Fh &)> setup;
  };
  const Case cases[] = {
      {"plain file made again",
       [&](FileMount &m, Fh &stale, Fh &fresh) {
         const u32 cs = 1u << m.vol->cluster_bits;
         Fh old;
         ASSERT_EQ(make(m, &old, m.Root(), "clip.bin", 3 * cs), TRFS_OK);
         ASSERT_EQ(stale.Lookup(m, m.Root(), "clip.bin"), TRFS_OK);
         ASSERT_EQ(trfs2_core_remove_file(m.Root(), "clip.bin"), TRFS_OK);
         ASSERT_EQ(make(m, &fresh, m.Root(), "clip.bin", 2 * cs), TRFS_OK);
       }},
      {"recording the ring put in its slot",
       [&](FileMount &m, Fh &stale, Fh &fresh) {
         const u32 slots = m.Normal()->num_ents / m.Epf();
         for (u32 k = 1; k <= slots; k++) {
           Fh h;
           ASSERT_EQ(make(m, &h, m.NormalDir(), RecName(k), 1000), TRFS_OK) << k;
         }
         ASSERT_EQ(stale.Lookup(m, m.NormalDir(), RecName(1).c_str()), TRFS_OK);
         ASSERT_EQ(make(m, &fresh, m.NormalDir(), RecName(slots + 1), 2000), TRFS_OK);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SysCard card("--files-per-folder 8");
    FileMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    m.Channels(1u << CH_FRONT);
    Fh stale, fresh;
    c.setup(m, stale, fresh);
    if (HasFatalFailure()) return;
    ASSERT_EQ(fresh.fid.dir, stale.fid.dir);
    ASSERT_EQ(fresh.fid.entry, stale.fid.entry) << "the other file took the entry";
    const u32 dir = fresh.fid.dir, entry = static_cast<u32>(fresh.fid.entry);
    const trfs_dentry before = m.Entry(dir, entry);
    const u32 clus = cluster_count_num_clus(&m.sb, fresh.fid.fc);
    trfs_stat st{};
    EXPECT_EQ(trfs2_core_read_stat(stale.node(), &st), TRFS_E_NOT_FOUND);
    EXPECT_EQ(trfs2_core_set_attr(stale.node(), ATTR_READONLY | ATTR_HIDDEN | ATTR_ARCHIVE), TRFS_E_NOT_FOUND);
    st = {};
    EXPECT_EQ(trfs2_core_write_stat(stale.node(), &st), TRFS_E_NOT_FOUND);
    EXPECT_EQ(trfs2_core_truncate_file(stale.node(), 0), TRFS_E_NOT_FOUND);
    const trfs_dentry after = m.Entry(dir, entry);
    EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0) << "the other file's entry as it was";
    EXPECT_EQ(cluster_count_num_clus(&m.sb, fresh.fid.fc), clus) << "and its chain";
    ASSERT_EQ(trfs2_core_read_stat(fresh.node(), &st), TRFS_OK);
    EXPECT_EQ(st.size, le32_load(before.size));
    EXPECT_EQ(m.vol->vol_error, 0);
    EXPECT_EQ(m.Recount(card.path + ".r"), "");
    unlink((card.path + ".r").c_str());
  }
}

// A recording writer clears a fixed area at open and, at its trailer, cuts the file back to
// what it wrote while the file is still open; the glue hands over the size it holds, which
// may end before the pre-allocation does or past it (runs only the bitmap holds until the
// close). Round a ring of eight that wraps: every file keeps exactly its chain, nothing is
// left marked in no file, and the card matches the recount.
TEST_F(SUITE(FileOps), OpenRecordingCutBackRoundTheRing) {
  enum Where { kInside, kGrownCutInside, kGrownCutPast };
  const struct {
    const char *what;
    Where where;
  } cuts[] = {
      {"inside the pre-allocation", kInside},
      {"grown past it, cut inside it", kGrownCutInside},
      {"grown past it, cut past it", kGrownCutPast},
  };
  for (const auto &c : cuts) {
    SCOPED_TRACE(c.what);
    SysCard card;
    FileMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    m.Channels(1u << CH_FRONT);
    const u32 cs = 1u << m.vol->cluster_bits;
    for (u32 k = 1; k <= 11; k++) {
      SCOPED_TRACE("recording " + std::to_string(k));
      Fh h;
      ASSERT_EQ(h.Create(m, m.NormalDir(), RecName(k).c_str()), TRFS_OK);
      ASSERT_EQ(h.Open(FOPN_WRITE), TRFS_OK);
      ASSERT_EQ(h.Write(0, 1), TRFS_OK);
      const u32 pre = h.fid.size;
      const u32 cleared = c.where == kInside ? pre - cs : pre + 2 * cs + 5;
      const u32 end = c.where == kGrownCutPast ? pre + cs + 7 : cs + 7;
      ASSERT_EQ(h.Write(1, cleared - 1), TRFS_OK);
      // The glue hands over the size it holds: what was written.
      h.fid.size = cleared;
      ASSERT_EQ(trfs2_core_truncate_file(h.node(), end), TRFS_OK);
      ASSERT_EQ(h.Close(), TRFS_OK);
      ASSERT_EQ(m.vol->vol_error, 0);
      EXPECT_EQ(le32_load(m.Entry(h.fid.dir, static_cast<u32>(h.fid.entry)).size), end);
      EXPECT_EQ(cluster_count_num_clus(&m.sb, h.fid.fc), (end + cs - 1) / cs);
    }
    EXPECT_EQ(m.Recount(card.path + ".img"), "");
    unlink((card.path + ".img").c_str());
  }
}

// The urgent close finishes every open recording but keeps the entries of the descriptors
// until their release; with t = 1 it cuts unused pre-allocations, with t = 0 it keeps them.
TEST_F(SUITE(FileOps), UrgentCloseKeepsTheDescriptorsEntries) {
  for (int t : {0, 1}) {
    SCOPED_TRACE("truncate flag " + std::to_string(t));
    SysCard card;
    FileMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    m.Channels(1u << CH_FRONT);
    const u32 cs = 1u << m.vol->cluster_bits;
    Fh a, u;
    ASSERT_EQ(a.Create(m, m.NormalDir(), RecName(1).c_str()), TRFS_OK);
    ASSERT_EQ(a.Open(FOPN_WRITE), TRFS_OK);
    ASSERT_EQ(a.Write(0, 100), TRFS_OK);
    ASSERT_EQ(u.Create(m, m.Root(), "plain.txt"), TRFS_OK);
    ASSERT_EQ(u.Open(FOPN_WRITE), TRFS_OK);
    const u32 pre = a.fid.size;
    ASSERT_EQ(trfs2_core_request_urgent_close(&m.sb, t), TRFS_OK);
    const u32 on_card = le32_load(m.Entry(a.fid.dir, static_cast<u32>(a.fid.entry)).size);
    EXPECT_EQ(on_card, t == 1 ? 100u : pre);
    EXPECT_EQ(m.vol->num_fopn, 2u) << "both descriptors still refer to their entries";
    u32 g = 0;
    EXPECT_EQ(trfs2_core_alloc_clusters(&a.f, 0, cs, &g), TRFS_E_NOT_FILE) << "the file is finished";
    EXPECT_EQ(u.Write(0, 100), TRFS_OK) << "plain files are left alone";
    // Another file opened now takes a fresh entry; the finished one is not reused before
    // its release.
    Fh c;
    ASSERT_EQ(c.Create(m, m.Root(), "other.txt"), TRFS_OK);
    ASSERT_EQ(c.Open(FOPN_WRITE), TRFS_OK);
    EXPECT_NE(fopn_slot_of(&c.f), fopn_slot_of(&a.f));
    const u64 writes = m.dev->writes().size();
    s32 st = 99;
    ASSERT_EQ(a.Close(&st), TRFS_OK);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(m.dev->writes().size(), writes) << "nothing left to write at the release";
    EXPECT_EQ(u.Close(), TRFS_OK);
    EXPECT_EQ(c.Close(), TRFS_OK);
    EXPECT_EQ(m.vol->num_fopn, 0u);
  }
}

// The read-back check at close: a mismatch latches the failure and dumps both copies.
TEST_F(SUITE(FileOps), ReadBackCheckDumpsBothCopies) {
  SysCard card;
  FileMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  trfs2_verify_enable = 1;
  const u32 need = (1u << TRFS2_SECTOR_BITS) + 0x100200u;
  Fh a;
  ASSERT_EQ(a.Create(m, m.NormalDir(), RecName(1).c_str()), TRFS_OK);
  ASSERT_EQ(a.Open(FOPN_WRITE), TRFS_OK);
  ASSERT_EQ(a.Write(0, need), TRFS_OK);
  fopn_entry &oe = m.vol->fopn[fopn_slot_of(&a.f)];
  for (u32 k = 0; k < 512; k++) oe.verify_copy[k] = static_cast<u8>(k);
  kstub_printk_capture_begin();
  s32 st = 0;
  ASSERT_EQ(a.Close(&st), TRFS_OK);
  const std::string text = kstub_printk_capture_end();
  EXPECT_EQ(st, -1);
  EXPECT_EQ(trfs2_verify_failed, 1);
  EXPECT_NE(text.find("I/O verification failed. (comparison error)"), std::string::npos) << text;
  EXPECT_NE(text.find("[data written originally]:"), std::string::npos);
  EXPECT_NE(text.find("0000: 00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f \n"), std::string::npos) << text;
  EXPECT_NE(text.find("01f0: f0 f1 f2 f3 f4 f5 f6 f7  f8 f9 fa fb fc fd fe ff \n"), std::string::npos);
  EXPECT_NE(text.find("[data read from SD]:"), std::string::npos);
  EXPECT_NE(text.find("0000: 00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00 \n"), std::string::npos);

  // A shorter file is not checked.
  trfs2_verify_failed = 0;
  Fh b;
  ASSERT_EQ(b.Create(m, m.NormalDir(), RecName(2).c_str()), TRFS_OK);
  ASSERT_EQ(b.Open(FOPN_WRITE), TRFS_OK);
  ASSERT_EQ(b.Write(0, need - 1), TRFS_OK);
  ASSERT_EQ(b.Close(&st), TRFS_OK);
  EXPECT_EQ(st, 1);
}

// Deleting a run of entries that starts near the ring's first entry goes on at its last.
TEST_F(SUITE(FileOps), DeletedRunWrapsAtTheRingStart) {
  SysCard card;
  FileMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  seg_desc *seg = m.Normal();
  dir_delete_entries(&m.sb, seg, seg->dir_clu, static_cast<s32>(seg->first_ent + 1), 4);
  for (u32 e : {seg->first_ent + 1, seg->first_ent, seg->last_ent, seg->last_ent - 1})
    EXPECT_EQ(m.Type(seg->dir_clu, e), ENTRY_DELETED) << e;
  EXPECT_EQ(m.Type(seg->dir_clu, seg->last_ent - 2), ENTRY_UNUSED);
  EXPECT_EQ(m.Type(seg->dir_clu, seg->first_ent - 1), ENTRY_DIR) << "\"..\" is not part of the ring";
}

// A recorder reopening a recording: the newest keeps its place and its chain becomes its
// list; an older one is replaced by an empty file at the ring's next slot only with the
// truncate intent, any other write-only open keeps its data.
TEST_F(SUITE(FileOps), ReopenedOlderRecordingIsReplacedOnlyOnTruncate) {
  SysCard card;
  FileMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  seg_desc *seg = m.Normal();
  const u32 cs = 1u << m.vol->cluster_bits;
  Fh a, b;
  for (Fh *h : {&a, &b}) {
    ASSERT_EQ(h->Create(m, m.NormalDir(), RecName(h == &a ? 1 : 2).c_str()), TRFS_OK);
    ASSERT_EQ(h->Open(FOPN_WRITE), TRFS_OK);
    ASSERT_EQ(h->Write(0, 2 * cs + 1), TRFS_OK);
    ASSERT_EQ(h->Close(), TRFS_OK);
  }
  EXPECT_EQ(m.vol->rec[0].newest_ent, b.fid.entry);
  // The newest, write-only: in place, its three clusters as pre-allocation.
  ASSERT_EQ(b.Open(FOPN_WRITE), TRFS_OK);
  EXPECT_EQ(b.fid.list->num_clus, 3u);
  EXPECT_EQ(b.fid.list->num_pa, b.fid.list->num_fat_log);
  EXPECT_TRUE(m.vol->fopn[fopn_slot_of(&b.f)].flags & FOPN_LISTED);
  ASSERT_EQ(b.Close(), TRFS_OK);
  // The older one without the truncate intent keeps its entry and data.
  const s32 old_entry = a.fid.entry;
  const u32 old_fc = a.fid.fc;
  kstub_printk_capture_begin();
  ASSERT_EQ(a.Open(FOPN_WRITE), TRFS_OK);
  const std::string warn = kstub_printk_capture_end();
  EXPECT_NE(warn.find("<Warn> trfs2_core_open_file : name=" + RecName(1)), std::string::npos) << warn;
  EXPECT_EQ(a.fid.entry, old_entry);
  EXPECT_EQ(a.fid.size, 2 * cs + 1);
  ASSERT_EQ(a.Close(), TRFS_OK);
  EXPECT_EQ(cluster_count_num_clus(&m.sb, old_fc), 3u);
  // With it: removed, created anew after the newest, empty, its clusters free.
  ASSERT_EQ(a.Open(FOPN_WRITE | FOPN_TRUNC), TRFS_OK);
  EXPECT_EQ(a.fid.entry, static_cast<s32>(b.fid.entry + m.Epf()));
  EXPECT_EQ(a.fid.size, 0u);
  EXPECT_EQ(a.fid.fc, FAT_EOC);
  EXPECT_EQ(a.fid.open_count, 1);
  EXPECT_EQ(m.Type(seg->dir_clu, static_cast<u32>(old_entry)), ENTRY_DELETED);
  EXPECT_EQ(fat_read(&m.sb, old_fc), FAT_FREE);
  Fh again;
  ASSERT_EQ(again.Lookup(m, m.NormalDir(), RecName(1).c_str()), TRFS_OK);
  EXPECT_EQ(again.fid.entry, a.fid.entry);
  ASSERT_EQ(a.Write(0, 100), TRFS_OK);
  ASSERT_EQ(a.Close(), TRFS_OK);
  EXPECT_EQ(m.vol->rec[0].newest_ent, a.fid.entry);
  EXPECT_EQ(m.Recount(card.path + ".img"), "");
  unlink((card.path + ".img").c_str());
}

// A rear recording made anew by a truncating open while only the front camera is on: its entry
// still names the rear camera, as its name does (the check corrects a mismatch as damage).
TEST_F(SUITE(FileOps), ARecordingMadeAnewKeepsItsCamera) {
  SysCard card;
  FileMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT | 1u << CH_BACK);
  const u32 cs = 1u << m.vol->cluster_bits;
  Fh rear, newer;  // not the channel's newest: only an older one is made anew
  ASSERT_EQ(rear.Create(m, m.NormalDir(), RecName(1, "R_N").c_str()), TRFS_OK);
  for (Fh *h : {&rear, &newer}) {
    if (h == &newer) {
      ASSERT_EQ(newer.Create(m, m.NormalDir(), RecName(2, "R_N").c_str()), TRFS_OK);
    }
    ASSERT_EQ(h->Open(FOPN_WRITE), TRFS_OK);
    ASSERT_EQ(h->Write(0, cs + 1), TRFS_OK);
    ASSERT_EQ(h->Close(), TRFS_OK);
  }
  EXPECT_EQ(m.Entry(m.Normal()->dir_clu, static_cast<u32>(rear.fid.entry)).cam % 100, CH_BACK);
  m.Channels(1u << CH_FRONT);
  const s32 old_entry = rear.fid.entry;
  ASSERT_EQ(rear.Open(FOPN_WRITE | FOPN_TRUNC), TRFS_OK);
  ASSERT_NE(rear.fid.entry, old_entry) << "not made anew";
  ASSERT_EQ(rear.Write(0, 100), TRFS_OK);
  ASSERT_EQ(rear.Close(), TRFS_OK);
  EXPECT_EQ(m.Entry(m.Normal()->dir_clu, static_cast<u32>(rear.fid.entry)).cam % 100, CH_BACK);
  EXPECT_EQ(m.Recount(card.path + ".img"), "");
  unlink((card.path + ".img").c_str());
}

// Recordings created one after the other around a ring of eight slots: the oldest go by
// auto-removal, the names of the removed ones wait newest first, the ring wraps and the card
// stays whole.
TEST_F(SUITE(FileOps), RingOfRecordingsWrapsByAutoRemoval) {
  SysCard card;
  FileMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  seg_desc *seg = m.Normal();
  const u32 cs = 1u << m.vol->cluster_bits;
  std::vector<s32> entries;
  for (u32 k = 1; k <= 19; k++) {
    SCOPED_TRACE("recording " + std::to_string(k));
    Fh h;
    ASSERT_EQ(h.Create(m, m.NormalDir(), RecName(k).c_str()), TRFS_OK);
    ASSERT_EQ(h.Open(FOPN_WRITE), TRFS_OK);
    ASSERT_EQ(h.Write(0, cs + 1), TRFS_OK);
    ASSERT_EQ(h.Close(), TRFS_OK);
    entries.push_back(h.fid.entry);
  }
  u32 wraps = 0;
  for (size_t k = 1; k < entries.size(); k++) wraps += entries[k] < entries[k - 1];
  EXPECT_EQ(wraps, 2u) << "19 recordings go twice round a ring of eight";
  u32 present = 0;
  for (u32 k = 1; k <= 19; k++) {
    Fh h;
    const int rc = h.Lookup(m, m.NormalDir(), RecName(k).c_str());
    present += rc == TRFS_OK;
    if (k >= 17) {
      EXPECT_EQ(rc, TRFS_OK) << "the newest recordings stay: " << k;
    }
  }
  EXPECT_LE(present, 8u);
  char name[64];
  bool more = false;
  ASSERT_TRUE(fdel_pop(seg, name, sizeof name, &more));
  const u32 newest_removed = 19 - present;
  EXPECT_EQ(std::string(name), RecName(newest_removed)) << "the names come back newest first";
  EXPECT_EQ(m.Recount(card.path + ".img"), "");
  unlink((card.path + ".img").c_str());
}

// A read that meets a freed chain fails that call. Through an identity the ring removed (a
// cached name, or a file open for reading) the card is whole: the open finds the file gone,
// a mapping fails, and nothing is latched or marked. A chain broken on the card under a
// reader fails the read and asks for the check at the next mount; the other files and new
// recordings go on. Only a writer's broken chain latches the volume.
TEST_F(SUITE(FileOps), AReadThatMeetsAFreedChainFailsOnlyItself) {
  SysCard card;
  FileMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  const u32 cs = 1u << m.vol->cluster_bits;
  struct Clock {
    ~Clock() { kstub_release_clock(); }
  } clock;
  auto record = [&](u32 k, const char *suffix = "F_N") {
    kstub_set_clock(1700000000 + 60 * k);  // a minute apart: each recording its own event
    Fh h;
    inode *dir = std::string(suffix) == "F_N" ? m.NormalDir() : m.Folder(m.vol->seg[4].dir_clu);
    int rc = h.Create(m, dir, RecName(k, suffix).c_str());
    if (rc == TRFS_OK) rc = h.Open(FOPN_WRITE);
    if (rc == TRFS_OK) rc = h.Write(0, 3 * cs);
    const int closed = h.Close();
    return rc != TRFS_OK ? rc : closed;
  };
  auto present = [&](u32 k) {
    Fh h;
    return h.Lookup(m, m.NormalDir(), RecName(k).c_str()) == TRFS_OK;
  };
  auto flag = [&] { return log_word(m.vol->log.blk, LOG_W_FSCK); };
  const u32 flag0 = flag();
  for (u32 k = 1; k <= 3; k++) ASSERT_EQ(record(k), TRFS_OK) << k;
  Fh held;  // the name a reader looked up before the ring came round
  ASSERT_EQ(held.Lookup(m, m.NormalDir(), RecName(1).c_str()), TRFS_OK);
  const u32 held_fc = held.fid.fc;
  u32 n = 3;
  while (present(1) && n < 40) ASSERT_EQ(record(++n), TRFS_OK) << n;
  ASSERT_FALSE(present(1));
  ASSERT_EQ(fat_read(&m.sb, held_fc), FAT_FREE) << "the removed chain is free";
  {
    SCOPED_TRACE("identity the ring removed");
    EXPECT_EQ(held.Open(FOPN_READ), TRFS_E_NOT_FOUND);
    EXPECT_EQ(m.vol->num_fopn, 0u);
    u32 clu = 0;
    EXPECT_EQ(trfs2_core_map_cluster(held.node(), 1, &clu), TRFS_E_IO);
    EXPECT_EQ(m.vol->vol_error, 0);
    EXPECT_EQ(flag(), flag0) << "nothing on the card is wrong";
  }
  {
    SCOPED_TRACE("removed while open for reading");
    // A reader holds no ring place: the recording that needs its room takes it, and every
    // mapping through the reader fails from then on, the first cluster's too (it may be the
    // new recording's by now).
    u32 oldest = 2;
    while (!present(oldest)) oldest++;
    Fh r;
    ASSERT_EQ(r.Lookup(m, m.NormalDir(), RecName(oldest).c_str()), TRFS_OK);
    ASSERT_EQ(r.Open(FOPN_READ), TRFS_OK);
    u32 clu = 0;
    EXPECT_EQ(trfs2_core_map_cluster(r.node(), 1, &clu), TRFS_OK);
    while (present(oldest) && n < 80) ASSERT_EQ(record(++n), TRFS_OK) << n;
    ASSERT_FALSE(present(oldest));
    for (u32 i : {0u, 1u, 2u}) EXPECT_EQ(trfs2_core_map_cluster(r.node(), i, &clu), TRFS_E_IO) << i;
    trfs_stat st{};
    EXPECT_EQ(trfs2_core_read_stat(r.node(), &st), TRFS_E_NOT_FOUND);
    EXPECT_EQ(r.Close(), TRFS_OK);
    EXPECT_EQ(m.vol->num_fopn, 0u);
    EXPECT_EQ(m.vol->vol_error, 0);
    EXPECT_EQ(flag(), flag0) << "nothing on the card is wrong";
    EXPECT_EQ(m.Recount(card.path + ".img"), "");
    unlink((card.path + ".img").c_str());
  }
  {
    SCOPED_TRACE("chain broken under a reader");
    ASSERT_EQ(record(100, "F_E"), TRFS_OK);  // in a folder whose ring nothing below walks
    Fh r;
    ASSERT_EQ(r.Lookup(m, m.Folder(m.vol->seg[4].dir_clu), RecName(100, "F_E").c_str()), TRFS_OK);
    ASSERT_EQ(r.Open(FOPN_READ), TRFS_OK);
    ASSERT_EQ(fat_write(&m.sb, r.fid.fc, FAT_FREE), TRFS_OK);
    u32 clu = 0;
    EXPECT_EQ(trfs2_core_map_cluster(r.node(), 0, &clu), TRFS_OK);
    EXPECT_EQ(trfs2_core_map_cluster(r.node(), 1, &clu), TRFS_E_IO);
    EXPECT_EQ(m.vol->vol_error, 0);
    EXPECT_EQ(flag(), LOG_FSCK_FORCED);
    EXPECT_EQ(r.Close(), TRFS_OK);
  }
  {
    SCOPED_TRACE("the volume goes on");
    Fh r;
    ASSERT_EQ(r.Lookup(m, m.NormalDir(), RecName(n).c_str()), TRFS_OK);
    ASSERT_EQ(r.Open(FOPN_READ), TRFS_OK);
    u32 clu = 0;
    EXPECT_EQ(trfs2_core_map_cluster(r.node(), 2, &clu), TRFS_OK);
    EXPECT_EQ(r.Close(), TRFS_OK);
    EXPECT_EQ(record(n + 1), TRFS_OK);
    EXPECT_TRUE(present(n + 1));
    EXPECT_EQ(flag(), LOG_FSCK_FORCED) << "the check stays asked for";
  }
  {
    SCOPED_TRACE("chain broken under a writer");
    Fh w;
    ASSERT_EQ(w.Create(m, m.Root(), "plain.txt"), TRFS_OK);
    ASSERT_EQ(w.Open(FOPN_WRITE), TRFS_OK);
    ASSERT_EQ(w.Write(0, 3 * cs), TRFS_OK);
    ASSERT_EQ(fat_write(&m.sb, w.fid.fc, FAT_FREE), TRFS_OK);
    w.fid.map_index = -1;
    u32 clu = 0;
    EXPECT_EQ(trfs2_core_map_cluster(w.node(), 1, &clu), TRFS_E_IO);
    EXPECT_EQ(m.vol->vol_error, 1);
  }
}

// A home entry read from a locked file's 8.3 name is used only when it is a ring slot; any
// other tail is a corrupt slot and forces the check.
TEST_F(SUITE(FileOps), HomeEntryFromTheNameTailIsRangeChecked) {
  SysCard card;
  FileMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  seg_desc *seg = m.Normal();
  const rec_desc *rec = &m.vol->rec[0];
  const u32 epf = rec->ents_per_file;
  struct Row {
    u32 tail;
    bool ok;
  };
  const Row rows[] = {{seg->first_ent + epf - 1, true}, {seg->last_ent, true}, {seg->first_ent, false},
                      {seg->last_ent + epf, false},     {seg->first_ent + epf, false}, {0, false}};
  for (const Row &r : rows) EXPECT_EQ(rec_home_entry_valid(seg, rec, r.tail), r.ok) << r.tail;
  trfs_dentry e{};
  std::memcpy(e.name, "LOCKED  MP4", 11);
  dos_name_attach_numeric_tail(e.name, seg->last_ent + epf);
  u32 home = 0;
  EXPECT_EQ(rec_home_entry_of(&m.sb, seg, rec, &e, &home), TRFS_E_IO);
  EXPECT_EQ(m.vol->vol_error, 1);
  EXPECT_EQ(log_word(m.vol->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED);
}

// The locked-file load takes each slot file's home entry from its tail, on the grid or not:
// an off-grid one must not fail the load (the check mounts such a card to mend it).
TEST_F(SUITE(FileOps), LockedFileLoadKeepsAnOffGridSlotForTheCheck) {
  for (const bool on_grid : {true, false}) {
    SCOPED_TRACE(on_grid ? "on the grid" : "off the grid");
    SysCard card;
    FileMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    seg_desc *seg = m.Normal();
    const u32 epf = m.vol->rec[0].ents_per_file;
    const u32 tail = seg->first_ent + epf - 1 + (on_grid ? 0 : 1);
    flck_slot &slot = seg->flck.slots[0];
    u32 block;
    trfs_dentry *e = dir_get_entry(&m.sb, seg->dir_clu, slot.slot_ent, &block);
    ASSERT_NE(e, nullptr);
    u8 name[11];
    std::memcpy(name, "LOCKED  MP4", 11);
    dos_name_attach_numeric_tail(name, tail);
    trfs_tm now;
    dentry_init(e, ENTRY_FILE, tm_current2(&now), 0, 0, name, 0);
    e->attr = ATTR_READONLY | ATTR_ARCHIVE;
    e->check = dentry_calc_checksum(e, ENTRY_FILE);
    dir_cache_mark_dirty_and_release_blk(&m.sb, block);
    flck_load(&m.sb);
    EXPECT_EQ(m.vol->vol_error, 0);
    EXPECT_EQ(slot.used, 1);
    EXPECT_EQ(slot.home_ent, tail);
  }
}

// The state dump goes to its own file, created read-only and hidden on the first dump and
// grown cluster by cluster; without an open error log nothing happens.
TEST_F(SUITE(FileOps), StateDumpGrowsItsFile) {
  {
    SysCard card;
    FileMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    const u64 writes = m.dev->writes().size();
    const char text[] = "state";
    EXPECT_EQ(trfs2_dump(text, 5), TRFS_OK);
    EXPECT_EQ(m.dev->writes().size(), writes) << "no error log, no dump";
  }
  SysCard card("--errlog ERRLOG.TXT");
  FileMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  const u32 cs = 1u << m.vol->cluster_bits;
  std::vector<u8> data(3 * (cs + 300));
  for (size_t k = 0; k < data.size(); k++) data[k] = static_cast<u8>(k * 7 + k / 251);
  const u32 piece = cs + 300;
  for (u32 k = 0; k < 3; k++) ASSERT_EQ(trfs2_dump(data.data() + k * piece, static_cast<int>(piece)), TRFS_OK);
  Fh f;
  ASSERT_EQ(f.Lookup(m, m.Folder(TRFS_SYSTEM_DIR_CLUSTER), "filesystem_dump.log"), TRFS_OK);
  EXPECT_EQ(f.fid.size, data.size());
  const trfs_dentry e = m.Entry(TRFS_SYSTEM_DIR_CLUSTER, static_cast<u32>(f.fid.entry));
  EXPECT_EQ(e.attr & (ATTR_READONLY | ATTR_HIDDEN), ATTR_READONLY | ATTR_HIDDEN);
  std::vector<u8> back;
  std::vector<u8> blk(SECTOR_SIZE);
  for (u32 clu = f.fid.fc; check_clu_range(m.vol.get(), clu, 1) && back.size() < data.size();
       clu = fat_read(&m.sb, clu)) {
    for (u32 b = 0; b < (cs >> SECTOR_BITS); b++) {
      ASSERT_EQ(sector_read(&m.sb, clu_to_block(m.vol.get(), clu) + b, blk.data()), TRFS_OK);
      back.insert(back.end(), blk.begin(), blk.end());
    }
  }
  back.resize(data.size());
  EXPECT_TRUE(back == data) << "the bytes come back in order";
  EXPECT_EQ(m.Recount(card.path + ".img"), "");
  unlink((card.path + ".img").c_str());
}

// ---- power loss ------------------------------------------------------------------------------

// Sizes of the sweep's three files after a mount; -1 for a missing file.
struct SweepState {
  s64 a = -1, b = -1, p = -1;
};

constexpr const char *kPlain = "p.bin";

SweepState ReadState(FileMount &m) {
  SweepState st;
  auto size = [&](inode *dir, const std::string &name) -> s64 {
    Fh h;
    return h.Lookup(m, dir, name.c_str()) == TRFS_OK ? s64{h.fid.size} : -1;
  };
  st.a = size(m.Folder(m.vol->seg[4].dir_clu), RecName(1, "F_E"));
  st.b = size(m.NormalDir(), RecName(2));
  st.p = size(m.Root(), kPlain);
  return st;
}

// On a card with the recording A (event folder, two clusters) and the plain file p (five
// clusters): create the recording B, write 100 bytes and close it (the pre-allocation is
// cut), truncate p to one cluster and a byte, remove A.
void SweepOps(kstub::CrashBlockDevice &dev) {
  FileMount m(dev);
  if (m.Mount() != TRFS_OK) return;
  m.Channels(1u << CH_FRONT);
  const u32 cs = 1u << m.vol->cluster_bits;
  Fh b, p;
  if (b.Create(m, m.NormalDir(), RecName(2).c_str()) != TRFS_OK || b.Open(FOPN_WRITE) != TRFS_OK ||
      b.Write(0, 100) != TRFS_OK || b.Close() != TRFS_OK)
    return;
  if (p.Lookup(m, m.Root(), kPlain) != TRFS_OK || trfs2_core_truncate_file(p.node(), cs + 1) != TRFS_OK) return;
  (void)trfs2_core_remove_file(m.Folder(m.vol->seg[4].dir_clu), RecName(1, "F_E").c_str());
}

// After a cut at any write the next mount and its replay leave a card the independent
// reader accepts (every chain as long as its entry, no cluster in two chains, none lost),
// and the operations are found in their order: each one either done or not begun, nothing
// committed before it lost.
TEST_F(SUITE(FileOps), PowerLossDuringCreateCloseTruncateAndRemove) {
  SysCard card;
  const std::string base = card.path + ".base", image = card.path + ".img";
  u32 cs = 0;
  {
    FileMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    m.Channels(1u << CH_FRONT);
    cs = 1u << m.vol->cluster_bits;
    Fh a, p;
    ASSERT_EQ(a.Create(m, m.Folder(m.vol->seg[4].dir_clu), RecName(1, "F_E").c_str()), TRFS_OK);
    ASSERT_EQ(a.Open(FOPN_WRITE), TRFS_OK);
    ASSERT_EQ(a.Write(0, cs + 100), TRFS_OK);
    ASSERT_EQ(a.Close(), TRFS_OK);
    ASSERT_EQ(p.Create(m, m.Root(), kPlain), TRFS_OK);
    ASSERT_EQ(p.Open(FOPN_WRITE), TRFS_OK);
    ASSERT_EQ(p.Write(0, 5 * cs), TRFS_OK);
    ASSERT_EQ(p.Close(), TRFS_OK);
    ASSERT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
    ASSERT_TRUE(m.dev->save(base));
  }
  // Every write of the sequence, each cut cleanly, torn, or with the unflushed writes
  // before it kept by two draws; the independent reader sees each card state once.
  std::set<size_t> recounted;
  std::map<std::string, u32> finished;
  const u64 writes = kstub::run_powerloss_trace(
      base, SweepOps, PowerLossModes(2), [&](kstub::CrashBlockDevice &dev, const kstub::CrashBlockDevice::Cut &cut) {
        const std::string mode = ModeName(cut);
        SCOPED_TRACE(mode + " after write " + std::to_string(cut.after_write));
        FileMount m(dev);
        kstub_printk_capture_begin();
        ASSERT_EQ(m.Mount(), TRFS_OK);
        const std::string text = kstub_printk_capture_end();
        // A torn journal block is a damaged journal: the mount hands the card to the check,
        // which repairs what a broken-off operation left; the card it leaves must still be
        // whole.
        if (text.find("Start fsck full check") == std::string::npos) {
          const SweepState st = ReadState(m);
          // Cut while written, B shows no byte it had not written (its pre-allocation is given
          // back); closed, its 100 bytes.
          EXPECT_TRUE(st.b == -1 || st.b == 0 || st.b == 100) << "B: " << st.b;
          EXPECT_TRUE(st.p == 5 * cs || st.p == cs + 1) << "p: " << st.p;
          EXPECT_TRUE(st.a == -1 || st.a == cs + 100) << "A: " << st.a;
          if (st.p == cs + 1) {
            EXPECT_EQ(st.b, 100) << "B's close came before p's truncation";
          }
          if (st.a == -1) {
            EXPECT_EQ(st.p, cs + 1) << "p's truncation came before A's removal";
          }
          finished[mode] += st.a == -1;
        }
        EXPECT_EQ(m.RecountNew(image, &recounted), "");
      });
  EXPECT_GE(writes, 10u);
  for (const auto &cut : PowerLossModes(2))
    EXPECT_GT(finished[ModeName(cut)], 0u) << ModeName(cut) << ": some cut comes after the whole sequence";
  unlink(base.c_str());
  unlink(image.c_str());
}

// Growth of a plain file: every run it links must reach the card in a record first, and the
// record must carry the grown size.
// - a closed file: the record is the growth's own;
// - a file still open, written and synced: the sync folded its size into the pending record,
//   which the growth's record matches (same first cluster, same size) before it is grown.
// After a cut at any write the replay leaves the file at its old size or its new one, its
// chain as long as its size, no cluster lost; after the call returned (the last cut) the
// growth stays.
TEST_F(SUITE(FileOps), PowerLossDuringAnExpansionWhoseRecordMatchesThePendingOne) {
  struct Case {
    const char *name;
    bool open_synced;
  };
  for (const Case c : {Case{"closed file", false}, Case{"open, written and synced", true}}) {
    SCOPED_TRACE(c.name);
    SysCard card;
    const std::string base = card.path + ".base", image = card.path + ".img";
    u32 cs = 0;
    const u32 grown = 5 + 10;
    {
      FileMount m(card.path);
      ASSERT_EQ(m.Mount(), TRFS_OK);
      cs = 1u << m.vol->cluster_bits;
      ASSERT_GT(m.vol->seg[SEG_USR].fc, grown) << "the user segment holds the growth";
      Fh p;
      ASSERT_EQ(p.Create(m, m.Root(), kPlain), TRFS_OK);
      if (!c.open_synced) {
        ASSERT_EQ(p.Open(FOPN_WRITE), TRFS_OK);
        ASSERT_EQ(p.Write(0, 5 * cs), TRFS_OK);
        ASSERT_EQ(p.Close(), TRFS_OK);
      }
      ASSERT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
      ASSERT_TRUE(m.dev->save(base));
    }
    auto expand = [&](kstub::CrashBlockDevice &dev) {
      FileMount m(dev);
      if (m.Mount() != TRFS_OK) return;
      Fh p;
      if (p.Lookup(m, m.Root(), kPlain) != TRFS_OK) return;
      if (c.open_synced &&
          (p.Open(FOPN_WRITE) != TRFS_OK || p.Write(0, 5 * cs) != TRFS_OK || trfs2_core_sync_vol(&m.sb) != TRFS_OK))
        return;
      (void)trfs2_core_expand_file(p.node(), grown * cs);
      dev.cut_now();  // power fails right after the call: no close, no unmount
    };
    std::set<size_t> recounted;
    std::map<std::string, std::pair<u64, s64>> last;  // per mode: the last cut and the size it left
    const u64 writes = kstub::run_powerloss_trace(
        base, expand, PowerLossModes(1), [&](kstub::CrashBlockDevice &dev, const kstub::CrashBlockDevice::Cut &cut) {
          const std::string mode = ModeName(cut);
          SCOPED_TRACE(mode + " after write " + std::to_string(cut.after_write));
          FileMount m(dev);
          ASSERT_EQ(m.Mount(), TRFS_OK);
          Fh p;
          ASSERT_EQ(p.Lookup(m, m.Root(), kPlain), TRFS_OK);
          const s64 size = p.fid.size;
          EXPECT_TRUE(size == 0 || size == 5 * cs || size == s64{grown} * cs) << "p: " << size;
          if (size > 0) {
            EXPECT_EQ(s64{cluster_count_num_clus(&m.sb, p.fid.fc)}, (size + cs - 1) / cs) << "the chain holds the size";
          }
          auto &l = last[mode];
          if (cut.after_write >= l.first) l = {cut.after_write, size};
          EXPECT_EQ(m.RecountNew(image, &recounted), "");
        });
    EXPECT_GE(writes, 4u);
    u32 at_end = 0;
    for (const auto &[mode, l] : last) {
      if (l.first != writes) continue;
      at_end++;
      EXPECT_EQ(l.second, s64{grown} * cs) << mode << ": the growth stays after the call";
    }
    EXPECT_GT(at_end, 0u) << "some cut comes after the call";
    unlink(base.c_str());
    unlink(image.c_str());
  }
}

}  // namespace
}  // namespace TRFS_NS

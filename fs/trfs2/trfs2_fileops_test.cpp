// File operations through the core's entry points as the glue calls them: lookup, create in
// recording and plain folders, open, status, remove with remove-on-close, close with the cut
// of an unused pre-allocation and the read-back check, truncate, expand, the urgent close,
// and power cuts at every write of create, remove, close-with-cut and truncate.
#include "kstub/printk.h"
#include "trfs2_test_syscard.h"

namespace TRFS_NS {
namespace {

struct FileMount : SysMount {
  using SysMount::SysMount;
  ~FileMount() { (void)trfs2_core_umount_vol(&sb); }
  int Mount() {
    EXPECT_EQ(sb_set_blocksize(&sb, 512), 512);
    int slot = -1;
    int rc = trfs2_mount_1_vol(&sb, &slot);
    if (rc != TRFS_OK) return rc;
    EXPECT_EQ(sb_set_blocksize(&sb, 4096), 4096);
    rc = trfs2_core_mount_2_vol(&sb, slot);
    if (rc != TRFS_OK) return rc;
    u8 info[16];
    return trfs2_core_get_vol_info(&sb, info);  // builds the bitmap, as the glue's statfs does
  }
  void Channels(u32 mask) {
    vol->num_cam_enabled = 0;
    for (u32 ch = 0; ch < CH_FLAGS; ch++) {
      vol->cam_flag[ch] = (mask >> ch) & 1;
      vol->num_cam_enabled += vol->cam_flag[ch];
    }
    ASSERT_EQ(seg_set_pre_alloc_size(vol.get()), TRFS_OK);
  }
  seg_desc *Normal() { return &vol->seg[SEG_FIRST_REC]; }
  u32 Epf() const { return vol->rec[0].ents_per_file; }
  // The folder inode of a directory cluster, as the glue keeps it.
  inode *Folder(u32 clu) {
    for (auto &d : dirs)
      if (d.fid.fc == clu && d.vfs_inode.i_sb == &sb) return &d.vfs_inode;
    for (auto &d : dirs) {
      if (d.vfs_inode.i_sb != nullptr) continue;
      d.fid = {};
      d.fid.type = FID_DIR;
      d.fid.fc = clu;
      d.vfs_inode.i_sb = &sb;
      return &d.vfs_inode;
    }
    return nullptr;
  }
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
  trfs_inode_pair dirs[4]{};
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
  EXPECT_EQ(m.Recount(card.path + ".img"), "");
  unlink((card.path + ".img").c_str());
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

}  // namespace
}  // namespace TRFS_NS

// Folder queries and folder handles on cards of the independent builder, compared with its
// recount and journal reader; and the per-folder file lists: their two orders, whole-name keys,
// the count the camcorder limit reads, and their life over remounts.
#include "kstub/printk.h"
#include "kstub/sched.h"

#include <thread>
#include <tuple>

#include "trfs2_test_syscard.h"

namespace TRFS_NS {
namespace {

// A card mounted through both steps as the glue does it, with the root's identity as the
// glue's root inode holds it.
struct FolderMount : CoreMount {
  using CoreMount::CoreMount;
  trfs_inode_pair root{};
  int Mount() {
    const int rc = CoreMount::Mount();
    root.fid = {};
    root.fid.type = FID_DIR;
    root.fid.dir = FIRST_CLUSTER;
    root.fid.entry = -1;
    root.fid.fc = FIRST_CLUSTER;
    root.fid.seg = vol->fld[0].seg;
    root.vfs_inode.i_sb = &sb;
    return rc;
  }
  seg_desc *Normal() { return &vol->seg[SEG_FIRST_REC]; }
  std::string Recount(const std::string &image) {
    EXPECT_TRUE(dev->save(image));
    return RunTool("recount --image " + image + " --variant " + std::to_string(kVariant));
  }
};

std::array<u32, 4> SegInfo(const u8 *info) {
  return {le32_load(info), le32_load(info + 4), le32_load(info + 8), le32_load(info + 12)};
}

class SUITE(Folder) : public ::testing::Test {};

// "/normal" holds three recordings placed by the builder: what the segment query reports as
// used is what the independent recount finds in the folder's files; "/" reports the root's
// segment with no share.
TEST_F(SUITE(Folder), SegmentInformationMatchesTheRecount) {
  SysCard card("--rec-files 3");
  FolderMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  const auto recount = ParseLines(m.Recount(card.path + ".img"));
  unlink((card.path + ".img").c_str());
  const u32 used = static_cast<u32>(std::stoul(recount.at("used_NORMAL")));
  EXPECT_EQ(used, 3 * 64u);
  u8 info[16];
  const u32 total = card.Get("seg3_last") - card.Get("seg3_first") + 1;
  // The folder table's path, or the glue's last path component, in any case.
  for (const char *name : {"/normal", "/NORMAL", "normal"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(trfs2_get_seg_info(&m.sb, name, info), TRFS_OK);
    EXPECT_EQ(SegInfo(info), (std::array<u32, 4>{total, used, total - used, 60}));
  }
  ASSERT_EQ(trfs2_get_seg_info(&m.sb, "/", info), TRFS_OK);
  const seg_desc &usr = m.vol->seg[SEG_USR];
  EXPECT_EQ(SegInfo(info), (std::array<u32, 4>{usr.num_clus, usr.num_clus - usr.fc, usr.fc, 0}));
  u32 range[2];
  ASSERT_EQ(trfs2_get_seg_range(&m.sb, "/event", range), TRFS_OK);
  const seg_desc &ev = m.vol->seg[SEG_FIRST_REC + 1];
  EXPECT_EQ(range[0], clu_to_block(m.vol.get(), ev.first_clu));
  EXPECT_EQ(range[1] + 1, clu_to_block(m.vol.get(), ev.last_clu + 1));
}

// Every query by name refuses the same way: no mount slot, a name too long to convert, an
// unknown folder (the latch when set), a root or plain folder where a recording folder is
// needed.
TEST_F(SUITE(Folder), QueriesRefuseUnknownAndUnfitFolders) {
  SysCard card;
  FolderMount m(card.path);
  u8 info[16];
  u32 sizes[6];
  EXPECT_EQ(trfs2_get_seg_info(&m.sb, "/normal", info), TRFS_E_NOT_MOUNTED);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  const std::string long_name = "/" + std::string(57, 'n');
  struct Case {
    const char *what;
    int rc;
    int (*call)(FolderMount &, const char *);
    std::string name;
  };
  auto seg = [](FolderMount &fm, const char *n) {
    u8 b[16];
    return trfs2_get_seg_info(&fm.sb, n, b);
  };
  auto files = [](FolderMount &fm, const char *n) {
    u32 b[6];
    return trfs2_get_file_info(&fm.sb, n, b);
  };
  auto lock = [](FolderMount &fm, const char *n) { return trfs2_set_dir_lock(&fm.sb, n, 1); };
  const std::vector<Case> cases = {
      {"unknown", TRFS_E_INVAL, seg, "/nosuch"},
      {"57 units", TRFS_E_NAME, seg, long_name},
      {"a path below a folder", TRFS_E_NAME, seg, "/normal/x"},
      {"sizes of the root", TRFS_E_INVAL, files, "/"},
      {"sizes of a plain folder", TRFS_E_INVAL, files, "/myfolder"},
      {"lock of the root", TRFS_E_INVAL, lock, "/"},
      {"lock of a plain folder", TRFS_E_INVAL, lock, "/myfolder"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(m, c.name.c_str()), c.rc);
  }
  ASSERT_EQ(trfs2_get_file_info(&m.sb, "/normal", sizes), TRFS_OK);
  EXPECT_EQ(sizes[0], (64u << m.vol->cluster_bits) >> 20);
  m.vol->vol_error = 1;
  EXPECT_EQ(trfs2_get_seg_info(&m.sb, "/nosuch", info), TRFS_E_IO);
  EXPECT_EQ(trfs2_get_seg_info(&m.sb, "/normal", info), TRFS_E_IO);
  m.vol->vol_error = 0;
}

// Only values of exactly 1 count as recording; FRONT 0 is refused before anything changes.
TEST_F(SUITE(Folder), ChannelStatusCountsOnlyOnesAndPrintsTheChannels) {
  SysCard card("--slot-clus 64,32,32,32,32");
  FolderMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  const u32 refused[5] = {0, 1, 1, 1, 1};
  EXPECT_EQ(trfs2_set_cam_status(&m.sb, refused), TRFS_E_INVAL);
  EXPECT_EQ(m.vol->num_cam_enabled, 1u);
  EXPECT_EQ(m.vol->cam_flag[CH_BACK], 0);
  const u32 flags[5] = {1, 1, 2, 0, 0};
  kstub_printk_capture_begin();
  EXPECT_EQ(trfs2_set_cam_status(&m.sb, flags), TRFS_OK);
  const std::string out = kstub_printk_capture_end();
  EXPECT_NE(out.find(std::string(" ") + TRFS_PICK("trfs_core_set_cam_status", "trfs2_core_set_cam_status") +
                     " : num_cam_enabled = 2 (FRONT BACK   )"),
            std::string::npos)
      << out;
  EXPECT_EQ(m.vol->num_cam_enabled, 2u);
  EXPECT_EQ(m.vol->cam_flag[CH_LEFT], 2);
  // The event of the group reserves FRONT and BACK only: LEFT's 2 does not record.
  const rec_desc *g = &m.vol->rec[0];
  EXPECT_EQ(g[0].event_clus, g[CH_FRONT].file_clus + g[CH_BACK].file_clus);
}

// The folder lock reaches the journal block at once and comes back at the next mount.
TEST_F(SUITE(Folder), FolderLockSurvivesARemount) {
  SysCard card;
  const std::string image = card.path + ".img";
  {
    FolderMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    ASSERT_EQ(trfs2_set_dir_lock(&m.sb, "/event", 1), TRFS_OK);
    EXPECT_EQ(m.vol->seg[SEG_FIRST_REC + 1].dir_locked, 1);
    ASSERT_TRUE(m.dev->save(image));
    auto j = ParseLines(RunTool("journal --image " + image + " --variant " + std::to_string(kVariant)));
    EXPECT_EQ(std::stoul(j.at("w5")), 1u << (SEG_FIRST_REC + 1));
    // Power is lost here: nothing else reaches the card.
  }
  FolderMount again(image);
  ASSERT_EQ(again.Mount(), TRFS_OK);
  EXPECT_EQ(again.vol->seg[SEG_FIRST_REC + 1].dir_locked, 1);
  EXPECT_EQ(again.vol->seg[SEG_FIRST_REC].dir_locked, 0);
  ASSERT_EQ(trfs2_set_dir_lock(&again.sb, "/event", 0), TRFS_OK);
  unlink(image.c_str());
}

// Handles on folders: the root opens, a recording folder's own "." does not (its entry lies in
// the recording segment), a file is no folder, the table holds 32 handles, and closing checks
// what it closes.
TEST_F(SUITE(Folder), FolderHandlesOfTheUserSegment) {
  SysCard card;
  FolderMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  struct file f[FOPN_ENTRIES + 1];
  for (u32 k = 0; k < FOPN_ENTRIES; k++) {
    f[k].f_inode = &m.root.vfs_inode;
    ASSERT_EQ(trfs2_open_dir(&m.root.vfs_inode, &f[k]), TRFS_OK) << k;
  }
  EXPECT_EQ(m.root.fid.open_count, FOPN_ENTRIES);
  f[FOPN_ENTRIES].f_inode = &m.root.vfs_inode;
  EXPECT_EQ(trfs2_open_dir(&m.root.vfs_inode, &f[FOPN_ENTRIES]), TRFS_E_MFILE);
  for (u32 k = 0; k < FOPN_ENTRIES; k++) ASSERT_EQ(trfs2_close_dir(&f[k]), TRFS_OK) << k;
  EXPECT_EQ(m.root.fid.open_count, 0);
  EXPECT_EQ(m.vol->num_fopn, 0u);
  struct file closed{};
  closed.f_inode = &m.root.vfs_inode;
  EXPECT_EQ(trfs2_close_dir(&closed), TRFS_E_NOT_FILE);

  trfs_inode_pair dot{};
  dot.fid = m.root.fid;
  dot.fid.dir = m.Normal()->dir_clu;
  dot.fid.entry = 0;
  dot.fid.seg = m.Normal();
  dot.vfs_inode.i_sb = &m.sb;
  struct file g{};
  g.f_inode = &dot.vfs_inode;
  EXPECT_EQ(trfs2_open_dir(&dot.vfs_inode, &g), TRFS_E_NAME);
  dot.fid.type = FID_FILE;
  EXPECT_EQ(trfs2_open_dir(&dot.vfs_inode, &g), TRFS_E_NOT_FILE);
  m.vol->vol_error = 1;
  EXPECT_EQ(trfs2_open_dir(&m.root.vfs_inode, &g), TRFS_E_IO);
  EXPECT_EQ(m.vol->num_fopn, 0u);
  m.vol->vol_error = 0;
  EXPECT_EQ(trfs2_create_dir(&m.sb, "/new", &g), TRFS_E_NOT_SUPPORTED);
  EXPECT_EQ(trfs2_remove_dir(&m.sb, "/normal"), TRFS_E_NOT_SUPPORTED);
}

// Three names in one deleted-file list come out one per call, the last removed first; a plain
// folder is no recording folder.
TEST_F(SUITE(Folder), DeletedFilesReportedLastFirst) {
  SysCard card;
  FolderMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  fdel_list *l = fdel_alloc(m.Normal());
  ASSERT_NE(l, nullptr);
  for (const char *n : {"first.mp4", "second.mp4", "third.mp4"}) ASSERT_TRUE(fdel_add(l, 100, 1, n));
  trfs_inode_pair normal{};
  normal.fid.type = FID_DIR;
  normal.fid.fc = m.Normal()->dir_clu;
  normal.vfs_inode.i_sb = &m.sb;
  char name[DEL_FILE_NAME_BYTES];
  trfs_del_file_rec rec{9, 9, name};
  const std::vector<std::tuple<u32, u8, std::string>> want = {
      {1, 1, "third.mp4"}, {1, 1, "second.mp4"}, {1, 0, "first.mp4"}, {0, 0, ""}};
  for (const auto &[has, more, text] : want) {
    name[0] = '\0';
    ASSERT_EQ(trfs2_get_del_file_list(&normal.vfs_inode, &rec), TRFS_OK);
    EXPECT_EQ(rec.has_entry, has);
    EXPECT_EQ(rec.more, more);
    EXPECT_EQ(std::string(name), text);
  }
  EXPECT_EQ(fdel_find(m.Normal()), nullptr) << "the emptied list is free again";
  EXPECT_EQ(trfs2_get_del_file_list(&m.root.vfs_inode, &rec), TRFS_E_NOT_FOUND);
}

// The camcorder folder at its configured number of files loses its oldest file to each new
// one; the glue learns the removed name from the deleted-file query and drops it from the
// folder's list. Without a configured number nothing is removed.
TEST_F(SUITE(Folder), CamcorderLimitKeepsTheNewestFiles) {
  for (u8 limit : {3, 0}) {
    SCOPED_TRACE(static_cast<int>(limit));
    SysCard card("--camcorder --files-in-camcorder " + std::to_string(limit));
    FolderMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    u8 info[16];
    ASSERT_EQ(trfs2_core_get_vol_info(&m.sb, info), TRFS_OK);
    ASSERT_EQ(files_in_camcorder, limit);
    ASSERT_EQ(trfs2_filelist_init(), 0);
    ASSERT_EQ(trfs2_filelist_scan(&m.root.vfs_inode), 0);
    trfs_inode_pair cam{};
    cam.vfs_inode.i_sb = &m.sb;
    ASSERT_EQ(trfs2_lookup_file(&m.root.vfs_inode, "camcorder", &cam.fid), TRFS_OK);
    std::vector<std::string> names;
    for (u32 k = 1; k <= 4; k++) {
      char name[64];
      std::snprintf(name, sizeof name, "2024_0101_%06u_A_F_C.mp4", k);
      names.push_back(name);
      trfs_inode_pair file{};
      file.vfs_inode.i_sb = &m.sb;
      ASSERT_EQ(trfs2_create_file(&cam.vfs_inode, name, 0, &file.fid), TRFS_OK) << name;
      // What the glue does after a creation: the names the core removed leave the list, the
      // new file joins it.
      char removed[DEL_FILE_NAME_BYTES];
      trfs_del_file_rec rec{0, 0, removed};
      do {
        ASSERT_EQ(trfs2_get_del_file_list(&cam.vfs_inode, &rec), TRFS_OK);
        if (rec.has_entry) {
          EXPECT_EQ(trfs2_filelist_delete("camcorder", removed), 0) << removed;
        }
      } while (rec.more);
      ASSERT_EQ(trfs2_filelist_insert(&file.vfs_inode, "camcorder", name), 0);
    }
    const u32 kept = limit ? limit : 4;
    EXPECT_EQ(trfs2_filelist_get_size(REC_TYPE_CAMCORDER), static_cast<int>(limit ? kept : 0));
    for (u32 k = 0; k < 4; k++) {
      trfs_inode_pair file{};
      file.vfs_inode.i_sb = &m.sb;
      EXPECT_EQ(trfs2_lookup_file(&cam.vfs_inode, names[k].c_str(), &file.fid),
                k < 4 - kept ? TRFS_E_NOT_FOUND : TRFS_OK)
          << names[k];
    }
    EXPECT_EQ(trfs2_filelist_shutdown(), 0);
    files_in_camcorder = 0;
    EXPECT_EQ(m.Recount(card.path + ".img").find("problem="), std::string::npos);
    unlink((card.path + ".img").c_str());
  }
}

// ---- per-folder file lists -------------------------------------------------------------------

// Mounted, lists initialised and scanned (the camcorder limit configured); shut down after.
class SUITE(FileList) : public ::testing::Test {
 protected:
  SysCard card{"--errlog ERRLOG.TXT"};
  FolderMount m{card.path};
  void SetUp() override {
    ASSERT_EQ(m.Mount(), TRFS_OK);
    files_in_camcorder = 3;
    ASSERT_EQ(trfs2_filelist_init(), 0);
    ASSERT_EQ(trfs2_filelist_scan(&m.root.vfs_inode), 0);
  }
  void TearDown() override {
    EXPECT_EQ(trfs2_filelist_shutdown(), 0);
    EXPECT_EQ(filelist_nodes_alive(), 0u);
    files_in_camcorder = 0;
  }
  static std::vector<std::string> Names(u32 list, bool by_time = false) {
    auto view = std::make_unique<filelist_view>();
    filelist_peek(list, by_time, view.get());
    std::vector<std::string> out;
    for (u32 k = 0; k < std::min(view->count, 16u); k++) out.push_back(view->names[k]);
    return out;
  }
};

using NameList = std::vector<std::string>;

TEST_F(SUITE(FileList), NameOrderAndTimeOrder) {
  // "/normal": name order only; an equal name goes behind the one already there.
  ASSERT_EQ(filelist_insert_path("normal", "b.mp4", 5, 1), 0);
  ASSERT_EQ(filelist_insert_path("normal", "a.mp4", 9, 2), 0);
  ASSERT_EQ(filelist_insert_path("normal", "c.mp4", 1, 3), 0);
  ASSERT_EQ(filelist_insert_path("normal", "b.mp4", 2, 4), 0);
  ASSERT_EQ(filelist_insert_path("normal", "a0.mp4", 2, 4), 0);
  EXPECT_EQ(Names(1), (NameList{"/normal/a.mp4", "/normal/a0.mp4", "/normal/b.mp4", "/normal/b.mp4",
                             "/normal/c.mp4"}));
  EXPECT_EQ(Names(1, true), NameList{});
  // "/camcorder" keeps creation order too; the same second goes behind.
  ASSERT_EQ(filelist_insert_path("camcorder", "y", 0x5C210003, 0), 0);
  ASSERT_EQ(filelist_insert_path("camcorder", "x", 0x5C210005, 0), 0);
  ASSERT_EQ(filelist_insert_path("camcorder", "z", 0x5C210005, 0), 0);
  ASSERT_EQ(filelist_insert_path("camcorder", "w", 0x5C200005, 0), 0);
  EXPECT_EQ(Names(5), (NameList{"/camcorder/w", "/camcorder/x", "/camcorder/y", "/camcorder/z"}));
  EXPECT_EQ(Names(5, true), (NameList{"/camcorder/w", "/camcorder/y", "/camcorder/x", "/camcorder/z"}));
  // Deleting from the middle keeps both orders whole; the root has its own list.
  ASSERT_EQ(trfs2_filelist_delete("camcorder", "x"), 0);
  EXPECT_EQ(Names(5, true), (NameList{"/camcorder/w", "/camcorder/y", "/camcorder/z"}));
  ASSERT_EQ(filelist_insert_path("camcorder", "v", 0x5C210004, 0), 0);
  EXPECT_EQ(Names(5, true), (NameList{"/camcorder/w", "/camcorder/y", "/camcorder/v", "/camcorder/z"}));
  ASSERT_EQ(filelist_insert_path("/", "top.txt", 0, 0), 0);
  EXPECT_EQ(Names(0), (NameList{"/top.txt"}));
  // A folder no list names (nor one that merely begins like one) is refused.
  EXPECT_EQ(filelist_insert_path("normalx", "a", 0, 0), -1);
  EXPECT_EQ(filelist_insert_path("system", "a", 0, 0), -1);
  EXPECT_EQ(Names(1).size(), 5u);
}

// Two long names that agree in their first 200 bytes stay two files.
TEST_F(SUITE(FileList), LongNamesAreWholeKeys) {
  const std::string stem(200, 'n');
  const std::string a = stem + "_first.mp4", b = stem + "_second.mp4";
  ASSERT_EQ(filelist_insert_path("myfolder", a.c_str(), 1, 0), 0);
  ASSERT_EQ(filelist_insert_path("myfolder", b.c_str(), 2, 0), 0);
  EXPECT_EQ(trfs2_filelist_get_size(6), 2);
  ASSERT_EQ(trfs2_filelist_delete("myfolder", b.c_str()), 0);
  EXPECT_EQ(Names(6), (NameList{"/myfolder/" + a}));
  kstub_printk_capture_begin();
  EXPECT_EQ(trfs2_filelist_delete("myfolder", b.c_str()), -1);
  EXPECT_EQ(trfs2_filelist_delete("normal", "none.mp4"), -1);
  const std::string out = kstub_printk_capture_end();
  EXPECT_NE(out.find("<Err> find_list_and_delete_file : find_node_to_delete() failed for /normal/none.mp4"),
            std::string::npos)
      << out;
  ASSERT_EQ(trfs2_filelist_delete("myfolder", a.c_str()), 0);
  EXPECT_EQ(trfs2_filelist_get_size(6), 0);
}

// The count by recording type that file creation compares with the camcorder limit.
TEST_F(SUITE(FileList), CountsByRecordingType) {
  for (const char *n : {"c1", "c2", "c3"}) ASSERT_EQ(filelist_insert_path("camcorder", n, 0, 0), 0);
  ASSERT_EQ(filelist_insert_path("normal", "n1", 0, 0), 0);
  ASSERT_EQ(filelist_insert_path("/", "r1", 0, 0), 0);
  const std::vector<std::pair<int, int>> sizes = {{0, 1}, {5, 3}, {1, 0}, {3, 0}, {6, 0}, {7, 0}, {-1, 0}};
  for (auto [id, count] : sizes) EXPECT_EQ(trfs2_filelist_get_size(id), count) << id;
}

// Before a scan, and with no camcorder limit configured, the lists do nothing and count 0;
// a remount without shutdown and every shutdown leave no node behind.
TEST_F(SUITE(FileList), LifeOverRemounts) {
  for (int mount = 0; mount < 3; mount++) {
    SCOPED_TRACE(mount);
    ASSERT_EQ(trfs2_filelist_init(), 0);
    EXPECT_EQ(filelist_nodes_alive(), 0u);
    EXPECT_EQ(filelist_insert_path("camcorder", "early", 0, 0), 0);
    EXPECT_EQ(trfs2_filelist_get_size(5), 0);
    ASSERT_EQ(trfs2_filelist_scan(&m.root.vfs_inode), 0);
    for (const char *n : {"a", "b"}) ASSERT_EQ(filelist_insert_path("camcorder", n, 0, 0), 0);
    EXPECT_EQ(trfs2_filelist_get_size(5), 2);
    if (mount == 1) {
      ASSERT_EQ(trfs2_filelist_shutdown(), 0);
      EXPECT_EQ(filelist_nodes_alive(), 0u);
      EXPECT_EQ(trfs2_filelist_get_size(5), 0);
      EXPECT_EQ(trfs2_filelist_delete("camcorder", "a"), 0);
    }
  }
  files_in_camcorder = 0;
  ASSERT_EQ(trfs2_filelist_init(), 0);
  ASSERT_EQ(trfs2_filelist_scan(&m.root.vfs_inode), 0);
  EXPECT_EQ(filelist_insert_path("camcorder", "a", 0, 0), 0);
  EXPECT_EQ(trfs2_filelist_get_size(5), 0);
  EXPECT_EQ(filelist_nodes_alive(), 0u);
}

// The queries without a caller: a pattern over folders and names, served in pieces with the
// more-flag, from the start again on restart, in creation order by time; a new pattern
// collects again; the drive letter is checked.
TEST_F(SUITE(FileList), QueriesByPattern) {
  ASSERT_EQ(filelist_insert_path("camcorder", "b_F_C.mp4", 3, 0), 0);
  ASSERT_EQ(filelist_insert_path("camcorder", "a_F_C.mp4", 5, 0), 0);
  ASSERT_EQ(filelist_insert_path("camcorder", "c_R_C.mp4", 4, 0), 0);
  ASSERT_EQ(filelist_insert_path("normal", "a_F_N.mp4", 1, 0), 0);
  char buf[2 * FILELIST_SLOT_BYTES];
  filelist_req req{2, 0, 0, buf};
  auto slot = [&](u32 k) { return std::string(buf + k * FILELIST_SLOT_BYTES); };
  char pattern[] = "d:/camcorder/*_C.mp4";
  ASSERT_EQ(trfs2_filelist_get(pattern, &req, 1), 0);
  EXPECT_EQ(pattern[0], 'D');
  ASSERT_EQ(req.count, 2u);
  EXPECT_EQ(slot(0), "/camcorder/a_F_C.mp4");
  EXPECT_EQ(slot(1), "/camcorder/b_F_C.mp4");
  EXPECT_EQ(req.more, 1u);
  ASSERT_EQ(trfs2_filelist_get(pattern, &req, 0), 0);
  ASSERT_EQ(req.count, 1u);
  EXPECT_EQ(slot(0), "/camcorder/c_R_C.mp4");
  EXPECT_EQ(req.more, 0u);
  ASSERT_EQ(trfs2_filelist_get_by_time(pattern, &req, 1), 0);
  ASSERT_EQ(req.count, 2u);
  EXPECT_EQ(slot(0), "/camcorder/b_F_C.mp4");
  EXPECT_EQ(slot(1), "/camcorder/c_R_C.mp4");
  char every[] = "C:/*/a_*";
  ASSERT_EQ(trfs2_filelist_get(every, &req, 1), 0);
  ASSERT_EQ(req.count, 2u);
  EXPECT_EQ(slot(0), "/normal/a_F_N.mp4");
  EXPECT_EQ(slot(1), "/camcorder/a_F_C.mp4");
  EXPECT_EQ(trfs2_filelist_exist("D:/normal/a_F_N.mp4"), 1);
  EXPECT_EQ(trfs2_filelist_exist("D:/camcorder/*"), 0);
  kstub_printk_capture_begin();
  EXPECT_EQ(trfs2_filelist_exist("E:/normal/a_F_N.mp4"), 0);
  char wrong[] = "E:/normal/*";
  EXPECT_EQ(trfs2_filelist_get(wrong, &req, 1), -1);
  EXPECT_NE(kstub_printk_capture_end().find("trfs2_filelist_exist : the file path should start with a valid drive path."),
            std::string::npos);
  ASSERT_EQ(trfs2_filelist_get_auto_removed('c', &req), 0);
  EXPECT_EQ(req.count, 0u);
  EXPECT_EQ(trfs2_filelist_get_auto_removed('x', &req), -1);
}

// A killed task waiting for the lists gets -1 and the message, which reaches the card's log
// only through the core mutex (the lists run outside it); the lists stay as they were.
TEST_F(SUITE(FileList), InterruptedWaitLeavesTheListsAlone) {
  ASSERT_EQ(filelist_insert_path("event", "e1", 0, 0), 0);
  os_mutex_lock(&filelist_mutex);
  os_mutex_lock(&fs_mutex);
  std::string out;
  std::thread killed([&] {
    kstub_send_fatal_signal(kstub_current());
    kstub_printk_capture_begin();
    EXPECT_EQ(filelist_insert_path("event", "e2", 0, 0), -1);
    EXPECT_EQ(trfs2_filelist_delete("event", "e1"), -1);
    out = kstub_printk_capture_end();
    kstub_clear_fatal_signal(kstub_current());
  });
  killed.join();
  os_mutex_unlock(&fs_mutex);
  os_mutex_unlock(&filelist_mutex);
  EXPECT_NE(out.find(std::string("<Err> ") + TRFS_STR(trfs2_filelist_insert) + " : mutex_lock_killable() failed."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<Err> find_list_and_delete_file : mutex_lock_killable() failed."), std::string::npos);
  EXPECT_NE(out.find(TRFS_STR(trfs2_print_error) " : mutex_lock_killable() failed."), std::string::npos);
  EXPECT_EQ(Names(2), (NameList{"/event/e1"}));
  EXPECT_EQ(trfs2_filelist_get_size(1), 1);
}

}  // namespace
}  // namespace TRFS_NS

// The volume check against a corpus of damaged cards: the independent builder makes a card,
// the independent corruptor fills it with recordings and plain files and damages it in one
// way; the check in mode 1 must report the damage and leave every byte of the card as it
// was, the check in mode 2 must repair it, a second check must find nothing, the builder's
// own recount must agree with the FAT, and no other file's bytes may change.
#include <cctype>
#include <set>

#include "kstub/printk.h"
#include "kstub/slab.h"
#include "kstub/time.h"
#include "trfs2_test_syscard.h"

namespace TRFS_NS {
namespace {

const std::string kCorruptor = [] {
  const std::string tool = TRFS_IMAGE_TOOL;
  return "/usr/bin/python3 " + tool.substr(0, tool.rfind('/')) + "/trfs_corrupt.py";
}();

::testing::AssertionResult InOrder(const std::string &text, const std::vector<std::string> &lines) {
  size_t at = 0;
  for (const auto &l : lines) {
    const size_t p = text.find(l, at);
    if (p == std::string::npos)
      return ::testing::AssertionFailure() << "missing or out of order: " << l << "\n" << text;
    at = p + l.size();
  }
  return ::testing::AssertionSuccess();
}

std::string Corrupt(const std::string &args) {
  return Run(kCorruptor + " " + args + " --variant " + std::to_string(kVariant));
}

// A populated card of the builder, made once per set of build options.
std::string BaseCard(const std::string &opts) {
  static std::map<std::string, std::unique_ptr<Card>> cards;
  auto &c = cards[opts];
  if (!c) {
    c = std::make_unique<Card>("--sysfiles --files-per-folder 16 " + opts);
    Corrupt("populate --image " + c->path);
  }
  return c->path;
}

// A copy of a card that the test removes.
struct TempImage {
  std::string path;
  explicit TempImage(const std::string &from) {
    char name[] = "/tmp/trfs_fsckXXXXXX";
    close(mkstemp(name));
    path = name;
    if (!from.empty()) Run("cp --sparse=always " + from + " " + path);
  }
  ~TempImage() { unlink(path.c_str()); }
};

// The card mounted as the second mount step leaves it before its check.
struct CheckMount : SysMount {
  using SysMount::SysMount;
  int Ready() {
    u32 flag = 0;
    const int rc = MountJournal(&flag);
    if (rc != TRFS_OK && rc != TRFS_E_PENDING_CHECK) return rc;
    vol->log_ready = 1;
    return TRFS_OK;
  }
  // The check's result and what it printed.
  std::pair<int, std::string> Check(int mode) {
    kstub_printk_capture_begin();
    const int rc = fs_check(&sb, mode);
    return {rc, kstub_printk_capture_end()};
  }
};

std::map<std::string, std::string> Manifest(const std::string &image) {
  return ParseLines(Corrupt("manifest --image " + image));
}
// The base card's manifest, made once per card.
const std::map<std::string, std::string> &BaseManifest(const std::string &image) {
  static std::map<std::string, std::map<std::string, std::string>> made;
  auto &m = made[image];
  if (m.empty()) m = Manifest(image);
  return m;
}

struct CorpusCase {
  const char *name;
  const char *build;  // extra build options
  int check_rc;       // mode 1
  std::vector<std::string> check_lines;
  int repair_rc;  // mode 2
  std::vector<std::string> repair_lines;
};

const std::string kLeft = "[fsck] Filesystem errors left uncorrected";
const std::string kLost = "[fsck] Lost clusters: clu ";
const std::string kFreed = "[fsck] Corrected (clusters freed)";
const std::string kCount = "[fsck] Wrong free cluster count: segment ";
const std::string kCountSet = "[fsck] Corrected (free cluster count set)";

const std::vector<CorpusCase> kCorpus = {
    {"cam_mismatch", "", 20, {"[fsck] Cam type mismatch", kLeft}, 0, {"[fsck] 5 Corrected (dir entry modified)"}},
    {"cross_link", "", 20, {"[fsck] Cross-linked on clu "}, 0,
     {"[fsck] Cross-linked on clu ", "[fsck] 3 Corrected (FAT chain truncated)", "[fsck] File too small",
      "[fsck] Corrected (file size modified)", kLost, kFreed}},
    {"cross_link_first", "", 20, {"[fsck] Cross-linked on clu "}, 0,
     {"[fsck] Corrected (file size modified)", kLost, kFreed}},
    {"dir_entry_checksum_only", "", 0, {}, 0, {}},
    {"dot_wrong_name", "", 20, {"[fsck] Invalid dir entry: (/normal/, 0)", "[fsck] Wrong file name"}, 0,
     {"[fsck] 2 Corrected (Dot/dot-dot entry modified)"}},
    {"dotdot_wrong_cluster", "", 20, {"[fsck] Invalid dir entry: (/normal/, 1)", "[fsck] Wrong first cluster no."},
     0, {"[fsck] 2 Corrected (Dot/dot-dot entry modified)"}},
    {"empty_file_with_cluster", "", 20, {"[fsck] Not an empty file"}, 0,
     {"[fsck] Corrected (file truncated)", kLost, kFreed}},
    {"file_too_small", "", 20, {"[fsck] File too small"}, 0, {"[fsck] Corrected (file size modified)"}},
    {"foreign_in_rec_folder", "", 20, {"[fsck] Invalid file: (/normal/, readme.txt)",
                                       "[fsck] Located in the wrong directory"},
     0, {"[fsck] 2 Corrected (file moved to /)"}},
    {"foreign_in_system", "", 20, {"[fsck] Located in the wrong directory"}, 0,
     {"[fsck] 2 Corrected (file moved to /)"}},
    {"foreign_sys_pattern_outside", "", 20, {"[fsck] Located in the wrong segment"}, 0,
     {"[fsck] Corrected (file relocated)"}},
    {"gap_not_deleted", "", 20, {"[fsck] Wrong entry type"}, 0, {"[fsck] 3 Corrected (dir entry modified)"}},
    {"invalid_pointer", "", 20, {"[fsck] Pointing to invalid clu "}, 0,
     {"[fsck] 3 Corrected (FAT chain truncated)", "[fsck] Corrected (file size modified)", kLost, kFreed}},
    {"known_folder_in_user_folder", "", 20, {"[fsck] Cross-linked on clu ", "[fsck] User-created directory not allowed"},
     0, {"[fsck] 1 Corrected (file moved to /)", "[fsck] 3 Corrected (directory removed)"}},
    {"known_folder_twice", "", 20, {"[fsck] Invalid dir: (/, NORMAL2)", "[fsck] Cross-linked on clu "}, 0,
     {"[fsck] Invalid dir: (/, NORMAL2)", "[fsck] Cross-linked on clu ", "[fsck] 3 Corrected (dir entry deleted)"}},
    {"known_folder_twice_first", "", 20, {"[fsck] Invalid dir: (/, NORMAL2)", "[fsck] Cross-linked on clu "}, 0,
     {"[fsck] Invalid dir: (/, NORMAL2)", "[fsck] 3 Corrected (dir entry deleted)"}},
    {"label_mismatch", "--label DASHCAM", 20, {"[fsck] Wrong volume label entry"}, 0,
     {"[fsck] 2 Corrected (volume label modified)"}},
    {"label_under_no_name", "", 20, {"[fsck] Wrong volume label entry"}, 0,
     {"[fsck] 4 Corrected (dir entry deleted)"}},
    {"locked_in_ring", "", 20, {"[fsck] Locked file"}, 0, {"[fsck] Corrected (file unlocked)"}},
    {"lost_chain_user", "", 20, {kLost}, 0, {kLost, kFreed}},
    {"lost_cluster", "", 20, {kLost}, 0, {kLost, kFreed}},
    {"lost_runs", "", 20, {kLost, kLost}, 0, {kLost, kFreed, kLost, kFreed}},
    {"missing_known_folder", "", 20, {kLeft}, 20, {"[fsck] Fatal error", "[fsck] Cannot be corrected"}},
    {"missing_root_label", "--label DASHCAM", 0, {}, 0, {}},
    {"nested_user_folders", "", 20, {"[fsck] Invalid dir: (/photos/)", "[fsck] Invalid dir: (/photos/summer 2024/)"},
     0, {"[fsck] 1 Corrected (file moved to /)", "[fsck] 3 Corrected (directory removed)",
         "[fsck] 3 Corrected (directory removed)"}},
    {"no_last_ext_mark", "", 20, {"[fsck] No last ext entry mark"}, 0,
     {"[fsck] 3 Corrected (dir entry deleted)", kLost, kFreed}},
    {"orphan_ext_at_end", "", 20, {"[fsck] Not an entry unused or deleted"}, 0,
     {"[fsck] 4 Corrected (dir entry modified)"}},
    {"own_file_wrong_segment", "", 20, {"[fsck] Located in the wrong segment"}, 0,
     {"[fsck] 7 Corrected (file removed)"}},
    {"rec_chain_broken", "", 20, {"[fsck] Pointing to invalid clu 0"}, 0,
     {"[fsck] 3 Corrected (FAT chain truncated)", "[fsck] Corrected (file size modified)", kLost, kFreed}},
    {"rec_chain_in_other_segment", "", 20, {"[fsck] Located in the wrong segment"}, 0,
     {"[fsck] 7 Corrected (file removed)"}},
    {"rec_chain_too_long", "", 20, {"[fsck] FAT chain too long"}, 0,
     {"[fsck] 3 Corrected (FAT chain truncated)", kLost, kFreed}},
    {"root_folder_twice", "", 20, {"[fsck] Invalid dir: (/, LOOP)", "[fsck] Cross-linked on clu 2"}, 0,
     {"[fsck] 3 Corrected (dir entry deleted)"}},
    {"same_name_twice", "", 20, {"[fsck] Invalid file: (/, Notes Number 1.TXT)", "[fsck] Same name as another file"},
     0, {"[fsck] Same name as another file", "[fsck] 10 Corrected (file removed)"}},
    {"second_label", "--label DASHCAM", 20, {"[fsck] Wrong volume label entry"}, 0,
     {"[fsck] 4 Corrected (dir entry deleted)"}},
    {"stored_free_counts", "", 20, {kCount + "1, stored ", kCount + "2, stored ", kLeft}, 0,
     {kCount + "1, stored ", kCountSet, kCount + "2, stored ", kCountSet}},
    {"system_file_too_long", "", 20, {"[fsck] FAT chain too long"}, 0,
     {"[fsck] 2 Corrected (FAT chain truncated)", kLost, kFreed}},
    {"tail_garbage", "", 20, {"[fsck] Not an entry unused or deleted"}, 0,
     {"[fsck] 4 Corrected (dir entry modified)"}},
    {"unallowed_folder", "", 20, {"[fsck] Located in the unallowed directory",
                                  "[fsck] User-created directory not allowed"},
     0, {"[fsck] 5 Corrected (file removed)", "[fsck] 3 Corrected (directory removed)"}},
    {"unlocked_in_lock_area", "", 20, {"[fsck] Not a locked file"}, 0, {"[fsck] Corrected (file locked)"}},
    {"user_created_folder", "", 20, {"[fsck] Located in the unallowed directory",
                                     "[fsck] User-created directory not allowed"},
     0, {"[fsck] 1 Corrected (file moved to /)", "[fsck] 1 Corrected (file moved to /)",
         "[fsck] 3 Corrected (directory removed)"}},
    {"user_folder_bad_chain", "", 20, {"[fsck] Pointing to invalid clu 0"}, 0,
     {"[fsck] 3 Corrected (directory removed)"}},
    {"user_folder_chain_in_circle", "", 20, {"[fsck] Cross-linked on clu "}, 0,
     {"[fsck] 3 Corrected (directory removed)"}},
    {"usr_chain_too_long", "", 20, {"[fsck] FAT chain too long"}, 0,
     {"[fsck] 2 Corrected (FAT chain truncated)", kLost, kFreed}},
    {"wrong_ext_checksum", "", 20, {"[fsck] Wrong ext checksum"}, 0,
     {"[fsck] 3 Corrected (dir entry deleted)", kLost, kFreed}},
    {"wrong_ext_sequence", "", 20, {"[fsck] Wrong ext sequence number"}, 0,
     {"[fsck] 3 Corrected (dir entry deleted)", kLost, kFreed}},
    {"wrong_suffix", "", 20, {"[fsck] Wrong file name suffix"}, 0,
     {"[fsck] 6 Corrected (file removed)"}},
    {"wrong_home_entry", "", 20, {"[fsck] Invalid file: (/event/, 20240523_100006_06_F_E.mp4)", "[fsck] Wrong home entry"},
     0, {"[fsck] Wrong home entry", "[fsck] 6 Corrected (dir entry modified)"}},
};

class SUITE(FsckCorpus) : public ::testing::TestWithParam<CorpusCase> {
 protected:
  void SetUp() override { trfs2_fsck_silent = 0; }
  void TearDown() override { trfs2_fsck_silent = 1; }
};

TEST_P(SUITE(FsckCorpus), ReportsRepairsAndConverges) {
  const CorpusCase &c = GetParam();
  const std::string base = BaseCard(c.build);
  TempImage damaged(base);
  std::set<std::string> affected;
  std::istringstream lines(Corrupt("corrupt --image " + damaged.path + " --case " + c.name));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("affected=", 0) == 0) affected.insert(line.substr(9));

  // Mode 1: every error reported, nothing written.
  {
    CheckMount m(damaged.path);
    ASSERT_EQ(m.Ready(), TRFS_OK);
    const size_t writes = m.dev->writes().size();
    const auto [rc, text] = m.Check(FSCK_MODE_CHECK);
    EXPECT_EQ(rc, c.check_rc) << text;
    EXPECT_TRUE(InOrder(text, c.check_lines));
    EXPECT_EQ(text.find("Corrected"), std::string::npos) << text;
    EXPECT_EQ(m.dev->writes().size(), writes);
    // Nothing waits in the caches either: the card stays exactly as it was.
    EXPECT_FALSE(m.vol->fat_cache.dirty || m.vol->dir_cache.dirty);
    EXPECT_EQ(trfs2_fsck_info[0], TRFS_FSCK_DONE_STATE);
    EXPECT_EQ(trfs2_fsck_info[2], trfs2_fsck_info[3]);
  }

  // Mode 2: repaired with the "Corrected" lines.
  TempImage repaired("");
  {
    CheckMount m(damaged.path);
    ASSERT_EQ(m.Ready(), TRFS_OK);
    const auto [rc, text] = m.Check(FSCK_MODE_REPAIR);
    EXPECT_EQ(rc, c.repair_rc) << text;
    EXPECT_TRUE(InOrder(text, c.repair_lines));
    EXPECT_EQ(trfs2_fsck_info[2], trfs2_fsck_info[3]);
    ASSERT_TRUE(m.dev->save(repaired.path));
  }
  if (c.repair_rc != TRFS_OK) return;

  // A second check finds nothing; the builder's recount agrees with the FAT.
  {
    CheckMount m(repaired.path);
    ASSERT_EQ(m.Ready(), TRFS_OK);
    const auto [rc, text] = m.Check(FSCK_MODE_CHECK);
    EXPECT_EQ(rc, TRFS_OK) << text;
    EXPECT_EQ(text.find("Invalid"), std::string::npos) << text;
    EXPECT_EQ(text.find("Lost"), std::string::npos) << text;
  }
  RunTool("recount --image " + repaired.path + " --variant " + std::to_string(kVariant));

  // No other file changed.
  const auto &was = BaseManifest(base);
  const auto now = Manifest(repaired.path);
  for (const auto &[path, md5] : was) {
    // The journal holds the last repair record.
    if (path == "dirs" || path == "files" || path == "/system/$vxc_log.fl$" || affected.count(path)) continue;
    auto it = now.find(path);
    ASSERT_NE(it, now.end()) << path << " is gone";
    EXPECT_EQ(it->second, md5) << path;
  }
}

// The whole corpus on v2; v1 shares every walk, so a sample of it shows the v1 layout.
std::vector<CorpusCase> VariantCorpus() {
  if (kVariant == 2) return kCorpus;
  std::vector<CorpusCase> out;
  for (const auto &c : kCorpus)
    for (const char *n : {"cross_link", "lost_runs", "user_created_folder", "wrong_ext_sequence", "label_mismatch"})
      if (std::string(c.name) == n) out.push_back(c);
  return out;
}

INSTANTIATE(Corpus, SUITE(FsckCorpus), ::testing::ValuesIn(VariantCorpus()),
            [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace TRFS_NS

namespace TRFS_NS {
namespace {

// ---- the check's frame: memory, stop switch, mode 0, progress, partial and firmware checks ----

class SUITE(FsckFrame) : public ::testing::Test {
 protected:
  void SetUp() override { trfs2_fsck_silent = 0; }
  void TearDown() override {
    trfs2_fsck_silent = 1;
    trfs2_fsck_enable = 1;
    kstub_fail_alloc_after(-1);
  }
  // A copy of the populated card with one damage (none for "").
  std::unique_ptr<TempImage> Damaged(const std::string &name, const std::string &build = "") {
    auto img = std::make_unique<TempImage>(BaseCard(build));
    if (!name.empty()) Corrupt("corrupt --image " + img->path + " --case " + name);
    return img;
  }
};

// Out of memory for the bitmap or the root's list node: 21, its line, nothing written, and a
// progress record that a reader sees as finished.
TEST_F(SUITE(FsckFrame), OutOfMemoryAnswers21AndWritesNothing) {
  auto img = Damaged("lost_cluster");
  const struct {
    long after;
    const char *line;
  } rows[] = {{0, "[fsck] chk_bitmap malloc failed"}, {1, "[fsck] chk_dir_list malloc failed"}};
  for (const auto &row : rows) {
    CheckMount m(img->path);
    ASSERT_EQ(m.Ready(), TRFS_OK);
    const size_t writes = m.dev->writes().size();
    trfs2_fsck_info[0] = 0;
    kstub_fail_alloc_after(row.after);
    const auto [rc, text] = m.Check(FSCK_MODE_REPAIR);
    kstub_fail_alloc_after(-1);
    EXPECT_EQ(rc, TRFS_E_NOMEM) << row.line;
    EXPECT_TRUE(InOrder(text, {std::string(" <Err> ") + row.line}));
    EXPECT_EQ(m.dev->writes().size(), writes);
    EXPECT_EQ(m.vol->fsck.chk_bitmap, nullptr);
    EXPECT_EQ(trfs2_fsck_info[0], TRFS_FSCK_DONE_STATE);
    EXPECT_EQ(trfs2_fsck_info[2], trfs2_fsck_info[3]);
  }
}

// The bitmap of the largest card (1 TiB of 64 KiB clusters: 2 MiB) is one allocation that
// does not ask for contiguous memory.
TEST_F(SUITE(FsckFrame), LargestBitmapIsTakenPageByPage) {
  const u32 clusters = (1u << 24) + 2;
  void *p = os_valloc((clusters + 5) >> 3);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xA5, (clusters + 5) >> 3);
  os_vfree(p);
}

TEST_F(SUITE(FsckFrame), ModeZeroStopsAtTheFirstLostCluster) {
  auto img = Damaged("lost_runs");
  CheckMount m(img->path);
  ASSERT_EQ(m.Ready(), TRFS_OK);
  const size_t writes = m.dev->writes().size();
  const auto [rc, text] = m.Check(FSCK_MODE_STOP);
  EXPECT_EQ(rc, TRFS_E_CHECK);
  EXPECT_TRUE(InOrder(text, {"[fsck] Lost cluster: clu ", "[fsck] Filesystem errors left uncorrected"}));
  EXPECT_EQ(text.find("Lost clusters:"), std::string::npos) << text;
  EXPECT_EQ(m.dev->writes().size(), writes);
}

// Writing "0" to the fsck entry stops the walks at the next entry: 20, and the progress
// record ends in a finished state.
TEST_F(SUITE(FsckFrame), StopSwitchEndsTheCheckWith20) {
  auto img = Damaged("");
  CheckMount m(img->path);
  ASSERT_EQ(m.Ready(), TRFS_OK);
  trfs2_fsck_enable = 0;
  const auto [rc, text] = m.Check(FSCK_MODE_REPAIR);
  EXPECT_EQ(rc, TRFS_E_CHECK);
  EXPECT_TRUE(InOrder(text, {"[fsck] FSCK aborted by user"}));
  EXPECT_EQ(m.vol->fsck.chk_bitmap, nullptr);
  EXPECT_EQ(trfs2_fsck_info[0], TRFS_FSCK_DONE_STATE);
  EXPECT_EQ(trfs2_fsck_info[2], trfs2_fsck_info[3]);
}

// A clean card: nothing reported, the adopted bitmap is the clusters the files hold (the
// builder's recount agrees), and both phases counted the same files.
TEST_F(SUITE(FsckFrame), CleanCardAdoptsItsBitmap) {
  auto img = Damaged("");
  CheckMount m(img->path);
  ASSERT_EQ(m.Ready(), TRFS_OK);
  const auto [rc, text] = m.Check(FSCK_MODE_REPAIR);
  EXPECT_EQ(rc, TRFS_OK) << text;
  EXPECT_EQ(text.find("Invalid"), std::string::npos) << text;
  EXPECT_TRUE(InOrder(text, {"Total # of directories = 5", "Total # of files       = 35"}));
  EXPECT_EQ(trfs2_fsck_info[2], 35u);
  EXPECT_EQ(trfs2_fsck_info[3], 35u);
  ASSERT_TRUE(m.vol->bitmap_built);
  TempImage bitmap("");
  {
    FILE *f = fopen(bitmap.path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(m.vol->bitmap, 1, (m.vol->num_clusters + 5) >> 3, f);
    fclose(f);
  }
  TempImage saved("");
  ASSERT_TRUE(m.dev->save(saved.path));
  RunTool("recount --image " + saved.path + " --variant " + std::to_string(kVariant) + " --bitmap " + bitmap.path);
}

// The partial check: 19 for what it does not repair (a file another system put into the
// system folder, a second entry of a known folder), 0 otherwise; the firmware-image flag comes back by value, also for a file
// that is otherwise in order; the firmware-image check then removes that file.
TEST_F(SUITE(FsckFrame), PartialCheckAndFirmwareImage) {
  const struct {
    const char *damage;
    int rc;
    u8 found;
  } rows[] = {{"", TRFS_OK, 0},
              {"foreign_in_system", FSCK_E_PARTIAL, 0},
              {"known_folder_twice", FSCK_E_PARTIAL, 0},
              {"firmware_in_root", TRFS_OK, 1}};
  for (const auto &row : rows) {
    auto img = Damaged(row.damage);
    CheckMount m(img->path);
    ASSERT_EQ(m.Ready(), TRFS_OK);
    kstub_printk_capture_begin();
    const fsck_partial_result r = fs_check_partial(&m.sb, FSCK_MODE_REPAIR);
    const std::string text = kstub_printk_capture_end();
    EXPECT_EQ(r.rc, row.rc) << row.damage << "\n" << text;
    EXPECT_EQ(r.fw_found, row.found) << row.damage;
    EXPECT_TRUE(InOrder(text, {"[fsck] Checking the directory structure"}));
    if (!row.found) continue;
    u8 found = 0;
    EXPECT_EQ(fs_check_fwi_file(&m.sb, FIRST_CLUSTER, &found), TRFS_OK);
    EXPECT_EQ(found, 1);
    TempImage saved("");
    ASSERT_TRUE(m.dev->save(saved.path));
    EXPECT_EQ(Manifest(saved.path).count("/cam_fw.bin"), 0u);
    RunTool("recount --image " + saved.path + " --variant " + std::to_string(kVariant));
  }
}

// The ring marks of a recording folder whose creation times step back after eight files:
// the oldest file in entry order is the ninth, the newest the eighth.
TEST_F(SUITE(FsckFrame), RingMarksFollowTheCreationTimes) {
  for (const char *damage : {"", "ring_step_back"}) {
    auto img = Damaged(damage);
    CheckMount m(img->path);
    ASSERT_EQ(m.Ready(), TRFS_OK);
    m.vol->seg_rebuild = 1;
    const auto [rc, text] = m.Check(FSCK_MODE_REPAIR);
    EXPECT_EQ(rc, TRFS_OK) << text;
    const seg_desc &s = m.vol->seg[SEG_FIRST_REC];
    const fsck_ring_mark *row = m.vol->fsck_ring_marks[SEG_FIRST_REC];
    // File k's short entry is entry first_ent + 3k + 2.
    auto entry = [&](s32 k) { return static_cast<s32>(s.first_ent) + 3 * k + 2; };
    const bool steps = damage[0] != '\0';
    EXPECT_EQ(+row[RING_MARK_OE].entry, entry(steps ? 8 : 0)) << damage;
    EXPECT_EQ(+row[RING_MARK_LE].entry, entry(steps ? 7 : 11)) << damage;
    EXPECT_EQ(+row[RING_MARK_OEN].entry, entry(steps ? 8 : 0)) << damage;
    EXPECT_EQ(+row[RING_MARK_LEN].entry, entry(steps ? 7 : 11)) << damage;
    EXPECT_EQ(+row[RING_MARK_OEN].last_clu, +row[RING_MARK_OEN].first_clu + 3);
    EXPECT_EQ(+row[RING_MARK_OEN].wrapped, 0);
  }
}

// ---- the mount runs the real checks ---------------------------------------------------------

// A card whose journal block is damaged and which holds a lost cluster: the mount runs the
// partial check and the full check (with the ring rebuild) in repair mode and mounts; the
// card is clean afterwards.
TEST_F(SUITE(FsckFrame), MountRunsTheChecksThroughItsSeam) {
  auto img = std::make_unique<TempImage>(BaseCard("--journal-damaged"));
  Corrupt("corrupt --image " + img->path + " --case lost_chain_user");
  SysMount m(img->path);
  EXPECT_EQ(sb_set_blocksize(&m.sb, 512), 512);
  int slot = -1;
  ASSERT_EQ(trfs2_mount_1_vol(&m.sb, &slot), TRFS_OK);
  EXPECT_EQ(sb_set_blocksize(&m.sb, 4096), 4096);
  kstub_printk_capture_begin();
  const int rc = trfs2_core_mount_2_vol(&m.sb, slot);
  const std::string text = kstub_printk_capture_end();
  ASSERT_EQ(rc, TRFS_OK) << text;
  EXPECT_TRUE(InOrder(text, {"Start fsck partial check", "[fsck] Checking the directory structure",
                             "Start fsck full check", "[fsck] <1> Checking the directory structure", kLost,
                             kFreed, "Done (fsck_flag = 0)"}));
  EXPECT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
  TempImage saved("");
  ASSERT_TRUE(m.dev->save(saved.path));
  RunTool("recount --image " + saved.path + " --variant " + std::to_string(kVariant));
}

// The card's FAT and directory segment as the core reads them, with the access and write
// stamps of every entry left out (a replayed repair does not stamp what it touches again).
std::string CheckedMetadata(SysMount &m) {
  EXPECT_EQ(fs_sync(&m.sb), TRFS_OK);
  trfs2_volume *vol = m.vol.get();
  const seg_desc &dir = vol->seg[SEG_DIR];
  const u32 dir_first = clu_to_block(vol, dir.first_clu), dir_blocks = dir.num_clus << vol->clu_blk_bits;
  const size_t fat_bytes = size_t{vol->fat_sectors} << SECTOR_BITS, dir_bytes = size_t{dir_blocks} << SECTOR_BITS;
  std::string out(fat_bytes + dir_bytes, '\0');
  u8 *at = reinterpret_cast<u8 *>(out.data());
  EXPECT_EQ(multi_sector_read(&m.sb, vol->fat1_sector, at, vol->fat_sectors), TRFS_OK);
  u8 *d = at + fat_bytes;
  EXPECT_EQ(multi_sector_read(&m.sb, dir_first, d, dir_blocks), TRFS_OK);
  for (size_t off = 0; off < dir_bytes; off += 32) {
    std::fill_n(&d[off + 18], 2, 0), std::fill_n(&d[off + 22], 4, 0);
    // The check rewrites both dot entries when one is wrong: a cut between the two leaves
    // the sound one with its first stamp (and the check byte that covers it).
    if (d[off] == '.') std::fill_n(&d[off + 12], 6, 0);
  }
  return out;
}

// Every file the card holds, as "folder|name|size|data hash" lines in order, folders as
// "folder/"; the bytes are those of the files the user segment holds (the ones a check moves
// between folders). A moved file's name loses its "BK" stamp and counter: a check that
// finishes a broken-off one counts its moves from 0 again.
std::string FilesAndData(SysMount &m) {
  trfs2_volume *vol = m.vol.get();
  struct Slot {
    u32 dir, index;
    trfs_dentry e;
    bool named;  // extension entries before it
  };
  std::vector<std::string> out;
  std::vector<std::pair<u32, std::string>> folders = {{FIRST_CLUSTER, "/"}};
  std::vector<u8> data(size_t{1} << vol->cluster_bits);
  for (size_t f = 0; f < folders.size() && f < 64; f++) {
    const u32 dir = folders[f].first;
    const std::string path = folders[f].second;
    std::vector<Slot> slots;
    bool ext = false;
    dir_walk(&m.sb, dir, 0, [&](trfs_dentry *e, u32 i) {
      const u8 type = dentry_get_type(e);
      if (type == ENTRY_UNUSED) return false;
      if ((type == ENTRY_FILE || type == ENTRY_DIR) && e->name[0] != '.') slots.push_back({dir, i, *e, ext});
      ext = type == ENTRY_EXT;
      return true;
    });
    for (const Slot &s : slots) {
      char name[3 * TRFS_MAX_NAME + 1];
      if (s.named) {
        u16 uni[TRFS_MAX_NAME + 1] = {0};
        ext_entry_get_uni_name(&m.sb, s.dir, s.index, uni);
        nls_convert_uni_name_to_cstr_name(name, uni, __wstrlen(uni) + 1);
      } else {
        nls_convert_dos_name_to_cstr_name(name, s.e.name, s.e.check & 0x18);
      }
      std::string n = name;
      if (n.size() > 19 && n.compare(0, 2, "BK") == 0 && n[18] == '_' &&
          std::all_of(n.begin() + 2, n.begin() + 18, ::isdigit))
        n = n.substr(19);
      if (dentry_get_type(&s.e) == ENTRY_DIR) {
        folders.emplace_back(dentry_get_clu0(&s.e), path + n + "/");
        out.push_back(path + n + "/");
        continue;
      }
      const u32 size = le32_load(s.e.size);
      size_t h = 0;
      u32 c = dentry_get_clu0(&s.e);
      // The journal's block holds whichever record came last.
      const bool bytes = n != "$VXC_LOG.FL$" && fsck_is_clu_in_usr_seg(&m.sb, c);
      for (u32 left = bytes ? size : 0; left > 0 && check_clu_range(vol, c, 1);) {
        if (multi_sector_read(&m.sb, clu_to_block(vol, c), data.data(), 1u << vol->clu_blk_bits) != TRFS_OK) break;
        const u32 n_bytes = std::min<u32>(left, static_cast<u32>(data.size()));
        h = h * 1000003u ^ std::hash<std::string_view>{}(std::string_view(reinterpret_cast<char *>(data.data()), n_bytes));
        left -= n_bytes;
        c = fat_read(&m.sb, c);
      }
      out.push_back(path + "|" + n + "|" + std::to_string(size) + "|" + std::to_string(h));
    }
  }
  std::sort(out.begin(), out.end());
  std::string text;
  for (const auto &l : out) text += l + "\n";
  return text;
}

// Power lost at every write of a full repair (dot entries, a stray label and a gap rewritten,
// entries deleted, a cross-linked chain cut, a locked file unlocked, lost runs freed, two
// folders another system made, one inside the other, taken apart and the inner one's file
// moved into the root; the file walks' removals, moves and relocations have their own sweep): the next
// mount and a normal check give the card the uninterrupted repair gives, but for the names
// of the files a broken-off repair had not moved yet, and no file loses a byte.
TEST_F(SUITE(FsckFrame), PowerLossDuringARepairConvergesAtTheNextCheck) {
  if (kVariant == 1) GTEST_SKIP() << "the v2 build sweeps the same code";
  kstub_set_clock(1700000000);  // moved files' names and stamps do not move
  auto img = Damaged("lost_runs");
  for (const char *damage : {"gap_not_deleted", "dot_wrong_name", "label_under_no_name",
                             "no_last_ext_mark", "cross_link", "locked_in_ring", "nested_user_folders"})
    Corrupt("corrupt --image " + img->path + " --case " + damage);
  auto repair = [](kstub::CrashBlockDevice &dev) {
    CheckMount m(dev);
    if (m.Ready() != TRFS_OK) return;
    kstub_printk_capture_begin();
    (void)fs_check(&m.sb, FSCK_MODE_REPAIR);
    (void)kstub_printk_capture_end();
  };
  // What the next mount and a normal check leave: the metadata, and the files with their
  // bytes where the metadata is not the uninterrupted repair's (a file's bytes move only with
  // its clusters or its entry).
  struct Result {
    std::string metadata, files;
    size_t fat_bytes = 0;
  };
  auto next_check = [](kstub::CrashBlockDevice &dev, const Result *want) {
    CoreMount m(dev);
    kstub_printk_capture_begin();
    const int mounted = m.Mount();
    const int rc = mounted == TRFS_OK ? fs_check(&m.sb, FSCK_MODE_REPAIR) : mounted;
    const std::string text = kstub_printk_capture_end();
    EXPECT_EQ(rc, TRFS_OK) << text;
    Result r{CheckedMetadata(m), "", size_t{m.vol->fat_sectors} << SECTOR_BITS};
    if (want == nullptr || r.metadata != want->metadata) r.files = FilesAndData(m);
    return r;
  };
  Result want;
  {
    kstub::CrashBlockDevice dev(img->path);
    repair(dev);
    want = next_check(dev, nullptr);
  }
  // The file of the inner folder reached the root with its bytes.
  EXPECT_NE(want.files.find("/|beach.jpg|"), std::string::npos) << want.files;
  EXPECT_EQ(want.files.find("photos"), std::string::npos) << want.files;
  u32 renamed = 0;
  const u64 total = kstub::run_powerloss_trace(
      img->path, repair, PowerLossModes(1),
      [&](kstub::CrashBlockDevice &dev, const kstub::CrashBlockDevice::Cut &cut) {
        SCOPED_TRACE(ModeName(cut) + ", cut after write " + std::to_string(cut.after_write));
        const Result got = next_check(dev, &want);
        if (got.metadata == want.metadata) return;
        // Only the names of the files moved after the cut may differ: every cluster is where
        // the uninterrupted repair leaves it, and every file holds its bytes.
        renamed++;
        EXPECT_TRUE(got.metadata.compare(0, want.fat_bytes, want.metadata, 0, want.fat_bytes) == 0)
            << "the FAT converges";
        EXPECT_EQ(got.files, want.files) << "no file is lost";
      });
  kstub_release_clock();
  EXPECT_GE(total, 20u) << renamed << " cut points gave other names";
}

// Cards the check's fuzz target found, played as the target plays them: its input's first
// 4096 bytes replace the start of the root's directory, the next 4096 that of the first
// recording folder, the rest is XORed into the FAT's first block. The check finds damage, the
// repair ends well, and a second check then finds nothing.
TEST_F(SUITE(FsckFrame), FuzzFoundCardsRepairToClean) {
  if (kVariant == 1) GTEST_SKIP() << "the inputs are laid out for the v2 card";
  const std::string tool = TRFS_IMAGE_TOOL;
  const std::string seeds = tool.substr(0, tool.rfind("/tests/")) + "/fuzz/trfs_fsck/seeds/";
  for (const char *name : {"repair_not_clean"}) {
    SCOPED_TRACE(name);
    std::ifstream in(seeds + name, std::ios::binary);
    const std::vector<u8> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(input.empty());
    ASSERT_LE(input.size(), 3u * 4096);
    std::vector<u8> blocks(3 * 4096, 0);
    std::copy(input.begin(), input.end(), blocks.begin());
    Card card("--sysfiles --mbr --p2-mib 16");
    CheckMount m(card.path);
    const u64 spc = (u64{1} << card.Get("cluster_bits")) / 512;
    const u64 root = card.Get("data"), normal = card.Get("data") + (card.Get("seg3_dir") - 2) * spc;
    ASSERT_EQ(m.dev->write(root, blocks.data(), 8), 0);
    ASSERT_EQ(m.dev->write(normal, blocks.data() + 4096, 8), 0);
    std::vector<u8> fat(4096);
    ASSERT_EQ(m.dev->read(card.Get("fat1"), fat.data(), 8), 0);
    for (size_t k = 0; k < fat.size(); k++) fat[k] ^= blocks[2 * 4096 + k];
    ASSERT_EQ(m.dev->write(card.Get("fat1"), fat.data(), 8), 0);
    ASSERT_EQ(m.Ready(), TRFS_OK);
    const auto checked = m.Check(FSCK_MODE_CHECK);
    EXPECT_NE(checked.first, TRFS_OK) << checked.second;
    const auto repaired = m.Check(FSCK_MODE_REPAIR);
    ASSERT_EQ(repaired.first, TRFS_OK) << repaired.second;
    ASSERT_EQ(m.vol->vol_error, 0);
    const auto again = m.Check(FSCK_MODE_CHECK);
    EXPECT_EQ(again.first, TRFS_OK) << "repair:\n" << repaired.second << "\nsecond check:\n" << again.second;
  }
}

}  // namespace
}  // namespace TRFS_NS

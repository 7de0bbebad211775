// The check's per-file test and repair actions on cards of the independent image builder:
// the chain checks against their segment (too long, too short, cross-links, invalid links,
// wrong segment), the recording-file tests (suffix, camera, lock area), what each mode writes,
// that a removal frees only the clusters its own walk accepted, the names of files moved into
// the root, relocation into the user segment, and a power-loss sweep over a walk that repairs
// a whole set of broken files: after a cut at any write, the replay and a second walk give the
// card of the uninterrupted walk.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kstub/printk.h"
#include "kstub/time.h"
#include "trfs2_test_syscard.h"

namespace TRFS_NS {
namespace {

constexpr u32 ROOT = 2;

using Raw = std::array<u8, 32>;

Raw MakeEntry(const char *name11, u8 attr, u32 first, u32 size, bool own = true, u8 cam = 0) {
  Raw e{};
  std::memcpy(e.data(), name11, 11);
  e[11] = attr;
  e[12] = own ? DENTRY_MARK : 0;
  e[13] = cam;
  le16_store(&e[20], static_cast<u16>(first >> 16));
  le16_store(&e[26], static_cast<u16>(first));
  le32_store(&e[28], size);
  auto *d = reinterpret_cast<trfs_dentry *>(e.data());
  e[12] = dentry_calc_checksum(d, dentry_get_type(d));
  return e;
}

Raw ReadRaw(SysMount &m, u32 dir, u32 n) {
  Raw e{};
  u32 block;
  const trfs_dentry *p = dir_get_entry(&m.sb, dir, n, &block);
  if (!p) return e;
  std::memcpy(e.data(), p, 32);
  dir_cache_release_blk(&m.sb, block);
  return e;
}

void PutRaw(SysMount &m, u32 dir, u32 n, const Raw &e) {
  u32 block;
  trfs_dentry *p = dir_get_entry(&m.sb, dir, n, &block);
  ASSERT_NE(p, nullptr);
  std::memcpy(p, e.data(), 32);
  dir_cache_mark_dirty_and_release_blk(&m.sb, block);
}

// Links the clusters in order, the last one to the end mark.
void Link(SysMount &m, const std::vector<u32> &clus) {
  for (size_t k = 0; k < clus.size(); k++)
    ASSERT_EQ(fat_write(&m.sb, clus[k], k + 1 < clus.size() ? clus[k + 1] : FAT_EOC), TRFS_OK);
}

std::vector<u32> Clusters(u32 first, u32 count) {
  std::vector<u32> v;
  for (u32 k = 0; k < count; k++) v.push_back(first + k);
  return v;
}

// A mounted card with a running check: the walks' bitmap and their message lines.
struct CheckMount : SysMount {
  std::vector<u8> bits;
  u32 silent;
  explicit CheckMount(const std::string &image) : SysMount(image) { Start(false); }
  // replay: as the mount does before its check, the pending record is replayed (a damaged
  // journal is dropped) and the journal reset.
  explicit CheckMount(kstub::CrashBlockDevice &dev, bool replay = false) : SysMount(dev) { Start(replay); }
  ~CheckMount() {
    vol->fsck.chk_bitmap = nullptr;
    trfs2_fsck_silent = silent;
  }
  void Start(bool replay) {
    silent = trfs2_fsck_silent;
    trfs2_fsck_silent = 0;
    u32 flag;
    if (replay) {
      const int rc = MountAndReplay();
      damaged = rc == TRFS_E_CHECKSUM;
      ok = (rc == TRFS_OK || damaged) && log_reset(&sb, 0) == TRFS_OK;
    } else {
      ok = MountJournal(&flag) == TRFS_OK;
    }
    bits.assign((vol->num_clusters + 5) / 8, 0);
    vol->fsck.chk_bitmap = bits.data();
    Recount();
  }
  // A check starts from the user segment's recount: its free clusters, and the cursor before
  // the first of them.
  void Recount() {
    seg_desc &usr = vol->seg[SEG_USR];
    usr.fc = 0;
    usr.lc = usr.last_clu;
    for (u32 c = usr.first_clu; ok && c <= usr.last_clu; c++) {
      if (fat_read(&sb, c) != FAT_FREE) continue;
      if (usr.fc++ == 0) usr.lc = c - 1;
    }
  }
  void NewCheck() {
    std::fill(bits.begin(), bits.end(), 0);
    Recount();
  }
  bool ok = false;
  bool damaged = false;  // the replay found the journal damaged
};

// Captured console text without the coloured tags in front of the lines.
std::string Lines(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      const size_t end = text.find("\x1b[0m ", i + 1);
      if (end != std::string::npos && text.compare(end - 1, 1, "]") == 0) {
        i = end + 5;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

struct FileResult {
  int rc;
  u32 first, size, last, cam, accepted;
  std::string text;
};

FileResult CheckFile(CheckMount &m, u32 dir, u32 ent, seg_desc *seg, const char *path, const char *name,
                     int mode) {
  const Raw raw = ReadRaw(m, dir, ent);
  const auto *e = reinterpret_cast<const trfs_dentry *>(raw.data());
  FileResult r{};
  r.first = dentry_get_clu0(e);
  r.size = le32_load(e->size);
  u8 cam = dentry_get_cam0(e);
  kstub_printk_capture_begin();
  r.rc = fsck_check_file(&m.sb, seg_find_with_dir(m.vol.get(), dir), seg, dir, ent, e->attr, &r.first,
                         &r.size, &r.last, seg->seg_type == SEG_TYPE_REC ? &cam : nullptr, path, name, mode,
                         &r.accepted);
  r.text = Lines(kstub_printk_capture_end());
  r.cam = cam;
  return r;
}

bool Has(const std::string &text, const std::string &line) { return text.find(line) != std::string::npos; }

class SUITE(FsckFile) : public testing::Test {
 public:
  static SysCard *card;
  static void SetUpTestSuite() {
    kstub_set_clock(1700000000);
    card = new SysCard();
  }
  static void TearDownTestSuite() {
    delete card;
    card = nullptr;
    kstub_release_clock();
  }
  void SetUp() override { Remount(); }
  // A fresh mount of the unchanged card.
  void Remount() {
    m.reset();
    m = std::make_unique<CheckMount>(card->path);
    ASSERT_TRUE(m->ok);
    cb = 1u << m->vol->cluster_bits;
    u = card->Get("usr_lc") + 1;
    rec = card->Get("seg3_first");
    dir3 = card->Get("seg3_dir");
    first3 = card->Get("seg3_first_ent");
    usr = &m->vol->seg[SEG_USR];
    seg3 = &m->vol->seg[SEG_FIRST_REC];
  }
  std::unique_ptr<CheckMount> m;
  u32 cb = 0, u = 0, rec = 0, dir3 = 0, first3 = 0;
  seg_desc *usr = nullptr, *seg3 = nullptr;
};
SysCard *SUITE(FsckFile)::card = nullptr;

// --- chain checks of a file in the user segment ---------------------------------------------------

struct ChainCase {
  const char *name;
  // Chains and the root entry 8 under test (size in clusters x 1000 / 1000 + extra bytes).
  std::function<void(SUITE(FsckFile) &)> setup;
  const char *line;  // the report; null: none
  int mode1, mode2;  // results in check-only and repair mode
  u32 size2_clus;    // the entry's size after the repair, in whole clusters (~0u: as before)
  u32 first2_is_zero;
  u32 first_off = 0;  // entry 8's first cluster is u + first_off
};

TEST_F(SUITE(FsckFile), ChainChecksReportInModeOneAndRepairInModeTwo) {
  // Each case: entry 8 of the root. Before it, entry 9 (checked first) owns u+20 and u+21.
  const std::vector<ChainCase> cases = {
      {"sound", [](auto &t) { Link(*t.m, Clusters(t.u, 2)); }, nullptr, 128, 128, ~0u, 0},
      {"too long", [](auto &t) { Link(*t.m, Clusters(t.u, 3)); }, "[fsck] FAT chain too long\n", 130, 128, ~0u, 0},
      {"too short", [](auto &t) { Link(*t.m, Clusters(t.u, 1)); }, "[fsck] File too small\n", 130, 128, 1, 0},
      {"cross-linked", [](auto &t) { Link(*t.m, {t.u, t.u + 21}); }, "[fsck] Cross-linked on clu ", 130, 128, 1, 0},
      {"first cluster cross-linked", [](auto &) {}, "[fsck] Cross-linked on clu ", 130, 128, 0, 1, 20},
      {"free link", [](auto &t) { ASSERT_EQ(fat_write(&t.m->sb, t.u, FAT_FREE), TRFS_OK); },
       "[fsck] Pointing to invalid clu 0\n", 130, 128, 1, 0},
      {"link outside the volume",
       [](auto &t) {
         // fat_write refuses such a value: put it into the cached FAT block directly.
         u32 b, o;
         fat_entry_pos(t.m->vol.get(), t.u, &b, &o);
         u8 *p = fat_cache_get_blk(&t.m->sb, b);
         le32_store(p + o, t.m->vol->num_clusters + 7);
         fat_cache_mark_dirty_and_release_blk(&t.m->sb, b);
       },
        "[fsck] Pointing to invalid clu ", 130, 128, 1, 0},
      {"wrong segment", [](auto &t) { Link(*t.m, {t.u, t.rec}); }, nullptr, 129, 129, ~0u, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (int mode : {FSCK_MODE_CHECK, FSCK_MODE_REPAIR}) {
      m->NewCheck();  // every case writes all the links and entries it uses
      Link(*m, {u + 20, u + 21});
      PutRaw(*m, ROOT, 9, MakeEntry("OTHER   BIN", 0x20, u + 20, 2 * cb));
      c.setup(*this);
      PutRaw(*m, ROOT, 8, MakeEntry("FILE    BIN", 0x20, u + c.first_off, 2 * cb - 100));
      ASSERT_EQ(fs_sync(&m->sb), TRFS_OK);
      ASSERT_EQ(CheckFile(*m, ROOT, 9, usr, "/", "OTHER.BIN", mode).rc, 128);
      const size_t writes = m->dev->writes().size();
      const Raw before = ReadRaw(*m, ROOT, 8);
      const FileResult r = CheckFile(*m, ROOT, 8, usr, "/", "FILE.BIN", mode);
      if (c.line) {
        EXPECT_TRUE(Has(r.text, "[fsck] Invalid FAT chain: (/, FILE.BIN)\n") || Has(r.text, "Invalid file: (/, FILE.BIN)"))
            << r.text;
        EXPECT_TRUE(Has(r.text, c.line)) << r.text;
      } else {
        EXPECT_EQ(r.text, "");
      }
      if (mode == FSCK_MODE_CHECK) {
        EXPECT_EQ(r.rc, c.mode1);
        EXPECT_EQ(m->dev->writes().size(), writes) << "check-only mode writes nothing";
        EXPECT_EQ(ReadRaw(*m, ROOT, 8), before);
        continue;
      }
      EXPECT_EQ(r.rc, c.mode2);
      EXPECT_EQ(Has(r.text, "Corrected"), c.line != nullptr) << r.text;
      const Raw after = ReadRaw(*m, ROOT, 8);
      const auto *e = reinterpret_cast<const trfs_dentry *>(after.data());
      const u32 want_size = c.size2_clus == ~0u ? 2 * cb - 100 : c.size2_clus * cb;
      EXPECT_EQ(le32_load(e->size), want_size);
      EXPECT_EQ(r.size, want_size);
      EXPECT_EQ(dentry_get_clu0(e) == 0, c.first2_is_zero != 0);
      EXPECT_EQ(dentry_get_checksum(e, ENTRY_FILE), dentry_calc_checksum(e, ENTRY_FILE) & 0x66);
      EXPECT_EQ(r.accepted, (want_size + cb - 1) / cb);
      // The other file's chain is untouched; a second check of both finds nothing.
      EXPECT_EQ(fat_read(&m->sb, u + 20), u + 21);
      EXPECT_EQ(fat_read(&m->sb, u + 21), FAT_EOC);
      m->NewCheck();
      EXPECT_EQ(CheckFile(*m, ROOT, 9, usr, "/", "OTHER.BIN", mode).text, "");
      const FileResult again = CheckFile(*m, ROOT, 8, usr, "/", "FILE.BIN", mode);
      EXPECT_EQ(again.rc, c.mode2);
      EXPECT_EQ(again.text, "") << "a second check finds nothing";
    }
  }
}

TEST_F(SUITE(FsckFile), EmptyFileWithAChainLosesTheChainToTheLostClusterPhase) {
  Link(*m, Clusters(u, 3));
  PutRaw(*m, ROOT, 8, MakeEntry("EMPTY   BIN", 0x20, u, 0));
  FileResult r = CheckFile(*m, ROOT, 8, usr, "/", "EMPTY.BIN", FSCK_MODE_CHECK);
  EXPECT_EQ(r.rc, 130);
  EXPECT_TRUE(Has(r.text, "[fsck] Invalid file: (/, EMPTY.BIN)\n[fsck] Not an empty file\n")) << r.text;
  EXPECT_EQ(r.first, 0u);
  r = CheckFile(*m, ROOT, 8, usr, "/", "EMPTY.BIN", FSCK_MODE_REPAIR);
  EXPECT_EQ(r.rc, 128);
  EXPECT_TRUE(Has(r.text, "[fsck] Corrected (file truncated)\n\n"));
  EXPECT_EQ(dentry_get_clu0(reinterpret_cast<const trfs_dentry *>(ReadRaw(*m, ROOT, 8).data())), 0u);
  EXPECT_EQ(fat_read(&m->sb, u), u + 1) << "the old chain stays for the lost-cluster phase";
  EXPECT_FALSE(chk_bitmap_test(&m->sb, u));
}

TEST_F(SUITE(FsckFile), TruncationIsJournaledInTheSegmentOfItsLastCluster) {
  // A recording file whose chain starts in the user segment and goes on in the ring.
  combined_mode = 0;
  Link(*m, {u, rec, rec + 1, rec + 2});
  PutRaw(*m, dir3, first3 + 2, MakeEntry("R       MP4", 0x20, u, 2 * cb, true, 0));
  FileResult r = CheckFile(*m, dir3, first3 + 2, seg3, "/normal/", "2024_0101_00000001_F.MP4", FSCK_MODE_REPAIR);
  EXPECT_EQ(r.rc, 129);
  EXPECT_TRUE(Has(r.text, "[fsck] 3 Corrected (FAT chain truncated)\n\n")) << r.text;
  EXPECT_EQ(r.last, rec);
  EXPECT_EQ(log_word(m->vol->log.blk, LOG_W_KIND), LOG_FSCK_TRUNC_CLU_CHAIN);
  EXPECT_EQ(log_word(m->vol->log.blk, LOG_W_SEG), seg3->id);
  EXPECT_EQ(log_word(m->vol->log.blk, 165), rec);
  EXPECT_EQ(fat_read(&m->sb, rec), FAT_EOC);
}

// --- recording files ------------------------------------------------------------------------------

TEST_F(SUITE(FsckFile), RecordingFilesAreTestedForSuffixCameraAndLockArea) {
  const u32 last_ent = seg3->last_ent;
  struct Case {
    const char *name;
    u32 ent;
    u8 attr, cam;
    u8 combined;
    const char *line;
    int rc2;       // mode 2
    u8 attr2, cam2;  // entry after mode 2
    s32 tail_off = 0;  // the 8.3 name's numeric tail: the entry plus this, or none
    const char *short11 = "R       MP4";
  };
  constexpr s32 kNoTail = INT32_MIN;
  const std::vector<Case> cases = {
      {"2024_0101_00000001_F.MP4", first3 + 2, 0x20, 0, 0, nullptr, 128, 0x20, 0},
      {"2024_0101_00000001_R.MP4", first3 + 2, 0x20, 1, 0, nullptr, 128, 0x20, 1},
      {"2024_0101_00000001_S.MP4", first3 + 2, 0x20, 4, 0, nullptr, 128, 0x20, 4},
      {"2024_0101_00000001_X.MP4", first3 + 2, 0x20, 0, 0, "[fsck] Wrong file name suffix\n", 130, 0x20, 0},
      {"2024_0101_00000001_X.MP4", first3 + 2, 0x20, 0, 1, nullptr, 128, 0x20, 0},
      {"2024_0101_00000001_R.MP4", first3 + 2, 0x20, 0, 0, "[fsck] Cam type mismatch\n", 128, 0x20, 1},
      {"2024_0101_00000001_R.MP4", first3 + 2, 0x20, 104, 0, "[fsck] Cam type mismatch\n", 128, 0x20, 101},
      {"2024_0101_00000001_F.MP4", last_ent + 3, 0x20, 0, 0, "[fsck] Not a locked file\n", 128, 0x21, 0},
      {"2024_0101_00000001_F.MP4", first3 + 2, 0x21, 0, 0, "[fsck] Locked file\n", 128, 0x20, 0},
      // A ring file's lossy name carries its own entry as tail; an exact 8.3 name none.
      {"2024_0101_00000001_F.MP4", first3 + 2, 0x20, 0, 0, "[fsck] Wrong home entry\n", 128, 0x20, 0, 3},
      {"2024_0101_00000001_F.MP4", first3 + 2, 0x20, 0, 0, "[fsck] Wrong home entry\n", 128, 0x20, 0, kNoTail},
      // A "~" of the name's own 8.3 form would be read as the tail: the repaired name has '_' there.
      {"2~240523_100001_01_F_N.mp4", first3 + 2, 0x20, 0, 0, "[fsck] Wrong home entry\n", 128, 0x20, 0, 3},
      {"AB.MP4", first3 + 2, 0x20, 0, 1, nullptr, 128, 0x20, 0, kNoTail, "AB      MP4"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " entry " + std::to_string(c.ent) + " cam " + std::to_string(c.cam));
    for (int mode : {FSCK_MODE_CHECK, FSCK_MODE_REPAIR}) {
      m->NewCheck();
      combined_mode = c.combined;
      Link(*m, {rec + 30});
      char short11[12];
      std::memcpy(short11, c.short11, 12);
      if (c.tail_off != kNoTail)
        dos_name_attach_numeric_tail(reinterpret_cast<u8 *>(short11), static_cast<u32>(s32(c.ent) + c.tail_off));
      PutRaw(*m, dir3, c.ent, MakeEntry(short11, c.attr, rec + 30, cb, true, c.cam));
      const FileResult r = CheckFile(*m, dir3, c.ent, seg3, "/normal/", c.name, mode);
      combined_mode = 0;
      if (c.line) {
        EXPECT_TRUE(Has(r.text, std::string("[fsck] Invalid file: (/normal/, ") + c.name + ")\n" + c.line)) << r.text;
        EXPECT_EQ(r.rc, mode == FSCK_MODE_CHECK ? 130 : c.rc2);
      } else {
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(r.rc, 128);
      }
      EXPECT_EQ(r.cam, c.cam2 % 100) << "the camera out-value is the expected one";
      EXPECT_EQ(r.last, rec + 30);
      const Raw e = ReadRaw(*m, dir3, c.ent);
      if (mode == FSCK_MODE_REPAIR) {
        EXPECT_EQ(e[11], c.attr2);
        EXPECT_EQ(e[13], c.cam2) << "the odd-second flag stays";
        if (c.tail_off != kNoTail || c.line != nullptr) {
          EXPECT_EQ(dos_name_extract_numeric_tail(e.data()), c.ent) << "the tail names the entry";
        }
        const auto *d = reinterpret_cast<const trfs_dentry *>(e.data());
        EXPECT_EQ(dentry_get_checksum(d, ENTRY_FILE), dentry_calc_checksum(d, ENTRY_FILE) & 0x66);
      } else {
        EXPECT_EQ(e[11], c.attr);
        EXPECT_EQ(e[13], c.cam);
      }
    }
  }
}

// --- removal and freeing --------------------------------------------------------------------------

TEST_F(SUITE(FsckFile), RemovalFreesOnlyWhatItsOwnWalkAccepted) {
  // OTHER owns u..u+2. BAD's chain enters OTHER's at u+1 after its own u+10; LOST's first
  // cluster is OTHER's u; both are removed after their checks.
  Link(*m, Clusters(u, 3));
  ASSERT_EQ(fat_write(&m->sb, u + 10, u + 1), TRFS_OK);
  PutRaw(*m, ROOT, 8, MakeEntry("OTHER   BIN", 0x20, u, 3 * cb));
  PutRaw(*m, ROOT, 9, MakeEntry("BAD     BIN", 0x20, u + 10, 3 * cb));
  PutRaw(*m, ROOT, 10, MakeEntry("LOST    BIN", 0x20, u, cb));
  ASSERT_EQ(fs_sync(&m->sb), TRFS_OK);
  ASSERT_EQ(CheckFile(*m, ROOT, 8, usr, "/", "OTHER.BIN", FSCK_MODE_CHECK).rc, 128);
  FileResult bad = CheckFile(*m, ROOT, 9, usr, "/", "BAD.BIN", FSCK_MODE_CHECK);
  EXPECT_EQ(bad.rc, 130);
  EXPECT_EQ(bad.accepted, 1u);
  FileResult lost = CheckFile(*m, ROOT, 10, usr, "/", "LOST.BIN", FSCK_MODE_CHECK);
  EXPECT_EQ(lost.accepted, 0u);
  const u32 fc = usr->fc;
  // The chains were not truncated (mode 1 found them); a removal all the same frees only the
  // accepted part.
  EXPECT_EQ(fsck_remove(&m->sb, seg_find_with_dir(m->vol.get(), ROOT), ROOT, 9, 0, bad.accepted), TRFS_OK);
  EXPECT_EQ(fsck_remove(&m->sb, seg_find_with_dir(m->vol.get(), ROOT), ROOT, 10, 0, lost.accepted), TRFS_OK);
  EXPECT_EQ(fat_read(&m->sb, u + 10), FAT_FREE);
  EXPECT_EQ(fat_read(&m->sb, u), u + 1);
  EXPECT_EQ(fat_read(&m->sb, u + 1), u + 2);
  EXPECT_EQ(fat_read(&m->sb, u + 2), FAT_EOC);
  EXPECT_TRUE(chk_bitmap_test(&m->sb, u + 1));
  EXPECT_EQ(usr->fc, fc + 1);
  EXPECT_EQ(ReadRaw(*m, ROOT, 9)[0], 0xE5);
  EXPECT_EQ(ReadRaw(*m, ROOT, 10)[0], 0xE5);
  // The record of the file whose first cluster was someone else's names no chain to free.
  EXPECT_EQ(log_word(m->vol->log.blk, LOG_W_KIND), LOG_FSCK_REMOVE);
  EXPECT_EQ(log_word(m->vol->log.blk, 168), FAT_EOC);
}

// File A's chain runs into file B's, which B's walk accepted first (found by a check-only walk,
// so nothing was truncated). A's removal, cut at every write and replayed by the next mount,
// frees at most A's own first cluster: B's chain stays whole.
TEST_F(SUITE(FsckFile), RemovalIntoAnotherFilesChainUnderPowerLoss) {
  const std::string base = card->path + ".into";
  {
    kstub::CrashBlockDevice dev(card->path);
    CheckMount w(dev);
    ASSERT_TRUE(w.ok);
    Link(w, Clusters(u, 3));
    ASSERT_EQ(fat_write(&w.sb, u + 10, u + 1), TRFS_OK);
    PutRaw(w, ROOT, 8, MakeEntry("B       BIN", 0x20, u, 3 * cb));
    PutRaw(w, ROOT, 9, MakeEntry("A       BIN", 0x20, u + 10, 3 * cb));
    ASSERT_EQ(fs_sync(&w.sb), TRFS_OK);
    ASSERT_EQ(log_reset(&w.sb, 0), TRFS_OK);
    ASSERT_TRUE(dev.save(base));
  }
  auto remove_a = [&](kstub::CrashBlockDevice &dev) {
    CheckMount w(dev);
    if (!w.ok) return;
    seg_desc *usr_seg = &w.vol->seg[SEG_USR];
    EXPECT_EQ(CheckFile(w, ROOT, 8, usr_seg, "/", "B.BIN", FSCK_MODE_CHECK).rc, FSCK_OK);
    const FileResult a = CheckFile(w, ROOT, 9, usr_seg, "/", "A.BIN", FSCK_MODE_CHECK);
    EXPECT_EQ(a.accepted, 1u);
    (void)fsck_remove(&w.sb, seg_find_with_dir(w.vol.get(), ROOT), ROOT, 9, 0, a.accepted);
  };
  u32 removed = 0;
  const u64 writes = kstub::run_powerloss_linear(base, remove_a, [&](kstub::CrashBlockDevice &dev, u64 n) {
    SCOPED_TRACE("cut after write " + std::to_string(n));
    CheckMount r(dev, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.vol->vol_error, 0);
    EXPECT_EQ(fat_read(&r.sb, u), u + 1);
    EXPECT_EQ(fat_read(&r.sb, u + 1), u + 2);
    EXPECT_EQ(fat_read(&r.sb, u + 2), FAT_EOC);
    EXPECT_EQ(ReadRaw(r, ROOT, 8)[0], 'B');
    removed += ReadRaw(r, ROOT, 9)[0] == 0xE5;
  });
  EXPECT_GE(writes, 3u);
  EXPECT_GT(removed, 0u) << "some cuts came after the removal";
  unlink(base.c_str());
}

// A recording file in a locked-file slot (outside the ring) removed: the replay of its
// record deletes the same entries instead of refusing an entry outside the ring.
TEST_F(SUITE(FsckFile), RemovalOfALockedSlotFileReplays) {
  const u32 ent = seg3->last_ent + 3;
  // The removal, with power cut right after its record when cut_at is given; the writes
  // before the record.
  auto remove = [&](kstub::CrashBlockDevice &dev, u64 cut_at) {
    CheckMount w(dev);
    EXPECT_TRUE(w.ok);
    Link(w, {rec + 50, rec + 51});
    PutRaw(w, dir3, ent - 1, MakeEntry("X          ", ATTR_EXT, 0, 0));
    PutRaw(w, dir3, ent, MakeEntry("L       MP4", 0x21, rec + 50, 2 * cb));
    const FileResult r = CheckFile(w, dir3, ent, &w.vol->seg[SEG_FIRST_REC], "/normal/", "2024_0101_00000001_X.MP4",
                                   FSCK_MODE_REPAIR);
    EXPECT_EQ(r.rc, 130);
    EXPECT_EQ(fs_sync(&w.sb), TRFS_OK);
    const u64 before = dev.writes().size();
    if (cut_at) dev.arm_cut({.after_write = cut_at});
    (void)fsck_remove(&w.sb, seg_find_with_dir(w.vol.get(), dir3), dir3, ent, 1, r.accepted);
    return before;
  };
  u64 record;
  {
    kstub::CrashBlockDevice dry(card->path);
    record = remove(dry, 0) + 1;
  }
  kstub::CrashBlockDevice dev(card->path);
  remove(dev, record);
  dev.power_on();
  SysMount r(dev);
  u32 flag;
  ASSERT_EQ(r.MountJournal(&flag), TRFS_E_PENDING_CHECK);
  ASSERT_EQ(log_word(r.vol->log.blk, LOG_W_KIND), LOG_FSCK_REMOVE);
  u32 out;
  ASSERT_EQ(log_rewrite(&r.sb, LOG_FLAG_KEEP, &out), TRFS_OK);
  EXPECT_EQ(log_replay(&r.sb), TRFS_OK);
  EXPECT_EQ(r.vol->vol_error, 0);
  EXPECT_EQ(ReadRaw(r, dir3, ent)[0], 0xE5);
  EXPECT_EQ(ReadRaw(r, dir3, ent - 1)[0], 0xE5);
  EXPECT_EQ(fat_read(&r.sb, rec + 50), FAT_FREE);
  EXPECT_EQ(fat_read(&r.sb, rec + 51), FAT_FREE);
}

TEST_F(SUITE(FsckFile), ChainFreeIsJournaledInRecordsOfFourHundred) {
  // 1000 clusters in the ring, walked by the check.
  const std::vector<u32> chain = Clusters(rec + 100, 1000);
  Link(*m, chain);
  u32 last, accepted;
  ASSERT_EQ(fsck_check_fat_chain(&m->sb, seg3, "/normal/", "X", chain[0], 1000 * cb, &last, FSCK_MODE_REPAIR,
                                 &accepted),
            128);
  ASSERT_EQ(accepted, 1000u);
  ASSERT_EQ(fs_sync(&m->sb), TRFS_OK);
  const size_t from = m->dev->writes().size();
  ASSERT_EQ(fsck_free_clu_chain(&m->sb, chain[0], accepted), TRFS_OK);
  // Three journal writes, each at most 400 clusters; the last one holds the rest and lets the
  // replay go on from nowhere.
  const u64 log_sector = card->Get("log_block");
  u32 journal_writes = 0;
  const auto &w = m->dev->writes();
  for (size_t i = from; i < w.size(); i++) journal_writes += w[i].sector == log_sector;
  EXPECT_EQ(journal_writes, 3u);
  EXPECT_EQ(log_word(m->vol->log.blk, LOG_W_KIND), LOG_FSCK_FREE_CLU_CHAIN);
  EXPECT_EQ(log_word(m->vol->log.blk, 216), 200u);
  EXPECT_EQ(log_word(m->vol->log.blk, 217), chain[800]);
  EXPECT_EQ(log_word(m->vol->log.blk, 166), FAT_EOC);
  for (u32 c : chain) ASSERT_EQ(fat_read(&m->sb, c), FAT_FREE) << c;
  EXPECT_FALSE(chk_bitmap_test(&m->sb, chain[999]));
}

// --- moves into the root and relocation -----------------------------------------------------------

std::string RootNameAt(CheckMount &m, u32 ent) {
  u16 units[TRFS_MAX_NAME + 1] = {0};
  ext_entry_get_uni_name(&m.sb, ROOT, ent, units);
  char text[3 * TRFS_MAX_NAME + 1];
  nls_convert_uni_name_to_cstr_name(text, units, TRFS_MAX_NAME + 1);
  return text;
}

s32 FindInRoot(CheckMount &m, const std::string &text) {
  trfs_file_name name{};
  std::string copy = text;
  if (nls_convert_cstr_name_to_file_name(&name, copy.data()) != TRFS_OK) return -3;
  return dir_find_entry_with_name_for_usr_seg(&m.sb, ROOT, &name, WANT_ANY);
}

TEST_F(SUITE(FsckFile), MovedFilesGetNamesThatNeverRepeat) {
  // 2023-11-14 22:13:20 UTC is the stand-in's local time.
  const std::string stamp = "BK231114221320";
  const u16 readme[] = {'r', 'e', 'a', 'd', 'm', 'e', '.', 't', 'x', 't', 0};
  Link(*m, {u});
  Link(*m, {u + 1});
  Link(*m, {u + 2});
  PutRaw(*m, dir3, first3 + 2, MakeEntry("README  TXT", 0x20, u, 100, false));
  PutRaw(*m, dir3, first3 + 5, MakeEntry("NOTES   TXT", 0x20, u + 1, 100, false));
  PutRaw(*m, dir3, first3 + 8, MakeEntry("PHOTO   JPG", 0x20, u + 2, 100, false));
  // A file in the root already carries the name the third move would get first.
  Link(*m, {u + 3});
  const std::string taken = stamp + "0002_PHOTO.JPG";
  trfs_file_name tn{};
  std::string copy = taken;
  ASSERT_EQ(nls_convert_cstr_name_to_file_name(&tn, copy.data()), TRFS_OK);
  ASSERT_GE(tn.num_exts, 1u);
  // Right after the builder's entries: a search by name ends at the first unused slot.
  const u32 at = 4 + tn.num_exts;
  PutRaw(*m, ROOT, at, MakeEntry(reinterpret_cast<const char *>(tn.dos_name), 0x20, u + 3, 100));
  for (u32 k = 1; k <= tn.num_exts; k++) {
    Raw ext{};
    dentry_init_ext(reinterpret_cast<trfs_dentry *>(ext.data()), static_cast<u8>(k | (k == tn.num_exts ? 0x40 : 0)),
                    dos_name_calc_checksum(tn.dos_name), tn.uni_name + 13 * (k - 1));
    PutRaw(*m, ROOT, at - k, ext);
  }
  ASSERT_EQ(FindInRoot(*m, taken), static_cast<s32>(at));
  fld_desc *fld3 = seg_find_with_dir(m->vol.get(), dir3);
  EXPECT_EQ(fsck_move_file(&m->sb, fld3, dir3, first3 + 2, 0, readme), 128);
  EXPECT_EQ(fsck_move_file(&m->sb, fld3, dir3, first3 + 5, 0, nullptr), 128);
  EXPECT_EQ(fsck_move_file(&m->sb, fld3, dir3, first3 + 8, 0, nullptr), 128);
  const s32 a = FindInRoot(*m, stamp + "0000_readme.txt");
  const s32 b = FindInRoot(*m, stamp + "0001_NOTES.TXT");
  const s32 c = FindInRoot(*m, stamp + "0003_PHOTO.JPG");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0) << "the taken name is passed over";
  EXPECT_EQ(RootNameAt(*m, static_cast<u32>(a)), stamp + "0000_readme.txt");
  const Raw moved = ReadRaw(*m, ROOT, static_cast<u32>(a));
  EXPECT_EQ(dentry_get_clu0(reinterpret_cast<const trfs_dentry *>(moved.data())), u) << "the file keeps its clusters";
  EXPECT_EQ(moved[11] & ATTR_ARCHIVE, ATTR_ARCHIVE);
  EXPECT_NE(moved[12] & DENTRY_MARK, 0);
  EXPECT_EQ(ReadRaw(*m, dir3, first3 + 2)[0], 0xE5);
  EXPECT_EQ(ReadRaw(*m, dir3, first3 + 8)[0], 0xE5);
  EXPECT_EQ(FindInRoot(*m, taken), static_cast<s32>(at)) << "the file already there keeps its name";
}

TEST_F(SUITE(FsckFile), RelocationCopiesTheClustersOutsideTheUserSegment) {
  // A system file: first cluster in the user segment, the other two in the ring.
  Link(*m, {u, rec + 7, rec + 8});
  std::vector<u8> data(cb);
  for (u32 k = 0; k < 2; k++) {
    std::fill(data.begin(), data.end(), static_cast<u8>(0xA0 + k));
    ASSERT_EQ(multi_sector_write(&m->sb, clu_to_block(m->vol.get(), rec + 7 + k), data.data(), cb >> SECTOR_BITS),
              TRFS_OK);
  }
  ASSERT_EQ(multi_sector_flush(&m->sb), TRFS_OK);
  PutRaw(*m, ROOT, 8, MakeEntry("SYS     BIN", 0x20, u, 3 * cb - 5));
  FileResult r = CheckFile(*m, ROOT, 8, usr, "/", "SYS.BIN", FSCK_MODE_REPAIR);
  ASSERT_EQ(r.rc, 129);
  const u32 fc = usr->fc;
  EXPECT_EQ(fsck_relocate_file(&m->sb, seg_find_with_dir(m->vol.get(), ROOT), ROOT, 8, "/"), 128);
  EXPECT_EQ(usr->fc, fc - 2);
  const Raw e = ReadRaw(*m, ROOT, 8);
  EXPECT_EQ(dentry_get_clu0(reinterpret_cast<const trfs_dentry *>(e.data())), u) << "the first cluster stays";
  const u32 n1 = fat_read(&m->sb, u), n2 = fat_read(&m->sb, n1);
  EXPECT_TRUE(fsck_is_clu_in_usr_seg(&m->sb, n1));
  EXPECT_TRUE(fsck_is_clu_in_usr_seg(&m->sb, n2));
  EXPECT_EQ(fat_read(&m->sb, n2), FAT_EOC);
  EXPECT_EQ(fat_read(&m->sb, rec + 7), FAT_FREE);
  EXPECT_EQ(fat_read(&m->sb, rec + 8), FAT_FREE);
  EXPECT_TRUE(chk_bitmap_test(&m->sb, n2));
  EXPECT_FALSE(chk_bitmap_test(&m->sb, rec + 8));
  for (u32 k = 0; k < 2; k++) {
    ASSERT_EQ(multi_sector_read(&m->sb, clu_to_block(m->vol.get(), k ? n2 : n1), data.data(), cb >> SECTOR_BITS),
              TRFS_OK);
    EXPECT_EQ(data[0], 0xA0 + k);
    EXPECT_EQ(data[cb - 1], 0xA0 + k);
  }
  m->NewCheck();
  EXPECT_EQ(CheckFile(*m, ROOT, 8, usr, "/", "SYS.BIN", FSCK_MODE_REPAIR).rc, 128);
}

// A relocation cut right after its record: the replay copies the logged cluster and goes on
// with the rest of the chain as the check would have.
TEST_F(SUITE(FsckFile), ReplayOfARelocationRecordGoesOnCopying) {
  for (const u32 kind : {LOG_FSCK_RELOC_FILE, LOG_FSCK_COPY_CLU_CHAIN}) {
    SCOPED_TRACE(log_kind_name(kind));
    kstub::CrashBlockDevice dev(card->path);
    u32 d0 = 0;
    {
      CheckMount w(dev);
      ASSERT_TRUE(w.ok);
      // H: four clusters in the ring, or (copy) a first cluster in the user segment and three
      // in the ring.
      const std::vector<u32> chain = kind == LOG_FSCK_RELOC_FILE ? std::vector<u32>{rec + 40, rec + 41, rec + 42, rec + 43}
                                                                 : std::vector<u32>{u, rec + 41, rec + 42, rec + 43};
      Link(w, chain);
      PutRaw(w, ROOT, 8, MakeEntry("H       SYS", 0x20, chain[0], 4 * cb));
      ASSERT_EQ(fs_sync(&w.sb), TRFS_OK);
      ASSERT_EQ(log_reset(&w.sb, 0), TRFS_OK);
      u32 taken[2];
      ASSERT_EQ(cluster_alloc_for_usr_seg(&w.sb, &w.vol->seg[SEG_USR], 2, taken), 2u);
      if (kind == LOG_FSCK_RELOC_FILE) {
        d0 = taken[0];
        log_begin(&w.sb, LOG_FSCK_RELOC_FILE, log_kind_length(LOG_FSCK_RELOC_FILE), SEG_USR, 0, 0, 0);
        ASSERT_EQ(log_fsck_reloc_file_write(&w.sb, ROOT, 8, rec + 40, d0, rec + 41, 3), TRFS_OK);
      } else {
        // The first round moved rec + 41 only; two are still to copy.
        d0 = u;
        log_begin(&w.sb, LOG_FSCK_COPY_CLU_CHAIN, log_kind_length(LOG_FSCK_COPY_CLU_CHAIN), SEG_USR, u,
                  rec + 41, 0);
        log_append_clu_chain(w.vol.get(), rec + 42, 1);
        log_append_clu_chain(w.vol.get(), taken[0], 0);
        ASSERT_EQ(log_fsck_copy_clu_chain_write(&w.sb, 2), TRFS_OK);
      }
    }
    {
      SysMount r(dev);
      ASSERT_EQ(r.MountAndReplay(), TRFS_OK);
      EXPECT_EQ(log_word(r.vol->log.blk, LOG_W_KIND), LOG_FSCK_COPY_CLU_CHAIN) << "the rest went through the journal";
      EXPECT_EQ(log_word(r.vol->log.blk, 169), 0u);
    }
    CheckMount m2(dev, true);  // the pending record replayed once more: nothing changes
    ASSERT_TRUE(m2.ok);
    const Raw e = ReadRaw(m2, ROOT, 8);
    u32 c = dentry_get_clu0(reinterpret_cast<const trfs_dentry *>(e.data()));
    EXPECT_EQ(c, d0);
    u32 n = 0;
    for (; c != FAT_EOC && n < 10; n++) {
      EXPECT_TRUE(fsck_is_clu_in_usr_seg(&m2.sb, c)) << c;
      c = fat_read(&m2.sb, c);
    }
    EXPECT_EQ(n, 4u);
    for (u32 k = kind == LOG_FSCK_RELOC_FILE ? 40 : 41; k <= 43; k++) EXPECT_EQ(fat_read(&m2.sb, rec + k), FAT_FREE);
  }
}

TEST_F(SUITE(FsckFile), FatTimesCompareWithinThreeSeconds) {
  auto date = [](u32 y, u32 mo, u32 d) { return static_cast<u16>((y - 1980) << 9 | mo << 5 | d); };
  auto time = [](u32 h, u32 mi, u32 s) { return static_cast<u16>(h << 11 | mi << 5 | s / 2); };
  EXPECT_EQ(fsck_compare_fat_times(date(2024, 1, 1), time(10, 0, 4), date(2024, 1, 1), time(10, 0, 0)), 1);
  EXPECT_EQ(fsck_compare_fat_times(date(2024, 1, 1), time(10, 0, 2), date(2024, 1, 1), time(10, 0, 0)), 0);
  EXPECT_EQ(fsck_compare_fat_times(date(2024, 1, 1), time(10, 0, 0), date(2024, 1, 1), time(10, 0, 4)), -1);
  // Across the end of a 30-day month the stamps are two seconds apart.
  EXPECT_EQ(fsck_compare_fat_times(date(2024, 5, 1), time(0, 0, 0), date(2024, 4, 30), time(23, 59, 58)), 0);
  EXPECT_EQ(fsck_compare_fat_times(date(2025, 1, 1), time(0, 0, 0), date(2024, 12, 31), time(23, 59, 58)), 0);
  EXPECT_EQ(fsck_compare_fat_times(date(2024, 3, 1), time(0, 0, 0), date(2024, 2, 28), time(23, 59, 58)), 1)
      << "2024 has a February 29";
}

}  // namespace
}  // namespace TRFS_NS

namespace TRFS_NS {
namespace {

// --- power loss during the repairs of a walk -----------------------------------------------------

// The files of the prepared card, in walk order, and what a walk does with each.
enum class Then { kRemove, kRelocate, kMove };
struct Planted {
  u32 dir_key;  // 0 the root, 3 the first recording folder
  u32 ent;
  const char *name;
  Then then;
};

struct SweepCard {
  SysCard card;
  u32 dir3, first3;
  std::vector<Planted> files;

  SweepCard() {
    dir3 = card.Get("seg3_dir");
    first3 = card.Get("seg3_first_ent");
    files = {{0, 4, "A.BIN", Then::kRemove},    {0, 5, "B.BIN", Then::kRemove},
             {0, 6, "C.BIN", Then::kRemove},    {0, 7, "F.SYS", Then::kRelocate},
             {0, 8, "G.BIN", Then::kRemove},    {0, 9, "H.SYS", Then::kRelocate},
             {3, first3 + 2, "2024_0101_00000001_X.MP4", Then::kRemove},
             {3, first3 + 5, "NOTES.TXT", Then::kMove}};
  }

  // The broken files, written onto the builder's card (synced, the journal reset).
  void Plant(CheckMount &m) const {
    const u32 u = card.Get("usr_lc") + 1, rec = card.Get("seg3_first");
    ASSERT_TRUE(m.ok);
    const u32 cb = 1u << m.vol->cluster_bits;
    // Root: A too long, B cross-linked into A, C empty with a chain, F a system file going on
    // into the ring, G whose first cluster is A's, H a system file wholly in the ring.
    Link(m, Clusters(u, 3));
    Link(m, {u + 3});
    ASSERT_EQ(fat_write(&m.sb, u + 3, u + 1), TRFS_OK);
    Link(m, {u + 5});
    Link(m, {u + 6, rec + 7, rec + 8});
    Link(m, Clusters(rec + 10, 3));
    PutRaw(m, ROOT, 4, MakeEntry("A       BIN", 0x20, u, 2 * cb));
    PutRaw(m, ROOT, 5, MakeEntry("B       BIN", 0x20, u + 3, 3 * cb));
    PutRaw(m, ROOT, 6, MakeEntry("C       BIN", 0x20, u + 5, 0));
    PutRaw(m, ROOT, 7, MakeEntry("F       SYS", 0x20, u + 6, 3 * cb - 5));
    PutRaw(m, ROOT, 8, MakeEntry("G       BIN", 0x20, u, cb));
    PutRaw(m, ROOT, 9, MakeEntry("H       SYS", 0x20, rec + 10, 3 * cb));
    // "/normal": D with a wrong suffix and a chain of 410 clusters, E copied in by another
    // system.
    Link(m, Clusters(rec + 100, 410));
    PutRaw(m, dir3, first3 + 2, MakeEntry("D       MP4", 0x20, rec + 100, 410 * cb));
    Link(m, {u + 8});
    PutRaw(m, dir3, first3 + 5, MakeEntry("NOTES   TXT", 0x20, u + 8, 100, false));
    ASSERT_EQ(fs_sync(&m.sb), TRFS_OK);
    ASSERT_EQ(log_reset(&m.sb, 0), TRFS_OK);
    m.NewCheck();
  }

  // A walk in the manner of the folder walks: each file checked, then removed, relocated or
  // moved into the root as its kind asks. The text of its lines.
  std::string Walk(CheckMount &m, int mode) const {
    std::string text;
    for (const Planted &f : files) {
      const u32 dir = f.dir_key ? dir3 : ROOT;
      const Raw raw = ReadRaw(m, dir, f.ent);
      if (dentry_get_type(reinterpret_cast<const trfs_dentry *>(raw.data())) != ENTRY_FILE) continue;
      seg_desc *seg = f.dir_key && f.then != Then::kMove ? &m.vol->seg[SEG_FIRST_REC] : &m.vol->seg[SEG_USR];
      const FileResult r = CheckFile(m, dir, f.ent, seg, f.dir_key ? "/normal/" : "/", f.name, mode);
      text += r.text;
      if (mode != FSCK_MODE_REPAIR) continue;
      fld_desc *fld = seg_find_with_dir(m.vol.get(), dir);
      int rc = r.rc;
      if (rc == FSCK_WRONG_SEG && f.then == Then::kRelocate) rc = fsck_relocate_file(&m.sb, fld, dir, f.ent, "/");
      if (rc == FSCK_OK && f.then == Then::kMove) {
        const u16 notes[] = {'n', 'o', 't', 'e', 's', '.', 't', 'x', 't', 0};
        rc = fsck_move_file(&m.sb, fld, dir, f.ent, 0, notes);
      }
      // After a power cut the actions fail; the sweep looks at the card afterwards.
      if (rc != FSCK_OK) (void)fsck_remove(&m.sb, fld, dir, f.ent, 0, r.accepted);
    }
    return text;
  }

  // FAT and directory clusters, with the access and write stamps left out (a replayed
  // relocation does not stamp the entry).
  std::string Metadata(kstub::CrashBlockDevice &dev) const {
    const u64 fat1 = card.Get("fat1"), fat_n = card.Get("fat_sectors");
    const u64 dir = card.ClusterSector(2), dir_n = card.ClusterSector(card.Get("dir_last") + 1) - dir;
    // One allocation, filled in place: the sweeps take this thousands of times.
    std::string out((fat_n + dir_n) * 512, '\0');
    u8 *at = reinterpret_cast<u8 *>(out.data());
    EXPECT_EQ(dev.read(fat1, at, static_cast<u32>(fat_n)), 0);
    u8 *d = at + fat_n * 512;
    EXPECT_EQ(dev.read(dir, d, static_cast<u32>(dir_n)), 0);
    for (u64 off = 0; off < dir_n * 512; off += 32) std::fill_n(&d[off + 18], 2, 0), std::fill_n(&d[off + 22], 4, 0);
    return out;
  }

};

class SUITE(FsckPowerLoss) : public testing::Test {
 protected:
  static SweepCard *sweep;
  static void SetUpTestSuite() {
    kstub_set_clock(1700000000);  // the names of moved files and the stamps do not move
    sweep = new SweepCard();
  }
  static void TearDownTestSuite() {
    delete sweep;
    sweep = nullptr;
    kstub_release_clock();
  }
};
SweepCard *SUITE(FsckPowerLoss)::sweep = nullptr;

TEST_F(SUITE(FsckPowerLoss), CheckOnlyWritesNothingAndRepairConverges) {
  const SweepCard &p = *sweep;
  kstub::CrashBlockDevice dev(p.card.path);
  {
    CheckMount m(dev);
    p.Plant(m);
  }
  const std::string before = p.Metadata(dev);
  {
    CheckMount m(dev);
    ASSERT_TRUE(m.ok);
    const size_t writes = dev.writes().size();
    const std::string text = p.Walk(m, FSCK_MODE_CHECK);
    EXPECT_EQ(dev.writes().size(), writes);
    for (const char *line : {"[fsck] FAT chain too long\n", "[fsck] Cross-linked on clu ", "[fsck] Not an empty file\n",
                             "[fsck] Wrong file name suffix\n"})
      EXPECT_TRUE(Has(text, line)) << line << text;
    EXPECT_FALSE(Has(text, "Corrected"));
  }
  EXPECT_TRUE(p.Metadata(dev) == before) << "mode 1 changes no byte";
  {
    CheckMount m(dev);
    const std::string text = p.Walk(m, FSCK_MODE_REPAIR);
    EXPECT_TRUE(Has(text, "Corrected (FAT chain truncated)")) << text;
    EXPECT_TRUE(Has(text, "Corrected (file size modified)")) << text;
  }
  const std::string after = p.Metadata(dev);
  {
    CheckMount m(dev);
    EXPECT_EQ(p.Walk(m, FSCK_MODE_REPAIR), "") << "a second check finds nothing";
  }
  EXPECT_TRUE(p.Metadata(dev) == after);
}

TEST_F(SUITE(FsckPowerLoss), ReplayAndASecondWalkGiveTheUninterruptedCard) {
  const SweepCard &p = *sweep;
  if (kVariant == 1) GTEST_SKIP() << "the v2 build sweeps the same code";
  const std::string base = p.card.path + ".planted";
  {
    kstub::CrashBlockDevice dev(p.card.path);
    {
      CheckMount m(dev);
      p.Plant(m);
    }
    ASSERT_TRUE(dev.save(base));
  }
  // The full check the mount runs on a card whose journal is damaged (a torn journal write:
  // the record of a broken-off action is gone, and what it left is the check's to find):
  // it repairs, and a second check finds nothing.
  std::set<size_t> seen;
  auto full_check = [&](kstub::CrashBlockDevice &dev) {
    SysMount m(dev);
    u32 flag;
    const int rc = m.MountJournal(&flag);
    EXPECT_TRUE(rc == TRFS_OK || rc == TRFS_E_PENDING_CHECK) << rc;
    m.vol->log_ready = 1;
    kstub_printk_capture_begin();
    EXPECT_EQ(fs_check(&m.sb, FSCK_MODE_REPAIR), TRFS_OK);
    EXPECT_EQ(fs_check(&m.sb, FSCK_MODE_CHECK), TRFS_OK) << "a second check finds nothing";
    const std::string text = kstub_printk_capture_end();
    EXPECT_EQ(m.RecountNew(base + ".r", &seen), "") << text;
  };
  std::string want;
  auto walk = [&](kstub::CrashBlockDevice &dev) {
    {
      CheckMount m(dev);
      ASSERT_TRUE(m.ok);
      p.Walk(m, FSCK_MODE_REPAIR);
    }
    if (want.empty()) want = p.Metadata(dev);
  };
  u32 damaged = 0;
  // Every write of every repair action, cut cleanly, torn, or with the unflushed writes
  // before it kept by two draws; then the replay and a second walk.
  const u64 total = kstub::run_powerloss_trace(
      base, walk, PowerLossModes(2), [&](kstub::CrashBlockDevice &dev, const kstub::CrashBlockDevice::Cut &cut) {
        SCOPED_TRACE(ModeName(cut) + ", cut after write " + std::to_string(cut.after_write));
        bool journal_damaged;
        {
          CheckMount m(dev, true);
          ASSERT_TRUE(m.ok);
          journal_damaged = m.damaged;
          if (!journal_damaged) p.Walk(m, FSCK_MODE_REPAIR);
        }
        if (!journal_damaged) {
          EXPECT_TRUE(p.Metadata(dev) == want) << "the check converges";
          return;
        }
        damaged++;
        full_check(dev);
      });
  EXPECT_GT(damaged, 0u) << "torn journal writes are met";
  unlink((base + ".r").c_str());
  EXPECT_GE(total, 40u);
  unlink(base.c_str());
}

}  // namespace
}  // namespace TRFS_NS

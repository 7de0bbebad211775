// Volume life: the check-or-replay decision of the second mount step, row by row, from cards
// whose journal block and folder entries the independent builder crafted; the mount table;
// unmount and sync; the write-total sector; and the one integrity-failure path.
#include "kstub/printk.h"
#include "trfs2_test_syscard.h"

namespace TRFS_NS {
namespace {

// The check layer as the decision sees it: each call is recorded and answers as told.
struct SeamScript {
  // These three codes are what the replaced check functions return. A default-built script lets
  // each check succeed and find no firmware image.
  int partial = TRFS_OK;
  int full = TRFS_OK;
  int fw = TRFS_OK;
  u8 fw_found = 0;
  // Each call appends its name and a comma, so "partial,full," proves both the order and that
  // neither check ran twice.
  std::string calls;
};
// Kept at namespace scope so that the lambdas in UseScript need no captures. It outlives a single
// test, so a test that compares calls must assign it first.
SeamScript script;

// Replaces the three entries of the global fsck_ops. Nothing here puts the real ones back: the
// calling fixture has to save them beforehand and restore them in its TearDown.
void UseScript() {
  fsck_ops.partial = [](struct super_block *, u8 *x) {
    script.calls += "partial,";
    *x = script.fw_found;
    return script.partial;
  };
  fsck_ops.full = [](struct super_block *) {
    script.calls += "full,";
    return script.full;
  };
  fsck_ops.fw_check = [](struct super_block *, u8 *x) {
    script.calls += "fw,";
    *x = script.fw_found;
    return script.fw;
  };
}

// A card mounted through both steps as the glue does it.
struct VolMount : CoreMount {
  using CoreMount::CoreMount;
  // The journal's check flag on the card, as the independent reader sees it.
  u32 CardFlag(const std::string &path) {
    // The reader works on a file, so the device's present contents are first saved over the card
    // file. A later mount of the same path therefore starts from this state.
    EXPECT_TRUE(dev->save(path));
    auto j = ParseLines(RunTool("journal --image " + path + " --variant " + std::to_string(kVariant)));
    // std::stoul reads decimal here, so the forced flag must arrive as "48". A missing key makes
    // at() throw, which fails the test rather than passing as flag 0.
    return static_cast<u32>(std::stoul(j.at("fsck_flag")));
  }
};

// Lines of text in this order (others may lie between).
::testing::AssertionResult InOrder(const std::string &text, const std::vector<std::string> &lines) {
  size_t at = 0;
  for (const auto &l : lines) {
    const size_t p = text.find(l, at);
    if (p == std::string::npos) return ::testing::AssertionFailure() << "missing or out of order: " << l << "\n" << text;
    // Searching resumes behind the match, so one printed line cannot satisfy two expected ones.
    // For the text "b a", the list {"a", "b"} finds "a" at 2 and then fails, since no "b" follows.
    at = p + l.size();
  }
  return ::testing::AssertionSuccess();
}

// One case of the decision: the card's state and the scripted answers go in; the return code,
// check calls, messages and stored flag are expected out.
struct Row {
  const char *name;
  const char *card;  // builder options
  // Decides whether fw_found stores its flag: it does so only while fs_mount_count is 1, and
  // otherwise leaves the journal's flag alone.
  bool first_mount;
  int partial, full, fw;
  u8 fw_found;
  int rc;                          // of the second mount step
  const char *calls;               // check layer calls in order
  std::vector<std::string> lines;  // message lines in order
  u32 flag;                        // on the card afterwards (mounted rows)
  // Expected vol->seg_rebuild, compared only when the mount succeeds, as is flag. The second mount
  // step clears it first, so a 1 comes from this mount's decision.
  u8 rebuild;
};

const char *const kFull2 = "Filesystem full check is required (fsck_flag = 2)";
const char *const kDone = "Done (fsck_flag = 0)";

// PlainFlag3Errors traced: rewrite_forced returns the stored 3 and leaves 48, the partial check
// answers TRFS_E_PENDING_CHECK, flag_below(3) gives 2, and old == 3 sets the rebuild. Full check
// 12 passes, so done stores 0. In PlainCleanErrors the old flag is 0, which flag_below turns into
// 4, without a rebuild. SoundForcedFirmwareLaterMount keeps 48 because fs_mount_count is 2 by then
// and fw_found returns before its reset.
const std::vector<Row> kRows = {
    // Directory segment sound.
    {"SoundDamagedJournal", "--journal-damaged", false, 0, 0, 0, 0, TRFS_OK, "partial,full,",
     {"Start fsck partial check (15)...", kFull2, "Start fsck full check (16)...", kDone}, 0, 1},
    {"SoundForced", "--fsck-flag 48", false, 0, 0, 0, 0, TRFS_OK, "partial,full,",
     {"Start fsck partial check (15)...", kFull2, "Start fsck full check (16)...", kDone}, 0, 1},
    {"SoundForcedFirmwareFirstMount", "--fsck-flag 48", true, 0, 0, 0, 1, TRFS_OK, "partial,",
     {"Start fsck partial check (15)...", "Firmware image is found (fsck_flag = 3)"}, 3, 0},
    {"SoundForcedFirmwareLaterMount", "--fsck-flag 48", false, 0, 0, 0, 1, TRFS_OK, "partial,",
     {"Start fsck partial check (15)..."}, 48, 0},
    {"SoundClean", "", false, 0, 0, 0, 0, TRFS_OK, "", {"Start log replay (12)...", kDone}, 0, 0},
    {"SoundFlag1", "--fsck-flag 1", false, 0, 0, 0, 1, TRFS_OK, "fw,full,",
     {"Start fsck F/W image file check (11)...", "Firmware image is found and deleted.", kFull2,
      "Start fsck full check (17)...", kDone}, 0, 1},
    {"SoundFlag2PendingCheck", "--fsck-flag 2 --journal-kind 16", false, 0, 0, 0, 0, TRFS_OK, "full,",
     {"Start log replay (13)...", "Start fsck full check (18)...", kDone}, 0, 1},
    {"SoundFlag4", "--fsck-flag 4", false, 0, 0, 0, 0, TRFS_OK, "full,",
     {"Start log replay (13)...", "Start fsck full check (18)...", kDone}, 0, 0},
    {"SoundFlag3", "--fsck-flag 3", false, 0, 0, 0, 0, TRFS_OK, "fw,full,",
     {"Start fsck F/W image file check (12)...", kFull2, "Start fsck full check (19)...", kDone}, 0, 1},
    {"SoundFlag5", "--fsck-flag 5", false, 0, 0, 0, 0, TRFS_OK, "fw,full,",
     {"Start fsck F/W image file check (12)...", "Filesystem full check is required (fsck_flag = 4)",
      "Start fsck full check (19)...", kDone}, 0, 0},
    {"SoundOtherFlag", "--fsck-flag 7", false, 0, 0, 0, 0, TRFS_OK, "", {}, 7, 0},
    {"SoundFullCheckFails", "--fsck-flag 4", false, 0, TRFS_E_CHECK, 0, 0, TRFS_E_CHECK, "full,",
     {"Start fsck full check (18)..."}, 0, 0},
    {"SoundFirmwareCheckFails", "--fsck-flag 3", false, 0, 0, TRFS_E_IO, 0, TRFS_E_IO, "fw,",
     {"Start fsck F/W image file check (12)..."}, 0, 1},
    {"SoundPartialFatal", "--fsck-flag 48", false, TRFS_E_NOMEM, 0, 0, 0, TRFS_E_NOMEM, "partial,",
     {"Start fsck partial check (15)..."}, 0, 0},
    // A damaged entry outside the recording folders.
    {"PlainDamagedJournal", "--bad-entry root --journal-damaged", false, 0, 0, 0, 0, TRFS_OK,
     "partial,full,", {"Start fsck partial check (11)...", kFull2, "Start fsck full check (11)...", kDone}, 0, 1},
    {"PlainForcedFirmware", "--bad-entry root --fsck-flag 48", true, 0, 0, 0, 1, TRFS_OK, "partial,",
     {"Start fsck partial check (11)...", "Firmware image is found (fsck_flag = 3)"}, 3, 0},
    {"PlainFlag3Errors", "--bad-entry root --fsck-flag 3", false, TRFS_E_PENDING_CHECK, 0, 0, 0, TRFS_OK,
     "partial,full,", {"Start fsck partial check (12)...", kFull2, "Start fsck full check (12)...", kDone}, 0, 1},
    {"PlainFlag3ErrorsFirmware", "--bad-entry root --fsck-flag 3", true, TRFS_E_PENDING_CHECK, 0, 0, 1,
     TRFS_OK, "partial,", {"Start fsck partial check (12)...", "Firmware image is found (fsck_flag = 3)"}, 3, 0},
    {"PlainCleanErrors", "--bad-entry root", false, TRFS_E_PENDING_CHECK, 0, 0, 0, TRFS_OK, "partial,full,",
     {"Start fsck partial check (12)...", "Filesystem full check is required (fsck_flag = 4)",
      "Start fsck full check (12)...", kDone}, 0, 0},
    {"PlainFlag5", "--bad-entry root --fsck-flag 5", false, 0, 0, 0, 0, TRFS_OK, "partial,full,",
     {"Start fsck partial check (12)...", "Filesystem full check is required (fsck_flag = 4)",
      "Start fsck full check (13)...", kDone}, 0, 0},
    {"PlainFlag5Firmware", "--bad-entry root --fsck-flag 5", true, 0, 0, 0, 1, TRFS_OK, "partial,",
     {"Start fsck partial check (12)...", "Firmware image is found (fsck_flag = 5)"}, 5, 0},
    {"PlainClean", "--bad-entry root", false, 0, 0, 0, 0, TRFS_OK, "partial,",
     {"Start fsck partial check (12)...", "Start log replay (11)...", kDone}, 0, 0},
    {"PlainCleanFirmware", "--bad-entry root", true, 0, 0, 0, 1, TRFS_OK, "partial,",
     {"Start fsck partial check (12)...", "Start log replay (11)...", "Firmware image is found (fsck_flag = 1)"}, 1, 0},
    // A damaged entry inside a recording folder.
    {"FolderDamagedJournal", "--bad-entry rec --journal-damaged", false, 0, 0, 0, 0, TRFS_OK,
     "partial,full,", {"Start fsck partial check (13)...", kFull2, "Start fsck full check (14)...", kDone}, 0, 1},
    {"FolderForcedFirmware", "--bad-entry rec --fsck-flag 48", true, 0, 0, 0, 1, TRFS_OK, "partial,",
     {"Start fsck partial check (13)...", "Firmware image is found (fsck_flag = 3)"}, 3, 0},
    {"FolderFlag3", "--bad-entry rec --fsck-flag 3", false, 0, 0, 0, 0, TRFS_OK, "partial,full,",
     {"Start fsck partial check (14)...", kFull2, "Start fsck full check (15)...", kDone}, 0, 1},
    {"FolderFlag2Firmware", "--bad-entry rec --fsck-flag 2", true, 0, 0, 0, 1, TRFS_OK, "partial,",
     {"Start fsck partial check (14)...", "Firmware image is found (fsck_flag = 2)"}, 2, 0},
    {"FolderClean", "--bad-entry rec", false, 0, 0, 0, 0, TRFS_OK, "partial,full,",
     {"Start fsck partial check (14)...", "Filesystem full check is required (fsck_flag = 4)",
      "Start fsck full check (15)...", kDone}, 0, 0},
};

class SUITE(MountDecision) : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { UseScript(); }
  void TearDown() override { fsck_ops = {}; fsck_ops = saved_; }
  // This initializer runs when the fixture is constructed, before SetUp calls UseScript, so it
  // still copies the functions that were installed before the test.
  fsck_seam saved_ = fsck_ops;
};

TEST_P(SUITE(MountDecision), ActsAsTheRowSays) {
  const Row &row = GetParam();
  SysCard card(row.card);
  VolMount m(card.path);
  // Assigns the whole script, which also empties the calls left by the previous row.
  script = {row.partial, row.full, row.fw, row.fw_found, ""};
  // The second mount step increments this global before it decides, so 0 is seen as 1, the first
  // mount, and 1 as 2. Without the assignment the result would depend on how many tests had
  // mounted before.
  fs_mount_count = row.first_mount ? 0 : 1;
  kstub_printk_capture_begin();
  const int rc = m.Mount();
  const std::string text = kstub_printk_capture_end();
  EXPECT_EQ(rc, row.rc) << text;
  EXPECT_EQ(script.calls, row.calls);
  EXPECT_TRUE(InOrder(text, row.lines));
  // InOrder tolerates extra lines, so it would miss a "Done" that should not be there. This covers
  // rows that run no full check and expect fewer than two lines, such as SoundOtherFlag;
  // SoundClean lists two lines and does print it.
  if (std::string(row.calls).find("full") == std::string::npos && row.lines.size() < 2) {
    EXPECT_EQ(text.find("Done"), std::string::npos);
  }
  if (rc != TRFS_OK) {
    // The slot is filled as the last act of a successful second step, and mount_2_fail has already
    // closed the device, so there is nothing to unmount here.
    EXPECT_FALSE(fs_mount[0].used);
    return;
  }
  EXPECT_EQ(m.vol->seg_rebuild, row.rebuild);
  EXPECT_EQ(trfs2_fsck_info[0], TRFS_FSCK_DONE_STATE);
  // A repaired directory segment is sound afterwards.
  EXPECT_EQ(seg_check_dir_seg(&m.sb), SEG_DIR_SOUND);
  // Unmount resets the journal with LOG_FLAG_KEEP, so the flag read next is still the one the
  // decision left.
  EXPECT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
  EXPECT_EQ(m.CardFlag(card.path), row.flag);
}

// The row's name becomes the test's name. GoogleTest requires these names to be unique and made of
// letters, digits and underscores.
INSTANTIATE(Rows, SUITE(MountDecision), ::testing::ValuesIn(kRows),
            [](const auto &info) { return std::string(info.param.name); });

// ---- mount table, unmount, sync ---------------------------------------------------------

class SUITE(VolumeLife) : public ::testing::Test {
 protected:
  // The check functions are saved but not replaced: tests of this fixture run with the real ones
  // unless they call UseScript themselves.
  void SetUp() override { saved_ = fsck_ops; }
  void TearDown() override { fsck_ops = saved_; }
  fsck_seam saved_;
};

TEST_F(SUITE(VolumeLife), SlotsRefuseASecondMountAndAFifthVolume) {
  SysCard card;
  VolMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  int slot = -1;
  EXPECT_EQ(trfs2_mount_1_vol(&m.sb, &slot), TRFS_E_MOUNTED);
  super_block others[3];
  // Marks the remaining slots used without mounting anything. The index k - 1 fits others[3] as
  // long as TRFS_MAX_MOUNT is at most 4.
  for (u32 k = 1; k < TRFS_MAX_MOUNT; k++) fs_mount[k] = {1, &others[k - 1]};
  super_block fifth;
  EXPECT_EQ(trfs2_mount_1_vol(&fifth, &slot), TRFS_E_NOMEM);
  // With the table full, the slot handed back is one past the last valid index.
  EXPECT_EQ(slot, static_cast<int>(TRFS_MAX_MOUNT));
  // The table is global, so the made-up entries must go before the test ends: they point at local
  // super blocks, and fs_shutdown would follow them.
  for (u32 k = 1; k < TRFS_MAX_MOUNT; k++) fs_mount[k] = {0, nullptr};
  EXPECT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
  EXPECT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_E_NOT_MOUNTED);
  EXPECT_EQ(trfs2_core_sync_vol(&m.sb), TRFS_E_NOT_MOUNTED);
  u8 info[16];
  EXPECT_EQ(trfs2_core_get_vol_info(&m.sb, info), TRFS_E_NOT_MOUNTED);
}

// Cached FAT changes reach the card at unmount; a latched volume writes nothing more.
TEST_F(SUITE(VolumeLife), UnmountWritesBackUnlessLatched) {
  for (bool latch : {false, true}) {
    SysCard card;
    VolMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    const u32 clu = card.Get("usr_last");
    ASSERT_EQ(fat_write(&m.sb, clu, FAT_EOC), TRFS_OK);
    // Set by hand rather than through vol_force_check, so no forced flag is written to the
    // journal. The latch makes unmount skip fs_sync.
    if (latch) m.vol->vol_error = 1;
    EXPECT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
    ASSERT_TRUE(m.dev->save(card.path));
    std::ifstream f(card.path, std::ios::binary);
    // Byte offset of the cluster's 4-byte FAT32 entry: with fat1 at sector 100 and cluster 10 it
    // is 51200 + 40 = 51240. The u64 keeps the product from wrapping once the sector number
    // reaches 2^23.
    f.seekg(static_cast<std::streamoff>(u64{card.Get("fat1")} * 512 + 4 * clu));
    u8 b[4];
    f.read(reinterpret_cast<char *>(b), 4);
    EXPECT_EQ(le32_load(b), latch ? FAT_FREE : FAT_EOC) << "latched " << latch;
  }
}

TEST_F(SUITE(VolumeLife), VolumeInformationCountsTheSegments) {
  SysCard card;
  VolMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  u8 info[16];
  ASSERT_EQ(trfs2_core_get_vol_info(&m.sb, info), TRFS_OK);
  EXPECT_EQ(le32_load(info), 1u << card.Get("cluster_bits"));
  // Cluster numbers start at 2, so a count of 1002 stands for 1000 usable clusters.
  EXPECT_EQ(le32_load(info + 4), card.Get("num_clusters") - 2);
  EXPECT_EQ(le32_load(info + 8) + le32_load(info + 12), card.Get("num_clusters") - 2);
  u32 free = 0;
  for (u32 k = 0; k < m.vol->num_seg; k++) free += m.vol->seg[k].fc;
  // Ties two separate sources together: the reported figure comes from fat_count_free_clus, the
  // sum from the counts held per segment.
  EXPECT_EQ(le32_load(info + 12), free);
  EXPECT_EQ(trfs2_core_sync_vol(&m.sb), TRFS_OK);
  // A latched volume still holds its slot, so sync gets past the mount check and fails with
  // TRFS_E_IO, while unmount still returns TRFS_OK.
  m.vol->vol_error = 1;
  EXPECT_EQ(trfs2_core_sync_vol(&m.sb), TRFS_E_IO);
  EXPECT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
}

// An integrity failure after the journal was read asks the next mount for the check: a
// damaged FAT breaks a chain walk, the journal carries 48, and the next mount runs the
// partial check and then the full one.
TEST_F(SUITE(VolumeLife), IntegrityFailureForcesTheCheckAtTheNextMount) {
  SysCard card;
  {
    // The inner scope destroys the first mount before the second one opens the same card file.
    VolMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    const u32 sys = card.Get("sys_LOG");
    // The journal file's chain now runs into a free cluster.
    ASSERT_EQ(fat_write(&m.sb, sys, card.Get("usr_last")), TRFS_OK);
    u32 last, count;
    EXPECT_EQ(fat_chain_walk(&m.sb, sys, &last, &count), TRFS_E_IO);
    EXPECT_EQ(m.vol->vol_error, 1);
    // The mount has set log_ready, so vol_mark_check could write the forced flag. It does this
    // before setting vol_error, because it returns at once on a latched volume.
    EXPECT_EQ(log_word(m.vol->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED);
    EXPECT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
    // Besides checking the flag, this call saves the device to the card file; without that the
    // second mount would not meet the 48.
    EXPECT_EQ(m.CardFlag(card.path), LOG_FSCK_FORCED);
  }
  // Installed only now, so the first mount above used the real check functions.
  UseScript();
  script = {};
  VolMount again(card.path);
  fs_mount_count = 1;
  kstub_printk_capture_begin();
  EXPECT_EQ(again.Mount(), TRFS_OK);
  const std::string text = kstub_printk_capture_end();
  EXPECT_EQ(script.calls, "partial,full,");
  EXPECT_TRUE(InOrder(text, {"Start fsck partial check (15)...", "Start fsck full check (16)..."}));
  EXPECT_EQ(trfs2_core_umount_vol(&again.sb), TRFS_OK);
}

// A failure before the journal was read latches without writing the block in memory over
// the card's: the pending record survives for the next mount.
TEST_F(SUITE(VolumeLife), IntegrityFailureBeforeTheJournalReadKeepsTheBlock) {
  // Flag 4 differs from both 0 and 48, so a journal block overwritten by either a reset or a
  // forced check would show.
  SysCard card("--fsck-flag 4");
  VolMount m(card.path);
  ASSERT_EQ(m.MountTables(), TRFS_OK);
  // The second mount step normally stores this pointer. With it set, log_ready is the only
  // condition left in vol_mark_check that can hold back the journal write.
  m.vol->sb = &m.sb;
  TRFS_INTEGRITY_FAILURE(m.vol.get());
  EXPECT_EQ(m.vol->vol_error, 1);
  EXPECT_EQ(m.CardFlag(card.path), 4u);
}

// ---- the write-total sector ---------------------------------------------------------------

TEST_F(SUITE(VolumeLife), WriteTotalRecordIsCreatedOnlyOverABlankSector) {
  for (bool blank : {true, false}) {
    SysCard card("--mbr --p1-mib 64 --p2-mib 200");
    const u64 wt = card.Get("wt_sector");
    // One nonzero word at byte 8 makes the sector count as used while its magic stays 0, so a
    // magic still 0 after the mount shows that no record was created.
    if (!blank) card.PatchLe32(wt * 512 + 8, 0x12345678);
    VolMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK) << "blank " << blank;
    EXPECT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
    ASSERT_TRUE(m.dev->save(card.path));
    auto rec = ParseLines(RunTool("write-total --image " + card.path));
    EXPECT_EQ(rec["magic"], blank ? "0x2020bab0" : "0x00000000") << "blank " << blank;
  }
}

// An empty partition entry 1 gives no write-total sector: a healthy volume mounts.
TEST_F(SUITE(VolumeLife), EmptyFirstPartitionEntryLeavesNoWriteTotalSector) {
  SysCard card("--mbr --p1-mib 64 --p2-mib 200");
  const u8 zero[16] = {};
  // In an MBR the partition table starts at byte 446 with 16 bytes per entry, so this clears entry
  // 1 and leaves entry 2 intact.
  card.Patch(446, zero, 16);
  if (kVariant == 1) GTEST_SKIP() << "the v1 volume is entry 1 itself";
  VolMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  // Sector 0 stands for no write-total sector, and the clear latch below shows that its absence is
  // not treated as an integrity failure.
  EXPECT_EQ(m.vol->wt_sector, 0u);
  EXPECT_EQ(m.vol->vol_error, 0);
  EXPECT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
}

}  // namespace
}  // namespace TRFS_NS

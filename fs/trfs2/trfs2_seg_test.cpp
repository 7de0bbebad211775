// System files read back into the tables, damaged records refused, the write unit, the
// per-channel sizing and the locked-file groups, in the build of the variant this file is
// compiled for.
#include <cstring>
#include <functional>
#include <vector>

#include "kstub/printk.h"
#include "trfs2_test_syscard.h"


namespace TRFS_NS {
namespace {


std::string Utf16(const u16 *s) {
  std::string out;
  for (; *s; s++) out += static_cast<char>(*s);
  return out;
}

TEST(SUITE(SystemFiles), ReadBackIntoTheTables) {
  SysCard card("--errlog ERRLOG.TXT --file-clus 64");
  SysMount m(card.path);
  ASSERT_EQ(m.MountTables(), TRFS_OK);
  const trfs2_volume &t = *m.vol;
  ASSERT_EQ(t.num_recs, 36u);
  ASSERT_EQ(t.num_seg, card.Get("num_segs"));
  ASSERT_EQ(t.num_flds, 5u);
  // Type-major records: N front, N back, N usb; E front; the unused slots carry size 0.
  const rec_desc &nf = t.rec[0];
  EXPECT_EQ(nf.rec_type, 0);
  EXPECT_EQ(nf.chan_slot, 0);
  EXPECT_EQ(nf.ents_per_file, 3u) << "26-character names: two long-name entries and the 8.3";
  EXPECT_EQ(nf.file_clus, 64u);
  EXPECT_EQ(nf.newest_ent, -1);
  EXPECT_EQ(Utf16(nf.suffix), "_F_N.mp4");
  EXPECT_EQ(Utf16(nf.tmp_suffix), "_F_N.tmp");
  EXPECT_EQ(Utf16(t.rec[1].suffix), "_R_N.mp4");
  EXPECT_EQ(Utf16(t.rec[6 + 4].suffix), "_S_E.mp4");
  EXPECT_EQ(t.rec[2].file_clus, 0u);
  EXPECT_EQ(t.rec[12].file_clus, 64u) << "every type is sized, folder or not";
  // Segments.
  EXPECT_EQ(t.seg[SEG_DIR].seg_type, SEG_TYPE_DIR);
  EXPECT_EQ(t.seg[SEG_DIR].first_clu, 2u);
  EXPECT_EQ(t.seg[SEG_DIR].last_clu, card.Get("dir_last"));
  EXPECT_EQ(t.seg[SEG_USR].rec_type, SEG_NONE);
  EXPECT_EQ(t.seg[SEG_USR].first_clu, card.Get("usr_first"));
  EXPECT_EQ(t.seg[SEG_MYF].rec_type, REC_TYPE_USER_FOLDER);
  EXPECT_EQ(t.seg[SEG_MYF].num_clus, card.Get("myf_last") - card.Get("myf_first") + 1);
  for (u32 i = SEG_FIRST_REC; i < t.num_seg; i++) {
    SCOPED_TRACE(i);
    const seg_desc &s = t.seg[i];
    const std::string k = "seg" + std::to_string(i) + "_";
    EXPECT_EQ(s.seg_type, SEG_TYPE_REC);
    EXPECT_EQ(s.first_clu, card.Get(k + "first"));
    EXPECT_EQ(s.last_clu, card.Get(k + "last"));
    EXPECT_EQ(s.num_clus, s.last_clu - s.first_clu + 1);
    EXPECT_EQ(s.dir_clu, card.Get(k + "dir"));
    EXPECT_EQ(s.first_ent, card.Get(k + "first_ent"));
    EXPECT_EQ(s.num_ents, card.Get(k + "last_ent") - card.Get(k + "first_ent") + 1);
    ASSERT_NE(s.fld, nullptr);
    EXPECT_EQ(s.fld->seg, &s);
    EXPECT_EQ(s.fld->dir_clu, s.dir_clu);
  }
  // Folders.
  EXPECT_EQ(Utf16(t.fld[0].name), "/");
  EXPECT_EQ(t.fld[1].dir_clu, 3u);
  EXPECT_EQ(Utf16(t.fld[2].name), "/normal");
  EXPECT_EQ(t.fld[2].fld_type, FLD_TYPE_REC);
  EXPECT_EQ(t.fld[2].rec_group[0], &t.rec[0]);
  EXPECT_EQ(t.fld[2].rec_group[1], nullptr);
  EXPECT_EQ(t.fld[3].rec_group[0], &t.rec[6]);
  EXPECT_EQ(Utf16(t.fld[4].name), "/myfolder");
  EXPECT_EQ(t.fld[4].seg, &t.seg[SEG_MYF]);
  EXPECT_EQ(seg_find_with_dir(m.vol.get(), t.seg[4].dir_clu), &t.fld[3]);
  EXPECT_EQ(seg_find_with_dir(m.vol.get(), 999999), nullptr);
  // Lists, error-log name, journal address, configuration.
  EXPECT_STREQ(fwi_files[0], "/*_FW.bin");
  EXPECT_STREQ(fwi_files[1], "");
  EXPECT_STREQ(sys_files[2], "/system/pimpactgevent.txt");
  EXPECT_STREQ(errlog_file_name, "ERRLOG.TXT");
  EXPECT_EQ(m.vol->log_sector, card.Get("log_block") >> 3);
  EXPECT_EQ(combined_mode, 0);
  EXPECT_EQ(fl_pre_alloc, 1);
  EXPECT_EQ(trfs2_pre_alloc_enable, 1);
  EXPECT_EQ(write_unit_size, TRFS_PICK(0x80000u, 0x20000u));
  EXPECT_EQ(trfs2_write_unit_size, write_unit_size);
  // Every mount starts with FRONT alone: single mode, one file per event.
  EXPECT_EQ(t.num_cam_enabled, 1u);
  EXPECT_EQ(t.cam_flag[CH_FRONT], 1);
  EXPECT_EQ(nf.event_clus, 64u);
  EXPECT_EQ(nf.unit_gcd, 1u);
}

TEST(SUITE(SystemFiles), CombinedModeReadsTheAllChannelSlot) {
  SysCard card("--combined");
  SysMount m(card.path);
  ASSERT_EQ(m.MountTables(), TRFS_OK);
  EXPECT_EQ(combined_mode, 1);
  EXPECT_EQ(Utf16(m.vol->rec[0].suffix), "_FO_N.mp4");
  EXPECT_EQ(Utf16(m.vol->rec[5].suffix), "_FR_N.mp4");
  EXPECT_EQ(m.vol->rec[5].event_clus, 64u);
}

// Where each system file's records lie, and which of their bytes the checksum covers.
struct RecordSpan {
  const char *file;
  u32 first_offset;  // of record 0 in the file
  u32 stride;
  u32 count;
  u32 covered;  // bytes from the record start that the checksum covers
};

// One flipped bit in any covered byte of any record makes the mount fail with 9.
TEST(SUITE(SystemFiles), FlippedByteInAnyRecordIsRefused) {
  SysCard card("--errlog ERRLOG.TXT");
  const std::vector<RecordSpan> spans = {
      {"CFG", 0, 32, 1, 32},        {"REC", 64, 64, 36, 32},  // up to the 8-character suffix
      {"SEG", 32, 32, card.Get("num_segs"), 32},
      {"FLD", 128, 128, 5, 16},     {"FWI", 0, 256, 2, 4},     {"SYS", 0, 256, 4, 4},
      {"ERL", 0, 64, 1, 4 + 10},
  };
  for (const RecordSpan &span : spans) {
    for (u32 r = 0; r < span.count; r++) {
      for (u32 b = 0; b < span.covered; b++) {
        // Every byte of the first record, the id, checksum and a middle byte of the others.
        if (r != 0 && b != 0 && b != 2 && b != std::min(9u, span.covered - 1)) continue;
        SCOPED_TRACE(std::string(span.file) + " record " + std::to_string(r) + " byte " +
                     std::to_string(b));
        SysMount m(card.path);
        const u64 at = card.ClusterSector(card.Get(std::string("sys_") + span.file)) * 512 +
                       span.first_offset + span.stride * r + b;
        u8 sector[512];
        ASSERT_EQ(m.dev->read(at / 512, sector, 1), 0);
        sector[at % 512] ^= 0x10;
        ASSERT_EQ(m.dev->write(at / 512, sector, 1), 0);
        EXPECT_EQ(m.MountTables(), TRFS_E_CHECKSUM);
      }
    }
  }
}

// Records whose checksum is right but whose counts, lengths or indexes do not fit the
// tables are refused before they are used.
TEST(SUITE(SystemFiles), RecordsThatDoNotFitTheTablesAreRefused) {
  SysCard card("");
  struct Case {
    const char *name;
    const char *file;
    u32 offset;  // in the file
    u8 value;
    bool reseal;  // recompute the record's checksum at the record starting at `record`
    u32 record;
    int want;
  };
  const std::vector<Case> cases = {
      {"rec count above 36", "REC", 0, 37, false, 0, TRFS_E_CHECKSUM},
      {"rec count 0", "REC", 0, 0, false, 0, TRFS_E_CHECKSUM},
      {"rec suffix longer than its field", "REC", 64 + 1, 12, true, 64, TRFS_E_CHECKSUM},
      {"rec out of type order", "REC", 64 + 6, 1, true, 64, TRFS_E_CHECKSUM},
      {"rec used slot of no entries", "REC", 64 + 8, 0, true, 64, TRFS_E_CHECKSUM},
      {"seg count above 8", "SEG", 0, 9, false, 0, TRFS_E_CHECKSUM},
      {"seg count without the fixed three", "SEG", 0, 2, false, 0, TRFS_E_CHECKSUM},
      {"seg of another kind", "SEG", 32 + 9, 2, true, 32, TRFS_E_CHECKSUM},
      {"seg folder beyond the folders", "SEG", 4 * 32 + 11, 9, true, 4 * 32, TRFS_E_CHECKSUM},
      {"fld count above 16", "FLD", 0, 17, false, 0, TRFS_E_CHECKSUM},
      {"fld name longer than its field", "FLD", 128 + 1, 56, true, 128, TRFS_E_CHECKSUM},
      {"fld segment beyond the segments", "FLD", 3 * 128 + 5, 7, true, 3 * 128, TRFS_E_CHECKSUM},
      {"fld group not at a type's first record", "FLD", 3 * 128 + 6, 7, true, 3 * 128, TRFS_E_CHECKSUM},
      {"fwi name longer than its field", "FWI", 1, 253, true, 0, TRFS_E_CHECKSUM},
      {"erl name longer than its field", "ERL", 1, 60, true, 0, TRFS_E_CHECKSUM},
      {"combined mode 2", "CFG", 1, 2, true, 0, TRFS_E_NOT_VOLUME},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SysMount m(card.path);
    const u64 base = card.ClusterSector(card.Get(std::string("sys_") + c.file)) * 512;
    u8 buf[8192];
    const u32 sectors = 9;
    ASSERT_EQ(m.dev->read(base / 512, buf, sectors), 0);
    buf[c.offset] = c.value;
    if (c.reseal) {
      u8 *rec = buf + c.record;
      u16 sum;
      const std::string f = c.file;
      if (f == "REC")
        sum = calc_rec_checksum(rec);
      else if (f == "FLD")
        sum = calc_fld_checksum(rec);
      else if (f == "FWI" || f == "ERL")
        sum = calc_erl_checksum(rec, std::min<u32>(rec[1], 252));
      else
        sum = calc_seg_checksum(rec);
      // A length beyond the field would make the sum read past the record; the reader must
      // refuse the length before it sums, so any stored sum will do there.
      le16_store(rec + 2, sum);
    }
    ASSERT_EQ(m.dev->write(base / 512, buf, sectors), 0);
    EXPECT_EQ(m.MountTables(), c.want);
  }
}

// Halfwords of 0xFFFF (the -1 of an unused field) push the rotated sum past 16 bits before it
// is cut; the values are the independent builder's.
TEST(SUITE(SystemFiles), ChecksumsOfAllOnesRecords) {
  std::vector<u8> rec(256, 0xFF);
  EXPECT_EQ(calc_seg_checksum(rec.data()), 0x0006);
  rec[1] = 12;
  EXPECT_EQ(calc_rec_checksum(rec.data()), 0x3402);
  EXPECT_EQ(calc_fld_checksum(rec.data()), 0x433E);
  rec[1] = 252;
  EXPECT_EQ(calc_erl_checksum(rec.data(), 252), 0xF405);
}

TEST(SUITE(SystemFiles), VersionMissingFileAndDumpFile) {
  {
    SysCard card("");
    SysMount m(card.path);
    const u64 at = card.ClusterSector(card.Get("sys_CFG")) * 512;
    u8 sector[512];
    ASSERT_EQ(m.dev->read(at / 512, sector, 1), 0);
    std::memcpy(sector + 5, "v2.42-230420-Vexa!", 18);  // one character beyond the 17
    le16_store(sector + 2, calc_cfg_checksum(sector));
    ASSERT_EQ(m.dev->write(at / 512, sector, 1), 0);
    kstub_printk_capture_begin();
    EXPECT_EQ(m.MountTables(), TRFS_E_NOT_VOLUME);
    const std::string console = kstub_printk_capture_end();
    EXPECT_NE(console.find("Format Versions mismatch: TRFS=v2.42-230420-Vexa CARD=v2.42-230420-Vexa!"),
              std::string::npos)
        << console;
  }
  {
    SysCard card("");
    SysMount m(card.path);
    // The SEG file's entry renamed: byte 5 of "$VXC_SEG FL$" in the folder system.
    const u64 dir = card.ClusterSector(3) * 512;
    u8 sector[512];
    ASSERT_EQ(m.dev->read(dir / 512, sector, 1), 0);
    ASSERT_EQ(std::memcmp(sector + 4 * 32, "$VXC_SEGFL$", 11), 0);
    sector[4 * 32 + 5] = 'X';
    ASSERT_EQ(m.dev->write(dir / 512, sector, 1), 0);
    EXPECT_EQ(m.MountTables(), TRFS_E_NOT_FOUND);
  }
  {
    SysCard card("--dump-file");
    SysMount m(card.path);
    kstub_printk_capture_begin();
    EXPECT_EQ(m.MountTables(), TRFS_E_INVAL);
    const std::string console = kstub_printk_capture_end();
    EXPECT_NE(console.find("seg_init : filesystem_dump.log found"), std::string::npos) << console;
  }
}

// The write unit is the smallest power of two from the variant's start over which the
// largest recording file spans at most 400 units (32-KiB clusters here).
TEST(SUITE(SystemFiles), WriteUnitFromTheLargestFile) {
  const u32 start_units_clus = TRFS_PICK(16u, 4u);  // clusters of the initial unit
  struct Case {
    u32 file_clus;
    u32 want;
  };
  const Case cases[] = {
      {400 * start_units_clus, TRFS_PICK(0x80000u, 0x20000u)},
      {401 * start_units_clus, TRFS_PICK(0x100000u, 0x40000u)},
      {1, TRFS_PICK(0x80000u, 0x20000u)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file_clus);
    SysCard card("--file-clus " + std::to_string(c.file_clus));
    SysMount m(card.path);
    ASSERT_EQ(m.MountTables(), TRFS_OK);
    EXPECT_EQ(write_unit_size, c.want);
  }
}

// --- folder of a file name and the directory-segment check ------------------------------------

TEST(SUITE(SystemFiles), FolderAndRecordingTypeOfAName) {
  SysCard card("");
  SysMount m(card.path);
  ASSERT_EQ(m.MountTables(), TRFS_OK);
  trfs2_volume *v = m.vol.get();
  const u32 normal = v->seg[3].dir_clu, event = v->seg[4].dir_clu;
  struct Case {
    const char *name;
    u32 dir;
    int seg;  // -1 none
    int rec;  // -1 none
  };
  const Case cases[] = {
      {"2024_0101_000001_A_F_N.mp4", normal, 3, 0},
      {"2024_0101_000001_A_r_n.MP4", normal, 3, 1},  // letter case differs
      {"2024_0101_000001_A_S_N.tmp", normal, 3, 4},  // still being written
      {"2024_0101_000001_A_F_E.mp4", normal, -1, -1},  // an event file in the normal folder
      {"2024_0101_000001_A_F_E.mp4", event, 4, 6},
      {"2024_0101_00001_A_F_N.mp4", normal, -1, -1},  // 17 characters before the suffix
      {"2024_0101_000001_A", normal, -1, -1},  // no suffix: never an unused slot's empty one
      {"..", normal, 3, -1},
      {"anything.txt", 2, 1, -1},  // the root is a plain folder
      {"anything.txt", 999, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.dir));
    trfs_file_name fn;
    char text[64];
    std::strcpy(text, c.name);
    ASSERT_EQ(nls_convert_cstr_name_to_file_name(&fn, text), TRFS_OK);
    rec_desc *rec = reinterpret_cast<rec_desc *>(1);
    seg_desc *seg = seg_find_with_name(v, c.dir, &fn, &rec);
    EXPECT_EQ(seg, c.seg < 0 ? nullptr : &v->seg[c.seg]);
    EXPECT_EQ(rec, c.rec < 0 ? nullptr : &v->rec[c.rec]);
  }
}

TEST(SUITE(SystemFiles), DirectorySegmentCheckAndRepair) {
  SysCard card("");
  const u32 normal_dir = card.Get("seg3_dir");
  struct Case {
    const char *name;
    u32 cluster;  // whose first entry gets a wrong check byte
    int want;
  };
  const Case cases[] = {
      {"intact", 0, SEG_DIR_SOUND},
      {"root entry", 2, SEG_DIR_BAD_PLAIN},
      {"system entry", 3, SEG_DIR_BAD_PLAIN},
      {"recording folder entry", normal_dir, SEG_DIR_BAD_FOLDER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SysMount m(card.path);
    if (c.cluster) {
      u8 sector[512];
      const u64 at = card.ClusterSector(c.cluster);
      ASSERT_EQ(m.dev->read(at, sector, 1), 0);
      sector[12] ^= 0x02;  // one checksum bit of entry 0
      ASSERT_EQ(m.dev->write(at, sector, 1), 0);
    }
    ASSERT_EQ(m.MountTables(), TRFS_OK);
    EXPECT_EQ(seg_check_dir_seg(&m.sb), c.want);
    seg_repair_dir_seg(&m.sb);
    EXPECT_EQ(seg_check_dir_seg(&m.sb), SEG_DIR_SOUND);
    SysMount again(*m.dev);
    ASSERT_EQ(again.MountTables(), TRFS_OK);
    EXPECT_EQ(seg_check_dir_seg(&again.sb), SEG_DIR_SOUND) << "the repair reached the card";
  }
}

// --- per-channel sizing ---------------------------------------------------------------------

struct SizingFixture {
  std::unique_ptr<trfs2_volume> vol = std::make_unique<trfs2_volume>();
  SizingFixture() {
    trfs2_volume &t = *vol;
    std::memset(&t, 0, sizeof t);
    t.num_recs = 36;
    for (u32 k = 0; k < 36; k++) {
      t.rec[k].rec_type = static_cast<u8>(k / 6);
      t.rec[k].chan_slot = static_cast<u8>(k % 6);
      t.rec[k].ents_per_file = 3;
      t.rec[k].file_clus = 512;
    }
    t.cam_flag[CH_FRONT] = 1;
    t.num_cam_enabled = 1;
    vol->cluster_bits = 16;  // 64-KiB clusters, 128-KiB write unit
    write_unit_bits = 17;
    combined_mode = 0;
  }
  rec_desc &R(u32 type, u32 slot) { return vol->rec[6 * type + slot]; }
};

TEST(SUITE(Sizing), FrontAndBackInterleaveByTheirSizes) {
  SizingFixture f;
  f.R(0, CH_FRONT).file_clus = 1024;
  f.R(0, CH_BACK).file_clus = 256;
  f.vol->cam_flag[CH_BACK] = 1;
  f.vol->num_cam_enabled = 2;
  ASSERT_EQ(seg_set_pre_alloc_size(f.vol.get()), TRFS_OK);
  EXPECT_EQ(f.R(0, CH_FRONT).unit_gcd, 128u);
  EXPECT_EQ(f.R(0, CH_FRONT).unit_share, 4u);
  EXPECT_EQ(f.R(0, CH_BACK).unit_share, 1u);
  EXPECT_EQ(f.R(0, CH_FRONT).round_units, 5u);
  EXPECT_EQ(f.R(0, CH_FRONT).event_clus, 1280u);
  EXPECT_EQ(f.R(0, CH_FRONT).event_ents, 6u);
  EXPECT_EQ(f.R(0, CH_BACK).event_clus, 0u);
  EXPECT_EQ(f.R(0, CH_LEFT).unit_share, 0u) << "disabled channel";
  EXPECT_EQ(f.R(0, CH_ALL).unit_share, 0u);
}

// Sizes of zero never reach a division: a missing channel size is refused with 23 and its
// flag cleared; a type none of whose channels fills one write unit is refused too.
TEST(SUITE(Sizing), ZeroSizesAreRefusedWithoutDividing) {
  {
    SizingFixture f;
    f.R(2, CH_BACK).file_clus = 0;
    f.vol->cam_flag[CH_BACK] = 1;
    f.vol->cam_flag[CH_USB] = 1;
    f.vol->num_cam_enabled = 3;
    kstub_printk_capture_begin();
    EXPECT_EQ(seg_set_pre_alloc_size(f.vol.get()), TRFS_E_INVAL);
    const std::string console = kstub_printk_capture_end();
    EXPECT_NE(console.find("3 file size too small (rec_type=2 cam_type=1 size=0)"), std::string::npos)
        << console;
    EXPECT_EQ(f.vol->cam_flag[CH_BACK], 0);
    EXPECT_EQ(f.vol->num_cam_enabled, 2u);
    EXPECT_EQ(f.R(0, CH_FRONT).round_units, 3u) << "sized before BACK was found missing";
    EXPECT_EQ(f.R(3, CH_FRONT).round_units, 2u) << "sized after: FRONT and USB";
  }
  {
    SizingFixture f;
    for (u32 k = 0; k < 6; k++) f.R(3, k).file_clus = 1;  // below one 2-cluster unit
    f.vol->cam_flag[CH_BACK] = 1;
    f.vol->num_cam_enabled = 2;
    EXPECT_EQ(seg_set_pre_alloc_size(f.vol.get()), TRFS_E_INVAL);
    EXPECT_EQ(f.R(3, CH_FRONT).unit_gcd, 0u);
    EXPECT_EQ(f.R(3, CH_FRONT).round_units, 0u);
  }
  {
    SizingFixture f;
    f.R(1, CH_FRONT).file_clus = 0;
    EXPECT_EQ(seg_set_pre_alloc_size(f.vol.get()), TRFS_E_INVAL);
    EXPECT_EQ(f.vol->cam_flag[CH_FRONT], 0);
    EXPECT_EQ(f.vol->num_cam_enabled, 0u);
  }
  {
    SizingFixture f;
    combined_mode = 1;
    f.R(4, CH_ALL).file_clus = 0;
    kstub_printk_capture_begin();
    EXPECT_EQ(seg_set_pre_alloc_size(f.vol.get()), TRFS_E_INVAL);
    EXPECT_NE(kstub_printk_capture_end().find("2 file size too small (rec_type=4 cam_type=5 size=0)"),
              std::string::npos);
    combined_mode = 0;
  }
}

// --- locked-file groups --------------------------------------------------------------------------

struct LockFixture : SizingFixture {
  seg_desc *seg;
  LockFixture() {
    trfs2_volume &t = *vol;
    t.num_seg = 4;
    seg = &t.seg[3];
    seg->seg_type = SEG_TYPE_REC;
    seg->rec_type = 0;
    seg->first_ent = 2;
    seg->last_ent = 61;
    seg->first_clu = 100;
    seg->last_clu = 100 + 4096 - 1;
    seg->num_clus = 4096;
    seg->oc = seg->lc = seg->first_clu - 1;
    write_unit_size = 0x20000;
    flck_init(vol.get());
  }
  flck_slot *Lock(u32 ch, u32 first, u16 time) {
    return flck_alloc(vol.get(), seg, 1000, first, first, 0x5000, time, &R(0, ch));
  }
};

// A group holds one file per channel: a second file of a channel already in the group starts
// a new group instead of taking (and overwriting) that channel's slot.
TEST(SUITE(LockedFiles), OneSlotPerChannelAndGroup) {
  LockFixture f;
  flck_slot *front = f.Lock(CH_FRONT, 200, 0x0800);
  flck_slot *back = f.Lock(CH_BACK, 201, 0x0800);
  ASSERT_NE(front, nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(front->group, back->group) << "one event, two channels";
  EXPECT_NE(front, back);
  flck_slot *front2 = f.Lock(CH_FRONT, 202, 0x0800);
  ASSERT_NE(front2, nullptr);
  EXPECT_NE(front2, front) << "the first file's slot is not reused";
  EXPECT_NE(front2->group, front->group);
  EXPECT_EQ(f.seg->flck.num_groups_used, 2u);
  EXPECT_EQ(front->group->num_files, 2u);
  // Combined-mode files (slot 5) take the FRONT slot of their own group.
  flck_slot *all = f.Lock(CH_ALL, 300, 0x0800);
  ASSERT_NE(all, nullptr);
  EXPECT_NE(all, front2);
  // Five events at most; every slot handed out is distinct.
  EXPECT_NE(f.Lock(CH_BACK, 400, 0x0900), nullptr);
  EXPECT_NE(f.Lock(CH_BACK, 500, 0x0A00), nullptr);
  EXPECT_EQ(f.Lock(CH_BACK, 600, 0x0B00), nullptr) << "a sixth event is refused";
  EXPECT_EQ(f.seg->flck.num_slots_used, 6u);
}

TEST(SUITE(LockedFiles), FilesOfOneEventShareAGroupWithinTwoSeconds) {
  LockFixture f;
  flck_slot *a = f.Lock(CH_FRONT, 200, 0x0800);          // 01:00:00
  flck_slot *b = f.Lock(CH_BACK, 210, 0x0800);           // same second
  flck_slot *c = f.Lock(CH_USB, 220, 0x0801 + 0);        // 2 seconds later
  flck_slot *d = f.Lock(CH_LEFT, 230, 0x0800 + 3);       // 6 seconds after the group's start
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->group, b->group);
  EXPECT_EQ(a->group, c->group);
  EXPECT_NE(a->group, d->group);
  // The group's range ends on the last cluster of its allocation unit.
  const u32 u = TRFS_ALLOC_UNIT >> 16;
  EXPECT_EQ((a->group->last_clu - 2 + 1) % u, 0u);
  EXPECT_EQ(a->group->first_clu, 200u);
  EXPECT_EQ(a->group->order, 0);
  EXPECT_EQ(d->group->order, 1);
}

// A large file joins the event whose range its own overlaps. The group's range must then hold
// every cluster of both, also when the file runs over the segment's end and the group does
// not: a range that kept only one side would leave the rest of the locked file to the free
// run's search, which takes its used clusters for damage.
TEST(SUITE(LockedFiles), AJoiningFileKeepsAllItsClustersInTheGroup) {
  struct Case {
    const char *what;
    u32 g0, g1, f0, f1;  // the group's first file, the joining file
  };
  const u32 end = 100 + 4096 - 1;
  const Case cases[] = {
      {"neither wraps", 200, 399, 300, 599},
      {"the joining file wraps", 200, 399, 4000, 299},
      {"the joining file wraps, the group lies in its tail", 4010, 4089, 4000, 299},
      {"the group wraps", 4000, 299, 200, 399},
      {"both wrap", 4000, 199, 4050, 299},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LockFixture f;
    flck_slot *a = flck_alloc(f.vol.get(), f.seg, 1u << 20, c.g0, c.g1, 0x5000, 0x0800, &f.R(0, CH_FRONT));
    flck_slot *b = flck_alloc(f.vol.get(), f.seg, 1u << 20, c.f0, c.f1, 0x5000, 0x0900, &f.R(0, CH_BACK));
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->group, b->group) << "the ranges overlap";
    const flck_group &g = *a->group;
    auto in_group = [&](u32 clu) {
      return g.first_clu <= g.last_clu ? clu >= g.first_clu && clu <= g.last_clu : clu >= g.first_clu || clu <= g.last_clu;
    };
    auto each = [&](u32 first, u32 last, auto fn) {
      for (u32 clu = first;; clu = clu == end ? 100 : clu + 1) {
        fn(clu);
        if (clu == last) break;
      }
    };
    u32 outside = 0;
    each(c.g0, c.g1, [&](u32 clu) { outside += !in_group(clu); });
    each(c.f0, c.f1, [&](u32 clu) { outside += !in_group(clu); });
    EXPECT_EQ(outside, 0u) << "group " << g.first_clu << ".." << g.last_clu;
    EXPECT_EQ(g.wraps, g.last_clu < g.first_clu);
    EXPECT_EQ(g.num_clus, g.last_clu + 1 - g.first_clu + (g.wraps ? 4096u : 0u));
    EXPECT_LT(g.num_clus, 4096u) << "no more than the two files span";
  }
}

}  // namespace
}  // namespace TRFS_NS

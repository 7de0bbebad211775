// Directory entries and slots on builder cards with 4 KiB clusters (128 entries a cluster):
// entry fields and checksums, extension entries, slot helpers across cluster borders, the
// search by name (also in damaged directories), and entries written through these functions
// as mtools, an outside FAT reader, lists them.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "trfs2_test_card.h"

namespace TRFS_NS {
namespace {

const trfs_tm kStamp = {44, 5, 23, 2, 21, 49, 0};  // 2024-05-23 02:21:49

struct DirFixture {
  Card card{"--cluster-kib 4"};
  Mounted m{card.path};
  DirFixture() { EXPECT_EQ(m.MountToGeometry(), TRFS_OK); }
  super_block *sb() { return &m.sb; }
  trfs2_volume *vol() { return m.vol.get(); }
  // The entry at index i of directory d, copied out.
  trfs_dentry Entry(u32 d, u32 i) {
    u32 block;
    const trfs_dentry *e = dir_get_entry(sb(), d, i, &block);
    EXPECT_NE(e, nullptr);
    trfs_dentry copy{};
    if (e) std::memcpy(&copy, e, sizeof copy);
    dir_cache_release_blk(sb(), block);
    return copy;
  }
  void Put(u32 d, u32 i, const trfs_dentry &value) {
    u32 block;
    trfs_dentry *e = dir_get_entry(sb(), d, i, &block);
    ASSERT_NE(e, nullptr);
    std::memcpy(e, &value, sizeof value);
    dir_cache_mark_dirty_and_release_blk(sb(), block);
  }
  // A file or folder as a create would write it: free slots from the folder's search, the
  // numeric tail of the short entry's index for a changed 8.3 name, extension entries below
  // the short entry. The index of the short entry, or -1.
  s32 Create(u32 d, const char *text, u8 type = ENTRY_FILE, u32 clu = 0) {
    trfs_file_name name;
    std::string copy = text;
    if (nls_convert_cstr_name_to_file_name(&name, copy.data()) != TRFS_OK) return -1;
    const s32 index = dir_find_empty_entries_for_usr_seg(sb(), d, name.num_exts + 1);
    if (index < 0) return -1;
    if (name.lossy != 0) dos_name_attach_numeric_tail(name.dos_name, static_cast<u32>(index));
    const u8 checksum = dos_name_calc_checksum(name.dos_name);
    for (u32 k = 1; k <= name.num_exts; k++) {
      trfs_dentry e;
      const u8 ordinal = static_cast<u8>(k == name.num_exts ? k + 0x40 : k);
      dentry_init_ext(&e, ordinal, checksum, name.uni_name + 13 * (k - 1));
      Put(d, static_cast<u32>(index) - k, e);
    }
    trfs_dentry e{};
    dentry_init(&e, type, &kStamp, clu, 0, name.dos_name, name.lcase);
    if (name.dot_kind == DOT_KIND_LEADING) {
      e.attr |= ATTR_HIDDEN;
      e.check = dentry_calc_checksum(&e, type);
    }
    Put(d, static_cast<u32>(index), e);
    return index;
  }
  s32 Find(u32 d, const char *text, u8 want = WANT_ANY) {
    trfs_file_name name;
    std::string copy = text;
    EXPECT_EQ(nls_convert_cstr_name_to_file_name(&name, copy.data()), TRFS_OK) << text;
    return dir_find_entry_with_name_for_usr_seg(sb(), d, &name, want);
  }
  // Gives the root a second cluster.
  void GrowRoot(u32 clu) {
    ASSERT_EQ(fat_write(sb(), FIRST_CLUSTER, clu), TRFS_OK);
    ASSERT_EQ(fat_write(sb(), clu, FAT_EOC), TRFS_OK);
  }
};

std::u16string Units(const u16 *u) { return std::u16string(reinterpret_cast<const char16_t *>(u)); }

TEST(SUITE(Dentry), FieldsTimesAndChecksums) {
  trfs_dentry e{};
  const u8 name[] = "CAM1    MP4";
  trfs_tm odd = kStamp;  // second 49
  dentry_init(&e, ENTRY_FILE, &odd, 0x00123456, 1, name, 0x18);
  EXPECT_EQ(e.cam, 101);
  EXPECT_EQ(dentry_get_cam0(&e), 1);
  EXPECT_EQ(dentry_get_clu0(&e), 0x00123456u);
  EXPECT_EQ(le16_load(e.clu_hi), 0x12);
  EXPECT_EQ(e.attr, ATTR_ARCHIVE);
  EXPECT_EQ(e.check & 0x98, 0x98) << "marker bit and case bits";
  EXPECT_EQ(dentry_get_checksum(&e, ENTRY_FILE), dentry_calc_checksum(&e, ENTRY_FILE) & 0x66);
  EXPECT_EQ(le16_load(e.ctime), 2 << 11 | 21 << 5 | 24);
  EXPECT_EQ(le16_load(e.cdate), 44 << 9 | 5 << 5 | 23);
  EXPECT_EQ(le16_load(e.adate), le16_load(e.cdate));
  EXPECT_EQ(le16_load(e.wtime), le16_load(e.ctime));
  // The checksum covers name, attribute, cluster and size, not the camera or the times.
  const u8 before = dentry_calc_checksum(&e, ENTRY_FILE);
  trfs_tm later = {45, 1, 2, 3, 4, 6, 0};
  dentry_set_time(&e, 1, &later);
  EXPECT_EQ(dentry_calc_checksum(&e, ENTRY_FILE), before);
  EXPECT_EQ(le16_load(e.cdate), 44 << 9 | 5 << 5 | 23) << "write time only";
  EXPECT_EQ(le16_load(e.wdate), 45 << 9 | 1 << 5 | 2);
  dentry_set_time(&e, 2, &odd);
  EXPECT_EQ(le16_load(e.adate), 44 << 9 | 5 << 5 | 23);
  dentry_set_time(&e, 7, &later);
  EXPECT_EQ(le16_load(e.wdate), 44 << 9 | 5 << 5 | 23) << "other values write nothing";
  bool changed = false;
  for (u32 size = 1; size <= 16; size++) {
    le32_store(e.size, size);
    changed |= dentry_calc_checksum(&e, ENTRY_FILE) != before;
  }
  EXPECT_TRUE(changed) << "the size is covered";

  // Types by the first matching rule, and set by the type.
  struct {
    u8 b0, attr, type;
  } types[] = {{0x00, 0x0F, ENTRY_UNUSED}, {0xE5, 0x10, ENTRY_DELETED}, {'A', 0x0F, ENTRY_EXT},
               {'A', 0x08, ENTRY_LABEL},   {'A', 0x28, ENTRY_LABEL},    {'A', 0x12, ENTRY_DIR},
               {'A', 0x18, ENTRY_FILE},    {'A', 0x21, ENTRY_FILE}};
  for (const auto &t : types) {
    e.name[0] = t.b0;
    e.attr = t.attr;
    EXPECT_EQ(dentry_get_type(&e), t.type) << int(t.b0) << "/" << int(t.attr);
  }
  e.name[0] = 'A';
  EXPECT_EQ(dentry_get_type(dentry_set_type(&e, ENTRY_DIR)), ENTRY_DIR);
  EXPECT_EQ(dentry_get_type(dentry_set_type(&e, ENTRY_FILE)), ENTRY_FILE);
  EXPECT_EQ(dentry_calc_checksum(&e, ENTRY_EXT), 0);
  EXPECT_EQ(dentry_get_checksum(&e, ENTRY_UNUSED), 0xFF);

  // A deleted entry's check byte is never 0: a sum of 0 is stored as 0xFF.
  dentry_set_type(&e, ENTRY_DELETED);
  reinterpret_cast<u8 *>(&e)[31] = 0;
  const u8 partial = dentry_calc_checksum(&e, ENTRY_DELETED);
  reinterpret_cast<u8 *>(&e)[31] = static_cast<u8>(256 - partial);
  EXPECT_EQ(dentry_calc_checksum(&e, ENTRY_DELETED), 0xFF);
}

TEST(SUITE(Dentry), ChecksumsAgreeWithTheImageBuilder) {
  DirFixture f;
  for (auto [d, i] : {std::pair<u32, u32>{2, 0}, {3, 0}, {3, 1}}) {
    const trfs_dentry e = f.Entry(d, i);
    const u8 type = dentry_get_type(&e);
    EXPECT_EQ(dentry_calc_checksum(&e, type), e.check) << "dir " << d << " entry " << i;
  }
  const u8 dos[] = "README  TXT";
  EXPECT_EQ(dos_name_calc_checksum(dos), 0x73) << "long-name checksum of the FAT format";
}

TEST(SUITE(Dentry), ExtensionEntriesCarryUpTo255Units) {
  DirFixture f;
  // 13 units fill one entry: ordinal 0x41, no terminator in it.
  ASSERT_EQ(f.Create(FIRST_CLUSTER, "abcdefghijklm"), 2);
  const trfs_dentry ext = f.Entry(FIRST_CLUSTER, 1);
  EXPECT_EQ(ext.name[0], 0x41);
  EXPECT_EQ(ext.attr, ATTR_EXT);
  EXPECT_EQ(ext.check, 0);
  EXPECT_EQ(le16_load(reinterpret_cast<const u8 *>(&ext) + 30), 'm');
  u16 units[14];
  EXPECT_EQ(dentry_extract_uni_name(&ext, units), 13u);
  EXPECT_EQ(units[13], 0) << "a full last entry gets a terminator";
  u16 name[TRFS_MAX_NAME + 1] = {0};
  ext_entry_get_uni_name(f.sb(), FIRST_CLUSTER, 2, name);
  EXPECT_EQ(Units(name), u"abcdefghijklm");
  EXPECT_EQ(dir_count_num_exts(f.sb(), FIRST_CLUSTER, 2), 1u);

  // 255 units take 20 entries; the last holds 8 units, the terminator and 0xFFFF.
  const std::string longest(255, 'q');
  const s32 at = f.Create(FIRST_CLUSTER, longest.c_str());
  ASSERT_EQ(at, 23);
  const trfs_dentry last = f.Entry(FIRST_CLUSTER, 3);
  EXPECT_EQ(last.name[0], 0x40 + 20);
  const u8 *raw = reinterpret_cast<const u8 *>(&last);
  EXPECT_EQ(le16_load(raw + 14 + 4), 'q') << "unit 7";
  EXPECT_EQ(le16_load(raw + 14 + 6), 0) << "unit 8: the terminator";
  EXPECT_EQ(le16_load(raw + 30), 0xFFFF);
  EXPECT_EQ(dentry_extract_uni_name(&last, units), 8u);
  name[0] = 0;
  ext_entry_get_uni_name(f.sb(), FIRST_CLUSTER, static_cast<u32>(at), name);
  EXPECT_EQ(Units(name), std::u16string(255, u'q'));
  EXPECT_EQ(dir_count_num_exts(f.sb(), FIRST_CLUSTER, static_cast<u32>(at)), 20u);
  name[0] = 0;
  ext_entry_get_uni_name(f.sb(), FIRST_CLUSTER, 0, name);
  EXPECT_EQ(name[0], 0) << "an entry without extension entries";
}

TEST(SUITE(Dir), SlotsAcrossClusterBorders) {
  DirFixture f;
  EXPECT_EQ(f.vol()->clu_dentry_bits, 7u);
  f.GrowRoot(20);
  u32 block;
  trfs_dentry *e = dir_get_entry(f.sb(), FIRST_CLUSTER, 127, &block);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(block, clu_to_block(f.vol(), 2));
  dir_cache_release_blk(f.sb(), block);
  e = dir_get_entry(f.sb(), FIRST_CLUSTER, 128, &block);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(block, clu_to_block(f.vol(), 20)) << "index 128 is in the second cluster";
  EXPECT_EQ(reinterpret_cast<u8 *>(e), dir_cache_get_blk(f.sb(), block));
  dir_cache_release_blk(f.sb(), block);
  dir_cache_release_blk(f.sb(), block);
  EXPECT_EQ(dir_get_entry(f.sb(), FIRST_CLUSTER, 256, &block), nullptr) << "past the chain";
  EXPECT_EQ(f.vol()->vol_error, 1);
}

TEST(SUITE(Dir), FreeRunsAndFirstClusters) {
  DirFixture f;
  f.GrowRoot(20);
  // Fill the root up to index 125; 126..127 free, the run of 4 ends in the next cluster.
  trfs_dentry used{};
  dentry_init(&used, ENTRY_FILE, &kStamp, 0, 0, reinterpret_cast<const u8 *>("FILLER  BIN"), 0);
  for (u32 i = 1; i < 126; i++) f.Put(FIRST_CLUSTER, i, used);
  trfs_dentry deleted = used;
  dentry_set_type(&deleted, ENTRY_DELETED);
  f.Put(FIRST_CLUSTER, 50, deleted);
  f.Put(FIRST_CLUSTER, 51, deleted);
  EXPECT_EQ(dir_search_deleted_or_unused_entries(f.sb(), FIRST_CLUSTER, 2), 51);
  EXPECT_EQ(dir_find_empty_entries_for_usr_seg(f.sb(), FIRST_CLUSTER, 4), 129);
  EXPECT_EQ(dir_search_deleted_or_unused_entries(f.sb(), FIRST_CLUSTER, 131), -1) << "chain end";

  trfs_dentry with_clu = used;
  dentry_set_clu0(&with_clu, 777);
  f.Put(FIRST_CLUSTER, 130, with_clu);
  EXPECT_EQ(dir_find_entry_with_first_clu(f.sb(), FIRST_CLUSTER, 777, WANT_ANY), -2)
      << "the unused entries at 126 end the search before it";
  f.Put(FIRST_CLUSTER, 100, with_clu);
  EXPECT_EQ(dir_find_entry_with_first_clu(f.sb(), FIRST_CLUSTER, 777, WANT_ANY), 100);
  EXPECT_EQ(dir_find_entry_with_first_clu(f.sb(), FIRST_CLUSTER, 777, ENTRY_DIR), -2);
  EXPECT_EQ(dir_find_entry_with_first_clu(f.sb(), FIRST_CLUSTER, 3, ENTRY_DIR), 0) << "system";
  EXPECT_EQ(dir_find_entry_with_first_clu(f.sb(), FIRST_CLUSTER, 2, WANT_ANY), -1) << "the root";
}

TEST(SUITE(Dir), RecordingRingSlots) {
  seg_desc seg{};
  seg.first_ent = 10;
  seg.last_ent = 109;
  rec_desc rec{};
  rec.ents_per_file = 2;
  struct {
    s32 le;
    u32 n;
    s32 want;
  } cases[] = {{11, 2, 13}, {107, 2, 109}, {108, 2, 11}, {103, 6, 105}, {104, 6, 11}, {109, 2, 11}};
  for (const auto &c : cases) {
    seg.le = c.le;
    EXPECT_EQ(dir_find_empty_entries_for_rec_seg(nullptr, &seg, &rec, c.n), c.want) << "le " << c.le;
  }
}

TEST(SUITE(Dir), SearchByName) {
  DirFixture f;
  const s32 readme = f.Create(FIRST_CLUSTER, "readme.txt");
  const s32 mixed = f.Create(FIRST_CLUSTER, "ReadMe.md");
  const s32 utf = f.Create(FIRST_CLUSTER, "\xC3\x9C" "ber Caf\xC3\xA9.mp4");
  const s32 folder = f.Create(FIRST_CLUSTER, "Front", ENTRY_DIR, 40);
  const s32 two_full = f.Create(FIRST_CLUSTER, "Abcdefghijklmnopqrstuvwxyz");  // 2 x 13 units
  EXPECT_EQ(f.Find(FIRST_CLUSTER, "README.TXT"), readme) << "the 8.3 name, any case";
  EXPECT_EQ(f.Find(FIRST_CLUSTER, "readme.md"), mixed) << "the long name, any case";
  EXPECT_EQ(f.Find(FIRST_CLUSTER, "\xC3\xBC" "BER CAF\xC3\x89.MP4"), utf);
  EXPECT_EQ(f.Find(FIRST_CLUSTER, "front"), folder);
  EXPECT_EQ(f.Find(FIRST_CLUSTER, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"), two_full);
  EXPECT_EQ(f.Find(FIRST_CLUSTER, "ABCDEFGHIJKLMNOPQRSTUVWXY"), -2);
  EXPECT_EQ(f.Find(FIRST_CLUSTER, "front", ENTRY_FILE), -2);
  EXPECT_EQ(f.Find(FIRST_CLUSTER, "readme.txt", ENTRY_DIR), -2);
  EXPECT_EQ(f.Find(FIRST_CLUSTER, "system", ENTRY_DIR), 0);
  EXPECT_EQ(f.Find(FIRST_CLUSTER, "missing.txt"), -2);
  EXPECT_EQ(f.Find(FIRST_CLUSTER, "."), -1);
  EXPECT_EQ(f.Find(FIRST_CLUSTER, ".."), -1);
  EXPECT_EQ(f.Find(3, "."), 0) << "only the root answers -1";
  // A changed 8.3 name is found only by its long name: its short name carries a tail.
  const trfs_dentry e = f.Entry(FIRST_CLUSTER, static_cast<u32>(mixed));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(e.name), 11), "README~3MD ");

  // A recording folder's directory lies in contiguous clusters the FAT does not link.
  const u32 rec_dir = 30;
  fld_desc fld{};
  fld.dir_clu = rec_dir;
  fld.num_dir_clus = 2;
  seg_desc seg{};
  seg.dir_clu = rec_dir;
  seg.fld = &fld;
  trfs_dentry entry{};
  dentry_init(&entry, ENTRY_FILE, &kStamp, 0, 0, reinterpret_cast<const u8 *>("R0001   MP4"), 0);
  for (u32 i = 0; i < 200; i++) {
    u32 block;
    trfs_dentry *p = reinterpret_cast<trfs_dentry *>(
        dir_cache_get_blk(f.sb(), clu_to_block(f.vol(), rec_dir + (i >> 7)) + ((i & 127) >> 7)));
    block = clu_to_block(f.vol(), rec_dir + (i >> 7));
    p[i & 127] = entry;
    p[i & 127].name[4] = static_cast<u8>('A' + i % 26);
    p[i & 127].name[3] = static_cast<u8>('A' + i / 26);
    dir_cache_mark_dirty_and_release_blk(f.sb(), block);
  }
  trfs_file_name name;
  std::string text = "r00hc.mp4";  // i = 7 * 26 + 2 = 184
  ASSERT_EQ(nls_convert_cstr_name_to_file_name(&name, text.data()), TRFS_OK);
  EXPECT_EQ(dir_find_entry_with_name_for_rec_seg(f.sb(), &seg, &name, ENTRY_FILE), 184);
  fld.num_dir_clus = 1;
  EXPECT_EQ(dir_find_entry_with_name_for_rec_seg(f.sb(), &seg, &name, ENTRY_FILE), -2);
  EXPECT_EQ(f.vol()->vol_error, 0);
}

// Damaged long-name runs never write past a name buffer: ordinals far beyond a name, a run
// longer than any name, a run with no last part.
TEST(SUITE(Dir), DamagedLongNameRunsStayBounded) {
  DirFixture f;
  f.GrowRoot(20);
  const u8 dos[] = "DAMAGED BIN";
  const u8 cs = dos_name_calc_checksum(dos);
  std::u16string units(13, u'x');
  trfs_dentry ext;
  // 60 extension entries without a last-part flag, ordinals 1..63 and beyond, then a file.
  for (u32 i = 1; i <= 60; i++) {
    dentry_init_ext(&ext, static_cast<u8>(i), cs, reinterpret_cast<const u16 *>(units.c_str()));
    f.Put(FIRST_CLUSTER, i, ext);
  }
  dentry_init_ext(&ext, 0x7F, cs, reinterpret_cast<const u16 *>(units.c_str()));
  f.Put(FIRST_CLUSTER, 61, ext);
  trfs_dentry file{};
  dentry_init(&file, ENTRY_FILE, &kStamp, 0, 0, dos, 0);
  f.Put(FIRST_CLUSTER, 62, file);

  u16 name[TRFS_MAX_NAME + 1] = {0};
  ext_entry_get_uni_name(f.sb(), FIRST_CLUSTER, 62, name);
  EXPECT_EQ(Units(name).size(), 0u) << "ordinal 0x7F gives no units, and it ends the run";
  name[0] = 0;
  ext_entry_get_uni_name(f.sb(), FIRST_CLUSTER, 61, name);
  EXPECT_EQ(Units(name).size(), 255u) << "60 entries of 13 units, cut at a name's length";
  EXPECT_EQ(name[255], 0);
  EXPECT_EQ(dir_count_num_exts(f.sb(), FIRST_CLUSTER, 62), 1u) << "0x7F carries the last-part flag";
  EXPECT_EQ(dir_count_num_exts(f.sb(), FIRST_CLUSTER, 61), 60u) << "down to index 0 at most";

  EXPECT_EQ(f.Find(FIRST_CLUSTER, "damaged.bin"), 62) << "the 8.3 name still finds it";
  EXPECT_EQ(f.Find(FIRST_CLUSTER, std::string(255, 'x').c_str()), -2);
  fld_desc fld{};
  fld.dir_clu = FIRST_CLUSTER;
  fld.num_dir_clus = 1;
  seg_desc seg{};
  seg.dir_clu = FIRST_CLUSTER;
  seg.fld = &fld;
  trfs_file_name want;
  std::string text(39, 'x');  // ordinals 1..3: would fit a recording folder's buffer
  ASSERT_EQ(nls_convert_cstr_name_to_file_name(&want, text.data()), TRFS_OK);
  EXPECT_EQ(dir_find_entry_with_name_for_rec_seg(f.sb(), &seg, &want, WANT_ANY), -2)
      << "a run with ordinals past the recording buffer matches no long name";
  text = "damaged.bin";
  ASSERT_EQ(nls_convert_cstr_name_to_file_name(&want, text.data()), TRFS_OK);
  EXPECT_EQ(dir_find_entry_with_name_for_rec_seg(f.sb(), &seg, &want, WANT_ANY), 62);
  EXPECT_EQ(f.vol()->vol_error, 0);
}

// --- an outside reader ------------------------------------------------------------------------

std::string Mdir(const std::string &image, const std::string &folder) {
  // mtools prints the names in the locale's character set ("_" for what a bare "C" cannot
  // show): the test names one, as a caller's environment may set none.
  const std::string cmd = "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mdir -a -i " + image + " ::" + folder + " 2>&1";
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  return out;
}

TEST(SUITE(Dentry), EntriesAndLongNamesReadByMtools) {
  if (TRFS_PICK(false, true)) GTEST_SKIP() << "mtools reads the FAT32-style v1 volume only";
  DirFixture f;
  const std::string image = f.card.path + ".written";
  const char *names[] = {
      "ReadMe Again.txt",
      "2024_0523_022149_F.mp4",
      ("\xC3\x9C" "bersicht Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.mp4"),
      "a.b.c",
      "abcdefghijklm",
  };
  // A character past U+FFFF is a surrogate pair in the long name; mtools 4.0 prints each unit
  // of a pair on its own (as "_"), a later one may join them.
  const char *emoji = "x\xF0\x9F\x98\x81.bin";
  ASSERT_GT(f.Create(FIRST_CLUSTER, "readme.txt"), 0);
  for (const char *n : names) ASSERT_GT(f.Create(FIRST_CLUSTER, n), 0) << n;
  ASSERT_GT(f.Create(FIRST_CLUSTER, emoji), 0);
  ASSERT_GT(f.Create(FIRST_CLUSTER, "Event Folder", ENTRY_DIR, 40), 0);
  ASSERT_EQ(fat_write(f.sb(), 40, FAT_EOC), TRFS_OK);  // an empty folder's cluster
  const std::string longest(200, 'L');
  ASSERT_GT(f.Create(FIRST_CLUSTER, (longest + ".txt").c_str()), 0);
  ASSERT_EQ(fs_sync(f.sb()), TRFS_OK);
  ASSERT_TRUE(f.m.dev->save(image));
  const std::string listing = Mdir(image, "/");
  for (const char *n : names) EXPECT_NE(listing.find(n), std::string::npos) << n << "\n" << listing;
  EXPECT_NE(listing.find(longest + ".txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Event Folder"), std::string::npos) << listing;
  EXPECT_NE(listing.find("<DIR>"), std::string::npos);
  EXPECT_NE(listing.find("readme   txt"), std::string::npos) << "the case bits, as mtools shows them\n"
                                                            << listing;
  EXPECT_NE(listing.find("2024-05-23   2:21"), std::string::npos) << listing;
  EXPECT_TRUE(listing.find(std::string(" ") + emoji + "\n") != std::string::npos ||
              listing.find(" x__.bin\n") != std::string::npos)
      << listing;
  EXPECT_NE(listing.find("10 files"), std::string::npos) << listing;
  // The core reads back what it wrote from the saved card.
  Mounted again(image);
  ASSERT_EQ(again.MountToGeometry(), TRFS_OK);
  trfs_file_name name;
  std::string text = "\xC3\xBC" "BERSICHT CAF\xC3\x89 \xE6\x97\xA5\xE6\x9C\xAC \xD0\xA4\xD0\x90\xD0\x99\xD0\x9B.MP4";
  ASSERT_EQ(nls_convert_cstr_name_to_file_name(&name, text.data()), TRFS_OK);
  EXPECT_GT(dir_find_entry_with_name_for_usr_seg(&again.sb, FIRST_CLUSTER, &name, ENTRY_FILE), 0);
  unlink(image.c_str());
}

}  // namespace
}  // namespace TRFS_NS

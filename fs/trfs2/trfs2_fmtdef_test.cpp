// The format-default tables and the recording-type records derived from them, in the build
// of the variant this file is compiled for.
#include <cstring>
#include <fstream>
#include <string>

#include "trfs2_test_syscard.h"

namespace TRFS_NS {
namespace {

// Indexed by recording type, in the row order of fname_set: type 0 ends in N, type 5 in C.
constexpr char TYPE_LETTERS[] = "NEPIMC";

TEST(SUITE(FormatDefaults), FolderTable) {
  struct Row {
    const char *name;
    u8 key, percent;
  } want[] = {{"/normal", 0, 50},   {"/event", 1, 20},     {"/parking", 2, 20},
              {"/motion", 4, 10},   {"/camcorder", 5, 0},  {"/myfolder", 6, 0}};
  // Summed from the table itself, not from the expected rows, to check that the folders share out
  // exactly 100 percent.
  u32 percent = 0;
  for (u32 i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(dir_struct[i].name, want[i].name);
    EXPECT_EQ(dir_struct[i].key, want[i].key);
    EXPECT_EQ(dir_struct[i].percent, want[i].percent);
    percent += dir_struct[i].percent;
  }
  EXPECT_EQ(percent, 100u) << "the format refuses any other sum";
  for (u32 i = 6; i < SEG_MAX_FLDS; i++) EXPECT_EQ(dir_struct[i].name[0], 0) << i;
}

// The sets as the Part's table shows them for N; every type has its own letter at the end.
TEST(SUITE(FormatDefaults), FileNameSetsOfEveryType) {
  // A null pointer stands for a slot the set has no file for, where the table must hold "".
  // Elsewhere the type's letter is appended: set 1, slot 5, type 0 gives "_" + "N" = "_N".
  const char *pattern[FMT_NAME_SETS][SEG_CH_SLOTS] = {
      {"_F_", "_R_", nullptr, nullptr, "_S_", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, "_"},
      {"_FO_", nullptr, nullptr, nullptr, nullptr, "_FR_"},
  };
  for (u32 set = 0; set < FMT_NAME_SETS; set++)
    for (u32 t = 0; t < SEG_REC_TYPES; t++)
      for (u32 slot = 0; slot < SEG_CH_SLOTS; slot++) {
        const std::string want =
            pattern[set][slot] ? std::string(pattern[set][slot]) + TYPE_LETTERS[t] : "";
        // The expected side is a std::string, so this compares the characters and not the
        // pointers.
        EXPECT_EQ(fname_set[set][t][slot], want) << "set " << set << " type " << t << " slot " << slot;
      }
}

// These are checks of global variables in their initial state. They hold only while nothing else
// in the process has changed them, which is why the other tests here fill rows of their own and
// not file_info.
TEST(SUITE(FormatDefaults), ExtensionsSizesAndClasses) {
  EXPECT_STREQ(fname_ext[0], ".avi");
  EXPECT_STREQ(fname_ext[1], ".mp4");
  EXPECT_EQ(fname_ext_index, 1u);
  EXPECT_EQ(fname_set_index, 0u);
  EXPECT_EQ(default_myf_seg_size, 1024u);
  EXPECT_EQ(default_cam_seg_size, 1024u);
  EXPECT_EQ(suffix_pos, 18u);
  for (u32 t = 0; t < SEG_REC_TYPES; t++) {
    // The comparison is bytewise over the whole row, so a stray value in any column fails it.
    const file_info_row zero{};
    EXPECT_EQ(std::memcmp(&file_info[t], &zero, sizeof zero), 0) << "row " << t;
  }
  struct Class {
    u32 files, usr_mib;
  } want[FMT_CAPA_CLASSES] = {{250, 512},    {500, 1024},    {1000, 2048},   {2000, 4096},
                              {4000, 8192},  {8000, 16384},  {16000, 32768}, {32000, 65536}};
  for (u32 c = 0; c < FMT_CAPA_CLASSES; c++) {
    SCOPED_TRACE(c);
    EXPECT_EQ(files_per_folder[c], want[c].files);
    EXPECT_EQ(def_usr_seg_size[c], want[c].usr_mib);
    EXPECT_EQ(def_cluster_size[c], 65536u);
  }
}

// Bounded by the field size: a name that fills its field without a terminating zero is returned
// whole, and the read does not run on into the next field.
std::string Field(const char *f) { return std::string(f, strnlen(f, FMT_SUFFIX_BYTES)); }

// Every type's names and entries per file, for each set and extension: the longest name of
// the type decides the entries of all six slots.
TEST(SUITE(FormatDefaults), FileNamesAndEntriesPerFileOfEachSet) {
  // The lengths are 18 plus text plus extension: "_F_N" gives 18 + 4 + 4 = 26 and 3 entries, "_N"
  // gives 18 + 2 + 4 = 24 and also 3. "_FO_N" gives 27, one character more than two long-name
  // entries hold, hence 4.
  struct Case {
    u32 set, ext;
    u32 slot;  // a slot the set names
    const char *text;  // for N
    u32 name_len, ents_per_file;
  } cases[] = {
      {0, 1, 0, "_F_N", 26, 3},  {0, 1, 4, "_S_N", 26, 3},  {0, 0, 1, "_R_N", 26, 3},
      {1, 1, 5, "_N", 24, 3},    {2, 1, 0, "_FO_N", 27, 4}, {2, 0, 5, "_FR_N", 27, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("set " + std::to_string(c.set) + " slot " + std::to_string(c.slot));
    file_info_row rows[SEG_REC_TYPES];
    std::memset(rows, 0x5A, sizeof rows);  // stale names of a previous set must go
    ASSERT_EQ(fmtdef_fill_file_names(rows, c.set, c.ext), TRFS_OK);
    for (u32 t = 0; t < SEG_REC_TYPES; t++) {
      SCOPED_TRACE(t);
      std::string text = c.text;
      // The case's text is written for type N; swapping its last letter gives the other types, so
      // "_F_N" becomes "_F_E" for type 1.
      text.back() = TYPE_LETTERS[t];
      EXPECT_EQ(le32_load(rows[t].name_len[c.slot]), c.name_len);
      EXPECT_EQ(Field(rows[t].suffix[c.slot]), text + fname_ext[c.ext]);
      EXPECT_EQ(Field(rows[t].tmp_suffix[c.slot]), text + ".tmp");
      EXPECT_EQ(fmtdef_ents_per_file(rows[t]), c.ents_per_file);
      EXPECT_EQ(le32_load(rows[t].max_size[0]), 0x5A5A5A5Au) << "sizes are not the names' business";
      for (u32 slot = 0; slot < SEG_CH_SLOTS; slot++) {
        // Only the slots the set does not name are checked here. The 0x5A fill makes this
        // meaningful: a slot that was skipped instead of cleared would still show it.
        if (*fname_set[c.set][t][slot]) continue;
        EXPECT_EQ(le32_load(rows[t].name_len[slot]), 0u) << slot;
        EXPECT_EQ(Field(rows[t].suffix[slot]), "") << slot;
        EXPECT_EQ(Field(rows[t].tmp_suffix[slot]), "") << slot;
      }
    }
  }
  // Set 3 and extension 2 are the first indices past their tables. The rows start out zeroed, so a
  // name written before the refusal would show up in the first suffix.
  file_info_row rows[SEG_REC_TYPES] = {};
  EXPECT_EQ(fmtdef_fill_file_names(rows, 3, 1), TRFS_E_INVAL);
  EXPECT_EQ(fmtdef_fill_file_names(rows, 0, 2), TRFS_E_INVAL);
  EXPECT_EQ(rows[0].suffix[0][0], 0) << "a refused call leaves the rows alone";
}

// The last case: a configured length near 2^32 must not wrap to one entry.
TEST(SUITE(FormatDefaults), EntriesPerFileAtTheEntryBoundaries) {
  // The values sit on both sides of each multiple of 13. For 255 the result is 267 / 13 + 1 = 21.
  // For 0xFFFFFFFF a 32-bit sum would wrap to 11 and yield 1 entry, while the 64-bit one yields
  // 330382101.
  struct Case {
    u32 longest, want;
  } cases[] = {{0, 1}, {1, 2}, {13, 2}, {14, 3}, {26, 3}, {27, 4}, {255, 21}, {0xFFFFFFFF, 330382101}};
  for (const Case &c : cases) {
    file_info_row row{};
    le32_store(row.name_len[5], c.longest);  // the longest may sit in any slot
    // A shorter length in the first slot makes sure that the maximum is taken over the slots and
    // not simply the first one that is set.
    le32_store(row.name_len[0], c.longest / 2);
    EXPECT_EQ(fmtdef_ents_per_file(row), c.want) << c.longest;
  }
}

TEST(SUITE(FormatDefaults), FileClustersFromTheSize) {
  // A size of 0 MiB is valid and gives 0 clusters; a cluster size of 0 is refused before it can
  // divide. The last case comes to about 2^43 clusters, far more than 32 bits hold.
  struct Case {
    u32 mib, cluster_size;
    int rc;
    u32 clus;
  } cases[] = {
      {1024, 65536, TRFS_OK, 16384}, {1, 65536, TRFS_OK, 16},    {0, 65536, TRFS_OK, 0},
      {3, 4096, TRFS_OK, 768},       {1024, 512, TRFS_OK, 2097152},
      {5, 0, TRFS_E_INVAL, 0},       {0xFFFFFFFF, 512, TRFS_E_INVAL, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.mib) + " MiB / " + std::to_string(c.cluster_size));
    file_info_row row{};
    le32_store(row.max_size[4], c.mib);
    // The function stores a result only on success, so the refused cases expect this 0 to survive.
    u32 clus = 0;
    EXPECT_EQ(fmtdef_file_clus(row, 4, c.cluster_size, &clus), c.rc);
    EXPECT_EQ(clus, c.clus);
  }
}

// All 36 records of a card in set 0 with ".mp4": fields where the reader looks for them, and
// a checksum the reader accepts.
TEST(SUITE(FormatDefaults), RecordingTypeRecordsFromTheFileTable) {
  file_info_row rows[SEG_REC_TYPES] = {};
  ASSERT_EQ(fmtdef_fill_file_names(rows, 0, 1), TRFS_OK);
  for (u32 t = 0; t < SEG_REC_TYPES; t++) {
    // The size differs by type in slot 0 and by slot within a type, so a record derived from the
    // wrong row or slot shows a wrong cluster count. Slots 2, 3 and 5 have no file in set 0 and
    // stay at 0.
    le32_store(rows[t].max_size[0], 256 + t);
    le32_store(rows[t].max_size[1], 128);
    le32_store(rows[t].max_size[4], 64);
  }
  for (u32 k = 0; k < SEG_MAX_RECS; k++) {
    SCOPED_TRACE(k);
    const u32 t = k / 6, slot = k % 6;
    // The record is examined as raw bytes at fixed offsets, so a change in the layout of
    // rec_record fails here even if writer and struct still agree with each other.
    u8 raw[64];
    // The filler exposes any byte of the 64 that the call does not write.
    std::memset(raw, 0xEE, sizeof raw);
    ASSERT_EQ(fmtdef_make_rec_record(rows, k, 65536, reinterpret_cast<rec_record *>(raw)), TRFS_OK);
    const std::string text = fname_set[0][t][slot];
    const std::string suffix = text.empty() ? "" : text + ".mp4";
    const std::string tmp = text.empty() ? "" : text + ".tmp";
    const u32 mib[6] = {256 + t, 128, 0, 0, 64, 0};
    EXPECT_EQ(raw[0], k);
    EXPECT_EQ(raw[1], suffix.size());
    EXPECT_EQ(le16_load(raw + 2), calc_rec_checksum(raw));
    EXPECT_EQ(le16_load(raw + 4), 0u);
    EXPECT_EQ(raw[6], t);
    EXPECT_EQ(raw[7], slot);
    EXPECT_EQ(le32_load(raw + 8), 3u) << "26-character names of every used slot";
    // One MiB is 16 clusters of 65536 bytes, so type 0, slot 0 expects 256 * 16 = 4096.
    EXPECT_EQ(le32_load(raw + 12), mib[slot] * 16);
    // Each name field has 12 units of two bytes: the suffix fills bytes 16 to 39 and the temporary
    // one 40 to 63. The units behind the text must be zero.
    for (u32 i = 0; i < 12; i++) {
      EXPECT_EQ(le16_load(raw + 16 + 2 * i), i < suffix.size() ? suffix[i] : 0) << i;
      EXPECT_EQ(le16_load(raw + 40 + 2 * i), i < tmp.size() ? tmp[i] : 0) << i;
    }
  }
}

// The records derived here equal, byte for byte, those the independent image builder writes
// for the same sizes, in the per-channel set and in the set with one file for all channels.
TEST(SUITE(FormatDefaults), RecordsEqualTheImageBuilders) {
  struct Case {
    const char *options;
    u32 set;
  } cases[] = {{"--file-clus 64", 0}, {"--file-clus 64 --combined", 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    SysCard card(c.options);
    // The cluster size comes from the card, and 64 clusters are converted to MiB because the file
    // table holds sizes in that unit. With 65536-byte clusters this is 4 MiB, which the derivation
    // turns back into 64 clusters; the assertion stops the test where the round trip would lose a
    // remainder.
    const u32 cluster_size = 1u << card.Get("cluster_bits");
    ASSERT_EQ((u64{64} * cluster_size) % (1u << 20), 0u) << "a whole number of MiB";
    const u32 mib = static_cast<u32>((u64{64} * cluster_size) >> 20);
    file_info_row rows[SEG_REC_TYPES] = {};
    ASSERT_EQ(fmtdef_fill_file_names(rows, c.set, 1), TRFS_OK);
    // Unnamed slots keep size 0, so the comparison below also requires the builder to give their
    // records 0 clusters.
    for (u32 t = 0; t < SEG_REC_TYPES; t++)
      for (u32 slot = 0; slot < SEG_CH_SLOTS; slot++)
        if (*fname_set[c.set][t][slot]) le32_store(rows[t].max_size[slot], mib);
    std::ifstream image(card.path, std::ios::binary);
    // The card reports a sector number, and the stream needs a byte position, hence the factor
    // 512.
    image.seekg(static_cast<std::streamoff>(card.ClusterSector(card.Get("sys_REC")) * 512));
    char file[SEG_REC_FILE_SIZE];
    ASSERT_TRUE(image.read(file, sizeof file));
    EXPECT_EQ(static_cast<u8>(file[0]), SEG_MAX_RECS);
    for (u32 k = 0; k < SEG_MAX_RECS; k++) {
      rec_record r;
      ASSERT_EQ(fmtdef_make_rec_record(rows, k, cluster_size, &r), TRFS_OK);
      // The first 64 bytes of the file are a header whose first byte is the record count, so
      // record 0 starts at byte 64 and record 35 at byte 2304.
      EXPECT_EQ(std::memcmp(&r, file + 64 * (k + 1), sizeof r), 0) << "record " << k;
    }
  }
}

TEST(SUITE(FormatDefaults), RecordsThatCannotBeWrittenAreRefused) {
  file_info_row rows[SEG_REC_TYPES] = {};
  ASSERT_EQ(fmtdef_fill_file_names(rows, 2, 1), TRFS_OK);
  rec_record r{};
  // 0x77 is 119, an id no valid record can have because k stays below 36; if it survives the
  // refusals, none of them wrote to the record.
  r.id = 0x77;
  // The two calls here fail on their arguments alone, with the rows still intact: 36 is the first
  // index past the last record, and a cluster size of 0 is turned down by fmtdef_file_clus.
  EXPECT_EQ(fmtdef_make_rec_record(rows, 36, 65536, &r), TRFS_E_INVAL);
  EXPECT_EQ(fmtdef_make_rec_record(rows, 0, 0, &r), TRFS_E_INVAL);
  // Ten characters against the nine of "_FO_N.mp4"; both are within the limit of 11, so it is the
  // difference that gets this refused.
  std::strcpy(rows[0].tmp_suffix[0], "_FO_N.tmpx");  // the record has one length for both
  EXPECT_EQ(fmtdef_make_rec_record(rows, 0, 65536, &r), TRFS_E_INVAL);
  std::memset(rows[1].suffix[5], 'x', FMT_SUFFIX_BYTES);  // no terminating zero: 12 characters
  // Filling both fields keeps their lengths equal, so the refusal comes from the limit and not
  // from a mismatch.
  std::memset(rows[1].tmp_suffix[5], 'x', FMT_SUFFIX_BYTES);
  EXPECT_EQ(fmtdef_make_rec_record(rows, 6 + 5, 65536, &r), TRFS_E_INVAL);
  EXPECT_EQ(r.id, 0x77) << "a refused record is left alone";
  // Record 6 is type 1, slot 0, in the same row as the spoiled slot 5. It still succeeds, since
  // only the names of the record's own slot are checked; "_FO_E.mp4" has 9 characters.
  EXPECT_EQ(fmtdef_make_rec_record(rows, 6, 65536, &r), TRFS_OK);
  EXPECT_EQ(r.n, 9);
}

}  // namespace
}  // namespace TRFS_NS

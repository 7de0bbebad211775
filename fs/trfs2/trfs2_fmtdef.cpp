// Format-default tables and the derivation of the recording-type records from them.
#include "trfs2_fmtdef.h"

#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

// The six rows' percentages add up to 100 (50 + 20 + 20 + 10, the last two take none). Rows past
// the sixth are zero-initialized, so their names are empty.
dir_struct_row dir_struct[SEG_MAX_FLDS] = {
    {"/normal", 0, 50},    {"/event", 1, 20},     {"/parking", 2, 20},
    {"/motion", 4, 10},    {"/camcorder", 5, 0},  {"/myfolder", 6, 0},
};

// Slots: 0 FRONT, 1 BACK, 2 LEFT, 3 RIGHT, 4 USB, 5 all channels in one file.
const char *const fname_set[FMT_NAME_SETS][SEG_REC_TYPES][SEG_CH_SLOTS] = {
    {
        {"_F_N", "_R_N", "", "", "_S_N", ""},
        {"_F_E", "_R_E", "", "", "_S_E", ""},
        {"_F_P", "_R_P", "", "", "_S_P", ""},
        {"_F_I", "_R_I", "", "", "_S_I", ""},
        {"_F_M", "_R_M", "", "", "_S_M", ""},
        {"_F_C", "_R_C", "", "", "_S_C", ""},
    },
    {
        {"", "", "", "", "", "_N"},
        {"", "", "", "", "", "_E"},
        {"", "", "", "", "", "_P"},
        {"", "", "", "", "", "_I"},
        {"", "", "", "", "", "_M"},
        {"", "", "", "", "", "_C"},
    },
    {
        {"_FO_N", "", "", "", "", "_FR_N"},
        {"_FO_E", "", "", "", "", "_FR_E"},
        {"_FO_P", "", "", "", "", "_FR_P"},
        {"_FO_I", "", "", "", "", "_FR_I"},
        {"_FO_M", "", "", "", "", "_FR_M"},
        {"_FO_C", "", "", "", "", "_FR_C"},
    },
};

const char *const fname_ext[FMT_NAME_EXTS] = {".avi", ".mp4"};
// Index into fname_ext, so a 1 selects ".mp4".
u32 fname_ext_index = 1;
u32 fname_set_index = 0;
file_info_row file_info[SEG_REC_TYPES];

// This table and the next double from class to class: class c has 250 << c files and 512 << c MiB,
// so class 3 has 2000 files and 4096 MiB.
u32 files_per_folder[FMT_CAPA_CLASSES] = {250, 500, 1000, 2000, 4000, 8000, 16000, 32000};
u32 def_usr_seg_size[FMT_CAPA_CLASSES] = {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
u32 def_cluster_size[FMT_CAPA_CLASSES] = {65536, 65536, 65536, 65536,
                                          65536, 65536, 65536, 65536};
u32 default_myf_seg_size = 1024;
u32 default_cam_seg_size = 1024;

namespace {

constexpr const char *FMT_TMP_EXT = ".tmp";

// Length of a zero-terminated text in a fixed field, never reading past it.
u32 field_len(const char *field, u32 size) {
  // A field filled to its last byte has no zero, and the result is then its full size;
  // fmtdef_make_rec_record relies on this to refuse such a name.
  const void *end = std::memchr(field, 0, size);
  return end ? static_cast<u32>(static_cast<const char *>(end) - field) : size;
}

// Clearing the whole field first gives strncat an empty string to append to and leaves no bytes of
// an older, longer name behind the new one. Text that does not fit is cut, and the last byte stays
// zero.
void join(char (&dst)[FMT_SUFFIX_BYTES], const char *text, const char *ext) {
  std::memset(dst, 0, sizeof dst);
  std::strncat(dst, text, sizeof dst - 1);
  std::strncat(dst, ext, sizeof dst - 1 - std::strlen(dst));
}

// Writes n characters and no terminator; the caller's zeroed record supplies the rest. The cast
// through u8 keeps a byte above 0x7F from being sign-extended into the upper half of the unit.
void store_utf16(u8 *dst, const char *text, u32 n) {
  for (u32 i = 0; i < n; i++) le16_store(dst + 2 * i, static_cast<u8>(text[i]));
}

}  // namespace

int fmtdef_fill_file_names(file_info_row rows[SEG_REC_TYPES], u32 set, u32 ext) {
  if (set >= FMT_NAME_SETS || ext >= FMT_NAME_EXTS) return TRFS_E_INVAL;
  for (u32 t = 0; t < SEG_REC_TYPES; t++) {
    file_info_row &row = rows[t];
    for (u32 slot = 0; slot < SEG_CH_SLOTS; slot++) {
      const char *text = fname_set[set][t][slot];
      // Joining an empty text would leave a bare extension as the suffix and a length of 22, so a
      // slot without a file is cleared explicitly.
      if (*text == 0) {
        le32_store(row.name_len[slot], 0);
        std::memset(row.suffix[slot], 0, FMT_SUFFIX_BYTES);
        std::memset(row.tmp_suffix[slot], 0, FMT_SUFFIX_BYTES);
        continue;
      }
      join(row.suffix[slot], text, fname_ext[ext]);
      join(row.tmp_suffix[slot], text, FMT_TMP_EXT);
      // With "_F_N" and ".mp4" this is 18 + 4 + 4 = 26. The length is taken with the final
      // extension; ".tmp" is also four characters long, so the temporary name needs as many
      // directory entries.
      le32_store(row.name_len[slot], static_cast<u32>(FMT_NAME_PREFIX_LEN + std::strlen(text) +
                                                      std::strlen(fname_ext[ext])));
    }
  }
  return TRFS_OK;
}

// The division rounds up, and the 1 is the 8.3 entry: 26 characters give 38 / 13 + 1 = 3 entries,
// 27 give 39 / 13 + 1 = 4, and a row without names gives 1.
u32 fmtdef_ents_per_file(const file_info_row &row) {
  u32 longest = 0;
  for (u32 slot = 0; slot < SEG_CH_SLOTS; slot++) {
    const u32 len = le32_load(row.name_len[slot]);
    if (len > longest) longest = len;
  }
  // In u64: a name length comes from the configuration and may be anything.
  return static_cast<u32>((u64{longest} + 12) / 13 + 1);
}

int fmtdef_file_clus(const file_info_row &row, u32 slot, u32 cluster_size, u32 *clus) {
  if (cluster_size == 0 || slot >= SEG_CH_SLOTS) return TRFS_E_INVAL;
  // The shift is done in 64 bits, where even the largest 32-bit MiB count fits. The division
  // rounds down: 1 MiB in clusters of 65536 bytes is 16.
  const u64 n = (u64{le32_load(row.max_size[slot])} << 20) / cluster_size;
  if (n > 0xFFFFFFFFu) return TRFS_E_INVAL;
  *clus = static_cast<u32>(n);
  return TRFS_OK;
}

// The record is built in a local and copied out as the last step, which is why every refusal
// leaves the caller's record as it was.
int fmtdef_make_rec_record(const file_info_row rows[SEG_REC_TYPES], u32 k, u32 cluster_size,
                           rec_record *out) {
  if (k >= SEG_MAX_RECS) return TRFS_E_INVAL;
  // Records run type by type, six slots each: k = 11 is type 1, slot 5.
  const u32 type = k / SEG_CH_SLOTS, slot = k % SEG_CH_SLOTS;
  const file_info_row &row = rows[type];
  // One length n covers both names in the record.
  const u32 n = field_len(row.suffix[slot], FMT_SUFFIX_BYTES);
  if (n > SEG_SUFFIX_MAX || field_len(row.tmp_suffix[slot], FMT_SUFFIX_BYTES) != n)
    return TRFS_E_INVAL;
  u32 clus;
  if (fmtdef_file_clus(row, slot, cluster_size, &clus) != TRFS_OK) return TRFS_E_INVAL;
  // Zeroing covers the units behind the n characters of each name and the fields not set below.
  rec_record r{};
  r.id = static_cast<u8>(k);
  r.n = static_cast<u8>(n);
  r.rec_type = static_cast<u8>(type);
  r.chan_slot = static_cast<u8>(slot);
  // Taken from the whole row, so a slot without a name still carries its type's count.
  le32_store(r.ents_per_file, fmtdef_ents_per_file(row));
  le32_store(r.file_clus, clus);
  store_utf16(r.suffix, row.suffix[slot], n);
  store_utf16(r.tmp_suffix, row.tmp_suffix[slot], n);
  // The checksum comes last, when all other fields have their final values.
  le16_store(r.checksum, calc_rec_checksum(&r));
  *out = r;
  return TRFS_OK;
}

}  // namespace TRFS_NS

// Records of the eight system files in the folder "system": the format writes them once,
// the core reads them at mount. Every field is little-endian on the card; read them through
// the load/store helpers of trfs2_raw.h. Each record carries a 16-bit checksum in bytes 2-3.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trfs2_raw.h"

namespace TRFS_NS {

// Table limits of the volume record.
inline constexpr uint32_t SEG_MAX_RECS = 36;  // 6 recording types x 6 channel slots
inline constexpr uint32_t SEG_MAX_SEGS = 8;
inline constexpr uint32_t SEG_MAX_FLDS = 16;
inline constexpr uint32_t SEG_MAX_NAMES = 16;  // FWI and SYS lists
inline constexpr uint32_t SEG_REC_TYPES = 6;
inline constexpr uint32_t SEG_CH_SLOTS = 6;
inline constexpr uint32_t SEG_SUFFIX_MAX = 11;    // characters of a suffix
inline constexpr uint32_t SEG_FLD_NAME_MAX = 55;  // characters of a folder path
inline constexpr uint32_t SEG_LIST_NAME_MAX = 252;
inline constexpr uint32_t SEG_ERL_NAME_MAX = 59;

// "$VXC_CFG.FL$": one record at the start of the 64-byte file.
struct __attribute__((packed)) cfg_record {  // 32 bytes
  uint8_t zero;
  uint8_t combined_mode;  // 0 a file per channel, 1 one file for all channels
  uint8_t checksum[2];    // u16 over bytes 4-31
  uint8_t files_in_camcorder;
  char format_version[27];  // "v2.42-230420-Vexa", zero padded
};
static_assert(sizeof(cfg_record) == 32);
static_assert(offsetof(cfg_record, files_in_camcorder) == 4);
static_assert(offsetof(cfg_record, format_version) == 5);

// "$VXC_REC.FL$": 37 slots of 64 bytes; byte 0 of slot 0 is the count, records from slot 1.
struct __attribute__((packed)) rec_record {  // 64 bytes
  uint8_t id;  // the record's index k: recording type k / 6, channel slot k % 6
  uint8_t n;   // characters of both suffixes
  uint8_t checksum[2];
  uint8_t unused[2];
  uint8_t rec_type;
  uint8_t chan_slot;
  uint8_t ents_per_file[4];  // u32
  uint8_t file_clus[4];      // u32, 0: slot not used
  uint8_t suffix[24];        // UTF-16, n characters
  uint8_t tmp_suffix[24];    // UTF-16, n characters
};
static_assert(sizeof(rec_record) == 64);
static_assert(offsetof(rec_record, rec_type) == 6);
static_assert(offsetof(rec_record, ents_per_file) == 8);
static_assert(offsetof(rec_record, file_clus) == 12);
static_assert(offsetof(rec_record, suffix) == 16);
static_assert(offsetof(rec_record, tmp_suffix) == 40);
inline constexpr uint32_t SEG_REC_FILE_SIZE = 37 * 64;

// "$VXC_SEG.FL$": 9 slots of 32 bytes; byte 0 of slot 0 is the count.
struct __attribute__((packed)) seg_record {  // 32 bytes
  uint8_t id;
  uint8_t percent;
  uint8_t checksum[2];  // u16 over bytes 4-31
  uint8_t unused[5];
  uint8_t seg_type;  // 0 directory, 1 user, 2 recording
  uint8_t rec_type;  // 0-5, 6 user folder, 255 none
  uint8_t fld_id;    // 255 none
  uint8_t dir_clu[4];
  uint8_t first_ent[4];  // u32, 0xFFFFFFFF for segments 0-2
  uint8_t last_ent[4];
  uint8_t first_clu[4];
  uint8_t last_clu[4];
};
static_assert(sizeof(seg_record) == 32);
static_assert(offsetof(seg_record, seg_type) == 9);
static_assert(offsetof(seg_record, dir_clu) == 12);
static_assert(offsetof(seg_record, first_clu) == 24);
static_assert(offsetof(seg_record, last_clu) == 28);
inline constexpr uint32_t SEG_SEG_FILE_SIZE = 9 * 32;

// "$VXC_FLD.FL$": 17 slots of 128 bytes; byte 0 of slot 0 is the count.
struct __attribute__((packed)) fld_record {  // 128 bytes
  uint8_t id;
  uint8_t n;  // characters of the name
  uint8_t checksum[2];
  uint8_t fld_type;      // 1 plain, 2 recording
  uint8_t seg_id;        // 255 none
  uint8_t rec_group[2];  // first record of an accepted group (6 x type), 255 none
  uint8_t dir_clu[4];
  uint8_t dir_clus[4];  // directory length in clusters
  uint8_t name[112];    // UTF-16 path, n characters
};
static_assert(sizeof(fld_record) == 128);
static_assert(offsetof(fld_record, fld_type) == 4);
static_assert(offsetof(fld_record, dir_clu) == 8);
static_assert(offsetof(fld_record, name) == 16);
inline constexpr uint32_t SEG_FLD_FILE_SIZE = 17 * 128;

// "$VXC_FWI.FL$" and "$VXC_SYS.FL$": up to 16 entries; the first of length 0 ends the list.
struct __attribute__((packed)) name_list_entry {  // 256 bytes
  uint8_t index;
  uint8_t len;
  uint8_t checksum[2];  // u16 over (len + 1) / 2 halfwords from byte 4
  char name[252];
};
static_assert(sizeof(name_list_entry) == 256);
inline constexpr uint32_t SEG_LIST_FILE_SIZE = 4352;

// "$VXC_ERL.FL$": one record at the start of the 128-byte file.
struct __attribute__((packed)) erl_record {  // 64 bytes
  uint8_t zero;
  uint8_t len;
  uint8_t checksum[2];
  char name[60];  // error-log file name and its terminating zero
};
static_assert(sizeof(erl_record) == 64);

// ---- format-default tables: the format's input, from which it writes the records above ----

// A row of the folder table `dir_struct`; the first row with an empty name ends the table.
struct __attribute__((packed)) dir_struct_row {  // 58 bytes
  char name[SEG_FLD_NAME_MAX + 1];  // folder path, zero-terminated
  uint8_t key;      // recording type 0-5, 6 the user folder, 255 a user-added plain folder
  uint8_t percent;  // share of the card
};
static_assert(sizeof(dir_struct_row) == 58);
static_assert(offsetof(dir_struct_row, key) == 56);
static_assert(offsetof(dir_struct_row, percent) == 57);

// A row of `file_info`, one per recording type; each column is indexed by channel slot.
inline constexpr uint32_t FMT_SUFFIX_BYTES = 12;  // text of at most 11 characters and a zero
struct __attribute__((packed)) file_info_row {  // 192 bytes
  uint8_t max_size[6][4];  // u32 MiB
  uint8_t name_len[6][4];  // u32 characters of the whole file name, 0 for a slot without suffix
  char suffix[6][FMT_SUFFIX_BYTES];      // suffix text and extension
  char tmp_suffix[6][FMT_SUFFIX_BYTES];  // suffix text and ".tmp"
};
static_assert(sizeof(file_info_row) == 192);
static_assert(offsetof(file_info_row, name_len) == 24);
static_assert(offsetof(file_info_row, suffix) == 48);
static_assert(offsetof(file_info_row, tmp_suffix) == 120);

// Checksums. A sum of 0 is stored (and compared) as 0xFFFF.
// cfg and seg records: halfwords 2-15.
uint16_t calc_seg_checksum(const void *record);
inline uint16_t calc_cfg_checksum(const void *record) { return calc_seg_checksum(record); }
// rec record: halfwords 2-7, then n from halfword 8 and n from halfword 20; n must be <= 11.
uint16_t calc_rec_checksum(const void *record);
// fld record: halfwords 2-7, then n from halfword 8; n must be <= 55.
uint16_t calc_fld_checksum(const void *record);
// name-list and erl records: (len + 1) / 2 halfwords from halfword 2.
uint16_t calc_erl_checksum(const void *record, uint32_t len);
inline uint16_t calc_fwi_checksum(const void *r, uint32_t len) { return calc_erl_checksum(r, len); }
inline uint16_t calc_sys_checksum(const void *r, uint32_t len) { return calc_erl_checksum(r, len); }

}  // namespace TRFS_NS

// Records of the SoC vendor's firmware image ("IMAGEWTY"): header, item table and the
// download map. Little-endian on the file; read whole into these structs.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr char FWIMG_MAGIC[8] = {'I', 'M', 'A', 'G', 'E', 'W', 'T', 'Y'};
constexpr size_t FWIMG_HEAD_SIZE = 1024;
constexpr size_t FWIMG_ITEM_SIZE = 1024;
constexpr size_t FWIMG_DATA_ALIGN = 1024;  // item data is read rounded up to this
constexpr size_t FWIMG_MAP_BUF_SIZE = 16 * 1024;
// Sub-type names of the items this update looks for.
constexpr char FWIMG_SUB_DLINFO[] = "1234567890DLINFO";
constexpr char FWIMG_SUB_BOOT0[] = "BOOT0_0000000000";
constexpr char FWIMG_SUB_UBOOT[] = "BOOTPKG-00000000";

#pragma pack(push, 1)
struct FwImgHead {  // 1024 bytes
  char magic[8];
  uint8_t unused8[52];
  uint32_t itemcount;  // 60
  uint8_t unused64[960];
};
static_assert(sizeof(FwImgHead) == FWIMG_HEAD_SIZE);
static_assert(offsetof(FwImgHead, itemcount) == 60);

struct FwImgItem {  // 1024 bytes
  uint8_t unused0[8];
  char main_type[8];   // 8
  char sub_type[16];   // 16
  uint8_t unused32[268];
  uint32_t datalenlo;  // 300
  uint32_t datalenhi;  // 304: must be 0
  uint64_t offset;     // 308: of the data in the image
  uint8_t unused316[708];
};
static_assert(sizeof(FwImgItem) == FWIMG_ITEM_SIZE);
static_assert(offsetof(FwImgItem, main_type) == 8);
static_assert(offsetof(FwImgItem, sub_type) == 16);
static_assert(offsetof(FwImgItem, datalenlo) == 300);
static_assert(offsetof(FwImgItem, datalenhi) == 304);
static_assert(offsetof(FwImgItem, offset) == 308);

struct FwDlEntry {  // 72 bytes
  char name[16];
  uint32_t addrhi;
  uint32_t addrlo;  // 20
  uint32_t lenhi;
  uint32_t lenlo;   // 28
  char dl_filename[16];      // 32: the item's sub-type name
  char vf_filename[16];      // 48
  uint32_t encrypt;          // 64
  uint32_t verify;           // 68
};
static_assert(sizeof(FwDlEntry) == 72);
static_assert(offsetof(FwDlEntry, addrlo) == 20);
static_assert(offsetof(FwDlEntry, lenlo) == 28);
static_assert(offsetof(FwDlEntry, dl_filename) == 32);
static_assert(offsetof(FwDlEntry, vf_filename) == 48);
static_assert(offsetof(FwDlEntry, encrypt) == 64);
static_assert(offsetof(FwDlEntry, verify) == 68);

constexpr size_t FWIMG_MAP_ENTRIES_AT = 32;
constexpr size_t FWIMG_MAP_MAX_PARTS = (FWIMG_MAP_BUF_SIZE - FWIMG_MAP_ENTRIES_AT) / sizeof(FwDlEntry);

struct FwDlMap {  // the 16 KiB map buffer
  uint8_t unused0[16];
  uint32_t download_count;  // 16
  uint8_t unused20[12];
  FwDlEntry one_part_info[FWIMG_MAP_MAX_PARTS];  // 32
  uint8_t tail[FWIMG_MAP_BUF_SIZE - FWIMG_MAP_ENTRIES_AT - FWIMG_MAP_MAX_PARTS * sizeof(FwDlEntry)];
};
static_assert(sizeof(FwDlMap) == FWIMG_MAP_BUF_SIZE);
static_assert(offsetof(FwDlMap, download_count) == 16);
static_assert(offsetof(FwDlMap, one_part_info) == FWIMG_MAP_ENTRIES_AT);
#pragma pack(pop)

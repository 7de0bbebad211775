// The settings file: a header with the record's MD5, then the record. The same 1,020 bytes
// lie at byte 0 of the flash partition and in the card file. Header integers are
// little-endian and are read and written with explicit helpers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Setting/BbxConfig_raw.h"

constexpr char SETTING_FILE_MAGIC[4] = {'V', 'E', 'X', 'A'};
constexpr uint32_t SETTING_FILE_DIGEST_SIZE = 16;
// A header may announce another record size (an older or newer record); anything above this
// is not a settings file at all and is not read.
constexpr uint32_t SETTING_FILE_MAX_RECORD = 4096;

struct __attribute__((packed)) SettingFile {
  char magic[4];            // 0: "VEXA"
  uint8_t digest_size[4];   // 4: u32 16
  uint8_t digest[16];       // 8: MD5 of the record bytes
  uint8_t record_size[4];   // 24: u32 992
  BBX_CONFIG_INFO record;   // 28
};
static_assert(sizeof(SettingFile) == 1020);
static_assert(offsetof(SettingFile, magic) == 0);
static_assert(offsetof(SettingFile, digest_size) == 4);
static_assert(offsetof(SettingFile, digest) == 8);
static_assert(offsetof(SettingFile, record_size) == 24);
static_assert(offsetof(SettingFile, record) == 28);

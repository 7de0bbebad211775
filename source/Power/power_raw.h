// The battery-pack record (12 bytes): the word a battery pack sends over the ACC line, split
// into its fields, and its freshness. Shared with the recording configuration, the hub and
// the live view, laid out as the device lays it out.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct BatteryRecord {
  uint8_t state;         // 0: bit 31 of the word
  uint8_t charge;        // 1: bits 30..24, state of charge 0..127
  uint8_t temp;          // 2: bits 23..16
  uint8_t power;         // 3: bits 15..8
  uint8_t checksum;      // 4: bits 7..0
  uint8_t refreshing;    // 5: 1 = holds a valid word
  uint8_t valid;         // 6: 1 = holds a valid word (cleared with 5 when stale)
  uint8_t reserved7;     // 7
  int32_t connecting;    // 8: staleness steps since the last valid word (0..4)
};
#pragma pack(pop)
static_assert(sizeof(BatteryRecord) == 12);
static_assert(offsetof(BatteryRecord, refreshing) == 5);
static_assert(offsetof(BatteryRecord, valid) == 6);
static_assert(offsetof(BatteryRecord, connecting) == 8);

// Battery-pack line decoder: a battery pack wired to the ACC input sends a 32-bit status
// word over that line as a slow pulse code. One step per 50-ms sample of the line level
// recognises the start pattern (parked: line normally high; driving: normally low), decodes
// the word and publishes it in AuxGuiInfo once its checksum holds. While a transmission runs
// the power manager's ACC evaluation ignores the line.
#pragma once

#include <atomic>
#include <cstdint>

#include "Power/power_raw.h"

constexpr int BATTERY_BUF_SIZE = 64;
constexpr int BATTERY_STALE_PASSES = 6000;  // 5 minutes of 50-ms passes per staleness step

// Line symbols: previous level, current level.
enum BatterySymbol : int { SYM_LOW = 0, SYM_HIGH = 1, SYM_FALL = 2, SYM_RISE = 3 };

struct BatteryLineDecoder {
  int bit_buf[BATTERY_BUF_SIZE];
  int park_buf[BATTERY_BUF_SIZE];
  int drive_buf[BATTERY_BUF_SIZE];
  int B, P, D;            // indices of the three buffers
  bool decoding;
  int bit_count;
  uint32_t word;
  int fall_seen, rise_seen;                     // parking pattern
  int armed, high_accepted, low_accepted;       // driving pattern
  int stale_passes;
  int prev_level;  // 1 high, 0 low
  BatteryRecord info;  // BatterInfo of the current pass
};

// The record of the current pass and the last valid one. AuxGuiInfo is published whole:
// read it with GetAuxGuiInfo, never field by field.
extern BatteryRecord BatterInfo;
// 1 while a transmission is in progress (read by the power manager's ACC evaluation).
extern std::atomic<uint8_t> battery_transmission;

void battery_line_reset(BatteryLineDecoder* d, int idle_level);
// One 50-ms pass with the line level read this pass (1 high, 0 low). Returns 1 when a word
// was accepted in this pass, -1 when one was refused by its checksum, else 0.
int battery_line_step(BatteryLineDecoder* d, int level);
// A consistent copy of the last valid record.
BatteryRecord GetAuxGuiInfo();
void SetAuxGuiInfo(const BatteryRecord& r);

// The thread started by StartPowerManagerThread: one pass every 50 ms on the monotonic clock
// while the power manager's run flag is set.
void* batterCheckManagerThread(void* arg);

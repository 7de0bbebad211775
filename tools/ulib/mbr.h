// The card's MBR partition table as the tools write and read it: four 16-byte entries at
// 446 and 0xAA55 at 510. Variant-independent; no device access.
#pragma once

#include <cstdint>

namespace mbr {

inline constexpr uint32_t MAX_PARTS = 4;
inline constexpr uint8_t TYPE_TRFS = 0x0C;

// A fresh sector: every byte zero but the count entries and the signature. Entry i gets type
// 0x0C for attribute 1, else 0.
void build(uint8_t sector[512], int count, const uint32_t starts[], const uint32_t sizes[],
           const uint8_t attrs[]);
// Reads the entries from the first on: attribute 1 for type 0x0C or 0x07; an entry counts
// while its start and size are nonzero. Count 0 without the signature.
void parse(const uint8_t sector[512], int *count, uint32_t starts[4], uint32_t sizes[4],
           uint8_t attrs[4]);
// A table the tools may write: 1..4 partitions with nonzero sizes, the first from sector 2
// (sector 1 is the write-total sector), starts strictly ascending, no overlap and nothing
// past the card, all in 64-bit arithmetic.
bool valid(int count, const uint32_t starts[], const uint32_t sizes[], uint32_t card_sectors);

}  // namespace mbr

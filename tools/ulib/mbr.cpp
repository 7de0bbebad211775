// The card's MBR partition table (mbr.h): its record encoded and decoded, no device access.
#include "mbr.h"

#include <cstring>

namespace mbr {

namespace {

// The entries start at 446, 462, 478 and 494, and the last ends at 510, where the signature
// begins.
constexpr uint32_t ENTRY0 = 446;

// Stores the low byte first, one byte at a time, because the fields are not 4-byte aligned in the
// sector (446 + 8 = 454).
void store32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t load32(const uint8_t *p) {
  // Without the cast p[3] would be shifted as a signed int, which a byte of 0x80 or more
  // overflows.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void build(uint8_t sector[512], int count, const uint32_t starts[], const uint32_t sizes[],
           const uint8_t attrs[]) {
  std::memset(sector, 0, 512);
  for (int i = 0; i < count && i < static_cast<int>(MAX_PARTS); i++) {
    uint8_t *e = sector + ENTRY0 + 16 * i;
    e[4] = attrs[i] == 1 ? TYPE_TRFS : 0;
    store32(e + 8, starts[i]);
    store32(e + 12, sizes[i]);
  }
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

void parse(const uint8_t sector[512], int *count, uint32_t starts[4], uint32_t sizes[4],
           uint8_t attrs[4]) {
  *count = 0;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return;
  for (uint32_t i = 0; i < MAX_PARTS; i++) {
    const uint8_t *e = sector + ENTRY0 + 16 * i;
    attrs[i] = (e[4] == 0x0C || e[4] == 0x07) ? 1 : 0;
    starts[i] = load32(e + 8);
    sizes[i] = load32(e + 12);
    // The entry that ends the scan is already stored, so callers may use only the first count
    // elements.
    if (starts[i] == 0 || sizes[i] == 0) break;
    (*count)++;
  }
}

bool valid(int count, const uint32_t starts[], const uint32_t sizes[], uint32_t card_sectors) {
  if (count < 1 || count > static_cast<int>(MAX_PARTS)) return false;
  if (starts[0] < 2) return false;
  for (int i = 0; i < count; i++) {
    if (sizes[i] == 0) return false;
    const uint64_t end = uint64_t{starts[i]} + sizes[i];
    // Partitions may touch: 8192 + 991808 = 1000000 is a valid next start.
    if (i + 1 < count && (starts[i + 1] <= starts[i] || end > starts[i + 1])) return false;
    if (end > card_sectors) return false;
  }
  return true;
}

}  // namespace mbr

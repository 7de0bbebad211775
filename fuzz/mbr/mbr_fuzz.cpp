// The MBR reader on an arbitrary first sector, and the table check on what it read.
#include <cstdint>
#include <cstring>

#include "mbr.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t sector[512] = {};
  // A short input leaves the rest of the sector zero, so parse gets a full 512 bytes.
  std::memcpy(sector, data, size < sizeof sector ? size : sizeof sector);
  int count = 0;
  uint32_t starts[4], sizes[4];
  uint8_t attrs[4];
  mbr::parse(sector, &count, starts, sizes, attrs);
  if (count > 0) {
    fuzz_accepted();
    // Bytes 512 to 515 of the input become this value; a 515-byte input leaves it 0.
    uint32_t card = 0;
    if (size >= 516) std::memcpy(&card, data + 512, 4);
    if (mbr::valid(count, starts, sizes, card)) {
      // Round trip: a table that passed the check is built into a new sector and parsed again, and
      // a different count or start traps.
      uint8_t again[512];
      mbr::build(again, count, starts, sizes, attrs);
      int n = 0;
      uint32_t s2[4], z2[4];
      uint8_t a2[4];
      mbr::parse(again, &n, s2, z2, a2);
      if (n != count || std::memcmp(s2, starts, sizeof(uint32_t) * count) != 0) __builtin_trap();
    }
  }
  return 0;
}

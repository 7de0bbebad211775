// The first mount step on a card: sector 0 (a bare volume's first sector or an MBR) and the
// volume's first seven sectors (first sector, FSInfo, the backup) as the card holds them.
// The input is sector 0, then the volume's sectors, which the harness puts behind sector 0
// (a bare volume) and at sector 0's partition starts, wherever the fuzzer points them. Then
// the geometry of the second step.
#include <cstring>

#include "trfs_card.h"
#include "fuzz_accept.h"

using namespace fuzz_trfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BaseCard& card = base_card("--mbr");
  if (size > 8 * 512) return 0;
  uint8_t sectors[8 * 512] = {};
  std::memcpy(sectors, data, size);
  Volume v(card);
  if (v.dev.write(0, sectors, 1) != 0) std::abort();
  if (v.dev.write(1, sectors + 512, 7) != 0) std::abort();
  const u64 card_sectors = v.dev.size_bytes() / 512;
  for (int entry = 0; entry < 4; entry++) {
    const u64 start = le32_load(sectors + 446 + 16 * entry + 8);
    if (start != 0 && start + 7 <= card_sectors) v.dev.write(start, sectors + 512, 7);
  }
  if (v.mount_to_geometry() == TRFS_OK) {
    fuzz_accepted();
    v.close();
  }
  return 0;
}

// The system files of the folder "system" as the card holds them, read by the second mount
// step (records, segments, folders, the lists and the journal's place). The input is up to
// eight parts, one a file in the order CFG, REC, SEG, FLD, FWI, SYS, ERL, LOG: a 16-bit
// little-endian length, then that many bytes, which replace the start of the file's first
// cluster on a card the image builder formatted with them.
#include <cstring>
#include <vector>

#include "trfs_card.h"
#include "fuzz_accept.h"

using namespace fuzz_trfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kFiles[] = {"sys_CFG", "sys_REC", "sys_SEG", "sys_FLD",
                                       "sys_FWI", "sys_SYS", "sys_ERL", "sys_LOG"};
  BaseCard& card = base_card("--sysfiles");
  const u64 data_sector = card.get("data");
  const u64 per_cluster = (u64{1} << card.get("cluster_bits")) / 512;
  Volume v(card);
  size_t at = 0;
  for (const char* file : kFiles) {
    if (size - at < 2) break;
    size_t len = data[at] | size_t{data[at + 1]} << 8;
    at += 2;
    if (len > size - at) len = size - at;
    if (len > per_cluster * 512) len = per_cluster * 512;
    const u64 first = data_sector + (card.get(file) - 2) * per_cluster;
    if (len > 0) {
      std::vector<uint8_t> sectors((len + 511) / 512 * 512);
      const u32 count = static_cast<u32>(sectors.size() / 512);
      if (v.dev.read(first, sectors.data(), count) != 0) std::abort();
      std::memcpy(sectors.data(), data + at, len);
      if (v.dev.write(first, sectors.data(), count) != 0) std::abort();
    }
    at += len;
  }
  if (v.mount_tables() == TRFS_OK) {
    fuzz_accepted();
    v.close();
  }
  return 0;
}

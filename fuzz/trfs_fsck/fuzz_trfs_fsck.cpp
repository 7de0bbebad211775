// The volume check on folders as the card holds them: the input is laid over the first
// 4096 bytes of the root's directory and then over those of the first recording folder's;
// the check runs in check-only mode, then repairs, then checks again. Check-only mode must
// write nothing.
#include <cstring>

#include "trfs_card.h"
#include "fuzz_accept.h"

using namespace fuzz_trfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BaseCard& card = base_card("--sysfiles");
  if (size > 2 * 4096) return 0;
  uint8_t blocks[2 * 4096] = {};
  std::memcpy(blocks, data, size);
  Volume v(card);
  const u64 spc = (u64{1} << card.get("cluster_bits")) / 512;
  const u64 root = card.get("data"), normal = card.get("data") + (card.get("seg3_dir") - 2) * spc;
  if (v.dev.write(root, blocks, 8) != 0 || v.dev.write(normal, blocks + 4096, 8) != 0) std::abort();
  if (v.mount_tables() != TRFS_OK) return 0;
  u32 flag = 0;
  const int j = log_read(&v.sb, &flag);
  if (j == TRFS_OK || j == TRFS_E_PENDING_CHECK) {
    fuzz_accepted();
    v.vol->log_ready = 1;
    const size_t writes = v.dev.writes().size();
    (void)fs_check(&v.sb, FSCK_MODE_CHECK);
    if (v.dev.writes().size() != writes) std::abort();
    (void)fs_check(&v.sb, FSCK_MODE_REPAIR);
    (void)fs_check(&v.sb, FSCK_MODE_CHECK);
  }
  v.close();
  return 0;
}

// The journal block as the card holds it, read at mount and its pending record replayed, as
// the mount does with an intact journal and a clean check state, on a card the image builder
// formatted with its system files. The input is the block (shorter inputs are zero-filled);
// the harness makes its checksum right so that the fuzzer gets past it to the record.
#include <cstring>

#include "trfs2_log.h"
#include "trfs_card.h"
#include "fuzz_accept.h"

using namespace fuzz_trfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BaseCard& card = base_card("--sysfiles");
  if (size > LOG_BLOCK_SIZE) return 0;
  uint8_t blk[LOG_BLOCK_SIZE] = {};
  std::memcpy(blk, data, size);
  if (log_word(blk, LOG_W_MAGIC) == LOG_MAGIC) log_set_word(blk, LOG_W_SUM, log_calc_checksum(blk));
  Volume v(card);
  if (v.dev.write(card.get("log_block"), blk, LOG_BLOCK_SIZE / 512) != 0) std::abort();
  if (v.mount_tables() != TRFS_OK) return 0;
  u32 flag = 99;
  int rc = log_read(&v.sb, &flag);
  if ((rc == TRFS_OK || rc == TRFS_E_PENDING_CHECK) && flag == 0) {
    fuzz_accepted();
    u32 out = 0;
    if (log_rewrite(&v.sb, LOG_FLAG_KEEP, &out) == TRFS_OK) (void)log_replay(&v.sb);
  }
  v.close();
  return 0;
}

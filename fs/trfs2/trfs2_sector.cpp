// Sector I/O of a volume: single blocks and runs of I/O blocks through the device's buffer
// cache. The latch stops every transfer; a device failure sets it.
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

// Latches the volume and gives the caller its return value in one step. Nothing here clears the
// latch again, so one device failure ends all later transfers.
int fail(trfs2_volume *vol) {
  vol->vol_error = 1;
  return TRFS_E_IO;
}

}  // namespace

int sector_read(struct super_block *sb, u32 block, u8 *buf) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  bd_buf *bh;
  if (bd_read(sb, block, &bh) != 0) return fail(vol);
  std::memcpy(buf, bd_data(bh), SECTOR_SIZE);
  bd_release(bh);
  return TRFS_OK;
}

int sector_write(struct super_block *sb, u32 block, const u8 *buf) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  bd_buf *bh;
  // bd_get rather than bd_read: the whole block is overwritten, so its old content is not needed.
  if (bd_get(sb, block, &bh) != 0) return fail(vol);
  std::memcpy(bd_data(bh), buf, SECTOR_SIZE);
  // Success may only mean the buffer is marked; a device write error can first show in
  // multi_sector_flush.
  const int rc = bd_write(sb, bh);
  bd_release(bh);
  return rc == 0 ? TRFS_OK : fail(vol);
}

int sector_drop(struct super_block *sb, u32 block) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  bd_buf *bh;
  if (bd_drop(sb, block, &bh) != 0) return fail(vol);
  // The drop can succeed without handing back a buffer.
  if (bh) bd_release(bh);
  return TRFS_OK;
}

int multi_sector_read(struct super_block *sb, u32 first, u8 *buf, u32 count) {
  if (vol_of(sb)->vol_error) return TRFS_E_IO;
  bd_readahead(sb, first, count);
  for (u32 k = 0; k < count; k++) {
    // k is widened before the shift, so the byte offset is not cut to 32 bits: with 4096-byte
    // blocks, k = 2^20 would wrap to 0.
    const int rc = sector_read(sb, first + k, buf + (size_t{k} << SECTOR_BITS));
    if (rc != TRFS_OK) return rc;
  }
  return TRFS_OK;
}

int multi_sector_write(struct super_block *sb, u32 first, const u8 *buf, u32 count) {
  // sector_write tests the latch per block, so a count of 0 answers TRFS_OK even on a latched
  // volume. Blocks before a failing one stay written.
  for (u32 k = 0; k < count; k++) {
    const int rc = sector_write(sb, first + k, buf + (size_t{k} << SECTOR_BITS));
    if (rc != TRFS_OK) return rc;
  }
  return TRFS_OK;
}

int zero_blocks(struct super_block *sb, u32 first, u32 count) {
  static const u8 zeros[TRFS_MAX_IO_BLOCK] = {};
  for (u32 k = 0; k < count; k++) {
    const int rc = sector_write(sb, first + k, zeros);
    // Leaving data_unfenced unset is harmless here: the latch is set, and data_fence then answers
    // TRFS_E_IO.
    if (rc != TRFS_OK) return rc;
  }
  // Data, as far as the order goes: it reaches the card before the size that covers it.
  if (count > 0) vol_of(sb)->data_unfenced = 1;
  return TRFS_OK;
}

int multi_sector_read_n_write(struct super_block *sb, u32 src, u32 dst, u32 count) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  bd_readahead(sb, src, count);
  // Copies upwards, so dst must not lie inside the source run: with src 10, dst 11, count 3, block
  // 10 would land in 11, 12 and 13.
  for (u32 k = 0; k < count; k++) {
    bd_buf *from, *to;
    if (bd_read(sb, src + k, &from) != 0) return fail(vol);
    if (bd_get(sb, dst + k, &to) != 0) {
      bd_release(from);
      return fail(vol);
    }
    std::memcpy(bd_data(to), bd_data(from), SECTOR_SIZE);
    const int rc = bd_write(sb, to);
    bd_release(to);
    bd_release(from);
    // Tested after both releases, so a failed write leaks no buffer.
    if (rc != 0) return fail(vol);
  }
  return TRFS_OK;
}

int multi_sector_flush(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  if (vol->vol_error) return TRFS_E_IO;
  return bd_flush(sb) == 0 ? TRFS_OK : fail(vol);
}

int data_fence(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  // The latch outranks a clear flag: a latched volume reports the error even with nothing to
  // fence.
  if (!vol->data_unfenced || vol->vol_error) return vol->vol_error ? TRFS_E_IO : TRFS_OK;
  // Cleared before the outcome is known; if the flush or sync fails, the latch carries the error
  // from then on.
  vol->data_unfenced = 0;
  if (multi_sector_flush(sb) != TRFS_OK) return TRFS_E_IO;
  return bd_sync(sb) == 0 ? TRFS_OK : fail(vol);
}

}  // namespace TRFS_NS

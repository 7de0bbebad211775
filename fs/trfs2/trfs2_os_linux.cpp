// Kernel form of the OS layer: the block device through buffer heads of the super block's
// device, the clock with the kernel's time-zone setting, and the console.
#include <cerrno>

#include "trfs2_core.h"

namespace TRFS_NS {

// ==== block device ==============================================================================

namespace {

trfs_bd_state *bd_of(struct super_block *sb) { return &vol_of(sb)->bd; }

// Both flags must agree: after one recorded I/O failure the block calls stop at this test although
// the device is still open.
bool bd_usable(struct super_block *sb) {
  const trfs_bd_state *bd = bd_of(sb);
  return bd->opened && !bd->io_failed;
}

}  // namespace

int bd_init() {
  trfs_msg(TRFS_SRC_CORE, TRFS_MSG_INFO, TRFS_LOG_NAME " block device initialization OK !\n");
  return 0;
}

int bd_shutdown() { return 0; }

int bd_open(struct super_block *sb) {
  trfs_bd_state *bd = bd_of(sb);
  // An open volume returns here with io_failed untouched, so the reset below runs only after a
  // bd_close.
  if (bd->opened) return 0;
  bd->io_failed = 0;
  bd->block_size = static_cast<u32>(sb->s_blocksize);
  bd->block_bits = sb->s_blocksize_bits;
  // The shift drops a trailing partial block: 8 GiB with 12 block bits gives 2097152 blocks.
  bd->num_blocks = static_cast<u32>(i_size_read(sb->s_bdev->bd_inode) >> bd->block_bits);
  bd->opened = 1;
  return 0;
}

// Only the opened flag falls; the saved geometry stays, and bd_ioctl still computes from it.
void bd_close(struct super_block *sb) { bd_of(sb)->opened = 0; }

void bd_readahead(struct super_block *sb, u32 first, u32 count) {
  if (!bd_usable(sb)) return;
  // Plugged, the block layer merges the run into large requests.
  struct blk_plug plug;
  blk_start_plug(&plug);
  // These reads are only hints: nothing is waited for, and a failure here does not set io_failed.
  for (u32 k = 0; k < count; k++) sb_breadahead(sb, first + k);
  blk_finish_plug(&plug);
}

int bd_read_blocks(struct super_block *sb, u32 first, u32 count, void *out) {
  if (!bd_usable(sb)) return -1;
  if (kstub_bdev_read_blocks(sb->s_bdev, first, static_cast<unsigned>(sb->s_blocksize), count, out) != 0) {
    bd_of(sb)->io_failed = 1;
    return -1;
  }
  return 0;
}

int bd_get(struct super_block *sb, u32 block, bd_buf **out) {
  *out = nullptr;
  if (!bd_usable(sb)) return -1;
  *out = sb_getblk(sb, block);
  if (*out == nullptr) {
    bd_of(sb)->io_failed = 1;
    return -1;
  }
  return 0;
}

int bd_read(struct super_block *sb, u32 block, bd_buf **out) {
  *out = nullptr;
  if (!bd_usable(sb)) return -1;
  *out = sb_bread(sb, block);
  if (*out == nullptr) {
    bd_of(sb)->io_failed = 1;
    return -1;
  }
  return 0;
}

int bd_drop(struct super_block *sb, u32 block, bd_buf **out) {
  *out = nullptr;
  if (!bd_usable(sb)) return -1;
  *out = sb_find_get_block(sb, block);
  // A block that is not cached leaves *out null and still counts as success, since the next
  // bd_read goes to the card anyway.
  if (*out) clear_buffer_uptodate(*out);
  return 0;
}

int bd_write(struct super_block *sb, bd_buf *buf) {
  if (!bd_usable(sb)) return -1;
  // A buffer from bd_get may not be up to date yet. Without this flag a later bd_read would fetch
  // the old block over the new contents.
  set_buffer_uptodate(buf);
  mark_buffer_dirty(buf);
  return 0;
}

int bd_flush(struct super_block *sb) {
  if (!bd_usable(sb)) return -1;
  int rc = sync_blockdev(sb->s_bdev);
  // Other errors also answer -1 but leave the device usable, so the caller can try again.
  if (rc == -EIO) bd_of(sb)->io_failed = 1;
  return rc == 0 ? 0 : -1;
}

int bd_sync(struct super_block *sb) {
  if (!bd_usable(sb)) return -1;
  int rc = blkdev_issue_flush(sb->s_bdev, GFP_KERNEL, nullptr);
  if (rc == -EOPNOTSUPP) return 0;
  if (rc == -EIO) bd_of(sb)->io_failed = 1;
  return rc == 0 ? 0 : -1;
}

int capa_index_of(u64 bytes) {
  constexpr u64 MiB = u64{1} << 20, GiB = u64{1} << 30;
  // The lower limit is exclusive and the upper inclusive, which also ends the loop below at class
  // 7. 20 GiB passes the 8 and 16 GiB limits and stops at 32, class 2.
  if (bytes <= 512 * MiB || bytes > 1024 * GiB) return -1;
  // Class k holds cards up to 8 GiB << k, each limit inclusive.
  int k = 0;
  while (bytes > (8 * GiB << k)) k++;
  return k;
}

int bd_ioctl(struct super_block *sb, u32 cmd, void *out) {
  if (cmd == BD_IOCTL_NOP) return 0;
  if (cmd != BD_IOCTL_CAPA_INDEX || out == nullptr) return -1;
  const trfs_bd_state *bd = bd_of(sb);
  // Widened before multiplying, because 4096 * 2097152 is already 2^33.
  const u64 capa = static_cast<u64>(bd->block_size) * bd->num_blocks;
  const int index = capa_index_of(capa);
  if (index < 0) return -1;
  *static_cast<int *>(out) = index;
  TRFS_INFO("%s : capa = %llu, capa_index = %d\n", "bd_ioctl",
            static_cast<unsigned long long>(capa), index);
  return 0;
}

// ==== clock and console =========================================================================

s64 os_local_seconds() { return ktime_get_real_seconds() - 60 * s64{sys_tz.tz_minuteswest}; }

u32 tm_get_tick_count() {
  struct timespec64 now = current_kernel_time64();
  // The product is formed in 64 bits and then cut to 32, so the count wraps after about 49.7 days.
  // The unsigned subtraction in tm_get_delta survives one wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
  return static_cast<u32>(static_cast<u64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

extern "C" struct trfs_tm *tm_current2(struct trfs_tm *out) {
  struct tm tm;
  // The offset is 0 because os_local_seconds has already applied the time zone.
  time64_to_tm(os_local_seconds(), 0, &tm);
  const int year = tm.tm_year + 1900;
  // Years are stored from 1980, so 2024 becomes 44. Clamping first keeps an earlier year from
  // wrapping in the unsigned field.
  if (year < 1980) {
    *out = {0, 1, 1, 0, 0, 0, 0};
  } else if (year > 2107) {
    *out = {127, 12, 31, 23, 59, 59, 0};
  } else {
    *out = {static_cast<u16>(year - 1980), static_cast<u16>(tm.tm_mon + 1),
            static_cast<u16>(tm.tm_mday),  static_cast<u16>(tm.tm_hour),
            static_cast<u16>(tm.tm_min),   static_cast<u16>(tm.tm_sec), 0};
  }
  return out;
}

// Passed as an argument, so a percent sign in the text is not taken as a format.
void os_console(const char *text) { printk("%s", text); }

}  // namespace TRFS_NS

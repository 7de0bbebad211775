// User-space form of the core's OS seam (see trfs2_os.h): the volume's blocks through the
// tools' block device, which works on one device file. There is no block cache here: a
// buffer is read when asked for and written when marked, so a flush has nothing to do.
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "trfs2_core.h"
#include "ubd.h"

namespace TRFS_NS {

namespace {

trfs_bd_state *bd_of(struct super_block *sb) { return &vol_of(sb)->bd; }

bool bd_usable(struct super_block *sb) {
  const trfs_bd_state *bd = bd_of(sb);
  return bd->opened && !bd->io_failed;
}

bd_buf *new_buf(u32 block, u32 size) {
  auto *bh = new bd_buf;
  bh->b_blocknr = block;
  bh->b_data = static_cast<char *>(std::calloc(1, size));
  bh->b_size = size;
  return bh;
}

}  // namespace

int bd_init() { return ::bd_init(); }

int bd_shutdown() { return ::bd_shutdown(); }

int bd_open(struct super_block *sb) {
  trfs_bd_state *bd = bd_of(sb);
  if (bd->opened) return 0;
  if (::bd_open(sb->drive) != 0) return -1;
  // The volume's block size: the device sector unless the mount switched to a larger one.
  u32 bits = sb->s_blocksize_bits ? sb->s_blocksize_bits : bd_sector_bits();
  if (::bd_ioctl(sb->drive, BD_CMD_SET_BLOCK_BITS, &bits) != 0) return -1;
  bd->io_failed = 0;
  bd->block_bits = bits;
  bd->block_size = 1u << bits;
  bd->num_blocks = static_cast<u32>(bd_device_bytes() >> bits);
  bd->opened = 1;
  return 0;
}

void bd_close(struct super_block *sb) {
  bd_of(sb)->opened = 0;
  ::bd_close(sb->drive);
}

void bd_readahead(struct super_block *, u32, u32) {}

int bd_get(struct super_block *sb, u32 block, bd_buf **out) {
  *out = nullptr;
  if (!bd_usable(sb)) return -1;
  *out = new_buf(block, bd_of(sb)->block_size);
  return 0;
}

int bd_read(struct super_block *sb, u32 block, bd_buf **out) {
  *out = nullptr;
  if (!bd_usable(sb)) return -1;
  bd_buf *bh = new_buf(block, bd_of(sb)->block_size);
  if (::bd_read(sb->drive, block, bh->b_data, 1) != 0) {
    bd_release(bh);
    bd_of(sb)->io_failed = 1;
    return -1;
  }
  *out = bh;
  return 0;
}

int bd_read_blocks(struct super_block *sb, u32 first, u32 count, void *out) {
  if (!bd_usable(sb)) return -1;
  if (::bd_read(sb->drive, first, out, count) != 0) {
    bd_of(sb)->io_failed = 1;
    return -1;
  }
  return 0;
}

int bd_drop(struct super_block *sb, u32, bd_buf **out) {
  *out = nullptr;
  return bd_usable(sb) ? 0 : -1;
}

// Written at once: nothing is kept back for the flush.
int bd_write(struct super_block *sb, bd_buf *buf) {
  if (!bd_usable(sb)) return -1;
  if (::bd_write(sb->drive, static_cast<u32>(buf->b_blocknr), buf->b_data, 1) != 0) {
    bd_of(sb)->io_failed = 1;
    return -1;
  }
  return 0;
}

int bd_flush(struct super_block *sb) {
  if (!bd_usable(sb)) return -1;
  return ::bd_flush(sb->drive);
}

int bd_sync(struct super_block *sb) {
  if (!bd_usable(sb)) return -1;
  return bd_sync_device();
}

int capa_index_of(u64 bytes) { return capa_index_of_bytes(bytes); }

int bd_ioctl(struct super_block *sb, u32 cmd, void *out) {
  if (cmd == BD_IOCTL_NOP) return 0;
  if (cmd != BD_IOCTL_CAPA_INDEX || out == nullptr) return -1;
  u32 index = 0;
  if (::bd_ioctl(sb->drive, BD_CMD_CAPA_INDEX, &index) != 0) return -1;
  // Reading the geometry puts the device back to its sector size; keep the volume's block.
  u32 bits = bd_of(sb)->block_bits;
  if (::bd_ioctl(sb->drive, BD_CMD_SET_BLOCK_BITS, &bits) != 0) return -1;
  *static_cast<int *>(out) = static_cast<int>(index);
  return 0;
}

s64 os_local_seconds() {
  const time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  return static_cast<s64>(now) + tm.tm_gmtoff;
}

u32 tm_get_tick_count() { return tm_get_tick_count_user(); }

extern "C" struct trfs_tm *tm_current2(struct trfs_tm *out) {
  u16 v[7];
  tm_current_user(v);
  *out = {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
  return out;
}

void os_console(const char *text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace TRFS_NS

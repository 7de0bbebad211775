// User-space block device of the tools: the device file named on the command line, one per
// process (drive 0; the drive argument is ignored), the local time and the progress records.
// The start-up stubs and the up-case table are the core's own (oal_init, oal_upcase). Results are 0 or -1; every failure prints one line
// after the red tag.
#pragma once

#include <cstdint>

// The device path the layer opens; set by the front end's option parser.
extern const char *g_dev_path;

struct bdev_info {
  uint32_t unused;
  uint32_t sector_size;
  uint32_t sector_bits;
  uint32_t sector_mask;
  uint32_t num_sectors;
  uint32_t constant_256;
};

int bd_init();
int bd_shutdown();
int bd_open(int drive);
int bd_close(int drive);
// block and count in units of the current block size.
int bd_read(int drive, uint32_t block, void *buf, int count);
int bd_write(int drive, uint32_t block, const void *buf, int count);
int bd_flush(int drive);
// Zeros count blocks from block, through the block layer where it can (BLKZEROOUT on a
// device; on an image file a hole punched, or the range zeroed), else by writing zeros: the
// bytes read back are the same either way, with no zeros carried through the page cache.
int bd_zero(int drive, uint32_t block, uint64_t count);
// 1 after a successful bd_open until bd_close.
bool bd_is_open();
// 0 nothing; 1 geometry into the bdev_info at arg; 2 capa_index (u32) into arg; 3 the u32
// log2 block size at arg becomes the current block size.
inline constexpr uint32_t BD_CMD_NOP = 0;
inline constexpr uint32_t BD_CMD_GET_INFO = 1;
inline constexpr uint32_t BD_CMD_CAPA_INDEX = 2;
inline constexpr uint32_t BD_CMD_SET_BLOCK_BITS = 3;
int bd_ioctl(int drive, uint32_t cmd, void *arg);
// Writes the device's buffered data to the medium (fsync). 0 or -1.
int bd_sync_device();
// Read-only mode, set before bd_open: the device is opened for reading only and every write
// lands in memory, where later reads of the same sectors find it. A check that must not
// change the card still mounts it (journal replay, error log) as the core always does.
void bd_set_read_only(bool on);
// Sectors of 512 bytes held in memory by the read-only mode.
uint64_t bd_shadow_sectors();

// Capacity class 0..7 of a card of this many bytes, or -1 when refused.
int capa_index_of_bytes(uint64_t bytes);

// Current block size in bytes and its log2, and the device geometry of the last read.
uint32_t bd_block_size();
uint32_t bd_block_bits();
uint32_t bd_sector_bits();
uint64_t bd_device_bytes();
// The device's sector count of the last geometry read, in full 64 bits (the geometry and
// bd_device_bytes stop at 2^32 - 1 sectors).
uint64_t bd_device_sectors();

// Local time as seven u16: years since 1980, month, day, hour, minute, second, 0; a year
// before 1980 gives 1980-01-01 00:00:00, after 2107 the last second of 2107.
void tm_current_user(uint16_t out[7]);
// The same fields from a broken-down local time.
struct tm;
void tm_fields_of(const struct tm &tm, uint16_t out[7]);
// Milliseconds from gettimeofday, wrapping at 32 bits.
uint32_t tm_get_tick_count_user();

// --- progress records ---------------------------------------------------------------------
struct progress_replay {
  uint32_t done;
  uint32_t kind;  // 0 journal replay, 1 full check
};
struct progress_dir {
  uint32_t done;
  uint32_t percent;
  char name[32];
};
struct progress_mount {
  uint32_t done;
  uint32_t result;
  uint32_t flag;
};
void progress_reset();
void progress_reset2();
void progress_enable();
void progress_set_replay(uint32_t kind);
void progress_set_mount_flag();
void progress_set_dir(const char *name);
void progress_dir_done();
void progress_set_mount(uint32_t result);
void progress_all_done();
// -1 while not enabled or for an unknown type; type 1, 2, 4 copy the record into out.
int progress_get(int type, void *out);
int progress_nop();

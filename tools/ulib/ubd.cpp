// User-space block device of the tools over a file descriptor: a card's block device node
// or a card image file.
#include "ubd.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "dashcam/log.h"

const char *g_dev_path = nullptr;

namespace {

struct bd_state {
  int fd = -1;
  uint8_t opened = 0;
  uint32_t sector_size = 0;
  uint32_t sector_bits = 0;
  uint32_t sector_mask = 0;
  uint32_t num_sectors = 0;     // clamped to 32 bits, as the core's geometry holds it
  uint64_t device_sectors = 0;  // the whole device, not clamped
  uint64_t bytes = 0;
  uint32_t block_bits = 0;
  uint32_t block_size = 0;
  uint32_t shift = 0;
};

bd_state bd;

// Read-only mode: 512-byte sectors written since bd_open, by byte offset / 512.
bool read_only = false;
std::unordered_map<uint64_t, std::vector<uint8_t>> shadow;
constexpr uint64_t SHADOW_UNIT = 512;

void err_line(const char *fmt, const char *fn) {
  std::printf(TOOL_TAG_ERR);
  std::printf(fmt, fn);
  std::fflush(stdout);
}

int log2_of(uint32_t v) {
  int bits = 0;
  while ((1u << bits) < v) bits++;
  return (1u << bits) == v ? bits : -1;
}

// Reads the geometry into bd (and into info when given). A regular file is an image of
// 512-byte sectors whose size is the file's.
int get_bdev_info(bdev_info *info) {
  struct stat st;
  if (fstat(bd.fd, &st) != 0) {
    err_line(" <Err> %s : cannot access the device <1>.\n", "get_bdev_info");
    return -1;
  }
  uint32_t sector_size = 512;
  uint64_t count512 = 0;
  if (S_ISREG(st.st_mode)) {
    count512 = static_cast<uint64_t>(st.st_size) / 512;
  } else {
    int ssz = 0;
    const int rc = ioctl(bd.fd, BLKSSZGET, &ssz);
    if (rc == -1) {
      err_line(" <Err> %s : filesystem is still mounted.\n", "get_bdev_info");
      return -1;
    }
    if (rc != 0) {
      err_line(" <Err> %s : cannot access the device <1>.\n", "get_bdev_info");
      return -1;
    }
    unsigned long n = 0;
    if (ioctl(bd.fd, BLKGETSIZE, &n) != 0) {
      err_line(" <Err> %s : cannot access the device <2>.\n", "get_bdev_info");
      return -1;
    }
    sector_size = static_cast<uint32_t>(ssz);
    count512 = n;
  }
  const int bits = log2_of(sector_size);
  if (bits < 0) {
    std::printf(TOOL_TAG_ERR " <Err> %s : sector size error (%d).\n", "get_bdev_info",
                static_cast<int>(sector_size));
    return -1;
  }
  // The core's geometry holds 32 bits of sectors; a larger card keeps its true count apart
  // (volsize prints it) and the format refuses it by its capacity.
  bd.device_sectors = count512;
  bd.sector_size = sector_size;
  bd.sector_bits = static_cast<uint32_t>(bits);
  bd.sector_mask = sector_size - 1;
  bd.num_sectors = count512 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(count512);
  bd.bytes = static_cast<uint64_t>(bd.sector_size) * bd.num_sectors;
  bd.block_bits = bd.sector_bits;
  bd.block_size = bd.sector_size;
  bd.shift = 0;
  if (info) *info = {0, bd.sector_size, bd.sector_bits, bd.sector_mask, bd.num_sectors, 256};
  return 0;
}

// Read-only mode: a write is kept in memory, a read takes what was kept over the card's bytes.
void shadow_write(uint64_t offset, const uint8_t *data, size_t len) {
  for (size_t at = 0; at < len; at += SHADOW_UNIT)
    shadow[(offset + at) / SHADOW_UNIT].assign(data + at, data + at + SHADOW_UNIT);
}

void shadow_patch(uint64_t offset, uint8_t *data, size_t len) {
  if (shadow.empty()) return;
  for (size_t at = 0; at < len; at += SHADOW_UNIT) {
    auto it = shadow.find((offset + at) / SHADOW_UNIT);
    if (it != shadow.end()) std::memcpy(data + at, it->second.data(), SHADOW_UNIT);
  }
}

// The whole transfer or -1: a short count or the end of the file is a failure.
int transfer(uint32_t block, void *rbuf, const void *wbuf, int count) {
  if (count < 0) return -1;
  const uint64_t offset = static_cast<uint64_t>(block) << (bd.shift + bd.sector_bits);
  size_t left = static_cast<size_t>(count) << bd.block_bits;
  if (read_only && wbuf) {
    if (offset + left > bd.bytes) return -1;
    shadow_write(offset, static_cast<const uint8_t *>(wbuf), left);
    return 0;
  }
  const size_t total = left;
  size_t done = 0;
  while (left > 0) {
    const ssize_t n = rbuf ? pread(bd.fd, static_cast<char *>(rbuf) + done, left,
                                   static_cast<off_t>(offset + done))
                           : pwrite(bd.fd, static_cast<const char *>(wbuf) + done, left,
                                    static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
    left -= static_cast<size_t>(n);
  }
  if (rbuf) shadow_patch(offset, static_cast<uint8_t *>(rbuf), total);
  return 0;
}

}  // namespace

int bd_init() {
  bd.opened = 0;
  return 0;
}

int bd_shutdown() {
  bd.opened = 0;
  return 0;
}

int bd_open(int) {
  if (bd.opened) return 0;
  if (g_dev_path == nullptr) {
    err_line(" <Err> %s : cannot open the device.\n", "bd_open");
    return -1;
  }
  // A block device is taken exclusively: the kernel refuses while it (or one of its
  // partitions) is mounted anywhere.
  const int access = read_only ? O_RDONLY : O_RDWR;
  int fd = open(g_dev_path, access | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
      close(fd);
      fd = open(g_dev_path, access | O_CLOEXEC | O_EXCL);
    }
  }
  if (fd < 0) {
    err_line(" <Err> %s : cannot open the device.\n", "bd_open");
    return -1;
  }
  bd.fd = fd;
  if (get_bdev_info(nullptr) != 0) {
    err_line(" <Err> %s : get_bdev_info() failed.\n", "bd_open");
    close(bd.fd);
    bd.fd = -1;
    return -1;
  }
  bd.opened = 1;
  return 0;
}

int bd_close(int) {
  if (bd.fd >= 0) {
    if (!read_only) fsync(bd.fd);
    close(bd.fd);
    bd.fd = -1;
  }
  bd.opened = 0;
  return 0;
}

int bd_read(int, uint32_t block, void *buf, int count) {
  if (!bd.opened) {
    err_line(" <Err> %s : bdev not opened.\n", "bd_read");
    return -1;
  }
  return transfer(block, buf, nullptr, count);
}

int bd_write(int, uint32_t block, const void *buf, int count) {
  if (!bd.opened) {
    err_line(" <Err> %s : bdev not opened.\n", "bd_write");
    return -1;
  }
  return transfer(block, nullptr, buf, count);
}

int bd_zero(int, uint32_t block, uint64_t count) {
  if (!bd.opened) {
    err_line(" <Err> %s : bdev not opened.\n", "bd_zero");
    return -1;
  }
  const uint64_t offset = static_cast<uint64_t>(block) << (bd.shift + bd.sector_bits);
  uint64_t left = count << bd.block_bits;
  if (offset > bd.bytes || left > bd.bytes - offset) return -1;
  if (left == 0) return 0;
  struct stat st;
  if (!read_only && fstat(bd.fd, &st) == 0) {
    if (S_ISBLK(st.st_mode)) {
      uint64_t range[2] = {offset, left};
      if (ioctl(bd.fd, BLKZEROOUT, range) == 0) return 0;
    } else if (S_ISREG(st.st_mode)) {
      const off_t at = static_cast<off_t>(offset), len = static_cast<off_t>(left);
      if (fallocate(bd.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, len) == 0 ||
          fallocate(bd.fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, at, len) == 0)
        return 0;
    }
  }
  // Where the layer cannot (or in read-only mode, into memory): zeros written in pieces.
  const uint64_t piece = uint64_t{1} << 20;
  std::vector<uint8_t> zero(static_cast<size_t>(std::min(left, piece)));
  for (uint64_t done = 0; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, zero.size());
    if (transfer(static_cast<uint32_t>((offset + done) >> (bd.shift + bd.sector_bits)), nullptr, zero.data(),
                 static_cast<int>(n >> bd.block_bits)) != 0)
      return -1;
    done += n;
    left -= n;
  }
  return 0;
}

int bd_flush(int) {
  if (!bd.opened) {
    err_line(" <Err> %s : bdev not opened.\n", "bd_flush");
    return -1;
  }
  return 0;
}

bool bd_is_open() { return bd.opened != 0; }

int bd_sync_device() {
  if (!bd.opened) return -1;
  if (read_only) return 0;
  return fsync(bd.fd) == 0 ? 0 : -1;
}

void bd_set_read_only(bool on) {
  read_only = on;
  shadow.clear();
}

uint64_t bd_shadow_sectors() { return shadow.size(); }

int capa_index_of_bytes(uint64_t bytes) {
  constexpr uint64_t MiB = uint64_t{1} << 20, GiB = uint64_t{1} << 30;
  if (bytes <= 512 * MiB || bytes > 1024 * GiB) return -1;
  int k = 0;
  while (bytes > (8 * GiB << k)) k++;
  return k;
}

int bd_ioctl(int, uint32_t cmd, void *arg) {
  if (!bd.opened) {
    err_line(" <Err> %s : bdev not opened.\n", "bd_ioctl");
    return -1;
  }
  switch (cmd) {
    case BD_CMD_NOP:
      return 0;
    case BD_CMD_GET_INFO:
      if (arg == nullptr) return -1;
      return get_bdev_info(static_cast<bdev_info *>(arg));
    case BD_CMD_CAPA_INDEX: {
      if (arg == nullptr || get_bdev_info(nullptr) != 0) return -1;
      const int index = capa_index_of_bytes(bd.bytes);
      if (index < 0) return -1;
      *static_cast<uint32_t *>(arg) = static_cast<uint32_t>(index);
      std::printf(TOOL_TAG_INFO " %s : capa = %llu, capa_index = %d\r\n", "bd_ioctl",
                  static_cast<unsigned long long>(bd.bytes), index);
      return 0;
    }
    case BD_CMD_SET_BLOCK_BITS: {
      if (arg == nullptr) return -1;
      const uint32_t bits = *static_cast<const uint32_t *>(arg);
      if (bits < bd.sector_bits || bits > 16) return -1;
      bd.block_bits = bits;
      bd.block_size = 1u << bits;
      bd.shift = bits - bd.sector_bits;
      return 0;
    }
    default:
      return -1;
  }
}

uint32_t bd_block_size() { return bd.block_size; }
uint32_t bd_block_bits() { return bd.block_bits; }
uint32_t bd_sector_bits() { return bd.sector_bits; }
uint64_t bd_device_bytes() { return bd.bytes; }
uint64_t bd_device_sectors() { return bd.device_sectors; }

// ==== clock =====================================================================================

void tm_fields_of(const struct tm &tm, uint16_t out[7]) {
  const int year = tm.tm_year + 1900;
  if (year < 1980) {
    const uint16_t v[7] = {0, 1, 1, 0, 0, 0, 0};
    std::memcpy(out, v, sizeof v);
  } else if (year > 2107) {
    const uint16_t v[7] = {127, 12, 31, 23, 59, 59, 0};
    std::memcpy(out, v, sizeof v);
  } else {
    const uint16_t v[7] = {static_cast<uint16_t>(year - 1980), static_cast<uint16_t>(tm.tm_mon + 1),
                           static_cast<uint16_t>(tm.tm_mday),  static_cast<uint16_t>(tm.tm_hour),
                           static_cast<uint16_t>(tm.tm_min),   static_cast<uint16_t>(tm.tm_sec),
                           0};
    std::memcpy(out, v, sizeof v);
  }
}

void tm_current_user(uint16_t out[7]) {
  const time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  tm_fields_of(tm, out);
}

uint32_t tm_get_tick_count_user() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const uint32_t us = static_cast<uint32_t>(tv.tv_sec) * 1000000u + static_cast<uint32_t>(tv.tv_usec);
  return us / 1000;
}

// ==== progress records ==========================================================================

namespace {

struct progress_block {
  uint32_t enabled;
  progress_replay replay;
  progress_dir dir;
  progress_mount mount;
};

progress_block progress;

}  // namespace

void progress_reset() { progress = {}; }
void progress_reset2() { progress = {}; }
void progress_enable() { progress.enabled = 1; }
void progress_set_replay(uint32_t kind) { progress.replay = {0, kind}; }
void progress_set_mount_flag() { progress.mount.flag = 1; }

void progress_set_dir(const char *name) {
  static const struct {
    const char *name;
    uint32_t percent;
  } table[] = {{"\\", 4},         {"\\system", 16}, {"\\normal", 28},    {"\\event", 40},
               {"\\parking", 52}, {"\\motion", 64}, {"\\camcorder", 76}, {"\\myfolder", 88}};
  for (const auto &row : table) {
    if (std::strcmp(row.name, name) != 0) continue;
    progress.dir.done = 0;
    progress.dir.percent = row.percent;
    std::snprintf(progress.dir.name, sizeof progress.dir.name, "%s", name);
    return;
  }
}

void progress_dir_done() {
  progress.dir.done = 0;
  progress.dir.percent = 100;
  progress.dir.name[0] = '\0';
}

void progress_set_mount(uint32_t result) {
  progress.mount.done = 0;
  progress.mount.result = result;
}

void progress_all_done() {
  progress.replay.done = 1;
  progress.dir.done = 1;
  progress.mount.done = 1;
}

int progress_get(int type, void *out) {
  if (progress.enabled != 1 || out == nullptr) return -1;
  switch (type) {
    case 1:
      std::memcpy(out, &progress.replay, sizeof progress.replay);
      return 0;
    case 2:
      std::memcpy(out, &progress.dir, sizeof progress.dir);
      return 0;
    case 4:
      std::memcpy(out, &progress.mount, sizeof progress.mount);
      return 0;
    default:
      return -1;
  }
}

int progress_nop() { return 0; }

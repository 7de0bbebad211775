// On-card error log: a one-cluster file in the folder "system" to which every error and
// warning text of the core and the glue is appended with its time stamp. Each append is
// written, flushed and recorded in the file's directory entry at once, so that the log on
// the card is complete whenever power is lost.
#include <cstdio>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

char errlog_file_name[60];

namespace {

constexpr u32 DENTRY_SIZE = 32;
constexpr u8 ATTR_LABEL = 0x08;
constexpr u8 ATTR_DIR = 0x10;
constexpr u8 ATTR_EXT = 0x0F;

struct errlog_state {
  struct super_block *sb;
  u32 dir_clu;        // folder of the log file
  u32 entry_index;    // its entry in that folder
  u32 entry_block;    // I/O block holding the entry
  u32 entry_offset;   // byte offset of the entry in that block
  u32 capacity;       // bytes: one cluster
  u32 first_block;    // I/O block of the file's first byte
  u32 length;         // bytes in the file
};

errlog_state el;

// The log cannot report on itself: its own read and write failures are silent.
int header_line(char *buf, size_t size, const char *what) {
  return std::snprintf(buf, size, "%s (%s, %s)\r\n", what, TRFS_CORE_VERSION, TRFS_FORMAT_VERSION);
}

// 8.3 form of a plain name ("ERRLOG.TXT"), upper-cased and blank-padded; false when the
// name cannot be one.
bool short_name_of(const char *name, u8 out[11]) {
  std::memset(out, ' ', 11);
  const char *dot = std::strrchr(name, '.');
  const size_t base_len = dot ? static_cast<size_t>(dot - name) : std::strlen(name);
  const size_t ext_len = dot ? std::strlen(dot + 1) : 0;
  if (base_len == 0 || base_len > 8 || ext_len > 3) return false;
  auto put = [](u8 *dst, const char *src, size_t len) {
    for (size_t k = 0; k < len; k++) {
      const u8 c = static_cast<u8>(src[k]);
      if (c <= 0x20 || c >= 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c)) return false;
      dst[k] = upcase_low(c);
    }
    return true;
  };
  return put(out, name, base_len) && (!dot || put(out + 8, dot + 1, ext_len));
}

// Entry checksum nibble in bits 1-2 and 5-6 of byte 12; covers name, attribute, first
// cluster and size.
u8 check_byte(const u8 *e) {
  u32 s = 0;
  auto add = [&s](u8 b) {
    auto rot = [](u32 x) { x &= 15; return ((x >> 1) | (x << 3)) & 15; };
    s = rot(s) + (b >> 4);
    s = rot(s) + (b & 15);
  };
  for (int k = 0; k < 12; k++) add(e[k]);
  for (int k = 20; k < 22; k++) add(e[k]);
  for (int k = 26; k < 32; k++) add(e[k]);
  u32 v = s & 15;
  if (v == 0) v = 15;
  return static_cast<u8>((e[12] & ~0x66) | ((v & 3) << 1) | ((v >> 2) << 5));
}

void set_write_stamp(u8 *e) {
  trfs_tm now;
  tm_current2(&now);
  le16_store(e + 22, static_cast<u16>(now.hour << 11 | now.min << 5 | now.sec / 2));
  le16_store(e + 24, static_cast<u16>(now.year << 9 | now.mon << 5 | now.day));
}

// Next cluster of a directory chain: FAT_EOC at its end, 0 when the link is broken (an
// integrity failure, already reported).
u32 next_cluster(struct super_block *sb, trfs2_volume *vol, u32 clu) {
  u32 block, offset;
  fat_entry_pos(vol, clu, &block, &offset);
  bd_buf *bh;
  if (bd_read(sb, block, &bh) != 0) {
    vol->vol_error = 1;
    return 0;
  }
  u32 next = le32_load(bd_data(bh) + offset);
  bd_release(bh);
  if (next >= FAT_EOC_MIN) return FAT_EOC;
  if (next < FIRST_CLUSTER || next >= vol->num_clusters) {
    TRFS_ERR("%s : clu=%u next=%u num_clusters=%u\n", "errlog_init", clu, next, vol->num_clusters);
    return 0;
  }
  return next;
}

// Finds the file entry with this 8.3 name in the folder whose directory starts at dir_clu.
// 0 found (el's entry fields set, *entry copied), 12 not found, 1 read failure or broken
// chain (latch set).
int find_entry(struct super_block *sb, trfs2_volume *vol, u32 dir_clu, const u8 name[11],
               u8 entry[DENTRY_SIZE]) {
  const u32 blocks_per_clu = 1u << vol->clu_blk_bits;
  const u32 entries_per_block = SECTOR_SIZE / DENTRY_SIZE;
  u32 clu = dir_clu;
  u32 index = 0;
  // A chain never has more links than the volume has clusters; more means a cycle.
  for (u32 hops = 0; hops < vol->num_clusters; hops++) {
    if (clu < FIRST_CLUSTER || clu >= vol->num_clusters) break;
    for (u32 b = 0; b < blocks_per_clu; b++) {
      const u32 block = vol->data_sector + ((clu - FIRST_CLUSTER) << vol->clu_blk_bits) + b;
      bd_buf *bh;
      if (bd_read(sb, block, &bh) != 0) {
        vol->vol_error = 1;
        return TRFS_E_IO;
      }
      for (u32 k = 0; k < entries_per_block; k++, index++) {
        const u8 *e = bd_data(bh) + k * DENTRY_SIZE;
        const u8 attr = e[11];
        if (e[0] == 0x00) {
          bd_release(bh);
          return TRFS_E_NOT_FOUND;
        }
        if (e[0] == 0xE5 || attr == ATTR_EXT || (attr & (ATTR_LABEL | ATTR_DIR)) != 0) continue;
        if (std::memcmp(e, name, 11) != 0) continue;
        std::memcpy(entry, e, DENTRY_SIZE);
        el.dir_clu = dir_clu;
        el.entry_index = index;
        el.entry_block = block;
        el.entry_offset = k * DENTRY_SIZE;
        bd_release(bh);
        return TRFS_OK;
      }
      bd_release(bh);
    }
    clu = next_cluster(sb, vol, clu);
    if (clu == FAT_EOC) return TRFS_E_NOT_FOUND;
  }
  TRFS_ERR("%s : broken folder chain at clu=%u\n", "errlog_init", clu);
  vol->vol_error = 1;
  return TRFS_E_IO;
}

// Records the log's length in its directory entry and syncs.
void update_entry(struct super_block *sb) {
  bd_buf *bh;
  if (bd_read(sb, el.entry_block, &bh) != 0) return;
  u8 *e = bd_data(bh) + el.entry_offset;
  le32_store(e + 28, el.length);
  e[12] = check_byte(e);
  set_write_stamp(e);
  bd_write(sb, bh);
  bd_release(bh);
  if (bd_flush(sb) == 0) (void)bd_sync(sb);
}

// Copies bytes into the file at its current length, block by block, each block written and
// flushed.
void append(struct super_block *sb, const char *data, u32 len) {
  while (len > 0) {
    const u32 block = el.first_block + (el.length >> SECTOR_BITS);
    const u32 offset = el.length & SECTOR_MASK;
    const u32 piece = std::min(len, SECTOR_SIZE - offset);
    bd_buf *bh;
    if (bd_read(sb, block, &bh) != 0) return;
    std::memcpy(bd_data(bh) + offset, data, piece);
    bd_write(sb, bh);
    bd_release(bh);
    if (bd_flush(sb) != 0) return;
    el.length += piece;
    data += piece;
    len -= piece;
  }
}

}  // namespace

int errlog_init(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  el = {};
  el.sb = sb;
  u8 name[11];
  if (!short_name_of(errlog_file_name, name)) return TRFS_E_NAME;
  u8 entry[DENTRY_SIZE];
  int rc = find_entry(sb, vol, TRFS_SYSTEM_DIR_CLUSTER, name, entry);
  if (rc == TRFS_E_NOT_FOUND) return TRFS_OK;
  if (rc != TRFS_OK) return rc;
  el.capacity = 1u << vol->cluster_bits;
  const u32 first = static_cast<u32>(le16_load(entry + 20)) << 16 | le16_load(entry + 26);
  const u32 size = le32_load(entry + 28);
  if (size == 0) {
    // A new log takes a cluster of the user segment; without the segment tables loaded there
    // is nothing to take it from.
    return TRFS_E_NOSPC;
  }
  if (first < FIRST_CLUSTER || first >= vol->num_clusters || size > el.capacity) {
    TRFS_ERR("%s : log entry clu=%u size=%u (num_clusters=%u capacity=%u)\n", "errlog_init",
             first, size, vol->num_clusters, el.capacity);
    vol->vol_error = 1;
    return TRFS_E_IO;
  }
  el.first_block = vol->data_sector + ((first - FIRST_CLUSTER) << vol->clu_blk_bits);
  el.length = size;
  trfs2_errlog_enable = 1;
  return TRFS_OK;
}

void errlog_write(const char *data, u32 len) {
  if (!trfs2_errlog_enable || len == 0 || el.sb == nullptr) return;
  struct super_block *sb = el.sb;
  if (vol_of(sb)->vol_error) return;
  char header[96];
  const u32 header_len =
      static_cast<u32>(header_line(header, sizeof header, "Re-initialized."));
  // One append must fit the cluster behind the restart header; the rest of a longer text
  // (collected information can reach 32 KiB) is dropped.
  len = std::min(len, el.capacity - header_len);
  if (el.length + len > el.capacity) {
    el.length = 0;
    append(sb, header, header_len);
  }
  append(sb, data, len);
  update_entry(sb);
}

void errlog_close() {
  trfs2_errlog_enable = 0;
  el.sb = nullptr;
}

}  // namespace TRFS_NS

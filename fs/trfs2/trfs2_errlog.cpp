// On-card error log: a one-cluster file in the folder "system" to which every error and
// warning text of the core and the glue is appended with its time stamp. Each append is
// written, flushed and recorded in the file's directory entry at once, so that the log on
// the card is complete whenever power is lost.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

char errlog_file_name[60];

namespace {

struct errlog_state {
  struct super_block *sb;
  u32 entry_index;    // its entry in the folder "system"
  u32 capacity;       // bytes: one cluster
  u32 first_block;    // I/O block of the file's first byte
  u32 length;         // bytes in the file
  bool writing;       // an append is under way
};

errlog_state el;

// The log cannot report on itself: its own read and write failures are silent.
int header_line(char *buf, size_t size, const char *what) {
  return std::snprintf(buf, size, "%s (%s, %s)\r\n", what, TRFS_CORE_VERSION, TRFS_FORMAT_VERSION);
}

// Records the log's length in its directory entry, in the directory cache, and writes that
// block through at once.
void update_entry(struct super_block *sb) {
  // The appended text leaves the device's write cache before the length that covers it.
  if (bd_sync(sb) != 0) return;
  u32 block;
  trfs_dentry *e = dir_get_entry(sb, TRFS_SYSTEM_DIR_CLUSTER, el.entry_index, &block);
  if (e == nullptr) return;
  trfs_tm now;
  le32_store(e->size, el.length);
  dentry_set_time(e, 1, tm_current2(&now));
  e->check = dentry_calc_checksum(e, ENTRY_FILE);
  const u8 *sector =
      reinterpret_cast<const u8 *>(e) - ((el.entry_index << DENTRY_SIZE_BITS) & SECTOR_MASK);
  const int rc = sector_write(sb, block, sector);
  dir_cache_mark_dirty_and_release_blk(sb, block);
  if (rc == TRFS_OK && multi_sector_flush(sb) == TRFS_OK) (void)bd_sync(sb);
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
    // The log's cluster may share a cached directory block with the folder.
    dir_cache_refresh(sb, block, bd_data(bh), 1);
    bd_release(bh);
    if (bd_flush(sb) != 0) return;
    el.length += piece;
    data += piece;
    len -= piece;
  }
}

// The format leaves the log's entry without a cluster: the first mount gives it one cluster of
// the user segment with the header line. The cluster is taken after the mount's journal
// decision, so it gets a file-write record of its own before the FAT or the entry change: a
// power loss before the record leaves the cluster free, one after it leaves the next mount's
// replay to link it, write the entry and recount the segment.
int errlog_first_cluster(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  seg_desc *seg = &vol->seg[SEG_USR];
  u32 clu;
  if (vol->num_seg <= SEG_USR || cluster_alloc_for_usr_seg(sb, seg, 1, &clu) != 1)
    return vol->vol_error ? TRFS_E_IO : TRFS_E_NOSPC;
  el.first_block = clu_to_block(vol, clu);
  el.length = 0;
  char header[96];
  const u32 header_len = static_cast<u32>(header_line(header, sizeof header, "Initialized."));
  bd_buf *bh;
  if (bd_get(sb, el.first_block, &bh) != 0) return TRFS_E_IO;
  std::memset(bd_data(bh), 0, SECTOR_SIZE);
  std::memcpy(bd_data(bh), header, header_len);
  bd_write(sb, bh);
  bd_release(bh);
  // The header is on the card before the record that names its cluster.
  if (bd_flush(sb) != 0) {
    vol->vol_error = 1;
    return TRFS_E_IO;
  }
  if (vol->log_ready) {
    log_begin(sb, LOG_WRITE_FILE, log_kind_length(LOG_WRITE_FILE), SEG_USR, clu, FAT_EOC, 1);
    log_append_clu_chain(vol, clu, 1);
    if (log_write_file_write(sb, TRFS_SYSTEM_DIR_CLUSTER, el.entry_index, header_len, clu, 0) != TRFS_OK)
      return TRFS_E_IO;
  }
  if (fat_write(sb, clu, FAT_EOC) != TRFS_OK) return TRFS_E_IO;
  if (vol->bitmap_built) Bitmap_set2(vol->bitmap, clu - FIRST_CLUSTER);
  seg->lc = clu;
  seg->fc -= std::min(seg->fc, 1u);
  u32 block;
  trfs_dentry *e = dir_get_entry(sb, TRFS_SYSTEM_DIR_CLUSTER, el.entry_index, &block);
  if (e == nullptr) return TRFS_E_IO;
  trfs_tm now;
  dentry_set_clu0(e, clu);
  le32_store(e->size, header_len);
  e->attr |= ATTR_HIDDEN;
  dentry_set_time(e, 1, tm_current2(&now));
  e->check = dentry_calc_checksum(e, ENTRY_FILE);
  dir_cache_mark_dirty_and_release_blk(sb, block);
  if (fs_sync(sb) != TRFS_OK) return TRFS_E_IO;
  // Done: no record stays pending, as after the mount's own decision (the check compares the
  // stored counts only then).
  if (vol->log_ready && log_reset(sb, LOG_FLAG_KEEP) != TRFS_OK) return TRFS_E_IO;
  el.length = header_len;
  trfs2_errlog_enable = 1;
  return TRFS_OK;
}

}  // namespace

int errlog_init(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  el = {};
  el.sb = sb;
  errlog_dump_reset();
  trfs_file_name name;
  char text[sizeof errlog_file_name];
  std::memcpy(text, errlog_file_name, sizeof text);
  text[sizeof text - 1] = '\0';
  if (nls_convert_cstr_name_to_file_name(&name, text) != TRFS_OK) return TRFS_E_NAME;
  const s32 index =
      dir_find_entry_with_name_for_usr_seg(sb, TRFS_SYSTEM_DIR_CLUSTER, &name, ENTRY_FILE);
  if (vol->vol_error) return TRFS_E_IO;
  if (index < 0) return TRFS_OK;
  u32 block;
  const trfs_dentry *e = dir_get_entry(sb, TRFS_SYSTEM_DIR_CLUSTER, static_cast<u32>(index), &block);
  if (e == nullptr) return TRFS_E_IO;
  const u32 first = dentry_get_clu0(e);
  const u32 size = le32_load(e->size);
  dir_cache_release_blk(sb, block);
  el.entry_index = static_cast<u32>(index);
  el.capacity = 1u << vol->cluster_bits;
  if (size == 0) return errlog_first_cluster(sb);
  if (!check_clu_range(vol, first, 1) || size > el.capacity) {
    TRFS_ERR("%s : log entry clu=%u size=%u (num_clusters=%u capacity=%u)\n", "errlog_init",
             first, size, vol->num_clusters, el.capacity);
    TRFS_INTEGRITY_FAILURE(vol);
    return TRFS_E_IO;
  }
  el.first_block = clu_to_block(vol, first);
  el.length = size;
  trfs2_errlog_enable = 1;
  return TRFS_OK;
}

void errlog_write(const char *data, u32 len) {
  if (!trfs2_errlog_enable || len == 0 || el.sb == nullptr) return;
  // A message raised by the append itself (the folder chain of the log's entry found broken)
  // is not logged: the log cannot report on itself, and each try would raise it again.
  if (el.writing) return;
  struct super_block *sb = el.sb;
  if (vol_of(sb)->vol_error) return;
  char header[96];
  const u32 header_len =
      static_cast<u32>(header_line(header, sizeof header, "Re-initialized."));
  // One append must fit the cluster behind the restart header; the rest of a longer text
  // (collected information can reach 32 KiB) is dropped.
  len = std::min(len, el.capacity - header_len);
  el.writing = true;
  if (el.length + len > el.capacity) {
    el.length = 0;
    append(sb, header, header_len);
  }
  append(sb, data, len);
  update_entry(sb);
  el.writing = false;
}

struct super_block *errlog_volume() {
  return trfs2_errlog_enable && el.sb != nullptr && el.length > 0 ? el.sb : nullptr;
}

void errlog_close() {
  trfs2_errlog_enable = 0;
  el.sb = nullptr;
}

}  // namespace TRFS_NS

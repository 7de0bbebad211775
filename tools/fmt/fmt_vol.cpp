// Volume format: geometry from the device size, cluster size and capacity class; the cleared
// metadata area; the layout; and last the boot record (v2) or FAT32-style boot sector (v1)
// with its information sector and backup, so that a half-built volume never carries one.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dashcam/log.h"
#include "fmt_config.h"
#include "fmt_layout.h"
#include "trfs_ucore.h"
#include "ubd.h"

namespace TRFS_NS {

namespace {

constexpr u32 BOOT_IMAGES = 7;  // volume sectors 0..6
constexpr u64 FAT_BAD_MARK = 0x0FFFFFF7;
// Reserved bytes before the first FAT, by capacity class.
constexpr u32 RESERVED_BYTES[FMT_CAPA_CLASSES] = {4u << 20,  4u << 20,  4u << 20,  16u << 20,
                                                  16u << 20, 16u << 20, 16u << 20, 16u << 20};

u64 round_up(u64 v, u64 unit) { return (v + unit - 1) / unit * unit; }

void fill_boot_images(const trfs2_volume *vol, u32 spc, const u8 label[11], const u8 old_jump[3],
                      u8 *img) {
  std::memset(img, 0, BOOT_IMAGES * TRFS_RAW_SECTOR);
  u8 *first = img;
  if constexpr (TRFS_VARIANT == 2) {
    auto *b = reinterpret_cast<trfs2_boot_record *>(first);
    std::memcpy(b->signature, TRFS2_SIGNATURE, 8);
    le32_store(b->sector_bits, SECTOR_BITS);
    le32_store(b->cluster_bits, vol->cluster_bits);
    le32_store(b->num_sectors, vol->num_sectors);
    le32_store(b->num_clusters, vol->num_clusters);
    le32_store(b->pbr_sector, vol->part_start);
    le32_store(b->fat1_sector, vol->fat1_sector);
    le32_store(b->fat2_sector, vol->fat2_sector);
    le32_store(b->root_sector, vol->data_sector);
    le32_store(b->fat_sectors, vol->fat_sectors);
    std::memcpy(b->volume_label, label, 11);
    le16_store(b->end_signature, TRFS2_END_SIGNATURE);
  } else {
    auto *b = reinterpret_cast<trfs_boot_sector *>(first);
    static const u8 JUMP[3] = {0xEB, 0x58, 0x90};
    std::memcpy(b->jump, old_jump[0] == 0xE9 ? old_jump : JUMP, 3);
    std::memcpy(b->oem_name, "MSWIN4.1", 8);
    le16_store(b->bytes_per_sector, static_cast<u16>(SECTOR_SIZE));
    b->sec_per_clus = static_cast<u8>(spc);
    le16_store(b->reserved_sectors, static_cast<u16>(vol->fat1_sector - vol->part_start));
    b->num_fats = 2;
    b->media = 0xF8;
    le32_store(b->hidden_sectors, vol->part_start);
    le32_store(b->total_sectors, vol->num_sectors);
    le32_store(b->fat_size, vol->fat_sectors);
    le32_store(b->root_cluster, 2);
    le16_store(b->fsinfo_sector, 1);
    le16_store(b->backup_boot_sector, 6);
    b->drive_number = 0x80;
    b->boot_signature = 0x29;
    std::memcpy(b->volume_label, label, 11);
    std::memcpy(b->fs_type, "FAT32   ", 8);
    le16_store(b->end_signature, MBR_SIGNATURE);
  }
  auto *info = reinterpret_cast<trfs_fsinfo_sector *>(img + TRFS_RAW_SECTOR);
  std::memcpy(info->lead_signature, "RRaA", 4);
  std::memcpy(info->struct_signature, "rrAa", 4);
  le32_store(info->free_count, 0xFFFFFFFF);
  le32_store(info->next_free, 0xFFFFFFFF);
  le16_store(info->end_signature, TRFS_END_SIGNATURE);
  std::memcpy(img + 6 * TRFS_RAW_SECTOR, first, TRFS_RAW_SECTOR);
}

// The steps after the slot was taken and the device opened.
int format_on(struct super_block *sb, u32 cluster_size, const char *label) {
  trfs2_volume *vol = vol_of(sb);
  bdev_info info;
  if (::bd_ioctl(TRFS_DRIVE, BD_CMD_GET_INFO, &info) != 0) return TRFS_E_IO;
  SECTOR_SIZE = info.sector_size;
  SECTOR_BITS = info.sector_bits;
  SECTOR_MASK = info.sector_mask;
  TRFS2_SECTOR_BITS = SECTOR_BITS;
  // The boot images are 512-byte records; other sector sizes do not occur on memory cards.
  if (SECTOR_SIZE != TRFS_RAW_SECTOR) return TRFS_E_IO;
  u8 old_first[TRFS_RAW_SECTOR];
  if (::bd_read(TRFS_DRIVE, 0, old_first, 1) != 0) return TRFS_E_IO;
  if (info.num_sectors == 0) return TRFS_E_IO;

  vol->part_start = 0;
  vol->part_start_index = 0;
  vol->num_sectors = info.num_sectors;
  vol->wt_sector = 0;
  vol->write_total = 0;
  // A size outside the classes is a card the layout cannot hold, not a device failure.
  if (capa_index_of_bytes(u64{info.sector_size} * info.num_sectors) < 0) return TRFS_E_INVAL;
  int capa = 0;
  if (bd_ioctl(sb, BD_IOCTL_CAPA_INDEX, &capa) != 0) return TRFS_E_IO;

  const u32 spc = cluster_size >> SECTOR_BITS;
  if (spc == 0 || spc > 255) return TRFS_E_INVAL;
  const u32 cluster_bits = static_cast<u32>(my_log2(cluster_size));
  const u32 unit = TRFS_ALLOC_UNIT >> SECTOR_BITS;
  const u64 sectors = vol->num_sectors;
  const u64 fat1 = round_up(RESERVED_BYTES[capa] >> SECTOR_BITS, unit);
  if (fat1 >= sectors) return TRFS_E_INVAL;
  const u64 rest = sectors - fat1;
  const u64 per_fat_sector = (256 * u64{spc} + 2) / 2;
  u64 fat_sectors = (rest + per_fat_sector - 1) / per_fat_sector;
  const u64 fat2 = round_up(fat1 + fat_sectors, unit);
  fat_sectors = fat2 - fat1;
  const u64 data = fat2 + fat_sectors;
  if (data >= sectors) return TRFS_E_INVAL;
  // Cluster numbers must stay below the FAT's bad and end marks (0x0FFFFFF7 and above).
  const u64 clusters = ((sectors - data) >> (cluster_bits - SECTOR_BITS)) + 2;
  if (clusters > FAT_BAD_MARK) return TRFS_E_INVAL;
  vol->cluster_bits = cluster_bits;
  vol->clu_blk_bits = cluster_bits - SECTOR_BITS;
  vol->clu_dentry_bits = cluster_bits - DENTRY_SIZE_BITS;
  vol->fat1_sector = static_cast<u32>(fat1);
  vol->fat2_sector = static_cast<u32>(fat2);
  vol->fat_sectors = static_cast<u32>(fat_sectors);
  vol->data_sector = static_cast<u32>(data);
  vol->num_clusters = static_cast<u32>(clusters);
  vol->bitmap_built = 0;
  vol->bitmap = nullptr;
  vol->log_sector = 0;
  // Everything that can refuse the volume is checked before the first write: a refused
  // format leaves the device as it was.
  const int fits = format_layout_check(cluster_size, vol->num_clusters, capa);
  if (fits != TRFS_OK) return fits;

  // Clear the metadata area (boot region and both FATs), through the block layer where it can.
  if (::bd_zero(TRFS_DRIVE, 0, data) != 0) {
    vol->vol_error = 1;
    return TRFS_E_IO;
  }
  if (::bd_flush(TRFS_DRIVE) != 0) return TRFS_E_IO;

  fat_cache_init(sb);
  dir_cache_init(sb);
  // FAT entries 0 and 1 lie outside the cluster range that fat_write accepts.
  u8 *fat = fat_cache_get_blk(sb, vol->fat1_sector);
  le32_store(fat + 0, FAT_MEDIA_ENTRY);
  le32_store(fat + 4, FAT_EOC);
  fat_cache_mark_dirty_and_release_blk(sb, vol->fat1_sector);

  // The label is converted after the clearing: a refused label leaves no boot record.
  u8 vol_name[11];
  const bool labelled = label != nullptr && label[0] != '\0';
  int rc = TRFS_OK;
  if (labelled) rc = nls_convert_cstr_name_to_vol_name(vol_name, label);
  else std::memcpy(vol_name, "NO NAME    ", 11);
  if (rc == TRFS_OK) rc = format_layout(sb, capa, labelled ? vol_name : nullptr);
  if (rc == TRFS_OK) {
    flck_init(vol);
    rc = format_init_journal(sb);
  }
  if (rc == TRFS_OK && fmt_cfg.errlog_name[0]) rc = format_create_errlog_entry(sb);
  if (rc == TRFS_OK) rc = fs_sync(sb);
  fat_cache_invalidate_all_blks(sb);
  dir_cache_invalidate_all_blks(sb);
  if (rc != TRFS_OK) return rc;
  if (vol->vol_error) return TRFS_E_IO;

  std::printf(TOOL_TAG_INFO " PBR=%d\r\n", static_cast<int>(vol->part_start));
  std::printf(TOOL_TAG_INFO " FAT1=%d\r\n", static_cast<int>(vol->fat1_sector));
  std::printf(TOOL_TAG_INFO " FAT2=%d\r\n", static_cast<int>(vol->fat2_sector));
  std::printf(TOOL_TAG_INFO " ROOT=%d\r\n", static_cast<int>(vol->data_sector));
  std::printf(TOOL_TAG_INFO " num_clusters=%d\r\n", static_cast<int>(vol->num_clusters));
  format_print_layout(sb);

  u8 img[BOOT_IMAGES * TRFS_RAW_SECTOR];
  fill_boot_images(vol, spc, vol_name, old_first, img);
  if (::bd_write(TRFS_DRIVE, 0, img, BOOT_IMAGES) != 0 || ::bd_flush(TRFS_DRIVE) != 0 ||
      bd_sync_device() != 0)
    return TRFS_E_IO;
  return TRFS_OK;
}

int core_format_vol(int drive, int part, u32 cluster_size, const char *label) {
  int free_slot = -1;
  for (u32 k = 0; k < TRFS_MAX_MOUNT; k++) {
    const fs_mount_slot &s = fs_mount[k];
    if (s.used && s.sb && s.sb->drive == drive && s.sb->part == part) return TRFS_E_MOUNTED;
    if (!s.used && free_slot < 0) free_slot = static_cast<int>(k);
  }
  if (free_slot < 0) return TRFS_E_NOMEM;
  // A mounted volume of the drive keeps the device open; then it is not closed here.
  bool device_held = false;
  for (const auto &s : fs_mount)
    if (s.used && s.sb && s.sb->drive == drive) device_held = true;
  struct super_block *sb = ucore_new_volume(drive, part);
  if (sb == nullptr) return TRFS_E_NOMEM;
  fs_mount[free_slot] = {1, sb};
  const bool was_open = bd_is_open();
  int rc = bd_open(sb) == 0 ? TRFS_OK : TRFS_E_IO;
  if (rc == TRFS_OK) rc = format_on(sb, cluster_size, label);
  vol_of(sb)->bd.opened = 0;
  if (!was_open && !device_held) ::bd_close(drive);
  fs_mount[free_slot] = {0, nullptr};
  ucore_free_volume(sb);
  return rc;
}

}  // namespace

int trfs2_format_vol(int drive, int part, u32 cluster_size, const char *label) {
  if (part < 0 || part > 3 || cluster_size == 0 || (cluster_size & (cluster_size - 1)) != 0)
    return TRFS_E_INVAL;
  if (os_mutex_lock_killable(&fs_mutex) != 0) {
    std::printf(TOOL_TAG_ERR " <Err> %s : pthread_mutex_lock() failed.\n", TRFS_STR(trfs2_format_vol));
    return TRFS_E_INTR;
  }
  const int rc = core_format_vol(drive, part, cluster_size, label);
  os_mutex_unlock(&fs_mutex);
  return rc;
}

}  // namespace TRFS_NS

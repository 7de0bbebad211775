// Mount table and the mount steps built so far: the first step (finding the volume), the
// geometry part of the second step and its caches and bitmap.
#include "trfs2_core.h"

namespace TRFS_NS {

fs_mount_slot fs_mount[TRFS_MAX_MOUNT];
u32 fs_mount_count;
u32 SECTOR_SIZE, SECTOR_BITS, SECTOR_MASK;

namespace {

// Copies the block size in force into the module-wide I/O block variables.
void refresh_sector_vars(const trfs2_volume *vol) {
  SECTOR_SIZE = vol->bd.block_size;
  SECTOR_BITS = vol->bd.block_bits;
  SECTOR_MASK = SECTOR_SIZE - 1;
  TRFS2_SECTOR_BITS = SECTOR_BITS;
}

}  // namespace

void fs_init() {
  for (auto &slot : fs_mount) slot = {0, nullptr};
  fs_mount_count = 0;
}

int trfs2_core_mount_1_vol(struct super_block *sb, int *slot) {
  *slot = TRFS_MAX_MOUNT;
  int free_slot = -1;
  for (u32 k = 0; k < TRFS_MAX_MOUNT; k++) {
    if (fs_mount[k].used && fs_mount[k].sb == sb) return TRFS_E_MOUNTED;
    if (!fs_mount[k].used && free_slot < 0) free_slot = static_cast<int>(k);
  }
  if (free_slot < 0) return TRFS_E_NOMEM;
  *slot = free_slot;

  trfs2_volume *vol = vol_of(sb);
  vol->vol_error = 0;
  vol->sect_buf = vol->sect_buf_area;
  vol->sb = sb;
  if (bd_open(sb) != 0) return TRFS_E_IO;
  refresh_sector_vars(vol);
  int rc = vol_find(sb, vol);
  bd_close(sb);
  if (rc == TRFS_E_NOT_VOLUME) return rc;
  return vol->vol_error ? TRFS_E_IO : TRFS_OK;
}

int mount_2_geometry(struct super_block *sb, int *capa_index) {
  trfs2_volume *vol = vol_of(sb);
  vol->vol_error = 0;
  if (bd_open(sb) != 0) return TRFS_E_IO;
  refresh_sector_vars(vol);
  if (bd_ioctl(sb, BD_IOCTL_CAPA_INDEX, capa_index) != 0) {
    bd_close(sb);
    return TRFS_E_IO;
  }
  int rc = vol_load_geometry(vol);
  if (rc != TRFS_OK) {
    bd_close(sb);
    return rc;
  }
  return TRFS_OK;
}

int mount_2_caches(struct super_block *sb) {
  trfs2_volume *vol = vol_of(sb);
  vol->bitmap_built = 0;
  vol->bitmap = nullptr;
  fat_cache_init(sb);
  dir_cache_init(sb);
  const int rc = alloc_bitmap_init(sb);
  if (rc != TRFS_OK) bd_close(sb);
  return rc;
}

int mount_2_system_files(struct super_block *sb, int capa_index) {
  trfs2_volume *vol = vol_of(sb);
  vol->log_sector = 0;
  int rc = seg_init(sb, capa_index);
  if (rc != TRFS_OK) {
    bd_close(sb);
    return rc;
  }
  flck_init(vol);
  fdel_init(vol);
  log_init(vol);
  return TRFS_OK;
}

}  // namespace TRFS_NS

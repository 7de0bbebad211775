// Partition table, card size and the user-space mount of the tools' core build.
#include "trfs_ucore.h"

#include <cstdlib>
#include <cstring>

#include "mbr.h"
#include "ubd.h"

namespace TRFS_NS {

namespace {

bool drive_mounted(int drive) {
  for (const auto &slot : fs_mount)
    if (slot.used && slot.sb && slot.sb->drive == drive) return true;
  return false;
}

// Runs op under the core mutex; 7 when it cannot be taken.
template <typename Op>
int locked(const char *name, Op op) {
  if (os_mutex_lock_killable(&fs_mutex) != 0) {
    trfs_msg(TRFS_SRC_API, TRFS_MSG_ERR, "%s : pthread_mutex_lock() failed.\n", name);
    return TRFS_E_INTR;
  }
  const int rc = op();
  os_mutex_unlock(&fs_mutex);
  return rc;
}

// Opens the device unless a mounted volume holds it; *opened tells whether to close it.
int open_for_table(int drive, bool *opened, bdev_info *info) {
  *opened = false;
  if (!drive_mounted(drive)) {
    if (::bd_open(drive) != 0) return TRFS_E_IO;
    *opened = true;
  }
  if (::bd_ioctl(drive, BD_CMD_GET_INFO, info) != 0) {
    if (*opened) ::bd_close(drive);
    return TRFS_E_IO;
  }
  return TRFS_OK;
}

int core_get_dev_info(int drive, dev_info *out) {
  bool opened;
  bdev_info info;
  if (open_for_table(drive, &opened, &info) != TRFS_OK) return TRFS_E_IO;
  out->sector_size = info.sector_size;
  out->num_sectors = info.num_sectors;
  if (opened) ::bd_close(drive);
  return TRFS_OK;
}

int core_set_partition(int drive, int count, const u32 starts[], const u32 sizes[], const u8 attrs[]) {
  if (drive_mounted(drive)) return TRFS_E_MOUNTED;
  if (::bd_open(drive) != 0) return TRFS_E_IO;
  bdev_info info;
  if (::bd_ioctl(drive, BD_CMD_GET_INFO, &info) != 0) {
    ::bd_close(drive);
    return TRFS_E_IO;
  }
  if (!mbr::valid(count, starts, sizes, info.num_sectors)) {
    ::bd_close(drive);
    return TRFS_E_INVAL;
  }
  // The table is one device sector; a larger sector keeps the rest zero.
  u8 sector[TRFS_MAX_IO_BLOCK] = {};
  mbr::build(sector, count, starts, sizes, attrs);
  u32 bits = info.sector_bits;
  int rc = ::bd_ioctl(drive, BD_CMD_SET_BLOCK_BITS, &bits);
  if (rc == 0) rc = ::bd_write(drive, 0, sector, 1);
  if (rc == 0) rc = ::bd_flush(drive);
  if (rc == 0) rc = bd_sync_device();
  ::bd_close(drive);
  return rc == 0 ? TRFS_OK : TRFS_E_IO;
}

int core_get_partition(int drive, int *count, u32 starts[4], u32 sizes[4], u8 attrs[4]) {
  bool opened;
  bdev_info info;
  if (open_for_table(drive, &opened, &info) != TRFS_OK) return TRFS_E_IO;
  u8 sector[TRFS_MAX_IO_BLOCK] = {};
  u32 bits = info.sector_bits;
  int rc = ::bd_ioctl(drive, BD_CMD_SET_BLOCK_BITS, &bits);
  if (rc == 0) rc = ::bd_read(drive, 0, sector, 1);
  if (opened) ::bd_close(drive);
  if (rc != 0) return TRFS_E_IO;
  mbr::parse(sector, count, starts, sizes, attrs);
  return TRFS_OK;
}

}  // namespace

int trfs2_get_dev_info(int drive, dev_info *out) {
  if (out == nullptr) return TRFS_E_INVAL;
  return locked(TRFS_STR(trfs2_get_dev_info), [&] { return core_get_dev_info(drive, out); });
}

int trfs2_set_partition(int drive, int count, const u32 starts[], const u32 sizes[], const u8 attrs[]) {
  if (count < 1 || count > static_cast<int>(MBR_MAX_PARTS) || !starts || !sizes || !attrs)
    return TRFS_E_INVAL;
  return locked(TRFS_STR(trfs2_set_partition),
                [&] { return core_set_partition(drive, count, starts, sizes, attrs); });
}

int trfs2_get_partition(int drive, int *count, u32 starts[4], u32 sizes[4], u8 attrs[4]) {
  if (!count || !starts || !sizes || !attrs) return TRFS_E_INVAL;
  return locked(TRFS_STR(trfs2_get_partition),
                [&] { return core_get_partition(drive, count, starts, sizes, attrs); });
}

struct super_block *ucore_new_volume(int drive, int part) {
  auto *vol = static_cast<trfs2_volume *>(std::calloc(1, sizeof(trfs2_volume)));
  if (vol == nullptr) return nullptr;
  auto *sb = new super_block;
  sb->s_fs_info = vol;
  sb->drive = drive;
  sb->part = part;
  vol->sect_buf = vol->sect_buf_area;
  return sb;
}

void ucore_free_volume(struct super_block *sb) {
  if (sb == nullptr) return;
  std::free(sb->s_fs_info);
  delete sb;
}

int ucore_mount(int part, struct super_block **out) {
  *out = nullptr;
  struct super_block *sb = ucore_new_volume(TRFS_DRIVE, part);
  if (sb == nullptr) return TRFS_E_NOMEM;
  int slot = 0;
  int rc = trfs2_mount_1_vol(sb, &slot);
  // The second step works in 4096-byte blocks, as the kernel mount does, so that the system
  // files' name lists are read whole.
  int capa = 0;
  if (rc == TRFS_OK) {
    sb->s_blocksize = TRFS_MAX_IO_BLOCK;
    sb->s_blocksize_bits = 12;
    rc = mount_2_geometry(sb, &capa);
  }
  if (rc == TRFS_OK) rc = mount_2_caches(sb);
  if (rc == TRFS_OK) rc = mount_2_system_files(sb, capa);
  if (rc != TRFS_OK) {
    alloc_bitmap_free(sb);
    ucore_free_volume(sb);
    return rc;
  }
  fs_mount[slot] = {1, sb};
  *out = sb;
  return TRFS_OK;
}

void ucore_umount(struct super_block *sb) {
  for (auto &slot : fs_mount)
    if (slot.used && slot.sb == sb) slot = {0, nullptr};
  alloc_bitmap_free(sb);
  bd_close(sb);
  ucore_free_volume(sb);
}

}  // namespace TRFS_NS

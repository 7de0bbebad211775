// The ioctl codes and records of the recording file system, shared by the file-system module
// and by the programs that steer it (dashctl, the tools). Records cross the user/kernel
// boundary: packed, little-endian, sizes and offsets checked. Both variants use the same
// records; the v1 codes are the v2 codes with the number lowered by 0x10.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trfs_ioctl {

// The kernel's ioctl encoding: direction in bits 30-31, size in bits 16-29, type 'r', number.
constexpr uint32_t kRead = 2u, kWrite = 1u;
constexpr uint32_t code(uint32_t dir, uint32_t size, uint32_t nr) {
  return dir << 30 | size << 16 | uint32_t{'r'} << 8 | nr;
}

#pragma pack(push, 1)
struct vol_info {
  uint32_t cluster_size;
  uint32_t total_clusters;
  uint32_t used_clusters;
  uint32_t free_clusters;
};
struct seg_info {
  uint32_t total_clusters;
  uint32_t used_clusters;
  uint32_t free_clusters;
  uint32_t share;
};
struct file_size_info {
  uint32_t size_mib[6];
};
struct file_status_req {
  char name[60];
  int32_t status;
};
struct cam_status {
  int32_t front, back, left, right, usb;
};
struct lock_info {
  uint32_t DirLocked;
  uint32_t count;
  char name[5][60];
  uint32_t ctime[5];
  uint32_t mtime[5];
};
#pragma pack(pop)

static_assert(sizeof(vol_info) == 16 && offsetof(vol_info, free_clusters) == 12);
static_assert(sizeof(seg_info) == 16 && offsetof(seg_info, share) == 12);
static_assert(sizeof(file_size_info) == 24);
static_assert(sizeof(file_status_req) == 64 && offsetof(file_status_req, status) == 60);
static_assert(sizeof(cam_status) == 20 && offsetof(cam_status, usb) == 16);
static_assert(sizeof(lock_info) == 348 && offsetof(lock_info, name) == 8 && offsetof(lock_info, ctime) == 308 &&
              offsetof(lock_info, mtime) == 328);

// Numbers of the eleven codes above the variant's base (0xB0 v2, 0xA0 v1).
enum : uint32_t {
  NR_GET_VOL_INFO = 0,
  NR_GET_SEG_INFO,
  NR_GET_FILE_INFO,
  NR_GET_FILE_STATUS,
  NR_SET_CAM_STATUS,
  NR_GET_WRITE_TOTAL,
  NR_INFORM_TIME_LAPSE_MODE,
  NR_GET_LCK_INFO,
  NR_SET_DIR_LOCK,
  NR_REQUEST_URGENT_CLOSE,
  NR_FIL_CLOSE,
};

// The code of a number for a variant's base.
constexpr uint32_t GET_VOL_INFO(uint32_t base) { return code(kRead, 16, base + NR_GET_VOL_INFO); }
constexpr uint32_t GET_SEG_INFO(uint32_t base) { return code(kRead, 16, base + NR_GET_SEG_INFO); }
constexpr uint32_t GET_FILE_INFO(uint32_t base) { return code(kRead, 24, base + NR_GET_FILE_INFO); }
constexpr uint32_t GET_FILE_STATUS(uint32_t base) { return code(kRead | kWrite, 64, base + NR_GET_FILE_STATUS); }
constexpr uint32_t SET_CAM_STATUS(uint32_t base) { return code(kWrite, 20, base + NR_SET_CAM_STATUS); }
constexpr uint32_t GET_WRITE_TOTAL(uint32_t base) { return code(kRead, 4, base + NR_GET_WRITE_TOTAL); }
constexpr uint32_t INFORM_TIME_LAPSE_MODE(uint32_t base) { return code(kWrite, 4, base + NR_INFORM_TIME_LAPSE_MODE); }
constexpr uint32_t GET_LCK_INFO(uint32_t base) { return code(kRead, 348, base + NR_GET_LCK_INFO); }
constexpr uint32_t SET_DIR_LOCK(uint32_t base) { return code(kWrite, 4, base + NR_SET_DIR_LOCK); }
constexpr uint32_t REQUEST_URGENT_CLOSE(uint32_t base) { return code(kWrite, 4, base + NR_REQUEST_URGENT_CLOSE); }
constexpr uint32_t FIL_CLOSE(uint32_t base) { return code(kRead, 4, base + NR_FIL_CLOSE); }

constexpr uint32_t kBaseV1 = 0xA0, kBaseV2 = 0xB0;
// The statfs magic of a mounted volume ("trfs", "trfs2").
constexpr uint32_t kSuperMagicV1 = 0x2020bab0, kSuperMagicV2 = 0x2023bab0;

}  // namespace trfs_ioctl

// The names the programs use.
#define TRFS2_IOCTL_GET_VOL_INFO trfs_ioctl::GET_VOL_INFO(trfs_ioctl::kBaseV2)
#define TRFS2_IOCTL_GET_SEG_INFO trfs_ioctl::GET_SEG_INFO(trfs_ioctl::kBaseV2)
#define TRFS2_IOCTL_GET_FILE_INFO trfs_ioctl::GET_FILE_INFO(trfs_ioctl::kBaseV2)
#define TRFS2_IOCTL_GET_FILE_STATUS trfs_ioctl::GET_FILE_STATUS(trfs_ioctl::kBaseV2)
#define TRFS2_IOCTL_SET_CAM_STATUS trfs_ioctl::SET_CAM_STATUS(trfs_ioctl::kBaseV2)
#define TRFS2_IOCTL_GET_WRITE_TOTAL trfs_ioctl::GET_WRITE_TOTAL(trfs_ioctl::kBaseV2)
#define TRFS2_IOCTL_INFORM_TIME_LAPSE_MODE trfs_ioctl::INFORM_TIME_LAPSE_MODE(trfs_ioctl::kBaseV2)
#define TRFS2_IOCTL_GET_LCK_INFO trfs_ioctl::GET_LCK_INFO(trfs_ioctl::kBaseV2)
#define TRFS2_IOCTL_SET_DIR_LOCK trfs_ioctl::SET_DIR_LOCK(trfs_ioctl::kBaseV2)
#define TRFS2_IOCTL_REQUEST_URGENT_CLOSE trfs_ioctl::REQUEST_URGENT_CLOSE(trfs_ioctl::kBaseV2)
#define TRFS2_IOCTL_FIL_CLOSE trfs_ioctl::FIL_CLOSE(trfs_ioctl::kBaseV2)
#define TRFS_IOCTL_GET_VOL_INFO trfs_ioctl::GET_VOL_INFO(trfs_ioctl::kBaseV1)
#define TRFS_IOCTL_GET_SEG_INFO trfs_ioctl::GET_SEG_INFO(trfs_ioctl::kBaseV1)
#define TRFS_IOCTL_GET_FILE_INFO trfs_ioctl::GET_FILE_INFO(trfs_ioctl::kBaseV1)
#define TRFS_IOCTL_GET_FILE_STATUS trfs_ioctl::GET_FILE_STATUS(trfs_ioctl::kBaseV1)
#define TRFS_IOCTL_SET_CAM_STATUS trfs_ioctl::SET_CAM_STATUS(trfs_ioctl::kBaseV1)
#define TRFS_IOCTL_GET_WRITE_TOTAL trfs_ioctl::GET_WRITE_TOTAL(trfs_ioctl::kBaseV1)
#define TRFS_IOCTL_INFORM_TIME_LAPSE_MODE trfs_ioctl::INFORM_TIME_LAPSE_MODE(trfs_ioctl::kBaseV1)
#define TRFS_IOCTL_GET_LCK_INFO trfs_ioctl::GET_LCK_INFO(trfs_ioctl::kBaseV1)
#define TRFS_IOCTL_SET_DIR_LOCK trfs_ioctl::SET_DIR_LOCK(trfs_ioctl::kBaseV1)
#define TRFS_IOCTL_REQUEST_URGENT_CLOSE trfs_ioctl::REQUEST_URGENT_CLOSE(trfs_ioctl::kBaseV1)
#define TRFS_IOCTL_FIL_CLOSE trfs_ioctl::FIL_CLOSE(trfs_ioctl::kBaseV1)
static_assert(TRFS2_IOCTL_GET_LCK_INFO == 0x815C72B7u && TRFS_IOCTL_GET_LCK_INFO == 0x815C72A7u);
static_assert(TRFS2_IOCTL_GET_FILE_STATUS == 0xC04072B3u && TRFS2_IOCTL_SET_CAM_STATUS == 0x401472B4u);
static_assert(TRFS2_IOCTL_GET_FILE_INFO == 0x801872B2u && TRFS2_IOCTL_FIL_CLOSE == 0x800472BAu);

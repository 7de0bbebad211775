// Records the core reads and writes on the card outside of files: the MBR fields, the
// write-total sector, the v2 boot record, the v1 FAT32-style boot sector and the FSInfo
// sector. Every field is little-endian on the card; read and write them through the
// load/store helpers below. Each record is one 512-byte device sector.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "trfs2_param.h"

namespace TRFS_NS {

// --- little-endian load/store ---------------------------------------------------------------
inline uint16_t le16_load(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}
inline uint32_t le32_load(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}
inline void le16_store(void *p, uint16_t v) {
  auto *b = static_cast<uint8_t *>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
inline void le32_store(void *p, uint32_t v) {
  auto *b = static_cast<uint8_t *>(p);
  for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline constexpr uint32_t TRFS_RAW_SECTOR = 512;

// --- master boot record (device sector 0 of a partitioned card) -----------------------------
struct __attribute__((packed)) mbr_part_entry {  // 16 bytes
  uint8_t status;
  uint8_t chs_first[3];
  uint8_t type;
  uint8_t chs_last[3];
  uint8_t start_sector[4];  // u32
  uint8_t num_sectors[4];   // u32
};
struct __attribute__((packed)) mbr_raw {  // 512 bytes
  uint8_t boot_code[446];
  mbr_part_entry part[4];
  uint8_t end_signature[2];  // u16 0xAA55
};
static_assert(sizeof(mbr_part_entry) == 16);
static_assert(sizeof(mbr_raw) == 512);
static_assert(offsetof(mbr_raw, part) + offsetof(mbr_part_entry, start_sector) == 454);
static_assert(offsetof(mbr_raw, part) + 16 + offsetof(mbr_part_entry, num_sectors) == 474);
static_assert(offsetof(mbr_raw, end_signature) == 510);
inline constexpr uint16_t MBR_SIGNATURE = 0xAA55;

// --- write-total sector (device sector before partition 1, shared by both variants) ---------
struct __attribute__((packed)) write_total_slot {  // 16 bytes
  uint8_t mount_count[4];     // u32: 0 at creation, +1 at each later mount
  uint8_t log_sector[4];      // u32: device sector of the journal block, set at creation
  uint8_t write_total_mb[4];  // u32: bytes written >> 20, rewritten at every mount
  uint8_t reserved[4];        // never written
};
struct __attribute__((packed)) write_total_record {  // 512 bytes
  uint8_t magic[4];  // u32 WRITE_TOTAL_MAGIC
  uint8_t unused0[428];
  write_total_slot slot[2];  // [0] the v1 volume, [1] the v2 volume
  uint8_t unused1[46];
  uint8_t end_signature[2];  // u16 0xAA55
};
static_assert(sizeof(write_total_record) == 512);
static_assert(offsetof(write_total_record, slot) == 432);
static_assert(offsetof(write_total_record, slot) + sizeof(write_total_slot) == 448);
static_assert(offsetof(write_total_record, end_signature) == 510);
static_assert(offsetof(write_total_record, slot) + TRFS_PART_INDEX * 16 == TRFS_WRITE_TOTAL_SLOT);
inline constexpr uint32_t WRITE_TOTAL_MAGIC = 0x2020bab0;

// --- v2 boot record (first sector of a v2 volume) -------------------------------------------
struct __attribute__((packed)) trfs2_boot_record {  // 512 bytes
  uint8_t signature[8];      // "TRFS2   "
  uint8_t sector_bits[4];    // u32 log2 of the device sector size
  uint8_t cluster_bits[4];   // u32 log2 of the cluster size
  uint8_t num_sectors[4];    // u32 volume size in device sectors
  uint8_t num_clusters[4];   // u32 clusters + 2
  uint8_t pbr_sector[4];     // u32 device sector of this record (partition start)
  uint8_t fat1_sector[4];    // u32, absolute device sector
  uint8_t fat2_sector[4];    // u32
  uint8_t root_sector[4];    // u32 device sector of cluster 2
  uint8_t fat_sectors[4];    // u32 one FAT, in device sectors
  uint8_t volume_label[11];  // blank-padded
  uint8_t zero[455];
  uint8_t end_signature[2];  // u16 0x4992
};
static_assert(sizeof(trfs2_boot_record) == 512);
static_assert(offsetof(trfs2_boot_record, sector_bits) == 8);
static_assert(offsetof(trfs2_boot_record, num_clusters) == 20);
static_assert(offsetof(trfs2_boot_record, root_sector) == 36);
static_assert(offsetof(trfs2_boot_record, fat_sectors) == 40);
static_assert(offsetof(trfs2_boot_record, volume_label) == 44);
static_assert(offsetof(trfs2_boot_record, end_signature) == 510);
inline constexpr char TRFS2_SIGNATURE[9] = "TRFS2   ";
inline constexpr uint16_t TRFS2_END_SIGNATURE = 0x4992;

// --- v1 boot sector (FAT32 layout, first sector of a v1 volume) -----------------------------
struct __attribute__((packed)) trfs_boot_sector {  // 512 bytes
  uint8_t jump[3];            // EB 58 90, or E9 ..
  uint8_t oem_name[8];        // "MSWIN4.1"
  uint8_t bytes_per_sector[2];  // u16
  uint8_t sec_per_clus;
  uint8_t reserved_sectors[2];  // u16: first FAT - volume start
  uint8_t num_fats;
  uint8_t root_entries[2];
  uint8_t total_sectors16[2];
  uint8_t media;
  uint8_t fat_size16[2];
  uint8_t sec_per_track[2];
  uint8_t num_heads[2];
  uint8_t hidden_sectors[4];  // u32 partition start
  uint8_t total_sectors[4];   // u32 volume size
  uint8_t fat_size[4];        // u32 one FAT, in sectors
  uint8_t ext_flags[2];
  uint8_t fs_version[2];
  uint8_t root_cluster[4];
  uint8_t fsinfo_sector[2];
  uint8_t backup_boot_sector[2];
  uint8_t reserved[12];
  uint8_t drive_number;
  uint8_t reserved1;
  uint8_t boot_signature;  // 0x29
  uint8_t volume_serial[4];
  uint8_t volume_label[11];
  uint8_t fs_type[8];  // "FAT32   "
  uint8_t boot_code[420];
  uint8_t end_signature[2];  // u16 0xAA55
};
static_assert(sizeof(trfs_boot_sector) == 512);
static_assert(offsetof(trfs_boot_sector, bytes_per_sector) == 11);
static_assert(offsetof(trfs_boot_sector, sec_per_clus) == 13);
static_assert(offsetof(trfs_boot_sector, reserved_sectors) == 14);
static_assert(offsetof(trfs_boot_sector, num_fats) == 16);
static_assert(offsetof(trfs_boot_sector, hidden_sectors) == 28);
static_assert(offsetof(trfs_boot_sector, fat_size) == 36);
static_assert(offsetof(trfs_boot_sector, fsinfo_sector) == 48);
static_assert(offsetof(trfs_boot_sector, drive_number) == 64);
static_assert(offsetof(trfs_boot_sector, volume_label) == 71);
static_assert(offsetof(trfs_boot_sector, fs_type) == 82);
static_assert(offsetof(trfs_boot_sector, end_signature) == 510);
static_assert(TRFS_LABEL_OFFSET == TRFS_PICK(offsetof(trfs_boot_sector, volume_label),
                                             offsetof(trfs2_boot_record, volume_label)));

// --- FSInfo sector (volume sector 1; written by the format, never read by the core) ---------
struct __attribute__((packed)) trfs_fsinfo_sector {  // 512 bytes
  uint8_t lead_signature[4];  // u32 0x41615252 "RRaA"
  uint8_t reserved0[480];
  uint8_t struct_signature[4];  // u32 0x61417272 "rrAa"
  uint8_t free_count[4];        // u32 0xFFFFFFFF
  uint8_t next_free[4];         // u32 0xFFFFFFFF
  uint8_t reserved1[14];
  uint8_t end_signature[2];  // u16 0x4992 (v1 0xAA55)
};
static_assert(sizeof(trfs_fsinfo_sector) == 512);
static_assert(offsetof(trfs_fsinfo_sector, struct_signature) == 484);
static_assert(offsetof(trfs_fsinfo_sector, next_free) == 492);
static_assert(offsetof(trfs_fsinfo_sector, end_signature) == 510);

// --- FAT entries ----------------------------------------------------------------------------
inline constexpr uint32_t FAT_FREE = 0;
inline constexpr uint32_t FAT_EOC = 0x0FFFFFFF;       // the only end value the core writes
inline constexpr uint32_t FAT_EOC_MIN = 0x0FFFFFF8;   // this and above read as FAT_EOC
inline constexpr uint32_t FAT_MEDIA_ENTRY = 0x0FFFFFF8;
inline constexpr uint32_t FIRST_CLUSTER = 2;

// --- directory entry (32 bytes, both variants) -----------------------------------------------
struct __attribute__((packed)) trfs_dentry {  // 32 bytes
  uint8_t name[11];      // 8.3 name, blank-padded; [0] 0x00 unused, 0xE5 deleted, 0x05 for 0xE5
  uint8_t attr;          // 0x01 read-only, 0x02 hidden, 0x08 label, 0x10 folder, 0x20 archive
  uint8_t check;         // marker bit 0x80, case bits 0x08/0x10, 4-bit checksum in bits 1-2, 5-6
  uint8_t cam;           // camera index, plus 100 when the creation second is odd
  uint8_t ctime[2];      // u16 creation time
  uint8_t cdate[2];      // u16 creation date
  uint8_t adate[2];      // u16 access date
  uint8_t clu_hi[2];     // u16 first cluster, high half
  uint8_t wtime[2];      // u16 write time
  uint8_t wdate[2];      // u16 write date
  uint8_t clu_lo[2];     // u16 first cluster, low half
  uint8_t size[4];       // u32 bytes
};
static_assert(sizeof(trfs_dentry) == 32);
static_assert(offsetof(trfs_dentry, attr) == 11);
static_assert(offsetof(trfs_dentry, check) == 12);
static_assert(offsetof(trfs_dentry, cam) == 13);
static_assert(offsetof(trfs_dentry, ctime) == 14);
static_assert(offsetof(trfs_dentry, adate) == 18);
static_assert(offsetof(trfs_dentry, clu_hi) == 20);
static_assert(offsetof(trfs_dentry, wtime) == 22);
static_assert(offsetof(trfs_dentry, clu_lo) == 26);
static_assert(offsetof(trfs_dentry, size) == 28);

// Long-name extension entry: 13 UTF-16 units in three groups.
struct __attribute__((packed)) trfs_ext_dentry {  // 32 bytes
  uint8_t ordinal;      // 1.., plus 0x40 on the last part of a name
  uint8_t unit0[10];    // units 0-4
  uint8_t attr;         // 0x0F
  uint8_t zero;         // 0
  uint8_t checksum;     // long-name checksum of the short entry's 8.3 name
  uint8_t unit5[12];    // units 5-10
  uint8_t clu_lo[2];    // 0
  uint8_t unit11[4];    // units 11-12
};
static_assert(sizeof(trfs_ext_dentry) == 32);
static_assert(offsetof(trfs_ext_dentry, attr) == 11);
static_assert(offsetof(trfs_ext_dentry, checksum) == 13);
static_assert(offsetof(trfs_ext_dentry, unit5) == 14);
static_assert(offsetof(trfs_ext_dentry, clu_lo) == 26);
static_assert(offsetof(trfs_ext_dentry, unit11) == 28);
inline constexpr uint32_t DENTRY_SIZE = 32;
inline constexpr uint32_t DENTRY_SIZE_BITS = 5;

}  // namespace TRFS_NS

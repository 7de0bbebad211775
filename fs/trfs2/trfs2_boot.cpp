// Finding this variant's volume on a card (bare, or behind an MBR), checking and converting
// the geometry of its first sector, and the write-total sector before partition 1.
// Everything here comes off the card: each value is checked where it is loaded, and a
// refusal names the field and both values.
#include <algorithm>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

// Reads one block of the first mount step (device sectors) into the volume's buffer.
int read_first_step_sector(struct super_block *sb, trfs2_volume *vol, u32 sector) {
  bd_buf *bh;
  if (bd_read(sb, sector, &bh) != 0) {
    vol->vol_error = 1;
    return TRFS_E_IO;
  }
  std::memcpy(vol->sect_buf, bd_data(bh), SECTOR_SIZE);
  bd_release(bh);
  return TRFS_OK;
}

bool is_bare_volume(const u8 *sector0) {
  if (sector0[0] == 0xE9 || sector0[0] == 0xEB) return true;
  return TRFS_BARE_BY_SIGNATURE && std::memcmp(sector0, TRFS2_SIGNATURE, 8) == 0;
}

int refuse(const char *field, u64 found, u64 expected) {
  TRFS_ERR("%s : %s = %llu, expected %llu\n", "vol_load_geometry", field,
           static_cast<unsigned long long>(found), static_cast<unsigned long long>(expected));
  return TRFS_E_NOT_VOLUME;
}

// Cluster count (with the two reserved entries) a FAT32 table can address.
constexpr u32 FAT32_MAX_CLUSTERS = 0x0FFFFFF7;

// Stored sector numbers, in device sectors, before conversion.
struct raw_geometry {
  u32 sector_bits;   // device sector size of the format
  u32 cluster_bits;
  u32 fat1, fat2, data, fat_sectors;
  u32 num_clusters;  // 0: derive from the volume size (v1)
};

int read_v2_record(const trfs2_volume *vol, raw_geometry *g) {
  const auto *r = reinterpret_cast<const trfs2_boot_record *>(vol->sect_buf);
  g->sector_bits = le32_load(r->sector_bits);
  g->cluster_bits = le32_load(r->cluster_bits);
  if (le32_load(r->pbr_sector) != vol->part_start)
    return refuse("pbr_sector", le32_load(r->pbr_sector), vol->part_start);
  if (le32_load(r->num_sectors) != vol->num_sectors)
    return refuse("num_sectors", le32_load(r->num_sectors), vol->num_sectors);
  g->fat1 = le32_load(r->fat1_sector);
  g->fat2 = le32_load(r->fat2_sector);
  g->data = le32_load(r->root_sector);
  g->fat_sectors = le32_load(r->fat_sectors);
  g->num_clusters = le32_load(r->num_clusters);
  return TRFS_OK;
}

int read_v1_sector(const trfs2_volume *vol, raw_geometry *g) {
  const auto *b = reinterpret_cast<const trfs_boot_sector *>(vol->sect_buf);
  const u32 bytes_per_sector = le16_load(b->bytes_per_sector);
  if (b->num_fats == 0) return refuse("num_fats", 0, 2);
  const int sector_bits = my_log2(bytes_per_sector);
  if (sector_bits < 9) return refuse("bytes_per_sector", bytes_per_sector, 512);
  const int spc_bits = my_log2(b->sec_per_clus);
  if (b->sec_per_clus == 0 || spc_bits < 0) return refuse("sec_per_clus", b->sec_per_clus, 64);
  g->sector_bits = static_cast<u32>(sector_bits);
  g->cluster_bits = static_cast<u32>(sector_bits + spc_bits);
  g->fat_sectors = le32_load(b->fat_size);
  // Two FATs are always assumed; the data area follows the second one.
  const u64 fat1 = u64{vol->part_start} + le16_load(b->reserved_sectors);
  const u64 data = fat1 + 2 * u64{g->fat_sectors};
  if (data >= u64{vol->part_start} + vol->num_sectors)
    return refuse("fat_size", g->fat_sectors, vol->num_sectors / 2);
  g->fat1 = static_cast<u32>(fat1);
  g->fat2 = static_cast<u32>(fat1 + g->fat_sectors);
  g->data = static_cast<u32>(data);
  g->num_clusters = 0;
  return TRFS_OK;
}

// Converts to I/O blocks and checks that the FAT and the data area lie inside the volume
// and that the FAT has an entry for every cluster.
int convert_geometry(trfs2_volume *vol, const raw_geometry &g) {
  if (g.sector_bits < 9 || g.sector_bits > SECTOR_BITS)
    return refuse("sector_bits", g.sector_bits, SECTOR_BITS);
  if (g.cluster_bits < SECTOR_BITS || g.cluster_bits > TRFS_MAX_CLUSTER_BITS)
    return refuse("cluster_bits", g.cluster_bits, SECTOR_BITS);
  const u32 shift = SECTOR_BITS - g.sector_bits;
  const u64 vol_end = u64{vol->part_start} + vol->num_sectors;  // device sectors
  if (g.fat1 < vol->part_start || g.fat1 > g.fat2 || g.fat2 > g.data)
    return refuse("fat1_sector", g.fat1, vol->part_start);
  if (u64{g.fat1} + g.fat_sectors > g.data) return refuse("fat_sectors", g.fat_sectors, g.data - g.fat1);
  if (g.data >= vol_end) return refuse("root_sector", g.data, vol_end);

  vol->rec_sector_bits = g.sector_bits;
  vol->cluster_bits = g.cluster_bits;
  vol->clu_blk_bits = g.cluster_bits - SECTOR_BITS;
  vol->clu_dentry_bits = g.cluster_bits - 5;
  vol->part_start_index = vol->part_start & ((1u << shift) - 1);
  vol->wt_index = vol->wt_sector & ((1u << shift) - 1);
  vol->part_start >>= shift;
  vol->wt_sector >>= shift;
  vol->num_sectors >>= shift;
  vol->fat1_sector = g.fat1 >> shift;
  vol->fat2_sector = g.fat2 >> shift;
  vol->data_sector = g.data >> shift;
  vol->fat_sectors = g.fat_sectors >> shift;

  const u64 end_blocks = vol_end >> shift;
  const u64 fitting = ((end_blocks - vol->data_sector) >> vol->clu_blk_bits) + FIRST_CLUSTER;
  // Cluster numbers from 0x0FFFFFF7 on are the FAT's bad-cluster and end marks.
  const u64 count = g.num_clusters ? g.num_clusters : fitting;
  if (count > FAT32_MAX_CLUSTERS) {
    TRFS_ERR("%s : num_clusters = %llu is above the FAT32 limit %u\n", "vol_load_geometry",
             static_cast<unsigned long long>(count), FAT32_MAX_CLUSTERS);
    return TRFS_E_NOT_VOLUME;
  }
  vol->num_clusters = static_cast<u32>(count);
  if (vol->num_clusters <= FIRST_CLUSTER || vol->num_clusters > fitting)
    return refuse("num_clusters", vol->num_clusters, fitting);
  const u64 fat_entries = (u64{g.fat_sectors} << g.sector_bits) / 4;
  if (vol->num_clusters > fat_entries) return refuse("num_clusters", vol->num_clusters, fat_entries);
  return TRFS_OK;
}

}  // namespace

namespace {

// The sector before partition 1 when it can hold the write-total record: entry 1 starts at
// sector 2 or later (an empty entry must not give sector 0 - 1), on the card, and the sector
// lies in neither partition. 0 otherwise: the mount then leaves it alone.
u32 write_total_sector(const u8 *mbr, u64 device_sectors) {
  auto entry = [mbr](u32 i, u32 field) {
    return le32_load(mbr + offsetof(mbr_raw, part) + i * sizeof(mbr_part_entry) + field);
  };
  const u32 p1 = entry(0, offsetof(mbr_part_entry, start_sector));
  if (p1 < 2 || p1 > device_sectors) return 0;
  const u64 wt = p1 - 1;
  for (u32 i = 0; i < 2; i++) {
    const u64 start = entry(i, offsetof(mbr_part_entry, start_sector));
    const u64 size = entry(i, offsetof(mbr_part_entry, num_sectors));
    if (size != 0 && wt >= start && wt < start + size) return 0;
  }
  return static_cast<u32>(wt);
}

}  // namespace

int vol_find(struct super_block *sb, trfs2_volume *vol) {
  const u64 device_sectors = vol->bd.num_blocks;
  int rc = read_first_step_sector(sb, vol, 0);
  if (rc != TRFS_OK) return rc;
  if (is_bare_volume(vol->sect_buf)) {
    vol->part_start = 0;
    vol->num_sectors = static_cast<u32>(device_sectors);
    vol->wt_sector = 0;
  } else {
    const u8 *mbr = vol->sect_buf;
    const u32 start = le32_load(mbr + TRFS_MBR_ENTRY_START);
    const u32 size = le32_load(mbr + TRFS_MBR_ENTRY_SIZE);
    if (le16_load(mbr + offsetof(mbr_raw, end_signature)) != MBR_SIGNATURE || size == 0)
      return TRFS_E_NOT_VOLUME;
    // The partition must lie on the card; the write-total sector is the one before
    // partition 1, which must not be sector 0 (the MBR itself).
    if (u64{start} + size > device_sectors || start == 0) {
      TRFS_ERR("%s : partition start=%u size=%u beyond %llu sectors\n", "vol_find", start, size,
               static_cast<unsigned long long>(device_sectors));
      return TRFS_E_NOT_VOLUME;
    }
    vol->part_start = start;
    vol->num_sectors = size;
    vol->wt_sector = write_total_sector(mbr, device_sectors);
    rc = read_first_step_sector(sb, vol, start);
    if (rc != TRFS_OK) return rc;
  }
  TRFS_INFO("%s : partition start sector = %d\n", "vol_find", static_cast<int>(vol->part_start));
  if (le16_load(vol->sect_buf + 510) != TRFS_END_SIGNATURE) return TRFS_E_NOT_VOLUME;
  return TRFS_OK;
}

int vol_load_geometry(trfs2_volume *vol) {
  raw_geometry g{};
  int rc = TRFS_GEOMETRY_STORED ? read_v2_record(vol, &g) : read_v1_sector(vol, &g);
  if (rc == TRFS_OK) rc = convert_geometry(vol, g);
  if (rc != TRFS_OK) return rc;
  std::memset(trfs2_dummy_vmap, 0, sizeof trfs2_dummy_vmap);
  std::memcpy(trfs2_dummy_vmap, vol->sect_buf + TRFS_LABEL_OFFSET, 11);
  return TRFS_OK;
}

int vol_update_write_total(struct super_block *sb, trfs2_volume *vol) {
  if (vol->wt_sector == 0 && vol->wt_index == 0) return TRFS_OK;
  const u32 shift = SECTOR_BITS - vol->rec_sector_bits;
  bd_buf *bh;
  if (bd_read(sb, vol->wt_sector, &bh) != 0) {
    vol->vol_error = 1;
    return TRFS_E_IO;
  }
  auto *rec = reinterpret_cast<write_total_record *>(bd_data(bh) + vol->wt_index * TRFS_RAW_SECTOR);
  write_total_slot *slot = &rec->slot[TRFS_PART_INDEX];
  const bool existing = le32_load(rec->magic) == WRITE_TOTAL_MAGIC &&
                        le16_load(rec->end_signature) == MBR_SIGNATURE;
  if (!existing) {
    // A record is created only over a blank sector: anything else there belongs to someone.
    const u8 *raw = reinterpret_cast<const u8 *>(rec);
    if (std::any_of(raw, raw + TRFS_RAW_SECTOR, [](u8 b) { return b != 0; })) {
      bd_release(bh);
      TRFS_INFO("%s : write total sector %u is in use, left alone\n", "vol_update_write_total",
                vol->wt_sector);
      return TRFS_OK;
    }
  }
  const u32 mount_count = existing ? le32_load(slot->mount_count) + 1 : 0;
  if (!existing) {
    le32_store(rec->magic, WRITE_TOTAL_MAGIC);
    le16_store(rec->end_signature, MBR_SIGNATURE);
    le32_store(slot->log_sector, vol->log_sector << shift);
  }
  le32_store(slot->mount_count, mount_count);
  le32_store(slot->write_total_mb, static_cast<u32>(vol->write_total >> 20));
  bd_write(sb, bh);
  bd_release(bh);
  (void)bd_flush(sb);
  (void)bd_drop(sb, vol->wt_sector, &bh);
  bd_release(bh);

  bool verified = false;
  if (bd_read(sb, vol->wt_sector, &bh) == 0) {
    const auto *back =
        reinterpret_cast<const write_total_record *>(bd_data(bh) + vol->wt_index * TRFS_RAW_SECTOR);
    verified = existing ? le32_load(back->slot[TRFS_PART_INDEX].mount_count) == mount_count
                        : le32_load(back->magic) == WRITE_TOTAL_MAGIC &&
                              le16_load(back->end_signature) == MBR_SIGNATURE;
    bd_release(bh);
  }
  if (!verified) {
    TRFS_WARN("%s : Memory card is not writable.\n", "vol_update_write_total");
    vol->vol_error = 1;
    return TRFS_E_IO;
  }
  TRFS_INFO("%s : write total = %d (MB)\n", "vol_update_write_total",
            static_cast<int>(vol->write_total >> 20));
  return TRFS_OK;
}

}  // namespace TRFS_NS

// The core's operations that only the user-space build has: start and stop for a tool, the
// partition table and card size (MBR), and the volume format. Names are written in their
// v2 form; a v1 build maps them to the v1 names, as the core's own names are.
#pragma once

#include "trfs2_core.h"

#define trfs2_get_dev_info TRFS_PICK(trfs_get_dev_info, trfs2_get_dev_info)
#define trfs2_set_partition TRFS_PICK(trfs_set_partition, trfs2_set_partition)
#define trfs2_get_partition TRFS_PICK(trfs_get_partition, trfs2_get_partition)
#define trfs2_format_vol TRFS_PICK(trfs_format_vol, trfs2_format_vol)

namespace TRFS_NS {

inline constexpr int TRFS_DRIVE = 0;
inline constexpr u32 MBR_MAX_PARTS = 4;

struct dev_info {
  u32 sector_size;
  u32 num_sectors;
};

// The card's sector size and sector count. 0; 23 null out; 1 device failure.
int trfs2_get_dev_info(int drive, dev_info *out);
// Writes a fresh MBR with count (1..4) partitions. 0; 23 bad arguments or a table that is
// not strictly ascending, starts before sector 2, overlaps or runs past the card; 3 a volume
// of the drive is mounted; 1 device failure.
int trfs2_set_partition(int drive, int count, const u32 starts[], const u32 sizes[],
                        const u8 attrs[]);
// Reads the MBR. 0 (count 0 without a table); 23 null arrays; 1 device failure.
int trfs2_get_partition(int drive, int *count, u32 starts[4], u32 sizes[4], u8 attrs[4]);
// Formats the opened device as one volume of this build's variant (see fmt_vol.cpp).
int trfs2_format_vol(int drive, int part, u32 cluster_size, const char *label);

// --- user-space mount (the steps the core offers so far) --------------------------------------
// Mounts partition index part of the device: first step, then the second step's geometry,
// caches and system files in 4096-byte blocks. 0 or the core's error; *out is the volume
// handle while mounted.
int ucore_mount(int part, struct super_block **out);
void ucore_umount(struct super_block *sb);

// A volume handle with its cleared volume record, or null without memory.
struct super_block *ucore_new_volume(int drive, int part);
void ucore_free_volume(struct super_block *sb);

}  // namespace TRFS_NS

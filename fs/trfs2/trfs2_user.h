// User-space form of the core, as the tools build it (TRFS_USERSPACE): the locked calls that
// start and stop the core and mount a drive's partition, and what the tools' OS layer gives
// them besides the block device of trfs2_os.h.
#pragma once

#include "trfs2_os.h"

// The user-space mount calls carry the variant's prefix, as the core's exported names do: a
// program may link both builds. (The kernel form of trfs2_umount_vol takes a super block and
// is not built here.)
#define trfs2_mount_vol TRFS_PICK(trfs_mount_vol, trfs2_mount_vol)

namespace TRFS_NS {

// --- provided by the tools' OS layer ----------------------------------------------------------
// The volume handle of a drive's partition (partition 0-3): block size, device and a cleared
// volume record in s_fs_info, its device reachable by bd_open. Null when the drive is unknown.
// The handle stays valid until oal_put_volume. The layer also offers sb_min_blocksize and
// sb_set_blocksize on it, as the kernel does.
struct super_block *oal_get_volume(int drive, int partition);
void oal_put_volume(struct super_block *sb);

// --- for the user-space API built on these calls -----------------------------------------------
// Takes the process-wide API mutex: 0, or 7 after the line naming the caller.
int user_api_lock(const char *caller);
void user_api_unlock();
// The volume handle of a mounted (drive, partition), or null. Under the API mutex.
struct super_block *user_volume(int drive, int partition);
// The current volume of the path operations: its slot 0-3, or -1. Unmounting its volume
// clears it.
int user_current_slot();
void user_set_current_slot(int slot);
// Slot of a mounted (drive, partition), or -1; the drive and partition of a slot.
int user_slot_of(int drive, int partition);
bool user_slot_info(int slot, int *drive, int *partition, struct super_block **sb);

}  // namespace TRFS_NS

extern "C" {
// Creates the process-wide API mutex and starts the core (quietly: a tool's output is its
// own). 0, or 7 when the mutex cannot be created. Called once, before any other call.
int trfs2_init(void);
// Mode 1 drops every mounted volume without touching the card, any other mode unmounts them;
// the API mutex is destroyed. Always 0.
int trfs2_shutdown(int mode);
// Mounts partition 0-3 of a drive in one step (first sector, then 4096-byte blocks, system
// files, journal replay or check). 0; 3 already mounted; 23 a partition outside 0-3; 7 the
// API mutex failed; else the mount's code.
int trfs2_mount_vol(int drive, int partition);
// 0; 4 not mounted; 23 a partition outside 0-3; 7 the API mutex failed.
int trfs2_umount_vol(int drive, int partition);
}

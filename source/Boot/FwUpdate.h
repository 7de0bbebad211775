// Internals of the firmware image writer, shared with the card updates and the tests.
#pragma once

#include <atomic>

// 0 while an update runs (or none ran), 1 after success, -1 after a failure: the card update
// stops waiting at once on a failure instead of running into its time limit.
extern std::atomic<int> update_result;

// The whole update of one image (what otaUpdatePkgThread runs after its first second):
// 0 success, -1 failure. Nothing is written to the flash unless the version, the image, its
// download map and every selected partition's item were read and checked, and the update mark
// below was written. Each partition is read back and compared after it is written.
int ota_update_pkg(const char* path);

// The update mark: present from before the first flash write of an update until its last
// partition was written and verified, so a boot that finds it knows the flash may hold parts
// of two systems and installs the package again. It lives on the internal storage, which
// neither a power cut, a card change nor a settings reset clears, and which this update does
// not write. It holds the number of updates that failed since it was set.
constexpr char FW_UPDATE_MARK[] = "/mnt/exUDISK/UPDATE_PENDING";
// -1 without a mark, else the failed attempts it records.
int fw_update_mark_read();
// Writes the mark (replaced in one step, then synced with its folder): 0, or -1.
int fw_update_mark_write(int failures);
// Removes the mark and syncs its folder: 0, or -1.
int fw_update_mark_clear();

// Called with a step's name after each step of an update that changes the flash or the card
// (none by default): where a test cuts the power.
extern void (*fw_update_step)(const char* step);

#include "Boot/fwimg_raw.h"

// boot0 / u-boot from the open image to the NAND boot area: 0 written, -1 the item is missing
// or unreadable (the update goes on without it), -2 the driver refused the burn.
int ota_update_boot0_nand();
int ota_update_uboot_nand();
// Writes the selected partitions of the map in their fixed order, setting update_state after
// each; stops at the first failure (0 or -1).
int ota_update_normal_part_nand(const FwDlMap* map);

// Reads state and progress together.
void ota_get_state_progress(int* state, int* progress);

// What the tool front ends share: the mount probe, the check that the device is mounted
// nowhere, and the usage texts.
#pragma once

#include <cstdint>

inline constexpr const char *TOOL_FORMAT_VERSION = "v2.42-230420-Vexa";
inline constexpr int TOOL_FAIL = -1;  // exit status 255
inline constexpr unsigned long TOOL_IOCTL_VOL_INFO_V1 = 0x801072A0;
inline constexpr unsigned long TOOL_IOCTL_VOL_INFO_V2 = 0x801072B0;

// The probe on the program's mount point: statfs, the FAT type, the get-volume-info
// request. Then the device itself must be mounted nowhere (the mount table). 0, or -1
// after its message.
int tool_mount_probe(const char *mount_point, unsigned long vol_info_request, const char *device);

// bd_init, the core's start (core_init, named init_name in its failure line) and bd_open of
// drive 0, each failure with its line. 0 or -1.
int tool_start(int (*core_init)(), const char *init_name);

void tool_usage_mkfs(const char *argv0);
void tool_usage_fsck(const char *argv0);
void tool_usage_volsplit(const char *argv0);
void tool_usage_volsize(const char *argv0);

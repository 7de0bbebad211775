// Readers of the Linux text interfaces and card files the card management uses. Fields are
// compared whole: "trfs" is not "trfs2", "mmcblk0p1" is not "mmcblk0p10".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct MountLine {
  std::string device, dir, type, options;
};
// One line of "/proc/mounts": false when it has fewer than three fields. Octal escapes of the
// device and folder ("\040" for a blank) are decoded.
bool parse_mount_line(const char* line, MountLine* out);
// The partition name of a "/proc/partitions" line ("major minor blocks name"), or ""; its
// size in 1 KiB blocks into *blocks when given.
std::string parse_partition_line(const char* line, uint64_t* blocks = nullptr);
// The first word of a "/proc/filesystems" line after an optional "nodev": the type, with
// *nodev set for virtual ones; "" when none.
std::string parse_filesystems_line(const char* line, bool* nodev);
// The sector count of the volsize output's first line: the decimal number from the fifth
// character on (blanks allowed); 0 when there is none.
uint64_t parse_volsize(const char* text, size_t len);
// A counter file's value: up to 5 bytes, atoi.
int parse_counter(const char* text, size_t len);
// The volume label of a v1 volume's first sector (11 bytes at offset 71, trailing blanks
// dropped); "" when the sector is shorter than 512 bytes or lacks the 0xAA55 end signature.
std::string parse_v1_boot_label(const uint8_t* sector, size_t len);
// Decodes "\ooo" escapes as the kernel writes them in "/proc/mounts".
std::string unescape_mount_field(const std::string& s);

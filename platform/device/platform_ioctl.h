// Character-device ioctls that this machine's kernel may not serve (camera decoder,
// g-sensor, NAND burn, RTC) go through this one function.
#pragma once

#include <cstdint>

constexpr int PLATFORM_IOCTL_NODEV = -2;

// Opens path read-write, issues request with arg, closes.
// Returns the ioctl's result (0 or more), -1 with errno when the ioctl fails, or
// PLATFORM_IOCTL_NODEV when the device cannot be opened.
// On a real character device this is ioctl(2). Where the device is a plain file (the device
// box), the request is answered the way the simulator arranged it: a request with the read
// direction copies the bytes of the file "<path>.<request as %08lx>" into arg (ENOTTY when
// that file is missing); a request with the write direction appends a line
// "<request as %08lx> <arg bytes as hex>" to "<path>.log".
int platform_chrdev_ioctl(const char* path, unsigned long request, void* arg);

// The NAND driver's boot-area burn requests (boot0, u-boot) on "/dev/nanda".
constexpr unsigned long NAND_BURN_BOOT0 = 0x767F;
constexpr unsigned long NAND_BURN_UBOOT = 0x7680;

// The burn request's record as the device's 32-bit driver reads it.
#pragma pack(push, 1)
struct NandBurnRecord {
  uint32_t buffer;  // address of the image in the caller's memory
  uint32_t length;
};
#pragma pack(pop)
static_assert(sizeof(NandBurnRecord) == 8);

// Burns len bytes of data into the boot area of the NAND device at path with request
// NAND_BURN_BOOT0 or NAND_BURN_UBOOT. On a character device this is the driver's request with
// the record above (-1 with EOVERFLOW where data lies above 4 GiB, which no 32-bit driver can
// address). Where the device is a plain file (the device box), the boot area is the plain file
// "<path>.<request as %08lx>", replaced by the data and synced; a failing write fails the
// request. Returns 0, -1 with errno, or PLATFORM_IOCTL_NODEV.
int platform_nand_burn(const char* path, unsigned long request, const void* data, uint32_t len);

// Character-device ioctls that this machine's kernel may not serve (camera decoder,
// g-sensor, NAND burn, RTC) go through this one function.
#pragma once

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

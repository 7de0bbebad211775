// User memory as the kernel reaches it. In the stand-in a user pointer is a plain pointer of
// the test; tests mark ranges as faulting (unmapped) to reach the -EFAULT paths. The page at
// address 0 always faults.
#pragma once

#include "kstub/types.h"

#define VERIFY_READ 0
#define VERIFY_WRITE 1
#define __user

// true when the range may be user memory (it does not wrap); faults appear at the copy.
bool access_ok(int type, const void *addr, unsigned long size);
// Bytes NOT copied (0 on success); a fault stops the copy at the first faulting byte.
unsigned long copy_from_user(void *to, const void *from, unsigned long n);
unsigned long copy_to_user(void *to, const void *from, unsigned long n);
int get_user_s32(s32 *out, const void *uptr);
int put_user_s32(s32 value, void *uptr);

namespace kstub {
// Test hooks: make [addr, addr + len) fault, and forget every such range.
void user_fault_range(const void *addr, size_t len);
void user_fault_clear();
}  // namespace kstub

// Kernel memory allocation over the C heap, with a failure switch for tests.
#pragma once

#include "kstub/types.h"

#define GFP_KERNEL 0x01u
#define GFP_NOFS 0x02u
#define GFP_ATOMIC 0x04u
#define __GFP_ZERO 0x100u

// NULL when the allocation fails (or a test made it fail). kfree/vfree accept NULL.
void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void kfree(const void *p);
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *p);

// Test hook: the next `after` allocations succeed, every later one fails, until the switch
// is cleared with a negative value.
void kstub_fail_alloc_after(long after);

// Test hook for sweeps that mount many cards: while on, blocks of 64 KiB and more that are
// freed wait (poisoned for AddressSanitizer, so a use after free is still caught) for the next
// allocation of the same size, instead of being unmapped and mapped and faulted in again. Off
// (the default) frees the waiting blocks.
void kstub_keep_large_blocks(bool on);

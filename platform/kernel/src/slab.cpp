// Kernel allocations over the C heap. The failure switch lets tests reach out-of-memory paths.
#include "kstub/slab.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<long> g_allocs_left{-1};  // -1: never fail

bool allocation_allowed() {
  long left = g_allocs_left.load();
  while (left >= 0) {
    if (left == 0) return false;
    if (g_allocs_left.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}
}  // namespace

void *kmalloc(size_t size, gfp_t flags) {
  if (!allocation_allowed()) return nullptr;
  void *p = std::malloc(size ? size : 1);
  if (p && (flags & __GFP_ZERO)) std::memset(p, 0, size);
  return p;
}

void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }

void kfree(const void *p) { std::free(const_cast<void *>(p)); }

void *vmalloc(unsigned long size) { return kmalloc(size, GFP_KERNEL); }

void *vzalloc(unsigned long size) { return kzalloc(size, GFP_KERNEL); }

void vfree(const void *p) { kfree(p); }

void kstub_fail_alloc_after(long after) { g_allocs_left = after < 0 ? -1 : after; }

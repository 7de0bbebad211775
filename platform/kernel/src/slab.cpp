// Kernel allocations over the C heap. The failure switch lets tests reach out-of-memory paths.
#include "kstub/slab.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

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

// Large blocks kept for reuse (see kstub_keep_large_blocks): the size of every large block
// handed out while keeping is on, and the freed ones by size, poisoned while they wait.
constexpr size_t kLargeBlock = 64 * 1024;
constexpr size_t kKeptLimit = 64u << 20;
struct Kept {
  std::mutex lock;
  bool on = false;
  size_t bytes = 0;
  std::unordered_map<const void *, size_t> live;
  std::multimap<size_t, void *> idle;
};
Kept &kept() {
  static Kept k;
  return k;
}
std::atomic<bool> g_kept_ever{false};  // spares kfree the lock until a test turns keeping on

void *take_kept(size_t size) {
  Kept &k = kept();
  std::lock_guard<std::mutex> hold(k.lock);
  if (!k.on) return nullptr;
  void *p = nullptr;
  if (auto it = k.idle.find(size); it != k.idle.end()) {
    p = it->second;
    k.idle.erase(it);
    k.bytes -= size;
    ASAN_UNPOISON_MEMORY_REGION(p, size);
  } else {
    p = std::malloc(size);
    if (!p) return nullptr;
  }
  k.live[p] = size;
  return p;
}

// True when the block was kept (or is a kept block's) and needs no free.
bool keep(const void *p) {
  if (!g_kept_ever.load(std::memory_order_relaxed)) return false;
  Kept &k = kept();
  std::lock_guard<std::mutex> hold(k.lock);
  auto it = k.live.find(p);
  if (it == k.live.end()) return false;
  const size_t size = it->second;
  k.live.erase(it);
  if (!k.on || k.bytes + size > kKeptLimit) {
    std::free(const_cast<void *>(p));
    return true;
  }
  ASAN_POISON_MEMORY_REGION(p, size);
  k.idle.emplace(size, const_cast<void *>(p));
  k.bytes += size;
  return true;
}
}  // namespace

void *kmalloc(size_t size, gfp_t flags) {
  if (!allocation_allowed()) return nullptr;
  void *p = size >= kLargeBlock ? take_kept(size) : nullptr;
  if (!p) p = std::malloc(size ? size : 1);
  if (p && (flags & __GFP_ZERO)) std::memset(p, 0, size);
  return p;
}

void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }

void kfree(const void *p) {
  if (p && !keep(p)) std::free(const_cast<void *>(p));
}

void *vmalloc(unsigned long size) { return kmalloc(size, GFP_KERNEL); }

void *vzalloc(unsigned long size) { return kzalloc(size, GFP_KERNEL); }

void vfree(const void *p) { kfree(p); }

void kstub_fail_alloc_after(long after) { g_allocs_left = after < 0 ? -1 : after; }

void kstub_keep_large_blocks(bool on) {
  Kept &k = kept();
  std::lock_guard<std::mutex> hold(k.lock);
  k.on = on;
  if (on) {
    g_kept_ever = true;
    return;
  }
  for (auto &[size, p] : k.idle) {
    ASAN_UNPOISON_MEMORY_REGION(p, size);
    std::free(p);
  }
  k.idle.clear();
  k.bytes = 0;
}

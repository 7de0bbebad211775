// User memory: plain pointers of the test, with ranges that fault.
#include "kstub/uaccess.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {
std::mutex g_lock;
std::vector<std::pair<uintptr_t, uintptr_t>> g_bad;  // [from, to)

// Bytes of [p, p + n) before the first faulting byte.
unsigned long good_prefix(const void *p, unsigned long n) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  unsigned long good = n;
  if (a < 4096) return 0;
  std::lock_guard<std::mutex> hold(g_lock);
  for (auto [from, to] : g_bad)
    if (from < a + n && to > a) good = std::min<unsigned long>(good, from > a ? from - a : 0);
  return good;
}
}  // namespace

bool access_ok(int, const void *addr, unsigned long size) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  return a + size >= a;
}

unsigned long copy_from_user(void *to, const void *from, unsigned long n) {
  const unsigned long good = good_prefix(from, n);
  if (good) std::memcpy(to, from, good);
  return n - good;
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n) {
  const unsigned long good = good_prefix(to, n);
  if (good) std::memcpy(to, from, good);
  return n - good;
}

int get_user_s32(s32 *out, const void *uptr) { return copy_from_user(out, uptr, 4) ? -14 : 0; }
int put_user_s32(s32 value, void *uptr) { return copy_to_user(uptr, &value, 4) ? -14 : 0; }

namespace kstub {
void user_fault_range(const void *addr, size_t len) {
  std::lock_guard<std::mutex> hold(g_lock);
  const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  g_bad.emplace_back(a, a + len);
}
void user_fault_clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_bad.clear();
}
}  // namespace kstub

// Console of the stand-in: stdout, plus an optional capture for tests.
#include "kstub/printk.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex g_lock;
bool g_capturing = false;
std::string g_captured;
std::atomic<bool> g_silent{false};
}  // namespace

int printk(const char *fmt, ...) {
  if (g_silent.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_capturing) return 0;
  }
  if (fmt[0] == KERN_SOH[0] && fmt[1] != '\0') fmt += 2;
  char small[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return n;
  std::string text;
  if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, n);
  } else {
    text.resize(n + 1);
    va_start(ap, fmt);
    std::vsnprintf(text.data(), text.size(), fmt, ap);
    va_end(ap);
    text.resize(n);
  }
  std::lock_guard<std::mutex> hold(g_lock);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (g_capturing) g_captured += text;
  return n;
}

void kstub_printk_capture_begin() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_capturing = true;
  g_captured.clear();
}

std::string kstub_printk_capture_end() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_capturing = false;
  return std::move(g_captured);
}

void kstub_printk_silence(bool on) { g_silent.store(on, std::memory_order_relaxed); }

// Kernel wall clock: the host clock unless a test pinned it.
#include "kstub/time.h"

#include <atomic>
#include <chrono>

struct timezone sys_tz = {0, 0};

namespace {
std::atomic<bool> g_pinned{false};
std::atomic<time64_t> g_pinned_seconds{0};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(s64 z, s64 *y, unsigned *m, unsigned *d) {
  z += 719468;
  const s64 era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<s64>(yoe) + era * 400 + (*m <= 2);
}
}  // namespace

struct timespec64 current_kernel_time64() {
  if (g_pinned) return {g_pinned_seconds.load(), 0};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return {static_cast<time64_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

time64_t ktime_get_real_seconds() { return current_kernel_time64().tv_sec; }

void time64_to_tm(time64_t totalsecs, int offset, struct tm *result) {
  const s64 t = totalsecs + offset;
  s64 days = t / 86400;
  s64 rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  s64 y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  *result = {};
  result->tm_hour = static_cast<int>(rem / 3600);
  result->tm_min = static_cast<int>(rem % 3600 / 60);
  result->tm_sec = static_cast<int>(rem % 60);
  result->tm_year = static_cast<int>(y - 1900);
  result->tm_mon = static_cast<int>(m - 1);
  result->tm_mday = static_cast<int>(d);
  result->tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
}

void kstub_set_clock(time64_t seconds) {
  g_pinned_seconds = seconds;
  g_pinned = true;
}

void kstub_release_clock() { g_pinned = false; }

// OS layer of the recovery library: boot clock, date record, log line.
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "dashcam/log.h"
#include "trmx/trmx_tree.h"


// The boot clock also runs during suspend and does not jump when the date is set.
uint64_t get_tick_us() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

uint64_t trmx_tick_diff(uint64_t start, uint64_t end) { return end - start; }

int trmx_os_init() { return 0; }
int trmx_os_exit() { return 0; }

void trmx_get_date(trmx_dos_date* date) {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  *date = {};
  // tm_year counts from 1900 and the record from 1980, so 80 to 207 map to 0 to 127; 2024 is 124
  // and becomes 44.
  if (local.tm_year < 80) {  // before 1980: the record's first day
    date->month = 1;
    date->day = 1;
    return;
  }
  if (local.tm_year >= 208) {  // 2108 on: the record's last second
    *date = {127, 12, 31, 23, 59, 59, 0};
    return;
  }
  date->year = uint16_t(local.tm_year - 80);
  date->month = uint16_t(local.tm_mon + 1);
  date->day = uint16_t(local.tm_mday);
  date->hour = uint16_t(local.tm_hour);
  date->minute = uint16_t(local.tm_min);
  date->second = uint16_t(local.tm_sec);
}

// Text beyond 511 characters is cut. The newline is added only when the text lacks one, so a
// message whose own newline was cut off still ends its line.
void trmx_log(const char* function, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  size_t n = strlen(text);
  const char* newline = (n > 0 && text[n - 1] == '\n') ? "" : "\n";
  printf(TRMX_TAG "[%05llu] %s: %s%s", (unsigned long long)(get_tick_us() / 1000), function,
         text, newline);
}

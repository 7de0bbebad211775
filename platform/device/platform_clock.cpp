// System clock and RTC on Linux: clock_settime and the RTC_SET_TIME ioctl.
#include "platform_clock.h"

#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr const char* kRtcDevice = "/dev/rtc";

// Fractions of a second are set to zero.
int set_system_clock(time_t utc) {
  timespec ts{};
  ts.tv_sec = utc;
  return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : -errno;
}

int set_rtc(time_t utc) {
  int fd = open(kRtcDevice, O_RDWR | O_CLOEXEC);
  if (fd < 0) return PLATFORM_CLOCK_RTC_ABSENT;
  tm t{};
  // UTC, not local time. Both structures count months from 0 and years from 1900, so the fields
  // copy over unchanged.
  gmtime_r(&utc, &t);
  rtc_time rt{};
  rt.tm_sec = t.tm_sec;
  rt.tm_min = t.tm_min;
  rt.tm_hour = t.tm_hour;
  rt.tm_mday = t.tm_mday;
  rt.tm_mon = t.tm_mon;
  rt.tm_year = t.tm_year;
  rt.tm_wday = t.tm_wday;
  rt.tm_yday = t.tm_yday;
  // The error is taken before close, which could overwrite errno.
  int ret = ioctl(fd, RTC_SET_TIME, &rt) == 0 ? 0 : -errno;
  close(fd);
  return ret;
}

}  // namespace

platform_clock_status platform_clock_set(time_t utc) {
  platform_clock_status st{};
  st.system = set_system_clock(utc);
  st.rtc = set_rtc(utc);
  return st;
}

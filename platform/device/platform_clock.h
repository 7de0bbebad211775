// The one way dashctl sets the time of the device: the system clock and the RTC together.
// Both run in UTC. On the device this needs CAP_SYS_TIME; in the device box that right is
// dropped, so the call fails there exactly as on a device without it.
#pragma once

#include <ctime>

// RTC result when "/dev/rtc" cannot be opened (no RTC): the RTC is skipped.
inline constexpr int PLATFORM_CLOCK_RTC_ABSENT = 1;

struct platform_clock_status {
  int system;  // 0, or -errno of setting the system clock (-EPERM without the right)
  int rtc;     // 0, PLATFORM_CLOCK_RTC_ABSENT, or -errno of RTC_SET_TIME
};

// Sets the system clock to `utc` (seconds since the epoch, whole seconds), then the RTC on
// "/dev/rtc" (opened read-write) to the same time. The RTC is tried even when the system
// clock failed, so each result stands on its own.
[[nodiscard]] platform_clock_status platform_clock_set(time_t utc);

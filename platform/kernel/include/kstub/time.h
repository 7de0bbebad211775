// Wall clock and time zone of the kernel. Tests may pin the clock.
#pragma once

#include <sys/time.h>

#include <ctime>

#include "kstub/types.h"

struct timespec64 {
  time64_t tv_sec;
  long tv_nsec;
};

// The kernel's time-zone setting (minutes west of Greenwich), set by settimeofday.
extern struct timezone sys_tz;

struct timespec64 current_kernel_time64();
time64_t ktime_get_real_seconds();
// Breaks seconds since the epoch plus offset seconds into calendar fields (UTC rules):
// tm_year counts from 1900, tm_mon from 0.
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);

// Test hooks: pin the wall clock to a fixed second, or let it follow the host clock again.
void kstub_set_clock(time64_t seconds);
void kstub_release_clock();

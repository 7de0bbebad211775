// Test helper: gives up the right to set the clock (CAP_SYS_TIME) for the whole test process,
// as the device box does for everything it runs, and tells whether it is gone. Tests that
// call the clock functions must check this first: with the right they would set the host's
// clock.
#pragma once

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

inline bool clock_right_held() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) return true;  // unknown: assume the worst
  return (data[CAP_SYS_TIME / 32].effective & (1u << (CAP_SYS_TIME % 32))) != 0;
}

inline bool drop_clock_right() {
  prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0);
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  const unsigned bit = 1u << (CAP_SYS_TIME % 32);
  auto& d = data[CAP_SYS_TIME / 32];
  d.effective &= ~bit;
  d.permitted &= ~bit;
  d.inheritable &= ~bit;
  if (syscall(SYS_capset, &hdr, data) != 0) return false;
  return !clock_right_held();
}

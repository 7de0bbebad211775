// The app keep-alive watchdog.
#pragma once

#include <atomic>
#include <cstdint>

struct AppKeepAliveMonitoring {
  std::atomic<int> active;
  std::atomic<int64_t> time;  // monotonic seconds of the last keep-alive, 0 none
};
extern AppKeepAliveMonitoring appKeepAliveMonitoring;
extern std::atomic<int> thread_AliveMonitoring_State;
extern std::atomic<bool> thread_AliveMonitoring;  // true while the watchdog thread runs

inline constexpr int APP_KEEPALIVE_TIMEOUT_S = 40;

// "recstop": starts monitoring (or refreshes the time when the watchdog runs).
void StartAppKeepAliveMonitoring();
// "keepalive": the app is still there.
void AppKeepAliveRefresh();
void StopAppKeepAliveMonitoring();

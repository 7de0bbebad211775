// Whether the network is reachable, as the ping monitor of the record threads decided it. The
// monitor writes it; the event file uploads and the heartbeat read it.
#pragma once

#include <atomic>
#include <cstdint>

struct NetworkMonitorState {
  std::atomic<uint8_t> failCount;
  std::atomic<int> networkState;  // 1 reachable, -1 given up after 8 failures, 0 undecided
};
extern NetworkMonitorState networkMonitorState;

int GetNetworkMonitorState();
void ResetNetworkMonitorState();

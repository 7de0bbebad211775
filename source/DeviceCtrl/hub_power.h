// The hub's parking, power-off and reboot handlers. Private to the hub unit.
#pragma once

#include "Msg/msg_raw.h"

// Seconds a power off waits for the recording start it needs (message 60) before it goes on
// without it: a recorder that never answers must not keep the device running.
inline constexpr int HUB_POWEROFF_RECORD_WAIT_S = 15;

struct HubPowerState {
  int drivingResumed = 0;       // a wake-up already returned to driving
  int parkingPending = 0;       // the parking switch waits for the setup to end
  int rearCamResetting = 0;     // a camera decoder reset runs (message 120)
  int powerOffDialogShown = 0;  // the power-off question of the setup window was shown
  int powerOffWaitTicks = -1;   // ticks since message 85 started waiting for 60, -1 none
  BBX_MSG_DATA powerOffMsg{};   // that message 85, to finish it after the wait
};
extern HubPowerState hubPower;

// Handlers of the parking, power-off and reboot identifiers; false for any other identifier.
bool hub_power_dispatch(const BBX_MSG_DATA& msg);
// One tick of the power-off wait of message 85: goes on with the power off once the
// recording start did not come in time.
void hub_power_tick();
// Starts the next phase of a power-off or reboot chain (88, 89, 90) by a message to the hub
// itself; when the queue stays full for a second the phase runs at once instead, so the
// chain cannot be lost.
void hub_power_chain(int msg_id, int param1 = 0);
// A power-off or reboot chain has begun (85, 86, 88..90, or anything that lets the watchdog
// expire): the recorder must get nothing after the chain's stop command but what the chain
// itself sends, or it opens files the power loss leaves unfinished.
void hub_power_chain_begin();
// While a chain runs, the requests that would start or switch a recording (608, 70, 68, 83,
// 84) are dropped with a log line; true for those. 111 keeps its own check and log.
bool hub_power_chain_drops(const BBX_MSG_DATA& msg);
// The end of every chain: settings and files reach the storage, then the kicks stop and the
// watchdog is set to its shortest period.
void hub_watchdog_expire();

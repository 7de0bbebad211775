// Private state of DeviceCtrl_Thread, shared by the files of the hub unit only.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "DeviceCtrl/DevHelpers.h"
#include "Msg/msg_raw.h"

struct HubQueues {
  int device = -1;   // 1000: the inbox, also for messages to itself
  int gui = -1;      // 1001
  int capture = -1;  // 1003
  int power = -1;    // 1006
};

struct HubState {
  HubQueues q;
  int SetupStatusFlag = 0;   // recording stopped for a menu, dialog or app session
  int recordRun = 2;         // 2 unknown at start, 1 expected to run, 0 stopped
  int testFileAbsent = 1;    // "/mnt/extsd/test.txt" was missing at start
  int resetRequested = 0;    // message 228 was handled once
  uint8_t aliveCount = 0;    // ticks since the last alive message 134
  int aliveRebootSent = 0;
  timeval lastKeyTime{};     // last key message 35
  HubBacklight backlight{};
};

extern HubState hub;

// The LED brightness of the settings' brightness mode: 0 follows the sunrise/sunset table,
// 1 night, 3 day, other values the middle level.
void hub_apply_led_bright_mode();
// One message taken from queue 1000 by the loop.
void hub_dispatch(const BBX_MSG_DATA& msg);
// One pass of the loop: takes at most one message from queue 1000 and dispatches it. False
// when none was waiting. With `wait` and no deferred window change pending, it first waits for a
// message; one that arrives while the device dozes is left queued (false).
bool hub_pass(bool wait = false);
// The start of the thread, before its loop (card mount, markers, queues, camera probe,
// command 600, watchdog, camera and time-lapse ioctls).
void hub_start();

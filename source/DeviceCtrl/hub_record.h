// The hub's recording and event handlers: recording control and the recorder relay, the
// event recordings and the parking event counters. Private to the hub unit, except the
// exported flags below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Msg/msg_raw.h"

// --- Exported ---------------------------------------------------------------------------------
// 1 once the recording has stopped, 0 while a stop is requested (polled by the key manager).
extern std::atomic<int32_t> recStopDone;
int GetRecStopDone();
// Set once by message 38; while set the web requests are not passed on.
extern std::atomic<uint8_t> recordHold;
// Set by messages 88..90: the device is going down.
extern std::atomic<int32_t> shutdownInProgress;
// Request reference of the last app record request (message 100).
extern std::atomic<int32_t> savedRequestRef;

// --- Hub-private state of these handlers ------------------------------------------------------
struct HubRecState {
  int web = -1;                 // queue 1007, opened at the first reply
  int parkingTransition = 0;    // 0 idle, 1 back to driving ran, 2 switch to parking ran
  int powerOffAfterRecord = 0;  // 1 waiting for the recording start, 2 power off done
  int parkingStopping = 0;
  int powerKeyWake = 0;
  int firstStartLed = 0;        // the first recording start showed the boot-done LEDs
  int gpsPromptDeferred = 0;    // the GPS-fix prompt waits for the recording start
  int lastMotionCount = 0;      // parking motion-event count the hub read last
};
extern HubRecState hubRec;

// Handlers of the recording (identifiers of the recorder relay) and of the events. Each
// returns false for an identifier that is not its own.
bool hub_record_dispatch(const BBX_MSG_DATA& msg);
bool hub_event_dispatch(const BBX_MSG_DATA& msg);
// The phone app's requests 155..185 (HubWeb.cpp).
bool hub_web_dispatch(const BBX_MSG_DATA& msg);

// Shared by both: a recorder command (MakeCapConfig first with `refresh`), a reply to the
// web-app server (WEB_STATUS_MSG `code`, result 200), a message to the hub itself.
void hub_capture(int command, bool refresh);
void hub_web_reply(int code);
void hub_self_send(int msg_id, int p1 = 0, int p2 = 0, int p3 = 0);
// Restarts the backlight state machine in state 0 and clears the temporary-off flag.
void hub_backlight_restart();

// The parking counter files of the card ("/mnt/extsd/system/..."): decimal text without a
// newline; a missing or unreadable file counts 0.
int hub_counter_read(const char* path);
// The count in a file's first bytes: a decimal number, 0 for anything else or a negative
// number, at most HUB_COUNTER_MAX (so that counting on never overflows).
inline constexpr int HUB_COUNTER_MAX = 999999999;
int hub_counter_parse(const char* text, size_t len);
void hub_counter_write(const char* path, int value);
inline constexpr const char* kImpactCountFile = "/mnt/extsd/system/pimpactgevent.txt";
inline constexpr const char* kMotionCountFile = "/mnt/extsd/system/pmotionevent.txt";
inline constexpr const char* kDozeCountFile = "/mnt/extsd/system/dozeevent.txt";
inline constexpr const char* kParkingCountFile = "/mnt/extsd/system/parkingevent.txt";

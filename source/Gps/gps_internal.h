// Driver state shared by the files of the GPS unit only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Gps/gps.h"

extern int gpsBaud;                   // 9600 or 38400
extern uint8_t gpsBaudSwitchPending;  // set by the wrong-speed detection
extern int gpsFrameState;             // 0 hunt, 1 type, 2 fields, 3 checksum
extern char gpsRxBuf[GPS_RX_BUF];
extern uint32_t gpsRxFill;
extern uint8_t gpsIdleCount;
extern uint8_t gpsNewRmc;             // a valid $GPRMC was parsed since the last publication
extern std::atomic<uint8_t> gpsClockRequest;  // also set by gpsCheckTimeDiff (hub thread)
extern int gpsClockCountdown;
extern uint8_t gpsTestMode;

// Moves the port to another speed with the 100 ms / 500 ms pattern of the module.
void gpsPortSpeed(int baud);
// The wrong-speed detection's toggle: 38400 -> 9600, anything else -> 38400, setting byte
// updated, port reprogrammed.
void gpsToggleSpeed();
// Called by the framer at each '$' while a speed switch is pending: tells a 9600-baud module
// to go to 38400 and follows it, then commits the settings.
void gpsFinishSpeedSwitch();
// Truncates toward zero like a C cast, but clamps values outside int (received fields are
// unbounded digit strings) instead of overflowing.
int gpsToInt(double value);
// Drops what the port received and nobody read yet.
void gpsFlushInput();
// Sleeps the GPS thread (milliseconds).
void gpsSleepMs(int ms);
// How many of the next passes (at most `most`) may go by without a read: the last read found
// nothing and the data are valid, and none of them would declare the receiver lost or
// compare the clock. 0 when every pass must run.
int gpsQuietPassesAllowed(int most);
// Counts n passes that found the port silent, as their empty reads and publications would
// have: the loss counter up, the clock countdown down.
void gpsQuietPasses(int n);
// Whether two characters name a talker of a navigation receiver (two upper-case letters,
// not the "P" of proprietary sentences).
bool gpsIsTalker(std::string_view talker);

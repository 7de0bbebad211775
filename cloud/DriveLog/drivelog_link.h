// The drive-log unit's one seam to its neighbours: the cloud record threads (push events,
// trip and parking-trip uploads), the wall clock and the one-second pacing of its threads.
// Each entry is a plain function pointer that driveLogLink holds from start; main binds the
// cloud unit's starters, and a test may swap an entry and restore it afterwards.
#pragma once

#include <ctime>

struct DriveLogLink {
  // Queues one cloud push event (code, Unix time, degrees x 100000) for the push thread.
  void (*pushEvent)(int code, int time, int latitude, int longitude);
  // Start the one-shot uploads of the newest trip and of the newest parking trip.
  void (*tripUploadStart)();
  void (*parkingTripUploadStart)();
  // Unix time in whole seconds.
  time_t (*now)();
  // The pause of one pass of the GpsInsert thread and of the trip logger: one second.
  void (*sleepSecond)();
};

extern DriveLogLink driveLogLink;
// The real neighbours, for a test that restores the links.
DriveLogLink driveLogLinkDefaults();

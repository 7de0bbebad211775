// The drive-log unit's links to its neighbours.
#include "cloud/DriveLog/drivelog_link.h"

#include <unistd.h>

#include "dashcam/log.h"

namespace {

// Unbound (the drive log's own tests), a push event or an upload start is only logged; main
// binds the cloud record threads.
void push_event_log(int code, int time, int latitude, int longitude) {
  BBX_FPRINTF("push event code %d time %d lat %d long %d\n", code, time, latitude, longitude);
}
void trip_upload_log() { BBX_FPRINTF("trip upload start\n"); }
void parking_trip_upload_log() { BBX_FPRINTF("parking trip upload start\n"); }
time_t clock_now() { return std::time(nullptr); }
void sleep_second() { sleep(1); }

}  // namespace

DriveLogLink driveLogLinkDefaults() {
  return DriveLogLink{push_event_log, trip_upload_log, parking_trip_upload_log, clock_now,
                      sleep_second};
}

DriveLogLink driveLogLink = driveLogLinkDefaults();

// The GPS unit's links to its neighbours.
#include "Gps/gps_link.h"

#include <atomic>

namespace {

// Stand-ins until the settings store, the platform clock and the hub's globals are linked.
std::atomic<uint8_t> gps_baud_setting{1};
uint8_t gps_baud_get() { return gps_baud_setting; }
void gps_baud_set(uint8_t value) { gps_baud_setting = value; }
int gps_commit() { return 1; }
uint8_t gps_speed_unit() { return 0; }
int gps_clock_set(time_t) { return -1; }
int gps_zero() { return 0; }
void gps_osd_set(const GpsOsdBlock*) {}
int gps_drive_data_set(uint8_t, int, int, int, int) { return 0; }

}  // namespace

GpsLink gpsLinkDefaults() {
  return GpsLink{gps_baud_get, gps_baud_set, gps_commit,  gps_speed_unit,    gps_clock_set,
                 gps_zero,     gps_zero,     gps_zero,    gps_osd_set,       gps_drive_data_set};
}

GpsLink gpsLink = gpsLinkDefaults();

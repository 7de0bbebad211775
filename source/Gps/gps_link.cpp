// The GPS unit's links to its neighbours.
#include "Gps/gps_link.h"

#include <atomic>

#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "device/platform_clock.h"

namespace {

uint8_t gps_baud_get() {
  return std::atomic_ref<uint8_t>(bbx_cfg_info_last.mGpsOption499).load();
}
void gps_baud_set(uint8_t value) {
  std::atomic_ref<uint8_t>(bbx_cfg_info_last.mGpsOption499).store(value);
}
int gps_commit() { return CommitSetting(); }
uint8_t gps_speed_unit() { return std::atomic_ref<uint8_t>(bbx_cfg_info.mSpeedUnit).load(); }

int gps_clock_set(time_t utc) {
  const platform_clock_status st = platform_clock_set(utc);
  return st.system == 0 ? 0 : -1;
}

// Neutral answers until dashctl's main binds the hub's flags (over-temperature, card
// presence, doze) and the event manager (SetOsdGpsInfo) and drive-log side (SetGpsData) exist.
int gps_zero() { return 0; }
void gps_osd_set(const OSD_INFO*) {}
int gps_drive_data_set(uint8_t, int, int, int, int) { return 0; }

}  // namespace

GpsLink gpsLinkDefaults() {
  return GpsLink{gps_baud_get, gps_baud_set, gps_commit,  gps_speed_unit,    gps_clock_set,
                 gps_zero,     gps_zero,     gps_zero,    gps_osd_set,       gps_drive_data_set};
}

GpsLink gpsLink = gpsLinkDefaults();

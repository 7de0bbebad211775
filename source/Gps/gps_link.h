// The GPS unit's one seam to its neighbours: the settings store, the platform clock, the hub's
// flags, the OSD record and the drive-log side. Each entry is a plain function pointer that
// gpsLink holds from start; a test may swap one for a fake and restore it afterwards.
#pragma once

#include <cstdint>
#include <ctime>

struct OSD_INFO;

struct GpsLink {
  // GPS-baud byte of the working settings record: 1 when the module runs at 38400 baud.
  uint8_t (*baudSettingGet)();
  void (*baudSettingSet)(uint8_t value);
  // Commits the working settings record (copy to the committed one and store it).
  int (*commitSetting)();
  // Speed-unit byte of the committed settings record: non-zero for miles per hour.
  uint8_t (*speedUnitGet)();
  // Sets the system clock and the RTC to a UTC time. Returns 0, or -1 when it was refused.
  int (*clockSet)(time_t utc);
  // 1 while the core over-temperature condition holds.
  int (*coreOverTemp)();
  // 1 when card partition 1 was present at start.
  int (*cardPresent)();
  // 1 while the device dozes.
  int (*dozeMode)();
  // Copies the GPS fields of the block (laid out as the OSD record) into the OSD record.
  void (*osdSet)(const OSD_INFO* block);
  // Feeds the drive-log side: status, degrees x 100000, whole km/h, HDOP x 100.
  int (*driveDataSet)(uint8_t status, int latitude, int longitude, int speed, int hdop);
};

// The links in use; initialised to the real neighbours.
extern GpsLink gpsLink;
// The real neighbours, for a test that restores the links.
GpsLink gpsLinkDefaults();

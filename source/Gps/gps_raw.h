// Byte layouts of the GPS records that other threads and the cloud sample read by offset.
// They are laid out as the 32-bit ARM device lays them out (doubles 8-byte aligned); the
// padding is spelled out so the offsets the readers use are fixed here, not by a compiler.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int GPS_RMC_TEXT_MAX = 128;  // bytes of a stored $GPRMC text
constexpr int GPS_MONITOR_SATS = 36;   // satellite pairs kept from $GPGSV

// Receiver state (`gpsInfo`), 1272 bytes.
struct GpsState {
  int32_t hour;    // UTC of the last valid $GPRMC
  int32_t minute;
  int32_t second;
  int32_t day;     // UTC date of the last valid $GPRMC
  int32_t month;
  int32_t year;    // 2000 + two-digit year
  int32_t timeZone;  // hours; stays 0
  char status;       // 'A' valid, 'V' void
  uint8_t pad0[3];
  double latitude;   // signed degrees, south negative
  double longitude;  // signed degrees, west negative
  double speed;      // km/h; 0 below 5 km/h or without a 3-D fix
  double rawSpeed;   // km/h as received
  double hdop;
  int32_t firstSnr;  // SNR of the first satellite of $GPGSV message 1
  uint8_t pad1[4];
  double course;     // degrees over ground
  int32_t reserved0[2];
  int32_t satsUsed;  // satellites used in the fix ($GPGSA)
  uint8_t reserved1[1024];
  int32_t fixMode;   // 0 before any $GPGSA, else 1 none, 2 2-D, 3 3-D
  int32_t rmcLen;
  char rmcText[GPS_RMC_TEXT_MAX];  // "$GPRMC," + fields; not terminated when full
  int32_t snrMean;   // of the last complete $GPGSV cycle
  int32_t snrMax;
  // Two bytes that the cloud sample copies; nothing in the GPS unit writes them.
  char latHemisphere;
  char lonHemisphere;
  uint8_t pad2[2];
};
static_assert(sizeof(GpsState) == 1272);
static_assert(offsetof(GpsState, hour) == 0 && offsetof(GpsState, minute) == 4);
static_assert(offsetof(GpsState, second) == 8 && offsetof(GpsState, day) == 12);
static_assert(offsetof(GpsState, month) == 16 && offsetof(GpsState, year) == 20);
static_assert(offsetof(GpsState, status) == 28);
static_assert(offsetof(GpsState, latitude) == 32 && offsetof(GpsState, longitude) == 40);
static_assert(offsetof(GpsState, speed) == 48 && offsetof(GpsState, rawSpeed) == 56);
static_assert(offsetof(GpsState, course) == 80);
static_assert(offsetof(GpsState, fixMode) == 1124);
static_assert(offsetof(GpsState, rmcText) == 1132);
static_assert(offsetof(GpsState, latHemisphere) == 1268);
static_assert(offsetof(GpsState, lonHemisphere) == 1269);

// Current sample (`gGpsData`), 32 bytes.
struct GpsSample {
  uint8_t status;   // 0 no receiver, 1 receiver without valid fix, 2 valid fix
  uint8_t pad0[3];
  int32_t speed;    // whole km/h, or mph with the speed-unit setting
  int32_t course;   // whole degrees
  uint8_t pad1[4];
  double latitude;  // degrees
  double longitude;
};
static_assert(sizeof(GpsSample) == 32);
static_assert(offsetof(GpsSample, status) == 0 && offsetof(GpsSample, speed) == 4);
static_assert(offsetof(GpsSample, course) == 8 && offsetof(GpsSample, latitude) == 16);
static_assert(offsetof(GpsSample, longitude) == 24);

struct GpsSatellite {
  int32_t prn;
  int32_t snr;
};

// Satellite monitor (`gMonitorData`), 308 bytes.
struct GpsMonitor {
  int32_t reserved[2];
  GpsSatellite sats[GPS_MONITOR_SATS];  // index (message - 1) * 4 + position
  int32_t satsInView;
  int32_t timeToFix;  // seconds from first delivery to first valid fix, -1 until then
  int32_t fixMode;
};
static_assert(sizeof(GpsMonitor) == 308);
static_assert(offsetof(GpsMonitor, sats) == 8 && offsetof(GpsMonitor, satsInView) == 296);

// A stored sentence (`gpsValidInfo`), 132 bytes.
struct GpsSentence {
  int32_t len;
  char text[GPS_RMC_TEXT_MAX];
};
static_assert(sizeof(GpsSentence) == 132);

// The sentence published by the last pass (`gUserData`), 136 bytes.
struct GpsUserData {
  int32_t reserved;
  GpsSentence sentence;
};
static_assert(sizeof(GpsUserData) == 136);

// Byte layout of the overlay record g_osdInfo (152 bytes). The whole record travels inside
// every CLOUD_MSG, so it is laid out exactly as the 32-bit device lays it out.
#pragma once

#include <cstddef>
#include <cstdint>

struct __attribute__((packed)) OSD_INFO {
  float accel[3];                  // 0: x, y, z in g (event manager, at each cloud sample)
  int32_t gps_speed;               // 12: whole units
  int32_t gps_3d_fix;              // 16: 1 with a 3-D fix
  uint8_t reserved20[4];           // 20
  double gps_state;                // 24: one double of the receiver state, copied whole
  int32_t gps_ttff;                // 32: time to first fix, seconds
  int32_t gps_monitor;             // 36
  int32_t snr_max;                 // 40: strongest satellite SNR
  int32_t snr_mean5;               // 44: mean of the five strongest
  int32_t snr_top[16];             // 48: the five strongest, then zeros (64 bytes)
  char country[20];                // 112: country code
  int32_t mSafeDriveDbVersion;     // 132: speed-camera database version
  int32_t mGmtHour;                // 136
  int32_t mGmtMinute;              // 140
  int32_t m_Volume;                // 144
  uint8_t reserved148[4];          // 148
};
static_assert(sizeof(OSD_INFO) == 152);
static_assert(offsetof(OSD_INFO, gps_speed) == 12);
static_assert(offsetof(OSD_INFO, gps_3d_fix) == 16);
static_assert(offsetof(OSD_INFO, gps_state) == 24);
static_assert(offsetof(OSD_INFO, gps_ttff) == 32);
static_assert(offsetof(OSD_INFO, gps_monitor) == 36);
static_assert(offsetof(OSD_INFO, snr_max) == 40);
static_assert(offsetof(OSD_INFO, snr_mean5) == 44);
static_assert(offsetof(OSD_INFO, snr_top) == 48);
static_assert(offsetof(OSD_INFO, country) == 112);
static_assert(offsetof(OSD_INFO, mSafeDriveDbVersion) == 132);
static_assert(offsetof(OSD_INFO, mGmtHour) == 136);
static_assert(offsetof(OSD_INFO, mGmtMinute) == 140);
static_assert(offsetof(OSD_INFO, m_Volume) == 144);

// Recording configuration: the rules that turn the settings and the device state into the
// CapConfig sent with every CaptureService command, and the read-only accessors of the
// last filled record.
#pragma once

#include <cstdint>

#include "DeviceCtrl/capconfig_raw.h"

// The configuration last filled by MakeCapConfig; every recorder command carries a copy.
extern CapConfig capConfig;

// --- Rules (pure; the settings values are passed in) -----------------------------------------
struct CapBitrates {
  int32_t cam0;    // bit/s of camera 0
  int32_t others;  // bit/s of cameras 1..3
};

// Driving frame rate: 15 for mDrivingFps 2 or more, else 27 in 27-fps mode without HDR, else 30.
int capcfg_normal_fps(int driving_fps, int fps27_mode, int hdr);
// Parking frame rate: 15 for mParkingMode 2, else as the driving rule.
int capcfg_parking_fps(int parking_mode, int fps27_mode, int hdr);
CapBitrates capcfg_normal_bitrate(int video_bitrate, int driving_fps);
CapBitrates capcfg_parking_bitrate(int video_bitrate, int parking_mode);
// Time-lapse frame intervals in microseconds, 0 when time-lapse is off.
int32_t capcfg_normal_timelapse(int driving_fps, int fps27_mode);
int32_t capcfg_parking_timelapse(int parking_mode, int fps27_mode);
// Group-of-pictures length: the frame rate without time-lapse; with it mode 1 gives a third
// of the frame rate, mode 0 gives 2, any other mode the frame rate.
int capcfg_gop(int fps, int32_t timelapse_us, int mode);
// Copies at most 31 characters of src (a field of src_len bytes, not always terminated)
// into the zeroed 32-byte overlay field.
void capcfg_set_osd_text(CapConfig* cfg, const char* src, int src_len);

// --- The fill ---------------------------------------------------------------------------------
// Device values that come from outside the settings and status records.
struct CapConfigLive {
  int gps_speed;       // speed int of the GPS sample
  int gps_status;      // 0 no receiver, 1 no fix, 2 fix
  int gpadc;           // supply voltage in units of 10 mV
  int over_temp;       // gOverTempFlag
  int aux_refreshing;  // the auxiliary battery record is being refreshed
  int aux_charge;      // its charge, percent
};

struct BBX_CONFIG_INFO;
// Fills cfg (zeroed first) from the committed and the working settings record, the camera
// state (bit set, presence bytes, count) and the live values. Frame rates, bitrates,
// time-lapse and the time-zone minute code come from the committed record, the rest from
// the working one.
void capcfg_fill(CapConfig* cfg, const BBX_CONFIG_INFO& committed, const BBX_CONFIG_INFO& working,
                 uint8_t cam_bits, const uint8_t (&cam_present)[CAPCFG_CAMERAS], uint8_t cam_count,
                 const CapConfigLive& live);
// Reads the live values of the running device.
CapConfigLive capcfg_live_read();
// Fills cfg from bbx_cfg_info, bbx_cfg_info_last, devicestatus and the live values, then
// brings devicestatus' presence bytes (and its count, when it changed) in line with the
// camera bit set. The hub always passes capConfig.
void MakeCapConfig(CapConfig* cfg);

// --- Accessors of capConfig (used by the boot-time recorded-file check) ----------------------
// Each takes a camera index 0..3; an index outside that range gives 0.
int GetCapVideoHeight(int cam);
int GetCapNormalFps(int cam);
int GetCapParkingFps(int cam);
int GetCapNormalGop(int cam, int mode);
int GetCapParkingGop(int cam, int mode);

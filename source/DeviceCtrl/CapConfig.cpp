// Recording configuration rules and the accessors of capConfig.
#include "DeviceCtrl/CapConfig.h"

#include <cstring>

#include "DeviceCtrl/hub_flags.h"
#include "Gps/gps.h"
#include "Power/BatteryLine.h"
#include "Power/PowerManager.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"

CapConfig capConfig;

// --- Rules -----------------------------------------------------------------------------------
static int capcfg_full_fps(int fps27_mode, int hdr) {
  // HDR overrides the 27-fps mode, so 27 needs mode 1 and HDR off.
  return (fps27_mode == 1 && hdr != 1) ? 27 : 30;
}

int capcfg_normal_fps(int driving_fps, int fps27_mode, int hdr) {
  // A setting of 1 means time-lapse and keeps the full rate here; capcfg_normal_timelapse supplies
  // its interval.
  return driving_fps >= 2 ? 15 : capcfg_full_fps(fps27_mode, hdr);
}

int capcfg_parking_fps(int parking_mode, int fps27_mode, int hdr) {
  // Only mode 2 lowers the rate, unlike the driving rule's 2 or more: parking mode 3 still records
  // at 27 or 30.
  return parking_mode == 2 ? 15 : capcfg_full_fps(fps27_mode, hdr);
}

// The 15-fps modes record at the next lower pair of rates.
static CapBitrates capcfg_bitrate(int video_bitrate, bool low_rate) {
  // Just the value 1 selects the high pair; any other setting counts as normal. High quality at
  // the low rate gives 12 and 8 Mbit/s, the same pair as normal quality at the full rate.
  const bool high = video_bitrate == 1;
  if (!low_rate) return high ? CapBitrates{16000000, 12000000} : CapBitrates{12000000, 8000000};
  return high ? CapBitrates{12000000, 8000000} : CapBitrates{8000000, 4000000};
}

CapBitrates capcfg_normal_bitrate(int video_bitrate, int driving_fps) {
  return capcfg_bitrate(video_bitrate, driving_fps >= 2);
}

CapBitrates capcfg_parking_bitrate(int video_bitrate, int parking_mode) {
  return capcfg_bitrate(video_bitrate, parking_mode == 2);
}

int32_t capcfg_normal_timelapse(int driving_fps, int fps27_mode) {
  if (driving_fps != 1) return 0;
  // Five frame periods in whole microseconds: 5 * 1000000 / 27 = 185185 and 5 * 1000000 / 30 =
  // 166666. HDR is not looked at, so the interval follows the mode even when the frame rate stays
  // at 30.
  return fps27_mode == 1 ? 185185 : 166666;
}

int32_t capcfg_parking_timelapse(int parking_mode, int fps27_mode) {
  if (parking_mode != 1) return 0;
  // Fifteen frame periods: 15 * 1000000 / 27 = 555555 and 15 * 1000000 / 30 = 500000.
  return fps27_mode == 1 ? 555555 : 500000;
}

// The interval only tells whether time-lapse is on; its length does not matter. Mode 1 divides
// whole numbers: 30 gives 10, 27 gives 9 and 15 gives 5.
int capcfg_gop(int fps, int32_t timelapse_us, int mode) {
  if (timelapse_us == 0) return fps;
  if (mode == 1) return fps / 3;
  if (mode == 0) return 2;
  return fps;
}

// src_len must not be negative, as it is converted to an unsigned size.
void capcfg_set_osd_text(CapConfig* cfg, const char* src, int src_len) {
  std::memset(cfg->osd_text, 0, sizeof cfg->osd_text);
  // The length search stops at src_len, so an unterminated field is not read past its end. The
  // copy leaves at least the last byte at the zero just written, which terminates the text: 40
  // characters become 31.
  const size_t n = strnlen(src, static_cast<size_t>(src_len));
  std::memcpy(cfg->osd_text, src, n < sizeof cfg->osd_text - 1 ? n : sizeof cfg->osd_text - 1);
}

// --- Accessors -------------------------------------------------------------------------------
// The recorded-file check passes 0..3; anything else would read past the per-camera arrays.
static bool capcfg_cam_ok(int cam) { return cam >= 0 && cam < CAPCFG_CAMERAS; }

int GetCapVideoHeight(int cam) { return capcfg_cam_ok(cam) ? capConfig.video_height[cam] : 0; }

int GetCapNormalFps(int cam) { return capcfg_cam_ok(cam) ? capConfig.normal_fps[cam] : 0; }

int GetCapParkingFps(int cam) { return capcfg_cam_ok(cam) ? capConfig.parking_fps[cam] : 0; }

int GetCapNormalGop(int cam, int mode) {
  if (!capcfg_cam_ok(cam)) return 0;
  // The normal frame rate goes with the normal interval; parking has its own pair, so one can be
  // in time-lapse while the other is not.
  return capcfg_gop(capConfig.normal_fps[cam], capConfig.normal_timelapse_us, mode);
}

int GetCapParkingGop(int cam, int mode) {
  if (!capcfg_cam_ok(cam)) return 0;
  return capcfg_gop(capConfig.parking_fps[cam], capConfig.parking_timelapse_us, mode);
}

// --- The fill --------------------------------------------------------------------------------
void capcfg_fill(CapConfig* cfg, const BBX_CONFIG_INFO& committed, const BBX_CONFIG_INFO& working,
                 uint8_t cam_bits, const uint8_t (&cam_present)[CAPCFG_CAMERAS], uint8_t cam_count,
                 const CapConfigLive& live) {
  // Must come first: the model name is copied without its terminator and relies on the zeros
  // around it.
  std::memset(cfg, 0, sizeof *cfg);
  std::memcpy(cfg->model, working.mModelName,
              strnlen(working.mModelName, sizeof working.mModelName));
  cfg->version_major = working.mVersionMajor;
  cfg->version_minor = working.mVersionMinor;
  cfg->version_patch = working.mVersionPatch;
  cfg->cam_bits = cam_bits;
  cfg->cam_count = cam_count;
  for (int i = 0; i < CAPCFG_CAMERAS; ++i) {
    cfg->cam[i].value_a = working.mCamValueA[i];
    cfg->cam[i].value_b = working.mCamValueB[i];
    cfg->cam[i].mode = working.mCamMode[i];
    cfg->cam_present[i] = cam_present[i];
    // Camera 0 records 1440 lines, the others 1080, whether or not the camera is present.
    cfg->video_height[i] = i == 0 ? 1440 : 1080;
    cfg->motion_sense[i] = working.mParkingMotionSense[i];
  }

  const int fps27 = committed.mFps27Mode;
  // The rules return 15, 27 or 30, so the narrowing to a byte loses nothing.
  const uint8_t normal_fps = capcfg_normal_fps(committed.mDrivingFps, fps27, committed.mHdr);
  const uint8_t parking_fps = capcfg_parking_fps(committed.mParkingMode, fps27, committed.mHdr);
  const CapBitrates nb = capcfg_normal_bitrate(committed.mVideoBitrate, committed.mDrivingFps);
  const CapBitrates pb = capcfg_parking_bitrate(committed.mVideoBitrate, committed.mParkingMode);
  for (int i = 0; i < CAPCFG_CAMERAS; ++i) {
    cfg->normal_fps[i] = normal_fps;
    cfg->parking_fps[i] = parking_fps;
  }
  cfg->normal_bitrate0 = nb.cam0;
  cfg->parking_bitrate0 = pb.cam0;
  // These arrays start at camera 1: index 0 is camera 1 and index 2 is camera 3. Camera 0 has its
  // own field above.
  for (int i = 0; i < 3; ++i) {
    cfg->normal_bitrate[i] = nb.others;
    cfg->parking_bitrate[i] = pb.others;
  }
  cfg->normal_timelapse_us = capcfg_normal_timelapse(committed.mDrivingFps, fps27);
  cfg->parking_timelapse_us = capcfg_parking_timelapse(committed.mParkingMode, fps27);

  cfg->hdr = working.mHdr;
  cfg->night_bright2 = working.mNightBright[2];
  cfg->night_bright3 = working.mNightBright[3];
  // The speed is split into two bytes, high one first: 300 gives 1 and 44, as 1 * 256 + 44 = 300.
  cfg->gps_speed_hi = static_cast<uint8_t>(live.gps_speed >> 8);
  cfg->gps_speed_lo = static_cast<uint8_t>(live.gps_speed);
  // The reading is in units of 10 mV, so 1234 becomes 12 volts and 34 hundredths.
  cfg->supply_volts = static_cast<uint8_t>(live.gpadc / 100);
  cfg->supply_centivolts = static_cast<uint8_t>(live.gpadc % 100);
  cfg->audio_rec = working.Environment_cfg.m_MicMute;
  cfg->gps_status = static_cast<uint8_t>(live.gps_status);
  cfg->over_temp = live.over_temp ? 1 : 0;
  cfg->hdr2 = working.mHdr;
  // 0xFF marks a charge that is not being refreshed; it lies outside the percent range, so it
  // cannot be taken for an empty battery's 0.
  cfg->aux_level = live.aux_refreshing ? static_cast<uint8_t>(live.aux_charge) : 0xFF;
  cfg->osd_speed = working.mOsdSpeed;
  cfg->speed_unit = working.mSpeedUnit;
  cfg->osd_format = working.mOsdFormat;
  capcfg_set_osd_text(cfg, working.mOsdCustom, sizeof working.mOsdCustom);
  cfg->adas[0] = working.mAdasSpeaker;
  cfg->adas[1] = working.mSpeedCamAlert;
  cfg->adas[2] = working.mFvmaSel;
  cfg->adas[3] = working.m_LDWS_sel;
  cfg->adas[4] = working.m_Select_Adas;
  // The camera option switch forces this to 0 whatever the setting says; the same switch makes
  // CamBright do nothing.
  cfg->adas_option37 = working.mCamOptionOff == 1 ? 0 : working.mAdasOption37;
  cfg->adas_option38 = working.mAdasOption38;
  cfg->ldws_x = working.mLdwsLineX;
  cfg->ldws_y = working.mLdwsLineY;
  cfg->record_mode = working.mRecordMode;
  cfg->cam_option56 = working.mCamOption56;
  cfg->rec_value455 = working.mRecValue455;
  cfg->rec_value463 = working.mRecValue463;
  cfg->rec_value467 = working.mRecValue467;
  cfg->rec_mode459 = working.mRecMode459;
  cfg->rear_direction = working.mRearDirection;
  cfg->cam_option62 = working.mCamOption62;
  // The offset is in seconds: hour 9 without summer time and with minute code 1 gives 9 * 3600 +
  // 1800 = 34200.
  cfg->tz_offset_s = cfg_tz_offset(working.Environment_cfg.mGmtHour,
                                   working.Environment_cfg.mSummerTime,
                                   committed.Environment_cfg.mGmtMinute);
}

CapConfigLive capcfg_live_read() {
  CapConfigLive live{};
  live.gps_speed = gGpsData.speed;
  live.gps_status = gGpsData.status;
  live.gpadc = gGPADC;
  // One call fetches the record, so the refresh mark and the charge come from the same copy.
  const BatteryRecord aux = GetAuxGuiInfo();
  live.aux_refreshing = aux.refreshing;
  live.aux_charge = aux.charge;
  live.over_temp = gOverTempFlag;
  return live;
}

void MakeCapConfig(CapConfig* cfg) {
  // The bits are read once, so the mask, the presence bytes and the count in the record all
  // describe the same camera set.
  const uint8_t bits = devicestatus.mCameraBits;
  uint8_t present[CAPCFG_CAMERAS];
  uint8_t count = 0;
  for (int i = 0; i < CAPCFG_CAMERAS; ++i) {
    // Bit i stands for camera i: bits 3 give presence 1, 1, 0, 0 and a count of 2.
    present[i] = (bits >> i) & 1;
    count += present[i];
  }
  // The order of the two settings records matters: bbx_cfg_info is passed as the committed one and
  // bbx_cfg_info_last as the working one. Both have the same type, so the compiler would not
  // notice a swap.
  capcfg_fill(cfg, bbx_cfg_info, bbx_cfg_info_last, bits, present, count, capcfg_live_read());
  for (int i = 0; i < CAPCFG_CAMERAS; ++i) devicestatus.mCamPresent[i] = present[i];
  if (devicestatus.mCamCount != count) devicestatus.mCamCount = count;
}

// Recording configuration rules and the accessors of capConfig.
#include "DeviceCtrl/CapConfig.h"

#include <cstring>

CapConfig capConfig;

// --- Rules -----------------------------------------------------------------------------------
static int capcfg_full_fps(int fps27_mode, int hdr) {
  return (fps27_mode == 1 && hdr != 1) ? 27 : 30;
}

int capcfg_normal_fps(int driving_fps, int fps27_mode, int hdr) {
  return driving_fps >= 2 ? 15 : capcfg_full_fps(fps27_mode, hdr);
}

int capcfg_parking_fps(int parking_mode, int fps27_mode, int hdr) {
  return parking_mode == 2 ? 15 : capcfg_full_fps(fps27_mode, hdr);
}

// The 15-fps modes record at the next lower pair of rates.
static CapBitrates capcfg_bitrate(int video_bitrate, bool low_rate) {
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
  return fps27_mode == 1 ? 185185 : 166666;
}

int32_t capcfg_parking_timelapse(int parking_mode, int fps27_mode) {
  if (parking_mode != 1) return 0;
  return fps27_mode == 1 ? 555555 : 500000;
}

int capcfg_gmt_minutes(int minute_code) {
  switch (minute_code) {
    case 1: return 30;
    case -1: return -30;
    case 2: return 45;
    case -2: return -45;
    default: return 0;
  }
}

int32_t capcfg_tz_offset(int gmt_hour, int summer_time, int minute_code) {
  return (gmt_hour + summer_time) * 3600 + capcfg_gmt_minutes(minute_code) * 60;
}

int capcfg_gop(int fps, int32_t timelapse_us, int mode) {
  if (timelapse_us == 0) return fps;
  if (mode == 1) return fps / 3;
  if (mode == 0) return 2;
  return fps;
}

void capcfg_set_osd_text(CapConfig* cfg, const char* src, int src_len) {
  std::memset(cfg->osd_text, 0, sizeof cfg->osd_text);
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
  return capcfg_gop(capConfig.normal_fps[cam], capConfig.normal_timelapse_us, mode);
}

int GetCapParkingGop(int cam, int mode) {
  if (!capcfg_cam_ok(cam)) return 0;
  return capcfg_gop(capConfig.parking_fps[cam], capConfig.parking_timelapse_us, mode);
}

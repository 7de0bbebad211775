/*
 * Checks the recording rules, the time-zone offset, the overlay text copy and the accessors
 * without any device. The rules are pure, so tables of settings and expected results drive them
 * directly. The accessors read the global capConfig, so their test fills that record by hand and
 * changes it step by step. The complete fill from the settings records is not exercised here.
 */
#include "DeviceCtrl/CapConfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Setting/BbxConfig.h"

namespace {

// The first four numbers are the settings, the other four the expected frame rates and time-lapse
// intervals in microseconds.
struct FpsCase {
  int driving_fps, parking_mode, fps27, hdr;
  int normal_fps, parking_fps;
  int32_t normal_tl, parking_tl;
};

TEST(CapConfigRules, FrameRatesAndTimeLapse) {
  const FpsCase cases[] = {
      {0, 0, 0, 0, 30, 30, 0, 0},
      {0, 0, 1, 0, 27, 27, 0, 0},
      {0, 0, 1, 1, 30, 30, 0, 0},          // HDR keeps 30 fps
      {1, 0, 1, 0, 27, 27, 185185, 0},     // time-lapse in 27-fps mode
      {1, 1, 0, 0, 30, 30, 166666, 500000},
      {1, 1, 1, 1, 30, 30, 185185, 555555},  // the interval follows the mode, not HDR
      {2, 2, 1, 0, 15, 15, 0, 0},          // 15 fps wins over 27-fps mode
      {3, 3, 0, 0, 15, 30, 0, 0},          // doze parking records at the full rate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "driving " << c.driving_fps << " parking "
                                    << c.parking_mode << " fps27 " << c.fps27 << " hdr " << c.hdr);
    EXPECT_EQ(capcfg_normal_fps(c.driving_fps, c.fps27, c.hdr), c.normal_fps);
    EXPECT_EQ(capcfg_parking_fps(c.parking_mode, c.fps27, c.hdr), c.parking_fps);
    EXPECT_EQ(capcfg_normal_timelapse(c.driving_fps, c.fps27), c.normal_tl);
    EXPECT_EQ(capcfg_parking_timelapse(c.parking_mode, c.fps27), c.parking_tl);
  }
}

TEST(CapConfigRules, Bitrates) {
  struct Case {
    // One mode value is passed both as the driving frame rate setting and as the parking mode,
    // which shows where the two rules part: 3 lowers the driving bitrates but not the parking
    // ones.
    int video_bitrate, mode;
    int32_t drive0, drive_other, park0, park_other;
  };
  const Case cases[] = {
      {1, 0, 16000000, 12000000, 16000000, 12000000},
      {1, 1, 16000000, 12000000, 16000000, 12000000},
      {1, 2, 12000000, 8000000, 12000000, 8000000},
      {0, 0, 12000000, 8000000, 12000000, 8000000},
      {0, 2, 8000000, 4000000, 8000000, 4000000},
      {0, 3, 8000000, 4000000, 12000000, 8000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "bitrate " << c.video_bitrate << " mode " << c.mode);
    CapBitrates d = capcfg_normal_bitrate(c.video_bitrate, c.mode);
    CapBitrates p = capcfg_parking_bitrate(c.video_bitrate, c.mode);
    EXPECT_EQ(d.cam0, c.drive0);
    EXPECT_EQ(d.others, c.drive_other);
    EXPECT_EQ(p.cam0, c.park0);
    EXPECT_EQ(p.others, c.park_other);
  }
}

TEST(CapConfigRules, TimeZoneOffset) {
  // The hour and summer time add up to -2, and minute code -1 takes off another half hour: -7200 -
  // 1800 = -9000.
  EXPECT_EQ(cfg_tz_offset(-3, 1, -1), -9000);
  EXPECT_EQ(cfg_tz_offset(9, 0, 1), 9 * 3600 + 1800);
  // Minute code 2 stands for 45 minutes, 2700 seconds.
  EXPECT_EQ(cfg_tz_offset(5, 0, 2), 5 * 3600 + 2700);
  EXPECT_EQ(cfg_tz_offset(-9, 0, -2), -9 * 3600 - 2700);
  EXPECT_EQ(cfg_tz_offset(1, 1, 7), 7200);  // unknown minute code counts as 0
}

TEST(CapConfigRules, OverlayTextIsCutTo31Characters) {
  CapConfig cfg;
  // The filler makes sure that the terminator and the zeros come from the function and not from a
  // fresh record.
  std::memset(&cfg, 0xAA, sizeof cfg);
  const std::string forty(40, 'x');
  // 41 counts the terminator too, so the cut comes from the overlay field's size and not from the
  // source length.
  capcfg_set_osd_text(&cfg, forty.c_str(), 41);
  EXPECT_EQ(std::string(cfg.osd_text), std::string(31, 'x'));
  EXPECT_EQ(cfg.osd_text[31], '\0');

  // A full, unterminated 32-byte settings field is cut the same way, never read past.
  char field[32];
  std::memset(field, 'y', sizeof field);
  capcfg_set_osd_text(&cfg, field, sizeof field);
  EXPECT_EQ(std::string(cfg.osd_text), std::string(31, 'y'));

  capcfg_set_osd_text(&cfg, "Fleet 7", 32);
  EXPECT_STREQ(cfg.osd_text, "Fleet 7");
  // The record still held 31 characters from the copy before, so this shows that a shorter text
  // leaves no rest of the longer one. Index 7 is the terminator, already covered by the string
  // comparison.
  for (size_t i = 8; i < sizeof cfg.osd_text; ++i) EXPECT_EQ(cfg.osd_text[i], 0) << i;
}

TEST(CapConfigAccessors, ReadTheLastFilledRecordAndGop) {
  // capConfig is global, so it is cleared to start with time-lapse off.
  std::memset(&capConfig, 0, sizeof capConfig);
  capConfig.video_height[0] = 1440;
  capConfig.video_height[3] = 1080;
  for (int i = 0; i < 4; ++i) {
    capConfig.normal_fps[i] = 30;
    capConfig.parking_fps[i] = 15;
  }
  EXPECT_EQ(GetCapVideoHeight(0), 1440);
  EXPECT_EQ(GetCapVideoHeight(3), 1080);
  EXPECT_EQ(GetCapNormalFps(2), 30);
  EXPECT_EQ(GetCapParkingFps(1), 15);

  // Without time-lapse the GOP is the frame rate whatever the mode.
  EXPECT_EQ(GetCapNormalGop(0, 0), 30);
  EXPECT_EQ(GetCapNormalGop(0, 1), 30);
  capConfig.normal_timelapse_us = 166666;
  // With an interval set the mode matters: 30 / 3 = 10.
  EXPECT_EQ(GetCapNormalGop(0, 1), 10);
  EXPECT_EQ(GetCapNormalGop(0, 0), 2);
  EXPECT_EQ(GetCapNormalGop(0, 5), 30);
  // Only the normal interval is set so far, so parking still gives its full frame rate.
  EXPECT_EQ(GetCapParkingGop(0, 0), 15);  // parking has its own interval
  capConfig.parking_timelapse_us = 500000;
  // 15 / 3 = 5, now that the parking interval is set as well.
  EXPECT_EQ(GetCapParkingGop(1, 1), 5);

  // An index outside 0..3 reads nothing.
  EXPECT_EQ(GetCapVideoHeight(4), 0);
  EXPECT_EQ(GetCapNormalFps(-1), 0);
  EXPECT_EQ(GetCapParkingGop(7, 1), 0);
}

}  // namespace

// CapConfig: the 248-byte recording configuration that travels inside every CAPTURE_MSG to
// CaptureService. Byte-packed, little-endian, laid out exactly as the recorder reads it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// Multi-byte fields go out as they lie in memory, with no byte swapping, so a big-endian build
// would send them reversed.
static_assert(std::endian::native == std::endian::little,
              "CapConfig is stored in host order; the device and this build are little-endian");

// Sizes the per-camera arrays, though not the bitrate arrays, which are fixed at 3. Another value
// moves the fields behind cam, and the offset checks below stop the build.
constexpr int CAPCFG_CAMERAS = 4;
constexpr int CAPCFG_MODEL_LEN = 16;
constexpr int CAPCFG_OSD_LEN = 32;  // 31 characters and a terminator

#pragma pack(push, 1)
// Entry i of CapConfig::cam starts at 32 + 12 * i: camera 3 lies at 68 and ends at 80, where
// cam_present begins.
struct CapCamValues {     // 12 bytes per camera
  int32_t value_a;        // mCamValueA[i]
  int32_t value_b;        // mCamValueB[i]
  int32_t mode;           // mCamMode[i]
};

// Packing gives the struct an alignment of 1, so it can sit at any byte address inside a message;
// copy multi-byte members out rather than taking int32_t pointers to them. There are no default
// values: a local CapConfig declared without an initialiser holds indeterminate bytes, the zero
// fields included.
struct CapConfig {                                 // 248 bytes
  // A 16-character name fills the array without a terminator, so read it with a length limit, not
  // as a C string.
  char model[CAPCFG_MODEL_LEN];                    // 0: model name, no terminator needed
  int32_t version_major;                           // 16
  int32_t version_minor;                           // 20
  int32_t version_patch;                           // 24
  // Holds two bytes so that cam_bits stays at 30 and cam at 32; like the other zero fields, it
  // cannot be removed without shifting what follows.
  uint8_t zero28[2];                               // 28
  // Front and rear together give 1 + 2 = 3.
  uint8_t cam_bits;                                // 30: bit 0 front, bit 1 rear, bits 2..3
  uint8_t cam_count;                               // 31
  CapCamValues cam[CAPCFG_CAMERAS];                // 32
  uint8_t cam_present[CAPCFG_CAMERAS];             // 80
  uint16_t video_height[CAPCFG_CAMERAS];           // 84: lines
  uint8_t normal_fps[CAPCFG_CAMERAS];              // 92: driving frame rate
  uint8_t parking_fps[CAPCFG_CAMERAS];             // 96
  int32_t normal_bitrate0;                         // 100: bit/s, camera 0
  // Camera 0 has its own field, so camera i from 1 on is at index i - 1: camera 2 is
  // normal_bitrate[1], at offset 108. The parking bitrates follow the same pattern.
  int32_t normal_bitrate[3];                       // 104: cameras 1..3
  int32_t parking_bitrate0;                        // 116
  int32_t parking_bitrate[3];                      // 120
  uint8_t motion_sense[CAPCFG_CAMERAS];            // 132
  uint8_t zero136[4];                              // 136
  // An interval in microseconds, not a rate: one frame per second is 1000000.
  int32_t normal_timelapse_us;                     // 140: frame interval, 0 off
  int32_t parking_timelapse_us;                    // 144
  uint8_t hdr;                                     // 148
  uint8_t night_bright2;                           // 149
  uint8_t night_bright3;                           // 150
  uint8_t zero151;                                 // 151
  // The high byte comes first here, unlike the little-endian fields around it: a value of 300 is
  // stored as 1, then 44.
  uint8_t gps_speed_hi;                            // 152: bits 8..15
  uint8_t gps_speed_lo;                            // 153: bits 0..7
  // The voltage is split over two bytes: 12.34 V is 12 here and 34 in supply_centivolts.
  uint8_t supply_volts;                            // 154: whole volts
  uint8_t supply_centivolts;                       // 155: hundredths
  uint8_t audio_rec;                               // 156
  uint8_t gps_status;                              // 157: 0 no receiver, 1 no fix, 2 fix
  uint8_t over_temp;                               // 158
  uint8_t hdr2;                                    // 159
  uint8_t aux_level;                               // 160: 0xFF when unknown
  uint8_t osd_speed;                               // 161
  uint8_t speed_unit;                              // 162
  uint8_t osd_format;                              // 163
  char osd_text[CAPCFG_OSD_LEN];                   // 164: always terminated
  // Entry i carries settings byte 32 + i; bytes 37 and 38 continue in the two fields after it.
  uint8_t adas[5];                                 // 196: settings bytes 32..36
  uint8_t adas_option37;                           // 201
  uint8_t adas_option38;                           // 202
  // Fills the byte before ldws_x, keeping the 32-bit fields on multiples of 4.
  uint8_t zero203;                                 // 203
  int32_t ldws_x;                                  // 204
  int32_t ldws_y;                                  // 208
  uint8_t record_mode;                             // 212
  uint8_t param213;                                // 213: command parameters
  uint8_t param214;                                // 214
  uint8_t cam_option56;                            // 215
  uint8_t param216;                                // 216
  uint8_t zero217[3];                              // 217
  int32_t rec_value455;                            // 220
  int32_t rec_value463;                            // 224
  int32_t rec_value467;                            // 228
  int32_t rec_mode459;                             // 232
  int32_t param236;                                // 236
  uint8_t rear_direction;                          // 240
  uint8_t cam_option62;                            // 241
  uint8_t zero242[2];                              // 242
  // Signed, so zones west of UTC are negative: UTC+5:30 is 19800, UTC-3 is -10800. Its four bytes
  // end the struct at 248.
  int32_t tz_offset_s;                             // 244: seconds east of UTC
};
#pragma pack(pop)

static_assert(sizeof(CapCamValues) == 12);
// The size alone would not notice two fields of equal size changing places, hence the offset
// checks as well. Widening aux_level to two bytes, for example, moves osd_speed to 162 and fails
// the build at its own line, before the recorder could read shifted values.
static_assert(sizeof(CapConfig) == 248);
static_assert(offsetof(CapConfig, version_major) == 16);
static_assert(offsetof(CapConfig, version_patch) == 24);
static_assert(offsetof(CapConfig, cam_bits) == 30);
static_assert(offsetof(CapConfig, cam_count) == 31);
static_assert(offsetof(CapConfig, cam) == 32);
static_assert(offsetof(CapConfig, cam_present) == 80);
static_assert(offsetof(CapConfig, video_height) == 84);
static_assert(offsetof(CapConfig, normal_fps) == 92);
static_assert(offsetof(CapConfig, parking_fps) == 96);
static_assert(offsetof(CapConfig, normal_bitrate0) == 100);
static_assert(offsetof(CapConfig, normal_bitrate) == 104);
static_assert(offsetof(CapConfig, parking_bitrate0) == 116);
static_assert(offsetof(CapConfig, parking_bitrate) == 120);
static_assert(offsetof(CapConfig, motion_sense) == 132);
static_assert(offsetof(CapConfig, normal_timelapse_us) == 140);
static_assert(offsetof(CapConfig, parking_timelapse_us) == 144);
static_assert(offsetof(CapConfig, hdr) == 148);
static_assert(offsetof(CapConfig, night_bright2) == 149);
static_assert(offsetof(CapConfig, night_bright3) == 150);
static_assert(offsetof(CapConfig, gps_speed_hi) == 152);
static_assert(offsetof(CapConfig, supply_volts) == 154);
static_assert(offsetof(CapConfig, audio_rec) == 156);
static_assert(offsetof(CapConfig, gps_status) == 157);
static_assert(offsetof(CapConfig, over_temp) == 158);
static_assert(offsetof(CapConfig, hdr2) == 159);
static_assert(offsetof(CapConfig, aux_level) == 160);
static_assert(offsetof(CapConfig, osd_speed) == 161);
static_assert(offsetof(CapConfig, speed_unit) == 162);
static_assert(offsetof(CapConfig, osd_format) == 163);
static_assert(offsetof(CapConfig, osd_text) == 164);
static_assert(offsetof(CapConfig, adas) == 196);
static_assert(offsetof(CapConfig, adas_option37) == 201);
static_assert(offsetof(CapConfig, adas_option38) == 202);
static_assert(offsetof(CapConfig, ldws_x) == 204);
static_assert(offsetof(CapConfig, ldws_y) == 208);
static_assert(offsetof(CapConfig, record_mode) == 212);
static_assert(offsetof(CapConfig, param213) == 213);
static_assert(offsetof(CapConfig, param214) == 214);
static_assert(offsetof(CapConfig, cam_option56) == 215);
static_assert(offsetof(CapConfig, param216) == 216);
static_assert(offsetof(CapConfig, rec_value455) == 220);
static_assert(offsetof(CapConfig, rec_value463) == 224);
static_assert(offsetof(CapConfig, rec_value467) == 228);
static_assert(offsetof(CapConfig, rec_mode459) == 232);
static_assert(offsetof(CapConfig, param236) == 236);
static_assert(offsetof(CapConfig, rear_direction) == 240);
static_assert(offsetof(CapConfig, cam_option62) == 241);
// The last field at 244 plus its 4 bytes gives the 248 checked above, so nothing trails it.
static_assert(offsetof(CapConfig, tz_offset_s) == 244);

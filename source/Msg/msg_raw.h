// Byte layouts of the System V queue messages. Each body is laid out as the 32-bit ARM device
// lays it out (packed, little-endian, fixed-width fields); the message type in front of it is
// the native long of the running machine, which is what msgsnd/msgrcv expect. A message is
// sent with the size of its body (sizeof the usrData member), never sizeof the message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Status/status.h"
#include "Status/status_raw.h"

// Size of the recording configuration CapConfig carried by every CAPTURE_MSG. The record's
// fields belong to the recording-configuration unit; the queue only carries its bytes.
inline constexpr size_t MSG_CAP_CONFIG_SIZE = 248;

// Filled by the web-app server and the cloud unit for their requests, echoed back by
// CaptureService. Bytes not named here carry web and cloud data that is passed on unchanged.
struct __attribute__((packed)) APP_REQUEST_BLOCK {
  uint8_t source;            // 0: 0 internal, 1 web app, 2 cloud
  uint8_t reserved1;         // 1
  int16_t status_value;      // 2: value of web request 180
  char file_name[129];       // 4: recording that follows an AI event (message 153)
  uint8_t voice_flag;        // 133: web request 156
  uint8_t reserved134[2];    // 134
  int32_t request_ref;       // 136: carried by messages 100, 168 and 179
  int32_t rec_value258;      // 140: reported by CaptureService in message 668
  int32_t rec_value262;      // 144
  int32_t rec_value266;      // 148
  uint8_t reserved152[4];    // 152
  int32_t rec_value242;      // 156
  int32_t rec_value246;      // 160
  int32_t request_value;     // 164
  int32_t action;            // 168
};
static_assert(sizeof(APP_REQUEST_BLOCK) == 172);
static_assert(offsetof(APP_REQUEST_BLOCK, status_value) == 2);
static_assert(offsetof(APP_REQUEST_BLOCK, file_name) == 4);
static_assert(offsetof(APP_REQUEST_BLOCK, voice_flag) == 133);
static_assert(offsetof(APP_REQUEST_BLOCK, request_ref) == 136);
static_assert(offsetof(APP_REQUEST_BLOCK, rec_value258) == 140);
static_assert(offsetof(APP_REQUEST_BLOCK, rec_value262) == 144);
static_assert(offsetof(APP_REQUEST_BLOCK, rec_value266) == 148);
static_assert(offsetof(APP_REQUEST_BLOCK, rec_value242) == 156);
static_assert(offsetof(APP_REQUEST_BLOCK, rec_value246) == 160);
static_assert(offsetof(APP_REQUEST_BLOCK, request_value) == 164);
static_assert(offsetof(APP_REQUEST_BLOCK, action) == 168);

// The cloud agent's session data; texts are NUL-terminated.
struct __attribute__((packed)) KVS_SESSION_BLOCK {
  char session[64];   // 0
  char path[256];     // 64: a JSON request or event file
  int32_t length;     // 320
  int32_t option;     // 324
};
static_assert(sizeof(KVS_SESSION_BLOCK) == 328);
static_assert(offsetof(KVS_SESSION_BLOCK, path) == 64);
static_assert(offsetof(KVS_SESSION_BLOCK, length) == 320);
static_assert(offsetof(KVS_SESSION_BLOCK, option) == 324);

// --- queues 1000 and 1001 ---------------------------------------------------------------------
struct __attribute__((packed)) BBX_MSG_DATA {
  int32_t msg_id;
  int32_t param1;
  int32_t param2;
  int32_t param3;
  int32_t param4;
  int32_t param5;
  APP_REQUEST_BLOCK app;     // 24
  KVS_SESSION_BLOCK kvs;     // 196
};
static_assert(sizeof(BBX_MSG_DATA) == 524);
static_assert(offsetof(BBX_MSG_DATA, param1) == 4);
static_assert(offsetof(BBX_MSG_DATA, param5) == 20);
static_assert(offsetof(BBX_MSG_DATA, app) == 24);
static_assert(offsetof(BBX_MSG_DATA, kvs) == 196);

struct BBX_MSG {
  long mtype;
  BBX_MSG_DATA usrData;
};

// --- queue 1002 -------------------------------------------------------------------------------
struct __attribute__((packed)) AUDIO_MSG_DATA {
  int32_t msg_id;          // prompt identifier 1600..1823
  uint8_t unused[8];       // zero
};
static_assert(sizeof(AUDIO_MSG_DATA) == 12);

struct AUDIO_MSG {
  long mtype;
  AUDIO_MSG_DATA usrData;
};

// --- queue 1003 -------------------------------------------------------------------------------
struct __attribute__((packed)) CAPTURE_MSG_DATA {
  int32_t msg_id;                            // command
  uint8_t capConfig[MSG_CAP_CONFIG_SIZE];    // 4: copy of a CapConfig
  APP_REQUEST_BLOCK app;                     // 252: zero unless a request is forwarded
};
static_assert(sizeof(CAPTURE_MSG_DATA) == 424);
static_assert(offsetof(CAPTURE_MSG_DATA, capConfig) == 4);
static_assert(offsetof(CAPTURE_MSG_DATA, app) == 252);

struct CAPTURE_MSG {
  long mtype;
  CAPTURE_MSG_DATA usrData;
};

// --- queue 1004 -------------------------------------------------------------------------------
// Sensor sample of CLOUD_MSG id 1 (272 bytes); bytes not named are zero.
struct __attribute__((packed)) CLOUD_SENSOR_SAMPLE {
  uint8_t reserved0[32];
  int32_t gps_time[6];       // 32: hour, minute, second, year, month, day
  char gps_status;           // 56: 'A' valid or 'V'
  uint8_t snr_mean;          // 57
  uint8_t snr_max;           // 58
  uint8_t fix_mode;          // 59: 1, 2, 3
  uint8_t reserved60[4];     // 60
  double latitude;           // 64: degrees
  double longitude;          // 72: degrees
  float speed;               // 80: km/h
  float course;              // 84: degrees
  uint8_t reserved88[20];    // 88
  float accel[3];            // 108: x, y, z in g
  int32_t local_time[6];     // 120: hour, minute, second, year, month (1..12), day
  char rmc[128];             // 144: the last $GPRMC sentence
};
static_assert(sizeof(CLOUD_SENSOR_SAMPLE) == 272);
static_assert(offsetof(CLOUD_SENSOR_SAMPLE, gps_time) == 32);
static_assert(offsetof(CLOUD_SENSOR_SAMPLE, gps_status) == 56);
static_assert(offsetof(CLOUD_SENSOR_SAMPLE, fix_mode) == 59);
static_assert(offsetof(CLOUD_SENSOR_SAMPLE, latitude) == 64);
static_assert(offsetof(CLOUD_SENSOR_SAMPLE, longitude) == 72);
static_assert(offsetof(CLOUD_SENSOR_SAMPLE, speed) == 80);
static_assert(offsetof(CLOUD_SENSOR_SAMPLE, course) == 84);
static_assert(offsetof(CLOUD_SENSOR_SAMPLE, accel) == 108);
static_assert(offsetof(CLOUD_SENSOR_SAMPLE, local_time) == 120);
static_assert(offsetof(CLOUD_SENSOR_SAMPLE, rmc) == 144);

struct __attribute__((packed)) CLOUD_MSG_DATA {
  int32_t msg_id;
  CLOUD_SENSOR_SAMPLE sample;  // 4
  OSD_INFO osd;                // 276: copy of g_osdInfo
  KVS_SESSION_BLOCK kvs;       // 428
};
static_assert(sizeof(CLOUD_MSG_DATA) == 756);
static_assert(offsetof(CLOUD_MSG_DATA, sample) == 4);
static_assert(offsetof(CLOUD_MSG_DATA, osd) == 276);
static_assert(offsetof(CLOUD_MSG_DATA, kvs) == 428);

struct CLOUD_MSG {
  long mtype;
  CLOUD_MSG_DATA usrData;
};

// --- queue 1006 -------------------------------------------------------------------------------
struct __attribute__((packed)) PM_MSG_DATA {
  int32_t msg_id;
  int32_t value;
};
static_assert(sizeof(PM_MSG_DATA) == 8);

struct PM_MSG {
  long mtype;
  PM_MSG_DATA usrData;
};

// --- queue 1007 -------------------------------------------------------------------------------
// The layout of web_bbx_status; replies of the hub carry only code and result.
struct __attribute__((packed)) WEB_STATUS_MSG_DATA {
  int32_t code;              // 0: the answered request
  uint8_t record_state;      // 4
  uint8_t gps_state;         // 5
  uint8_t core_temp;         // 6
  uint8_t marker7;           // 7: 99 in a full status
  uint8_t cam_present[3];    // 8
  uint8_t parking;           // 11
  int16_t gsensor[3];        // 12
  uint8_t reserved18[2];     // 18
  int32_t battery_volt;      // 20: volts x 100
  int32_t result;            // 24: 200 success, 400 failure
  uint8_t reserved28[16];    // 28
  int32_t aux_battery;       // 44: 0 none, 1 level above 19, 2 otherwise
  int32_t aux_level;         // 48
};
static_assert(sizeof(WEB_STATUS_MSG_DATA) == 52);
static_assert(offsetof(WEB_STATUS_MSG_DATA, record_state) == offsetof(WEB_BBX_STATUS, mRecordState));
static_assert(offsetof(WEB_STATUS_MSG_DATA, core_temp) == offsetof(WEB_BBX_STATUS, mCoreTemp));
static_assert(offsetof(WEB_STATUS_MSG_DATA, gsensor) == offsetof(WEB_BBX_STATUS, mGsensor));
static_assert(offsetof(WEB_STATUS_MSG_DATA, battery_volt) == offsetof(WEB_BBX_STATUS, mBatteryVolt));
static_assert(offsetof(WEB_STATUS_MSG_DATA, result) == offsetof(WEB_BBX_STATUS, result));
static_assert(sizeof(WEB_STATUS_MSG_DATA) == sizeof(WEB_BBX_STATUS));
static_assert(offsetof(WEB_STATUS_MSG_DATA, aux_battery) == 44);
static_assert(offsetof(WEB_STATUS_MSG_DATA, aux_level) == 48);

struct WEB_STATUS_MSG {
  long mtype;
  WEB_STATUS_MSG_DATA usrData;
};

// --- queue 1008 -------------------------------------------------------------------------------
inline constexpr size_t TMSG_WORD_SIZE = 10;  // at most 9 characters and a NUL

struct __attribute__((packed)) TMSG_DATA {
  int32_t unused;
  char word[5][TMSG_WORD_SIZE];  // 4, 14, 24, 34, 44
  uint8_t pad[2];                // 54
};
static_assert(sizeof(TMSG_DATA) == 56);
static_assert(offsetof(TMSG_DATA, word) == 4);

struct TMSG {
  long mtype;
  TMSG_DATA usrData;
};

// The message type must sit directly before the body with nothing in between.
static_assert(offsetof(BBX_MSG, usrData) == sizeof(long));
static_assert(offsetof(CLOUD_MSG, usrData) == sizeof(long));

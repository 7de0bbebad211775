// Shared status records of dashctl: the device state every manager reads (devicestatus), the
// status the web-app server and the cloud agent get on request (web_bbx_status) and the
// overlay record sent to the cloud agent (g_osdInfo). They live for the whole process and
// start zeroed. Each field of devicestatus and web_bbx_status has one writer thread and is
// read by others without a lock, so the fields are atomics of the field's own width: the
// byte offsets stay those of the device (asserted below and, for web_bbx_status, against
// WEB_STATUS_MSG in Msg/msg_raw.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Status/status_raw.h"

// Byte 8 of devicestatus.
inline constexpr uint8_t DEVICE_REC_STOPPED = 0;
inline constexpr uint8_t DEVICE_REC_RECORDING = 1;
inline constexpr uint8_t DEVICE_REC_SWITCHING = 2;  // between driving and parking recording

struct DEVICE_STATUS {
  std::atomic<uint8_t> mEventStatus;        // 0: 1 while an event recording runs
  std::atomic<uint8_t> mParking;            // 1: 1 in parking mode
  std::atomic<uint8_t> mCameraBits;         // 2: bit 0 front, bit 1 rear, bits 2, 3 further
  uint8_t reserved3[3];                     // 3
  std::atomic<uint8_t> mWiFiStatus;         // 6: WiFiStatus of the Wi-Fi unit
  std::atomic<uint8_t> mAppLiveState;       // 7: 0..4, 6, 99; 4 while a reset runs
  std::atomic<uint8_t> mRecording;          // 8: DEVICE_REC_*
  std::atomic<uint8_t> mAppRecStopDriving;  // 9: 0, 1 app asked to record, 2 streaming
  std::atomic<uint8_t> mPendingModeSwitch;  // 10: 0 none, 1 to parking, 3 to driving
  std::atomic<uint8_t> mCamPresent[4];      // 11: 1 per present camera 0..3
  std::atomic<uint8_t> mCamCount;           // 15
  std::atomic<uint8_t> mLiveViewState;      // 16: 0 while the live view runs, 255 after
  std::atomic<uint8_t> mWifiConnect;        // 17
  std::atomic<uint8_t> mAppRecStopParking;  // 18: as byte 9, in parking
  uint8_t reserved19;                       // 19
  std::atomic<uint32_t> mCloudConnected;    // 20: 1 while the cloud agent is connected
  std::atomic<uint32_t> mCloudSession;      // 24: cloud session open
  std::atomic<uint8_t> mBleConnected;       // 28
  uint8_t reserved29[3];                    // 29
};

struct WEB_BBX_STATUS {
  std::atomic<int32_t> code;           // 0: in a message, the answered request
  std::atomic<uint8_t> mRecordState;   // 4: as devicestatus byte 8 (hub)
  uint8_t reserved5;                   // 5
  std::atomic<uint8_t> mCoreTemp;      // 6: core temperature, degrees Celsius
  uint8_t reserved7[5];                // 7
  std::atomic<int16_t> mGsensor[3];    // 12: x, y, z (event manager)
  uint8_t reserved18[2];               // 18
  std::atomic<int32_t> mBatteryVolt;   // 20: volts x 100 (displayed value + 5)
  std::atomic<int32_t> result;         // 24: in a message, 200 or 400
  uint8_t reserved28[24];              // 28: filled by the web unit when it answers
};

extern DEVICE_STATUS devicestatus;
extern WEB_BBX_STATUS web_bbx_status;
extern OSD_INFO g_osdInfo;

// Every atomic field must be exactly its plain type, or the offsets below would not be the
// device's.
static_assert(sizeof(std::atomic<uint8_t>) == 1 && std::atomic<uint8_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<int16_t>) == 2 && std::atomic<int16_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);

static_assert(sizeof(DEVICE_STATUS) == 32);
static_assert(offsetof(DEVICE_STATUS, mParking) == 1);
static_assert(offsetof(DEVICE_STATUS, mCameraBits) == 2);
static_assert(offsetof(DEVICE_STATUS, mWiFiStatus) == 6);
static_assert(offsetof(DEVICE_STATUS, mAppLiveState) == 7);
static_assert(offsetof(DEVICE_STATUS, mRecording) == 8);
static_assert(offsetof(DEVICE_STATUS, mAppRecStopDriving) == 9);
static_assert(offsetof(DEVICE_STATUS, mPendingModeSwitch) == 10);
static_assert(offsetof(DEVICE_STATUS, mCamPresent) == 11);
static_assert(offsetof(DEVICE_STATUS, mCamCount) == 15);
static_assert(offsetof(DEVICE_STATUS, mLiveViewState) == 16);
static_assert(offsetof(DEVICE_STATUS, mWifiConnect) == 17);
static_assert(offsetof(DEVICE_STATUS, mAppRecStopParking) == 18);
static_assert(offsetof(DEVICE_STATUS, mCloudConnected) == 20);
static_assert(offsetof(DEVICE_STATUS, mCloudSession) == 24);
static_assert(offsetof(DEVICE_STATUS, mBleConnected) == 28);

static_assert(sizeof(WEB_BBX_STATUS) == 52);
static_assert(offsetof(WEB_BBX_STATUS, mRecordState) == 4);
static_assert(offsetof(WEB_BBX_STATUS, mCoreTemp) == 6);
static_assert(offsetof(WEB_BBX_STATUS, mGsensor) == 12);
static_assert(offsetof(WEB_BBX_STATUS, mBatteryVolt) == 20);
static_assert(offsetof(WEB_BBX_STATUS, result) == 24);

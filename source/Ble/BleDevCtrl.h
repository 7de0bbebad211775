// BLE provisioning: the GATT service the phone app writes JSON requests to, the commands it
// runs (Wi-Fi network, access point, registration result, settings, Wi-Fi scan), the manager
// thread that sets the service up and reports connection and scan results, and the access key.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "gatt/bt_gatt_server.h"

struct KvsParams;

enum BleCommand : int {
  BLE_CMD_CONNECTAP = 0,
  BLE_CMD_SETNETWORK = 1,
  BLE_CMD_GETNETWORK = 2,
  BLE_CMD_SENDREGISTERRESULT = 3,
  BLE_CMD_CHECKKEY = 4,
  BLE_CMD_GETCONFIGRATION = 5,
  BLE_CMD_SETCONFIGRATION = 6,
  BLE_CMD_SCANWIFI = 7,
  BLE_CMD_COUNT = 8,
};

enum BleDevStateValue : uint8_t {
  BLE_DEV_SETUP = 0,
  BLE_DEV_RUN = 1,
  BLE_DEV_SCAN_START = 2,
  BLE_DEV_SCAN_WAIT = 3,
  BLE_DEV_SCAN_RESULT = 4,
  BLE_DEV_STOP = 5,
};

inline constexpr int BLE_REQUEST_SIZE = 256;
inline constexpr int BLE_NOTIFY_PIECE = 18;
inline constexpr int BLE_NOTIFY_HANDLE = 5;
inline constexpr int BLE_AP_SLOTS = 32;
inline constexpr int BLE_AP_NAME_SIZE = 32;
inline constexpr int BLE_PARAM_MAX = 15;  // "id", "password", "result", "key"

// What the unit does to the world; tests put in their own entries.
struct BleLink {
  int (*shell)(const char* cmd);  // constant command lines only
  void (*sleepMs)(int ms);
  bool (*exists)(const char* path);
  int (*hwAddr)(int wlan1, uint8_t out[6]);  // GetHwAddr
  bool (*ifaceUp)(const char* ifname);        // "getnetwork"'s wait for wlan0
  int (*notify)(int handle, const uint8_t* data, int len);  // one notification piece
  uint64_t (*nowMs)();  // a monotonic clock (the wrong-key lock)
};
extern BleLink bleLink;
BleLink bleLinkDefaults();

extern BtGattCallbacks bt_gatt_callback;
extern std::atomic<int> gBLEAuthKey;
extern std::atomic<int> gBTKeyGenEnable;
extern std::atomic<uint8_t> BleDevState;
extern char gWifiAPList[BLE_AP_SLOTS][BLE_AP_NAME_SIZE];
extern int gWifiAPListSig[BLE_AP_SLOTS];
extern std::atomic<int> gWiFiAPCount;
extern char strBackupName[32];
extern char strBackupPassword[32];
extern char strBackupSecurity[32];
extern char strBackupChannelName[68];

int StartBle();
int StartBleManagerThread();
int RequestBleStop(int value);
int GetBleThreadRunning();
void SetBleDevState(uint8_t state);
int GetBleConnectPending();
void SetBleConnectFail(uint8_t v);
uint8_t GetBleConnectFail();
void SetBTKeyGenEnable(int v);
int BleSendAuthKey(int key);

// Sends a reply in 18-byte notifications while a central is connected; 0. Replies leave whole
// and in order: while another thread is sending, this one's waits its turn (the call returns
// at once), and a piece the GATT layer could not take is sent again. Replies not yet sent when
// the central leaves are dropped.
int BleSendNotify(const char* text, int length);
int BleSendConnectApResult(int success);
int BleSendScanResult(int done);
int handleBleCommand(const uint8_t* data, int length);
int parseBleCommand(const char* text);
void* WifiScanThread(void* arg);
int WebRtcMac2ChannelName(char* out, int length);
int GetHwAddr(int wlan1, uint8_t out[6]);
void ResetCloudRegisterInfo();
// The access key of an address text ("00:E0:4C:B8:21:7F") under the device's secret in flash
// (BleKey.h): 16 bits, the same for the same text on the same device; -1 without a text.
int BleKeyGen(const char* src, int length);

// The manager thread, one 100-ms pass at a time: 0 when the thread is to end.
struct BleManagerLocals {
  int prevAgent = 0;
  bool resetSent = false;
  bool left = false;
};
int BleManager_Step(BleManagerLocals& l);
// Work of the thread before its first pass (address, key, device name).
void BleManager_Begin();
const char* BleDeviceName();

// Clears the unit's state (tests; a fresh process starts so).
void BleDevCtrl_ResetForTest();
// Opens the key gate of the current connection (tests and fuzzing of the commands).
void BleKeyGateOpenForTest();

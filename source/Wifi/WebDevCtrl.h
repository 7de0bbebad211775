// The Wi-Fi link state machine (WebDevCtrl_Thread), the module watcher (WifiCheckThread) and the
// unit's small services. One tick of the machine is WebDevCtrl_Step; the thread only loops it
// every 100 ms and sleeps on WebDev_cond while idle, so tests step the machine with their own
// link table (shell, sleeps, probes) and no real time passes.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Wifi/WifiRequest.h"

struct BBX_MSG;

// The values of devicestatus.mWiFiStatus.
enum WiFiStatus : uint8_t {
  WIFI_STATUS_IDLE = 0,
  WIFI_STATUS_RUNNING = 1,
  WIFI_STATUS_AP_START = 2,
  WIFI_STATUS_STATION_START = 3,
  WIFI_STATUS_BLE_START = 4,
  WIFI_STATUS_BLE_STOP = 5,
  WIFI_STATUS_BLE_RESTART = 6,
  WIFI_STATUS_STATION_STOP = 7,
  WIFI_STATUS_STATION_RESTART = 8,
  WIFI_STATUS_OFF_NOTIFY = 9,
  WIFI_STATUS_OFF_REQUEST = 10,
  WIFI_STATUS_AP_OFF_REQUEST = 11,
  WIFI_STATUS_APP_CONNECTED = 12,
  WIFI_STATUS_BLE_STARTED = 13,
  WIFI_STATUS_START_RESULT = 14,
  WIFI_STATUS_POWER_ON = 15,
  WIFI_STATUS_WAIT_STOP = 16,
  WIFI_STATUS_AP_CLOSE = 17,
  WIFI_STATUS_TEARDOWN = 18,
  WIFI_STATUS_TIMEOUT = 19,
  WIFI_STATUS_EXIT = 20,
};

// Window codes on queue 1001 (message 62, param1).
inline constexpr int UMSG_WIFI_ON_SUCCESS = 1034;
inline constexpr int UMSG_WIFI_ON_FAIL = 1035;
inline constexpr int UMSG_USB_DISCONNECTED = 1037;
inline constexpr int UMSG_WIFI_CONNECTION = 1038;
inline constexpr int UMSG_WIFI_DISCONNECTION = 1039;
inline constexpr int UMSG_WIFI_LOCAL_DISCONNECTION = 1073;

// PowerCycleWifiModule results.
inline constexpr int WIFI_POWER_OK = 0;          // the driver entry is there
inline constexpr int WIFI_POWER_NO_USB = -1;     // no USB device at all
inline constexpr int WIFI_POWER_NO_DRIVER = -2;  // a USB device without driver entry
inline constexpr int WIFI_POWER_ABANDONED = 1;   // Wi-Fi went off (or a mode switch came) meanwhile

// What the machine does to the world. Defaults run the device's commands; tests and main put
// in their own entries (main wires the cloud unit's ping monitor).
struct WifiLink {
  int (*shell)(const char* cmd);  // constant command lines only
  void (*sleepUs)(long us);
  bool (*exists)(const char* path);
  // Reads up to n-1 bytes of a file and ends them with a zero; -1 when it does not open.
  int (*readFile)(const char* path, char* buf, int n);
  int (*scanUsb)();  // ScanUsbDevices: USB devices with a node, -1 when none
  int (*powerCycle)();
  int (*wifiStart)();
  int (*startStation)();  // StartStationModeSetupThread
  void (*stopStation)();  // StopStationModeSetup
  int (*startBle)();
  void (*requestBleStop)();
  int (*bleThreadRunning)();
  int (*bleConnectPending)();
  void (*pingStop)();
  void (*pingReset)();
  int (*pingState)();
  int (*pingRunning)();
  int (*ifaceIp)(const char* ifname, char* out);  // GetInterfaceIp
  void (*setCloudId)(const char* device_id, const char* cloud_id);  // SetCloudDeviceID
  int (*firstRecordDone)();                        // GetInitFristRecordDone
  void (*setBleConnectFail)(int v);                // SetBleConnectFail
  // Fills MSG_CAP_CONFIG_SIZE bytes with the hub's recording configuration (MakeCapConfig),
  // which the recorder commands of the app carry. Zeros until the hub binds it.
  void (*capConfig)(uint8_t* out);
};
extern WifiLink wifiLink;
WifiLink wifiLinkDefaults();

extern pthread_mutex_t WebDev_mutex;
extern pthread_cond_t WebDev_cond;
extern std::atomic<uint8_t> WifiCheckState;
extern std::atomic<uint8_t> WifiCheckExitFlag;
extern std::atomic<int> bRec_wifi_stop_done;
extern std::atomic<int> gWiFiStaThreadFlag;
extern std::atomic<uint8_t> WifiAPSetup;
extern std::atomic<int> gWifiOnMarker;

// Locals of WebDevCtrl_Thread that live across ticks.
struct WebDevLocals {
  int run = 1;
  int resultCode = 0;  // 1034 after a successful start, 1035 after a failed one
  int retries = 0;     // power-on results -2 in a row
  int stationSeen = 0;  // state 12: a single station was linked
};

// One tick of the machine, without its 100-ms pause and without the idle wait of state 0.
void WebDevCtrl_Step(WebDevLocals& l);
// One 100-ms pass of WifiCheckThread (state in WifiCheckState); returns 0 when the thread is to end.
struct WifiCheckLocals {
  int misses = 0;
  int present = 0;
  int confirmed = 0;
  int firstPass = 1;
};
int WifiCheck_Step(WifiCheckLocals& l);
// Clears the unit's flags and locals (tests; a fresh process starts so).
void WebDevCtrl_ResetForTest();

int StartWebDevCtrlThread();
void WebDevCtrl_Exit();

// Writes `state` unless the current value is 10 or 11 (an off request wins), and wakes the
// idle machine. Every state request of another thread goes through here or WifiForceStatus.
void SetWiFiStatus(uint8_t state);
// Writes `state` whatever the current value, under WebDev_mutex, and wakes the idle machine.
void WifiForceStatus(uint8_t state);
int GetWifiCheckThreadFlag();
void SetRecWifiStopDone(int v);
void SetWebRequestFlag(int v);
int GetWebRequestFlag();
int WaitWebRequestDone();
void SetStationHold(uint8_t v);
uint8_t GetStationHold();
void SetApStartRequest(uint8_t v);
uint8_t GetApStartRequest();
void SetStationRestartRequest(uint8_t v);
uint8_t GetStationRestartRequest();
void SetWifiRestartRequest(uint8_t v);
uint8_t GetWifiRestartRequest();
void SetWebLocalDisconnect(uint8_t v);
void SetWebSettingUpdate(int v);
int IsWifiGoingOff();
int IsModeSwitchPending();
int IsWlan0Present();
int IsWlan1Present();

int Wifi_Send_Msg_To_DeviceCtrl(int msg_id);
int Wifi_Send_Code_To_GUICtrl(int code);
int Send_Request_To_CaptureService(const BBX_MSG* request, int msg_id);
void NotifyWifiOff(int run);

// The thread's loop around WebDevCtrl_Step (starts WifiCheckThread first).
void WebDevCtrl_ThreadLoop(WebDevLocals& l);

// Access point and station (WifiAp.cpp).
int PowerCycleWifiModule();
int GetInterfaceIp(const char* ifname, char* out);  // out: at least 16 bytes
int DelInterfaceIp(const char* ifname);
int IsInterfaceDown(const char* ifname);
int ReadLinkedApNum(char* out);  // out: 4 bytes
int wifi_start();
int StartStationModeSetupThread();
void StopStationModeSetup();
void ResetStationSetup();
void SetWifiAPSetup(uint8_t v);
uint8_t GetWiFiStaThreadFlag();
int ApInterfaceUp(const char* address, const char* netmask);
int WriteWebRtcInfo();
int ResetApPassword();
int CheckWifiModulePower(int on);

// The access point's own address on wlan0 (udhcpd's configuration serves its subnet).
inline constexpr const char* WIFI_AP_ADDRESS = "192.168.100.1";

// The three hostapd profiles.
enum WifiApProfileKind { AP_PROFILE_OPEN, AP_PROFILE_5G, AP_PROFILE_24G };
// The configuration lines of a profile, in the order hostapd gets them.
std::vector<std::string> WifiApProfile(WifiApProfileKind kind, const std::string& ssid,
                                       const std::string& pass);
// "VexaCam_ZR50NET_<suffix>", cut to 31 bytes.
std::string WifiApSsid(std::string_view suffix);
// Values refused before they are stored or written into a configuration file.
bool WifiSsidValid(std::string_view ssid);              // 1..32 bytes, no control characters
bool WifiPassphraseValid(std::string_view pass);        // 8..63 printable ASCII
bool WifiApSuffixValid(std::string_view suffix);        // 1..8 letters, digits, '-', '_'
// Writes a configuration file with mode 0600, replacing the old one whole.
bool WifiWriteConfig(const char* path, const std::string& text);
// wpa_supplicant's file from the system template: every SSID and PASSWORD word of the template
// replaced (never a word inside the values). An empty pass is an open network: the template's
// lines with PASSWORD are left out and its network block gets "key_mgmt=NONE".
std::string WifiSupplicantFromTemplate(std::string_view tmpl, const std::string& ssid,
                                       const std::string& pass);
// From the card's copy only its network blocks' ssid, psk and key_mgmt lines; empty when it
// holds no network block.
std::string WifiSupplicantFromCard(std::string_view card);

// The station thread: one 100-ms pass; 0 when the thread ends.
struct StationLocals {
  int held = 0;
  int dhcpPasses = 0;
  bool retried = false;
  bool cardCopy = false;
};
int Station_Step(StationLocals& l);

// "/tmp/webrtc_info.txt", read by the cloud/WebRTC agent.
struct __attribute__((packed)) WebRtcInfo {
  char region[64];
  char text2[128];
  char text3[128];
  char channel[68];
};
static_assert(sizeof(WebRtcInfo) == 388);
static_assert(offsetof(WebRtcInfo, text2) == 64);
static_assert(offsetof(WebRtcInfo, text3) == 192);
static_assert(offsetof(WebRtcInfo, channel) == 320);

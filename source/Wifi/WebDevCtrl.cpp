// The Wi-Fi link state machine, the module watcher and the unit's request functions and senders.
#include "Wifi/WebDevCtrl.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Led/Led.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Status/device_flags.h"
#include "Status/status.h"
#include "device/platform_proc.h"
#include "Wifi/UsbWatcher.h"
#include "dashcam/log.h"

namespace {

constexpr int kLedWifi = 7;
constexpr const char* kGpioOff = "echo 0 > /sys/class/gpio/gpio226/value";
constexpr const char* kGpioOn = "echo 1 > /sys/class/gpio/gpio226/value";
constexpr const char* kModuleStart = "/usr/bin/wifi_module.sh start";
constexpr const char* kModuleStop = "/usr/bin/wifi_module.sh stop";
constexpr const char* kApConfigCard = "/mnt/extsd/network_ap.cfg";
// 1000 ticks make 100 s of pauses; the time the steps themselves take comes on top.
constexpr int kStopWaitLimit = 1000;  // ticks of 100 ms
constexpr int kPowerOnTries = 5;
// WebDevCtrl_RequestOn's bounds: a full tear-down takes at most ~102 s (100 s stop wait, the
// tear-down's own pauses), the module probe a few seconds.
constexpr long kRequestIdleLimitUs = 110L * 1000 * 1000;
constexpr int kRequestProbePolls = 300;  // 30 s of 100 ms

// Most of these flags are set from outside through the setters below and polled by the machine. A
// flag takes effect only once the machine reaches a state that looks at it, and stays set until
// then.
std::atomic<uint8_t> gStationHold;
std::atomic<uint8_t> gApStartRequest;
std::atomic<uint8_t> gStationRestartRequest;
std::atomic<uint8_t> gWifiRestartRequest;
std::atomic<int> gWebRequestPending;
std::atomic<uint8_t> gModeSwitchNotified;
std::atomic<uint8_t> gWebLocalDisconnect;
std::atomic<int> gWebSettingUpdate;
// The two states that wait for the recorder set this; WebDevCtrl_Step then counts the ticks and
// forces the timeout state at the limit.
std::atomic<int> gStopWaitActive;
std::atomic<int> gStopWaitTicks;
// The cloud session as state_running saw it at its previous tick, kept to notice the change from 1
// to 0.
std::atomic<int> gLastCloudSession;
// Set by WebDevCtrl_RequestOn. It buys one complete second start when the first one fails.
std::atomic<uint8_t> gWifiOnRequested;
// An off request that came while the machine could not take it (closing the access point, a
// tear-down that may end in a restart): served once the machine is in a state that takes it.
std::atomic<uint8_t> gOffPending;

pthread_t stThreadData;
// True while stThreadData names a thread that still has to be joined.
std::atomic<bool> webDevStarted;

int default_shell(const char* cmd) { return std::system(cmd); }
void default_sleep_us(long us) { usleep(static_cast<useconds_t>(us)); }
bool default_exists(const char* path) {
  return access(platform_proc_path(path).c_str(), F_OK) == 0;
}
// Reads at most n - 1 bytes to leave room for the terminator, so n must be at least 1. Returns the
// bytes read, or -1 when the file does not open.
int default_read(const char* path, char* buf, int n) {
  FILE* f = std::fopen(platform_proc_path(path).c_str(), "r");
  if (!f) return -1;
  const size_t got = std::fread(buf, 1, static_cast<size_t>(n - 1), f);
  buf[got] = 0;
  std::fclose(f);
  return static_cast<int>(got);
}
// The machine alone (its tests) has no BLE to start or stop; main links the BLE unit's calls.
int ble_started() { return 1; }
void nothing() {}
int zero() { return 0; }

void sleep_ms(int ms) { wifiLink.sleepUs(static_cast<long>(ms) * 1000); }
void sh(const char* cmd) { wifiLink.shell(cmd); }
void led(int pattern) { change_led_status(kLedWifi, pattern); }
bool parking() { return devicestatus.mParking != 0; }
bool agent_connected() { return devicestatus.mCloudConnected == 1; }
bool deferred_switch() { return devicestatus.mPendingModeSwitch != 0; }

// Both are cleared together, so that the next wait starts counting from zero.
void clear_stop_wait() {
  gStopWaitActive = 0;
  gStopWaitTicks = 0;
}

void module_down() {
  sh(kGpioOff);
  wifiLink.sleepUs(100);
  sh(kModuleStop);
  wifiLink.sleepUs(100);
}

// The states an off request writes over; in the others the machine is idle, or busy with a
// step that ends in one of these or in idle.
bool off_takes(uint8_t s) { return (s >= 1 && s <= 8) || (s >= 12 && s <= 15) || s >= 20; }

// States 9 and 10: everything that runs is asked to stop, then the recorder hand-back.
void switch_off_work(int run) {
  // This is the work a kept off request asks for, so it must not be served a second time.
  gOffPending = 0;
  led(1);
  // Nothing here waits for the agent, the station thread, BLE or the ping to end.
  // WIFI_STATUS_WAIT_STOP checks for that at later ticks, which keeps the machine able to time
  // out.
  if (agent_connected()) Send_Request_To_CaptureService(nullptr, 684);
  if (gWiFiStaThreadFlag) wifiLink.stopStation();
  if (wifiLink.bleThreadRunning()) wifiLink.requestBleStop();
  wifiLink.pingStop();
  wifiLink.pingReset();
  NotifyWifiOff(run);
}

void state_power_on(WebDevLocals& l) {
  led(3);
  // In parking mode the status stays at power-on until the module watcher has reached its own
  // parking state, 6. From then on the watcher leaves the module alone and the two threads do not
  // work on it at once.
  if (parking() && WifiCheckState != 6) return;
  sh(kModuleStart);
  sleep_ms(100);
  const int r = wifiLink.powerCycle();
  bool failed = false;
  if (r == WIFI_POWER_NO_USB || r == WIFI_POWER_ABANDONED) {
    // An abandoned power-on is no start: the machine must not go on as if the driver were up.
    failed = true;
  } else if (r == WIFI_POWER_NO_DRIVER) {
    // The first four results without a driver stop the module and leave the status unchanged, so
    // the next tick tries again. The fifth counts as a failed start.
    if (++l.retries >= kPowerOnTries) {
      failed = true;
    } else {
      sh(kModuleStop);
      sleep_ms(500);
      return;
    }
  }
  // Cleared on success and on failure, so the next power-on has its five tries again.
  l.retries = 0;
  if (failed) {
    l.resultCode = UMSG_WIFI_ON_FAIL;
    SetWiFiStatus(WIFI_STATUS_START_RESULT);
  } else {
    SetWiFiStatus(WIFI_STATUS_STATION_START);
  }
}

void fail_start(WebDevLocals& l) {
  l.resultCode = UMSG_WIFI_ON_FAIL;
  SetWiFiStatus(WIFI_STATUS_START_RESULT);
}

// Ends a start attempt, successful or not, by the code the earlier states left in resultCode.
void state_start_result(WebDevLocals& l) {
  if (IsWifiGoingOff()) return;  // the off request is taken at the next tick
  if (l.resultCode == UMSG_WIFI_ON_SUCCESS) {
    led(1);
    if (!deferred_switch()) Wifi_Send_Code_To_GUICtrl(UMSG_WIFI_ON_SUCCESS);
    // Without the access point's configuration wlan0 is taken down. With it, the request flag lets
    // state_running bring up hostapd at its next tick.
    if (!wifiLink.exists(kApConfigCard))
      sh("ifconfig wlan0 down");
    else
      gApStartRequest = 1;
    SetWiFiStatus(WIFI_STATUS_RUNNING);
  } else if (gWifiOnRequested == 0) {
    // Reached when no on request is open or its second start has been used up. The failure is
    // reported and the normal switch-off follows.
    if (!deferred_switch()) Wifi_Send_Code_To_GUICtrl(UMSG_WIFI_ON_FAIL);
    SetWiFiStatus(WIFI_STATUS_OFF_NOTIFY);
  } else {
    // Cleared before the new start, so a second failure takes the branch above and the machine
    // does not retry forever.
    gWifiOnRequested = 0;
    if (wifiLink.bleThreadRunning()) wifiLink.requestBleStop();
    if (gWiFiStaThreadFlag) wifiLink.stopStation();
    sh(kModuleStop);
    sleep_ms(100);
    sh(kGpioOff);
    sleep_ms(100);
    sh(kGpioOn);
    SetWiFiStatus(WIFI_STATUS_POWER_ON);
  }
}

// Apart from the LED, one branch of the chain runs per tick, so the order sets the priority:
// missing interfaces come first, a restart request last. Flags of branches not reached stay set
// for a later tick.
void state_running() {
  // The LED is written only when its pattern differs from the wanted one: 2 with the agent
  // connected, 1 without.
  const uint8_t ledNow = GetWifiLedStatus();
  if (ledNow != 2 && agent_connected())
    led(2);
  else if (ledNow != 1 && !agent_connected())
    led(1);
  if (!IsWlan0Present() && !IsWlan1Present()) {
    // Gives the module two seconds to settle before the USB count decides between a restart and a
    // reported disconnection. Both go through the full switch-off.
    sleep_ms(2000);
    if (wifiLink.scanUsb() > 0) {
      // state_teardown reads this flag and goes to power-on instead of idle.
      gWifiRestartRequest = 1;
      SetWiFiStatus(WIFI_STATUS_OFF_REQUEST);
    } else {
      Wifi_Send_Code_To_GUICtrl(UMSG_USB_DISCONNECTED);
      SetWiFiStatus(WIFI_STATUS_OFF_REQUEST);
      sleep_ms(100);
    }
  } else if (gLastCloudSession == 1 && devicestatus.mCloudSession == 0 &&
             !wifiLink.bleConnectPending()) {
    // The cloud session seen at the previous tick has ended and no BLE connection is pending: BLE
    // is stopped and started afresh, then the machine returns here.
    SetWiFiStatus(WIFI_STATUS_BLE_STOP);
  } else if (gStationRestartRequest == 1) {
    wifiLink.pingStop();
    wifiLink.pingReset();
    gStationRestartRequest = 0;
    SetWiFiStatus(WIFI_STATUS_STATION_STOP);
  } else if (gApStartRequest == 1) {
    gApStartRequest = 0;
    sh("ifconfig wlan0 up");
    // hostapd stays in the foreground, so without the "&" the shell call would hold up the machine
    // for as long as the access point runs.
    sh("hostapd /etc/hostapd.conf &");
    sh("udhcpd /etc/udhcpd.conf");
  } else if (wifiLink.pingState() == -1) {
    BBX_PRINTF("@@@@@ Ping Eerror => WebRTC Restart  @@@@@\n");
    wifiLink.pingReset();
    SetWiFiStatus(WIFI_STATUS_STATION_STOP);
  } else if (gWifiRestartRequest == 1) {
    // The flag is left set on purpose; the tear-down needs it to choose the restart.
    SetWiFiStatus(WIFI_STATUS_OFF_REQUEST);
  }
  gLastCloudSession = static_cast<int>(devicestatus.mCloudSession.load());
}

void state_app_connected(WebDevLocals& l) {
  if (GetWifiLedStatus() != 2) led(2);
  if (gStationHold) gStationHold = 0;
  char count[4] = {};
  // Without a readable count the station bookkeeping is left as it was, and only a missing wlan0
  // is reported.
  if (ReadLinkedApNum(count) != 0) {
    if (!IsWlan0Present()) {
      if (!gWebSettingUpdate) Wifi_Send_Code_To_GUICtrl(UMSG_WIFI_DISCONNECTION);
      sleep_ms(100);
    }
    return;
  }
  const int n = std::atoi(count);
  // A disconnection is reported once, and only after a count of exactly 1 was seen. For the counts
  // 0, 1, 1, 0, 0 the fourth sends the message and clears the mark, and the fifth is silent. The
  // two web flags suppress the message but not the clearing.
  if (!l.stationSeen) {
    l.stationSeen = n == 1;
  } else if (n == 0) {
    if (!gWebSettingUpdate && !gWebLocalDisconnect)
      Wifi_Send_Code_To_GUICtrl(UMSG_WIFI_LOCAL_DISCONNECTION);
    l.stationSeen = 0;
    sleep_ms(100);
  }
}

// Ends the programs that use the interfaces and takes the interfaces down before the module itself
// is stopped. The station side on wlan1 goes first, the access point on wlan0 second.
void state_teardown() {
  DelInterfaceIp("wlan1");
  sleep_ms(1000);
  sh("killall wpa_supplicant");
  sh("killall -9 udhcpc");
  sh("ifconfig wlan1 down");
  sh("killall -9 hostapd");
  sh("killall -9 udhcpd");
  sh("ifconfig wlan0 down");
  sleep_ms(100);
  sh(kModuleStop);
  sleep_ms(500);
  if (gWifiRestartRequest == 1) {
    // Cleared here so that one request gives one restart. Idle is skipped, so WebDevCtrl_RequestOn
    // does not mistake the restart for a finished switch-off.
    gWifiRestartRequest = 0;
    sleep_ms(500);
    SetWiFiStatus(WIFI_STATUS_POWER_ON);
    return;
  }
  // State 7 lets the watcher start the module again once the status is idle. In parking mode, or
  // after NotifyWifiOff announced a mode switch, the watcher's state is left alone; the
  // announcement counts for one tear-down.
  if (parking() || gModeSwitchNotified)
    gModeSwitchNotified = 0;
  else
    WifiCheckState = 7;
  gOffPending = 0;  // Wi-Fi is off: what was asked is done
  SetWiFiStatus(WIFI_STATUS_IDLE);
}

void* webdev_thread(void*) {
  WebDevLocals l;
  WebDevCtrl_ThreadLoop(l);
  return nullptr;
}

// Runs until WifiCheck_Step returns 0, which happens once the exit flag is set.
void* wificheck_thread(void*) {
  prctl(PR_SET_NAME, "WifiCheck");
  devicestatus.mWifiConnect = 0;
  WifiCheckLocals l;
  while (WifiCheck_Step(l)) sleep_ms(100);
  return nullptr;
}

// The module vanished from the probe: power it again when the USB device is still there.
void module_lost(WifiCheckLocals& l) {
  sleep_ms(2000);
  if (wifiLink.scanUsb() > 0) {
    sh(kModuleStop);
    sleep_ms(500);
    sh(kGpioOff);
    sleep_ms(200);
    // `present` stays 1 while `confirmed` drops to 0. After the restart through states 0, 1 and 3,
    // the first failed probe therefore leads straight back here instead of after twenty.
    l.confirmed = 0;
    WifiCheckState = 0;
  } else {
    // The USB device is gone too: the module is forgotten and the probe goes on, so that plugging
    // it in again counts as a new arrival.
    l.present = l.confirmed = 0;
    devicestatus.mWifiConnect = 0;
    WifiCheckState = 4;
  }
  l.misses = 0;
}

}  // namespace

// The machine's shell calls, pauses, file checks and its calls to BLE, ping and station code go
// through this table, so entries can be replaced without touching the states.
WifiLink wifiLink = wifiLinkDefaults();

WifiLink wifiLinkDefaults() {
  WifiLink k{};
  k.shell = default_shell;
  k.sleepUs = default_sleep_us;
  k.exists = default_exists;
  k.readFile = default_read;
  k.scanUsb = ScanUsbDevices;
  k.powerCycle = PowerCycleWifiModule;
  k.wifiStart = wifi_start;
  k.startStation = StartStationModeSetupThread;
  k.stopStation = StopStationModeSetup;
  k.startBle = ble_started;
  k.requestBleStop = nothing;
  k.bleThreadRunning = zero;
  k.bleConnectPending = zero;
  k.pingStop = nothing;
  k.pingReset = nothing;
  k.pingState = zero;
  k.pingRunning = zero;
  k.ifaceIp = GetInterfaceIp;
  k.setCloudId = [](const char*, const char*) {};
  k.firstRecordDone = GetInitFristRecordDone;
  k.setBleConnectFail = [](int) {};
  k.capConfig = [](uint8_t* out) { std::memset(out, 0, MSG_CAP_CONFIG_SIZE); };
  return k;
}

pthread_mutex_t WebDev_mutex = PTHREAD_MUTEX_INITIALIZER;
// Signalled at status writes made here, because the machine's thread sleeps on it while the status
// is idle.
pthread_cond_t WebDev_cond = PTHREAD_COND_INITIALIZER;
// The step WifiCheck_Step takes next. The machine and WebDevCtrl_RequestOn write it as well, to
// hand the module over or take it back.
std::atomic<uint8_t> WifiCheckState;
std::atomic<uint8_t> WifiCheckExitFlag;
std::atomic<int> bRec_wifi_stop_done;
std::atomic<int> gWifiOnMarker;

void WebDevCtrl_ResetForTest() {
  gStationHold = gApStartRequest = gStationRestartRequest = gWifiRestartRequest = 0;
  gWebRequestPending = 0;
  gModeSwitchNotified = gWebLocalDisconnect = 0;
  gWebSettingUpdate = 0;
  clear_stop_wait();
  gLastCloudSession = 0;
  gWifiOnRequested = 0;
  gOffPending = 0;
  WifiCheckState = 0;
  WifiCheckExitFlag = 0;
  bRec_wifi_stop_done = 0;
  gWiFiStaThreadFlag = 0;
  gWifiOnMarker = 0;
  devicestatus.mWiFiStatus = 0;
}

// The normal way to change state. An off request already in place wins: a step that began before
// the request and finishes after it cannot overwrite it with its own next state.
void SetWiFiStatus(uint8_t state) {
  pthread_mutex_lock(&WebDev_mutex);
  uint8_t cur = devicestatus.mWiFiStatus;
  // A failed exchange reloads `cur`, so a request that arrives between the read and the write is
  // still respected.
  while (cur != WIFI_STATUS_OFF_REQUEST && cur != WIFI_STATUS_AP_OFF_REQUEST &&
         !devicestatus.mWiFiStatus.compare_exchange_weak(cur, state)) {
  }
  pthread_cond_signal(&WebDev_cond);
  pthread_mutex_unlock(&WebDev_mutex);
}

// Writes over everything, off requests included. It is needed to leave the off-request states,
// which SetWiFiStatus refuses to do, and for the timeout and the exit.
void WifiForceStatus(uint8_t state) {
  pthread_mutex_lock(&WebDev_mutex);
  devicestatus.mWiFiStatus = state;
  pthread_cond_signal(&WebDev_cond);
  pthread_mutex_unlock(&WebDev_mutex);
}

// The off requests write only over the states in which the machine takes them.
static void request_off_state(uint8_t target) {
  pthread_mutex_lock(&WebDev_mutex);
  uint8_t cur = devicestatus.mWiFiStatus;
  for (;;) {
    if (!off_takes(cur)) {
      // Busy closing the access point or tearing down: the switch-off is kept for later, so
      // the close does not end with Wi-Fi on nor a tear-down with a restart.
      if (target == WIFI_STATUS_OFF_REQUEST && cur != WIFI_STATUS_IDLE) gOffPending = 1;
      break;
    }
    // On failure `cur` holds the new status, and the next round judges afresh whether an off
    // request may replace it.
    if (devicestatus.mWiFiStatus.compare_exchange_weak(cur, target)) break;
  }
  pthread_cond_signal(&WebDev_cond);
  pthread_mutex_unlock(&WebDev_mutex);
}

// Returns as soon as the request is made or kept, long before Wi-Fi is off. In idle nothing is
// written or kept.
void* WebDevCtrl_RequestOff(void* arg) {
  request_off_state(WIFI_STATUS_OFF_REQUEST);
  return arg;
}

// Unlike the full switch-off, a request the machine cannot take at this moment is dropped, not
// kept for later.
void* WebDevCtrl_RequestApOff(void* arg) {
  request_off_state(WIFI_STATUS_AP_OFF_REQUEST);
  return arg;
}

// Blocks the caller until the machine is idle or, if it was idle already, until the first module
// probe is over. It must not run in the machine's own thread, which has to bring the status to
// idle meanwhile. Returns -1 when idle is not reached, otherwise the result of the final unlock, 0
// on success.
int WebDevCtrl_RequestOn() {
  const bool wasIdle = devicestatus.mWiFiStatus == 0;
  if (!wasIdle) {
    long waited = 0;
    while (devicestatus.mWiFiStatus != 0) {
      // `waited` adds up the requested pauses, 1,100,000 of 100 µs, so the real wait is somewhat
      // longer than 110 s.
      if (waited >= kRequestIdleLimitUs) {
        BBX_ERR("WebDevCtrl_RequestOn: Wi-Fi never came to idle\n");
        return -1;
      }
      wifiLink.sleepUs(100);
      waited += 100;
    }
    if (!parking()) module_down();
  } else if (!parking()) {
    // States 0 to 2 are the watcher's first start and probe. Taking the module down in the middle
    // would disturb them; after 300 polls it is done regardless.
    for (int i = 0; WifiCheckState <= 2 && i < kRequestProbePolls; ++i) sleep_ms(100);
    module_down();
  }
  sleep_ms(100);
  pthread_mutex_lock(&WebDev_mutex);
  gOffPending = 0;  // this request comes after any earlier switch-off
  // Stored directly, since SetWiFiStatus would lock the mutex this thread already holds.
  devicestatus.mWiFiStatus = WIFI_STATUS_POWER_ON;
  // Makes the watcher wait while the machine handles the module. In parking mode state 7 turns
  // into 6, which is what state_power_on waits for.
  WifiCheckState = 7;
  pthread_cond_signal(&WebDev_cond);
  gWifiOnRequested = 1;
  return pthread_mutex_unlock(&WebDev_mutex);
}

int GetWifiCheckThreadFlag() { return WifiCheckState == 3 || WifiCheckState == 6 ? 1 : 0; }
void SetRecWifiStopDone(int v) { bRec_wifi_stop_done = v; }
void SetWebRequestFlag(int v) { gWebRequestPending = v; }
int GetWebRequestFlag() { return gWebRequestPending; }
// Waits about one second at most, 1000 pauses of 1000 µs. The result is 1 even when the time runs
// out; GetWebRequestFlag tells whether the request is still pending.
int WaitWebRequestDone() {
  for (int i = 0; gWebRequestPending && i < 1000; ++i) wifiLink.sleepUs(1000);
  return 1;
}
void SetStationHold(uint8_t v) { gStationHold = v; }
uint8_t GetStationHold() { return gStationHold; }
void SetApStartRequest(uint8_t v) { gApStartRequest = v; }
uint8_t GetApStartRequest() { return gApStartRequest; }
void SetStationRestartRequest(uint8_t v) { gStationRestartRequest = v; }
uint8_t GetStationRestartRequest() { return gStationRestartRequest; }
void SetWifiRestartRequest(uint8_t v) { gWifiRestartRequest = v; }
uint8_t GetWifiRestartRequest() { return gWifiRestartRequest; }
void SetWebLocalDisconnect(uint8_t v) { gWebLocalDisconnect = v; }
void SetWebSettingUpdate(int v) { gWebSettingUpdate = v; }
// True for idle and for a full off request, but not for the later waiting and tear-down states.
int IsWifiGoingOff() {
  const uint8_t s = devicestatus.mWiFiStatus;
  return s == 0 || s == 10 ? 1 : 0;
}
// Only the value 2 counts here, whereas deferred_switch accepts any value but 0.
int IsModeSwitchPending() { return devicestatus.mPendingModeSwitch == 2 ? 1 : 0; }
// Looks for the driver's own proc entry, not for the interface being up: after "ifconfig wlan0
// down" the interface still counts as present.
int IsWlan0Present() { return wifiLink.exists("/proc/net/rtl8821cu/wlan0") ? 1 : 0; }
int IsWlan1Present() { return wifiLink.exists("/proc/net/rtl8821cu/wlan1") ? 1 : 0; }

int Wifi_Send_Msg_To_DeviceCtrl(int msg_id) {
  BBX_MSG m;
  // Clearing the whole record keeps stack contents out of the fields that are not set.
  std::memset(&m, 0, sizeof m);
  m.mtype = MSG_TYPE_DEVICE_CTRL;
  m.usrData.msg_id = msg_id;
  return msg_queue_send(msg_queue_open(MSG_KEY_DEVICE_CTRL, "Wifi"), &m, sizeof m.usrData);
}

int Wifi_Send_Code_To_GUICtrl(int code) {
  BBX_MSG m;
  std::memset(&m, 0, sizeof m);
  m.mtype = MSG_TYPE_GUI_CTRL;
  // 62 is the message id for every Wi-Fi code; the code itself travels in param1.
  m.usrData.msg_id = 62;
  m.usrData.param1 = code;
  return msg_queue_send(msg_queue_open(MSG_KEY_GUI_CTRL, "Wifi"), &m, sizeof m.usrData);
}

// `request` may be null, in which case the request block goes out zeroed. Otherwise the sender's
// block is copied whole.
int Send_Request_To_CaptureService(const BBX_MSG* request, int msg_id) {
  CAPTURE_MSG m;
  std::memset(&m, 0, sizeof m);
  m.mtype = MSG_TYPE_CAPTURE;
  m.usrData.msg_id = msg_id;
  switch (msg_id) {
    // These commands carry the capture configuration; for the others that part stays zero.
    case 608: case 609: case 610: case 625: case 626: case 681: {
      static_assert(sizeof m.usrData.capConfig == MSG_CAP_CONFIG_SIZE);
      wifiLink.capConfig(m.usrData.capConfig);
      break;
    }
    default: break;
  }
  if (request) std::memcpy(&m.usrData.app, &request->usrData.app, sizeof m.usrData.app);
  return msg_queue_send(msg_queue_open(MSG_KEY_CAPTURE, "Wifi"), &m, sizeof m.usrData);
}

// Tells the recorder that Wi-Fi is going off and hands recording back to it. With `run` at 0 it
// does nothing, so no message is sent and the confirmation flag is left as it was.
void NotifyWifiOff(int run) {
  if (!run) return;
  // The recorder answers every 670 with 78, the hub's record hold included: only a
  // confirmation that comes after this request may end the stop wait.
  bRec_wifi_stop_done = 0;
  Send_Request_To_CaptureService(nullptr, 670);
  devicestatus.mAppLiveState = 0;
  sleep_ms(100);
  // A reference to the mark of the current mode, so that the assignment below sets the same one
  // that was tested.
  auto& recStop = parking() ? devicestatus.mAppRecStopParking : devicestatus.mAppRecStopDriving;
  // When nothing is being recorded, 672 is followed by 625 in parking mode or 608 otherwise. In
  // all other cases 99 goes out, but only once while the mark stays 1.
  if (devicestatus.mRecording == 0 && devicestatus.mWiFiStatus != WIFI_STATUS_OFF_NOTIFY) {
    Wifi_Send_Msg_To_DeviceCtrl(672);
    Wifi_Send_Msg_To_DeviceCtrl(parking() ? 625 : 608);
  } else if (recStop != 1) {
    Wifi_Send_Msg_To_DeviceCtrl(99);
  }
  recStop = 1;
  const uint8_t sw = devicestatus.mPendingModeSwitch;
  if (sw == 1 || sw == 2) {
    Wifi_Send_Msg_To_DeviceCtrl(84);
  } else if (sw == 3 || sw == 4) {
    // Tells state_teardown to leave the watcher's state alone, since a mode switch follows.
    gModeSwitchNotified = 1;
    Wifi_Send_Msg_To_DeviceCtrl(83);
  }
}

// One tick: first the stop wait's limit, then a kept off request, then a pending mode switch, and
// last the work of whatever state results. A state that still has to wait leaves the status
// unchanged and is entered again at the next tick.
void WebDevCtrl_Step(WebDevLocals& l) {
  if (gStopWaitActive == 1 && ++gStopWaitTicks >= kStopWaitLimit) {
    BBX_PRINTF("WebDevCtrl Wait TIMEOUT !! \n");
    clear_stop_wait();
    // Forced, so that the time limit applies whatever the status is at that moment.
    WifiForceStatus(WIFI_STATUS_TIMEOUT);
  }
  if (gOffPending) {
    const uint8_t s = devicestatus.mWiFiStatus;
    if (s == WIFI_STATUS_IDLE)
      gOffPending = 0;
    else if (off_takes(s))
      request_off_state(WIFI_STATUS_OFF_REQUEST);
  }
  {
    const uint8_t sw = devicestatus.mPendingModeSwitch;
    const uint8_t s = devicestatus.mWiFiStatus;
    // In these early or running states a pending switch of kind 2 or 4 closes the access point
    // first. A full off request made in the meantime stands, because SetWiFiStatus does not
    // replace it.
    if ((sw == 2 || sw == 4) && (s == 12 || (s >= 1 && s <= 4)))
      SetWiFiStatus(WIFI_STATUS_AP_OFF_REQUEST);
  }
  switch (devicestatus.mWiFiStatus.load()) {
    case WIFI_STATUS_IDLE: led(0); break;
    case WIFI_STATUS_POWER_ON: state_power_on(l); break;
    case WIFI_STATUS_STATION_START:
      if (wifiLink.startStation() == 1)
        SetWiFiStatus(WIFI_STATUS_AP_START);
      else
        fail_start(l);
      break;
    // While a mode switch of kind 2 is pending, a failed start is not reported; the status stays
    // and the next tick decides anew.
    case WIFI_STATUS_AP_START:
      // -1 (no cloud id) is a failed start as much as 0.
      if (wifiLink.wifiStart() > 0)
        SetWiFiStatus(WIFI_STATUS_BLE_START);
      else if (!IsModeSwitchPending())
        fail_start(l);
      break;
    case WIFI_STATUS_BLE_START:
      if (wifiLink.startBle() == 1) {
        l.resultCode = UMSG_WIFI_ON_SUCCESS;
        SetWiFiStatus(WIFI_STATUS_BLE_STARTED);
      } else {
        fail_start(l);
      }
      break;
    case WIFI_STATUS_BLE_STARTED:
      // An off request may have come since the last state; then CaptureService must not be told
      // that Wi-Fi has started.
      if (IsWifiGoingOff()) break;
      Send_Request_To_CaptureService(nullptr, 669);
      SetWiFiStatus(WIFI_STATUS_START_RESULT);
      break;
    case WIFI_STATUS_START_RESULT: state_start_result(l); break;
    case WIFI_STATUS_RUNNING: state_running(); break;
    case WIFI_STATUS_APP_CONNECTED: state_app_connected(l); break;
    case WIFI_STATUS_BLE_STOP:
      wifiLink.requestBleStop();
      SetWiFiStatus(WIFI_STATUS_BLE_RESTART);
      break;
    case WIFI_STATUS_BLE_RESTART:
      // A new BLE start has to wait until the old thread has ended; the status stays, so each tick
      // looks again.
      if (wifiLink.bleThreadRunning()) break;
      wifiLink.startBle();
      SetWiFiStatus(WIFI_STATUS_RUNNING);
      break;
    case WIFI_STATUS_STATION_STOP:
      if (agent_connected()) Send_Request_To_CaptureService(nullptr, 684);
      if (gWiFiStaThreadFlag) wifiLink.stopStation();
      SetWiFiStatus(WIFI_STATUS_STATION_RESTART);
      break;
    case WIFI_STATUS_STATION_RESTART:
      // The interface is cleaned up only after the agent has disconnected and the station thread
      // has ended, as both may still be using it.
      if (agent_connected() || gWiFiStaThreadFlag) break;
      DelInterfaceIp("wlan1");
      sleep_ms(1000);
      sh("killall wpa_supplicant");
      sh("killall -9 udhcpc");
      sh("ifconfig wlan1 down");
      wifiLink.startStation();
      SetWiFiStatus(WIFI_STATUS_RUNNING);
      break;
    case WIFI_STATUS_OFF_NOTIFY:
      switch_off_work(l.run);
      SetWiFiStatus(WIFI_STATUS_WAIT_STOP);
      break;
    case WIFI_STATUS_OFF_REQUEST:
      switch_off_work(l.run);
      // SetWiFiStatus would leave the off request in place, and the work would be repeated at
      // every tick.
      WifiForceStatus(WIFI_STATUS_WAIT_STOP);
      break;
    case WIFI_STATUS_AP_OFF_REQUEST:
      gWebLocalDisconnect = 0;
      led(agent_connected() ? 2 : 1);
      NotifyWifiOff(l.run);
      WifiForceStatus(WIFI_STATUS_AP_CLOSE);
      break;
    case WIFI_STATUS_WAIT_STOP:
      // Every part that switch_off_work asked to stop must have ended, and the recorder must have
      // confirmed, before the module is taken down.
      if (bRec_wifi_stop_done == 1 && !wifiLink.bleThreadRunning() && !gWiFiStaThreadFlag &&
          !agent_connected() && !wifiLink.pingRunning()) {
        bRec_wifi_stop_done = 0;
        clear_stop_wait();
        gLastCloudSession = 0;
        SetWiFiStatus(WIFI_STATUS_TEARDOWN);
      } else {
        // Starts the count at the top of WebDevCtrl_Step. Setting it again at later ticks does not
        // reset the ticks already counted.
        gStopWaitActive = 1;
      }
      break;
    case WIFI_STATUS_AP_CLOSE:
      // Closing the access point waits for the recorder alone. Afterwards BLE is restarted and the
      // machine goes back to running, with the station side still up.
      if (bRec_wifi_stop_done == 1) {
        bRec_wifi_stop_done = 0;
        if (IsInterfaceDown("wlan0") == 0) {
          sh("ifconfig wlan0 down");
          sh("killall -9 hostapd");
          sh("killall -9 udhcpd");
        }
        clear_stop_wait();
        if (!deferred_switch()) Wifi_Send_Code_To_GUICtrl(UMSG_WIFI_ON_SUCCESS);
        SetWiFiStatus(WIFI_STATUS_BLE_STOP);
      } else {
        gStopWaitActive = 1;
      }
      break;
    case WIFI_STATUS_TIMEOUT:
      // The parts that did not stop in time are no longer waited for. Outside parking mode the
      // watcher is held in state 7 until the tear-down has reached idle.
      if (!parking()) WifiCheckState = 7;
      clear_stop_wait();
      gLastCloudSession = 0;
      SetWiFiStatus(WIFI_STATUS_TEARDOWN);
      break;
    case WIFI_STATUS_TEARDOWN: state_teardown(); break;
    case WIFI_STATUS_EXIT: l.run = 0; break;
    default: break;
  }
}

// Starts the module watcher and then runs the machine in the calling thread until `l.run` becomes
// 0. The watcher is detached and ends by WifiCheckExitFlag, not by a join.
void WebDevCtrl_ThreadLoop(WebDevLocals& l) {
  pthread_t tid;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (pthread_create(&tid, &attr, wificheck_thread, nullptr) == 0)
    pthread_setname_np(tid, "WifiCheck");
  pthread_attr_destroy(&attr);
  while (l.run) {
    WebDevCtrl_Step(l);
    if (!l.run) break;
    // The status is tested under the mutex that the setters hold while they write and signal, so a
    // change just before the wait is not missed.
    pthread_mutex_lock(&WebDev_mutex);
    while (devicestatus.mWiFiStatus == WIFI_STATUS_IDLE) pthread_cond_wait(&WebDev_cond, &WebDev_mutex);
    pthread_mutex_unlock(&WebDev_mutex);
    sleep_ms(100);
  }
  sh(kGpioOff);
  // Set before the module is stopped, so that the watcher leaves at its next step and does not
  // start it again.
  WifiCheckExitFlag = 1;
  sh(kModuleStop);
}

// Returns 0 or pthread_create's error number. The thread stays joinable for WebDevCtrl_Exit.
int StartWebDevCtrlThread() {
  const int r = pthread_create(&stThreadData, nullptr, webdev_thread, nullptr);
  if (r == 0) webDevStarted = true;
  return r;
}

void WebDevCtrl_Exit() {
  WifiForceStatus(WIFI_STATUS_EXIT);
  // The exchange lets only one caller join, so calling this twice, or without a started thread,
  // does no harm to the join.
  if (webDevStarted.exchange(false)) pthread_join(stThreadData, nullptr);
}

// One step of the module watcher; returns 0 when the thread is to end. States 0 and 1 start the
// module, 2 is the first probe and 3 the steady one. State 5 shuts the module down, 6 waits for
// parking mode to end, and 7 leaves the module to the machine until the status is idle.
int WifiCheck_Step(WifiCheckLocals& l) {
  if (WifiCheckExitFlag) return 0;
  switch (WifiCheckState.load()) {
    case 0:
      sh(kModuleStart);
      sleep_ms(500);
      WifiCheckState = 1;
      break;
    case 1:
      sh(kGpioOn);
      sleep_ms(200);
      // The longer first probe is made once per thread; later restarts go straight to the steady
      // one.
      WifiCheckState = l.firstPass ? 2 : 3;
      l.firstPass = 0;
      break;
    case 2:
      if (parking()) {
        WifiCheckState = 6;
        break;
      }
      // Up to 50 looks 50 ms apart, about 2.5 s. State 3 follows whether or not an interface
      // appeared.
      for (int i = 0; i < 50; ++i) {
        if (IsWlan0Present() || IsWlan1Present()) {
          devicestatus.mWifiConnect = 1;
          l.present = l.confirmed = 1;
          break;
        }
        sleep_ms(50);
      }
      WifiCheckState = 3;
      break;
    case 3: {
      if (parking()) {
        WifiCheckState = 6;
        break;
      }
      if (gWifiOnMarker == 1 && devicestatus.mWifiConnect == 0) SetWiFiStatus(WIFI_STATUS_POWER_ON);
      if (IsWlan0Present() || IsWlan1Present()) {
        // A known module only has its miss count cleared. A newly seen one is also announced in
        // mWifiConnect and passes through state 4, which costs one tick.
        if (l.present == 1) {
          l.confirmed = 1;
          l.misses = 0;
        } else {
          devicestatus.mWifiConnect = 1;
          l.present = l.confirmed = 1;
          l.misses = 0;
          WifiCheckState = 4;
        }
      } else if (++l.misses > 19) {
        // The twentieth miss in a row, about two seconds at 100 ms a step, counts as a loss; one
        // successful probe starts the count again.
        if (l.present == 1)
          module_lost(l);
        else
          l.confirmed = 0;
      } else if (l.present == 1 && l.confirmed == 0) {
        // After a restart by module_lost the module is not yet confirmed, so a single miss is
        // enough here.
        module_lost(l);
      }
      break;
    }
    case 4: WifiCheckState = 3; break;
    case 5:
      if (parking()) {
        WifiCheckState = 6;
        break;
      }
      sh(kGpioOff);
      wifiLink.sleepUs(100);
      sh(kModuleStop);
      WifiCheckState = 7;
      break;
    case 6:
      // After parking, a busy machine keeps the module and the watcher waits in 7. If the status
      // is idle, the module is started again from 0.
      if (!parking()) WifiCheckState = devicestatus.mWiFiStatus != 0 ? 7 : 0;
      break;
    case 7:
      if (parking())
        WifiCheckState = 6;
      else if (devicestatus.mWiFiStatus == 0)
        WifiCheckState = 0;
      break;
    default: break;
  }
  return 1;
}

// Recording control and the recorder relay: the hub starts and stops the recording through
// CaptureService, follows its reports, keeps the recording state of devicestatus and
// web_bbx_status, answers the web-app server and passes configuration requests on.
#include <SDL.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AudioCtrl/AudioCtrl.h"
#include "DeviceCtrl/CapConfig.h"
#include "DeviceCtrl/DevHelpers.h"
#include "DeviceCtrl/DeviceCtrl.h"
#include "DeviceCtrl/HubTick.h"
#include "DeviceCtrl/hub_power.h"
#include "DeviceCtrl/hub_record.h"
#include "DeviceCtrl/hub_state.h"
#include "DiskUtil/DiskUtil.h"
#include "EventManager/EventManager.h"
#include "Gps/gps.h"
#include "Led/Led.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_send.h"
#include "SafeDrive/SafeDrive.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Status/status.h"
#include "dashcam/log.h"

// Each handler here takes one hub message and mostly ends in hub_capture, which puts a command
// number and the shared capConfig on the recorder's queue. The recorder's reports come back as
// messages through hub_record_dispatch, the entry point, and move hubRec, hub.recordRun and the
// LEDs on. Control therefore runs in two halves: a request sends a command and returns, and a
// later report settles the state. A stop request clears recStopDone and the stop reports set it to
// 1. A start report can also carry on a power off that was waiting for it.
std::atomic<int32_t> recStopDone;
// Latch of record_hold: once it is 1, further hold requests return without sending the recorder
// anything.
std::atomic<uint8_t> recordHold;
std::atomic<int32_t> shutdownInProgress;
std::atomic<int32_t> savedRequestRef;
HubRecState hubRec;

int GetRecStopDone() { return recStopDone; }

namespace {

constexpr uint8_t kSourceWebApp = 1;
constexpr uint8_t kSourceCloud = 2;
constexpr uint8_t kWiFiApp = 12;  // mWiFiStatus while an app session runs
constexpr int kLedEventRec = 5;
constexpr int kLedEventGps = 8;
constexpr int kLedEventBootDone = 1;
constexpr int kPmPowerOff = 2;
constexpr int kPmRecordNotice = 8;
constexpr int kWndLiveView = 25;
constexpr int kUserEventRecStop = 1011;
constexpr int kPromptParking = 1602;
constexpr const char* kApAddress = "192.168.111.1";
constexpr const char* kApNetmask = "255.255.255.0";
constexpr const char* kWifiProbe = "/proc/net/rtl8821cu";
constexpr int kApTries = 30;
constexpr useconds_t kApStepUs = 50 * 1000;

bool parking() { return devicestatus.mParking == 1; }
// In these windows a start report queues two follow-up messages to the hub, and a stop report goes
// to the GUI queue instead of SDL.
bool parking_wnd(int wnd) { return wnd == 59 || wnd == 23 || wnd == 24; }
// Recording requests made in these windows are refused by rec_request and rec_start.
bool setup_wnd(int wnd) { return wnd == 0 || wnd == 14; }

// Both status copies are written together, so the device state and the one shown to the web side
// agree.
void set_recording(uint8_t state) {
  devicestatus.mRecording = state;
  web_bbx_status.mRecordState = state;
}

// Only messages that came from the web app are answered. A cloud source gets nothing here;
// record_start_done answers that one itself with its own code.
void reply_for_app(const BBX_MSG_DATA& msg, int code) {
  if (msg.app.source == kSourceWebApp) hub_web_reply(code);
}

// Window code with param1..param5.
void wnd_code5(int code, int p1, int p2, int p3, int p4, int p5) {
  BBX_MSG m{};
  m.mtype = MSG_TYPE_GUI_CTRL;
  m.usrData.msg_id = code;
  m.usrData.param1 = p1;
  m.usrData.param2 = p2;
  m.usrData.param3 = p3;
  m.usrData.param4 = p4;
  m.usrData.param5 = p5;
  if (msg_queue_send(hub.q.gui, &m, sizeof m.usrData) < 0) BBX_ERR("Send msg - failed\n");
}

void push_user_event(int code) {
  SDL_Event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = SDL_USEREVENT;
  ev.user.code = code;
  // SDL copies the event into its queue, so the local variable may go out of scope afterwards.
  SDL_PushEvent(&ev);
}

// The IPv4 address of an interface, or false.
bool interface_ip(const char* ifname, char* out, size_t len) {
  // The datagram socket serves only as a handle for the ioctl and sends no traffic.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", ifname);
  bool ok = ioctl(fd, SIOCGIFADDR, &ifr) == 0;
  // Closed before the result is tested, so the failing path releases the descriptor too.
  close(fd);
  if (!ok) return false;
  sockaddr_in sin;
  std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
  return inet_ntop(AF_INET, &sin.sin_addr, out, socklen_t(len)) != nullptr;
}

// --- 32..39 -------------------------------------------------------------------------------------
void rec_mode(const BBX_MSG_DATA& msg) {
  // Camera 2 present gives mode 2. Camera 2 absent while camera 0 is present gives mode 1, the
  // fallback. With no other camera present the request is dropped and nothing changes.
  const int cam = msg.param1;
  // The range test comes first, so an index such as 7 never reaches the array and counts as an
  // absent camera.
  bool present = cam >= 0 && cam < 4 && devicestatus.mCamPresent[cam] != 0;
  uint8_t mode;
  if (present) {
    mode = uint8_t(cam);
  } else {
    bool other = false;
    for (int i = 0; i < 4; ++i) other = other || (i != cam && devicestatus.mCamPresent[i] != 0);
    if (!other) return;
    mode = 1;
  }
  capConfig.record_mode = mode;
  bbx_cfg_info_last.mRecordMode = mode;
  if (!hub.testFileAbsent) hub_capture(686, false);
  hub_capture(613, false);
}

void cam_option(const BBX_MSG_DATA& msg) {
  bbx_cfg_info_last.mCamOption56 = uint8_t(msg.param1);
  capConfig.cam_option56 = uint8_t(msg.param1);
  hub_capture(614, false);
}

void record_hold() {
  if (recordHold) return;
  // Set before the commands go out. The stop that follows 670 is 626 while parking and 610 while
  // driving, the same numbers the ordinary stop requests use.
  recordHold = 1;
  hub_capture(670, true);
  hub_capture(parking() ? 626 : 610, false);
}

void supply_changed() {
  const int gpadc = capcfg_live_read().gpadc;
  // The reading is in hundredths of a volt: 1234 gives 12 volts and 34 hundredths. An unchanged
  // pair returns early, so the recorder isn't sent the same supply twice.
  const uint8_t volts = uint8_t(gpadc / 100), hundredths = uint8_t(gpadc % 100);
  if (volts == capConfig.supply_volts && hundredths == capConfig.supply_centivolts) return;
  capConfig.supply_volts = volts;
  capConfig.supply_centivolts = hundredths;
  MakeCapConfig(&capConfig);
  // While the setup flag is set the recorder isn't told, but capConfig already holds the new
  // values and carries them with the next command.
  if (hub.SetupStatusFlag == 0) hub_capture(617, true);
}

// --- 60..77: reports of CaptureService ----------------------------------------------------------
void record_start_done(const BBX_MSG_DATA& msg) {
  InitFristRecordDone = 1;
  // During an app session recordRun stays as it was, although the rest of the report is still
  // handled.
  if (devicestatus.mWiFiStatus != kWiFiApp) {
    if (parking_wnd(pre_wnd_id)) {
      // Queued, not run in place, so the running report is handled only after this handler has
      // finished.
      hub_self_send(MSG_ID_RECORD_RUNNING);
      hub_self_send(115);
    }
    hub.recordRun = 1;
  }
  // 1 means that a power off waits for this start. Moving it to 2 keeps a second start report from
  // beginning the shutdown again.
  if (hubRec.powerOffAfterRecord == 1) {
    Send_Msg_To_PowerManager(hub.q.power, kPmPowerOff, 0);
    BBX_PRINTF("reboot - MSG_ID_RECORD_START_DONE\n");
    gBackLightCurrStatus = 0;
    hubRec.powerOffAfterRecord = 2;
    // Overrides the 1 set a few lines above. The first shutdown phase stops the recording first
    // when it finds 0 here.
    hub.recordRun = 0;
    hub_power_chain(MSG_ID_SHUTDOWN_SYSTEM_PHASE_1);
  } else {
    gsensorRequestArm(1);
    // A GPS prompt held back until recording started is played now, but only if the fix still
    // stands and the prompt hasn't been played. The deferral is dropped either way, so it gets one
    // chance.
    if (hubRec.gpsPromptDeferred && gGpsData.status == 2 && !hubTick.gpsFixPromptDone) {
      AudioCtrl_PlayVoice(AUDIO_PROMPT_GPS_FIX, 1);
      hubTick.gpsFixPromptDone = 1;
    }
    hubRec.gpsPromptDeferred = 0;
    // The boot-done LED event is sent for the first start only; later starts send just the
    // recording one.
    if (!hubRec.firstStartLed) {
      hubRec.firstStartLed = 1;
      change_led_status(kLedEventBootDone, 0);
    }
    change_led_status(kLedEventRec, 1);
    hub_backlight_restart();
  }
  // Reached on both paths, so the state reads recording even while the shutdown chain is on its
  // way.
  set_recording(DEVICE_REC_RECORDING);
  if (msg.app.source == kSourceWebApp) hub_web_reply(MSG_ID_WEB_RECORD_START);
  if (msg.app.source == kSourceCloud) hub_web_reply(MSG_ID_WEB_RECORD_START2);
  if (devicestatus.mCameraBits & 2) {
    hub_self_send(MSG_ID_CAM_LED, 1);
    usleep(500);
    hub_self_send(MSG_ID_CAM_LED, 1);
  }
  hubRec.parkingTransition = 0;
}

void record_restart_done() {
  // An app session keeps recordRun and the g-sensor request untouched, as a restart report is
  // ignored then.
  if (devicestatus.mWiFiStatus == kWiFiApp) return;
  gsensorRequestArm(1);
  hub.recordRun = 1;
}

// The web-request flag of an app or cloud session and the pending app reply are cleared and
// sent by the Wi-Fi and web unit once it exists.
void record_stop_done(const BBX_MSG_DATA& msg) {
  recStopDone = 1;
  change_led_status(kLedEventRec, 0);
  // The same code 1011 travels two ways: as the fifth parameter of window code 48 in a parking
  // window, as an SDL user event elsewhere.
  if (parking_wnd(pre_wnd_id))
    wnd_code5(48, 0, 0, 8, 0, kUserEventRecStop);
  else
    push_user_event(kUserEventRecStop);
  set_recording(DEVICE_REC_STOPPED);
  reply_for_app(msg, MSG_ID_WEB_RECORD_STOP);
}

void record_running(bool leds) {
  set_recording(DEVICE_REC_RECORDING);
  hubRec.parkingTransition = 0;
  if (!leds) return;
  change_led_status(kLedEventRec, 4);
  change_led_status(kLedEventGps, 0);
}

void parking_stop_done(const BBX_MSG_DATA& msg) {
  recStopDone = 1;
  // rec_stop copied this from the request's param1. With 1 the report only marks the stop as done,
  // and the recording state, parking timer, LED and app reply are left alone.
  if (hubRec.parkingStopping == 1) return;
  set_recording(DEVICE_REC_STOPPED);
  hubTick.g_ParkingMode_Timer = 0;
  reply_for_app(msg, MSG_ID_WEB_RECORD_STOP);
  change_led_status(kLedEventRec, 0);
  hubRec.parkingStopping = 0;
}

// --- Parameter sets and plain relays -------------------------------------------------------
void param_set(const BBX_MSG_DATA& msg) {
  // The rebuild comes first so that the message's values land on top of it. The send then passes
  // false, because another rebuild could replace them.
  MakeCapConfig(&capConfig);
  capConfig.param213 = uint8_t(msg.param1);
  capConfig.param214 = uint8_t(msg.param2);
  capConfig.param216 = uint8_t(msg.param3);
  capConfig.cam_option62 = 0;
  hub_capture(623, false);
}

void param_set2(const BBX_MSG_DATA& msg) {
  // Only the low byte is kept, so 300 becomes 44. Unlike param_set there is no rebuild, and the
  // other fields go out as they were last left.
  capConfig.param213 = uint8_t(msg.param1 & 0xFF);
  capConfig.param214 = uint8_t(msg.param2 & 0xFF);
  capConfig.param216 = uint8_t(msg.param3 & 0xFF);
  hub_capture(624, false);
}

void rec_request() {
  if (!setup_wnd(pre_wnd_id))
    hub_capture(99, false);
  else
    BBX_PRINTF("record start break, pre_wnd_id = %d \n", pre_wnd_id.load());
}

void app_record_request(const BBX_MSG_DATA& msg) {
  // Parking and driving have separate app settings; a zero in the one that applies, or Wi-Fi being
  // off, drops the request.
  const uint8_t state = parking() ? devicestatus.mAppRecStopParking : devicestatus.mAppRecStopDriving;
  if (state == 0 || devicestatus.mWiFiStatus == 0) return;
  // Stored before the command leaves, so the reference is in place when the recorder acts on it.
  savedRequestRef = msg.app.request_ref;
  hub_capture(parking() ? 101 : 100, false);
}

void param_set3(const BBX_MSG_DATA& msg) {
  MakeCapConfig(&capConfig);
  // The order differs from param_set: here param1 fills param216 and param2 fills param213.
  capConfig.param216 = uint8_t(msg.param1);
  capConfig.param213 = uint8_t(msg.param2);
  capConfig.param236 = msg.param3;
  // Taken from the settings here, whereas param_set4 takes it from the message's param3.
  capConfig.rec_value455 = bbx_cfg_info_last.mRecValue455;
  hub_capture(627, false);
}

void param_set4(const BBX_MSG_DATA& msg) {
  MakeCapConfig(&capConfig);
  capConfig.param216 = uint8_t(msg.param1);
  capConfig.param213 = uint8_t(msg.param2);
  capConfig.rec_value455 = msg.param3;
  hub_capture(628, false);
}

void switch_parking_mode() {
  // Once a shutdown is running, a newly opened file would be left unfinished by the power loss, so
  // the switch is dropped before any state changes.
  if (shutdownInProgress) {
    std::printf("\e[0;32;33m DEBUG [FUN]%s [LINE]%d  [DEV] Return MSG_ID_RECORD_SWITCH_PARKING_MODE [%d]\n\e[0m",
                __func__, __LINE__, shutdownInProgress.load());
    return;
  }
  // Stays at switching until a running or start report sets it to recording.
  set_recording(DEVICE_REC_SWITCHING);
  if (gFactoryMode) {
    AudioCtrl_PlayVoice(kPromptParking, 1);
  } else if (during_wakeup_event_record == 0) {
    AudioCtrl_PlayVoice(kPromptParking, 0);
    // A -1 from either folder adds three more prompts. They only inform: command 606 is sent below
    // in any case.
    if (check_dir_lock(DIR_MOTION) == -1 || check_dir_lock(DIR_PARKING) == -1) {
      std::printf("@@@@@@@@@@ Disk FULL Info Play : Parking Mode\n");
      AudioCtrl_PlayVoice(1659, 0);
      AudioCtrl_PlayVoice(1662, 0);
      AudioCtrl_PlayVoice(1663, 0);
    }
  }
  hub_capture(606, true);
}

void rec_resume() {
  hub_capture(638, true);
  usleep(100);
  hub_capture(657, false);
  hub.recordRun = 1;
}

void rec_start() {
  // Checked before the settings are touched, so a refused start leaves the stored mode unchanged.
  if (setup_wnd(pre_wnd_id)) {
    BBX_PRINTF("record start break, pre_wnd_id = %d \n", pre_wnd_id.load());
    return;
  }
  // Mode 1 goes into the running configuration and both settings copies before the commit, so none
  // of them keeps an older mode.
  capConfig.record_mode = 1;
  bbx_cfg_info_last.mRecordMode = 1;
  bbx_cfg_info.mRecordMode = 1;
  CommitSetting();
  hub_capture(608, true);
  // Back to 0 until the recorder's start report sets it to 1.
  hub.recordRun = 0;
}

void rec_stop(const BBX_MSG_DATA& msg, int command) {
  // Cleared before the command goes out, so a 1 left by an earlier stop isn't taken for the end of
  // this one.
  recStopDone = 0;
  if (msg.param3 == 1) hubRec.powerKeyWake = 1;
  // Only the parking stop sets this; parking_stop_done reads it to decide how much of the report
  // to handle.
  if (command == 626) hubRec.parkingStopping = msg.param1;
  hub_capture(command, true);
}

void wifi_ap(int command) {
  MakeCapConfig(&capConfig);
  capConfig.param213 = 0;
  capConfig.param214 = 0;
  hub_capture(command, false);
  // Command 635 ends here; only 634 goes on to bring up the wlan0 address.
  if (command != 634) return;
  // Waits for the adapter's proc entry for at most 30 steps of 50 ms, 1.5 seconds, then goes on
  // even if it never appeared. The hub handles no other message meanwhile.
  for (int i = 0; i < kApTries && access(kWifiProbe, F_OK) != 0; ++i) usleep(kApStepUs);
  char cmd[96];
  std::snprintf(cmd, sizeof cmd, "ifconfig wlan0 up %s netmask %s", kApAddress, kApNetmask);
  // The address is set, given 50 ms and read back, up to 30 times, because the command's own
  // result isn't used as proof that it took effect.
  for (int i = 0; i < kApTries; ++i) {
    std::system(cmd);
    usleep(kApStepUs);
    char ip[INET_ADDRSTRLEN];
    if (interface_ip("wlan0", ip, sizeof ip) && std::strncmp(ip, kApAddress, std::strlen(kApAddress)) == 0)
      break;
  }
}

void parking_summary(const BBX_MSG_DATA& msg) {
  const int count =
      hub_counter_read(bbx_cfg_info.mParkingMode == 3 ? kDozeCountFile : kParkingCountFile);
  // With nothing counted the live view opens directly and the boot LCD setting keeps its value.
  if (count == 0) {
    Send_Msg_To_GUICtrl(hub.q.gui, kWndLiveView, 5, msg.param2);
    pre_wnd_id = kWndLiveView;
    return;
  }
  bbx_cfg_info.mLcdOffAtBoot = 0;
  Send_Msg_To_GUICtrl(hub.q.gui, 58, 1, 0);
  const int wnd = bbx_cfg_info.mParkingMode == 3 ? 59 : 24;
  Send_Msg_To_GUICtrl(hub.q.gui, wnd, count, hubRec.lastMotionCount);
  // Both 59 and 24 count as parking windows, so later start and stop reports take the
  // parking-window path.
  pre_wnd_id = wnd;
}

void app_done(bool with_window) {
  gsensorRequestArm(1);
  setSafeDriveNotify(1);
  disable_timer = 1;
  // The two variants differ here: one opens window 57 and sends 649, the other sends nothing and
  // marks the recording as running itself.
  if (with_window) {
    Send_Msg_To_GUICtrl(hub.q.gui, 57, 0, 0);
    hub_capture(649, false);
  } else {
    devicestatus.mRecording = DEVICE_REC_RECORDING;
    hubRec.parkingTransition = 0;
  }
  hub.recordRun = 1;
  // Clearing the setup flag also lets supply changes reach the recorder again.
  hub.SetupStatusFlag = 0;
}

void rec_values(const BBX_MSG_DATA& msg) {
  auto& env = bbx_cfg_info_last.Environment_cfg;
  env.mRecValue242 = msg.app.rec_value242;
  env.mRecValue246 = msg.app.rec_value246;
  env.mRecValue258 = msg.app.rec_value258;
  env.mRecValue262 = msg.app.rec_value262;
  env.mRecValue266 = msg.app.rec_value266;
  CommitSetting();
}

}  // namespace

void hub_capture(int command, bool refresh) {
  // Without refresh, the fields that handlers such as param_set have just written are sent as they
  // stand.
  if (refresh) MakeCapConfig(&capConfig);
  Send_Config_To_CaptureService(hub.q.capture, command, &capConfig);
}

void hub_web_reply(int code) {
  // Opened on the first reply and kept for later ones; while the id is negative, each reply tries
  // again.
  if (hubRec.web < 0) hubRec.web = msg_queue_open(MSG_KEY_WEB_SERVER, "DeviceCtrl");
  WEB_STATUS_MSG m{};
  m.mtype = MSG_TYPE_WEB_SERVER;
  m.usrData.code = code;
  m.usrData.result = 200;
  if (msg_queue_send(hubRec.web, &m, sizeof m.usrData) < 0) BBX_ERR("Send msg - failed\n");
}

void hub_self_send(int msg_id, int p1, int p2, int p3) {
  Send_Msg_To_DeviceCtrl(hub.q.device, msg_id, p1, p2, p3);
}

void hub_backlight_restart() {
  hub.backlight = HubBacklight{};
  gLCDTempOff_flag = 0;
}

// True means the id belongs here, even if its handler refused the request. False leaves the
// message unhandled, for the caller to deal with.
bool hub_record_dispatch(const BBX_MSG_DATA& msg) {
  switch (msg.msg_id) {
    case MSG_ID_RECORD_MODE: rec_mode(msg); break;
    case MSG_ID_CAM_OPTION: cam_option(msg); break;
    case MSG_ID_RECORD_HOLD: record_hold(); break;
    case MSG_ID_SUPPLY_CHANGED: supply_changed(); break;
    case MSG_ID_RECORD_START_DONE: record_start_done(msg); break;
    case MSG_ID_RECORD_RESTART_DONE: record_restart_done(); break;
    case MSG_ID_RECORD_STOP_DONE: record_stop_done(msg); break;
    case MSG_ID_RECORD_STOP_DONE2:
    // These two reports only raise the flag; the recording state, LED and app reply stay as they
    // are.
    case MSG_ID_PARKING_RECORD_STOP_DONE2: recStopDone = 1; break;
    case MSG_ID_RECORD_RUNNING: record_running(false); break;
    case MSG_ID_RECORD_RUNNING_LED: record_running(true); break;
    case MSG_ID_PARKING_RECORD_STOP_DONE: parking_stop_done(msg); break;
    case MSG_ID_REC_PARAM_SET: param_set(msg); break;
    case MSG_ID_REC_PARAM_SET2: param_set2(msg); break;
    case MSG_ID_REC_REQUEST: rec_request(); break;
    case MSG_ID_APP_RECORD_REQUEST: app_record_request(msg); break;
    case MSG_ID_REC_PARAM_SET3: param_set3(msg); break;
    case MSG_ID_REC_PARAM_SET4: param_set4(msg); break;
    case MSG_ID_REC_REQUEST2: hub_capture(629, false); break;
    case MSG_ID_REC_REQUEST3: hub_capture(630, false); break;
    case MSG_ID_RECORD_SWITCH_PARKING_MODE: switch_parking_mode(); break;
    case MSG_ID_REC_REQUEST4: hub_capture(631, true); break;
    case MSG_ID_REC_REQUEST5: hub_capture(632, true); break;
    case MSG_ID_REC_REQUEST6: hub_capture(615, true); break;
    case MSG_ID_REC_REQUEST7: hub_capture(636, true); break;
    case MSG_ID_REC_REQUEST8: hub_capture(637, true); break;
    case MSG_ID_REC_REQUEST9: hub_capture(654, false); break;
    case MSG_ID_REC_RESUME: rec_resume(); break;
    case MSG_ID_REC_REQUEST10: hub_capture(680, false); break;
    case MSG_ID_REC_REQUEST11: hub_capture(676, false); break;
    case MSG_ID_REC_REQUEST12: hub_capture(678, false); break;
    case MSG_ID_REC_PARAM_SET5:
      // Only this byte changes; the rest of capConfig goes out without a rebuild.
      capConfig.param213 = uint8_t(msg.param1);
      hub_capture(679, false);
      break;
    case MSG_ID_REC_PARAM_SET6:
      capConfig.param213 = uint8_t(msg.param1);
      capConfig.param214 = uint8_t(msg.param2);
      hub_capture(677, false);
      break;
    case MSG_ID_REC_REQUEST13: hub_capture(msg.param3 == 1 ? 638 : 639, false); break;
    case MSG_ID_REC_START: rec_start(); break;
    case MSG_ID_REC_STOP: rec_stop(msg, 610); break;
    case MSG_ID_REC_REQUEST14: hub_capture(625, true); break;
    case MSG_ID_PARKING_REC_STOP: rec_stop(msg, 626); break;
    case MSG_ID_REC_WIFI_AP: wifi_ap(634); break;
    case MSG_ID_REC_WIFI_AP2: wifi_ap(635); break;
    case MSG_ID_REC_PARKING_SUMMARY: parking_summary(msg); break;
    case MSG_ID_REC_APP_DONE: app_done(true); break;
    case MSG_ID_REC_APP_DONE2: app_done(false); break;
    case MSG_ID_REC_PM_NOTICE:
      Send_Msg_To_PowerManager(hub.q.power, kPmRecordNotice, 0);
      change_led_status(kLedEventRec, 4);
      break;
    case MSG_ID_REC_REPLY_LIVE:
    case MSG_ID_REC_REPLY_LIVE2: reply_for_app(msg, 168); break;
    case MSG_ID_REC_REPLY2: reply_for_app(msg, 169); break;
    case MSG_ID_REC_REPLY3: reply_for_app(msg, 170); break;
    case MSG_ID_REC_REPLY4: reply_for_app(msg, 171); break;
    case MSG_ID_REC_REPLY5: reply_for_app(msg, 172); break;
    case MSG_ID_REC_REPLY6: reply_for_app(msg, 173); break;
    case MSG_ID_REC_VALUES: rec_values(msg); break;
    case MSG_ID_SETUP_END: hub.SetupStatusFlag = 0; break;
    case MSG_ID_WEB_SET_LDWS:
      BBX_PRINTF("[DEV] MSG_ID_WEB_SET_LDWS\n");
      reply_for_app(msg, 175);
      break;
    case MSG_ID_REC_BRIGHT_RESET:
      gBackLightCurrStatus = 0;
      SetLedBright(0);  // any value but the day and night levels: the middle level
      gBackLightCurrStatus = 1;
      break;
    default: return false;
  }
  return true;
}

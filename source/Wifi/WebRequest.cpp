// The web-app requests, carried out on DeviceCtrl_Thread.
#include "Wifi/WebRequest.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "AudioCtrl/AudioCtrl.h"
#include "DateTime/datetime.h"
#include "Gps/gps.h"
#include "Led/Led.h"
#include "Msg/msg_queue.h"
#include "Power/BatteryLine.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Status/status.h"
#include "Wifi/WebDevCtrl.h"
#include "dashcam/log.h"

namespace {

// Carries out the phone app's requests: WebDevCtrl_func() switches on the request id and turns it
// into requests to the capture service, voice prompts, GUI codes, messages to the hub, or new
// values in devicestatus. Answers go out through Send_Msg_To_WebServer(), as a code and result or,
// for 167, with the full status. Card, database, watchdog and power-off actions run through the
// function pointers in webLink, whose defaults do nothing except for the sleep. Driving and
// parking use different request numbers, so parking() picks between them in many cases.
int no_format(int) { return 0; }
int no_lock(int, int) { return 0; }
int no_db() { return 0; }
int mode0() { return 0; }
void real_sleep(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }
void no_kick(int) {}
int no_period(int) { return 0; }
void no_power_off(int) {}
void no_format_mark() {}

bool parking() { return devicestatus.mParking != 0; }
bool recording() { return devicestatus.mRecording != 0; }

// Clears the whole message first, so that a plain answer carries zero in every field besides code
// and result. The return value is that of the queue send.
int answer(int code, int result) {
  WEB_STATUS_MSG m;
  std::memset(&m, 0, sizeof m);
  m.mtype = MSG_TYPE_WEB_SERVER;
  m.usrData.code = code;
  m.usrData.result = result;
  return Send_Msg_To_WebServer(&m);
}

// The second voice follows the live camera mode: mode 2 plays 1814, and a mode outside 0..2 falls
// back to 1601.
void start_prompt() {
  AudioCtrl_PlayVoice(1653, 0);
  switch (webLink.liveCameraMode()) {
    case 0: AudioCtrl_PlayVoice(1812, 1); break;
    case 1: AudioCtrl_PlayVoice(1813, 1); break;
    case 2: AudioCtrl_PlayVoice(1814, 1); break;
    default: AudioCtrl_PlayVoice(1601, 1); break;
  }
}

void cs(const BBX_MSG* msg, int id) { Send_Request_To_CaptureService(msg, id); }

void format_card(const BBX_MSG* msg) {
  change_led_status(3, 0);
  webLink.formatRequested();
  AudioCtrl_PlayVoice(1607, 0);
  // The result decides both the flag and the answer: success gives flag 0 and answer 160/200,
  // failure gives flag 1 and answer 0/400. The steps after the answer, including the commit and
  // message 85, run in both cases.
  const bool ok = webLink.formatSd(bbx_cfg_info.mMemAssign) != 0;
  bbx_cfg_info_last.mFormatFlag = ok ? 0 : 1;
  if (ok)
    answer(160, 200);
  else
    answer(0, 400);
  AudioCtrl_PlayVoice(1608, 0);
  CommitSetting();
  AudioCtrl_PlayVoice(1644, 1);
  Wifi_Send_Msg_To_DeviceCtrl(85);
  if (msg->usrData.app.action == 3) devicestatus.mAppLiveState = 4;
}

void settings_changed(const BBX_MSG* msg) {
  const int action = msg->usrData.app.action;
  if (action == 4) SetWebSettingUpdate(1);
  // Must be read before ReloadSetting(), which can replace the record; the comparison afterwards
  // then applies the folder locks only if the byte changed.
  const uint8_t lockBefore = bbx_cfg_info_last.Environment_cfg.mOverWriteVideo;
  ReloadSetting("/dev/nandg");
  if (bbx_cfg_info_last.Environment_cfg.mOverWriteVideo != lockBefore) ApplyDirLockSettings();
  answer(161, 200);
  AudioCtrl_PlayVoice(1659, 0);
  AudioCtrl_PlayVoice(1811, 0);
  if (action == 1) {
    Wifi_Send_Code_To_GUICtrl(UMSG_WIFI_LOCAL_DISCONNECTION);
  } else if (action == 2) {
    devicestatus.mAppLiveState = 4;
    AudioCtrl_PlayVoice(1644, 0);
    BBX_PRINTF("reboot - MSG_ID_WEB_MSG_REQUEST_UPDATE_SETTING\n");
    Wifi_Send_Msg_To_DeviceCtrl(90);
  }
}

}  // namespace

WebLink webLink = webLinkDefaults();

WebLink webLinkDefaults() {
  // The order must match the members of WebLink. Several share a signature, so swapping real_sleep
  // and no_kick, for example, would still compile.
  return WebLink{no_format, no_lock,   no_db,        mode0,
                 real_sleep, no_kick, no_period, no_power_off, no_format_mark};
}

int Send_Msg_To_WebServer(const WEB_STATUS_MSG* msg) {
  // Works on a copy because the caller's message is const. Setting mtype here lets a caller such
  // as case 167 leave it zero.
  WEB_STATUS_MSG m = *msg;
  m.mtype = MSG_TYPE_WEB_SERVER;
  return msg_queue_send(msg_queue_open(MSG_KEY_WEB_SERVER, "Wifi"), &m, sizeof m.usrData);
}

int Send_Status_To_WebServer(const BBX_MSG* msg) {
  return answer(0, msg->usrData.app.status_value);
}

// Leaves code and result alone, so the caller has to set them. Returns the pointer it was given.
WEB_STATUS_MSG_DATA* Fill_Web_Status(WEB_STATUS_MSG_DATA* b) {
  b->record_state = web_bbx_status.mRecordState;
  b->gps_state = gGpsData.status;
  b->core_temp = web_bbx_status.mCoreTemp;
  b->marker7 = 99;
  for (int i = 0; i < 3; ++i) b->cam_present[i] = devicestatus.mCamPresent[i];
  b->parking = devicestatus.mParking;
  for (int i = 0; i < 3; ++i) b->gsensor[i] = web_bbx_status.mGsensor[i];
  b->battery_volt = web_bbx_status.mBatteryVolt;
  const BatteryRecord aux = GetAuxGuiInfo();
  // A record that is not refreshing reports 0 for both fields, whatever its charge. Otherwise a
  // charge of 20 gives state 1, and 19 gives state 2.
  if (aux.refreshing == 0) {
    b->aux_battery = 0;
    b->aux_level = 0;
  } else {
    b->aux_level = aux.charge;
    b->aux_battery = aux.charge > 19 ? 1 : 2;
  }
  return b;
}

// Bits 1 to 4 go to folder types 5, 3, 4 and 6 in that order. With 0b01010, types 5 and 4 are
// locked and types 3 and 6 unlocked. The return value comes from the call for type 6.
int ApplyDirLockSettings() {
  const uint8_t bits = bbx_cfg_info_last.Environment_cfg.mOverWriteVideo;
  int r = webLink.setDirLock(5, (bits >> 1) & 1);
  r = webLink.setDirLock(3, (bits >> 2) & 1);
  r = webLink.setDirLock(4, (bits >> 3) & 1);
  r = webLink.setDirLock(6, (bits >> 4) & 1);
  return r;
}

int WebDevCtrl_func(int id, const BBX_MSG* msg) {
  // A private copy, because case 157 changes the source field before passing the message on.
  BBX_MSG req = *msg;
  switch (id) {
    case 155:
      if (!parking()) {
        if (!recording()) start_prompt();
        cs(&req, 608);
      } else {
        if (!recording()) AudioCtrl_PlayVoice(1602, 1);
        cs(&req, 625);
      }
      devicestatus.mAppLiveState = 99;
      break;
    case 156: {
      SetWebRequestFlag(1);
      const uint8_t voice = req.usrData.app.voice_flag;
      // The old live state is kept for the prompts, as the end of the case overwrites it with the
      // voice flag. With flag 1, state 0 plays 1641 and 1642, state 2 plays only 1641, and state 1
      // plays neither.
      const uint8_t app = devicestatus.mAppLiveState;
      if (voice == 1 && app != 1) AudioCtrl_PlayVoice(1641, 1);
      if (app != 1 && app != 2) AudioCtrl_PlayVoice(1642, 1);
      webLink.sleepMs(450);
      if (recording())
        cs(&req, parking() ? 626 : 610);
      else
        answer(156, 200);
      devicestatus.mAppLiveState = voice;
      break;
    }
    case 157:
      if (devicestatus.mWiFiStatus != WIFI_STATUS_APP_CONNECTED) {
        AudioCtrl_PlayVoice(1635, 1);
        Wifi_Send_Code_To_GUICtrl(UMSG_WIFI_CONNECTION);
      }
      // A recording value other than 0 or 1 still sends the start request, but without the prompt,
      // which needs exactly 0.
      if (devicestatus.mRecording != 1) {
        req.usrData.app.source = 2;
        if (!parking()) {
          cs(&req, 608);
          if (devicestatus.mRecording == 0) start_prompt();
        } else {
          if (devicestatus.mRecording == 0) AudioCtrl_PlayVoice(1602, 1);
          cs(&req, 625);
        }
      }
      answer(157, 200);
      devicestatus.mAppLiveState = 99;
      break;
    case 158:
      answer(158, 200);
      devicestatus.mAppLiveState = 0;
      break;
    case 159:
      SetWebLocalDisconnect(1);
      Wifi_Send_Code_To_GUICtrl(UMSG_WIFI_LOCAL_DISCONNECTION);
      answer(159, 200);
      break;
    case 160: format_card(&req); break;
    case 161: settings_changed(&req); break;
    case 164:
      webLink.updateSpeedCamDb();
      answer(164, 200);
      break;
    case 165:
      answer(165, 200);
      AudioCtrl_PlayVoice(1636, 0);
      // The watchdog resets the board in a second: what is written must be on the card first.
      sync();
      webLink.watchdogKick(0);
      webLink.watchdogPeriod(1);
      break;
    case 166:
      if (!parking()) {
        answer(166, 200);
        Wifi_Send_Msg_To_DeviceCtrl(85);
      } else {
        webLink.pendingPowerOff(1);
        answer(166, 200);
      }
      break;
    case 167: {
      WEB_STATUS_MSG m;
      std::memset(&m, 0, sizeof m);
      m.usrData.code = 167;
      m.usrData.result = 200;
      Fill_Web_Status(&m.usrData);
      Send_Msg_To_WebServer(&m);
      break;
    }
    case 168:
      // A live state of 1 is ended first with 665 and given 400 ms. The Wi-Fi state is read only
      // after that wait, so an off request made meanwhile holds back 659 or 661.
      if (devicestatus.mAppLiveState == 1) {
        cs(&req, 665);
        devicestatus.mAppLiveState = 99;
        webLink.sleepMs(400);
      }
      if (devicestatus.mWiFiStatus != WIFI_STATUS_OFF_REQUEST) {
        webLink.sleepMs(250);
        cs(&req, parking() ? 661 : 659);
      }
      break;
    case 169: cs(&req, parking() ? 662 : 660); break;
    case 170: cs(&req, 663); break;
    case 171: cs(&req, 664); break;
    case 172: cs(&req, 665); break;
    case 173: cs(&req, 666); break;
    case 174:
    case 185: cs(&req, 667); break;
    case 175:
      BBX_PRINTF("[WEB] MSG_ID_WEB_MSG_TO_SET_LDWS\n");
      cs(&req, 681);
      break;
    case 176:
      GetTimeInfo(&bbx_cfg_info_last.Environment_cfg, &time_info);
      SetTimeFromTimeInfo(&bbx_cfg_info_last.Environment_cfg);
      answer(176, 200);
      break;
    case 178: answer(178, 200); break;
    case 180: Send_Status_To_WebServer(&req); break;
    case 181: {
      // The access point start belongs to a link that is up: written over a start or a
      // switch-off it would undo the machine's step and lose the switch-off.
      uint8_t cur = devicestatus.mWiFiStatus;
      bool up = false;
      // A failed exchange reloads cur, and the loop tests it again. If the state turns from
      // APP_CONNECTED to WAIT_STOP in between, cur becomes WAIT_STOP, the loop ends with up still
      // false, and nothing is written. A spurious failure simply retries.
      while ((cur == WIFI_STATUS_RUNNING || cur == WIFI_STATUS_APP_CONNECTED) &&
             !(up = devicestatus.mWiFiStatus.compare_exchange_weak(cur, WIFI_STATUS_RUNNING))) {
      }
      if (!up) {
        BBX_PRINTF("[WEB] access point start ignored in Wi-Fi state %d\n", cur);
        break;
      }
      wifiLink.wifiStart();
      break;
    }
    case 182:
      if (gWifiOnMarker == 1)
        change_led_status(7, 1);
      else
        Wifi_Send_Code_To_GUICtrl(UMSG_WIFI_LOCAL_DISCONNECTION);
      break;
    case 183: ResetApPassword(); break;
    default: break;
  }
  return 0;
}

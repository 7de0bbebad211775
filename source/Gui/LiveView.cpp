// The live-view window thread and its services.
#include "Gui/LiveView.h"

#include <SDL.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Gui/Dialog.h"
#include "Gui/gui_codes.h"
#include "Gui/gui_link.h"
#include "Gui/gui_window.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_send.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Status/status.h"
#include "dashcam/log.h"

// Runs the live-view window as one event loop. Create_PreviewWindow stores the start flag and
// starts the thread, which resets the shared state, shows the start dialog and then repeats a
// cycle: take the queued events, copy the status of the other units, advance the timers, and wait
// for an event or the refresh time. Input and user events become dialogs, prompts, Wi-Fi calls or
// hub messages. preview_popup_type is 1 while a popup is up, and most handlers consult or change
// it. A dialog that closes or times out comes back as another event, so longer sequences such as a
// reboot notice run across several of them.
LiveManager liveManager;
std::atomic<int> preview_popup_type;
// 0 is idle, 1 or 2 is up (1 if the last user event was 1065), and 3 is finished; popup_timers
// turns 3 back into 0.
std::atomic<int> ldws_popup_flag;
// Differs from the flag above: -1 is idle, 1 is up and 0 is finished.
std::atomic<int> fvma_popup_flag{-1};

namespace {

// The loop wakes for an event of GUICtrl_Thread or, without one, after this long to take
// over the status of the other units. Its timers count time, in milliseconds: a waking loop
// instead of a 1-ms one must not stretch them.
constexpr int kRefreshMs = 100;
constexpr int kBlinkMs = 820;
constexpr int kInfoHideMs = 49200;
constexpr int kPopupMs = 2459;
constexpr int kVoltageMs = 1000;
// Bounds one step of the timers (a stalled thread, a clock set by a test) so that they cannot
// overflow.
constexpr int64_t kMaxStepMs = int64_t{1} << 24;
constexpr uint8_t kWiFiApp = 12;
constexpr uint8_t kChangeWndNone = 0xFF;
constexpr const char* kGmtFile = "/mnt/extsd/gmt.txt";
constexpr const char* kCardDb = "/mnt/extsd/speedcam.bin";
constexpr const char* kCardArchive = "/mnt/extsd/speedcam.tar.gz";
constexpr const char* kSafetyDir = "/mnt/exUDISK/safety";

// 0 while the loop runs; anything else ends it at its next turn, at the latest after one refresh
// wait.
std::atomic<int> exitRequest{-1};
std::atomic<int> startFlag;
// Set once IsSafeUpdate has installed files. It makes the closing of the update dialog run
// Preview_initScreen again, and that run skips the recording start because IsSafeUpdate has
// already requested it.
std::atomic<int> adasUpdateFlag;
std::atomic<int> safeUpdateDone;
// Set for start flag 4; the switch to parking is requested when the start dialog closes.
int changeParking;
int safedrive_popup_flag;

int request(int id, int value) {
  return Send_Msg_To_DeviceCtrl(msg_queue_open(MSG_KEY_DEVICE_CTRL, "Preview"), id, value, 0, 0);
}

int link_or(int (*fn)(), int fallback) { return fn ? fn() : fallback; }
void call(void (*fn)()) {
  if (fn) fn();
}

// The flag is raised before the dialog is requested, so the window already treats input as
// belonging to a popup.
void dlg(int type, int popup) {
  preview_popup_type = 1;
  ShowDlg(type, popup);
}
void popup_done() { preview_popup_type = 0; }
void toast(int popup) { dlg(1, popup); }

void volume_mic_from_settings() {
  LiveStatus& s = liveManager.mCrnStatus;
  s.mVolume = bbx_cfg_info_last.Environment_cfg.m_Volume;
  s.mMicMute = bbx_cfg_info_last.Environment_cfg.m_MicMute;
}

// Statuses 0 and 10 both count as inactive.
bool wifi_active() { return devicestatus.mWiFiStatus != 0 && devicestatus.mWiFiStatus != 10; }

// --- Start -------------------------------------------------------------------------------------
void init_live_manager() {
  BBX_PRINTF("InitLiveManager start \n");
  LiveManager& m = liveManager;
  // Zeroes the padding too, because Refresh_Preview compares the structure byte by byte.
  std::memset(&m.mCrnStatus, 0, sizeof m.mCrnStatus);
  // One camera gives 0, two give 1. A count of 0 wraps to 255, which camera_mode_prompt answers
  // with its default prompt.
  m.cameraMode = uint8_t(devicestatus.mCamCount - 1);
  m.eventState = devicestatus.mEventStatus.load();
  LiveStatus& s = m.mCrnStatus;
  volume_mic_from_settings();
  s.mRecordMode = bbx_cfg_info_last.mRecordMode;
  s.mLcdInfoStatus = bbx_cfg_info_last.mOption63;
  s.mButton = -1;
  // A menu is chosen by a button press; the device has no buttons on screen, so a record-done
  // toast finds no menu to open.
  s.mChangeWnd = kChangeWndNone;
  s.mRunning = 1;
  s.mInfoView = s.mLcdInfoStatus == 0;
  BBX_PRINTF("pLiveManager->mCrnStatus.mLcdInfoStatus = %d \n", int(s.mLcdInfoStatus));
  m.mLastStatus = s;
  m.blinkCount = m.hideCount = m.ldwsCount = m.fvmaCount = 0;
  // Both clocks start now, so the first pass does not count the time before the window opened.
  m.lastPassMs = m.lastRefreshMs = gui_now_ms();
  m.lastUserEvent = 0;
  m.rearCamAnnounced = 0;
  m.rearCamWhileApp = 0;
  // Matches no real minute, so the first refresh takes the current one over.
  m.lastMin = -1;
  m.voltageDiffer = 0;
}

void adas_icon_start() {
  // Either option asks for the icon. A message goes out only if the icon's present state differs
  // from what is wanted.
  const bool wanted = bbx_cfg_info_last.mFvmaSel == 1 || bbx_cfg_info_last.m_LDWS_sel != 0;
  if (wanted && liveManager.adasIcon == 0) {
    BBX_PRINTF("adas icon timer start 1 \n");
    request(MSG_ID_ADAS_ICON_TIMER, 1);
  } else if (!wanted && liveManager.adasIcon != 0) {
    request(MSG_ID_ADAS_ICON_TIMER, 0);
  }
}

void camera_mode_prompt() {
  switch (liveManager.cameraMode) {
    case 0: gui_prompt(1812); break;
    case 1: gui_prompt(1813); break;
    case 2: gui_prompt(1814); break;
    default: gui_prompt(1601); break;
  }
}

// Flags 11 and 9999 show a reboot-type dialog and return without starting a recording. An
// installed speed-camera update also returns early; closing its dialog calls this again to finish
// the start.
void Preview_initScreen() {
  BBX_PRINTF("Preview_initScreen start \n");
  std::system("free");
  const int flag = startFlag;
  if (flag == 11) {
    gui_prompt(1810);
    dlg(0, 6);
    return;
  }
  if (flag == 9999) {
    gui_prompt(AUDIO_PROMPT_RESET);
    dlg(0, 3);
    return;
  }
  if (IsSafeUpdate() == 1) return;
  if (flag == 4) changeParking = 1;
  gui_prompt(1653);
  camera_mode_prompt();
  dlg(0, 11);
  if (adasUpdateFlag)
    adasUpdateFlag = 0;
  else
    request(MSG_ID_REC_START, 0);
}

void discard_events() {
  // Drops what was queued before the loop starts, such as a key pressed during the start.
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
  }
}

// --- Input ------------------------------------------------------------------------------------
bool display_off() {
  // Absent hooks fall back to 0 and 1, which means that the display is on.
  return link_or(guiLink.backlightTempOff, 0) == 1 || link_or(guiLink.backlightOn, 1) == 0;
}

void input_down() {
  LiveStatus& s = liveManager.mCrnStatus;
  s.mButton = -1;  // no button layout: the hit test never finds one
  if (s.mMainMenu) {
    BBX_PRINTF("preview main menu timer refresh \n");
    request(MSG_ID_MENU_TIMER, 1);
  }
  if (preview_popup_type == 1) {
    RefreshDlg();
  } else if (!display_off()) {
    // Outside an event recording, input restarts the hide timer of a visible info view.
    if (liveManager.emrState == 1)
      BBX_PRINTF("During Emr Rec \n");
    else if (s.mInfoView)
      liveManager.hideCount = 0;
  }
}

void input_up() {
  LiveStatus& s = liveManager.mCrnStatus;
  // With the display off a release is reported as a touch and does nothing else.
  if (display_off()) {
    request(MSG_ID_SCREEN_TOUCH, 0);
    return;
  }
  request(MSG_ID_SCREEN_TOUCH, 0);
  if (preview_popup_type == 1) return;
  if (liveManager.emrState == 1) {
    BBX_PRINTF("During Emr Rec \n");
    // The value is 1 here, telling the hub that an event recording was already running.
    request(MSG_ID_MANUAL_EVENT, liveManager.emrState);
    return;
  }
  request(MSG_ID_KEY, 0);
  // One release does one thing, in this order: dismiss the sleep popup, bring back the info view,
  // change the record mode. With two cameras and the info view hidden, the first release shows it
  // and the second changes the mode.
  if (s.mSleepPopup) {
    s.mSleepPopup = 0;
  } else if (s.mLcdInfoStatus == 0 && !s.mInfoView && !s.mMainMenu) {
    s.mInfoView = 1;
  } else if (devicestatus.mCamCount > 1 && !s.mMainMenu) {
    // Mode 1 becomes 2; every other value becomes 1.
    s.mRecordMode = s.mRecordMode == 1 ? 2 : 1;
    request(MSG_ID_RECORD_MODE, s.mRecordMode);
  }
}

// --- User events ------------------------------------------------------------------------------
void close_ap_and_toast(bool prompt) {
  call(guiLink.waitWebRequestDone);
  call(guiLink.wifiRequestApOff);
  // Before the toast, which raises the flag again; the other way round the toast would not count
  // as a popup.
  popup_done();
  if (prompt) gui_prompt(1636);
  toast(4);
}

void on_ok_dialog(int type, int popup) {
  // These dialogs close an update. With adasUpdateFlag set the start sequence that the update
  // interrupted is run again.
  if (type == 3 && (popup == 12 || popup == 14)) {
    popup_done();
    if (adasUpdateFlag) Preview_initScreen();
  } else if (popup == 22) {
    BBX_PRINTF("UMSG_OK_DIALOG %d %d %d\n", UMSG_OK_DIALOG, type, popup);
    dlg(12, 4);
  } else if (popup == 16) {
    popup_done();
  }
}

void on_close_dialog(int type, int popup) {
  // Popups 0 and 3 of type 4 have to be tested before the general type 4 case below. Popup 0
  // leaves out prompt 1636 while a mode switch is pending.
  if (type == 4 && popup == 0) {
    call(guiLink.waitWebRequestDone);
    call(guiLink.wifiRequestApOff);
    popup_done();
    if (devicestatus.mPendingModeSwitch != 1) gui_prompt(1636);
    toast(4);
    return;
  }
  if (type == 4 && popup == 3) {
    call(guiLink.wifiRequestApOff);
    popup_done();
    usleep(100 * 1000);
    return;
  }
  BBX_PRINTF("Preview Clear\n");
  BBX_PRINTF("event_code = %d, dialog_type = %d, popup_type = %d\n", UMSG_CLOSE_DIALOG, type, popup);
  if (type == 4) {
    close_ap_and_toast(true);
  } else if (type == 12 || (type == 5 && popup == 22)) {
    if (popup == 22) gui_prompt(1643);
    popup_done();
    call(guiLink.wifiRequestApOff);
  } else if (type == -1 && popup == -1) {
    // -1 for both values means that no dialog was open; the popup flag is still cleared so that
    // input is not held back.
    BBX_ERR("UMSG_CLOSE_DIALOG without a dialog\n");
    popup_done();
  }
}

void on_toast_close(int type, int popup) {
  if (type == 0 && popup == 14) {
    BBX_PRINTF("DLG_TYPE_FULL_FIRM_SYSTEM_RESET\n");
    request(MSG_ID_SETUP_DATA_RESET, 3);
  } else if (type == 0 && popup == 3) {
    BBX_PRINTF("reboot - DLG_TYPE_FULL_SETTING_CHANGE_REBOOT\n");
    // The reboot is tied to the closing of dialog 0/3, so code that wants to announce a reboot
    // just shows that dialog.
    request(MSG_ID_REBOOT_SYSTEM_PHASE_3, 0);
  } else if (type == 0 && popup == 11) {
    // The prompts play once: the option is committed as 1, so later starts skip them.
    if (bbx_cfg_info_last.mOption479 == 0) {
      bbx_cfg_info_last.mOption479 = 1;
      gui_prompt(1659);
      gui_prompt(1804);
      CommitSetting();
    }
    if (changeParking) request(MSG_ID_DRIVING_TO_PARKING, 0);
  } else if (type == 3 && (popup == 12 || popup == 14)) {
    on_ok_dialog(type, popup);
  }
}

void app_rearcam_change() {
  devicestatus.mAppLiveState = 4;
  volume_mic_from_settings();
  gui_prompt(1636);
}

void rearcam_connect() {
  // Shared with rearcam_disconnect and cleared when the window starts, so the first camera change
  // is announced and later ones in either direction are ignored.
  if (liveManager.rearCamAnnounced) return;
  liveManager.rearCamAnnounced = 1;
  gui_prompt(1659);
  gui_prompt(1811);
  if (devicestatus.mWiFiStatus == kWiFiApp) {
    liveManager.rearCamWhileApp = 1;
    app_rearcam_change();
  } else {
    call(guiLink.wifiRequestOff);
  }
  gui_prompt(AUDIO_PROMPT_RESET);
  dlg(0, 3);
  // The recording is asked to stop while dialog 0/3 is up; the close of that dialog requests the
  // reboot.
  request(MSG_ID_REC_STOP, 0);
}

void rearcam_reboot_notice() {
  gui_prompt(1659);
  gui_prompt(1810);
  gui_prompt(AUDIO_PROMPT_RESET);
  dlg(0, 6);
  request(MSG_ID_REC_STOP, 0);
}

void rearcam_disconnect() {
  if (liveManager.rearCamAnnounced) return;
  liveManager.rearCamAnnounced = 1;
  if (devicestatus.mWiFiStatus == kWiFiApp) {
    // With an app session the notice is postponed: toast 4 is shown first, and its timeout finds
    // this flag and calls rearcam_reboot_notice.
    liveManager.rearCamWhileApp = 1;
    app_rearcam_change();
    toast(4);
  } else {
    call(guiLink.wifiRequestOff);
    rearcam_reboot_notice();
  }
}

// Toast 3 leads on to dialog 4/0. Toast 4 leads to the reboot notice if a camera change is waiting
// for it. The remaining timeouts clear the popup, reload volume and microphone, and carry out a
// pending switch to parking.
void on_toast_timeout(int popup) {
  LiveStatus& s = liveManager.mCrnStatus;
  if (popup == 11) {
    s.mSleepPopup = 0;
    popup_done();
  } else if (popup == 3) {
    dlg(4, 0);
  } else if (popup == 4 && liveManager.rearCamWhileApp) {
    liveManager.rearCamWhileApp = 0;
    rearcam_reboot_notice();
  } else {
    popup_done();
    volume_mic_from_settings();
    if (devicestatus.mPendingModeSwitch == 1) request(MSG_ID_DRIVING_TO_PARKING, 0);
  }
}

void on_safe_drive_data(const SDL_UserEvent& u) {
  // The event's pointer fields carry packed 32-bit words, not addresses, and must not be
  // dereferenced.
  const auto d1 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(u.data1));
  const auto d2 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(u.data2));
  if (preview_popup_type == 1) {
    BBX_PRINTF("SKIP\n");
    return;
  }
  const SafeDriveDlgData a = live_safe_drive_data(d1, d2);
  BBX_PRINTF("speed unit %u distance unit %u type %u distance %u speed %u limit %u\n",
             a.speedUnit, a.distanceUnit, a.type, a.distance, a.speed, a.limit);
}

}  // namespace

// The alert words are packed by the speed-camera unit; its own unpacker reads them.
SafeDriveDlgData live_safe_drive_data(uint32_t word1, uint32_t word2) {
  SafeDriveDlgData a{};
  const auto bits = guiLink.safeDriveDlgParam;
  // Without the unpacker the result stays all zero.
  if (bits == nullptr) return a;
  // The ranges of the first word adjoin: 0 to 12, 12 to 16, 16 to 20 and 20 to 32. The second word
  // is split at 8.
  a.speedUnit = bits(word1, 20, 32);
  a.distanceUnit = bits(word1, 16, 20);
  a.type = bits(word1, 12, 16);
  a.distance = bits(word1, 0, 12);
  a.limit = bits(word2, 8, 32);
  a.speed = bits(word2, 0, 8);
  return a;
}

namespace {

// Returns false when the window closes.
bool on_user_event(const SDL_UserEvent& u) {
  LiveStatus& s = liveManager.mCrnStatus;
  // For dialog events the two pointer fields carry small integers: the dialog type and the popup
  // number.
  const int type = int(reinterpret_cast<intptr_t>(u.data1));
  const int popup = int(reinterpret_cast<intptr_t>(u.data2));
  // popup_timers reads this to tell 1065 from 1066. It is overwritten by each event, so the last
  // one taken before the timers run counts.
  liveManager.lastUserEvent = u.code;
  switch (u.code) {
    case UMSG_CLOSE_WINDOW:
      BBX_PRINTF("Close current window\n");
      s.mRunning = 0;
      return false;
    case UMSG_OK_DIALOG: on_ok_dialog(type, popup); break;
    case UMSG_CLOSE_DIALOG: on_close_dialog(type, popup); break;
    case UMSG_TOAST_CLOSE: on_toast_close(type, popup); break;
    case 1010:
      if (popup == 8) {
        BBX_PRINTF("DLG_TYPE_FULL_DONE_RECORD\n");
        request(MSG_ID_REC_STOP, 0);
      }
      break;
    case UMSG_RECORD_DONE_TOAST2: {
      static constexpr int kByChange[5] = {3, 16, 7, 11, 13};
      // The value set at the start is 0xFF, which fails the bound and sends nothing; the bound
      // also keeps the index inside the five entries.
      if (s.mChangeWnd < 5) request(kByChange[s.mChangeWnd], 0);
      break;
    }
    case UMSG_SHOW_SLEEP_POPUP:
      // Shown only if no menu, event recording or other popup is active.
      if (!s.mMainMenu && liveManager.emrState == 0 && preview_popup_type == 0) {
        s.mSleepPopup = 1;
        dlg(1, 11);
      }
      break;
    case 1021: case UMSG_REARCAM_STATUS_CONNECT: rearcam_connect(); break;
    case 1022: case UMSG_REARCAM_SATUS_DISCONNECT: rearcam_disconnect(); break;
    case 1024:
      BBX_PRINTF("reboot - UMSG_REAR_CAMERA_RECORD_STOP_START\n");
      request(MSG_ID_REBOOT_SYSTEM_PHASE_3, 0);
      break;
    case 1028: on_safe_drive_data(u); break;
    case 1031: BBX_PRINTF("UMSG_WAKEUP_RECORD_START_DONE\n"); break;
    case 1032: dlg(3, 12); break;
    case 1034: if (wifi_active()) dlg(12, 4); break;
    case 1035:
      if (wifi_active()) {
        gui_prompt(1659);
        gui_prompt(1640);
      }
      break;
    case 1037: popup_done(); break;
    case 1038:
      // A repeated event during an app session is ignored, so the dialogs are not opened twice.
      if (devicestatus.mWiFiStatus != kWiFiApp) {
        devicestatus.mWiFiStatus = kWiFiApp;
        request(MSG_ID_DLG_STATE, 0);
        usleep(100 * 1000);
        dlg(4, 0);
        // The toast comes after dialog 4/0; when it times out, on_toast_timeout shows 4/0 again.
        dlg(1, 3);
      }
      break;
    case 1039: case 1073:
      call(guiLink.waitWebRequestDone);
      // The two events differ in this call alone: 1039 uses wifiRequestOff and 1073
      // wifiRequestApOff.
      call(u.code == 1039 ? guiLink.wifiRequestOff : guiLink.wifiRequestApOff);
      volume_mic_from_settings();
      gui_prompt(1636);
      toast(4);
      break;
    case UMSG_SDCARD_STATE_CHANGE:
      gui_prompt(1659);
      dlg(0, 3);
      request(MSG_ID_REC_STOP, 0);
      break;
    case 1041:
      // Merely arms the popup; popup_timers raises it, times it and clears the request.
      s.mFvmaRequest = 1;
      break;
    case 1048: if (devicestatus.mWiFiStatus == 1) dlg(5, 22); break;
    case 1049: s.mMainMenu = 0; break;
    case UMSG_TOAST_TIMEOUT_CLOSE: on_toast_timeout(popup); break;
    case 1061: dlg(0, 18); break;
    case 1062:
      gui_prompt(1607);
      dlg(0, 14);
      break;
    case 1064: gui_prompt(1636); break;
    case 1065: case 1066: s.mLdwsRequest = 1; break;
    case 1071:
      call(guiLink.waitWebRequestDone);
      request(MSG_ID_DRIVING_TO_PARKING, 0);
      break;
    case 1009: case 1026:
      if (u.code == 1009 ? wifi_active() : devicestatus.mWiFiStatus == kWiFiApp)
        BBX_PRINTF("USER_TIMER_OVER_CLOSE_MENU / USER_DEF_EVENT_MSG_LOCAL_TIMER_1 = %d \n", u.code);
      break;
    default: break;
  }
  return true;
}

// False when the window closes.
bool take_events() {
  // Empties the queue in one go and stops early at the event that closes the window.
  SDL_Event ev;
  while (SDL_PollEvent(&ev))
    if (!Preview_HandleEvent(ev)) return false;
  return true;
}

// --- Pass counters ------------------------------------------------------------------------------
void popup_timers(int dt) {
  LiveManager& m = liveManager;
  LiveStatus& s = m.mCrnStatus;
  if (s.mLdwsRequest) {
    // An open popup keeps the flag from being raised, but the time below runs on regardless.
    if (preview_popup_type == 0 && ldws_popup_flag == 0)
      ldws_popup_flag = m.lastUserEvent == 1065 ? 1 : 2;
    // With passes of 100 ms the total first exceeds 2459 on the 25th, at 2500.
    if ((m.ldwsCount += dt) > kPopupMs) {
      ldws_popup_flag = 3;
      m.ldwsCount = 0;
    }
    if (ldws_popup_flag == 3) {
      ldws_popup_flag = 0;
      s.mLdwsRequest = 0;
    }
  } else if (m.ldwsCount != 0) {
    // The request was withdrawn before its time ran out, so the flag and the count go back to
    // idle.
    ldws_popup_flag = 0;
    m.ldwsCount = 0;
  }
  if (s.mFvmaRequest) {
    // Same course as above, but with -1 as the idle value.
    if (preview_popup_type == 0 && fvma_popup_flag == -1) fvma_popup_flag = 1;
    if ((m.fvmaCount += dt) > kPopupMs) {
      fvma_popup_flag = 0;
      m.fvmaCount = 0;
    }
    if (fvma_popup_flag == 0) {
      s.mFvmaRequest = 0;
      fvma_popup_flag = -1;
    }
  } else if (m.fvmaCount != 0) {
    fvma_popup_flag = -1;
    m.fvmaCount = 0;
  }
}

// The timers advance by the time since the last pass, at least 1 ms (a pass of the loop).
void pass_counters() {
  LiveManager& m = liveManager;
  LiveStatus& s = m.mCrnStatus;
  const int64_t now = gui_now_ms();
  // A clock that stood still or went back counts as 1 ms, so the timers still move forward.
  const int dt = int(std::clamp<int64_t>(now - m.lastPassMs, 1, kMaxStepMs));
  m.lastPassMs = now;
  ++m.passes;
  if (!s.mRunning) return;
  // Any excess is dropped: with passes of 100 ms the blink toggles on every ninth one, at 900 ms.
  if ((m.blinkCount += dt) >= kBlinkMs) {
    s.mBlink ^= 1;
    m.blinkCount = 0;
  }
  // The hide time runs while the info view is visible and uncovered. A menu or popup resets it, so
  // the view then gets its full time again.
  if (!s.mMainMenu && preview_popup_type == 0 && s.mLcdInfoStatus == 0 && s.mInfoView) {
    if ((m.hideCount += dt) > kInfoHideMs) {
      BBX_PRINTF("start hide info view %d \n", m.hideCount);
      s.mInfoView = 0;
      m.hideCount = 0;
    }
  } else {
    m.hideCount = 0;
  }
  popup_timers(dt);
}

// Puts the flags back to their idle values, so that a window opened later does not inherit a popup
// or request from this one.
void preview_end() {
  LiveStatus& s = liveManager.mCrnStatus;
  if (s.mMainMenu) request(MSG_ID_MENU_TIMER, 0);
  s.mMainMenu = 0;
  s.mRunning = 0;
  fvma_popup_flag = -1;
  preview_popup_type = 0;
  safedrive_popup_flag = 0;
  exitRequest = -1;
  devicestatus.mLiveViewState = 255;
  BBX_PRINTF("Preview_MsgQueue_Thread End\n");
}

}  // namespace

// False means that the window is to close. Keys and mouse buttons are handled alike, whichever key
// it is.
bool Preview_HandleEvent(const SDL_Event& ev) {
  switch (ev.type) {
    case SDL_KEYDOWN: case SDL_MOUSEBUTTONDOWN: input_down(); return true;
    case SDL_KEYUP: case SDL_MOUSEBUTTONUP: input_up(); return true;
    case SDL_QUIT: return false;
    case SDL_USEREVENT: return on_user_event(ev.user);
    default: return true;
  }
}

// Pulls the status of the other units through guiLink; an absent hook reads as 0.
void Refresh_Preview() {
  LiveManager& m = liveManager;
  LiveStatus& s = m.mCrnStatus;
  // Kept from before the update, so that entering or leaving GPS status 2 can be detected further
  // down.
  const uint8_t oldGps = s.mGpsStatus;
  s.mGpsStatus = uint8_t(link_or(guiLink.gpsStatus, 0));
  s.mGpsSpeed = link_or(guiLink.gpsSpeed, 0);
  s.mAdasIcon = m.adasIcon;
  s.mCameraMode = m.cameraMode;
  m.eventState = devicestatus.mEventStatus.load();
  s.mEventState = m.eventState;
  const int volt = link_or(guiLink.supplyVoltage, 0) / 10;
  const int64_t nowMs = gui_now_ms();
  const int dt = int(std::clamp<int64_t>(nowMs - m.lastRefreshMs, 1, kMaxStepMs));
  m.lastRefreshMs = nowMs;
  // A new voltage is taken over after 1000 ms of refreshes that differ from the shown one, about
  // ten at 100 ms. This keeps a brief dip off the display.
  if (volt != s.mVoltage && (m.voltageDiffer += dt) >= kVoltageMs) {
    s.mVoltage = volt;
    m.voltageDiffer = 0;
  }
  s.mAuxCharge = link_or(guiLink.auxCharge, 0);
  s.mAuxPower = link_or(guiLink.auxPower, 0);
  // RequestEmrRecord sets emrWatch; once the event status is back at 0 the recording is over and
  // both flags are cleared. An open menu delays this.
  if (!s.mMainMenu && m.emrWatch == 1 && s.mEventState == 0) {
    m.emrState = 0;
    m.emrWatch = 0;
    if ((s.mInfoView || s.mLcdInfoStatus != 0) && !s.mSleepPopup) gui_prompt(1653);
  }
  s.mEmrState = m.emrState;
  s.mEmrWatch = m.emrWatch;
  const time_t now = time(nullptr);
  tm t;
  localtime_r(&now, &t);
  if (t.tm_min != m.lastMin) {
    BBX_PRINTF("nLastMin = %d tGetTime.tm_min = %d \n", m.lastMin, t.tm_min);
    m.lastMin = t.tm_min;
  }
  // Acts on the change, not the state, so a steady GPS status does not repeat the request. The
  // icon state prevents asking for what is already so.
  if (s.mGpsStatus == 2 && oldGps != 2 && s.mAdasIcon == 0)
    request(MSG_ID_ADAS_ICON_TIMER, 1);
  else if (s.mGpsStatus != 2 && oldGps == 2 && s.mAdasIcon != 0)
    request(MSG_ID_ADAS_ICON_TIMER, 0);
  // A raw byte comparison, which relies on the structure having been zeroed at the start.
  if (std::memcmp(&s, &m.mLastStatus, sizeof s) != 0) {
    ++m.changes;
    m.mLastStatus = s;
  }
}

void* Preview_MsgQueue_Thread(void*) {
  // Must be 0 before the loop tests it; the idle value -1 would end the window at once.
  exitRequest = 0;
  devicestatus.mLiveViewState = 0;
  BBX_PRINTF("Preview_MsgQueue_Thread Start\n");
  init_live_manager();
  request(MSG_ID_RECORD_MODE, liveManager.mCrnStatus.mRecordMode);
  adas_icon_start();
  Preview_initScreen();
  discard_events();
  for (;;) {
    // Read before the queue is emptied, so that an event pushed between the emptying and the wait
    // can be noticed by the wait instead of being left until the refresh time.
    const unsigned seen = gui_event_count();
    if (exitRequest != 0 || !take_events() || gui_window_close_requested()) break;
    Refresh_Preview();
    pass_counters();
    gui_event_wait(seen, kRefreshMs);
  }
  preview_end();
  return nullptr;
}

int Create_PreviewWindow(int start_flag) {
  // Stored before the thread starts, because Preview_initScreen reads it there.
  startFlag = start_flag;
  BBX_PRINTF("g_record_start_flag = %d\n", start_flag);
  int ret = gui_window_start(WND_PREVIEW, Preview_MsgQueue_Thread, nullptr, "Preview");
  if (ret != 0) BBX_ERR("Error Create_SetupScreenWindow Thread exit! ret[%d]\n", ret);
  return ret;
}

int RequestEmrRecord() {
  LiveManager& m = liveManager;
  // The atomic exchange lets just one of several simultaneous callers see 0 and set up the event.
  // The old value goes along in the message: 0 for a new event, 1 if one was already running.
  const uint8_t before = m.emrState.exchange(1);
  if (before == 0) {
    m.eventState = 1;
    m.emrWatch = 1;
    devicestatus.mEventStatus = 1;
  }
  return request(MSG_ID_MANUAL_EVENT, before);
}

int GetEmrStatus() { return liveManager.emrState; }
int GetLiveCameraMode() { return liveManager.cameraMode; }
void SetLiveCameraMode(int mode) { liveManager.cameraMode = uint8_t(mode); }
void SetAdasIconState(int flag) { liveManager.adasIcon = uint8_t(flag); }
void RequestPreviewExit() { exitRequest = -1; }
int IsPopupShown() { return preview_popup_type == 1 ? 1 : 0; }
void ShowRecordDoneToast() { gui_push_event(UMSG_RECORD_DONE_TOAST2, 0, 0); }

void ShowToastPopupOnly(int type) {
  // Ends the menu and its timer first, so that the menu state does not linger under the toast.
  request(MSG_ID_MENU_TIMER, 0);
  liveManager.mCrnStatus.mMainMenu = 0;
  BBX_PRINTF("[PREVIEW] ShowToastPopup :: Type [%d] \n", type);
  preview_popup_type = 1;
  ShowDlg(1, type);
}

void live_safe_update_reset() {
  safeUpdateDone = 0;
  adasUpdateFlag = 0;
}

// Returns 1 after installing files from the card; the caller then leaves the rest of the start to
// the closing of the update dialog. Otherwise it returns 0 and the start goes on.
int IsSafeUpdate() {
  // With "gmt.txt" (a test card) the files stay on the card, so the flag stops a second
  // install; without it they leave the card and there is nothing to install again.
  if (safeUpdateDone) return 0;
  const bool gmt = access(kGmtFile, F_OK) == 0;
  if (link_or(guiLink.speedCamUpdateFound, 0) != 1) {
    if (gmt)
      safeUpdateDone = 1;
    else if (remove(kCardDb) != 0 && access(kCardDb, F_OK) == 0)
      BBX_PRINTF("[%s:%d] remove fail %s\n", __FILE__, __LINE__, kCardDb);
    if (guiLink.safeDriveNotify) guiLink.safeDriveNotify(1);
    return 0;
  }
  request(MSG_ID_REC_START, 0);
  char cmd[160];
  // The old files go first, so that nothing of an earlier database remains beside the new copies.
  std::snprintf(cmd, sizeof cmd, "rm -fr %s/speedcam*.*", kSafetyDir);
  std::system(cmd);
  std::snprintf(cmd, sizeof cmd, "cp -a %s %s/speedcam.bin", kCardDb, kSafetyDir);
  std::system(cmd);
  std::snprintf(cmd, sizeof cmd, "cp -a %s %s/speedcam.tar.gz", kCardArchive, kSafetyDir);
  std::system(cmd);
  gui_prompt(1659);
  BBX_PRINTF("DrawSafetyUpdate\n");
  dlg(3, 12);
  if (!gmt) {
    remove(kCardDb);
    if (remove(kCardArchive) != 0)
      BBX_PRINTF("[%s:%d] remove fail /mnt/extsd/speedcam.tar.gz file\n", __FILE__, __LINE__);
  } else {
    safeUpdateDone = 1;
  }
  call(guiLink.safeDriveStop);
  // Done between stop and start, so that the unit starts again without the earlier temporary copy.
  remove("/tmp/speedcam.bin");
  call(guiLink.safeDriveStart);
  CommitSetting();
  adasUpdateFlag = 1;
  return 1;
}

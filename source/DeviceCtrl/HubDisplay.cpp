// Display, windows, driver assist and cameras: the hub opens windows on request, reacts to
// keys and touches, switches the backlight, passes driver-assist alarms to the windows with
// their prompts, follows camera connection changes and drives the camera LED and brightness.
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "AudioCtrl/AudioCtrl.h"
#include "DeviceCtrl/CapConfig.h"
#include "DeviceCtrl/DevHelpers.h"
#include "DeviceCtrl/DeviceCtrl.h"
#include "DeviceCtrl/HubTick.h"
#include "DeviceCtrl/hub_display.h"
#include "DeviceCtrl/hub_power.h"
#include "DeviceCtrl/hub_record.h"
#include "DeviceCtrl/hub_state.h"
#include "EventManager/EventManager.h"
#include "Gui/Dialog.h"
#include "Gui/GuiCtrl.h"
#include "Gui/LiveView.h"
#include "Led/Led.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_send.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Status/status.h"
#include "dashcam/log.h"

// Turns one queue message at a time into GUI codes, backlight changes, prompts and saved settings.
// hub_display_dispatch() tries the two window tables first and its switch second. The handlers
// share hub, hubTick and the backlight flags, so what one handler leaves there decides what a
// later one does; SetupStatusFlag, for example, is raised by enter_setup(), holds back the alarms
// and is dropped on the return to the live view. Window start failures arrive separately through a
// locked list that hub_display_take_reports() empties. The hooks in this link may be unset, so
// each is tested before its call.
HubDisplayLink hubDisplayLink;

namespace {

constexpr uint8_t kSourceWebApp = 1;
constexpr int kWndLiveView = 25;
constexpr int kWndWatchView = 26;
constexpr int kPmParking = 4;
constexpr int kLedEventRec = 5;
constexpr int kLedEventMic = 6;
constexpr int kLedEventGps = 8;
constexpr int kUserEventAssist = 1028;
// Compared with a strict "greater than", so two keys within one second must be at least 350000
// microseconds apart to beep twice.
constexpr int kKeyBeepGapUs = 349999;
constexpr const char* kSettingsDevice = "/dev/nandg";

bool parking() { return devicestatus.mParking == 1; }
void W(int wnd, const BBX_MSG_DATA& m) { Send_Wnd_To_GUICtrl(hub.q.gui, wnd, m.param1, m.param2); }
void G(int code, int p1 = 0, int p2 = 0) { Send_Msg_To_GUICtrl(hub.q.gui, code, p1, p2); }
void prompt(int id) {
  if (hubDisplayLink.queuePrompt)
    hubDisplayLink.queuePrompt(unsigned(id));
  else
    AudioCtrl_PlayVoice(unsigned(id), 1);
}
void safe_drive_notify(int on) {
  if (hubDisplayLink.safeDriveNotify) hubDisplayLink.safeDriveNotify(on);
}
void reply_for_app(const BBX_MSG_DATA& m, int code) {
  if (m.app.source == kSourceWebApp) hub_web_reply(code);
}

// Setup stops the recording-run flag, so the GPS handlers send no command 617 meanwhile, and
// raises SetupStatusFlag, on which the alarm and assist handlers return early. Only the B variant
// also restarts the backlight machine.
void enter_setup(bool b_variant) {
  safe_drive_notify(0);
  gsensorRequestArm(0);
  disable_timer = 0;
  hub.recordRun = 0;
  hub.SetupStatusFlag = 1;
  if (b_variant) hub_backlight_restart();
}

// Backlight helpers of the rules below.
void backlight_on() { gBackLightCurrStatus = 1; }
// Lights the display only if it was switched off temporarily; a display that is dark for another
// reason stays dark.
void end_temp_off() {
  if (gLCDTempOff_flag == 1) {
    gLCDTempOff_flag = 0;
    backlight_on();
  }
}
void clear_machine() {
  hub.backlight.state = 0;
  hub.backlight.step = 0;
  hub.backlight.count1 = 0;
  hub.backlight.count2 = 0;
}
bool lcd_off_mode0() { return bbx_cfg_info.mLcdOffMode == 0; }

// wake(reason, text): a driver-assist alarm lights the display during a screen timeout.
void wake(uint8_t* reason, const char* text) {
  auto& t = hubTick;
  // The reason byte is a latch: once set, the same kind of alarm does not light the display again
  // until the byte is cleared, as assist_close() does for its own. A null reason means no latch.
  if (t.screenTimedOut != 1 || !lcd_off_mode0() || (reason && *reason)) return;
  backlight_on();
  BBX_PRINTF("%s\n", text);
  if (reason) *reason = 1;
  t.brightReason = 1;
}

// Common end of the alarm handlers. A backlight machine in state 3 or higher is moved to step 3
// and a temporary switch-off is ended, but not in parking.
void alarm_rule() {
  if (hub.backlight.state >= 3 && !parking()) {
    end_temp_off();
    hub.backlight.step = 3;
  }
  hub.SetupStatusFlag = 0;
  AdasStartStatus = 1;
}

// --- Windows -----------------------------------------------------------------------------------
struct WndRow {
  // Message identifier. A byte is enough for the rows below, whose highest is 216; an identifier
  // above 255 would not fit.
  uint8_t id;
  uint8_t wnd;
  uint8_t setup;  // 0 none, 1 enter setup, 2 the B variant
};
// Row {3, 0, 2} reads: message 3 opens window 0 and enters setup in the B variant. Identifiers
// must stay unique across this table and kCodes, because the first match wins and hides later
// rows.
constexpr WndRow kWindows[] = {
    {3, 0, 2},   {7, 1, 2},   {11, 4, 2},  {13, 9, 2},  {14, 14, 1}, {16, 16, 1}, {216, 78, 1},
    {4, 2, 0},   {5, 3, 0},   {8, 5, 0},   {9, 6, 0},   {10, 7, 0},  {12, 8, 0},  {15, 15, 0},
    {17, 12, 0}, {18, 11, 0}, {19, 10, 0}, {20, 13, 0}, {24, 20, 0}, {25, 21, 0}, {26, 22, 0},
    {29, 23, 0}, {94, 45, 0},
};
struct CodeRow {
  uint8_t id;
  uint8_t code;
};
// These requests go out as a plain GUI code, without the close code 28 that precedes a window
// change: message 42 sends just code 29.
constexpr CodeRow kCodes[] = {{42, 29}, {43, 30}, {44, 31}, {48, 34},
                              {49, 35}, {50, 36}, {53, 39}, {55, 41}};

// Returns false for an identifier in neither table, which lets the dispatcher go on to its switch.
// Both parameters are forwarded unchanged.
bool window_request(const BBX_MSG_DATA& m) {
  for (const WndRow& r : kWindows) {
    if (r.id != m.msg_id) continue;
    W(r.wnd, m);
    if (r.setup) enter_setup(r.setup == 2);
    return true;
  }
  for (const CodeRow& r : kCodes) {
    if (r.id != m.msg_id) continue;
    G(r.code, m.param1, m.param2);
    return true;
  }
  return false;
}

// --- Other messages ------------------------------------------------------------------------------
void return_live_view(const BBX_MSG_DATA& m) {
  ReloadSetting(kSettingsDevice);
  MakeCapConfig(&capConfig);
  // The power manager is told of parking either because parking was already pending or because the
  // request itself carries 4.
  if (hubPower.parkingPending || m.param1 == 4)
    Send_Msg_To_PowerManager(hub.q.power, kPmParking, 0);
  W(kWndLiveView, m);
  change_led_status(kLedEventRec, 1);
  safe_drive_notify(1);
  pre_wnd_id = kWndLiveView;
  disable_timer = 1;
  hubTick.setup_off_timer = 0;
  // Queued rather than called, so the change to parking is handled after this function has
  // finished and cleared SetupStatusFlag.
  if (hubPower.parkingPending) hub_self_send(MSG_ID_DRIVING_TO_PARKING);
  hubTick.setupTimerOn = 0;
  hub.SetupStatusFlag = 0;
}

void setup_save_live_view() {
  ReloadSetting(kSettingsDevice);
  MakeCapConfig(&capConfig);
  G(kWndLiveView, 0);
  // G() sends only the code and does not record the window, so the current window is noted by
  // hand.
  pre_wnd_id = kWndLiveView;
  safe_drive_notify(1);
  hub.SetupStatusFlag = 0;
}

void backlight_on_rule() {
  if (gBackLightCurrStatus == 0 || gLCDTempOff_flag == 1) {
    backlight_on();
    gLCDTempOff_flag = 0;
    // States 0 to 2 are kept; a higher state falls back to 0, because the display has just been
    // lit by hand.
    if (hub.backlight.state > 2) hub.backlight.state = 0;
  }
}

void screen_touch() {
  auto& t = hubTick;
  const int wnd = pre_wnd_id;
  if (wnd == kWndLiveView) {
    g_watchview_event_flag = 0;
    backlight_on_rule();
    t.liveIdleSeconds = 0;
    t.screenTimedOut = 0;
    if (hub.backlight.step >= 2 && hub.backlight.state > 2) clear_machine();
  } else if (wnd == kWndWatchView) {
    // In the watch view, a touch on a temporarily dark display only lights it; on a lit display it
    // also asks for the live view. The test must come before backlight_on_rule(), which clears the
    // flag it reads.
    if (!(gLCDTempOff_flag == 1 && gBackLightCurrStatus != 1)) {
      Send_Wnd_To_GUICtrl(hub.q.gui, kWndLiveView, 10, 0);
      t.liveIdleSeconds = 0;
      t.screenTimedOut = 0;
    }
    backlight_on_rule();
    if (hub.backlight.step >= 2 && hub.backlight.state > 2) clear_machine();
  }
}

void key(const BBX_MSG_DATA& m) {
  timeval now;
  if (hubDisplayLink.now)
    hubDisplayLink.now(&now);
  else
    gettimeofday(&now, nullptr);
  const timeval& last = hub.lastKeyTime;
  const long gap = long(now.tv_usec) - long(last.tv_usec);
  // The gap is taken from the last key that passed this test, not from the last key pressed. Keys
  // at 100.0, 100.2 and 100.4 s beep at the first and third: 200000 is too short, 400000 is
  // enough. A new second always passes, so 100.9 and 101.1 s both beep. The negative bound covers
  // a clock set back within the second.
  if (now.tv_sec != last.tv_sec || gap > kKeyBeepGapUs || gap < -kKeyBeepGapUs) {
    if (m.param1 == 0) {
      prompt(1657);
      // This sleep holds up the calling thread, and with it the next message, for 50 ms.
      usleep(50 * 1000);
    }
    hub.lastKeyTime = now;
  }
  auto& t = hubTick;
  t.setup_off_timer = 0;
  // Any key in parking restarts the parking display timer and lights the display if that timer had
  // switched it off.
  if (parking()) {
    t.g_ParkingMode_Timer = 0;
    if (t.g_ParkingMode_DispOff) {
      t.g_ParkingMode_DispOff = 0;
      backlight_on();
    }
  }
  if (pre_wnd_id == kWndLiveView && hub.SetupStatusFlag == 0 && hubDisplayLink.safeDriveShortDisable)
    hubDisplayLink.safeDriveShortDisable();
  end_temp_off();
  HubBacklight& b = hub.backlight;
  // States 0 and 2 are left alone. From the others, 4 returns to 0 and the rest go to 1; the step
  // and counters are reset only outside parking.
  if (b.state != 0 && b.state != 2) {
    if (!parking()) {
      b.step = 0;
      b.count1 = 0;
      b.count2 = 0;
    }
    b.state = b.state == 4 ? 0 : 1;
  }
  // Still dark at this point means neither the parking timer nor a temporary switch-off was the
  // cause. The stored off setting that display_onoff() writes is therefore cleared and saved.
  if (gBackLightCurrStatus == 0) {
    backlight_on();
    bbx_cfg_info_last.mLcdOffAtBoot = 0;
    CommitSetting();
  }
}

// The app's volume: 0..4 only, so that no other prompt is played for it.
void volume(const BBX_MSG_DATA& m) {
  if (m.param1 < 0 || m.param1 > 4) {
    BBX_ERR("volume %d refused\n", m.param1);
    return;
  }
  bbx_cfg_info_last.Environment_cfg.m_Volume = uint8_t(m.param1);
  // 0 has its own prompt, 1603; levels 1 to 4 give 1620 to 1623.
  prompt(m.param1 == 0 ? 1603 : 1619 + m.param1);
  // While setup is open the new volume is not committed here, unless the Wi-Fi status is 12 or the
  // cloud is connected.
  if (hub.SetupStatusFlag != 1 || devicestatus.mWiFiStatus == 12 || devicestatus.mCloudConnected)
    CommitSetting();
  reply_for_app(m, MSG_ID_VOLUME);
}

// A nonzero param1 mutes. The mute byte is stored and capConfig rebuilt before the capture command
// goes out: 622 for muted, 621 for unmuted.
void mic(const BBX_MSG_DATA& m) {
  bbx_cfg_info_last.Environment_cfg.m_MicMute = uint8_t(m.param1);
  MakeCapConfig(&capConfig);
  if (m.param1 != 0) {
    hub_capture(622, false);
    prompt(1618);
    change_led_status(kLedEventMic, 2);
  } else {
    hub_capture(621, false);
    prompt(1619);
    change_led_status(kLedEventMic, 0);
  }
  CommitSetting();
  reply_for_app(m, MSG_ID_MIC);
}

// Any value other than 1 stops the timer and also clears the icon flag; the count restarts from
// zero either way.
void adas_icon_timer(int on) {
  hubTick.adasIconTimer = on == 1;
  if (on != 1) g_adas_icon_flag = 0;
  hubTick.adasIconCount = 0;
}

void assist_close(const BBX_MSG_DATA& m) {
  if (hub.SetupStatusFlag) return;
  gui_push_event(kUserEventAssist, m.param1, m.param2);
  if (hubTick.screenTimedOut && lcd_off_mode0()) {
    BBX_PRINTF("Drive Assist close, Bright OFF\n");
    hubTick.assistReason = 0;
  }
  HubBacklight& b = hub.backlight;
  if (pre_wnd_id != kWndWatchView && b.step == 1) {
    if (gLCDTempOff_flag != 1) {
      gBackLightCurrStatus = 0;
      gLCDTempOff_flag = 1;
    }
    // The state is kept before clear_machine() zeroes it: 0 stays 0, and any other state becomes
    // 2, which a later key press leaves alone.
    const int was = b.state;
    clear_machine();
    b.state = was == 0 ? 0 : 2;
  }
}

// The window gets the event in any case outside setup. The backlight machine is touched only from
// state 3 up, with step 3 in the watch view and step 2 elsewhere.
void assist_start(const BBX_MSG_DATA& m) {
  if (hub.SetupStatusFlag) return;
  gui_push_event(kUserEventAssist, m.param1, m.param2);
  HubBacklight& b = hub.backlight;
  if (b.state >= 3) {
    end_temp_off();
    b.step = pre_wnd_id == kWndWatchView ? 3 : 2;
    b.count1 = 0;
    b.count2 = 0;
  }
  wake(&hubTick.assistReason, "Drive Assist start, Bright On");
}

void adas_event(const BBX_MSG_DATA& m) {
  if (hub.SetupStatusFlag || parking()) return;
  if (bbx_cfg_info.mAdasSpeaker != 0) {
    // With a voice setting, values 1 to 4 end here and never reach the backlight rules below. 5
    // and 6 switch the icon state on or off and then go on.
    if (m.param2 >= 1 && m.param2 <= 4) return;
    if (m.param2 == 5) SetAdasIconState(1);
    if (m.param2 == 6) SetAdasIconState(0);
  }
  if (hubTick.screenTimedOut && lcd_off_mode0()) {
    backlight_on();
    BBX_PRINTF("adas start, Bright On\n");
    hubTick.screenTimedOut = 0;
    // The idle count resumes at 56 here, whereas a touch sets it to 0.
    hubTick.liveIdleSeconds = 56;
  }
  if (hub.backlight.state >= 3) {
    end_temp_off();
    hub.backlight.step = 3;
    hub.backlight.count1 = 0;
    hub.backlight.count2 = 0;
  }
}

// Command 617 carries the GPS state in capConfig: refreshed before every send.
void gps_state(int lcd, int led_option) {
  if (hub.recordRun == 1) hub_capture(617, true);
  hubTick.gLCDControl_by_GPS = lcd;
  if (!parking()) change_led_status(kLedEventGps, led_option);
}

// The fix prompt is played once, and only while recording runs, setup is closed and the car is not
// parked. Otherwise gpsPromptDeferred is set, and from then on this function keeps deferring until
// the flag is cleared elsewhere. The capture command and the LED do not depend on the prompt.
void gps_fix() {
  auto& t = hubTick;
  if (!t.gpsFixPromptDone) {
    if (!hubRec.gpsPromptDeferred && hub.recordRun == 1 && hub.SetupStatusFlag == 0) {
      if (parking()) {
        hubRec.gpsPromptDeferred = 1;
      } else {
        prompt(AUDIO_PROMPT_GPS_FIX);
        bbx_cfg_info_last.mOption30 = 0;
        CommitSetting();
        t.gpsFixPromptDone = 1;
      }
    } else {
      hubRec.gpsPromptDeferred = 1;
    }
  }
  if (hub.recordRun == 1) hub_capture(617, true);
  if (t.gLCDControl_by_GPS != 0) t.gLCDControl_by_GPS = 20;
  if (!parking()) change_led_status(kLedEventGps, 2);
}

// Level 0 picks the brightness by time of day, 1 gives 200 and 3 gives 100; every other level, 2
// included, gives 0.
void led_bright(int level) {
  switch (level) {
    case 0: SetLedBrightByTime(); break;
    case 1: SetLedBright(200); break;
    case 3: SetLedBright(100); break;
    default: SetLedBright(0); break;
  }
}

void display_onoff(const BBX_MSG_DATA& m) {
  if (m.param1 == 1) {
    // While the card format flag is set, only the backlight switches, in both directions: no
    // setting is saved and no prompt is played.
    if (mSDCardForamtFlag) {
      gBackLightCurrStatus = 0;
      return;
    }
    if (hub.SetupStatusFlag) {
      hubTick.setup_off_timer = 0;
      disable_timer = 1;
      G(52, 1);
    }
    if (hub.backlight.state == 0 || hub.backlight.state == 2) hub_backlight_restart();
    gBackLightCurrStatus = 0;
    // Saving the off state makes it outlast this session; switching on below, or a key on the dark
    // display, clears it again.
    bbx_cfg_info_last.mLcdOffAtBoot = 1;
    CommitSetting();
    prompt(1657);
    usleep(50 * 1000);
    return;
  }
  backlight_on();
  if (!mSDCardForamtFlag) {
    bbx_cfg_info_last.mLcdOffAtBoot = 0;
    CommitSetting();
  }
}

// A param1 of 1 arms the dialog timer at 0 and keeps params 2 to 5 for the code 48 that closes the
// dialog. With param4 = 2, two ticks pass quietly and the third sends it. Anything else disarms
// with -1.
void dlg_state(const BBX_MSG_DATA& m) {
  auto& t = hubTick;
  if (m.param1 == 1) {
    t.dlgTicks = 0;
    t.dlgParam[0] = m.param2;
    t.dlgParam[1] = m.param3;
    t.dlgParam[2] = m.param4;
    t.dlgParam[3] = m.param5;
  } else {
    t.dlgTicks = -1;
    for (int& p : t.dlgParam) p = -1;
  }
}

// The camera set after a change: presence bytes, count and the live view's camera mode.
void camera_set(int bits) {
  devicestatus.mCameraBits = uint8_t(bits);
  int count = 0;
  for (int i = 0; i < 4; ++i) {
    devicestatus.mCamPresent[i] = (bits >> i) & 1;
    count += (bits >> i) & 1;
  }
  devicestatus.mCamCount = uint8_t(count);
  // The mode is one less than the camera count: bits 3 give two cameras and mode 1, a single
  // camera gives 0, and no camera gives -1.
  SetLiveCameraMode(count - 1);
}

bool display_on() { return gBackLightCurrStatus == 1; }

// Used for a camera that appears as well as for one that leaves, when the car is parked or the
// display is off. The power-off request is queued for a later pass.
void cam_lost_parking() {
  SetRearCamReboot(0);
  hub_self_send(MSG_ID_POWER_OFF_MODE);
}

void cam_disconnect(const BBX_MSG_DATA& m) {
  // param1 holds the cameras that changed and param2 the set that remains. A report about cameras
  // already absent is ignored, so a repeated message does nothing.
  if ((m.param1 & devicestatus.mCameraBits) == 0) return;
  camera_set(m.param2);
  // Only one camera is named to the window, with 1 taking precedence over 4 and 4 over 2: a change
  // of 6 is reported as 4.
  const int bits = (m.param1 & 1) ? 1 : (m.param1 & 4) ? 4 : 2;
  if (parking() || !display_on()) {
    cam_lost_parking();
    return;
  }
  if (hubTick.screenTimedOut && lcd_off_mode0()) {
    // Must run before screenTimedOut is cleared, because wake() does nothing unless that flag is
    // 1.
    wake(nullptr, "rear cam disconnect, Bright On");
    hubTick.screenTimedOut = 0;
  }
  const int w = pre_wnd_id;
  if (w == 25 || w == 26 || w == 59 || w == 23 || w == 24) G(50, 1022, bits);
}

void cam_connect(const BBX_MSG_DATA& m) {
  // One already registered camera among the reported bits is enough to ignore the whole message.
  if (m.param1 & devicestatus.mCameraBits) return;
  camera_set(m.param2);
  if (parking() || !display_on()) {
    cam_lost_parking();
    return;
  }
  const int w = pre_wnd_id;
  if ((w >= 23 && w <= 26) || w == 59) G(51, 1021, m.param1);
}

// 0 starts a count and -1 marks it as stopped.
void timer_ticks(int& ticks, int on) { ticks = on == 1 ? 0 : -1; }

void cam_led(const BBX_MSG_DATA& m) {
  switch (bbx_cfg_info_last.Environment_cfg.mSecurityLed) {
    case 1: CamLed(2); break;
    case 0: CamLed(0); break;
    // Setting 2 follows the message, inverted: a nonzero param1 gives 0 and zero gives 2. Settings
    // 0 and 1 ignore param1.
    case 2: CamLed(m.param1 != 0 ? 0 : 2); break;
    default: break;
  }
}

// The alarm is dropped in setup, in parking, before the assist is ready or under an open popup.
// Otherwise the window gets its code first, then the prompt for speaker setting 1 or 2 is played;
// other settings are silent but still light the display.
void fvma_alarm() {
  if (hub.SetupStatusFlag || parking() || AdasStartStatus != 1 || IsPopupShown() == 1) {
    std::printf("\e[0;32;31m DEBUG [FUN]%s [LINE]%d  SetupStatusFlag : %d ParkingStatus : %d "
                "AdasStartStatus : %d\n\e[0m",
                __func__, __LINE__, hub.SetupStatusFlag, int(devicestatus.mParking),
                AdasStartStatus.load());
    return;
  }
  G(65);
  if (bbx_cfg_info.mAdasSpeaker == 1) prompt(1658);
  if (bbx_cfg_info.mAdasSpeaker == 2) prompt(1808);
  wake(&hubTick.frontReason, "FVMA Alarm, Bright On");
  alarm_rule();
}

void ldws_warning(const BBX_MSG_DATA& m) {
  std::printf("\e[0;32;33m DEBUG [FUN]%s [LINE]%d  LDWS_WARNING %d %d %d %d\n\e[0m", __func__,
              __LINE__, m.param1, m.param2, m.param3, m.param4);
  if (hub.SetupStatusFlag || parking() || AdasStartStatus != 1 || IsPopupShown() == 1) return;
  G(m.msg_id == MSG_ID_LDWS_WARNING_L ? 66 : 67);
  if (bbx_cfg_info.mAdasSpeaker == 1) {
    prompt(1656);
    hub.SetupStatusFlag = 0;
    return;
  }
  if (bbx_cfg_info.mAdasSpeaker == 2) prompt(1807);
  wake(&hubTick.laneReason, "LDWS Alarm, Bright On");
  alarm_rule();
}

// A param1 of 0 withdraws readiness. Otherwise param2 = 1 sets it silently, and other values play
// prompt 1806, but only on the change from 0, which is why the old value is tested before it is
// overwritten.
void adas_ready(const BBX_MSG_DATA& m) {
  if (m.param1 == 0) {
    AdasStartStatus = 0;
  } else if (m.param2 == 1) {
    AdasStartStatus = 1;
  } else {
    if (AdasStartStatus == 0) prompt(1806);
    AdasStartStatus = 1;
  }
}

void live_view_open(const BBX_MSG_DATA& m) {
  int p1 = m.param1;
  // Without camera bit 2, the caller's parameter is replaced by 6 and the recording-run flag is
  // set.
  if ((devicestatus.mCameraBits & 2) == 0) {
    p1 = 6;
    hub.recordRun = 1;
  }
  G(kWndLiveView, p1, 0);
  pre_wnd_id = kWndLiveView;
}

// Windows the window thread could not start, oldest first, until the hub takes them.
std::mutex wndFailedLock;
std::vector<int> wndFailed;

}  // namespace

// May be called from the window thread: it only appends under the lock and leaves pre_wnd_id to
// the thread that takes the reports.
void DeviceCtrl_WindowStartFailed(int code) {
  std::lock_guard<std::mutex> hold(wndFailedLock);
  wndFailed.push_back(code);
}

void hub_display_take_reports() {
  std::vector<int> codes;
  {
    std::lock_guard<std::mutex> hold(wndFailedLock);
    // The swap empties the shared list in one step, so each report is taken once and the lock is
    // not held while the loop logs.
    codes.swap(wndFailed);
  }
  // A window that could not be started must be requested again: its request would otherwise
  // be taken for the window already shown.
  for (const int code : codes) {
    BBX_ERR("window %d could not be started\n", code);
    // Only the window requested last is forgotten. With window 2 current, a late report about
    // window 25 changes nothing.
    if (pre_wnd_id == code) pre_wnd_id = -1;
  }
}

// Static storage starts it at 0, so the alarm handlers stay quiet until it is set to 1.
std::atomic<int32_t> AdasStartStatus;

// Returns true for every identifier handled here, even when the handler decided to do nothing, and
// false for an unknown one.
bool hub_display_dispatch(const BBX_MSG_DATA& m) {
  if (window_request(m)) return true;
  auto& t = hubTick;
  switch (m.msg_id) {
    case 27: G(17); break;
    case 28: G(27); break;
    case MSG_ID_RETURN_LIVE_VIEW: return_live_view(m); break;
    case MSG_ID_SETUP_SAVE_LIVE_VIEW: setup_save_live_view(); break;
    case MSG_ID_SETUP_TIMER:
      W(18, m);
      t.setup_off_timer = 0;
      t.setupTimerOn = 1;
      break;
    case MSG_ID_SCREEN_TOUCH: screen_touch(); break;
    case MSG_ID_KEY: key(m); break;
    case MSG_ID_VOLUME: volume(m); break;
    case MSG_ID_MIC: mic(m); break;
    case MSG_ID_TIMER_OFF:
      disable_timer = 1;
      t.setup_off_timer = 0;
      break;
    case MSG_ID_TIMER_ON:
      disable_timer = 0;
      t.setup_off_timer = 0;
      adas_icon_timer(m.param1);
      break;
    case MSG_ID_ASSIST_CLOSE: assist_close(m); break;
    case MSG_ID_DRIVE_TIME_RESET:
      t.driveSeconds = 0;
      t.driveStage = 0;
      break;
    case MSG_ID_ASSIST_START: assist_start(m); break;
    case MSG_ID_DLG_BOTH_BUTTON:
      // A param2 of 7 asks for the reboot instead of being passed to the window.
      if (m.param2 == 7) {
        BBX_PRINTF("reboot - MSG_ID_DLG_BOTH_BUTTON_CANCEL\n");
        hub_self_send(MSG_ID_REBOOT_SYSTEM_PHASE_3);
      } else {
        G(40, m.param1, m.param2);
      }
      break;
    case MSG_ID_ADAS_EVENT: adas_event(m); break;
    case MSG_ID_SETTINGS_RELOAD: ReloadSetting(kSettingsDevice); break;
    case MSG_ID_WIFI_STOP_DONE:
      if (hubDisplayLink.recWifiStopDone) hubDisplayLink.recWifiStopDone(1);
      break;
    case MSG_ID_GPS_NONE: gps_state(0, 0); break;
    case MSG_ID_GPS_CONNECTED: gps_state(1, 1); break;
    case MSG_ID_GPS_FIX: gps_fix(); break;
    case MSG_ID_GPS_SPEED:
      if (hub.recordRun == 1) hub_capture(617, true);
      break;
    case MSG_ID_CODE46_ON: t.code46Active = 1; break;
    case MSG_ID_CODE46_OFF: t.code46Active = 0; break;
    case MSG_ID_LED_BRIGHT: led_bright(m.param1); break;
    case MSG_ID_DISPLAY_ONOFF: display_onoff(m); break;
    case MSG_ID_TOUCH_HOLD:
      t.isTouchPressed = m.param1 == 1;
      t.touchCal_timer = 0;
      break;
    case MSG_ID_DLG_STATE: dlg_state(m); break;
    case MSG_ID_CAM_DISCONNECT: cam_disconnect(m); break;
    case MSG_ID_CAM_CONNECT: cam_connect(m); break;
    case MSG_ID_PRESENCE_CHECK_ON: t.presenceCheck = 1; break;
    case MSG_ID_PRESENCE_CHECK_OFF: t.presenceCheck = 0; break;
    case MSG_ID_CODE54_TIMER: timer_ticks(t.code54Ticks, m.param1); break;
    case MSG_ID_CODE56_TIMER: timer_ticks(t.code56Ticks, m.param1); break;
    case MSG_ID_CODE60_TIMER: timer_ticks(t.code60Ticks, m.param1); break;
    case MSG_ID_CODE61_TIMER: timer_ticks(t.code61Ticks, m.param1); break;
    case MSG_ID_CAM_LED: cam_led(m); break;
    case MSG_ID_CAM_BRIGHT: CamBright(bbx_cfg_info_last.Environment_cfg.mOption274); break;
    case MSG_ID_FVMA_ALARM: fvma_alarm(); break;
    case MSG_ID_CODE68:
      // 10 is swallowed on purpose of the test, yet the message still counts as handled.
      if (m.param1 != 10) G(68, m.param1, m.param2);
      break;
    case MSG_ID_CODE71_TIMER:
      t.code71Timer = m.param1 == 1;
      t.code71Count = 0;
      break;
    case MSG_ID_LIVE_VIEW_OPEN: live_view_open(m); break;
    case MSG_ID_ADAS_ICON_TIMER: adas_icon_timer(m.param1); break;
    case MSG_ID_ADAS_READY: adas_ready(m); break;
    case MSG_ID_LDWS_WARNING_L:
    case MSG_ID_LDWS_WARNING_R: ldws_warning(m); break;
    case MSG_ID_MENU_TIMER:
      t.menuCloseTimer = m.param1 == 1;
      t.menuCloseCount = 0;
      break;
    case MSG_ID_LED_STOP:
      StopLedManagerThread();
      StopStatusLedManagerThread();
      CamLed(0);
      break;
    case MSG_ID_NOTICE_BEEP: prompt(1661); break;
    default: return false;
  }
  return true;
}

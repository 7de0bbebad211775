// The hub's one-second duties: the steps of message 87 in their order. A step that returns
// true ends the tick ("stop"): the device is about to power off or reboot.
#include "DeviceCtrl/HubTick.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "AudioCtrl/AudioCtrl.h"
#include "DeviceCtrl/CapConfig.h"
#include "DeviceCtrl/DevHelpers.h"
#include "DeviceCtrl/hub_cloud_link.h"
#include "DeviceCtrl/hub_flags.h"
#include "DeviceCtrl/hub_power.h"
#include "DeviceCtrl/hub_state.h"
#include "DiskUtil/DiskUtil.h"
#include "EventManager/EventManager.h"
#include "Gps/gps.h"
#include "Gui/Dialog.h"
#include "Led/Led.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Msg/msg_send.h"
#include "Power/BatteryLine.h"
#include "Power/PowerManager.h"
#include "SafeDrive/SafeDrive.h"
#include "Setting/BbxConfig.h"
#include "Startup/Startup.h"
#include "Status/device_flags.h"
#include "Status/status.h"
#include "Wifi/WebDevCtrl.h"
#include "dashcam/log.h"

// Counters and switches that must last from one tick to the next. The step functions keep no state
// of their own, so resetting this object restarts their timers.
HubTickState hubTick;
// These three are atomic, unlike hubTick, so they can be read and set from outside the hub's
// thread.
std::atomic<int32_t> gLCDTempOff_flag;
std::atomic<int32_t> g_watchview_event_flag;
std::atomic<int32_t> g_adas_icon_flag;

namespace {

// The comparison is "greater than", so the 21st tick without a reset is the one that acts.
constexpr int kAliveLimit = 20;
constexpr int kWndLiveView = 25;
constexpr int kWndWatchView = 26;
constexpr int kWndInitSetting = 70;
constexpr int kWndTouchCal = 17;
constexpr int kCmdRecordStop = 610;
constexpr int kCmdParkingStop = 618;
constexpr int kCmdRecordResume = 619;
constexpr int kCmdTimeLapseResume = 656;
constexpr int kParkingGpsOnSeconds = 600;
constexpr int kParkingGpsOffSeconds = 3000;
// The limit is tested before the tick is counted: after 59 idle ticks the counter stands at 59 and
// the 60th tick acts.
constexpr int kLiveIdleLimit = 59;
constexpr int kBacklightStep2Ticks = 600;
constexpr uint8_t kGpsNoReceiver = 0;
constexpr uint8_t kGpsNoFix = 1;
constexpr uint8_t kGpsFix = 2;
constexpr int kAdasIconSpeed = 29;  // km/h the car must exceed
constexpr int kGpsPromptRearmTicks = 300;
// The Wi-Fi notice dialog shown when heat switches Wi-Fi off, and its LED sign.
constexpr int kDlgWifiNotice = 12;
constexpr int kPopupWifiNotice = 4;
constexpr int kLedEventHeat = 10;
constexpr int kLedHeatOption = 5;

bool parking() { return devicestatus.mParking == 1; }
bool parking_wnd(int wnd) { return wnd == 59 || wnd == 23 || wnd == 24; }

// Posts to the hub's own queue, so the handler runs when the hub next reads it and not inside the
// calling step.
void self_send(int msg_id, int p1 = 0, int p2 = 0) {
  Send_Msg_To_DeviceCtrl(hub.q.device, msg_id, p1, p2, 0);
}
void wnd_code(int code, int p1 = 0, int p2 = 0) { Send_Msg_To_GUICtrl(hub.q.gui, code, p1, p2); }
// With refresh the shared capConfig is rebuilt before it is sent. Without it the config goes out
// as it stands, including single fields changed elsewhere, such as cam_bits in the camera probe.
void capture(int command, bool refresh) {
  if (refresh) MakeCapConfig(&capConfig);
  Send_Config_To_CaptureService(hub.q.capture, command, &capConfig);
}
// Window code with param1 0 and param2..param5.
void wnd_code_params(int code, const int (&p)[4]) {
  BBX_MSG m{};
  m.mtype = MSG_TYPE_GUI_CTRL;
  m.usrData.msg_id = code;
  m.usrData.param2 = p[0];
  m.usrData.param3 = p[1];
  m.usrData.param4 = p[2];
  m.usrData.param5 = p[3];
  // A failed send is logged and the message is lost; nothing repeats it.
  if (msg_queue_send(hub.q.gui, &m, sizeof m.usrData) < 0) BBX_ERR("Send msg - failed\n");
}
// Changes the status value alone. The parking display and LED brightness steps read it to see
// whether the display is on.
void backlight_off() { gBackLightCurrStatus = 0; }

// Step 2: alive supervision. Message 134 resets the count; after 20 silent ticks the hub
// asks once for a reboot, or for power off while parking.
bool tick_alive() {
  // The count is one byte and goes from 255 back to 0. aliveRebootSent keeps the request from
  // being repeated on the ticks above the limit.
  hub.aliveCount = uint8_t(hub.aliveCount + 1);
  if (hub.aliveCount <= kAliveLimit || hub.aliveRebootSent) return false;
  if (parking()) {
    BBX_PRINTF("reboot - Alive Reboot ParkingMode\n");
    usleep(500 * 1000);
    hub.aliveRebootSent = 1;
    hub_power_chain(MSG_ID_SHUTDOWN_SYSTEM_PHASE_1);
    return true;
  }
  // In setup neither the voice nor a record stop is sent; the touch calibration step, for one,
  // already stops the recorder when it sets this flag.
  if (hub.SetupStatusFlag) {
    BBX_PRINTF("reboot - Alive Reboot SetupStatusFlag\n");
  } else {
    if (parking_wnd(pre_wnd_id)) {
      Send_Wnd_To_GUICtrl(hub.q.gui, kWndLiveView, 1, 0);
      setSafeDriveNotify(1);
      sleep(1);
    }
    if (gBackLightCurrStatus == 0) gBackLightCurrStatus = 1;
    AudioCtrl_PlayVoice(AUDIO_PROMPT_NOTICE, 1);
    capture(kCmdRecordStop, false);
    // The stop is merely queued, so this gives the recorder half a second to act on it before the
    // reboot chain starts. The step does not wait for the recorder's report.
    usleep(500 * 1000);
    BBX_PRINTF("reboot - Alive Reboot Normal\n");
  }
  hub_power_chain(MSG_ID_REBOOT_SYSTEM_PHASE_3);
  hub.aliveRebootSent = 1;
  // A requested reboot lets the remaining steps of this tick run, unlike the parking shutdown
  // above.
  return false;
}

// Step 3.
void tick_adas_icon() {
  auto& t = hubTick;
  if (!t.adasIconTimer || g_adas_icon_flag == 1) return;
  // The ten ticks have to be consecutive: one tick without a fix, or at 29 km/h or less, starts
  // the count again.
  if (gGpsData.status == kGpsFix && gGpsData.speed > kAdasIconSpeed)
    ++t.adasIconCount;
  else
    t.adasIconCount = 0;
  if (t.adasIconCount < 10) return;
  BBX_PRINTF("show_adas_timer end \n");
  g_adas_icon_flag = 1;
  t.adasIconTimer = 0;
  t.adasIconCount = 0;
}

// Step 4.
void tick_menu_close() {
  if (!hubTick.menuCloseTimer) return;
  // Counts up to the 11th tick, then sends code 76 and disarms itself.
  if (++hubTick.menuCloseCount < 11) return;
  BBX_PRINTF("preview main menu timer end, close main menu \n");
  wnd_code(76);
  hubTick.menuCloseTimer = 0;
  hubTick.menuCloseCount = 0;
}

// Step 5: the rear-camera type check reboots when it cannot finish.
void tick_angle_check() {
  if (!hubTick.angleCheckRun) return;
  BBX_PRINTF("anglecamtype_timer_count = %d \n", hubTick.anglecamtype_timer_count);
  int n = ++hubTick.anglecamtype_timer_count;
  // Tested before the prompts, so with accOffDuringCheck set the tenth tick reboots instead of
  // playing the voice once more.
  if (n >= 10 && hubTick.accOffDuringCheck == 1) {
    BBX_PRINTF("reboot from acc off during angle rear cam check\n");
    hub_power_chain(MSG_ID_REBOOT_SYSTEM_PHASE_3);
  } else if (n == 5 || n == 10) {
    AudioCtrl_PlayVoice(AUDIO_PROMPT_NOTICE, 1);
    AudioCtrl_PlayVoice(1804, 1);
  } else if (n == 20) {
    BBX_PRINTF("reboot from rear cam check timer over\n");
    hub_power_chain(MSG_ID_REBOOT_SYSTEM_PHASE_3);
  }
}

// Step 6.
void tick_code71() {
  if (!hubTick.code71Timer) return;
  int n = ++hubTick.code71Count;
  // Code 71 goes out on every third tick with a rising number: tick 3 sends 1, tick 6 sends 2, and
  // tick 18 sends 6 and ends the timer.
  if (n % 3 == 0) wnd_code(71, n / 3);
  if (n >= 18) {
    hubTick.code71Timer = 0;
    hubTick.code71Count = 0;
  }
}

// Step 7: a reason lights the display for three or four ticks.
void reason_tick(uint8_t& reason, uint8_t& count) {
  if (!reason) return;
  // Starting from 0 the count reaches 3 after three ticks and the fourth clears the reason. The
  // increment below then leaves 1 behind, so the next reason is already cleared on its third tick.
  if (count > 2) {
    reason = 0;
    count = 0;
  }
  ++count;
}

void tick_backlight_reasons() {
  auto& t = hubTick;
  // The reasons age only while the display has timed out, the off mode is 0 and setup is closed.
  // Otherwise their counts stand still.
  if (t.screenTimedOut != 1 || bbx_cfg_info.mLcdOffMode != 0 || hub.SetupStatusFlag != 0) return;
  reason_tick(t.eventReason, t.eventCount);
  reason_tick(t.frontReason, t.frontCount);
  reason_tick(t.laneReason, t.laneCount);
  // brightReason says that a reason lit the display. The light goes off when none of the four is
  // left, and clearing brightReason makes that happen once. assistReason blocks it too but is not
  // timed in this step.
  if (!t.eventReason && !t.assistReason && !t.frontReason && t.brightReason && !t.laneReason) {
    backlight_off();
    t.brightReason = 0;
    t.laneReason = 0;
  }
}

// Step 8.
void tick_live_idle() {
  auto& t = hubTick;
  // Another window freezes the idle count instead of clearing it, so it goes on where it stopped
  // when the live view returns.
  if (pre_wnd_id != kWndLiveView) return;
  if (t.screenTimedOut == 0 && bbx_cfg_info_last.mLcdOffMode != 1) {
    if (t.liveIdleSeconds >= kLiveIdleLimit) {
      // Mode 0 darkens the display and mode 2 changes to the watch view. Both set screenTimedOut,
      // which keeps this block closed until the flag is cleared elsewhere.
      int mode = bbx_cfg_info_last.mLcdOffMode;
      if (mode == 0) {
        backlight_off();
        t.screenTimedOut = 1;
      } else if (mode == 2) {
        Send_Wnd_To_GUICtrl(hub.q.gui, kWndWatchView, 0, 0);
        g_watchview_event_flag = 0;
        t.screenTimedOut = 1;
      }
      t.liveIdleSeconds = 0;
    }
    // Any Wi-Fi activity counts as use, so the display does not time out during it.
    if (devicestatus.mWiFiStatus != 0)
      t.liveIdleSeconds = 0;
    else
      ++t.liveIdleSeconds;
  }
}

// Step 9, result 1: shut down for heat while parking, once the running event allows it.
void overtemp_shutdown() {
  BBX_PRINTF("[DEV] OverTemp! The Device will be shutdown!\n");
  // Set first, since tick_temperature() starts a shutdown only while this is 0; later hot readings
  // do not repeat it.
  gOverTempFlag = 1;
  bool event = devicestatus.mEventStatus == 1;
  bool park = parking();
  if (during_wakeup_event_record == 0) {
    int mode = bbx_cfg_info_last.mParkingMode;
    if (mode == 1) {
      capture(kCmdParkingStop, true);
    } else if (event && park && g_event_type != 1) {
      // An event other than motion may finish its recording. The shutdown goes on when
      // MSG_ID_EVENT_RECORD_DONE finds this flag. A motion event, type 1, is not waited for and is
      // stopped at once.
      gOverTempRecordWait = 1;
    } else if (event && park) {
      capture(kCmdParkingStop, true);
    } else {
      self_send(MSG_ID_OVERTEMP_EVENT);
    }
  } else if (event && park) {
    gOverTempRecordWait = 1;
  } else {
    self_send(MSG_ID_OVERTEMP_EVENT);
  }
}

// Step 9, result 2: cooled down after an over-temperature wake-up.
void overtemp_cooled() {
  Send_Msg_To_PowerManager(hub.q.power, MSG_ID_PM_OVERTEMP, 0);
  if (bbx_cfg_info_last.mParkingMode == 1) {
    capture(kCmdTimeLapseResume, false);
  } else {
    capture(kCmdRecordResume, false);
    // recordRun is set for the ordinary resume but not for the mode 1 resume above. The camera
    // probe uses it to tell whether recording runs.
    hub.recordRun = 1;
  }
  overTempWakeup = 0;
  during_wakeup_event_record = 0;
  overtemp_cnt = 0;
}

// Step 9, any other result: a hot core switches Wi-Fi off, and back on once it cooled down.
void wifi_heat_rule() {
  auto& t = hubTick;
  const int wifi = devicestatus.mWiFiStatus;
  // Taken while Wi-Fi is on, and also when it is off for a reason other than heat. The part after
  // this block is thus reached only when this rule itself switched Wi-Fi off.
  if (wifi != WIFI_STATUS_IDLE || !t.wifiOffForHeat) {
    BBX_PRINTF("{DEV} 222 Core Temperature g_core_high_temperature_flag = %d \n",
               GetCoreOverTempFlag());
    // The temperature flag is tested after this wait, so the decision rests on its state once web
    // requests are done.
    WaitWebRequestDone();
    if (GetCoreOverTempFlag() != 1) return;
    BBX_PRINTF("{DEV} 111 Core Temperature g_core_high_temperature_flag = %d \n",
               GetCoreOverTempFlag());
    // The notice dialog and the keep-alive stop belong to the running state. With an app connected
    // Wi-Fi is switched off without them, and in other states nothing is latched.
    if (wifi == WIFI_STATUS_RUNNING) {
      ShowDlg(kDlgWifiNotice, kPopupWifiNotice);
      WebDevCtrl_RequestOff(nullptr);
      if (hubCloudLink.stopAppKeepAlive) hubCloudLink.stopAppKeepAlive();
    } else if (wifi == WIFI_STATUS_APP_CONNECTED) {
      WebDevCtrl_RequestOff(nullptr);
    } else {
      return;
    }
    // Remembers that heat was the cause, so Wi-Fi that was off for another reason is not switched
    // on when the core cools down.
    t.wifiOffForHeat = 1;
    // The LED sign is shown once: this mark stays set when Wi-Fi comes back.
    if (!t.wifiHeatLedShown) {
      t.wifiHeatLedShown = 1;
      change_led_status(kLedEventHeat, kLedHeatOption);
    }
    return;
  }
  // Both conditions are needed to switch on again: the check thread flag at 1 and the core no
  // longer too hot.
  if (GetWifiCheckThreadFlag() != 1 || GetCoreOverTempFlag() != 0) return;
  (parking() ? devicestatus.mAppRecStopParking : devicestatus.mAppRecStopDriving) = 1;
  WebDevCtrl_RequestOn();
  t.wifiOffForHeat = 0;
}

void tick_temperature() {
  // tick_counters() raises this later in the tick, so the first check falls on the 11th tick and
  // then on every tenth.
  if (hubTick.interval_tempcheck <= 9) return;
  hubTick.interval_tempcheck = 0;
  // The backlight state is passed by address, so a change made here is seen by
  // tick_backlight_machine() later in the same tick.
  int r = CoreTempCheck(&hub.backlight);
  // Once gOverTempFlag is set, results 1 and 2 also end in the Wi-Fi rule.
  if (r == 1 && gOverTempFlag == 0)
    overtemp_shutdown();
  else if (r == 2 && gOverTempFlag == 0)
    overtemp_cooled();
  else
    wifi_heat_rule();
}

// Step 10: a battery pack running low while parked ends the parking recording (mode 1) or
// asks the power manager for the low-power mode.
void tick_aux_battery() {
  auto& t = hubTick;
  // This interval grows while parked and is reset outside parking, so the first reading comes
  // about ten seconds after parking began.
  if (t.interval_Auxcheck <= 9) return;
  t.interval_Auxcheck = 0;
  const BatteryRecord aux = GetAuxGuiInfo();
  // A charge of 19 still acts and 20 does not. The reading is used only while refreshing is 1.
  if (aux.refreshing != 1 || !parking() || aux.charge > 19 || gUnderAuxFlag) return;
  gUnderAuxFlag = 1;
  BBX_PRINTF("[DEV] UnderAux! Enter Low-Power Mode!\n");
  if (during_wakeup_event_record) return;
  if (bbx_cfg_info.mParkingMode == 1)
    capture(620, true);
  else if (devicestatus.mEventStatus == 0)
    self_send(MSG_ID_UNDERAUX_NOTICE);
}

// Step 11.
void tick_gps_prompt() {
  auto& t = hubTick;
  // The count needs 300 ticks in a row with a receiver but no fix; a fix or a missing receiver
  // restarts it. Parking merely holds it. At the end gpsFixPromptDone is cleared, so the next fix
  // can be announced again.
  if (gGpsData.status != kGpsNoFix) {
    t.gpsPromptRearm = 0;
    return;
  }
  if (!t.gpsFixPromptDone || parking()) return;
  if (++t.gpsPromptRearm >= kGpsPromptRearmTicks) {
    t.gpsFixPromptDone = 0;
    t.gpsPromptRearm = 0;
  }
}

// Step 12: the backlight state machine's counters.
void tick_backlight_machine() {
  HubBacklight& b = hub.backlight;
  // State 2 falls back to 1 after 600 ticks, ten minutes. While parked or in setup count1 keeps
  // its value, and it is cleared only in state 0.
  if (b.state == 2 && !parking() && hub.SetupStatusFlag == 0) {
    if (++b.count1 >= kBacklightStep2Ticks) {
      b.state = 1;
      b.count1 = 0;
    }
  } else if (b.state == 0 && b.count1 != 0) {
    b.count1 = 0;
  }
  // Step 3 has to last three ticks in a row before the display goes off and the machine enters
  // state 3. Any other step clears count2.
  if (b.step == 3) {
    if (++b.count2 >= 3) {
      backlight_off();
      gLCDTempOff_flag = 1;
      b.step = 0;
      b.state = 3;
      b.count2 = 0;
    }
  } else {
    b.count2 = 0;
  }
}

// Step 13: one-shot window timers.
void timer_fire(int& ticks, int after, int code) {
  // A negative count means the timer is idle. One armed with 0 and a limit of 31 sends its code on
  // the 31st tick and goes back to -1, so it fires once.
  if (ticks < 0) return;
  if (++ticks < after) return;
  ticks = -1;
  wnd_code(code);
}

void tick_window_timers() {
  auto& t = hubTick;
  timer_fire(t.code54Ticks, 31, 54);
  timer_fire(t.code60Ticks, 31, 60);
  timer_fire(t.code61Ticks, 2, 61);
  timer_fire(t.code56Ticks, 8, 56);
  if (t.dlgTicks < 0) return;
  // The third dialog parameter is also the delay. With 3 and a start from 0 the dialog code goes
  // out on the fourth tick.
  if (++t.dlgTicks <= t.dlgParam[2]) return;
  if (t.dlgParam[0] == 1) SetToastShown(0);
  wnd_code_params(48, t.dlgParam);
  t.dlgTicks = -1;
  // Cleared after wnd_code_params() has copied the values into its message; earlier would send -1
  // in their place.
  for (int& p : t.dlgParam) p = -1;
}

// Step 14.
void tick_touch_calibration() {
  auto& t = hubTick;
  // Leaving the live view cancels a press in progress, so the six ticks must all pass in that
  // window.
  if (pre_wnd_id != kWndLiveView) {
    t.isTouchPressed = 0;
    t.touchCal_timer = 0;
    return;
  }
  if (t.isTouchPressed != 1) {
    t.touchCal_timer = 0;
    return;
  }
  if (++t.touchCal_timer < 6) return;
  t.isTouchPressed = 0;
  t.touchCal_timer = 0;
  Send_Wnd_To_GUICtrl(hub.q.gui, kWndTouchCal, 0, 0);
  capture(kCmdRecordStop, false);
  setSafeDriveNotify(0);
  gsensorRequestArm(0);
  // Setup is now open: the flag pauses steps such as the camera probe and the LED brightness.
  // disable_timer 0 lets tick_counters() count towards the menu timeout.
  hub.SetupStatusFlag = 1;
  disable_timer = 0;
  hub.recordRun = 0;
}

// Step 15: alerts after 2, 4 and 6 hours of driving.
void tick_drive_time() {
  auto& t = hubTick;
  int adas = bbx_cfg_info.m_Select_Adas;
  bool active = adas == 0 || (adas == 2 && bbx_cfg_info_last.mDawAlert == 1);
  int wnd = pre_wnd_id;
  // The live view counts only with the alert enabled by the settings, while the watch view always
  // counts. Any other window ends the drive and starts the stages again.
  if (!((active && wnd == kWndLiveView) || wnd == kWndWatchView)) {
    t.driveSeconds = 0;
    t.driveStage = 0;
    return;
  }
  // Also keeps driveStage within the three entries of kLimits.
  if (t.driveStage >= 3) return;
  ++t.driveSeconds;
  static constexpr int kLimits[3] = {7200, 14400, 21600};
  if (t.driveSeconds <= kLimits[t.driveStage]) return;
  // The voice number follows the stage, 1787 to 1789. The window code is sent even when the
  // speaker setting mutes the voice.
  if (bbx_cfg_info_last.mAdasSpeaker != 0) AudioCtrl_PlayVoice(unsigned(1787 + t.driveStage), 1);
  wnd_code(42, t.driveStage);
  ++t.driveStage;
}

// Step 16: the rear camera's presence, three mismatching probes in a row to act.
void tick_rear_probe() {
  auto& t = hubTick;
  bool running = (hub.recordRun == 1 && hub.SetupStatusFlag == 0) ||
                 pre_wnd_id == kWndInitSetting || during_wakeup_event_record != 0;
  // A camera change already reported sets the reboot flag, and that ends the probing here until
  // the flag is cleared.
  if (!running || !t.presenceCheck || mCheckSuperCap != 0 || GetRearCamReboot() != 0) return;
  // The delay runs down by one per tick and no probe is made meanwhile.
  if (rear_check_delay > 0) {
    --rear_check_delay;
    return;
  }
  if (!get_rear_check_onoff()) return;
  int cur = CamProbe();
  int old = devicestatus.mCameraBits;
  // A single matching probe clears the count, so a short dropout on the line is not reported.
  if (cur == old) {
    t.nRearCamCheckCount = 0;
    return;
  }
  ++t.nRearCamCheckCount;
  BBX_PRINTF("[nRearCamCheckCount] [%d] : curStatus [0x%02X] , mRearCamStatus [0x%02X]\n",
             t.nRearCamCheckCount, cur, old);
  if (t.nRearCamCheckCount < 3) return;
  // Bits set now but not before have appeared. With old 0x01 and cur 0x03, appeared is 0x02 and
  // gone is 0.
  int appeared = cur & ~old;
  int gone = old & ~cur;
  BBX_PRINTF("In Out Check %X, %X\n", appeared, gone);
  capConfig.cam_bits = uint8_t(cur);
  // If cameras came and went in the same probe, the connect message alone is sent. Its second
  // parameter carries the complete new mask.
  if (appeared) {
    self_send(MSG_ID_CAM_CONNECT, appeared, cur);
    BBX_PRINTF("CAM IN 0x%X\n", appeared);
    BBX_PRINTF("Detect Camera Connect %d\n", appeared);
    SetRearCamReboot(1);
  } else if (gone) {
    self_send(MSG_ID_CAM_DISCONNECT, gone, cur);
    BBX_PRINTF("CAM OUT 0x%X\n", gone);
    BBX_PRINTF("Detect Camera DisConnect %d\n", gone);
    SetRearCamReboot(1);
  }
  // In the initial setting window the flag is taken back, so probing goes on there.
  if (pre_wnd_id == kWndInitSetting) SetRearCamReboot(0);
  BBX_PRINTF("Init nRearCamCheckCount %d\n", t.nRearCamCheckCount);
  t.nRearCamCheckCount = 0;
}

// A volume that answers every call with an I/O error records nothing: two ticks in a row
// (one slow or odd answer is not a failed card) and it is handled once, as a card that left.
bool card_volume_failed() {
  auto& t = hubTick;
  if (t.cardErrorHandled) return false;
  if (!IsVolumeFailing("/mnt/extsd")) {
    t.cardErrorTicks = 0;
    return false;
  }
  if (++t.cardErrorTicks < 2) return false;
  t.cardErrorHandled = 1;
  BBX_ERR("SD card error: /mnt/extsd answers I/O errors, recording has stopped\n");
  return true;
}

// Step 17: the card left the slot, or its volume failed: the driver hears of it and the
// device restarts, so the next mount checks the card.
bool tick_card_removal() {
  if (mCheckSuperCap != 0) return false;
  const bool removed = hubTick.presenceCheck && !IsPartitionExist("mmcblk0p1");
  // A removed card skips the volume check, so its error count is touched only while the partition
  // exists or presenceCheck is off.
  if (!removed && !card_volume_failed()) return false;
  // Handles the removal once and also stops the camera probe, which needs this flag too.
  hubTick.presenceCheck = 0;
  if (parking()) {
    BBX_PRINTF("reboot - Parking State. SD Card OFF Detected. \n");
    usleep(500 * 1000);
    hub_power_chain(MSG_ID_SHUTDOWN_SYSTEM_PHASE_1);
    return true;
  }
  if (hub.SetupStatusFlag || pre_wnd_id == kWndInitSetting) {
    AudioCtrl_PlayVoice(AUDIO_PROMPT_NOTICE, 1);
    BBX_PRINTF("reboot - SD Card DisConnect\n");
    hub_power_chain(MSG_ID_REBOOT_SYSTEM_PHASE_3);
    return false;
  }
  if (parking_wnd(pre_wnd_id)) {
    Send_Wnd_To_GUICtrl(hub.q.gui, kWndLiveView, 1, 0);
    setSafeDriveNotify(1);
    sleep(1);
  }
  // The display is lit again so that the window sent below can be seen.
  if (hubTick.screenTimedOut) {
    BBX_PRINTF("sdcard disconnect start, Bright On\n");
    gBackLightCurrStatus = 1;
  }
  // In ordinary use the GUI gets code 69 and this step requests no reboot itself, unlike the
  // parking and setup branches.
  wnd_code(69);
  return false;
}

// Step 18.
void tick_menu_timeout() {
  auto& t = hubTick;
  // Acts when the count has reached 59. Setting disable_timer to 1 then stops the counting in
  // tick_counters(), unless setupTimerOn keeps it going.
  if (t.setup_off_timer > 58 && (t.setupTimerOn || disable_timer == 0)) {
    t.setup_off_timer = 0;
    disable_timer = 1;
    wnd_code(52);
  }
}

// Step 20.
void tick_parking_display() {
  auto& t = hubTick;
  if (!parking()) return;
  if (t.g_ParkingMode_Timer > 9) {
    backlight_off();
    t.g_ParkingMode_DispOff = 1;
  }
  // Counts only ticks with the display lit, so after ten of them the next tick darkens it. The
  // timer is not reset here: a display lit again later goes dark on the next tick unless the timer
  // was cleared.
  if (gBackLightCurrStatus == 1) ++t.g_ParkingMode_Timer;
}

// Step 21: the GPS is off for 3,000 s of every 3,600 s of parking, after the first 600.
void tick_parking_gps() {
  auto& t = hubTick;
  if (!parking()) return;
  // Restarted at each switch, so both limits count from the last change of the receiver and not
  // from the start of parking.
  ++t.parkingSeconds;
  if (!t.parkingGpsOff && t.parkingSeconds >= kParkingGpsOnSeconds) {
    // The hub waits for the script to finish, so the steps after this one are delayed by its run
    // time.
    std::system("/usr/bin/gps_onoff.sh 0");
    t.parkingGpsOff = 1;
    t.parkingSeconds = 0;
  } else if (t.parkingGpsOff && t.parkingSeconds >= kParkingGpsOffSeconds) {
    std::system("/usr/bin/gps_onoff.sh 1");
    gpsSampleStatusSet(kGpsNoFix);  // the receiver is back, without a fix yet
    t.parkingGpsOff = 0;
    t.parkingSeconds = 0;
  }
}

// Steps 22 and 23.
void tick_counters() {
  auto& t = hubTick;
  ++t.interval_tempcheck;
  if (parking())
    ++t.interval_Auxcheck;
  else
    t.interval_Auxcheck = 0;
  // The menu count is raised after tick_menu_timeout() has run, so a limit reached here takes
  // effect on the next tick.
  if (t.setupTimerOn || (hub.SetupStatusFlag == 1 && disable_timer == 0)) ++t.setup_off_timer;
}

// Step 24.
void tick_hourly() {
  // The announcer is called on each tick that gets this far, also when there is nothing to say,
  // and learns through this flag that parking, the setting or a missing receiver holds it back.
  int reset = parking() || bbx_cfg_info_last.Environment_cfg.mTimeAlarm != 1 ||
              gGpsData.status == kGpsNoReceiver;
  int prompt = HourlyAnnounce(reset);
  if (prompt != 0) AudioCtrl_PlayVoice(unsigned(prompt), 1);
}

// Step 25.
void tick_led_brightness() {
  auto& t = hubTick;
  if (bbx_cfg_info_last.mBrightMode != 0 || hub.SetupStatusFlag != 0 || gBackLightCurrStatus != 1)
    return;
  // 0 means ordinary control. 1 to 10 count up without touching the brightness, 11 holds it at 200
  // until the value is changed elsewhere, and 12 to 20 count on and return to 0.
  int& n = t.gLCDControl_by_GPS;
  if (n >= 1 && n <= 10) {
    ++n;
  } else if (n == 11) {
    SetLedBright(200);
  } else if (n >= 12) {
    if (++n > 20) n = 0;
  } else if (gFactoryMode) {
    SetLedBright(0);
  } else {
    SetLedBrightByTime();
  }
}

}  // namespace

// The order matters: the steps test intervals first and tick_counters() raises them near the end.
// When the alive or card step returns true, the steps after it, hub_power_tick() included, are
// skipped for this tick.
void hub_tick() {
  updateOsdGpsInfo();
  KickWatchdog();
  if (tick_alive()) return;
  tick_adas_icon();
  tick_menu_close();
  tick_angle_check();
  tick_code71();
  tick_backlight_reasons();
  tick_live_idle();
  tick_temperature();
  tick_aux_battery();
  tick_gps_prompt();
  tick_backlight_machine();
  tick_window_timers();
  tick_touch_calibration();
  tick_drive_time();
  tick_rear_probe();
  if (tick_card_removal()) return;
  tick_menu_timeout();
  // Step 19: while active, the window gets code 46 on each tick.
  if (hubTick.code46Active) wnd_code(46);
  tick_parking_display();
  tick_parking_gps();
  tick_counters();
  tick_hourly();
  tick_led_brightness();
  hub_power_tick();
}

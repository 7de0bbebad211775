// Parking, power off and reboot: the hub carries out what the power manager decided. It
// switches the recorder between driving and parking recording, opens the parking and summary
// windows, keeps the drive log, stores the time of the transition and ends the power-off and
// reboot chains by letting the PMIC watchdog expire. Every step is answered to the power
// manager on queue 1006.
#include <SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "AudioCtrl/AudioCtrl.h"
#include "DeviceCtrl/CapConfig.h"
#include "DeviceCtrl/DevHelpers.h"
#include "DeviceCtrl/DeviceCtrl.h"
#include "DeviceCtrl/HubTick.h"
#include "DeviceCtrl/hub_power.h"
#include "DeviceCtrl/hub_record.h"
#include "Gui/LiveView.h"
#include "DeviceCtrl/hub_state.h"
#include "DiskUtil/DiskUtil.h"
#include "EventManager/EventManager.h"
#include "Gps/gps.h"
#include "Led/Led.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_send.h"
#include "Power/PowerManager.h"
#include "SafeDrive/SafeDrive.h"
#include "Setting/BbxConfig.h"
#include "Startup/Startup.h"
#include "Setting/SettingFile.h"
#include "Status/status.h"
#include "cloud/DriveLog/vexa_drive.h"
#include "cloud/DriveLog/vexasqlite3.h"
#include "dashcam/log.h"

// State that has to outlive a single message: a parking held back by an open window, a drive
// already resumed by a wake-up, a running camera reset, and the power-off request that power_off
// sets aside and hub_power_tick resumes.
HubPowerState hubPower;

namespace {

constexpr uint8_t kSourceWebApp = 1;
constexpr uint8_t kWiFiApp = 12;
constexpr uint8_t kAppResetting = 4;
// A switch that has to wait for the Wi-Fi or cloud session is noted in mPendingModeSwitch: 1 by
// driving_to_parking, 3 by parking_to_driving. The matching done values, 2 and 4, are cleared at
// the next attempt so that they do not pass for a waiting switch.
constexpr uint8_t kPendingToParking = 1;
constexpr uint8_t kPendingParkingDone = 2;
constexpr uint8_t kPendingToDriving = 3;
constexpr uint8_t kPendingDrivingDone = 4;
constexpr uint8_t kGpsFix = 2;
constexpr int kLedEventRec = 5;
constexpr int kWndLiveView = 25;
constexpr int kWndParking = 47;
constexpr int kWndSetup = 14;
constexpr int kWndAngleView = 70;
constexpr int kParkingGpsPromptS = 600;

// Power-manager requests (queue 1006).
constexpr int kPmPowerOff = 2;
constexpr int kPmCamResetDone = 3;
constexpr int kPmCountReset = 4;
constexpr int kPmWakeupRecordEnd = 9;
constexpr int kPmNotice2 = 10;
constexpr int kPmTimeMark = 11;
constexpr int kPmOverTemp = 12;
constexpr int kPmUnderAux = 13;
constexpr int kPmParkingDone = 14;
constexpr int kPmDrivingDone = 15;

// Ten tries 100 ms apart give a full queue about one second to drain before hub_power_chain runs
// the step itself.
constexpr int kChainSendTries = 10;
constexpr useconds_t kChainRetryUs = 100 * 1000;
constexpr useconds_t kPhaseSleepUs = 500 * 1000;

bool parking() { return devicestatus.mParking == 1; }
void set_parking(uint8_t v) { devicestatus.mParking = v; }

void pm(int id, int value = 0) { Send_Msg_To_PowerManager(hub.q.power, id, value); }
void wnd(int id, int p1, int p2 = 0) { Send_Wnd_To_GUICtrl(hub.q.gui, id, p1, p2); }
// Handlers that open a window through this call set pre_wnd_id themselves right after it; those
// that use wnd do not.
void code(int id, int p1 = 0, int p2 = 0) { Send_Msg_To_GUICtrl(hub.q.gui, id, p1, p2); }
void play(int prompt) { AudioCtrl_PlayVoice(unsigned(prompt), 0); }
void queue_prompt(int prompt) { AudioCtrl_PlayVoice(unsigned(prompt), 1); }

// How a drive ended, stored at once: the device may be off a moment later.
void drive_end(int off_type) {
  vexa_drive_table_off_type_set(off_type);
  vexa_drive_table_update();
  SyncDBFiles();
}

// SDL stops delivering keys and touches: nothing may start once the device goes down.
void disable_input() {
  SDL_EventState(SDL_KEYDOWN, SDL_IGNORE);
  SDL_EventState(SDL_KEYUP, SDL_IGNORE);
  SDL_EventState(SDL_MOUSEBUTTONDOWN, SDL_IGNORE);
  SDL_EventState(SDL_MOUSEBUTTONUP, SDL_IGNORE);
  SetInputBlock(1);
}

// The parking-event counts the summary windows show: the doze count in low-power parking,
// else the impact and motion counts.
bool event_counts(int* c1, int* c2) {
  if (bbx_cfg_info.mParkingMode == 3) {
    *c1 = hub_counter_read(kDozeCountFile);
    *c2 = 0;
  } else {
    *c1 = hub_counter_read(kImpactCountFile);
    *c2 = hub_counter_read(kMotionCountFile);
  }
  return *c1 != 0 || *c2 != 0;
}
// Has to follow the same mode test as event_counts, since the window is given the counts chosen
// there.
int summary_wnd() { return bbx_cfg_info.mParkingMode == 3 ? 59 : 24; }

// Bit 0 is the first camera and bit 1 the second, the one rear_present tests: bits of 2 give 0 and
// 1.
void set_presence_bits() {
  const uint8_t bits = devicestatus.mCameraBits;
  devicestatus.mCamPresent[0] = bits & 1;
  devicestatus.mCamPresent[1] = (bits >> 1) & 1;
}

bool rear_present() { return (devicestatus.mCameraBits & 2) != 0; }

// Clearing the mark makes a second call do nothing, so the backlight is touched only after parking
// had switched it off.
void display_on_after_parking() {
  if (!hubTick.g_ParkingMode_DispOff) return;
  hubTick.g_ParkingMode_DispOff = 0;
  gBackLightCurrStatus = 1;
}

void clear_parking_timers() {
  hubTick.g_ParkingMode_Timer = 0;
  hubTick.parkingSeconds = 0;
}

// Step 0 also withdraws the step 2 an impact may have left, so backlight_after_event does not
// darken the display later.
void clear_touch() {
  hubTick.isTouchPressed = 0;
  hub.backlight.step = 0;
  hubTick.touchCal_timer = 0;
}

// The working settings, the copy to be stored and the recorder configuration must agree; the
// callers commit right after this.
void set_record_mode_one() {
  bbx_cfg_info.mRecordMode = 1;
  bbx_cfg_info_last.mRecordMode = 1;
  capConfig.record_mode = 1;
}

// The GPS-fix prompt after a parking: a deferred prompt plays once there is a fix; a long
// parking lets the next fix announce again.
void gps_fix_prompt_rule() {
  auto& t = hubTick;
  if (hubRec.gpsPromptDeferred && gGpsData.status == kGpsFix && !t.gpsFixPromptDone) {
    queue_prompt(AUDIO_PROMPT_GPS_FIX);
    t.gpsFixPromptDone = 1;
    hubRec.gpsPromptDeferred = 0;
  } else if (t.parkingSeconds > kParkingGpsPromptS) {
    t.gpsFixPromptDone = 0;
  } else if (t.gpsFixPromptDone) {
    hubRec.gpsPromptDeferred = 0;
  }
}

// Call it after gps_fix_prompt_rule. It sets the status to 1, below kGpsFix, and a deferred prompt
// that needs status 2 could then no longer play.
void gps_back_on() {
  if (!hubTick.parkingGpsOff) return;
  std::system("/usr/bin/gps_onoff.sh 1");
  gGpsData.status = 1;
  hubTick.parkingGpsOff = 0;
}

// The settings record of the card, rewritten with the transition time.
void save_card_setting() {
  CommitSetting();
  if (SaveSetting(SETTING_CARD_PATH, &bbx_cfg_info_last) != 1)
    BBX_ERR("SaveSetting %s - failed\n", SETTING_CARD_PATH);
}

// --- 88, 89, 90: the ends of the chains --------------------------------------------------------
void phase2() {
  BBX_RDBG("[DEV] MSG_ID_SHUTDOWN_SYSTEM_PHASE_2\n");
  shutdownInProgress = 1;
  usleep(kPhaseSleepUs);
  BBX_RDBG("[watchdog_control] WatchDog Check :: 3\n");
  hub_watchdog_expire();
}

// Phase 2 runs from here directly: once the power manager is stopped nothing else would
// bring the device down.
void phase1() {
  BBX_RDBG("[DEV] MSG_ID_SHUTDOWN_SYSTEM_PHASE_1\n");
  shutdownInProgress = 1;
  // power_off_go sets recordRun to 0 before it queues this phase, so on that path the stop command
  // is sent: 626 in parking, 610 while driving.
  if (hub.recordRun == 0) {
    if (parking()) {
      hub_capture(626, false);
      hubRec.parkingStopping = 1;
    } else {
      hub_capture(610, false);
    }
  }
  play(AUDIO_PROMPT_POWER_OFF);
  // Half a second for the prompt and the stop command before the power manager stops; phase 2 adds
  // another half, so the reset is set up about one second after the prompt.
  usleep(kPhaseSleepUs);
  StopPowerManagerThread();
  phase2();
}

// Unlike phase 1 this sends no stop command to the recorder and leaves the power manager running.
// Input is blocked first, so nothing can be started during the wait.
void phase3() {
  BBX_RDBG("[DEV] MSG_ID_REBOOT_SYSTEM_PHASE_3\n");
  disable_input();
  shutdownInProgress = 1;
  play(AUDIO_PROMPT_POWER_OFF);
  gBackLightCurrStatus = 0;
  usleep(kPhaseSleepUs);
  BBX_RDBG("[watchdog_control] WatchDog Check :: 5\n");
  hub_watchdog_expire();
}

// --- 57, 59, 212: settings ----------------------------------------------------------------------
void time_mark() {
  bbx_cfg_info_last.mTimeMark471 = int32_t(time(nullptr));
  bbx_cfg_info_last.mOption30 = 1;
  CommitSetting();
  pm(kPmTimeMark);
}

void setup_data_reset(const BBX_MSG_DATA& msg) {
  ResetSetting();
  CommitSetting();
  // The answer goes out before the reboot is queued, as the device cannot reply once the reset has
  // come. Other senders get no reply but the same reboot.
  if (msg.app.source == kSourceWebApp || msg.param1 == 3) {
    devicestatus.mAppLiveState = kAppResetting;
    hub_web_reply(MSG_ID_SETUP_DATA_RESET);
  }
  BBX_PRINTF("reboot - MSG_ID_SETUP_DATA_RESET\n");
  hub_power_chain(MSG_ID_REBOOT_SYSTEM_PHASE_3);
}

void app_request_reset(const BBX_MSG_DATA& msg) {
  // Any other action just opens a window; the card and the settings stay untouched.
  if (msg.app.action != 4) {
    code(77);
    return;
  }
  play(AUDIO_PROMPT_NOTICE);
  play(1811);
  SetSDCardFormatFlag(1);
  queue_prompt(1607);
  // A failed format stays marked across the reset below (the flag is a kept field), so the
  // next start formats again.
  const uint8_t failed = FormatSD("ZR50NET\0\0\0\0", 0) == 0 ? 1 : 0;
  // FormatSD returning 0 counts as failure and gives a mark of 1. Both copies get it before
  // ResetSetting runs.
  bbx_cfg_info.mFormatFlag = failed;
  bbx_cfg_info_last.mFormatFlag = failed;
  play(1608);
  ResetSetting();
  CommitSetting();
  devicestatus.mAppLiveState = kAppResetting;
  hub_web_reply(MSG_ID_APP_REQUEST_RESET);
  play(AUDIO_PROMPT_SETTINGS_RESET);
  BBX_PRINTF("reboot - MSG_ID_APP_REQUEST_RESET\n");
  hub_power_chain(MSG_ID_REBOOT_SYSTEM_PHASE_3);
}

// --- 83: leave parking --------------------------------------------------------------------------
void parking_to_driving() {
  auto& t = hubTick;
  if (t.accOffDuringCheck == 1) return;
  // A power off that is already waiting wins: the device goes down instead of returning to
  // driving.
  if (GetPendingPowerOff() == 1) {
    hub_power_chain(MSG_ID_POWER_OFF_MODE);
    return;
  }
  const uint8_t app = devicestatus.mAppLiveState;
  if (devicestatus.mWiFiStatus == kWiFiApp) {
    // The access point closes through the Wi-Fi unit; the switch waits for its end.
    devicestatus.mPendingModeSwitch = kPendingToDriving;
    if (app != 6 && app != 2 && app != 1) queue_prompt(1636);
    return;
  }
  if (devicestatus.mCloudConnected && app == 2) {
    devicestatus.mPendingModeSwitch = kPendingToDriving;
    return;
  }
  if (devicestatus.mPendingModeSwitch == kPendingDrivingDone) devicestatus.mPendingModeSwitch = 0;
  // A switch that had been postponed turns recording back on and skips the setup test below, so an
  // open setup does not hold it up a second time.
  if (devicestatus.mPendingModeSwitch == kPendingToDriving) {
    hub.recordRun = 1;
  } else if (hub.SetupStatusFlag == 1) {
    if (pre_wnd_id == kWndSetup)
      code(74);
    else
      hubPower.parkingPending = 0;
    unlink(bbx_cfg_info.mParkingMode == 3 ? kDozeCountFile : kParkingCountFile);
    pm(kPmDrivingDone);
    // Value 1 tells cam_reset_done that driving is wanted again, so it restores driving instead of
    // finishing the camera reset for the power manager.
    hubRec.parkingTransition = 1;
    return;
  }

  during_wakeup_event_record = 0;
  // wakeup_to_driving has already made the switch and inserted the drive, so confirming is enough;
  // going on would insert a second row.
  if (hubPower.drivingResumed == 1) {
    pm(kPmDrivingDone);
    hub.SetupStatusFlag = 0;
    return;
  }
  drive_end(DRIVE_TABLE_OFF_TYPE_ACC_ON);
  vexa_drive_table_insert(DRIVE_TABLE_DRIVE_TYPE_NORMAL);

  if (gFactoryMode) {
    set_parking(0);
    devicestatus.mPendingModeSwitch = 0;
    MakeCapConfig(&capConfig);
    wnd(27, 0);
    gBackLightCurrStatus = 1;
  } else {
    hub.backlight.step = 0;
    gpsCheckTimeDiff();
    gOverTempFlag = 0;
    gUnderAuxFlag = 0;
    // The display, the parking state and the GPS are left to cam_reset_done, which restores them
    // once the running reset is over, because the transition is 1.
    if (hubPower.rearCamResetting) {
      pm(kPmDrivingDone);
      hub.SetupStatusFlag = 0;
      t.accOffDuringCheck = 0;
      hubRec.parkingTransition = 1;
      return;
    }
    int c1 = 0, c2 = 0;
    // Without events the live view opens directly; with events the summary window does, unless 59,
    // 23 or 24 is already showing. Impact 2 and motion 0 therefore lead to window 24 with 2 and 0.
    if (!event_counts(&c1, &c2)) {
      devicestatus.mRecording = DEVICE_REC_SWITCHING;
      web_bbx_status.mRecordState = DEVICE_REC_SWITCHING;
      if (pre_wnd_id != kWndLiveView) {
        set_record_mode_one();
        CommitSetting();
        // The full-folder prompts join with the folder-lock unit.
        wnd(kWndLiveView, 3);
        // Gives the window change a tenth of a second before the recorder gets its command.
        usleep(100 * 1000);
        hub_capture(605, true);
      }
    } else {
      const int w = pre_wnd_id;
      if (w != 59 && w != 23 && w != 24) {
        set_record_mode_one();
        CommitSetting();
        hub_capture(605, true);
        wnd(summary_wnd(), c1, c2);
      }
      bbx_cfg_info.mLcdOffAtBoot = 0;
    }
    set_parking(0);
    devicestatus.mPendingModeSwitch = 0;
    t.g_ParkingMode_Timer = 0;
    if (t.g_ParkingMode_DispOff) {
      usleep(200 * 1000);
      display_on_after_parking();
    }
    // These two have to stay in this order, because the second resets the GPS status the first one
    // reads.
    gps_fix_prompt_rule();
    gps_back_on();
  }
  bbx_cfg_info_last.Environment_cfg.mDriveResumeTime = int32_t(time(nullptr));
  CommitSetting();
  pm(kPmDrivingDone);
  hub.SetupStatusFlag = 0;
  t.accOffDuringCheck = 0;
}

// --- 84: enter parking ---------------------------------------------------------------------------
void driving_to_parking(const BBX_MSG_DATA& msg) {
  auto& t = hubTick;
  // The power manager gets its answer, but the device stays in driving. accOffDuringCheck
  // remembers the request: angle_check reboots when the check ends, and parking_to_driving is
  // ignored until then.
  if (t.angleCheckRun) {
    BBX_PRINTF("skip change parking mode \n");
    pm(kPmParkingDone);
    t.accOffDuringCheck = 1;
    t.anglecamtype_timer_count = 0;
    return;
  }
  if (pre_wnd_id == kWndAngleView) {
    BBX_PRINTF("reboot - MSG_ID_VEXA_ANGLE_VIEW_WINDOW\n");
    hub_power_chain(MSG_ID_REBOOT_SYSTEM_PHASE_3);
    return;
  }
  const uint8_t app = devicestatus.mAppLiveState;
  if (devicestatus.mWiFiStatus == kWiFiApp) {
    devicestatus.mPendingModeSwitch = kPendingToParking;
    return;
  }
  if (devicestatus.mCloudConnected && app == 2) {
    devicestatus.mPendingModeSwitch = kPendingToParking;
    return;
  }
  if (devicestatus.mPendingModeSwitch == kPendingParkingDone) devicestatus.mPendingModeSwitch = 0;
  // The switch had waited for a session to end. Clearing the setup flag sends it through the full
  // change below instead of the branch for an open setup.
  if (devicestatus.mPendingModeSwitch == kPendingToParking) {
    hub.recordRun = 1;
    hub.SetupStatusFlag = 0;
  }
  if (g_adas_icon_flag == 1) hub_self_send(MSG_ID_ADAS_ICON_TIMER);
  if (mSDCardForamtFlag) return;

  if (gFactoryMode) {
    wnd(kWndParking, 0, msg.param2);
    set_parking(1);
    pm(kPmParkingDone);
    hubPower.drivingResumed = 0;
    return;
  }

  // The count starts at zero for each parking; mode 3 keeps its own file.
  hub_counter_write(bbx_cfg_info.mParkingMode == 3 ? kDozeCountFile : kParkingCountFile, 0);
  if (bbx_cfg_info_last.mOption479 == 0) bbx_cfg_info_last.mOption479 = 1;
  clear_touch();

  // With these settings, or after a rear camera reboot request, parking ends in a power off. The
  // time, the card settings and the end of the drive are stored before the chain starts, since the
  // reset leaves no later chance.
  if (bbx_cfg_info.mLowVoltage == 5 || bbx_cfg_info.mMemAssign == 3 ||
      bbx_cfg_info.mParkingOff == 1 || GetRearCamReboot()) {
    BBX_PRINTF("setting parking record not use, So reboot system\n");
    bbx_cfg_info_last.Environment_cfg.mParkingEnterTime = int32_t(time(nullptr));
    save_card_setting();
    SetRearCamReboot(0);
    drive_end(DRIVE_TABLE_OFF_TYPE_ACC_OFF);
    hubRec.parkingTransition = 2;
    hub_power_chain(MSG_ID_POWER_OFF_MODE);
    return;
  }

  const int w = pre_wnd_id;
  // With setup open the parking state is not set: the window is notified or the parking marked as
  // pending, yet the power manager still gets its confirmation below.
  if (hub.SetupStatusFlag == 1 || w == kWndAngleView) {
    if (w == kWndSetup)
      code(72);
    else
      hubPower.parkingPending = 1;
  } else if (w == 26) {
    // The watch view has to return to the live view first, so this path leaves without confirming;
    // parkingPending records that the parking is still to come.
    hub_self_send(MSG_ID_RETURN_LIVE_VIEW, 10, 9998);
    hubPower.parkingPending = 1;
    hubRec.parkingTransition = 2;
    return;
  } else {
    bbx_cfg_info_last.Environment_cfg.mParkingEnterTime = int32_t(time(nullptr));
    save_card_setting();
    drive_end(DRIVE_TABLE_OFF_TYPE_ACC_OFF);
    vexa_drive_table_insert(DRIVE_TABLE_DRIVE_TYPE_PARKING);
    if (w == 55 || w == kWndLiveView) RequestPreviewExit();
    if (w == 24 || w == 59 || w == 55 || w == kWndLiveView) usleep(500);
    // A postponed switch is announced now that it really takes place.
    if (devicestatus.mPendingModeSwitch == kPendingToParking) {
      devicestatus.mPendingModeSwitch = 0;
      queue_prompt(1636);
      code(63);
    }
    code(kWndParking, msg.param1, msg.param2);
    // Set by hand, since the following handlers decide by this value which window is open.
    pre_wnd_id = kWndParking;
    set_parking(1);
    t.g_ParkingMode_Timer = 0;
    display_on_after_parking();
    clear_parking_timers();
    hubPower.parkingPending = 0;
    t.screenTimedOut = 0;
  }
  hubRec.parkingTransition = 2;
  pm(kPmParkingDone);
  // Lets the next return to driving run in full instead of just being confirmed.
  hubPower.drivingResumed = 0;
}

// --- 85, 86: power off -----------------------------------------------------------------------------
void power_off_go(const BBX_MSG_DATA& msg) {
  // Heat (param1 of 4) is tested before low voltage (param4 of 3). Other causes store nothing
  // here; power_off has already stored the end for a request from the web app.
  if (msg.param1 == 4)
    drive_end(DRIVE_TABLE_OFF_TYPE_HIGH_TEMP);
  else if (msg.param4 == 3)
    drive_end(DRIVE_TABLE_OFF_TYPE_LOW_VOLT);
  gsensorRequestArm(0);
  disable_timer = 0;
  pm(kPmPowerOff);
  usleep(500);
  BBX_PRINTF("reboot - MSG_ID_POWER_OFF_MODE \n");
  // Both must be set before the chain is queued: recordRun 0 makes phase 1 stop the recorder, and
  // the setup flag makes a late cam_reset answer without resetting anything.
  hub.recordRun = 0;
  hub.SetupStatusFlag = 1;
  hub_power_chain(MSG_ID_SHUTDOWN_SYSTEM_PHASE_1);
}

void power_off(const BBX_MSG_DATA& msg) {
  // Marked before anything else, so that hub_power_chain_drops already refuses recording starts
  // and mode switches while the power off waits below.
  hub_power_chain_begin();
  if (msg.app.source == kSourceWebApp) {
    code(62, 1064);
    if (devicestatus.mCloudConnected &&
        Send_Msg_To_DeviceCtrl(hub.q.device, MSG_ID_DISCONNECT_KVS_WEBRTC, 0, 0, 0) < 0)
      BBX_ERR("[MSG_ID_POWER_OFF_MODE] Send msg - failed\n");
    drive_end(DRIVE_TABLE_OFF_TYPE_ETC);
    hub_web_reply(MSG_ID_POWER_OFF_MODE);
  }
  code(53);
  disable_input();
  // Run and setup flags both 0 mean that a recording is on its way. A value of 2 in
  // powerOffAfterRecord says the wait has already run out, and then the power off goes straight
  // on.
  if (hub.recordRun == 0 && hub.SetupStatusFlag == 0 && hubRec.powerOffAfterRecord != 2 &&
      msg.param3 != 1 && !gOverTempFlag && !during_wakeup_event_record &&
      bbx_cfg_info.mParkingOff != 1) {
    // A recording is starting: the power off waits for its start (message 60), at most
    // HUB_POWEROFF_RECORD_WAIT_S ticks.
    hub.SetupStatusFlag = 0;
    hubRec.powerOffAfterRecord = 1;
    hubPower.powerOffWaitTicks = 0;
    // The whole message is copied, because power_off_go still needs its parameters for the drive's
    // end type after this one is gone.
    hubPower.powerOffMsg = msg;
    return;
  }
  power_off_go(msg);
}

void switch_power_off(const BBX_MSG_DATA& msg) {
  gBackLightCurrStatus = 0;
  if (msg.param3 == 1) hubRec.powerKeyWake = 1;
  // In setup the first request opens a dialog and stops here, before the shutdown mark is set; a
  // second request finds the dialog shown and goes through.
  if (hub.SetupStatusFlag == 1 && pre_wnd_id == kWndSetup && !hubPower.powerOffDialogShown) {
    code(73);
    hubPower.powerOffDialogShown = 1;
    return;
  }
  hub_power_chain_begin();
  if (parking()) {
    hub_capture(626, false);
    hubRec.parkingStopping = 1;
  } else {
    hub_capture(610, false);
  }
  drive_end(DRIVE_TABLE_OFF_TYPE_POWER_OFF);
  play(AUDIO_PROMPT_POWER_OFF);
  disable_input();
  BBX_PRINTF("reboot - MSG_ID_SWITCH_POWER_OFF_MODE\n");
  hubPower.powerOffDialogShown = 0;
  // Phase 1 is skipped because its stop command and prompt have already been given above.
  hub_power_chain(MSG_ID_SHUTDOWN_SYSTEM_PHASE_2, 1);
}

// --- 120..141: camera reset and wake-ups -------------------------------------------------------------
void cam_reset(const BBX_MSG_DATA& msg) {
  if (hub.SetupStatusFlag == 1) {
    pm(kPmCountReset);
    return;
  }
  if (msg.param3 == 1) hubRec.powerKeyWake = 1;
  CamReset();
  setSafeDriveNotify(1);
  gsensorRequestArm(0);
  disable_timer = 0;
  hub_capture(640, false);
  gBackLightCurrStatus = 0;
  hub.recordRun = 0;
  // Makes a parking_to_driving that arrives during the reset leave its work to cam_reset_done.
  hubPower.rearCamResetting = 1;
  hubRec.parkingStopping = 1;
}

void wakeup_to_driving(const BBX_MSG_DATA& msg) {
  overTempWakeup = 0;
  if (parking()) {
    set_parking(0);
    change_led_status(kLedEventRec, 1);
  }
  set_presence_bits();
  hub_capture(633, true);
  hub_capture(645, false);
  // The wake-up recording's end is stored before the normal drive is inserted, so the two do not
  // run together in the log.
  if (during_wakeup_event_record) {
    during_wakeup_event_record = 0;
    wnd(58, 1);
    drive_end(DRIVE_TABLE_OFF_TYPE_ACC_ON);
  }
  vexa_drive_table_insert(DRIVE_TABLE_DRIVE_TYPE_NORMAL);
  int c1 = 0, c2 = 0;
  if (!event_counts(&c1, &c2)) {
    if (check_dir_lock(DIR_EVENT) == -1 || check_dir_lock(DIR_PARKING) == -1) {
      play(1659);
      play(1662);
      play(1663);
    }
    code(kWndLiveView, 5, msg.param2);
    pre_wnd_id = kWndLiveView;
  } else {
    wnd(58, 1);
    code(summary_wnd(), c1, c2);
    pre_wnd_id = summary_wnd();
  }
  hub_apply_led_bright_mode();
  gBackLightCurrStatus = 1;
  bbx_cfg_info.mLcdOffAtBoot = 0;
  hubTick.g_ParkingMode_DispOff = 0;
  hubTick.g_ParkingMode_Timer = 0;
  if (rear_present()) {
    hub_self_send(MSG_ID_CAM_LED, 1);
    hub_self_send(MSG_ID_CAM_LED, 1);
  }
  pm(kPmDrivingDone);
  // The parking_to_driving that may follow then just confirms, without switching or inserting a
  // drive again.
  hubPower.drivingResumed = 1;
  hubRec.parkingStopping = 0;
}

void wakeup_to_parking() {
  auto& t = hubTick;
  overTempWakeup = 0;
  // Event state left from before the wake-up would make motion_event refuse the first motion of
  // this parking.
  devicestatus.mEventStatus = 0;
  g_event_type = 0;
  hub_apply_led_bright_mode();
  gBackLightCurrStatus = 1;
  bbx_cfg_info.mLcdOffAtBoot = 0;
  set_presence_bits();
  hub_capture(647, true);
  clear_touch();
  code(kWndParking, 1);
  pre_wnd_id = kWndParking;
  set_parking(1);
  t.g_ParkingMode_Timer = 0;
  display_on_after_parking();
  pm(kPmParkingDone);
  clear_parking_timers();
  t.liveIdleSeconds = 0;
  t.screenTimedOut = 0;
  hubPower.parkingPending = 0;
  hubPower.drivingResumed = 0;
  hubRec.parkingTransition = 2;
}

// Has two ends. Unless driving was asked for in the meantime (transition 1), the cameras are reset
// once more and the power manager is told. Otherwise driving is restored here: display, GPS,
// sensor and recording, with the flags of the reset cleared last.
void cam_reset_done() {
  if (!hubRec.powerKeyWake) return;
  auto& t = hubTick;
  if (hubRec.parkingTransition != 1) {
    CamReset();
    wnd(58, 1);
    pm(kPmCamResetDone);
    hubRec.powerKeyWake = 0;
    hubPower.rearCamResetting = 0;
    return;
  }
  set_parking(0);
  hub_capture(633, false);
  int c1 = 0, c2 = 0;
  const bool some = event_counts(&c1, &c2);
  hub_capture(608, true);
  if (!some) {
    wnd(kWndLiveView, 0);
    // Without events mLcdOffAtBoot can keep the display dark; a summary of events is lit
    // regardless of it.
    if ((t.g_ParkingMode_DispOff || hub.backlight.state != 0) && !bbx_cfg_info.mLcdOffAtBoot) {
      t.g_ParkingMode_DispOff = 0;
      gBackLightCurrStatus = 1;
    }
  } else {
    wnd(summary_wnd(), c1, c2);
    if (t.g_ParkingMode_DispOff || gBackLightCurrStatus == 0) {
      t.g_ParkingMode_DispOff = 0;
      gBackLightCurrStatus = 1;
    }
  }
  t.g_ParkingMode_Timer = 0;
  gps_fix_prompt_rule();
  gps_back_on();
  if (some && gLCDTempOff_flag) {
    gLCDTempOff_flag = 0;
    gBackLightCurrStatus = 1;
  }
  gsensorRequestArm(1);
  hub.recordRun = 1;
  hubRec.powerKeyWake = 0;
  t.parkingGpsOff = 0;
  hubPower.rearCamResetting = 0;
  hubRec.parkingTransition = 0;
  hubRec.parkingStopping = 0;
  hub.SetupStatusFlag = 0;
}

// With param4 of 1 this is a recording without an event: no type is set, command 651 is used and
// no drive is inserted. Otherwise it counts as an impact, with command 652 and a parking drive of
// its own.
void wakeup_event_record(const BBX_MSG_DATA& msg) {
  if (msg.param3 == 1) hubRec.powerKeyWake = 1;
  if (msg.param4 == 1) {
    devicestatus.mEventStatus = 0;
  } else {
    devicestatus.mEventStatus = 1;
    g_event_type = 2;
  }
  // Shutdown flags from before the wake-up would send event_record_done into its over-temperature
  // or low-battery branch at the end of this recording.
  gOverTempFlag = 0;
  if (bbx_cfg_info.mParkingMode != 3) overTempWakeup = 1;
  gUnderAuxFlag = 0;
  if (msg.param4 == 1) {
    hub_capture(651, false);
  } else {
    hub_capture(652, false);
    vexa_drive_table_insert(DRIVE_TABLE_DRIVE_TYPE_PARKING);
  }
  // Read in several places: impact_event accepts impacts without the normal run flags,
  // event_record_done picks other endings, and power_off does not wait for a recording start.
  during_wakeup_event_record = 1;
  wnd(kWndParking, 1);
  set_parking(1);
  if (rear_present()) {
    hub_self_send(MSG_ID_CAM_LED, 0);
    hub_self_send(MSG_ID_CAM_LED, 0);
  }
  clear_parking_timers();
}

void wakeup_mount_record() {
  const int rc = MountExtsdRetry();
  // Results 0 and 1 both count as mounted here; with any other there is no card to record to and
  // the device is reset.
  if (rc != 0 && rc != 1) {
    BBX_RDBG("[watchdog_control] WatchDog Check :: 1\n");
    hub_watchdog_expire();
  }
  during_wakeup_event_record = 1;
  vexa_drive_table_insert(DRIVE_TABLE_DRIVE_TYPE_PARKING);
  hub_capture(652, false);
  wnd(kWndParking, 1);
  set_parking(1);
  clear_parking_timers();
}

void angle_check(const BBX_MSG_DATA& msg) {
  auto& t = hubTick;
  if (msg.param1 == 1) {
    t.angleCheckRun = 1;
    t.anglecamtype_timer_count = 0;
    return;
  }
  // A parking was requested during the check and put off by driving_to_parking; it is now answered
  // with a reboot.
  if (t.accOffDuringCheck == 1) {
    BBX_PRINTF("reboot - anglecamtype_reboot\n");
    hub_power_chain(MSG_ID_REBOOT_SYSTEM_PHASE_3);
    t.angleCheckRun = 0;
    t.anglecamtype_timer_count = 0;
  } else {
    // accOffDuringCheck holds 0 or 1 in this file, so here it is 0 and copying it ends the run and
    // zeroes the count.
    t.angleCheckRun = t.accOffDuringCheck;
    t.anglecamtype_timer_count = t.accOffDuringCheck;
  }
}

}  // namespace

// Nothing here clears the mark again: once a chain has begun, it holds until the reset.
void hub_power_chain_begin() { shutdownInProgress = 1; }

// Drops what would start a recording or switch the mode. The chain's own messages have to pass, or
// the device would stay up with its input blocked.
bool hub_power_chain_drops(const BBX_MSG_DATA& msg) {
  if (!shutdownInProgress) return false;
  switch (msg.msg_id) {
    case MSG_ID_REC_START:
    case MSG_ID_MANUAL_EVENT:
    case MSG_ID_IMPACT_EVENT:
    case MSG_ID_PARKING_TO_DRIVING:
    case MSG_ID_DRIVING_TO_PARKING:
      BBX_PRINTF("[DEV] power off or reboot running: message %d dropped\n", msg.msg_id);
      return true;
    default:
      return false;
  }
}

void hub_watchdog_expire() {
  hub_power_chain_begin();
  // Settings committed just before are on their way to flash or card: they must land before
  // the reset does.
  sync();
  // Kicks are stopped before the period is shortened, since a kick in between would restart the
  // timer. The function returns to its caller; the reset follows when the PMIC's time runs out.
  SetWatchdogKick(0);
  watchdog_control(1);
}

// The step normally goes through the queue and runs after the current handler. If the queue stays
// full it runs inside this call, with the message fields other than id and param1 at zero, so
// callers should have finished their own work first.
void hub_power_chain(int msg_id, int param1) {
  hub_power_chain_begin();
  for (int i = 0; i < kChainSendTries; ++i) {
    if (Send_Msg_To_DeviceCtrl(hub.q.device, msg_id, param1, 0, 0) >= 0) return;
    usleep(kChainRetryUs);
  }
  BBX_ERR("chain step %d: queue full, run at once\n", msg_id);
  BBX_MSG_DATA m{};
  m.msg_id = msg_id;
  m.param1 = param1;
  hub_power_dispatch(m);
}

void hub_power_tick() {
  auto& p = hubPower;
  // A negative count means that no power off is waiting.
  if (p.powerOffWaitTicks < 0) return;
  if (hubRec.powerOffAfterRecord != 1) {  // the recording start came and powered off
    p.powerOffWaitTicks = -1;
    return;
  }
  // power_off starts the count at 0 and it is raised before the test, so the wait ends on tick
  // number HUB_POWEROFF_RECORD_WAIT_S itself.
  if (++p.powerOffWaitTicks < HUB_POWEROFF_RECORD_WAIT_S) return;
  BBX_ERR("power off: no recording start after %d s, going on\n", HUB_POWEROFF_RECORD_WAIT_S);
  p.powerOffWaitTicks = -1;
  // Value 2 keeps power_off from waiting again if another request comes in.
  hubRec.powerOffAfterRecord = 2;
  power_off_go(p.powerOffMsg);
}

// Also called by hub_power_chain when the queue is full, so a handler can run nested inside
// another. False means the id is not handled here.
bool hub_power_dispatch(const BBX_MSG_DATA& msg) {
  switch (msg.msg_id) {
    case MSG_ID_TIME_MARK: time_mark(); break;
    case MSG_ID_SETUP_DATA_RESET: setup_data_reset(msg); break;
    case MSG_ID_PARKING_TO_DRIVING: parking_to_driving(); break;
    case MSG_ID_DRIVING_TO_PARKING: driving_to_parking(msg); break;
    case MSG_ID_POWER_OFF_MODE: power_off(msg); break;
    case MSG_ID_SWITCH_POWER_OFF_MODE: switch_power_off(msg); break;
    case MSG_ID_SHUTDOWN_SYSTEM_PHASE_1: phase1(); break;
    case MSG_ID_SHUTDOWN_SYSTEM_PHASE_2: phase2(); break;
    case MSG_ID_REBOOT_SYSTEM_PHASE_3: phase3(); break;
    case MSG_ID_CAM_RESET: cam_reset(msg); break;
    case MSG_ID_WAKEUP_TO_DRIVING: wakeup_to_driving(msg); break;
    case MSG_ID_WAKEUP_TO_PARKING: wakeup_to_parking(); break;
    case MSG_ID_OVERTEMP_NOTICE:
      // The flag and the parking state are tested again on arrival, as either may have changed
      // while the notice was in the queue.
      if (gOverTempFlag == 1 && parking()) {
        overtemp_cnt = 0;
        pm(kPmOverTemp, 1);
      }
      break;
    case MSG_ID_UNDERAUX_NOTICE:
      if (gUnderAuxFlag == 1 && parking()) pm(kPmUnderAux, 1);
      break;
    case MSG_ID_CAM_RESET_DONE: cam_reset_done(); break;
    case MSG_ID_WAKEUP_EVENT_RECORD: wakeup_event_record(msg); break;
    case MSG_ID_WAKEUP_MOUNT_RECORD: wakeup_mount_record(); break;
    case MSG_ID_WAKEUP_RECORD_END:
      during_wakeup_event_record = 0;
      wnd(58, 1);
      pm(kPmWakeupRecordEnd);
      break;
    case MSG_ID_PM_NOTICE2: pm(kPmNotice2); break;
    case MSG_ID_ANGLE_CHECK: angle_check(msg); break;
    case MSG_ID_APP_REQUEST_RESET: app_request_reset(msg); break;
    default: return false;
  }
  return true;
}

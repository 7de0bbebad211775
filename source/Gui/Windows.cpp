// The parking window, the event-information windows and the initial-setting window.
#include "Gui/Windows.h"

#include <SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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

// Runs the windows that stand in for the live view: parking, the two event announcements and the
// initial setting. Each Create function stores its arguments in file-level variables and then
// starts the window's thread, which reads them from there. The parking and initial-setting threads
// poll SDL events until they are told to close, while the event windows speak their counts
// straight through and then ask for the live view. Requests leave through send_hub, and optional
// hardware hooks come from guiLink, where a null hook is skipped or replaced by a fallback.
InitSettingInfo init_setting_info;
BBX_ENVIRONMENT_CFG Environment_data;

namespace {

constexpr const char* kDozeCountFile = "/mnt/extsd/system/dozeevent.txt";
constexpr const char* kImpactCountFile = "/mnt/extsd/system/pimpactgevent.txt";
constexpr const char* kMotionCountFile = "/mnt/extsd/system/pmotionevent.txt";
constexpr uint8_t kWiFiApp = 12;
constexpr int kParkingModeLowPower = 3;
constexpr int kFolderParking = 3;
constexpr int kFolderMotion = 4;

// The atomics are shared between the window threads and their callers; rearCamAnnounced and
// initSettingState are plain because only their own window's thread touches them. eventCount1
// serves both event windows, as dozes in one and impacts in the other, so it holds only the latest
// Create call's count.
std::atomic<int> announcing;
std::atomic<int> parkingStartFlag;
std::atomic<int> parkingClose;
// -1 until the first rear-camera change of this parking run, then 1. Besides muting repeats, 1
// also silences user events 1034 and 1035.
int8_t rearCamAnnounced = -1;
std::atomic<int> eventCount1;
std::atomic<int> eventCount2;
int initSettingState;

int send_hub(const char* unit, int id, int p1 = 0, int p2 = 0) {
  return Send_Msg_To_DeviceCtrl(msg_queue_open(MSG_KEY_DEVICE_CTRL, unit), id, p1, p2, 0);
}

// Message 6: back to the live view.
void Request_To_DeviceCtrlThread2(const char* unit) {
  send_hub(unit, MSG_ID_RETURN_LIVE_VIEW, 1, 9998);
}

int link_or(int (*fn)(), int fallback) { return fn ? fn() : fallback; }
void call(void (*fn)()) {
  if (fn) fn();
}

void remove_logged(const char* path) {
  if (remove(path) != 0) BBX_PRINTF("remove fail %s\n", path);
}

bool parking() { return devicestatus.mParking == 1; }

void count_prompt(int count) {
  const unsigned p = event_count_prompt(count);
  if (p) gui_prompt(p);
}

// Either folder reporting -1 is enough for the warning, which is played once even if both do.
// Without the hook nothing is checked.
void disk_full_check() {
  if (!guiLink.dirLockCheck) return;
  if (guiLink.dirLockCheck(kFolderMotion) == -1 || guiLink.dirLockCheck(kFolderParking) == -1) {
    BBX_PRINTF("@@@@@@@@@@ Disk FULL Info Play : Parking Mode\n");
    gui_prompt(1659);
    gui_prompt(1662);
    gui_prompt(1663);
  }
}

// Coming from parking, only the flag is cleared and no recording start is sent; otherwise the
// start is requested here.
void event_window_begin(const char* unit) {
  if (!parking())
    send_hub(unit, MSG_ID_REC_START);
  else
    devicestatus.mParking = 0;
}

// --- Parking window ---------------------------------------------------------------------------
bool parking_window_stays() {
  // These three reasons end the window whatever the parking flag says, so they are tested first.
  if (parkingClose || gui_window_close_requested() || link_or(guiLink.rearCamReboot, 0) != 0)
    return false;
  // A missing hook counts as still parking. Once the flag drops, the window stays only while the
  // phone app is in its live state.
  if (link_or(guiLink.pmParkingFlag, 1) != 0) return true;
  return devicestatus.mWiFiStatus == kWiFiApp && devicestatus.mAppLiveState == 1;
}

// Connect and disconnect share one latch, so a camera that drops and returns within one parking
// run gives one prompt and one recording stop.
void rearcam_change_once(const char* text) {
  BBX_PRINTF("%s\n", text);
  if (rearCamAnnounced != -1) return;
  rearCamAnnounced = 1;
  gui_prompt(1659);
  send_hub("Parking", MSG_ID_PARKING_REC_STOP, 1);
}

void parking_user_event(const SDL_UserEvent& u) {
  BBX_PRINTF("SDL_USEREVENT\n");
  const int d1 = int(reinterpret_cast<intptr_t>(u.data1));
  const int d2 = int(reinterpret_cast<intptr_t>(u.data2));
  const int wifi = devicestatus.mWiFiStatus;
  switch (u.code) {
    case UMSG_CLOSE_WINDOW:
      BBX_PRINTF("Close current window\n");
      parkingClose = 1;
      break;
    case UMSG_TOAST_CLOSE:
      if (d1 == 1 && d2 == 3) {
        BBX_PRINTF("DLG_TYPE_FULL_SETTING_CHANGE_REBOOT\n");
        send_hub("Parking", MSG_ID_REBOOT_SYSTEM_PHASE_3);
      }
      break;
    case 1021: rearcam_change_once("UMSG_REARCAM_STATUS_CONNECT"); break;
    case 1022: rearcam_change_once("UMSG_REARCAM_STATUS_DISCONNECT"); break;
    case 1034:
      if (rearCamAnnounced == -1 && wifi != 0 && wifi != 10) ShowDlg(12, 4);
      break;
    case 1035:
      if (rearCamAnnounced == -1 && wifi != 0 && wifi != 10) {
        gui_prompt(1659);
        gui_prompt(1640);
      }
      break;
    case 1038:
      // The status is set before the message goes out, and a repeated 1038 finds it already set
      // and sends nothing.
      if (wifi != kWiFiApp) {
        devicestatus.mWiFiStatus = kWiFiApp;
        send_hub("Parking", MSG_ID_DLG_STATE);
      }
      break;
    case 1039: case 1073:
      call(guiLink.waitWebRequestDone);
      call(guiLink.wifiRequestApOff);
      gui_prompt(1636);
      CloseDlgWithEvent(12, 4, UMSG_CLOSE_DIALOG);
      break;
    case 1048:
      gui_prompt(1643);
      call(guiLink.wifiRequestApOff);
      break;
    case 1064: gui_prompt(1636); break;
    default: break;
  }
}

// --- Initial setting --------------------------------------------------------------------------
void init_setting_defaults(int voltage) {
  InitSettingInfo& i = init_setting_info;
  std::memset(&i, 0, sizeof i);
  i.lowBatLevel = 2;
  i.cutOffTime = 4;
  i.voltage = voltage;
  // The limit is inclusive: 1799 gives car type 0 and system voltage 1, 1800 gives 2 and 2.
  const bool car = voltage <= 1799;
  i.carType = car ? 0 : 2;
  i.systemVoltage = car ? 1 : 2;
}

void apply_first_settings() {
  BBX_CONFIG_INFO& c = bbx_cfg_info_last;
  const InitSettingInfo& i = init_setting_info;
  c.mOption479 = 1;
  c.mCarType = i.carType;
  c.mMemAssign = uint8_t(i.memAssign);
  c.mDrivingFps = uint8_t(i.drivingFps);
  c.mParkingMode = uint8_t(i.parkingFps);
  // flag8 wins over the selector, and the selector over the level. With flag8 set the result is 4;
  // with selector 1 it is 7; with the defaults it is level 2.
  c.mLowVoltage = uint8_t(i.flag8 ? 4 : i.lowBatSelector == 1 ? 7 : i.lowBatLevel);
  c.mCutOffTime = uint8_t(i.cutOffTime);
  init_setting_set_clock();
  init_setting_set_clock();
  gui_prompt(1607);
  if (guiLink.formatRequested) guiLink.formatRequested();
  // Only a result of 1 clears the format flag; a missing hook or any other result leaves it at 1.
  // This must precede CommitSetting so that the saved settings carry the outcome.
  const bool ok = guiLink.formatSD && guiLink.formatSD(c.mModelName, c.mMemAssign) == 1;
  c.mFormatFlag = ok ? 0 : 1;
  CommitSetting();
  gui_prompt(1608);
  usleep(30 * 1000);
  gui_prompt(AUDIO_PROMPT_RESET);
  ShowDlg(0, 16);
  send_hub("InitSetting", MSG_ID_REBOOT_SYSTEM_PHASE_3);
}

void init_setting_event(const SDL_UserEvent& u) {
  const int d1 = int(reinterpret_cast<intptr_t>(u.data1));
  const int d2 = int(reinterpret_cast<intptr_t>(u.data2));
  if (u.code == 1044 && d1 == 2 && initSettingState != 11) {
    gui_prompt(1811);
    ShowDlg(0, 7);
  } else if (u.code == 1044 && d1 == 6) {
    ShowDlg(0, 15);
    // Set before the close of toast 15 is handled, so that the close takes the branch back to the
    // live view instead of apply_first_settings. The sleeps below hold up this same thread, so
    // that event waits in the queue meanwhile.
    bbx_cfg_info_last.mOption479 = 1;
    CommitSetting();
    send_hub("InitSetting", MSG_ID_CODE71_TIMER, 0);
    usleep(1000 * 1000);
    send_hub("InitSetting", MSG_ID_REC_PARAM_SET2, 0);
  } else if (u.code == UMSG_TOAST_CLOSE && d2 == 7) {
    send_hub("InitSetting", MSG_ID_REC_PARAM_SET, 0);
    usleep(300 * 1000);
    // From here on, 1044 with value 2 is ignored until the window is started again.
    initSettingState = 11;
    gui_prompt(1804);
    send_hub("InitSetting", MSG_ID_CODE71_TIMER, 1);
  } else if (u.code == UMSG_TOAST_CLOSE && d2 == 15) {
    // Zero means the first settings were never applied, so they are applied now and a reboot
    // follows. Otherwise the window is closed first and the live view requested 100 ms later.
    if (bbx_cfg_info_last.mOption479 != 0) {
      Send_Msg_To_GUICtrl(msg_queue_open(MSG_KEY_GUI_CTRL, "InitSetting"), WND_CLOSE, 0, 0);
      usleep(100 * 1000);
      send_hub("InitSetting", MSG_ID_RETURN_LIVE_VIEW, 0, 9998);
    } else {
      apply_first_settings();
    }
  }
}

}  // namespace

// Counts 1 to 10 map to 1791 to 1800, and anything above shares 1801. Zero or a negative count
// gives 0, which count_prompt takes as nothing to play.
unsigned event_count_prompt(int count) {
  if (count > 10) return 1801;
  if (count >= 1) return unsigned(1790 + count);
  return 0;
}

int GetEventInfoAnnouncing() { return announcing; }

void* ParkingMode_TouchEventProc(void*) {
  if (msg_queue_open(MSG_KEY_DEVICE_CTRL, "Main") < 0) BBX_ERR("msgget failed(Main)\n");
  send_hub("Parking", MSG_ID_DRIVE_TIME_RESET);
  // Read once, so the closing 197 matches the opening one even if the parking mode setting changes
  // while the window runs.
  const bool lowPower = bbx_cfg_info_last.mParkingMode == kParkingModeLowPower;
  if (!lowPower) {
    send_hub("Parking", 152);
    send_hub("Parking", 197, 1);
  }
  BBX_PRINTF("proc start\n");
  if (parkingStartFlag != 1 && link_or(guiLink.rearCamReboot, 0) == 0)
    send_hub("Parking", MSG_ID_RECORD_SWITCH_PARKING_MODE);
  parkingClose = 0;
  rearCamAnnounced = -1;
  while (parking_window_stays()) {
    // While dozing, events are left in the SDL queue, but the loop condition is still checked
    // about every 100 ms, so a close request gets through.
    if (gui_dozing()) {
      usleep(100 * 1000);
      continue;
    }
    SDL_Event ev;
    if (!SDL_PollEvent(&ev)) {
      usleep(20 * 1000);
      continue;
    }
    if (ev.type == SDL_QUIT) parkingClose = 1;
    if (ev.type == SDL_USEREVENT) parking_user_event(ev.user);
  }
  if (link_or(guiLink.rearCamReboot, 0) != 0) {
    // Cleared before the power-off request; left set, it would end the next parking window at its
    // first check.
    if (guiLink.setRearCamReboot) guiLink.setRearCamReboot(0);
    BBX_DBG("MSG_ID_POWER_OFF_MODE\n");
    send_hub("Parking", MSG_ID_POWER_OFF_MODE);
  }
  if (!lowPower) send_hub("Parking", 197, 0);
  parkingStartFlag = 0;
  BBX_PRINTF("Parking Mode Proc End\n");
  return nullptr;
}

int Create_ParkingWindow(int start_flag) {
  // Stored before the thread starts, because the thread reads it to decide whether to send the
  // switch to parking recording.
  parkingStartFlag = start_flag;
  return gui_window_start(WND_PARKING, ParkingMode_TouchEventProc, nullptr, "Parking");
}

void* DozeEventInfo_TouchEventProc(void*) {
  if (msg_queue_open(MSG_KEY_DEVICE_CTRL, "DizeEventInfo") < 0)
    BBX_ERR("msgget failed(DizeEventInfo)\n");
  event_window_begin("AIEventInfo");
  send_hub("AIEventInfo", 130, 1);
  announcing = 1;
  const int count = eventCount1;
  if (count > 0) {
    gui_prompt(1654);
    gui_prompt(1612);
    count_prompt(count);
  }
  disk_full_check();
  Request_To_DeviceCtrlThread2("AIEventInfo");
  announcing = 0;
  return nullptr;
}

// The count arrives as an argument, so its file can go before the thread starts. A failed removal
// is only logged and the window opens anyway.
int Create_DozeEventInfoWindow(int count, int) {
  eventCount1 = count;
  remove_logged(kDozeCountFile);
  int ret = gui_window_start(WND_DOZE_EVENT_INFO, DozeEventInfo_TouchEventProc, nullptr,
                             "DozeEventInfo");
  if (ret != 0) BBX_ERR("Error DozeEventInfo_TouchEventProc creation - failed [%d]\n", ret);
  return ret;
}

void* ImpactEventInfo_TouchEventProc(void*) {
  if (msg_queue_open(MSG_KEY_DEVICE_CTRL, "ImpactEventInfo") < 0)
    BBX_ERR("msgget failed(ImpactEventInfo)\n");
  event_window_begin("ImpactEventInfo");
  const int impacts = eventCount1;
  const int motions = eventCount2;
  // Motions are spoken only after impacts: 2 and 3 play 1654, 1612, 1792, 1615, 1793, while 0 and
  // 3 play none of these.
  if (impacts > 0) {
    announcing = 1;
    gui_prompt(1654);
    gui_prompt(1612);
    count_prompt(impacts);
    if (motions > 0) {
      gui_prompt(1615);
      count_prompt(motions);
    }
    announcing = 0;
  }
  disk_full_check();
  Request_To_DeviceCtrlThread2("ImpactEventInfo");
  return nullptr;
}

int Create_ImpactEventInfoWindow(int impacts, int motions) {
  eventCount1 = impacts;
  eventCount2 = motions;
  remove_logged(kImpactCountFile);
  remove_logged(kMotionCountFile);
  int ret = gui_window_start(WND_IMPACT_EVENT_INFO, ImpactEventInfo_TouchEventProc, nullptr,
                             "ImpactEventInfo");
  if (ret != 0) BBX_ERR("Error ImpactEventInfo_TouchEventProc creation - failed [%d]\n", ret);
  return ret;
}

// Checks the date and time and may correct the day in place, so callers that need the original
// pass a copy. Digits are tested first, since a month stored as 0 and 12 would otherwise add up to
// a valid 12.
bool init_setting_time_check(BBX_TIME_INFO* t) {
  auto digits_ok = [](const uint8_t* d, int n) {
    for (int i = 0; i < n; ++i)
      if (d[i] > 9) return false;
    return true;
  };
  if (!digits_ok(t->year, 4) || !digits_ok(t->month, 2) || !digits_ok(t->day, 2)) return false;
  const int month = t->month[0] * 10 + t->month[1];
  int day = t->day[0] * 10 + t->day[1];
  if (month < 1 || month > 12 || day < 1) return false;
  if (month == 2) {
    // February is clamped rather than refused: day 31 becomes 29 in 2024 and 28 in 2023. In other
    // months a day past the end is refused, such as April 31.
    if (day >= 29) day = IsLeapYear(t->year) ? 29 : 28;
    t->day[0] = uint8_t(day / 10);
    t->day[1] = uint8_t(day % 10);
  } else if (day > DaysInMonth(t->month)) {
    return false;
  }
  return t->hour >= 0 && t->hour <= 23 && t->minute >= 0 && t->minute <= 59 && t->second >= 0 &&
         t->second <= 59;
}

int init_setting_set_clock() {
  // Works on a copy, so the clamped day reaches time_info but not env_time_info. A refused date
  // returns -1 and leaves time_info and the clock alone.
  BBX_TIME_INFO t = env_time_info;
  if (!init_setting_time_check(&t)) {
    BBX_ERR("initial setting: impossible date %d%d%d%d-%d%d-%d%d refused\n", t.year[0], t.year[1],
            t.year[2], t.year[3], t.month[0], t.month[1], t.day[0], t.day[1]);
    return -1;
  }
  time_info = t;
  return SetTimeFromTimeInfo(&Environment_data);
}

void* InitSetting_Thread(void*) {
  Environment_data = bbx_cfg_info_last.Environment_cfg;
  GetTimeInfo(&Environment_data, &env_time_info);
  send_hub("InitSetting", MSG_ID_CODE71_TIMER, 1);
  // Without a voltage hook the value is 0, which selects the car defaults.
  init_setting_defaults(link_or(guiLink.supplyVoltage, 0));
  initSettingState = 0;
  SDL_Event ev;
  // Throws away events queued before this window began, so input meant for the previous one cannot
  // act here. A close request is still seen through gui_window_close_requested.
  while (SDL_PollEvent(&ev)) {
  }
  // Both loops test run, so a quit or close event stops at once and leaves later events in the
  // queue.
  for (bool run = true; run && !gui_window_close_requested();) {
    while (run && SDL_PollEvent(&ev)) {
      if (ev.type == SDL_QUIT || (ev.type == SDL_USEREVENT && ev.user.code == UMSG_CLOSE_WINDOW))
        run = false;
      else if (ev.type == SDL_USEREVENT)
        init_setting_event(ev.user);
    }
    if (run) usleep(30 * 1000);
  }
  send_hub("InitSetting", MSG_ID_CODE71_TIMER, 0);
  return nullptr;
}

int Create_InitSettingWindow() {
  int ret = gui_window_start(WND_INIT_SETTING, InitSetting_Thread, nullptr, "InitSetting");
  if (ret != 0) BBX_ERR("Error Create_SetupScreenWindow Thread exit! ret[%d]\n", ret);
  return ret;
}

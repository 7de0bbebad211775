// Requests of the phone app that the web-app server forwards on queue 1000 (155..185), and the
// answers on queue 1007.
#pragma once

#include "Msg/msg_raw.h"

// What the handler reaches in other units that are not all in place; main and tests fill it.
struct WebLink {
  int (*formatSd)(int mem_assign);   // FormatSD: non-zero on success
  int (*setDirLock)(int type, int on);  // set_dir_lock
  int (*updateSpeedCamDb)();         // UpdateSpeedCamDB
  int (*liveCameraMode)();           // GetLiveCameraMode
  void (*sleepMs)(int ms);
  // The hub's PMIC watchdog: kicks on (1) or off (0), and the period in seconds
  // (SetWatchdogKick, watchdog_control).
  void (*watchdogKick)(int on);
  int (*watchdogPeriod)(int sec);
  // The hub's power-off held back until parking ends (SetPendingPowerOff), and its mark that
  // a card format was requested (SetSDCardFormatFlag).
  void (*pendingPowerOff)(int value);
  void (*formatRequested)();
};
extern WebLink webLink;
WebLink webLinkDefaults();

int WebDevCtrl_func(int id, const BBX_MSG* msg);
int Send_Msg_To_WebServer(const WEB_STATUS_MSG* msg);
int Send_Status_To_WebServer(const BBX_MSG* msg);
WEB_STATUS_MSG_DATA* Fill_Web_Status(WEB_STATUS_MSG_DATA* body);
int ApplyDirLockSettings();

// The codes the window threads and GUICtrl_Thread share: the user events a window thread
// polls and the window codes of queue 1001 that start one. Constants only, so that every
// side takes them from here and none includes another's header for them.
#pragma once

// User events of the window threads.
inline constexpr int UMSG_CLOSE_WINDOW = 1000;
inline constexpr int UMSG_OK_DIALOG = 1001;
inline constexpr int UMSG_CLOSE_DIALOG = 1002;
inline constexpr int UMSG_TOAST_CLOSE = 1007;
inline constexpr int UMSG_RECORD_DONE_TOAST2 = 1011;
inline constexpr int UMSG_SHOW_SLEEP_POPUP = 1019;
inline constexpr int UMSG_REARCAM_STATUS_CONNECT = 1068;
inline constexpr int UMSG_REARCAM_SATUS_DISCONNECT = 1069;
inline constexpr int UMSG_SDCARD_STATE_CHANGE = 1040;
inline constexpr int UMSG_TOAST_TIMEOUT_CLOSE = 1050;

// Window codes that start a window thread.
inline constexpr int WND_IMPACT_EVENT_INFO = 24;
inline constexpr int WND_PREVIEW = 25;
inline constexpr int WND_CLOSE = 28;
inline constexpr int WND_PARKING = 47;
inline constexpr int WND_DOZE_EVENT_INFO = 59;
inline constexpr int WND_INIT_SETTING = 70;

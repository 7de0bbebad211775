// Message identifiers of the System V queues. Queue 1000 (DeviceCtrl_Thread's inbox) uses the
// MSG_ID_ names, queue 1006 (the power manager's inbox) the MSG_ID_PM_ names and the two
// mode-switch acknowledgements. Identifiers that have no name of their own (plain window
// requests, CaptureService commands, cloud agent data 650..654) are used as numbers.
#pragma once

// --- queue 1000: boot, alive and test port ---------------------------------------------------
inline constexpr int MSG_ID_BOOT_DONE = 1;
// The number travels in the first four bytes of the body (msg_id), not in the System V message
// type, which is 101 for everything the hub reads from queue 1000. Sender and reader agree on
// nothing but this number, so changing a value means rebuilding both sides together.
inline constexpr int MSG_ID_TICK = 87;
// Waiting for this message does not consume it: msg_queue_wait returns 0 and leaves it queued
// until msg_queue_receive takes it. Queues are never removed, so a message still queued when a
// process ends is there for the next reader, with the number it was sent with.
inline constexpr int MSG_ID_ALIVE = 134;
inline constexpr int MSG_ID_TMSG_START = 186;
inline constexpr int MSG_ID_REBOOT_ONCE = 228;

// --- queue 1000: recording and the recorder relay --------------------------------------------
inline constexpr int MSG_ID_RECORD_MODE = 32;
inline constexpr int MSG_ID_CAM_OPTION = 33;
inline constexpr int MSG_ID_RECORD_HOLD = 38;
inline constexpr int MSG_ID_SUPPLY_CHANGED = 39;
inline constexpr int MSG_ID_RECORD_START_DONE = 60;
inline constexpr int MSG_ID_RECORD_RESTART_DONE = 61;
inline constexpr int MSG_ID_RECORD_STOP_DONE = 62;
inline constexpr int MSG_ID_RECORD_STOP_DONE2 = 63;
inline constexpr int MSG_ID_RECORD_RUNNING = 64;
inline constexpr int MSG_ID_RECORD_RUNNING_LED = 65;
inline constexpr int MSG_ID_PARKING_RECORD_STOP_DONE = 76;
inline constexpr int MSG_ID_PARKING_RECORD_STOP_DONE2 = 77;
inline constexpr int MSG_ID_REC_PARAM_SET = 97;
inline constexpr int MSG_ID_REC_PARAM_SET2 = 98;
inline constexpr int MSG_ID_REC_REQUEST = 99;
// The request reference sits in the app block at offset 136, so at 24 + 136 = 160 of a queue 1000
// body. In a CAPTURE_MSG the same block starts at 252, which puts the reference at 388; copy the
// block as a whole, not by body offset.
inline constexpr int MSG_ID_APP_RECORD_REQUEST = 100;
inline constexpr int MSG_ID_REC_PARAM_SET3 = 103;
inline constexpr int MSG_ID_REC_PARAM_SET4 = 104;
// The suffix only tells the names apart and says nothing about the value: REC_REQUEST4 is 112,
// REC_REQUEST5 is 113, but REC_REQUEST6 is 127. Do not compute one from another or test them as a
// range.
inline constexpr int MSG_ID_REC_REQUEST2 = 106;
inline constexpr int MSG_ID_REC_REQUEST3 = 107;
inline constexpr int MSG_ID_RECORD_SWITCH_PARKING_MODE = 111;
inline constexpr int MSG_ID_REC_REQUEST4 = 112;
inline constexpr int MSG_ID_REC_REQUEST5 = 113;
inline constexpr int MSG_ID_REC_REQUEST6 = 127;
inline constexpr int MSG_ID_REC_REQUEST7 = 128;
inline constexpr int MSG_ID_REC_REQUEST8 = 129;
inline constexpr int MSG_ID_REC_REQUEST9 = 139;
inline constexpr int MSG_ID_REC_RESUME = 142;
inline constexpr int MSG_ID_REC_REQUEST10 = 196;
inline constexpr int MSG_ID_REC_REQUEST11 = 198;
inline constexpr int MSG_ID_REC_PARAM_SET5 = 199;
inline constexpr int MSG_ID_REC_REQUEST12 = 200;
inline constexpr int MSG_ID_REC_PARAM_SET6 = 201;
inline constexpr int MSG_ID_REC_REQUEST13 = 214;
// 608 is also a command number on queue 1003, where sending it with a configuration sets
// rear_check_delay to 2, while 601 leaves the delay alone. Only the queue tells the two uses
// apart.
inline constexpr int MSG_ID_REC_START = 608;
inline constexpr int MSG_ID_REC_STOP = 610;
inline constexpr int MSG_ID_REC_REQUEST14 = 625;
inline constexpr int MSG_ID_PARKING_REC_STOP = 626;
inline constexpr int MSG_ID_REC_WIFI_AP = 634;
inline constexpr int MSG_ID_REC_WIFI_AP2 = 635;
inline constexpr int MSG_ID_REC_PARKING_SUMMARY = 644;
inline constexpr int MSG_ID_REC_APP_DONE = 646;
inline constexpr int MSG_ID_REC_APP_DONE2 = 648;
// 653 lies inside 650..654, the numbers used unnamed for cloud agent data. When tracing it, search
// for the plain number as well as this name, and check which queue is meant.
inline constexpr int MSG_ID_REC_PM_NOTICE = 653;
inline constexpr int MSG_ID_REC_REPLY_LIVE = 659;
inline constexpr int MSG_ID_REC_REPLY2 = 660;
inline constexpr int MSG_ID_REC_REPLY_LIVE2 = 661;
inline constexpr int MSG_ID_REC_REPLY3 = 663;
inline constexpr int MSG_ID_REC_REPLY4 = 664;
inline constexpr int MSG_ID_REC_REPLY5 = 665;
inline constexpr int MSG_ID_REC_REPLY6 = 666;
// The app block brings the reported values: rec_value258 at 140 within the block is at 24 + 140 =
// 164 of the body.
inline constexpr int MSG_ID_REC_VALUES = 668;
inline constexpr int MSG_ID_SETUP_END = 672;
inline constexpr int MSG_ID_WEB_SET_LDWS = 681;
inline constexpr int MSG_ID_REC_BRIGHT_RESET = 687;

// --- queue 1000: parking, power off and reboot -----------------------------------------------
inline constexpr int MSG_ID_TIME_MARK = 57;
inline constexpr int MSG_ID_SETUP_DATA_RESET = 59;
inline constexpr int MSG_ID_PARKING_TO_DRIVING = 83;
inline constexpr int MSG_ID_DRIVING_TO_PARKING = 84;
inline constexpr int MSG_ID_POWER_OFF_MODE = 85;
inline constexpr int MSG_ID_SWITCH_POWER_OFF_MODE = 86;
// It gets no priority. All hub messages share type 101 and msgrcv takes the oldest of a type
// first, so this one is handled after everything queued before it.
inline constexpr int MSG_ID_SHUTDOWN_SYSTEM_PHASE_1 = 88;
inline constexpr int MSG_ID_SHUTDOWN_SYSTEM_PHASE_2 = 89;
inline constexpr int MSG_ID_REBOOT_SYSTEM_PHASE_3 = 90;
inline constexpr int MSG_ID_CAM_RESET = 120;
inline constexpr int MSG_ID_WAKEUP_TO_DRIVING = 121;
inline constexpr int MSG_ID_WAKEUP_TO_PARKING = 122;
inline constexpr int MSG_ID_OVERTEMP_NOTICE = 125;
inline constexpr int MSG_ID_UNDERAUX_NOTICE = 126;
inline constexpr int MSG_ID_CAM_RESET_DONE = 132;
inline constexpr int MSG_ID_WAKEUP_EVENT_RECORD = 136;
inline constexpr int MSG_ID_WAKEUP_MOUNT_RECORD = 138;
inline constexpr int MSG_ID_WAKEUP_RECORD_END = 141;
inline constexpr int MSG_ID_PM_NOTICE2 = 145;  // queue 1000, despite its prefix
inline constexpr int MSG_ID_ANGLE_CHECK = 210;
inline constexpr int MSG_ID_APP_REQUEST_RESET = 212;

// --- queue 1000: events ----------------------------------------------------------------------
inline constexpr int MSG_ID_EVENT_RECORD_DONE = 66;
inline constexpr int MSG_ID_MOTION_EVENT = 67;
// An event can be lost: sends use IPC_NOWAIT and are not repeated by the transport. With a queue
// limit of 2 x 524 = 1048 bytes and two ticks waiting, this message is refused, and the send
// helper logs the failure and returns -1.
inline constexpr int MSG_ID_IMPACT_EVENT = 68;
inline constexpr int MSG_ID_MANUAL_EVENT = 70;
inline constexpr int MSG_ID_MANUAL_EVENT_REQUEST = 71;
inline constexpr int MSG_ID_EVENT_CANCEL = 72;
inline constexpr int MSG_ID_AUDIO_ON = 73;
inline constexpr int MSG_ID_AUDIO_OFF = 74;
inline constexpr int MSG_ID_PARKING_RECORD_START_DONE = 75;
inline constexpr int MSG_ID_OVERTEMP_EVENT = 124;
inline constexpr int MSG_ID_DOZE_EVENT_COUNT = 148;
inline constexpr int MSG_ID_PARKING_IMPACT_COUNT = 150;
inline constexpr int MSG_ID_PARKING_MOTION_COUNT = 151;
// The file name is in the app block, 129 bytes from body offset 24 + 4 = 28; the numeric
// parameters cannot hold it.
inline constexpr int MSG_ID_AI_EVENT_FILE = 153;
inline constexpr int MSG_ID_EVENT_COUNT_REQUEST = 154;
inline constexpr int MSG_ID_EVENT_ADD = 209;

// --- queue 1000: display, windows, driver assist and cameras ---------------------------------
inline constexpr int MSG_ID_RETURN_LIVE_VIEW = 6;
// Gaps between the small numbers are not free to reuse, because plain window requests have no
// names here. Queue 1001 has the same body layout but type 102, and there a window change goes out
// as 28 followed by the new window's number.
inline constexpr int MSG_ID_SETUP_SAVE_LIVE_VIEW = 21;
inline constexpr int MSG_ID_SETUP_TIMER = 22;
inline constexpr int MSG_ID_SCREEN_TOUCH = 34;
inline constexpr int MSG_ID_KEY = 35;
inline constexpr int MSG_ID_VOLUME = 36;
inline constexpr int MSG_ID_MIC = 37;
inline constexpr int MSG_ID_TIMER_OFF = 40;
inline constexpr int MSG_ID_TIMER_ON = 41;
inline constexpr int MSG_ID_ASSIST_CLOSE = 46;
inline constexpr int MSG_ID_DRIVE_TIME_RESET = 47;
inline constexpr int MSG_ID_ASSIST_START = 52;
inline constexpr int MSG_ID_DLG_BOTH_BUTTON = 54;
inline constexpr int MSG_ID_ADAS_EVENT = 56;
inline constexpr int MSG_ID_SETTINGS_RELOAD = 58;
inline constexpr int MSG_ID_WIFI_STOP_DONE = 78;
inline constexpr int MSG_ID_GPS_NONE = 79;
inline constexpr int MSG_ID_GPS_CONNECTED = 80;
inline constexpr int MSG_ID_GPS_FIX = 81;
inline constexpr int MSG_ID_GPS_SPEED = 82;
inline constexpr int MSG_ID_CODE46_ON = 91;
inline constexpr int MSG_ID_CODE46_OFF = 92;
inline constexpr int MSG_ID_LED_BRIGHT = 95;
inline constexpr int MSG_ID_DISPLAY_ONOFF = 96;
inline constexpr int MSG_ID_TOUCH_HOLD = 105;
inline constexpr int MSG_ID_DLG_STATE = 108;
inline constexpr int MSG_ID_CAM_DISCONNECT = 116;
inline constexpr int MSG_ID_CAM_CONNECT = 117;
inline constexpr int MSG_ID_PRESENCE_CHECK_ON = 118;
inline constexpr int MSG_ID_PRESENCE_CHECK_OFF = 119;
inline constexpr int MSG_ID_CODE54_TIMER = 123;
inline constexpr int MSG_ID_CODE56_TIMER = 135;
inline constexpr int MSG_ID_CODE60_TIMER = 146;
inline constexpr int MSG_ID_CODE61_TIMER = 147;
inline constexpr int MSG_ID_CAM_LED = 191;
inline constexpr int MSG_ID_CAM_BRIGHT = 192;
inline constexpr int MSG_ID_FVMA_ALARM = 194;
inline constexpr int MSG_ID_CODE68 = 195;
inline constexpr int MSG_ID_CODE71_TIMER = 203;
inline constexpr int MSG_ID_LIVE_VIEW_OPEN = 204;
inline constexpr int MSG_ID_ADAS_ICON_TIMER = 205;
inline constexpr int MSG_ID_ADAS_READY = 206;
inline constexpr int MSG_ID_LDWS_WARNING_L = 207;
inline constexpr int MSG_ID_LDWS_WARNING_R = 208;
inline constexpr int MSG_ID_MENU_TIMER = 211;
inline constexpr int MSG_ID_LED_STOP = 213;
inline constexpr int MSG_ID_NOTICE_BEEP = 217;

// --- queue 1000: web-app requests (155..183) --------------------------------------------------
inline constexpr int MSG_ID_WEB_RECORD_START = 155;
// Its voice_flag is the single byte at 24 + 133 = 157 of the body.
inline constexpr int MSG_ID_WEB_RECORD_STOP = 156;
inline constexpr int MSG_ID_WEB_RECORD_START2 = 157;
inline constexpr int MSG_ID_WEB_STATE6 = 162;
inline constexpr int MSG_ID_WEB_STATE3 = 163;
inline constexpr int MSG_ID_WEB_STATE3_REQ = 164;
inline constexpr int MSG_ID_WEB_STATE3_REQ2 = 165;
inline constexpr int MSG_ID_WEB_LIVE_REQUEST = 168;
// Carries request_ref at body offset 160, like 168 and 100.
inline constexpr int MSG_ID_WEB_LIVE_RETRY = 179;
inline constexpr int MSG_ID_WEB_AP_CLOSE = 182;
// Requests the hub only passes on to the web handler; they carry the request number.
inline constexpr int MSG_ID_WEB_REQUEST_158 = 158;
// A reply on queue 1007 repeats the request number in its code field, with 200 or 400 as the
// result, so these values are visible to the web-app server too. Each number from 155 to 183 is
// taken; a further request needs one outside the range.
inline constexpr int MSG_ID_WEB_REQUEST_159 = 159;
inline constexpr int MSG_ID_WEB_REQUEST_160 = 160;
inline constexpr int MSG_ID_WEB_REQUEST_161 = 161;
inline constexpr int MSG_ID_WEB_REQUEST_166 = 166;
inline constexpr int MSG_ID_WEB_REQUEST_167 = 167;
inline constexpr int MSG_ID_WEB_REQUEST_169 = 169;
inline constexpr int MSG_ID_WEB_REQUEST_170 = 170;
inline constexpr int MSG_ID_WEB_REQUEST_171 = 171;
inline constexpr int MSG_ID_WEB_REQUEST_172 = 172;
inline constexpr int MSG_ID_WEB_REQUEST_173 = 173;
inline constexpr int MSG_ID_WEB_REQUEST_174 = 174;
inline constexpr int MSG_ID_WEB_REQUEST_175 = 175;
inline constexpr int MSG_ID_WEB_REQUEST_176 = 176;
inline constexpr int MSG_ID_WEB_REQUEST_177 = 177;
inline constexpr int MSG_ID_WEB_REQUEST_178 = 178;
// The value is the signed 16-bit status_value at body offset 24 + 2 = 26, not param1.
inline constexpr int MSG_ID_WEB_REQUEST_180 = 180;
inline constexpr int MSG_ID_WEB_REQUEST_181 = 181;
inline constexpr int MSG_ID_WEB_REQUEST_183 = 183;

// --- queue 1000: cloud/WebRTC agent (218..227) -----------------------------------------------
inline constexpr int MSG_ID_DATA_KVS_RECV = 218;
// Session data has its own block at body offset 196, with the path at 260 and the length at 516.
// CLOUD_MSG holds the same block at 428.
inline constexpr int MSG_ID_CONNECT_KVS_WEBRTC = 219;
inline constexpr int MSG_ID_DISCONNECT_KVS_WEBRTC = 220;
inline constexpr int MSG_ID_FIRST_CONNECT_KVS_SESSION = 221;
inline constexpr int MSG_ID_LAST_DISCONNECT_KVS_SESSION = 222;
inline constexpr int MSG_ID_AUDIO_OFF_DONE = 223;
inline constexpr int MSG_ID_CLOUD_EVENT_OCCUR = 224;
inline constexpr int MSG_ID_CLOUD_EVENT_DONE = 225;
inline constexpr int MSG_ID_CONNECT_KVS_SESSION = 226;
inline constexpr int MSG_ID_DISCONNECT_KVS_SESSION = 227;

// --- queue 1006: the power manager's inbox ---------------------------------------------------
inline constexpr int MSG_ID_PM_DOZEMODE_START = 3;
// Messages of this queue have type 107 and an 8-byte body, so they need a PM_MSG; a BBX_MSG has
// another type and size.
inline constexpr int MSG_ID_PM_DOZEMODE_COUNT_RESET = 4;
inline constexpr int MSG_ID_PM_DOZE_EVENT_RECORD_START_DONE = 8;
inline constexpr int MSG_ID_PM_DOZE_EVENT_RECORD_DONE = 9;
// The body's second field, value, goes with it at offset 4. The similarly named 124 and 125 belong
// to queue 1000.
inline constexpr int MSG_ID_PM_OVERTEMP = 12;
inline constexpr int MSG_ID_PM_UNDERAUX = 13;
// Despite the missing PM_ this goes to queue 1006, as does 15. Posted to queue 1000 it would never
// reach the power manager's inbox.
inline constexpr int MSG_ID_POWER_PARKING_MODE_DONE = 14;
inline constexpr int MSG_ID_POWER_DRIVING_MODE_DONE = 15;

// Event recordings: whether an impact, a motion or a manual request may start one, the
// recorder commands, the event state, the parking event counters on the card, and the end
// of an event with the over-temperature and low-auxiliary-battery shutdowns that wait for it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AudioCtrl/AudioCtrl.h"
#include "DeviceCtrl/DevHelpers.h"
#include "DeviceCtrl/DeviceCtrl.h"
#include "DeviceCtrl/HubTick.h"
#include "DeviceCtrl/hub_record.h"
#include "Gui/LiveView.h"
#include "DeviceCtrl/hub_state.h"
#include "DiskUtil/DiskUtil.h"
#include "EventManager/EventManager.h"
#include "Led/Led.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_send.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"
#include "cloud/DriveLog/vexa_ai.h"
#include "cloud/DriveLog/vexa_trip.h"
#include "dashcam/log.h"

namespace {

constexpr int kPromptEvent = 1655;
constexpr int kLedEventRec = 5;
constexpr int kWndWatchView = 26;
constexpr int kWndLiveView = 25;
constexpr int kPmOverTemp = 12;
constexpr int kPmUnderAux = 13;
// The order of these two values matters: impact_event refuses from kEventImpact upwards, so an
// impact (2) takes over a running motion event (1) but not another impact, while motion_event
// needs the type to be 0.
constexpr uint8_t kEventMotion = 1;
constexpr uint8_t kEventImpact = 2;

bool parking() { return devicestatus.mParking == 1; }

// Status and type go back together, because motion_event refuses a new event while either one is
// still set.
void event_clear() {
  devicestatus.mEventStatus = 0;
  g_event_type = 0;
}

// Step 4 of message 66.
void normal_end() {
  gsensorRequestArm(1);
  // Has to come before event_clear, which zeroes the type tested here; after a motion event (type
  // 1) the call is skipped.
  if (g_event_type == 2) vexa_ai_set_recording_complete();
  event_clear();
}

// After an event the display goes dark again when it was only lit for the event.
void backlight_after_event() {
  const HubBacklight& b = hub.backlight;
  // Step 2 is the mark impact_event leaves when it starts outside the watch view. With backlight
  // state 3 in the live view, the impact sets step 2 and this test then darkens the display; in
  // the watch view it sets step 3 and the display stays lit.
  if (pre_wnd_id != kWndWatchView && b.state > 2 && gLCDTempOff_flag == 0 && b.step == 2) {
    gBackLightCurrStatus = 0;
    gLCDTempOff_flag = 1;
  }
}

// Step 5: the LEDs after the event; outside parking a locked, nearly full folder of the event
// (5 event, 6 camcorder) is announced first.
void end_leds(int folder) {
  if (parking()) {
    change_led_status(kLedEventRec, 4);
    return;
  }
  if ((folder == DIR_EVENT || folder == DIR_CAMCORDER) && check_dir_lock(folder) == -1) {
    AudioCtrl_PlayVoice(1659, 0);
    AudioCtrl_PlayVoice(1662, 0);
    AudioCtrl_PlayVoice(1663, 0);
  }
  change_led_status(kLedEventRec, 1);
}

// The wait mark is cleared first, so the next event_record_done with the over-temperature flag
// still set goes on to the shutdown branches instead of coming here again.
void over_temp_wait_done() {
  gOverTempRecordWait = 0;
  g_event_type = kEventMotion;
  hub_capture(124, true);
}

// Over-temperature is tested before low auxiliary battery, so it wins when both flags are set.
// Either flag counts in parking alone; while driving the event takes the normal end at the bottom
// whatever the flags say.
void event_record_done(int folder) {
  const bool park = parking();
  const int mode = bbx_cfg_info.mParkingMode;
  if (gOverTempFlag == 1 && park) {
    if (during_wakeup_event_record == 0) {
      if (mode == 1) {
        normal_end();
        end_leds(folder);
      } else if (gOverTempRecordWait) {
        over_temp_wait_done();
      } else {
        // The power manager takes over here, so normal_end is not run and the sensor is not armed
        // again. Outside mode 3 the event status also stays set, which keeps motion_event from
        // starting a new event meanwhile.
        if (mode == 3) devicestatus.mEventStatus = 0;
        overtemp_cnt = 0;
        Send_Msg_To_PowerManager(hub.q.power, kPmOverTemp, 1);
      }
    } else if (gOverTempRecordWait) {
      over_temp_wait_done();
    } else {
      // The power off goes through the hub's queue and is carried out as a message of its own,
      // after this handler has returned.
      hub_self_send(MSG_ID_POWER_OFF_MODE);
    }
    return;
  }
  if (gUnderAuxFlag == 1 && park) {
    if (during_wakeup_event_record != 0) {
      normal_end();
      backlight_after_event();
      end_leds(folder);
    } else if (mode == 1) {
      normal_end();
      end_leds(folder);
    } else {
      if (mode == 3) devicestatus.mEventStatus = 0;
      Send_Msg_To_PowerManager(hub.q.power, kPmUnderAux, 1);
    }
    return;
  }
  normal_end();
  backlight_after_event();
  // An event that moved the display from the watch view to the live view hands it back; clearing
  // the flag makes that happen once.
  if (pre_wnd_id == kWndLiveView && g_watchview_event_flag == 1) {
    Send_Wnd_To_GUICtrl(hub.q.gui, kWndWatchView, 0, 0);
    g_watchview_event_flag = 0;
  }
  end_leds(folder);
}

// Sends no recorder command of its own: it marks the event and sends the count message whose id
// the dispatcher hands to parking_count.
void motion_event() {
  if (mCheckSuperCap) {
    BBX_PRINTF("During SuperCap Seq_MOTION\n");
    return;
  }
  // Both are tested because they can differ: manual_event sets the type without the status, and
  // event_record_done can clear the status without the type.
  if (g_event_type != 0 || devicestatus.mEventStatus != 0) return;
  devicestatus.mEventStatus = 1;
  g_event_type = kEventMotion;
  Send_Event_Count_Msg(MSG_ID_PARKING_MOTION_COUNT);
  change_led_status(kLedEventRec, 5);
}

void impact_event() {
  if (mCheckSuperCap) {
    BBX_PRINTF("During SuperCap Seq_EVENT\n");
    return;
  }
  const bool wakeup = during_wakeup_event_record != 0;
  if (devicestatus.mRecording != DEVICE_REC_RECORDING || g_event_type >= kEventImpact) return;
  // A wake-up recording lets an impact through even when the normal conditions, recording run on
  // and no setup open, do not hold.
  if (!((hub.recordRun == 1 && hub.SetupStatusFlag == 0) || wakeup)) return;
  const bool park = parking();
  if (!park) AudioCtrl_PlayVoice(kPromptEvent, 1);
  hub_capture(601, false);
  devicestatus.mEventStatus = 1;
  g_event_type = kEventImpact;
  change_led_status(kLedEventRec, 2);
  auto& t = hubTick;
  // eventReason keeps the display from being lit a second time for the same timeout.
  if (t.screenTimedOut && bbx_cfg_info.mLcdOffMode == 0 && !t.eventReason) {
    gBackLightCurrStatus = 1;
    BBX_PRINTF("event start, Bright On\n");
    t.eventReason = 1;
    t.brightReason = 1;
  }
  HubBacklight& b = hub.backlight;
  if (!wakeup && !park && b.state >= 3) {
    if (gLCDTempOff_flag) {
      gBackLightCurrStatus = 1;
      gLCDTempOff_flag = 0;
    }
    // Step 2 asks backlight_after_event to darken the display again, step 3 leaves it lit.
    b.step = pre_wnd_id == kWndWatchView ? 3 : 2;
  }
}

// A manual request takes the impact type, so impact_event refuses while it runs and normal_end
// reports it to vexa_ai as well.
void manual_event(const BBX_MSG_DATA& msg) {
  if (msg.param1 != 0) return;
  AudioCtrl_PlayVoice(kPromptEvent, 1);
  g_event_type = kEventImpact;
  hub_capture(603, false);
  change_led_status(kLedEventRec, 3);
}

// Leaves the same sensor, state and LED values as a normal end, but does not report a completed
// recording to vexa_ai.
void event_cancel() {
  hub_capture(604, false);
  gsensorRequestArm(1);
  event_clear();
  change_led_status(kLedEventRec, parking() ? 4 : 1);
}

void parking_record_start_done(const BBX_MSG_DATA& msg) {
  BBX_PRINTF("[DEV] MSG_ID_PARKING_RECORD_START_DONE\n");
  hubTick.g_ParkingMode_Timer = 0;
  hub_backlight_restart();
  devicestatus.mRecording = DEVICE_REC_RECORDING;
  web_bbx_status.mRecordState = DEVICE_REC_RECORDING;
  if (msg.app.source == 1) hub_web_reply(MSG_ID_WEB_RECORD_START);
  if (msg.app.source == 2) hub_web_reply(MSG_ID_WEB_RECORD_START2);
  change_led_status(kLedEventRec, 4);
}

// The sensor is disarmed for this recording; normal_end or event_cancel arms it again.
void over_temp_event() {
  if (!parking()) return;
  gsensorRequestArm(0);
  devicestatus.mEventStatus = 1;
  g_event_type = kEventMotion;
  hub_capture(124, true);
}

// A missing file counts as 0, so the first addition writes 1. At HUB_COUNTER_MAX an addition
// leaves the file alone. There is no lower limit here: a caller that subtracts must check for a
// count above 0 first.
void counter_add(const char* path, int delta) {
  const int v = hub_counter_read(path);
  if (delta > 0 && v >= HUB_COUNTER_MAX) return;
  hub_counter_write(path, v + delta);
}

void doze_event_count(const BBX_MSG_DATA& msg) {
  if (bbx_cfg_info.mParkingMode != 3) return;
  if (msg.param1 == 1) {
    counter_add(kDozeCountFile, 1);
    // parking_count returns at once in mode 3, so this message does not count the same event
    // twice.
    Send_Event_Count_Msg(MSG_ID_PARKING_IMPACT_COUNT);
  } else if (msg.param1 == -1 && hub_counter_read(kDozeCountFile) > 0) {
    counter_add(kDozeCountFile, -1);
  }
}

void parking_count(const char* path) {
  if (bbx_cfg_info.mParkingMode == 3) return;
  counter_add(path, 1);
  // Compares the pointers and not the text, so the caller has to pass the constant itself for the
  // last motion count to be refreshed.
  if (path == kMotionCountFile) hubRec.lastMotionCount = hub_counter_read(path);
}

}  // namespace

// The text needs no terminator; at most 15 characters are used. "12\n" gives 12, while empty text,
// letters or "-3" give 0.
int hub_counter_parse(const char* text, size_t len) {
  char buf[16];
  const size_t n = len < sizeof buf - 1 ? len : sizeof buf - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
  // strtol sets errno on overflow but does not reset it, so an old error would otherwise turn a
  // good number into 0.
  errno = 0;
  const long v = std::strtol(buf, nullptr, 10);
  if (errno != 0 || v < 0) return 0;
  // The limit is applied while the value is still a long, before it is narrowed to int.
  return v > HUB_COUNTER_MAX ? HUB_COUNTER_MAX : int(v);
}

int hub_counter_read(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char buf[16];
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  return hub_counter_parse(buf, n);
}

// Opening with "w" empties the file first, so going from 10 to 9 leaves no old digit behind. If
// the open fails, the old count stays.
void hub_counter_write(const char* path, int value) {
  FILE* f = std::fopen(path, "w");
  if (!f) {
    BBX_ERR("open fail %s\n", path);
    return;
  }
  std::fprintf(f, "%d", value);
  std::fclose(f);
}

// True means the id belongs here, even if the handler then ignored the message; false lets the
// caller offer it elsewhere.
bool hub_event_dispatch(const BBX_MSG_DATA& msg) {
  switch (msg.msg_id) {
    case MSG_ID_EVENT_RECORD_DONE: event_record_done(msg.param1); break;
    case MSG_ID_MOTION_EVENT: motion_event(); break;
    case MSG_ID_IMPACT_EVENT: impact_event(); break;
    case MSG_ID_MANUAL_EVENT: manual_event(msg); break;
    case MSG_ID_MANUAL_EVENT_REQUEST: RequestEmrRecord(); break;
    case MSG_ID_EVENT_CANCEL: event_cancel(); break;
    case MSG_ID_AUDIO_ON: hub_capture(622, true); break;
    case MSG_ID_AUDIO_OFF: hub_capture(621, false); break;
    case MSG_ID_PARKING_RECORD_START_DONE: parking_record_start_done(msg); break;
    case MSG_ID_OVERTEMP_EVENT: over_temp_event(); break;
    case MSG_ID_DOZE_EVENT_COUNT: doze_event_count(msg); break;
    case MSG_ID_PARKING_IMPACT_COUNT: parking_count(kImpactCountFile); break;
    case MSG_ID_PARKING_MOTION_COUNT: parking_count(kMotionCountFile); break;
    case MSG_ID_AI_EVENT_FILE: {
      // The name comes off a queue: never past its field, whatever the sender wrote.
      char name[sizeof msg.app.file_name + 1] = {};
      // The array is one byte longer than the field and starts zeroed, so a name that fills the
      // whole field still ends in a null.
      std::memcpy(name, msg.app.file_name, sizeof msg.app.file_name);
      vexa_ai_set_recording_file_name(name);
      break;
    }
    case MSG_ID_EVENT_COUNT_REQUEST:
      if (msg.param1 == 0) Send_Event_Count_Msg(MSG_ID_PARKING_MOTION_COUNT);
      if (msg.param1 == 1) Send_Event_Count_Msg(MSG_ID_PARKING_IMPACT_COUNT);
      break;
    case MSG_ID_EVENT_ADD:
      if (msg.param1 == 1) vexa_event_add(3);
      if (msg.param1 == 0) vexa_event_add(2);
      break;
    default: return false;
  }
  return true;
}

// The hub's relay of the phone app's requests (155..183) to the Wi-Fi unit's handler.
#include <cstdio>

#include "AudioCtrl/AudioCtrl.h"
#include "DeviceCtrl/hub_cloud_link.h"
#include "DeviceCtrl/HubTick.h"
#include "DeviceCtrl/hub_record.h"
#include "DeviceCtrl/hub_state.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_send.h"
#include "Status/status.h"
#include "Wifi/WebDevCtrl.h"
#include "Wifi/WebRequest.h"
#include "dashcam/log.h"

namespace {

constexpr int kPromptApClose = 1636;

// Message 168's re-queue while the recording has not started yet: bounded, so a recording that
// never starts does not keep the request circling through the queue for ever.
constexpr int kLiveRequeueLimit = 100;
int liveRequeues = 0;

// Returns a reference, so an assignment through it lands in the parking or the driving slot,
// whichever mParking selects at the moment of the call.
std::atomic<uint8_t>& rec_stop_state() {
  return devicestatus.mParking ? devicestatus.mAppRecStopParking
                               : devicestatus.mAppRecStopDriving;
}
bool recording() { return devicestatus.mRecording != 0; }

// The pass-on rule.
void pass_on(const BBX_MSG_DATA& body) {
  const int id = body.msg_id;
  // While the pending switch is 1, ids outside 171..173 are dropped here without a word;
  // hub_web_dispatch still reports them as handled.
  if (devicestatus.mPendingModeSwitch == 1 && !(id >= 171 && id <= 173)) return;
  if (recordHold || devicestatus.mAppLiveState == 4 ||
      devicestatus.mWiFiStatus == WIFI_STATUS_OFF_REQUEST)
    return;
  BBX_MSG msg;
  msg.mtype = MSG_TYPE_DEVICE_CTRL;
  msg.usrData = body;
  WebDevCtrl_func(id, &msg);
}

void close_ap_for_switch() {
  AudioCtrl_PlayVoice(kPromptApClose, 1);
  WebDevCtrl_RequestApOff(nullptr);
}

void reset_drive_alert() {
  hubTick.driveSeconds = 0;
  hubTick.driveStage = 0;
}

void live_request(const BBX_MSG_DATA& msg) {
  if (devicestatus.mWiFiStatus == WIFI_STATUS_IDLE) return;
  auto& stop = rec_stop_state();
  // State 2 means message 100 has already gone out for this recording, so a repeated request takes
  // this way instead of sending it again.
  if (recording() && stop == 2) {
    hub_self_send(659);
  } else if (stop != 1 || devicestatus.mWiFiStatus == WIFI_STATUS_OFF_REQUEST) {
    pass_on(msg);
  } else if (recording()) {
    liveRequeues = 0;
    // The state moves from 1 to 2 together with sending 100; left at 1, the next request would
    // send 100 once more.
    stop = 2;
    Send_Msg_To_DeviceCtrl_Ext(hub.q.device, 100, msg.app.request_ref);
  } else if (++liveRequeues <= kLiveRequeueLimit) {
    Send_Msg_To_DeviceCtrl_Ext(hub.q.device, 168, msg.app.request_ref);
  } else {
    BBX_ERR("live request dropped: the recording did not start\n");
    liveRequeues = 0;
  }
}

}  // namespace

bool hub_web_dispatch(const BBX_MSG_DATA& msg) {
  const int id = msg.msg_id;
  // The cloud agent's requests go to its own handler with their session block.
  if (id >= 218 && id <= 227) {
    if (hubCloudLink.kvsDevCtrl) hubCloudLink.kvsDevCtrl(id, &msg.kvs);
    return true;
  }
  if (id < 155 || id > 183) return false;
  const uint8_t sw = devicestatus.mPendingModeSwitch;
  switch (id) {
    case 155:
      if (sw == 1 || sw == 3) {
        devicestatus.mAppLiveState = 99;
        close_ap_for_switch();
        hub.recordRun = 1;
        hub.SetupStatusFlag = 0;
      } else if (!recording()) {
        reset_drive_alert();
        // State 1 makes a later 168 wait in live_request until the recording is up.
        rec_stop_state() = 1;
        rear_check_delay = 2;
        hub.recordRun = 1;
        hub.SetupStatusFlag = 0;
        pass_on(msg);
      } else {
        std::printf("Record is Running!!! break!!! \n");
      }
      break;
    case 156:
      hub.recordRun = 0;
      reset_drive_alert();
      hub.SetupStatusFlag = 1;
      pass_on(msg);
      break;
    case 157:
      if (!recording()) rec_stop_state() = 1;
      pass_on(msg);
      break;
    case 162: devicestatus.mAppLiveState = 6; break;
    case 163:
      if (sw == 1)
        close_ap_for_switch();
      else
        devicestatus.mAppLiveState = 3;
      break;
    case 164:
    case 165:
      if (sw == 1) {
        close_ap_for_switch();
      } else {
        // Set before pass_on, which drops messages while this state is 4: a state of 4 is
        // overwritten with 3 and no longer holds the request back.
        devicestatus.mAppLiveState = 3;
        pass_on(msg);
      }
      break;
    case 168: live_request(msg); break;
    case 179:
      // With state 0 the queued 168 takes neither the 659 nor the waiting branch of live_request
      // and goes to pass_on.
      rec_stop_state() = 0;
      Send_Msg_To_DeviceCtrl_Ext(hub.q.device, 168, savedRequestRef);
      break;
    case 182:
      if (sw != 1) {
        pass_on(msg);
      } else {
        // pass_on would drop id 182 during switch 1, so the access point is closed from here,
        // without the voice prompt of close_ap_for_switch.
        devicestatus.mAppLiveState = 99;
        WebDevCtrl_RequestApOff(nullptr);
      }
      break;
    default:
      pass_on(msg);
      break;
  }
  return true;
}

// Send helpers of the hub unit: message encoding only; the transport is msg_queue.cpp.
#include "Msg/msg_send.h"

#include <unistd.h>

#include <cstring>

#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Status/status.h"
#include "dashcam/log.h"

std::atomic<int32_t> pre_wnd_id;
std::atomic<uint8_t> disable_timer;
std::atomic<int32_t> rear_check_delay;

namespace {

constexpr int kWndClose = 28;
constexpr int kWndLiveView = 25;
constexpr int kRecordWaitSteps = 21;
constexpr useconds_t kRecordWaitStepUs = 500 * 1000;
constexpr useconds_t kWndOpenDelayUs = 100 * 1000;
constexpr int kCaptureRecordStart = 608;
constexpr int kRearCheckDelayTicks = 2;

template <typename Msg>
int send_logged(int qid, const Msg& msg) {
  int ret = msg_queue_send(qid, &msg, sizeof(msg.usrData));
  if (ret < 0) BBX_ERR("Send msg - failed\n");
  return ret;
}

bool wnd_disables_timer(int wnd) { return wnd == 7 || wnd == 11 || wnd == 15; }

}  // namespace

int Send_Msg_To_DeviceCtrl(int qid, int msg_id, int param1, int param2, int param3) {
  BBX_MSG msg{};
  msg.mtype = MSG_TYPE_DEVICE_CTRL;
  msg.usrData.msg_id = msg_id;
  msg.usrData.param1 = param1;
  msg.usrData.param2 = param2;
  msg.usrData.param3 = param3;
  return send_logged(qid, msg);
}

int Send_Msg_To_DeviceCtrl_Ext(int qid, int msg_id, int request_ref) {
  BBX_MSG msg{};
  msg.mtype = MSG_TYPE_DEVICE_CTRL;
  msg.usrData.msg_id = msg_id;
  msg.usrData.app.request_ref = request_ref;
  return send_logged(qid, msg);
}

int Send_Msg_To_GUICtrl(int qid, int code, int param1, int param2) {
  BBX_MSG msg{};
  msg.mtype = MSG_TYPE_GUI_CTRL;
  msg.usrData.msg_id = code;
  msg.usrData.param1 = param1;
  msg.usrData.param2 = param2;
  return send_logged(qid, msg);
}

int Send_Wnd_To_GUICtrl(int qid, int wnd, int param1, int param2) {
  int ret = 0;
  int current = pre_wnd_id.load();
  if (wnd != current) {
    Send_Msg_To_GUICtrl(qid, kWndClose, param1, param2);
    // The live view must not be torn down under a running recording.
    if (current == kWndLiveView && (wnd == 0 || wnd == 14)) {
      for (int i = 0; i < kRecordWaitSteps && devicestatus.mRecording.load() != 0; ++i)
        usleep(kRecordWaitStepUs);
    }
    usleep(kWndOpenDelayUs);
    ret = Send_Msg_To_GUICtrl(qid, wnd, param1, param2);
    disable_timer = wnd_disables_timer(wnd) ? 1 : 0;
  }
  pre_wnd_id = wnd;
  return ret;
}

int Send_Config_To_CaptureService(int qid, int command, const CapConfig* config) {
  CAPTURE_MSG msg{};
  msg.mtype = MSG_TYPE_CAPTURE;
  msg.usrData.msg_id = command;
  std::memcpy(msg.usrData.capConfig, config, MSG_CAP_CONFIG_SIZE);
  if (command == kCaptureRecordStart) rear_check_delay = kRearCheckDelayTicks;
  return send_logged(qid, msg);
}

int Send_Msg_To_PowerManager(int qid, int msg_id, int value) {
  PM_MSG msg{};
  msg.mtype = MSG_TYPE_POWER_MANAGER;
  msg.usrData.msg_id = msg_id;
  msg.usrData.value = value;
  return send_logged(qid, msg);
}

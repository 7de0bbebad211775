// Send helpers of the hub unit: message encoding only; the transport is msg_queue.cpp.
#include "Msg/msg_send.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Status/status.h"
#include "dashcam/log.h"

// Fills typed messages in small helpers and hands them to a queue, with send_logged as the shared
// exit that reports a failure. Changing the window takes several steps: a close code goes out, a
// pause follows, then the new code is sent. On a thread that may not sleep through a recording,
// the request is parked in `pending` under a mutex, and Send_Wnd_Deferred_Poll has to be called
// repeatedly to finish it.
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
  // The length covers usrData only, because System V queues count the body without the leading
  // mtype.
  int ret = msg_queue_send(qid, &msg, sizeof(msg.usrData));
  if (ret < 0) BBX_ERR("Send msg - failed\n");
  return ret;
}

bool wnd_disables_timer(int wnd) { return wnd == 7 || wnd == 11 || wnd == 15; }

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// 21 steps of 500000 us make 10500 ms, so the polled wait has the same limit as the sleeping one.
// The cast keeps the product in 64 bits.
constexpr int64_t kRecordWaitMs = int64_t(kRecordWaitSteps) * kRecordWaitStepUs / 1000;
constexpr int64_t kWndOpenDelayMs = kWndOpenDelayUs / 1000;

// Per thread, so marking one thread leaves the others on the sleeping path.
thread_local bool deferHere = false;

// A window change of the hub's thread that waits for the recording to stop.
struct PendingWnd {
  bool active = false;
  int qid = -1;
  int wnd = 0;
  int param1 = 0;
  int param2 = 0;
  // Clock value in ms, taken after the close code was sent; the 100-ms pause and the recording
  // limit both count from it.
  int64_t closedAt = 0;
};
std::mutex pendingMutex;
PendingWnd pending;

// Last step of both the immediate and the deferred change. disable_timer follows the requested
// window even when the send fails.
int open_wnd(int qid, int wnd, int param1, int param2) {
  int ret = Send_Msg_To_GUICtrl(qid, wnd, param1, param2);
  disable_timer = wnd_disables_timer(wnd) ? 1 : 0;
  return ret;
}

}  // namespace

int64_t (*msg_wnd_clock_ms)() = monotonic_ms;

void msg_wnd_defer_here() { deferHere = true; }

bool Send_Wnd_Deferred_Pending() {
  std::lock_guard lock(pendingMutex);
  return pending.active;
}

bool Send_Wnd_Deferred_Poll() {
  PendingWnd p;
  {
    std::lock_guard lock(pendingMutex);
    if (!pending.active) return false;
    const int64_t waited = msg_wnd_clock_ms() - pending.closedAt;
    if (waited < kWndOpenDelayMs) return false;
    // While the recording byte stays set, the window is held until 10500 + 100 = 10600 ms. If the
    // byte clears at 3000 ms, the next poll sends.
    if (devicestatus.mRecording.load() != 0 && waited < kRecordWaitMs + kWndOpenDelayMs)
      return false;
    // Copying and clearing `active` under one lock makes sure a request is sent once; the send
    // itself runs with the lock released.
    p = pending;
    pending.active = false;
  }
  open_wnd(p.qid, p.wnd, p.param1, p.param2);
  return true;
}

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
  // A deferred change has already stored its window in pre_wnd_id, so asking for that window again
  // returns 0 and leaves the pending one waiting.
  if (wnd != current) {
    {
      std::lock_guard lock(pendingMutex);
      pending.active = false;
    }
    // The close code carries the new window's parameters, and its result is not returned.
    Send_Msg_To_GUICtrl(qid, kWndClose, param1, param2);
    // The live view must not be torn down under a running recording.
    const bool wait = current == kWndLiveView && (wnd == 0 || wnd == 14) &&
                      devicestatus.mRecording.load() != 0;
    if (wait && deferHere) {
      // Only the hub clears the recording byte: its own thread must not wait for it.
      std::lock_guard lock(pendingMutex);
      pending = PendingWnd{true, qid, wnd, param1, param2, msg_wnd_clock_ms()};
      pre_wnd_id = wnd;
      return 0;
    }
    if (wait) {
      // The byte is read before each sleep, so a stopped recording ends the loop early. After 21
      // steps the change goes ahead even if the recording still runs.
      for (int i = 0; i < kRecordWaitSteps && devicestatus.mRecording.load() != 0; ++i)
        usleep(kRecordWaitStepUs);
    }
    usleep(kWndOpenDelayUs);
    ret = open_wnd(qid, wnd, param1, param2);
  }
  pre_wnd_id = wnd;
  return ret;
}

int Send_Config_To_CaptureService(int qid, int command, const CapConfig* config) {
  CAPTURE_MSG msg{};
  msg.mtype = MSG_TYPE_CAPTURE;
  msg.usrData.msg_id = command;
  // config must point to at least MSG_CAP_CONFIG_SIZE readable bytes; null is not allowed.
  std::memcpy(msg.usrData.capConfig, config, MSG_CAP_CONFIG_SIZE);
  // Set before the send, so it stays at 2 even when the send fails.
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

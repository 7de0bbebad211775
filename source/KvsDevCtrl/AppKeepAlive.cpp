// The app keep-alive watchdog: after "recstop" the app must send "keepalive"; 40 s of silence
// ends its session on the camera's side (message 222 to the hub, 685 to CaptureService).
#include <pthread.h>

#include <cstdio>
#include <mutex>

#include "KvsDevCtrl/AppKeepAlive.h"
#include "KvsDevCtrl/kvs_link.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "dashcam/log.h"

AppKeepAliveMonitoring appKeepAliveMonitoring{};
std::atomic<int> thread_AliveMonitoring_State{0};
std::atomic<bool> thread_AliveMonitoring{false};

namespace {

// Start, stop and the thread's exit decide under one lock, so a start that lands while the
// thread is leaving either keeps it running or starts a new one: monitoring is never lost.
std::mutex keepAliveMutex;

void send_timeout_messages() {
  BBX_MSG bbx{};
  bbx.mtype = MSG_TYPE_DEVICE_CTRL;
  bbx.usrData.msg_id = 222;
  const int q1000 = msg_queue_open(MSG_KEY_DEVICE_CTRL, nullptr);
  if (q1000 < 0 || msg_queue_send(q1000, &bbx, sizeof bbx.usrData) != 0)
    std::printf("[SendRecFileNameToDeviceCtrl] Send msg - failed\n");
  CAPTURE_MSG cap{};
  cap.mtype = MSG_TYPE_CAPTURE;
  cap.usrData.msg_id = 685;
  const int q1003 = msg_queue_open(MSG_KEY_CAPTURE, nullptr);
  if (q1003 < 0) std::printf("[%s] msgget failed\n", __func__);
  else if (msg_queue_send(q1003, &cap, sizeof cap.usrData) != 0)
    std::printf("[%s] Send msg - failed\n", __func__);
}

// Ends the watchdog; called with keepAliveMutex held, so that a start either lands before
// (and is seen by the state check) or after (and finds no thread and starts one).
void* leave_locked() {
  appKeepAliveMonitoring.active = 0;
  appKeepAliveMonitoring.time = 0;
  thread_AliveMonitoring_State = 0;
  thread_AliveMonitoring = false;
  BBX_PRINTF("AppKeepAliveMonitoringThread End\n");
  return nullptr;
}

void* AppKeepAliveMonitoringThread(void*) {
  BBX_PRINTF("%s Start\n", __func__);
  int counter = 0;
  for (;;) {
    {
      std::lock_guard lock(keepAliveMutex);
      if (thread_AliveMonitoring_State == 0) return leave_locked();
      if (++counter >= 10) {
        counter = 0;
        const int64_t last = appKeepAliveMonitoring.time;
        if (last != 0 && kvsLink.monoNow() > last + APP_KEEPALIVE_TIMEOUT_S) {
          BBX_PRINTF("##########################################################\n");
          BBX_PRINTF("APP KeepAlive TimeOut => WebRTC Session Disconnect & Record Start\n");
          BBX_PRINTF("##########################################################\n");
          send_timeout_messages();
          return leave_locked();  // one-shot
        }
      }
    }
    kvsLink.sleepMs(1000);
  }
}

}  // namespace

void StartAppKeepAliveMonitoring() {
  std::lock_guard lock(keepAliveMutex);
  appKeepAliveMonitoring.active = 1;
  appKeepAliveMonitoring.time = kvsLink.monoNow();
  thread_AliveMonitoring_State = 1;
  if (thread_AliveMonitoring) return;  // the running watchdog takes the new time
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int ret = pthread_create(&tid, &attr, AppKeepAliveMonitoringThread, nullptr);
  pthread_attr_destroy(&attr);
  if (ret != 0) {
    BBX_PRINTF("AppKeepAliveMonitoringThread exit! ret[%d]\n", ret);
    thread_AliveMonitoring_State = 0;
    return;
  }
  pthread_setname_np(tid, "CLD_AppKeepAlive");
  thread_AliveMonitoring = true;
}

void AppKeepAliveRefresh() {
  std::lock_guard lock(keepAliveMutex);
  appKeepAliveMonitoring.time = kvsLink.monoNow();
}

void StopAppKeepAliveMonitoring() {
  std::lock_guard lock(keepAliveMutex);
  thread_AliveMonitoring_State = 0;
}

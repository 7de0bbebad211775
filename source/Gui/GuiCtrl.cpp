// GUICtrl_Thread: queue 1001 to window threads and SDL user events.
#include "Gui/GuiCtrl.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

#include "Gui/Dialog.h"
#include "Gui/LiveView.h"
#include "Gui/Windows.h"
#include "Gui/gui_link.h"
#include "Msg/msg_queue.h"
#include "dashcam/log.h"

namespace {

constexpr useconds_t kDozeSleepUs = 100 * 1000;
constexpr useconds_t kIdleSleepUs = 1000;
constexpr useconds_t kPassSleepUs = 500;
constexpr useconds_t kMarkerSleepUs = 100 * 1000;
constexpr useconds_t kDlgClearSleepUs = 30 * 1000;

// The previous event pushed by this thread: fields an action does not set keep its values.
SDL_Event lastEvent;
// -1 idle, 1 after code 51 (rear camera connected), 2 after code 50 (disconnected).
int8_t drainMarker = -1;

void push_last() { gui_event_push(&lastEvent); }

void push(int code) {
  lastEvent.type = SDL_USEREVENT;
  lastEvent.user.code = code;
  push_last();
}

void push_data(int code, int d1, int d2) {
  lastEvent.user.data1 = reinterpret_cast<void*>(static_cast<intptr_t>(d1));
  lastEvent.user.data2 = reinterpret_cast<void*>(static_cast<intptr_t>(d2));
  push(code);
}

void push_data1(int code, int d1) {
  lastEvent.user.data1 = reinterpret_cast<void*>(static_cast<intptr_t>(d1));
  push(code);
}

// A fixed user event for an event code: (pushed code, data kind). Data kinds: 0 data
// unchanged, 1 both data 0, 2 param1 and param2, 3 param1 and data2 0, 4 param1 only.
struct EventRow {
  uint8_t code;
  int16_t pushed;
  uint8_t data;
};
constexpr EventRow kEvents[] = {
    {42, 1019, 3}, {46, 1008, 1}, {52, 1026, 1}, {53, 1061, 2}, {54, 1023, 0},
    {56, 1030, 0}, {57, 1031, 0}, {60, 1033, 0}, {61, 1072, 0}, {65, 1041, 2}, {66, 1065, 2},
    {67, 1066, 2}, {68, 1045, 2}, {69, 1040, 0}, {71, 1044, 4}, {72, 1046, 0}, {73, 1063, 0},
    {74, 1067, 0}, {76, 1049, 0}, {77, 1062, 2},
};

bool push_fixed(int code, const BBX_MSG_DATA& m) {
  for (const EventRow& r : kEvents) {
    if (r.code != code) continue;
    switch (r.data) {
      case 0: push(r.pushed); break;
      case 1: push_data(r.pushed, 0, 0); break;
      case 2: push_data(r.pushed, m.param1, m.param2); break;
      case 3: push_data(r.pushed, m.param1, 0); break;
      default: push_data1(r.pushed, m.param1); break;
    }
    return true;
  }
  return false;
}

}  // namespace

void gui_act(const BBX_MSG_DATA& m) {
  const int code = m.msg_id & 0xFF;
  switch (code) {
    case WND_IMPACT_EVENT_INFO: Create_ImpactEventInfoWindow(m.param1, m.param2); return;
    case WND_PREVIEW: Create_PreviewWindow(m.param1); return;
    case WND_PARKING: Create_ParkingWindow(m.param1); return;
    case WND_DOZE_EVENT_INFO: Create_DozeEventInfoWindow(m.param1, m.param2); return;
    case WND_INIT_SETTING: Create_InitSettingWindow(); return;
    case 48:
      ResetDlgState();
      usleep(kDlgClearSleepUs);
      push_data(m.param5, m.param2, m.param3);
      return;
    case 50:
      drainMarker = 2;
      push_data1(m.param1, m.param2);
      return;
    case 51:
      drainMarker = 1;
      push(m.param1);
      return;
    case 62: push(m.param1); return;
    case 63: ResetDlgState(); return;
    case WND_CLOSE:
      gui_window_request_close();
      push_data(UMSG_CLOSE_WINDOW, 0, 0);
      return;
    default: push_fixed(code, m); return;
  }
}

bool gui_drain_marker_flush() {
  if (drainMarker == -1) return false;
  push(drainMarker == 1 ? UMSG_REARCAM_STATUS_CONNECT : UMSG_REARCAM_SATUS_DISCONNECT);
  drainMarker = -1;
  return true;
}

// With `wait`, the pass waits in msgrcv for a message instead of returning at once, so an idle
// thread stays off the CPU; while a rear-camera marker is pending the queue is only polled, since
// the marker goes out once the queue is empty. The wait leaves the message queued: one that
// arrives while the device dozes stays there until the wake.
bool gui_pass(int qid, bool wait) {
  // A fresh buffer: a short body must not act on the previous message's parameters.
  BBX_MSG msg;
  std::memset(&msg, 0, sizeof msg);
  const int w = wait && drainMarker == -1 ? msg_queue_wait(qid, MSG_TYPE_GUI_CTRL) : 0;
  if (w < 0 || (w == 0 && wait && gui_dozing())) return false;
  if (w == 1) return true;  // the wait took an empty message
  const ssize_t n = msg_queue_receive(qid, &msg, sizeof msg.usrData, MSG_TYPE_GUI_CTRL);
  if (n < 0) {
    if (gui_drain_marker_flush()) usleep(kMarkerSleepUs);
    return false;
  }
  if (static_cast<size_t>(n) < sizeof msg.usrData.msg_id) return true;
  gui_act(msg.usrData);
  return true;
}

void* GUICtrl_Thread(void*) {
  // The thread names itself: naming the starter would rename main and every thread main starts
  // later.
  prctl(PR_SET_NAME, "GUICtrl");
  const int qid = msg_queue_open(MSG_KEY_GUI_CTRL, "GUICtrl");
  std::memset(&lastEvent, 0, sizeof lastEvent);
  for (;;) {
    if (gui_dozing()) {
      usleep(kDozeSleepUs);
      continue;
    }
    usleep(gui_pass(qid, true) ? kPassSleepUs : kIdleSleepUs);
  }
  return nullptr;
}

int StartGUICtrl() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int ret = pthread_create(&tid, &attr, GUICtrl_Thread, nullptr);
  if (ret != 0) BBX_ERR("Error GUICtrl_Thread creation - failed [%d]\n", ret);
  pthread_attr_destroy(&attr);
  return 0;
}

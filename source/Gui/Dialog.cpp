// The dialog and popup manager: one current dialog, its kind and close event, and message 108
// for every show and hide.
#include "Gui/Dialog.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "Gui/gui_window.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "dashcam/log.h"

namespace {

// Initialised statically: the key manager may show a dialog before the "InitDlg" thread runs.
std::mutex dlgMutex;
// The pair and its kind and event are read and written under dlgMutex. Closing or resetting sets
// only the pair back to -1; curKind and curEvent keep their values until the next reported dialog
// replaces them.
int curDlgType = -1;
int curPopupType = -1;
int curKind = -1;
int curEvent = -1;
// Atomic because the getter and setter use it without dlgMutex.
std::atomic<int> toastShown;

constexpr int kDlgFull = 0;
constexpr int kDlgToast = 1;

// Popups without a row of their own take the default, so a full dialog is reported whatever its
// popup: popup 3 gives kind 2 and event 1007.
DlgKind full_kind(int popup) {
  switch (popup) {
    case 12: case 13: return {true, 4, 1007};
    case 8: return {true, 0, 1010};
    case 17: return {true, 0, 1007};
    case 18: return {true, 30, 1007};
    case 10: return {true, 1, 1012};
    case 5: case 6: return {true, 1, 1024};
    case 11: return {true, 1, 1007};
    case 9: return {true, 2, 1010};
    default: return {true, 2, 1007};
  }
}

DlgKind toast_kind(int popup) {
  switch (popup) {
    case 11: return {true, 10, 1050};
    case 18: return {true, 2, 1050};
    case 26: return {true, 1, 1029};
    case 0: case 1: case 15: case 19: case 23: case 24: case 25: case 27: return {true, 1, 1050};
    default: return {true, 2, 1050};
  }
}

// ShowDlg, CloseDlgWithEvent and RefreshDlg call this with dlgMutex held, so messages are sent in
// the order in which the state changes.
int send_state(bool shown, int type, int popup, int kind, int event) {
  const int qid = msg_queue_open(MSG_KEY_DEVICE_CTRL, "Dialog");
  return Dlg_Send_State_To_DeviceCtrl(qid, shown ? 1 : 0, type, popup, kind, event);
}

}  // namespace

DlgKind dlg_kind_of(int type, int popup) {
  switch (type) {
    case kDlgFull: return full_kind(popup);
    case kDlgToast: return toast_kind(popup);
    case 2: return {true, 1, 1003};
    case 3: case 4: case 13: return {true, 1, 1001};
    case 5: return {true, 1, popup == 6 ? 1002 : 1001};
    case 6: return {true, 3, 1007};
    case 9: case 10: return {true, 1, 1002};
    case 11: return {true, 10, 1002};
    default: return {false, -1, -1};
  }
}

// Both halves are copied under one lock, so a caller can't get the type of one dialog with the
// popup of another.
DlgPair GetCurrentDlg() {
  std::lock_guard lock(dlgMutex);
  return {curDlgType, curPopupType};
}

int Dlg_Send_State_To_DeviceCtrl(int qid, int shown, int type, int popup, int kind, int event) {
  BBX_MSG msg{};
  msg.mtype = MSG_TYPE_DEVICE_CTRL;
  msg.usrData.msg_id = MSG_ID_DLG_STATE;
  msg.usrData.param1 = shown;
  msg.usrData.param2 = type;
  msg.usrData.param3 = popup;
  msg.usrData.param4 = kind;
  msg.usrData.param5 = event;
  // The size covers the body alone, because System V message sizes leave out mtype.
  int ret = msg_queue_send(qid, &msg, sizeof msg.usrData);
  if (ret < 0) BBX_ERR("Send msg - failed\n");
  return ret;
}

int ShowDlg(int type, int popup) {
  std::lock_guard lock(dlgMutex);
  int ret = 0;
  // With (3, 12) current, showing (0, 3) sends two messages: a hide with all zeros, then a show
  // with kind 2 and event 1007.
  if (curDlgType != -1 || curPopupType != -1) {
    if (curDlgType == type && curPopupType == popup) return 0;
    ret = send_state(false, 0, 0, 0, 0);
  }
  if (type == kDlgToast) toastShown = 1;
  curDlgType = type;
  curPopupType = popup;
  const DlgKind k = dlg_kind_of(type, popup);
  // An unreported pair is already current here; the result is that of the hide above, or 0 if
  // there was none.
  if (!k.reported) return ret;
  curKind = k.kind;
  curEvent = k.event;
  return send_state(true, type, popup, k.kind, k.event);
}

int CloseDlgWithEvent(int type, int popup, int event) {
  int ret;
  {
    std::lock_guard lock(dlgMutex);
    // The hide carries the stored pair, while the arguments go only into the user event.
    ret = send_state(false, curDlgType, curPopupType, curKind, curEvent);
    curDlgType = -1;
    curPopupType = -1;
  }
  // Pushed after the lock is released, so the mutex isn't held during the push and the pair is
  // already cleared when a window handles the event.
  gui_push_event(event, type, popup);
  return ret;
}

int RefreshDlg() {
  std::lock_guard lock(dlgMutex);
  switch (curDlgType) {
    case 2: case 3: case 5: case 6: case 7: case 8: case 9: case 10: case 11: break;
    default: return 0;
  }
  // curKind is -1 until a first dialog has been reported.
  if (curPopupType == -1 || curKind == -1) return 0;
  return send_state(true, curDlgType, curPopupType, curKind, curEvent);
}

void ResetDlgState() {
  std::lock_guard lock(dlgMutex);
  curDlgType = -1;
  curPopupType = -1;
}

int GetToastShown() { return toastShown; }
void SetToastShown(int value) { toastShown = value; }

void* InitDialog_TouchEventProc(void*) {
  // The thread names itself: naming the starter would rename main and every thread main starts
  // later.
  prctl(PR_SET_NAME, "InitDlg");
  for (;;) usleep(300 * 1000);
  return nullptr;
}

int StartInitDlg() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Detached because the thread loops for ever and its id is not kept for a join.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int ret = pthread_create(&tid, &attr, InitDialog_TouchEventProc, nullptr);
  if (ret != 0) BBX_ERR("Error InitDialog_TouchEventProc creation - failed [%d]\n", ret);
  pthread_attr_destroy(&attr);
  return 0;
}

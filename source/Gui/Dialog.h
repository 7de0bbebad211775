// The dialog and popup manager: the one dialog shown at a time, identified by the pair
// (dialog type, popup type). Every show and hide is reported to DeviceCtrl_Thread as message
// 108 (param1 shown, param2 dialog type, param3 popup type, param4 kind, param5 close event);
// a closed dialog comes back to the window thread as an SDL user event.
#pragma once

// The kind value and close event of a pair; `reported` false for the pairs that only become
// current (dialog types 7, 8, 12 and the unknown ones).
struct DlgKind {
  bool reported;
  int kind;
  int event;
};
DlgKind dlg_kind_of(int dlg_type, int popup_type);

// The current pair, read under the dialog mutex; -1 for none.
struct DlgPair {
  int dlg_type;
  int popup_type;
};
DlgPair GetCurrentDlg();

// Starts InitDialog_TouchEventProc detached and names the calling thread "InitDlg".
int StartInitDlg();
// The dialog manager's idle thread (the mutex it once initialised is static now); never
// returns.
void* InitDialog_TouchEventProc(void* arg);

// Shows (dlg_type, popup_type): the same pair as the current one sends nothing; another
// current pair is first reported hidden with all values 0; then the pair becomes current and,
// unless its kind table says otherwise, is reported shown. Returns the last send result, 0
// when nothing was sent.
int ShowDlg(int dlg_type, int popup_type);
// Reports the current dialog hidden, pushes the user event `event` (data1 dialog type, data2
// popup type) and leaves no dialog current.
int CloseDlgWithEvent(int dlg_type, int popup_type, int event);
// Reports the current dialog shown again while one of types 2, 3, 5..11 with its popup type
// and kind set is current. The kind and event are those last reported, so after a type-7
// dialog (never reported) it reports the values of the dialog before it.
int RefreshDlg();
// No dialog current; nothing sent.
void ResetDlgState();
// Message 108 on queue `qid` without waiting; msgsnd's result.
int Dlg_Send_State_To_DeviceCtrl(int qid, int shown, int dlg_type, int popup_type, int kind,
                                 int event);
// 1 after a toast (dialog type 1) was shown; also set by the hub.
int GetToastShown();
void SetToastShown(int value);

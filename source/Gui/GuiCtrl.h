// GUICtrl_Thread: reads the window and event codes of queue 1001 and either starts the
// window thread of a window code or turns an event code into an SDL user event that the
// running window thread polls. One window thread runs at a time: the next one starts only
// after the previous one has ended.
#pragma once

#include <SDL.h>

#include <atomic>
#include <cstdint>

#include "Msg/msg_raw.h"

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

// Creates GUICtrl_Thread detached and names the calling thread "GUICtrl". Returns 0.
int StartGUICtrl();
// Opens queue 1001 and loops for ever: waits for a message, 0.5 ms after each one, 100 ms
// passes while dozing.
void* GUICtrl_Thread(void* arg);

// One pass of the loop over queue `qid`: takes one message and acts on it (true), or finds the
// queue empty and flushes the drain marker (false). With `wait` and no marker pending, it first
// waits for a message; one that arrives while the device dozes is left queued (false).
bool gui_pass(int qid, bool wait = false);
// One message of queue 1001: acts on the low byte of msg_id.
void gui_act(const BBX_MSG_DATA& msg);
// The queue ran empty: pushes 1068 or 1069 once after a burst of codes 51 or 50. True when it
// pushed.
bool gui_drain_marker_flush();
// Pushes an SDL user event; -1 when SDL's queue refused it.
int gui_push_event(int code, int data1, int data2);
// Window threads wait for the events of this unit instead of polling SDL's queue: a count of
// the pushes so far, and a wait until it differs from `seen` or `timeout_ms` passed. Events
// pushed by others (SDL's input) are seen at the wait's end.
unsigned gui_event_count();
void gui_event_wait(unsigned seen, int timeout_ms);

// Window thread slot. Waits for the previous window thread to end (at most
// gui_window_join_timeout_ms), then starts `fn` joinable as the window thread `name`.
// Returns 0, or the error: the previous window did not end (ETIMEDOUT; the new one is not
// started) or pthread_create failed. Either failure is logged and reported to the hub
// (guiLink.windowStartFailed with the window code).
int gui_window_start(int code, void* (*fn)(void*), void* arg, const char* name);
// True once code 28 asked the running window to close. Each window loop checks it besides
// the user event 1000, which a window may discard before its loop runs.
bool gui_window_close_requested();
// Waits for the running window thread, if any, to end: true when none runs any more.
bool gui_window_join(int timeout_ms);
extern std::atomic<int> gui_window_join_timeout_ms;

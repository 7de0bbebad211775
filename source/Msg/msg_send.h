// Send helpers of the hub unit. Each builds one message with a zeroed body, sends it without
// waiting and returns msgsnd's result (0, or -1 when the queue is full or the identifier is
// bad). A failed send logs "Send msg - failed" and is never retried: the message is lost.
#pragma once

#include <atomic>
#include <cstdint>

// The recording configuration; defined by the recording-configuration unit as a 248-byte
// record (MSG_CAP_CONFIG_SIZE).
struct CapConfig;

// Window code requested last on queue 1001 (25 live view, 24 and 59 parking-event summaries,
// 47 parking, 70 initial setting).
extern std::atomic<int32_t> pre_wnd_id;
// 1 stops the menu and backlight timers of the live view.
extern std::atomic<uint8_t> disable_timer;
// Ticks the rear-camera probe of the hub's tick still waits; a recording start sets it to 2.
extern std::atomic<int32_t> rear_check_delay;

// Queue 1000, mtype 101: msg_id and param1..param3, the rest zero.
int Send_Msg_To_DeviceCtrl(int qid, int msg_id, int param1, int param2, int param3);
// Queue 1000, mtype 101: msg_id and `request_ref` in the app request block.
int Send_Msg_To_DeviceCtrl_Ext(int qid, int msg_id, int request_ref);
// Queue 1001, mtype 102: a window or event code as msg_id with param1 and param2.
int Send_Msg_To_GUICtrl(int qid, int code, int param1, int param2);
// Changes the window: nothing is sent when `wnd` is already pre_wnd_id; otherwise code 28
// closes the current window, then `wnd` is sent after 100 ms. Leaving the live view (25) for
// window 0 or 14 while recording first waits, in 500-ms steps and at most 21 of them, for the
// recording to stop. Sets disable_timer (1 for windows 7, 11 and 15, else 0) and, in every case,
// pre_wnd_id := wnd. Returns the result of the last send, 0 when nothing was sent. Blocks the
// caller for up to 10.6 s, except on a thread marked with msg_wnd_defer_here (the hub's own:
// only it clears the recording byte, on messages 62 and 76); there the new window is left
// pending and sent by Send_Wnd_Deferred_Poll. A later window change drops a pending one.
int Send_Wnd_To_GUICtrl(int qid, int wnd, int param1, int param2);
// Marks the calling thread as one that must not wait for the recording to stop.
void msg_wnd_defer_here();
// Sends a pending window once the recording byte is clear or the 10.5-s wait is over, and at
// least 100 ms after its close code. True when it sent one. Called by the hub every pass.
bool Send_Wnd_Deferred_Poll();
// True while a window change waits.
bool Send_Wnd_Deferred_Pending();
// Milliseconds of a monotonic clock for the wait above; tests put their own clock here.
extern int64_t (*msg_wnd_clock_ms)();
// Queue 1003, mtype 104: the command, a copy of *config and a zero request block. Command 608
// (recording start) also sets rear_check_delay to 2.
int Send_Config_To_CaptureService(int qid, int command, const CapConfig* config);
// Queue 1006, mtype 107: msg_id and value.
int Send_Msg_To_PowerManager(int qid, int msg_id, int value);

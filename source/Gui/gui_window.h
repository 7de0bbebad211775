// The services GUICtrl_Thread and the window threads both stand on: the SDL user events with
// their push count, and the one window-thread slot. Below both: GUICtrl_Thread starts the
// windows, and the windows reach the slot and the events here, never through GuiCtrl.
#pragma once

#include <SDL.h>

#include <atomic>

// Pushes `ev` to SDL's queue and counts the push for gui_event_wait; SDL_PushEvent's result.
int gui_event_push(SDL_Event* ev);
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
// Asks the running window to close (window code 28); cleared by the next gui_window_start.
void gui_window_request_close();
// True once code 28 asked the running window to close. Each window loop checks it besides
// the user event 1000, which a window may discard before its loop runs.
bool gui_window_close_requested();
// Waits for the running window thread, if any, to end: true when none runs any more.
bool gui_window_join(int timeout_ms);
extern std::atomic<int> gui_window_join_timeout_ms;

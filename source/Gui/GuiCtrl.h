// GUICtrl_Thread: reads the window and event codes of queue 1001 and either starts the
// window thread of a window code or turns an event code into an SDL user event that the
// running window thread polls. One window thread runs at a time: the next one starts only
// after the previous one has ended.
#pragma once

#include <SDL.h>

#include <atomic>
#include <cstdint>

// The codes and the window slot come along for those above GUICtrl_Thread (main, the hub);
// the window threads include them on their own.
#include "Gui/gui_codes.h"
#include "Gui/gui_window.h"
#include "Msg/msg_raw.h"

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

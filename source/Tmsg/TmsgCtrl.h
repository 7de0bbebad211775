// The test command port: a test tool drives live streaming, playback and Wi-Fi through short
// text commands on queue 1008.
#pragma once

struct CAPTURE_MSG;

// Creates a further TmsgCtrl_Thread (every message 186 starts one). Returns 0.
int StartTmsgCtrl();
// Thread body: polls queue 1008 and relays each command to CaptureService; never returns.
void* TmsgCtrl_Thread(void* arg);
// One poll of queue `q`: takes at most one command and relays it through `out`, the thread's
// command buffer. False when no message was waiting.
bool tmsg_pass(int q, CAPTURE_MSG& out);

// The test command port: a test tool drives live streaming, playback and Wi-Fi through short
// text commands on queue 1008.
#pragma once

// Creates a further TmsgCtrl_Thread (every message 186 starts one). Returns 0.
int StartTmsgCtrl();
// Thread body: polls queue 1008 and relays each command to CaptureService; never returns.
void* TmsgCtrl_Thread(void* arg);

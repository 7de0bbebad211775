// The key manager: the REC and Wi-Fi keys of "/dev/input/event0", polled every 50 ms, turned
// into manual event recordings, microphone and Wi-Fi switching, a pass-phrase reset and the
// two-key card format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Gui/key_raw.h"

inline constexpr int EVENT_KEY_REC_CODE = 2;
inline constexpr int EVENT_KEY_WIFI_CODE = 3;

// Starts KeyManagerThread (joinable) unless it runs; a creation failure ends the process.
void StartKeyManagerThread();
// Clears the run flag and joins the thread.
void StopKeyManagerThread();
void* KeyManagerThread(void* arg);
// 1: keys are ignored (after a format or a pass-phrase reset, until the hub clears it).
void SetKeyManagerLock(int lock);
int GetKeyManagerLock();
// Message 37 (microphone) with `value` in param1 on queue `qid`; msgsnd's result.
int Key_Send_Msg_To_DeviceCtrl(int qid, int value);

// --- One pass, for the thread and its tests ---------------------------------------------------
struct KeyState {
  bool recHeld = false;
  bool wifiHeld = false;
  bool longHandled = false;
  uint8_t comboCount = 0;
  uint8_t recCount = 0;
  uint8_t wifiCount = 0;
};
// Key state of the running manager (the thread's only; tests drive it with the calls below).
extern KeyState keyState;
// Acts on the complete 16-byte records in `buf` (a trailing partial record is ignored).
void key_events(const uint8_t* buf, size_t len);
// The hold rules of one pass (both keys, REC alone, Wi-Fi alone, none).
void key_hold_rules();
// Sets the queue the manager sends on (the thread opens queue 1000 itself).
void key_manager_queue_set(int qid);
// Polls of the record-stopped flag, 10 ms apart, before the format gives up.
inline constexpr int KEY_REC_STOP_WAIT_POLLS = 501;

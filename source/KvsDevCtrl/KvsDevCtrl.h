// The cloud/WebRTC agent's messages 218..227, the messages to the agent (650..654), the event
// push and upload, and the app keep-alive watchdog.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "Msg/msg_raw.h"

struct AiEventCounts;

// The unit's seam: clocks and pauses (tests drive them virtually) and where the agent keeps its
// files. Set before the first message.
struct KvsLink {
  int64_t (*monoNow)();       // monotonic seconds (the keep-alive's clock)
  long (*usecNow)();          // microseconds field of the time of day (reply file names)
  void (*sleepMs)(int ms);    // the keep-alive's pauses
  const char* agentDir;       // the agent's folder: request and event files live directly in it
  const char* requestSuffix;  // a request file's name ends with this
  const char* uploadSuffix;   // an event video's name ends with this
  // What the information reply reads outside the process: the last parking period of the
  // drive log, its AI event counts (both SQLite on the card) and the hardware address (a
  // program run). A fuzz target puts cheap stand-ins here.
  int (*parkTimes)(int* start, int* end);
  int (*aiEventCounts)(int start, int end, AiEventCounts* counts);
  int (*macId)(char mac[18], char suffix[7]);
};
extern KvsLink kvsLink;
KvsLink kvsLinkDefaults();

// Registers the command handlers and hands the hub its calls into this unit.
void KvsDevCtrlInit();

// One agent message with its session block. 0, or -1 for an unknown id or a refused request.
int KvsDevCtrl_func(int msg_id, const KVS_SESSION_BLOCK* block);
// CLOUD_MSG msg_id with *block on queue 1004, without waiting. 0 or -1.
int KvsDataSend(int msg_id, const KVS_SESSION_BLOCK* block);
// The same for a message that ends something (a reply file, a download's last status): a full
// queue is tried again every 10 ms for up to KVS_SURE_SEND_MS before the message is dropped.
inline constexpr int KVS_SURE_SEND_MS = 2000;
int KvsDataSendSure(int msg_id, const KVS_SESSION_BLOCK* block);

// g_push_data is shared with the BLE registration reply: both hold this lock while they fill
// and send it.
void KvsPushDataInit(int code);
void KvsPushDataSend();
void UploadEventFileToCloud(const KVS_SESSION_BLOCK* block);

// True when path names a regular file directly inside the agent's folder whose name ends with
// suffix (letters, digits, '_', '-', '.'; no leading dot).
bool KvsAgentPathAllowed(const char* path, const char* suffix);

// --- app keep-alive ---------------------------------------------------------------------------
struct AppKeepAliveMonitoring {
  std::atomic<int> active;
  std::atomic<int64_t> time;  // monotonic seconds of the last keep-alive, 0 none
};
extern AppKeepAliveMonitoring appKeepAliveMonitoring;
extern std::atomic<int> thread_AliveMonitoring_State;
extern std::atomic<bool> thread_AliveMonitoring;  // true while the watchdog thread runs

inline constexpr int APP_KEEPALIVE_TIMEOUT_S = 40;

// "recstop": starts monitoring (or refreshes the time when the watchdog runs).
void StartAppKeepAliveMonitoring();
// "keepalive": the app is still there.
void AppKeepAliveRefresh();
void StopAppKeepAliveMonitoring();

// The cloud/WebRTC agent's messages 218..227, the messages to the agent (650..654), the event
// push and upload, and the app keep-alive watchdog.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "KvsDevCtrl/AppKeepAlive.h"
#include "KvsDevCtrl/kvs_link.h"
#include "KvsDevCtrl/kvs_send.h"
#include "Msg/msg_raw.h"

// Registers the command handlers and hands the hub its calls into this unit.
void KvsDevCtrlInit();

// One agent message with its session block. 0, or -1 for an unknown id or a refused request.
int KvsDevCtrl_func(int msg_id, const KVS_SESSION_BLOCK* block);

// g_push_data is shared with the BLE registration reply: both hold this lock while they fill
// and send it.
void KvsPushDataInit(int code);
void KvsPushDataSend();
void UploadEventFileToCloud(const KVS_SESSION_BLOCK* block);

// True when path names a regular file directly inside the agent's folder whose name ends with
// suffix (letters, digits, '_', '-', '.'; no leading dot).
bool KvsAgentPathAllowed(const char* path, const char* suffix);


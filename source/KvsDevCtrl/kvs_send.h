// Messages to the cloud agent on its queue.
#pragma once

#include "Msg/msg_raw.h"

// CLOUD_MSG msg_id with *block on queue 1004, without waiting. 0 or -1.
int KvsDataSend(int msg_id, const KVS_SESSION_BLOCK* block);
// The same for a message that ends something (a reply file, a download's last status): a full
// queue is tried again every 10 ms for up to KVS_SURE_SEND_MS before the message is dropped.
inline constexpr int KVS_SURE_SEND_MS = 2000;
int KvsDataSendSure(int msg_id, const KVS_SESSION_BLOCK* block);

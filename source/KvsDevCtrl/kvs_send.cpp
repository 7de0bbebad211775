// Messages to the cloud agent on its queue.
#include "KvsDevCtrl/kvs_send.h"

#include <unistd.h>

#include <cerrno>

#include "Msg/msg_queue.h"
#include "dashcam/log.h"

namespace {

// Sends one CLOUD_MSG; a full queue is tried again for up to wait_ms.
int cloud_send(int msg_id, const KVS_SESSION_BLOCK* block, int wait_ms) {
  CLOUD_MSG msg{};
  msg.mtype = MSG_TYPE_CLOUD;
  msg.usrData.msg_id = msg_id;
  if (block != nullptr) msg.usrData.kvs = *block;
  const int qid = msg_queue_open(MSG_KEY_CLOUD, nullptr);
  for (int waited = 0; qid >= 0; waited += 10) {
    if (msg_queue_send(qid, &msg, sizeof msg.usrData) == 0) return 0;
    if (errno != EAGAIN || waited >= wait_ms) break;
    // A real pause: the agent, another process, empties the queue meanwhile.
    usleep(10000);
  }
  BBX_PRINTF("<KvsDataSend> Send msg - failed\n");
  return -1;
}

}  // namespace

int KvsDataSend(int msg_id, const KVS_SESSION_BLOCK* block) { return cloud_send(msg_id, block, 0); }

int KvsDataSendSure(int msg_id, const KVS_SESSION_BLOCK* block) {
  return cloud_send(msg_id, block, KVS_SURE_SEND_MS);
}

// Transport of the queue messages: msgget, msgsnd and msgrcv; only msg_queue_wait blocks.
#include "Msg/msg_queue.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>

#include "dashcam/log.h"

int msg_queue_open(key_t key, const char* unit) {
  int qid = msgget(key, IPC_CREAT | MSG_QUEUE_MODE);
  if (qid < 0) {
    if (unit != nullptr)
      BBX_ERR("msgget failed(%s)\n", unit);
    else
      BBX_ERR("msgget failed\n");
    return -1;
  }
  return qid;
}

int msg_queue_send(int qid, const void* msg, size_t body_size) {
  return msgsnd(qid, msg, body_size, IPC_NOWAIT);
}

ssize_t msg_queue_receive(int qid, void* msg, size_t body_size, long mtype) {
  return msgrcv(qid, msg, body_size, mtype, IPC_NOWAIT | MSG_NOERROR);
}

int msg_queue_wait(int qid, long mtype) {
  long type = 0;
  // No room for a body and no MSG_NOERROR: the kernel reports E2BIG for a waiting message and
  // leaves it queued, also when it arrives while this call sleeps.
  if (msgrcv(qid, &type, 0, mtype, 0) >= 0) return 1;
  return errno == E2BIG ? 0 : -1;
}

int msg_queue_waiting(int qid) {
  msqid_ds ds{};
  if (msgctl(qid, IPC_STAT, &ds) < 0) return -1;
  return int(ds.msg_qnum);
}

// Helpers shared by the hub's tests: empty a queue and keep what was in it, build a message.
#pragma once

#include <cstring>
#include <vector>

#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"

namespace hub_test {

// The msg_id of every CAPTURE_MSG waiting on queue qid, taken out in order.
inline std::vector<int> drain_capture(int qid) {
  std::vector<int> out;
  CAPTURE_MSG m;
  while (msg_queue_receive(qid, &m, sizeof m.usrData, MSG_TYPE_CAPTURE) >= 0)
    out.push_back(m.usrData.msg_id);
  return out;
}

// A queue-1000 body with only its msg_id set.
inline BBX_MSG_DATA msg_of(int id) {
  BBX_MSG_DATA m;
  std::memset(&m, 0, sizeof m);
  m.msg_id = id;
  return m;
}

}  // namespace hub_test

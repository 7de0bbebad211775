// Any process may write queue 1006: whatever a message holds, the power manager's inbox must
// keep its state in range and ask for a doze only on the doze request.
//
// Input: records of one length byte (the body size sent, taken modulo 9) and an 8-byte body.
#include <sched.h>
#include <sys/msg.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Power/PowerManager.h"
#include "fuzz_accept.h"

namespace {

ssize_t no_file(const char*, char*, size_t) { return -1; }
time_t fixed_now() { return 1700000000; }
void no_sleep(int) {}

int inbox() {
  static const int qid = [] {
    // A queue of our own where that is allowed, so that runs leave nothing behind.
    (void)unshare(CLONE_NEWIPC);
    pm_hooks.read_file = no_file;
    pm_hooks.now = fixed_now;
    pm_hooks.sleep_ms = no_sleep;
    return msg_queue_open(MSG_KEY_POWER_MANAGER, nullptr);
  }();
  return qid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int qid = inbox();
  if (qid < 0) return 0;
  pm_reset_state();
  constexpr size_t kRecord = 1 + sizeof(PM_MSG_DATA);
  for (size_t off = 0; off < size; off += kRecord) {
    PM_MSG m{};
    m.mtype = MSG_TYPE_POWER_MANAGER;
    const size_t body = data[off] % (sizeof m.usrData + 1);
    const size_t avail = size - off - 1;
    std::memcpy(&m.usrData, data + off + 1, avail < sizeof m.usrData ? avail : sizeof m.usrData);
    if (msg_queue_send(qid, &m, body) < 0) continue;
    std::atomic<uint8_t> lock{1};
    unsigned passes = 7;
    int delay = 0;
    const int r = receive_pm_message(&lock, &passes, &delay);
    msqid_ds queue{};
    if (msgctl(qid, IPC_STAT, &queue) == 0 && queue.msg_qnum == 0) fuzz_accepted();  // taken
    // What the inbox received: the bytes sent, zeros after them.
    PM_MSG_DATA got{};
    std::memcpy(&got, &m.usrData, body);
    if (r != 0 && r != 1) std::abort();
    if (r == 1 && got.msg_id != MSG_ID_PM_DOZEMODE_START) std::abort();
    if (bbx_status < BBX_STATUS_NONE || bbx_status > BBX_STATUS_POWER_OFF) std::abort();
    const int state = get_camera_mode_change_state();
    if (state < 0 || state > 2) std::abort();
  }
  return 0;
}

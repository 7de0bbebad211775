// A message body on queue 1008 from the test tool: taken by the port's own pass (length rule
// included), decoded and relayed. The relay's command buffer lives on across inputs, as in
// the port's thread. Queues are stand-ins (device_stubs.h).
#include <cstring>

#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Tmsg/TmsgCtrl.h"
#include "device_stubs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CAPTURE_MSG out = [] {
    CAPTURE_MSG m;
    std::memset(&m, 0, sizeof m);
    m.mtype = MSG_TYPE_CAPTURE;
    return m;
  }();
  FuzzStubbed stubbed;
  fuzz_inbox_put(data, size);
  tmsg_pass(1008, out);
  return 0;
}

// A message body on queue 1000, as any local process may send it: taken by the hub loop's own
// pass (length rule included) and dispatched to its handler. Queues, programs, sleeps and
// thread starts are stand-ins (device_stubs.h); the hub's state starts afresh per input.
#include "DeviceCtrl/HubTick.h"
#include "DeviceCtrl/hub_state.h"
#include "device_stubs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzStubbed stubbed;
  hub = HubState{};
  hub.q.device = 1000;
  hub.q.gui = 1001;
  hub.q.capture = 1003;
  hub.q.power = 1006;
  hubTick = HubTickState{};
  fuzz_inbox_put(data, size);
  hub_pass();
  return 0;
}

// Bytes read from "/dev/input/event0": 16-byte device records to the key manager, one hold
// pass after each record and enough passes at the end for every long press. Queues, programs,
// sleeps and thread starts are stand-ins (device_stubs.h); the key state starts afresh.
#include "Gui/KeyManager.h"
#include "fuzz_accept.h"
#include "Gui/gui_link.h"
#include "Msg/msg_queue.h"
#include "Status/status.h"
#include "device_stubs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzStubbed stubbed;
  guiLink = GuiLink{};
  guiLink.recStopDone = [] { return 1; };
  guiLink.formatSD = [](const char*, int) { return 1; };
  keyState = KeyState{};
  SetKeyManagerLock(0);
  key_manager_queue_set(MSG_KEY_DEVICE_CTRL);
  devicestatus.mRecording = DEVICE_REC_RECORDING;
  devicestatus.mParking = size > 0 ? data[0] & 1 : 0;
  for (size_t i = 0; i + sizeof(KEY_INPUT_EVENT) <= size; i += sizeof(KEY_INPUT_EVENT)) {
    key_events(data + i, sizeof(KEY_INPUT_EVENT));
    if (key_event_load(data + i).type == 1) fuzz_accepted();  // a key record
    key_hold_rules();
  }
  key_events(data + size / 16 * 16, size % 16);  // a short read's tail
  for (int i = 0; i < 70; ++i) key_hold_rules();
  return 0;
}

// Bytes read from "/dev/input/event0": 16-byte device records to the key manager, one hold
// pass after each record and enough passes at the end for every long press. Queues, programs,
// sleeps and thread starts are stand-ins (device_stubs.h). The key state and what the key
// manager reads besides start afresh from the first two bytes (the low bytes of the first
// record's seconds, which the key manager only prints), so that no input inherits the state an
// earlier one left: the first the parking mode, the Wi-Fi state, the Wi-Fi module's readiness
// and the sound-recording setting; the second the BLE key-generation switch, the recording
// state and the emergency recording's flag. The key send stands in for the BLE unit's: it
// turns the switch off, as the BLE unit does once the key is out.
#include "Gui/KeyManager.h"
#include "Gui/LiveView.h"
#include "Gui/gui_link.h"
#include "Msg/msg_queue.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"
#include "device_stubs.h"
#include "fuzz_accept.h"

namespace {

int wifi_check_ready = 0;
int ble_key_gen = 0;

void device_state_from(uint8_t b, uint8_t c) {
  devicestatus.mParking = b & 1;
  devicestatus.mWifiConnect = (b >> 1) & 1;
  devicestatus.mWiFiStatus = (b >> 2) & 15;
  devicestatus.mEventStatus = 0;
  wifi_check_ready = (b >> 6) & 1;
  bbx_cfg_info_last.Environment_cfg.m_MicMute = (b >> 7) & 1;
  ble_key_gen = c & 1;
  devicestatus.mRecording = uint8_t((c >> 1) % 3);  // stopped, recording, switching
  liveManager.emrState = (c >> 3) & 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzStubbed stubbed;
  guiLink = GuiLink{};
  guiLink.recStopDone = [] { return 1; };
  guiLink.formatSD = [](const char*, int) { return 1; };
  guiLink.wifiCheckThreadFlag = [] { return wifi_check_ready; };
  guiLink.bleKeyGenEnabled = [] { return ble_key_gen; };
  guiLink.bleSendAuthKey = [] { ble_key_gen = 0; };
  keyState = KeyState{};
  SetKeyManagerLock(0);
  key_manager_queue_set(MSG_KEY_DEVICE_CTRL);
  device_state_from(size > 0 ? data[0] : 0, size > 1 ? data[1] : 0);
  for (size_t i = 0; i + sizeof(KEY_INPUT_EVENT) <= size; i += sizeof(KEY_INPUT_EVENT)) {
    key_events(data + i, sizeof(KEY_INPUT_EVENT));
    if (key_event_load(data + i).type == 1) fuzz_accepted();  // a key record
    key_hold_rules();
  }
  key_events(data + size / 16 * 16, size % 16);  // a short read's tail
  for (int i = 0; i < 70; ++i) key_hold_rules();
  return 0;
}

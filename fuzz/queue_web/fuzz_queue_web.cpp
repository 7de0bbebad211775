// A web-app request body on queue 1000 (ids 155..183 and their request blocks), taken by the
// hub's pass and carried out by the Wi-Fi unit's handler with the app connected. Queues,
// programs, sleeps and thread starts are stand-ins (device_stubs.h). Seeds: the web-app
// server peer (sim/peers/webapp_server.py seeds).
#include "DeviceCtrl/HubTick.h"
#include "DeviceCtrl/hub_state.h"
#include "Status/status.h"
#include "Wifi/WebDevCtrl.h"
#include "device_stubs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzStubbed stubbed;
  hub = HubState{};
  hub.q.device = 1000;
  hub.q.gui = 1001;
  hub.q.capture = 1003;
  hub.q.power = 1006;
  hubTick = HubTickState{};
  WebDevCtrl_ResetForTest();
  devicestatus.mWiFiStatus = WIFI_STATUS_APP_CONNECTED;
  devicestatus.mAppLiveState = 0;
  devicestatus.mPendingModeSwitch = 0;
  fuzz_inbox_put(data, size);
  hub_pass();
  return 0;
}

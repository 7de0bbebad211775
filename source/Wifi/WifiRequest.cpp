// Wi-Fi requests on the state byte of devicestatus (see WifiRequest.h).
#include "Wifi/WifiRequest.h"

#include "Status/status.h"

void WebDevCtrl_RequestOn() {
  uint8_t idle = 0;
  devicestatus.mWiFiStatus.compare_exchange_strong(idle, 15);
}

void* WebDevCtrl_RequestOff(void* arg) {
  const int s = devicestatus.mWiFiStatus;
  if ((s >= 1 && s <= 8) || (s >= 12 && s <= 15) || s >= 20) devicestatus.mWiFiStatus = 10;
  return arg;
}

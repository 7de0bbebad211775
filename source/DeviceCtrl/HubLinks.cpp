// The hub's side of its units' link tables.
#include "DeviceCtrl/hub_links.h"

#include <cstdint>
#include <cstring>

#include "Boot/boot.h"
#include "DeviceCtrl/CapConfig.h"
#include "DeviceCtrl/DevHelpers.h"
#include "DeviceCtrl/DeviceCtrl.h"
#include "Msg/msg_raw.h"
#include "Power/power_link.h"
#include "Wifi/WebDevCtrl.h"
#include "Wifi/WebRequest.h"
#include "Wifi/WifiRequest.h"

namespace {

// The configuration is built afresh on each call and handed over as plain bytes; out must have
// room for MSG_CAP_CONFIG_SIZE. The assertion stops the build if the structure and the message
// size drift apart.
void cap_config_copy(uint8_t* out) {
  CapConfig cfg;
  MakeCapConfig(&cfg);
  static_assert(sizeof cfg == MSG_CAP_CONFIG_SIZE);
  std::memcpy(out, &cfg, sizeof cfg);
}

}  // namespace

// Run this before the units use their links. Repeating it stores the same functions again.
void hub_links_bind() {
  boot_hooks.watchdog_kick = SetWatchdogKick;
  boot_hooks.watchdog_period = watchdog_control;

  powerLink.watchdogKick = SetWatchdogKick;
  powerLink.mountCard = MountExtsdRetry;
  powerLink.wifiOn = WebDevCtrl_RequestOn;
  // Adapts a function with a parameter to a link without one.
  powerLink.wifiOff = [] { WebDevCtrl_RequestOff(nullptr); };

  webLink.watchdogKick = SetWatchdogKick;
  webLink.watchdogPeriod = watchdog_control;
  webLink.pendingPowerOff = SetPendingPowerOff;
  webLink.formatRequested = [] { SetSDCardFormatFlag(1); };

  wifiLink.capConfig = cap_config_copy;
}

// The units under the hub reach its watchdog, marks and recording configuration through their
// link tables once the hub has bound them: each up-call lands on the hub's own function.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Boot/boot.h"
#include "DeviceCtrl/CapConfig.h"
#include "DeviceCtrl/DevHelpers.h"
#include "DeviceCtrl/DeviceCtrl.h"
#include "DeviceCtrl/hub_links.h"
#include "Msg/msg_raw.h"
#include "Power/power_link.h"
#include "Wifi/WebDevCtrl.h"
#include "Wifi/WebRequest.h"
#include "boxlib.h"

namespace {

constexpr const char* AXP_REG = "/sys/class/axp/axp_reg";

std::vector<std::string> reg_lines() {
  std::istringstream in(box_record_read(AXP_REG));
  std::vector<std::string> lines;
  for (std::string l; in >> l;) lines.push_back(l);
  return lines;
}

TEST(HubLinks, WatchdogCallsOfEveryUnitReachThePmic) {
  hub_links_bind();
  struct Kick {
    const char* unit;
    void (*kick)(int on);
  };
  // Kicks switched on let the next KickWatchdog through; switched off they stop it.
  for (const Kick& k : {Kick{"boot", boot_hooks.watchdog_kick}, Kick{"power", powerLink.watchdogKick},
                        Kick{"web", webLink.watchdogKick}}) {
    SCOPED_TRACE(k.unit);
    watchdog_control(2);
    box_record_clear(AXP_REG);
    k.kick(1);
    KickWatchdog();
    k.kick(0);
    KickWatchdog();
    EXPECT_EQ(reg_lines(), std::vector<std::string>{"1929"});
  }
  struct Period {
    const char* unit;
    int (*period)(int sec);
  };
  for (const Period& p : {Period{"boot", boot_hooks.watchdog_period},
                          Period{"web", webLink.watchdogPeriod}}) {
    SCOPED_TRACE(p.unit);
    box_record_clear(AXP_REG);
    p.period(1);
    EXPECT_EQ(reg_lines(), (std::vector<std::string>{"180a", "1920", "180b"}));
  }
}

TEST(HubLinks, WebRequestsSetTheHubsMarksAndTheAppGetsTheHubsConfiguration) {
  hub_links_bind();
  SetPendingPowerOff(0);
  webLink.pendingPowerOff(1);
  EXPECT_EQ(GetPendingPowerOff(), 1);
  SetPendingPowerOff(0);

  mSDCardForamtFlag = 0;
  webLink.formatRequested();
  EXPECT_EQ(mSDCardForamtFlag, 1);
  mSDCardForamtFlag = 0;

  CapConfig want;
  MakeCapConfig(&want);
  uint8_t got[MSG_CAP_CONFIG_SIZE];
  std::memset(got, 0xA5, sizeof got);
  wifiLink.capConfig(got);
  EXPECT_EQ(std::memcmp(got, &want, sizeof want), 0);
}

}  // namespace

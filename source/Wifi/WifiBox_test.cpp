// The Wi-Fi machine with the device's own commands in the box: the board script and system
// programs are the box's stand-ins (their calls logged), the module's driver entries a folder
// that the wifi_module.sh stand-in fills and empties, wlan0/wlan1 a veth pair in the box's
// network namespace. Only the pauses are virtual.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"
#include "Wifi/WebDevCtrl.h"
#include "boxlib.h"

namespace {

long long slept_us = 0;
constexpr const char* kProc = "/tmp/wifi_proc";

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  return out;
}
std::string slurp(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
size_t line_count(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

class WifiBox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("DASHCAM_PROC_DIR", kProc, 1);
    // The module's interfaces: a veth pair, as the driver would make wlan0 and wlan1.
    run("/run/box/host/usr/bin/ip link add wlan0 type veth peer name wlan1 2>&1");
    box_answer_script_set("wifi_module.sh",
                          "#!/bin/sh\n"
                          "case \"$1\" in\n"
                          "start) mkdir -p $DASHCAM_PROC_DIR/net/rtl8821cu/wlan0 "
                          "$DASHCAM_PROC_DIR/net/rtl8821cu/wlan1 ;;\n"
                          "stop) rm -rf $DASHCAM_PROC_DIR/net/rtl8821cu ;;\n"
                          "esac\n");
    // The board's busybox ifconfig: the listing with HWaddr, and "wlan0 up ADDR netmask M".
    box_answer_script_set("ifconfig",
                          "#!/bin/sh\n"
                          "IP=/run/box/host/usr/bin/ip\n"
                          "if [ $# -eq 0 ]; then\n"
                          "  printf 'wlan0     Link encap:Ethernet  HWaddr 00:E0:4C:B8:21:7F  \\n\\n'\n"
                          "elif [ \"$2\" = up ]; then\n"
                          "  $IP link set \"$1\" up\n"
                          "  [ -n \"$3\" ] && $IP addr replace \"$3\"/24 dev \"$1\"\n"
                          "elif [ \"$2\" = down ]; then\n"
                          "  $IP link set \"$1\" down\n"
                          "fi\n"
                          "exit 0\n");
  }

  void SetUp() override {
    WebDevCtrl_ResetForTest();
    WifiLink k = wifiLinkDefaults();
    k.sleepUs = [](long us) { slept_us += us; };
    k.startStation = [] { return 1; };
    wifiLink = k;
    slept_us = 0;
    SetDefaultSetting(&bbx_cfg_info_last);
    bbx_cfg_info = bbx_cfg_info_last;
    devicestatus.mParking = 0;
    devicestatus.mRecording = 0;
    devicestatus.mPendingModeSwitch = 0;
    unlink("/mnt/extsd/network_ap.cfg");
    box_calls_clear();
    gui();
  }
  void TearDown() override { wifiLink = wifiLinkDefaults(); }

  std::vector<int> gui() {
    const int q = msg_queue_open(MSG_KEY_GUI_CTRL, "test");
    std::vector<int> out;
    BBX_MSG m;
    while (msg_queue_receive(q, &m, sizeof m.usrData, MSG_TYPE_GUI_CTRL) >= 0) out.push_back(m.usrData.param1);
    return out;
  }
  void step_until(uint8_t state, int limit = 50) {
    for (int i = 0; i < limit && devicestatus.mWiFiStatus != state; ++i) WebDevCtrl_Step(locals);
  }
  void switch_on() {
    WifiCheckState = 3;
    ASSERT_EQ(WebDevCtrl_RequestOn(), 0);
    step_until(WIFI_STATUS_RUNNING);
    ASSERT_EQ(devicestatus.mWiFiStatus, WIFI_STATUS_RUNNING);
  }
  WebDevLocals locals;
};

TEST_F(WifiBox, SwitchOnRunsTheModuleScriptAndTheSysctls) {
  bbx_cfg_info_last.Environment_cfg.mWifiSpeed = 2;
  bbx_cfg_info.Environment_cfg.mWifiSpeed = 2;
  switch_on();
  const auto module = box_call_lines_read("wifi_module.sh");
  ASSERT_FALSE(module.empty());
  EXPECT_EQ(module.back(), "start");
  EXPECT_EQ(box_call_lines_read("sysctl"),
            (std::vector<std::string>{"-w net.core.rmem_default=524287",
                                      "-w net.core.wmem_default=524287",
                                      "-w net.core.rmem_max=1048575",
                                      "-w net.core.wmem_max=1048575",
                                      "-w net.ipv4.tcp_rmem=8191 65535 2097151",
                                      "-w net.ipv4.tcp_wmem=8191 65535 2097151"}));
  const std::string conf = slurp("/etc/hostapd.conf");
  EXPECT_EQ(line_count(conf), 20u);
  EXPECT_NE(conf.find("\nssid=VexaCam_ZR50NET_B8217F\n"), std::string::npos) << conf;
  EXPECT_EQ(gui(), std::vector<int>{UMSG_WIFI_ON_SUCCESS});
}

// Debian's hostapd reads each generated profile without a "Line N:" complaint (it then fails
// on the veth interface, which is no radio).
TEST_F(WifiBox, HostapdReadsEveryProfile) {
  struct Case {
    const char* what;
    uint8_t speed;
    const char* apFile;
    size_t lines;
  } cases[] = {{"5 GHz", 2, nullptr, 20}, {"2.4 GHz", 1, nullptr, 14}, {"open", 1, "ABCDEFGHIJ\n", 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    bbx_cfg_info.Environment_cfg.mWifiSpeed = c.speed;
    bbx_cfg_info_last.Environment_cfg.mWifiSpeed = c.speed;
    if (c.apFile) {
      mkdir("/mnt/extsd", 0755);
      std::ofstream("/mnt/extsd/network_ap.cfg") << c.apFile;
    }
    devicestatus.mWiFiStatus = WIFI_STATUS_AP_START;
    ASSERT_EQ(wifi_start(), 1);
    const std::string conf = slurp("/etc/hostapd.conf");
    EXPECT_EQ(line_count(conf), c.lines);
    if (c.apFile) {
      EXPECT_NE(conf.find("\nssid=VexaCam_ZR50NET_ABCDEFGH\n"), std::string::npos);
    }
    const std::string out = run("timeout 10 /run/box/host/usr/sbin/hostapd /etc/hostapd.conf 2>&1");
    EXPECT_EQ(out.find("Line "), std::string::npos) << out;
    EXPECT_EQ(out.find("failed to parse"), std::string::npos) << out;
  }
}

TEST_F(WifiBox, UnconfirmedOffTearsDownInOrderWithinTheBound) {
  switch_on();
  box_calls_clear();
  slept_us = 0;
  WebDevCtrl_RequestOff(nullptr);
  step_until(WIFI_STATUS_IDLE, 2000);
  EXPECT_EQ(devicestatus.mWiFiStatus, WIFI_STATUS_IDLE);
  EXPECT_LE(slept_us, 101LL * 1000 * 1000);  // the 100-s wait and the tear-down's own pauses
  std::vector<std::string> order;
  for (const auto& c : box_calls_read()) {
    std::string line = c.name;
    for (const auto& a : c.args) line += " " + a;
    order.push_back(line);
  }
  // wlan1 has no address (no DHCP server answers here), so there is none to delete.
  EXPECT_EQ(order, (std::vector<std::string>{"killall wpa_supplicant",
                       "killall -9 udhcpc", "ifconfig wlan1 down", "killall -9 hostapd",
                       "killall -9 udhcpd", "ifconfig wlan0 down", "wifi_module.sh stop"}));
}

TEST_F(WifiBox, StationCountFromTheDriverGivesOneLocalDisconnect) {
  switch_on();
  gui();
  devicestatus.mWiFiStatus = WIFI_STATUS_APP_CONNECTED;
  const std::string entry = std::string(kProc) + "/net/rtl8821cu/wlan0/linked_ap_num";
  for (const char* n : {"1", "1", "0", "0"}) {
    std::ofstream(entry) << n << "\n";
    WebDevCtrl_Step(locals);
  }
  EXPECT_EQ(gui(), std::vector<int>{UMSG_WIFI_LOCAL_DISCONNECTION});
}

}  // namespace

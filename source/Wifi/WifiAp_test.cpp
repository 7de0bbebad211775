// Access point and station set-up in the box: the files hostapd and wpa_supplicant get, the
// agent's info file and the pass phrase reset. Shell commands go to a log, never to a shell,
// so a value that broke out of its file or command would show as an extra command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"
#include "Wifi/WebDevCtrl.h"

namespace {

std::vector<std::string> cmds;
std::string cloud_id;
// Null means that wlan1 has no address, which keeps the station machine on its connecting path.
const char* wlan1_ip = nullptr;

// A missing file reads as an empty string, so tests that care about absence use access instead.
std::string slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
// A final line end adds no empty entry, so the count equals the number of profile entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}
void put(const char* path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next line runs.
  std::ofstream(path, std::ios::binary) << text;
}
// Gives the permission bits alone, or -1 for a missing file, which can never equal an expected
// mode.
int mode_of(const char* path) {
  struct stat st{};
  return stat(path, &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class WifiAp : public ::testing::Test {
 protected:
  // Several tests call this again inside their loops, so it must undo everything an earlier round
  // changed and not rely on a new fixture object.
  void SetUp() override {
    cmds.clear();
    cloud_id.clear();
    wlan1_ip = nullptr;
    WebDevCtrl_ResetForTest();
    devicestatus.mWiFiStatus = WIFI_STATUS_AP_START;
    devicestatus.mPendingModeSwitch = 0;
    // Starts from the defaults and replaces only the calls below, so file checks and reads still
    // work on the real paths.
    WifiLink k = wifiLinkDefaults();
    // Records the command and runs nothing. The one command whose output wifi_start reads back
    // gets a prepared address file instead.
    k.shell = [](const char* c) {
      cmds.emplace_back(c);
      // The board's ifconfig prints the module's address first.
      if (std::string(c).find("HWaddr") != std::string::npos)
        put("/tmp/mac_address.txt", "00:e0:4c:81:2a:3b\n");
      return 0;
    };
    // Sleeps return at once, so the retry loops and the 3-second wait of ResetApPassword cost no
    // test time.
    k.sleepUs = [](long) {};
    // wlan0 reports the access point address from the first query, so ApInterfaceUp succeeds on
    // its first try; wlan1 follows the global above.
    k.ifaceIp = [](const char* ifname, char* out) {
      const char* ip = std::string(ifname) == "wlan0" ? WIFI_AP_ADDRESS : wlan1_ip;
      if (!ip) return -1;
      std::strcpy(out, ip);
      return 0;
    };
    k.setCloudId = [](const char* dev, const char* cloud) {
      cloud_id = std::string(dev) + " " + cloud;
    };
    k.firstRecordDone = [] { return 1; };
    wifiLink = k;
    SetDefaultSetting(&bbx_cfg_info_last);
    // An empty pass phrase stands for the default one.
    std::memset(bbx_cfg_info_last.Environment_cfg.mApPassword, 0, 16);
    // Both records start out equal, because the code reads the current one but edits and commits
    // the pending one.
    bbx_cfg_info = bbx_cfg_info_last;
    for (const char* f : {"/mnt/extsd/network_ap.cfg", "/etc/hostapd.conf", "/tmp/pwned",
                          "/tmp/wpa_supplicant.conf", "/mnt/extsd/vexaDB/wpa_supplicant.conf",
                          "/tmp/webrtc_info.txt"})
      unlink(f);
  }
  void TearDown() override { wifiLink = wifiLinkDefaults(); }

  // Clears the field and cuts the value to its size. A value of exactly that size gets no
  // terminating zero, a case the code has to handle.
  static void set_text(char* field, size_t size, const std::string& v) {
    std::memset(field, 0, size);
    std::memcpy(field, v.data(), std::min(size, v.size()));
  }
  std::vector<std::string> sysctls() const {
    std::vector<std::string> out;
    for (const auto& c : cmds)
      if (c.rfind("sysctl ", 0) == 0) out.push_back(c);
    return out;
  }
};

// Speed 2 gives the 5 GHz profile, while 0, 1 and the unknown 7 all give 2.4 GHz. The expected
// suffix 812A3B is the last three bytes of the prepared address in upper case.
TEST_F(WifiAp, SecuredProfilesFollowTheSpeedSetting) {
  struct Case {
    uint8_t speed;
    size_t lines;
    const char* channel;
  } cases[] = {{2, 20, "channel=36"}, {1, 14, "channel=10"}, {0, 14, "channel=10"},
               {7, 14, "channel=10"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.speed));
    SetUp();
    // Set in both records: wifi_start commits the pending one before it reads the speed from the
    // current one.
    bbx_cfg_info.Environment_cfg.mWifiSpeed = c.speed;
    bbx_cfg_info_last.Environment_cfg.mWifiSpeed = c.speed;
    ASSERT_EQ(wifi_start(), 1);
    const auto conf = lines_of(slurp("/etc/hostapd.conf"));
    ASSERT_EQ(conf.size(), c.lines);
    EXPECT_EQ(conf, WifiApProfile(c.speed == 2 ? AP_PROFILE_5G : AP_PROFILE_24G,
                                  "VexaCam_ZR50NET_812A3B", "29517036"));
    EXPECT_NE(std::find(conf.begin(), conf.end(), c.channel), conf.end());
    EXPECT_EQ(mode_of("/etc/hostapd.conf"), 0600);
    EXPECT_EQ(std::string(bbx_cfg_info.Environment_cfg.mApName), "812A3B");
    EXPECT_EQ(cloud_id, "VexaCam_ZR50NET_812A3B VmV4YUNhbV9aUjUwTkVUXzgxMkEzQg==");
    EXPECT_EQ(sysctls(), (std::vector<std::string>{
                             "sysctl -w net.core.rmem_default=\"524287\"",
                             "sysctl -w net.core.wmem_default=\"524287\"",
                             "sysctl -w net.core.rmem_max=\"1048575\"",
                             "sysctl -w net.core.wmem_max=\"1048575\"",
                             "sysctl -w net.ipv4.tcp_rmem=\"8191 65535 2097151\"",
                             "sysctl -w net.ipv4.tcp_wmem=\"8191 65535 2097151\""}));
  }
  // The 5 GHz profile line by line, as hostapd reads it.
  EXPECT_EQ(WifiApProfile(AP_PROFILE_5G, "S", "P")[2], "wpa_passphrase=P");
  EXPECT_EQ(WifiApProfile(AP_PROFILE_5G, "S", "P")[15], "ht_capab=[HT40+]");
}

// Covers a valid stored phrase and three that hostapd would refuse: one too short, and two of
// sufficient length that contain a control character.
TEST_F(WifiAp, OwnPassphraseIsUsedAndABadOneRefused) {
  set_text(bbx_cfg_info_last.Environment_cfg.mApPassword, 16, "my-own-pass");
  ASSERT_EQ(wifi_start(), 1);
  EXPECT_NE(slurp("/etc/hostapd.conf").find("\nwpa_passphrase=my-own-pass\n"), std::string::npos);

  // A stored phrase hostapd would refuse: the access point starts with the default one, and
  // the log names no phrase.
  for (const char* bad : {"short", "abcdefg\x01", "pass\tword12"}) {
    SCOPED_TRACE(bad);
    SetUp();
    set_text(bbx_cfg_info_last.Environment_cfg.mApPassword, 16, bad);
    testing::internal::CaptureStdout();
    EXPECT_EQ(wifi_start(), 1);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(slurp("/etc/hostapd.conf").find("\nwpa_passphrase=29517036\n"), std::string::npos);
    EXPECT_NE(log.find("pass phrase refused"), std::string::npos);
    // The refused phrase itself must not show up in the log.
    EXPECT_EQ(log.find(bad), std::string::npos);
  }
}

// The ten-letter name is cut to eight, and only the first line of the file counts. Index 6 is the
// ssid line of the open profile.
TEST_F(WifiAp, OpenProfileFromTheCardName) {
  put("/mnt/extsd/network_ap.cfg", "ABCDEFGHIJ\nsecond line\n");
  ASSERT_EQ(wifi_start(), 1);
  const auto conf = lines_of(slurp("/etc/hostapd.conf"));
  ASSERT_EQ(conf.size(), 13u);
  EXPECT_EQ(conf[6], "ssid=VexaCam_ZR50NET_ABCDEFGH");
  EXPECT_EQ(slurp("/etc/hostapd.conf").find("wpa_passphrase"), std::string::npos);
  EXPECT_EQ(sysctls().size(), 6u);

  // A short name loses its line end instead of breaking the ssid line.
  SetUp();
  put("/mnt/extsd/network_ap.cfg", "ABC\n");
  ASSERT_EQ(wifi_start(), 1);
  EXPECT_EQ(lines_of(slurp("/etc/hostapd.conf"))[6], "ssid=VexaCam_ZR50NET_ABC");
}

// Each name has a forbidden character within its first eight, so cutting it to length cannot make
// it pass. wifi_start must stop before it writes the hostapd file.
TEST_F(WifiAp, HostileCardNameIsRefused) {
  for (const char* name : {"x\"; touch /tmp/pwned; \"", "AB;wpa=0", "$(reboot)", "a b c"}) {
    SCOPED_TRACE(name);
    SetUp();
    put("/mnt/extsd/network_ap.cfg", name);
    EXPECT_EQ(wifi_start(), 0);
    EXPECT_EQ(access("/etc/hostapd.conf", F_OK), -1);
    EXPECT_EQ(access("/tmp/pwned", F_OK), -1);
    for (const auto& c : cmds) EXPECT_EQ(c.find("pwned"), std::string::npos) << c;
  }
}

TEST_F(WifiAp, StartStopsWhenWifiGoesOff) {
  devicestatus.mWiFiStatus = WIFI_STATUS_OFF_REQUEST;
  EXPECT_EQ(wifi_start(), 0);
  // Checked before the power cycle below, which issues commands of its own even when it is
  // abandoned.
  EXPECT_TRUE(cmds.empty());
  // A power cycle abandoned for the same reason is told apart from success.
  EXPECT_EQ(PowerCycleWifiModule(), WIFI_POWER_ABANDONED);
}

// Runs the station thread's passes until it rests in `until` or ends.
void station_until(StationLocals& l, uint8_t until, int limit = 20) {
  // Stops as soon as the state is reached, before that state's own step runs. No state is numbered
  // 255, so passing that means running until the machine ends or the limit of 20 passes is used
  // up.
  for (int i = 0; i < limit && WifiAPSetup != until; ++i)
    if (!Station_Step(l)) return;
}

// Quotes, slashes and backslashes must arrive unchanged in the file, and neither value may appear
// in a command. The first password has 7 characters and is refused; a closing quote makes it 8 and
// valid.
TEST_F(WifiAp, StationValuesReachTheFileByteForByte) {
  const std::string ssid = "x\"; touch /tmp/pwned; \"";
  // Seven characters are no WPA pass phrase: refused, nothing written, nothing run.
  set_text(bbx_cfg_info.mStationSsid, 32, ssid);
  set_text(bbx_cfg_info.mStationPassword, 32, "p/w&d\\1");
  WifiAPSetup = 0;
  {
    StationLocals l;
    station_until(l, 255);
  }
  EXPECT_EQ(access("/tmp/wpa_supplicant.conf", F_OK), -1);
  EXPECT_TRUE(cmds.empty());

  const std::string pass = "p/w&d\\1\"";
  set_text(bbx_cfg_info.mStationSsid, 32, ssid);
  set_text(bbx_cfg_info.mStationPassword, 32, pass);
  // Without the system template the built-in one is used, so the expected lines do not depend on
  // the machine running the test.
  unlink("/usr/share/wpa_supplicant.conf");
  WifiAPSetup = 0;
  // State 1 waits for this status; without it the machine would never reach the commands.
  devicestatus.mWiFiStatus = WIFI_STATUS_RUNNING;
  StationLocals l;
  station_until(l, 4);
  EXPECT_EQ(WifiAPSetup, 4);
  const std::string conf = slurp("/tmp/wpa_supplicant.conf");
  EXPECT_NE(conf.find("\tssid=\"" + ssid + "\"\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\tpsk=\"" + pass + "\"\n"), std::string::npos) << conf;
  EXPECT_EQ(mode_of("/tmp/wpa_supplicant.conf"), 0600);
  EXPECT_EQ(cmds, (std::vector<std::string>{"wpa_supplicant -B -i wlan1 -c /tmp/wpa_supplicant.conf",
                                            "udhcpc -t 3 -T 1 -A 10 -i wlan1 &"}));
  EXPECT_EQ(access("/tmp/pwned", F_OK), -1);
}

int bleFail = 0;
int blePending = 0;

// Each pair breaks one rule: an empty name, a line end in the name or the password, or a password
// under 8 characters. Every pair runs with and without a waiting phone connect.
TEST_F(WifiAp, BadStationValuesEndTheThreadWithoutStartingAnything) {
  for (auto [ssid, pass] : std::vector<std::pair<std::string, std::string>>{
           {"", "password1"}, {"home\nnetwork={", "password1"}, {"home", "short"},
           {"cafe", "1234567"}, {"home", "pass\nword1"}}) {
    for (int pending : {0, 1}) {
      SCOPED_TRACE(ssid + "/" + pass + "/" + std::to_string(pending));
      SetUp();
      bleFail = 0;
      blePending = pending;
      wifiLink.bleConnectPending = [] { return blePending; };
      wifiLink.setBleConnectFail = [](int v) { bleFail = v; };
      set_text(bbx_cfg_info.mStationSsid, 32, ssid);
      set_text(bbx_cfg_info.mStationPassword, 32, pass);
      WifiAPSetup = 0;
      // Set as the thread starter would set it, so that the check below shows state 10 clearing
      // it.
      gWiFiStaThreadFlag = 1;
      StationLocals l;
      station_until(l, 255);
      EXPECT_EQ(gWiFiStaThreadFlag, 0);
      EXPECT_TRUE(cmds.empty());
      EXPECT_EQ(access("/tmp/wpa_supplicant.conf", F_OK), -1);
      // The phone app waiting for this connect hears of the failure.
      EXPECT_EQ(bleFail, pending);
    }
  }
}

// The built-in template loses its psk line, and its key_mgmt value turns from WPA-PSK into NONE.
TEST_F(WifiAp, AnOpenNetworkIsJoinedWithoutAPassPhrase) {
  set_text(bbx_cfg_info.mStationSsid, 32, "cafe");
  set_text(bbx_cfg_info.mStationPassword, 32, "");
  unlink("/usr/share/wpa_supplicant.conf");
  WifiAPSetup = 0;
  devicestatus.mWiFiStatus = WIFI_STATUS_RUNNING;
  StationLocals l;
  station_until(l, 4);
  EXPECT_EQ(WifiAPSetup, 4);
  EXPECT_EQ(slurp("/tmp/wpa_supplicant.conf"),
            "ctrl_interface=/var/run/wpa_supplicant\n"
            "network={\n\tssid=\"cafe\"\n\tkey_mgmt=NONE\n}\n");
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds.front(), "wpa_supplicant -B -i wlan1 -c /tmp/wpa_supplicant.conf");
}

// The values contain the template's own words on purpose: a second replacement pass would turn
// "NoPASSWORDHere" into a name with the pass phrase inside. In the open case the comment line goes
// too, because it mentions PASSWORD.
TEST(WifiSupplicant, TheTemplatesWordsAreReplacedNotTheValues) {
  const std::string tmpl =
      "# SSID and PASSWORD below\nnetwork={\n\tssid=\"SSID\"\n\tpsk=\"PASSWORD\"\n}\n";
  struct {
    const char* ssid;
    const char* pass;
    const char* want;
  } cases[] = {
      {"NoPASSWORDHere", "secret123",
       "# NoPASSWORDHere and secret123 below\nnetwork={\n\tssid=\"NoPASSWORDHere\"\n"
       "\tpsk=\"secret123\"\n}\n"},
      {"home", "mySSIDpass",
       "# home and mySSIDpass below\nnetwork={\n\tssid=\"home\"\n\tpsk=\"mySSIDpass\"\n}\n"},
      // Open: no pass phrase line anywhere, and key management off in the block.
      {"cafe", "", "network={\n\tssid=\"cafe\"\n\tkey_mgmt=NONE\n}\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WifiSupplicantFromTemplate(tmpl, c.ssid, c.pass), c.want) << c.ssid;
}

// The global lines and eap_script must vanish, while the three known keys stay with their
// indentation changed to a tab. The control line is the code's own, not the card's.
TEST_F(WifiAp, CardSupplicantFileKeepsOnlyNetworkBlocks) {
  mkdir("/mnt/extsd/vexaDB", 0755);
  put("/mnt/extsd/vexaDB/wpa_supplicant.conf",
      "ctrl_interface=DIR=/tmp GROUP=0\n"
      "pkcs11_module_path=/tmp/evil.so\n"
      "network={\n"
      "  ssid=\"home\"\n"
      "  psk=\"secret-pass\"\n"
      "  key_mgmt=WPA-PSK\n"
      "  eap_script=/tmp/x\n"
      "}\n");
  WifiAPSetup = 0;
  devicestatus.mWiFiStatus = WIFI_STATUS_RUNNING;
  StationLocals l;
  station_until(l, 3);
  EXPECT_EQ(WifiAPSetup, 3);  // the card's road waits for the first recording, not a channel
  EXPECT_EQ(slurp("/tmp/wpa_supplicant.conf"),
            "ctrl_interface=/var/run/wpa_supplicant\n"
            "network={\n\tssid=\"home\"\n\tpsk=\"secret-pass\"\n\tkey_mgmt=WPA-PSK\n}\n");
  EXPECT_EQ(WifiSupplicantFromCard("ssid=\"no block\"\n"), "");
}

// State 2 finds the address and goes straight to 10, so neither the supplicant nor the DHCP client
// is started.
TEST_F(WifiAp, StationWithAnAddressEndsAtOnce) {
  set_text(bbx_cfg_info.mStationSsid, 32, "home");
  set_text(bbx_cfg_info.mStationPassword, 32, "password1");
  wlan1_ip = "10.0.0.7";
  WifiAPSetup = 0;
  devicestatus.mWiFiStatus = WIFI_STATUS_RUNNING;
  StationLocals l;
  station_until(l, 10);
  EXPECT_EQ(WifiAPSetup, 10);
  EXPECT_TRUE(cmds.empty());
}

// Checks the raw layout, with the texts at offsets 0, 64, 192 and 320: 64 + 128 + 128 + 68 gives
// 388 bytes.
TEST_F(WifiAp, WebRtcInfoLayout) {
  const std::string channel(67, 'c');
  char* rec = reinterpret_cast<char*>(&bbx_cfg_info);
  std::memcpy(rec + 596, channel.data(), channel.size());
  // 596 + 67 = 663 is the last byte of the channel field, so this name is the longest that still
  // ends with a zero.
  rec[663] = 0;
  set_text(rec + 672, 64, "eu-west-1");
  set_text(rec + 736, 128, std::string(128, 't'));  // fills its area: no zero of its own
  set_text(rec + 864, 128, "three");
  ASSERT_EQ(WriteWebRtcInfo(), 0);
  const std::string f = slurp("/tmp/webrtc_info.txt");
  ASSERT_EQ(f.size(), 388u);
  EXPECT_EQ(f[387], '\0');
  EXPECT_EQ(f.substr(0, 10), std::string("eu-west-1") + '\0');
  EXPECT_EQ(f.substr(64, 128), std::string(128, 't'));
  EXPECT_EQ(f.substr(192, 6), std::string("three") + '\0');
  EXPECT_EQ(f.substr(320, 68), channel + '\0');
}

TEST_F(WifiAp, ResetPassphraseChangesOnlyItsField) {
  // 16 characters fill the field completely, so any tail left behind the shorter default would
  // show in the comparison.
  set_text(bbx_cfg_info_last.Environment_cfg.mApPassword, 16, "owner-pass-12345");
  set_text(bbx_cfg_info_last.mStationSsid, 32, "home");
  bbx_cfg_info_last.Environment_cfg.mWifiSpeed = 2;
  BBX_CONFIG_INFO before = bbx_cfg_info_last;
  const int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
  BBX_MSG m;
  // Empties the queue first, so that the message checked below can only come from ResetApPassword.
  while (msg_queue_receive(q, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL) >= 0) {
  }
  EXPECT_EQ(ResetApPassword(), 0);
  set_text(before.Environment_cfg.mApPassword, 16, "29517036");
  // Compares the committed record byte by byte with the earlier copy, in which only the pass
  // phrase was replaced.
  EXPECT_EQ(std::memcmp(&bbx_cfg_info, &before, sizeof before), 0);
  ASSERT_GE(msg_queue_receive(q, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL), 0);
  EXPECT_EQ(m.usrData.msg_id, 85);
}

// Tests both sides of the length limits. The phrase with byte 0x80 is long enough and fails only
// because that byte is not printable ASCII.
TEST(WifiValues, Limits) {
  EXPECT_TRUE(WifiSsidValid(std::string(32, 's')));
  EXPECT_FALSE(WifiSsidValid(std::string(33, 's')));
  EXPECT_TRUE(WifiPassphraseValid(std::string(8, 'p')));
  EXPECT_TRUE(WifiPassphraseValid(std::string(63, 'p')));
  EXPECT_FALSE(WifiPassphraseValid(std::string(64, 'p')));
  EXPECT_FALSE(WifiPassphraseValid("pass\x80word"));
  EXPECT_TRUE(WifiApSuffixValid("ABCDEFGH"));
  EXPECT_FALSE(WifiApSuffixValid("ABCDEFGHI"));
  EXPECT_FALSE(WifiApSuffixValid(""));
}

}  // namespace

// Module power, interface queries, the access point set-up and the station thread.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Msg/msg_raw.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Status/status.h"
#include "Wifi/WebDevCtrl.h"
#include "dashcam/log.h"

// Brings the dash camera's Wi-Fi module up, writes the hostapd and wpa_supplicant files, and walks
// the station interface through its connect sequence. PowerCycleWifiModule and
// CheckWifiModulePower deal with module power, wifi_start readies wlan0 and the access point file,
// and the station thread calls Station_Step until it returns 0. The two sides share the settings
// record, and edits go into bbx_cfg_info_last and take effect through CommitSetting. Shell
// commands and sleeps go through wifiLink, which the tests replace. Long waits check for a
// shutdown or a mode switch where they could hold one up.
std::atomic<int> gWiFiStaThreadFlag;
// The state number that Station_Step switches on. It is atomic because the small setters at the
// end of the file can change it from other threads while the station thread runs.
std::atomic<uint8_t> WifiAPSetup;

namespace {
void sleep_ms(int ms) { wifiLink.sleepUs(static_cast<long>(ms) * 1000); }
void sh(const char* cmd) { wifiLink.shell(cmd); }
constexpr const char* kGpioOff = "echo 0 > /sys/class/gpio/gpio226/value";
constexpr const char* kGpioOn = "echo 1 > /sys/class/gpio/gpio226/value";
constexpr const char* kApConfigCard = "/mnt/extsd/network_ap.cfg";
constexpr const char* kCardSupplicant = "/mnt/extsd/vexaDB/wpa_supplicant.conf";
// State 2 of Station_Step spells this path out again in its wpa_supplicant command, so both must
// change together.
constexpr const char* kTmpSupplicant = "/tmp/wpa_supplicant.conf";

// A datagram socket for the interface ioctls; -1 when none (a descriptor of 0 counts as none).
struct IfSocket {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ~IfSocket() {
    if (fd >= 0) close(fd);
  }
};

// Fills a cleared request with the interface name. A name of IFNAMSIZ characters or more is
// refused, because cutting it to fit could address a different interface; the clearing also
// supplies the terminating zero.
bool if_request(const char* ifname, ifreq* req) {
  if (!ifname || std::strlen(ifname) >= IFNAMSIZ) return false;
  std::memset(req, 0, sizeof *req);
  std::strncpy(req->ifr_name, ifname, IFNAMSIZ - 1);
  return true;
}
}  // namespace

// Switches the module off and on, then polls for the driver's proc entry 50 times at 50 ms, about
// 2.5 seconds. The result tells an abandoned cycle, a module missing from USB and a missing driver
// apart. Power stays on only when WIFI_POWER_OK is returned.
int PowerCycleWifiModule() {
  sh(kGpioOff);
  sleep_ms(100);
  sh(kGpioOn);
  for (int i = 0; i < 50; ++i) {
    // Checked before the driver entry, so a pending shutdown wins even if the driver has just
    // appeared.
    if (IsWifiGoingOff() || IsModeSwitchPending()) {
      sh(kGpioOff);
      return WIFI_POWER_ABANDONED;
    }
    if (wifiLink.exists("/proc/net/rtl8821cu")) return WIFI_POWER_OK;
    sleep_ms(50);
  }
  sleep_ms(2000);
  // The scan has to come before the power is cut, since an unpowered module cannot show up on the
  // bus.
  const int usb = wifiLink.scanUsb();
  sh(kGpioOff);
  return usb <= 0 ? WIFI_POWER_NO_USB : WIFI_POWER_NO_DRIVER;
}

// Asks the kernel for the IPv4 address and writes it as dotted text. The caller's buffer must hold
// INET_ADDRSTRLEN bytes; -1 covers a bad name, a failed query and an interface without an address.
int GetInterfaceIp(const char* ifname, char* out) {
  IfSocket s;
  ifreq req;
  if (s.fd <= 0 || !if_request(ifname, &req)) return -1;
  req.ifr_addr.sa_family = AF_INET;
  if (ioctl(s.fd, SIOCGIFADDR, &req) != 0) return -1;
  sockaddr_in sin;
  // Copied rather than cast, so the generic address structure is not read through a pointer of
  // another type.
  std::memcpy(&sin, &req.ifr_addr, sizeof sin);
  return inet_ntop(AF_INET, &sin.sin_addr, out, INET_ADDRSTRLEN) ? 0 : -1;
}

// Looks up the present address first, because the ip command needs it to name what to remove. A
// return of 0 means the command was issued; its own result is not looked at.
int DelInterfaceIp(const char* ifname) {
  char ip[INET_ADDRSTRLEN] = {};
  if (GetInterfaceIp(ifname, ip) != 0) return -1;
  char cmd[64];
  // Both words come from the kernel (a dotted address, our own interface name).
  std::snprintf(cmd, sizeof cmd, "ip address del %s dev %s", ip, ifname);
  sh(cmd);
  return 0;
}

// Returns 0 when the interface is up, and -1 when it is down or the query fails, so a caller
// cannot tell the last two apart.
int IsInterfaceDown(const char* ifname) {
  IfSocket s;
  ifreq req;
  if (s.fd <= 0 || !if_request(ifname, &req)) return -1;
  if (ioctl(s.fd, SIOCGIFFLAGS, &req) != 0) return -1;
  return (req.ifr_flags & IFF_UP) ? 0 : -1;
}

// Returns 0 with the text in out, 1 when the driver entry does not exist and -1 when it cannot be
// read. The out buffer needs four bytes: up to three characters and a zero.
int ReadLinkedApNum(char* out) {
  constexpr const char* kEntry = "/proc/net/rtl8821cu/wlan0/linked_ap_num";
  if (!wifiLink.exists(kEntry)) return 1;
  // Read straight from the driver entry; the copy through "/tmp" adds nothing.
  char line[8] = {};
  if (wifiLink.readFile(kEntry, line, sizeof line) < 0) return -1;
  // Cutting at the line end leaves zeros after a short number: "2\n" is copied as "2" followed by
  // zero bytes.
  line[std::strcspn(line, "\r\n")] = 0;
  std::memcpy(out, line, 3);
  out[3] = 0;
  return 0;
}

// ---- configuration values ------------------------------------------------------------------

bool WifiSsidValid(std::string_view ssid) {
  // The limit counts bytes, not characters. Bytes from 0x80 up pass, so UTF-8 names are accepted,
  // which depends on the loop reading unsigned characters.
  if (ssid.empty() || ssid.size() > 32) return false;
  // The files that carry it are line based: a control character would end or split the line.
  for (unsigned char c : ssid)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool WifiPassphraseValid(std::string_view pass) {
  // WPA pass phrases are 8 to 63 printable ASCII characters; a 64-character value is refused here.
  if (pass.size() < 8 || pass.size() > 63) return false;
  for (unsigned char c : pass)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Accepts 1 to 8 letters, digits, dashes or underscores. This is stricter than the network name
// rule because the suffix comes from a file on the card; a line end or a semicolon fails it.
bool WifiApSuffixValid(std::string_view suffix) {
  if (suffix.empty() || suffix.size() > 8) return false;
  for (unsigned char c : suffix)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

// Builds the network name from fixed prefix, model and suffix. With the model ZR50NET and a suffix
// of 8 characters it is 8 + 8 + 8 = 24 characters, within the buffer's 31. The precision argument
// is needed because a string_view has no terminating zero.
std::string WifiApSsid(std::string_view suffix) {
  char ssid[32];
  std::snprintf(ssid, sizeof ssid, "%s_%s_%.*s", "VexaCam", BBX_CFG_MODEL_NAME,
                static_cast<int>(suffix.size()), suffix.data());
  return ssid;
}

// Returns the hostapd file as one "key=value" entry per line, still without line ends. The values
// go in unescaped, so ssid and pass must have passed their checks before the call; the open
// profile ignores pass.
std::vector<std::string> WifiApProfile(WifiApProfileKind kind, const std::string& ssid,
                                       const std::string& pass) {
  switch (kind) {
    case AP_PROFILE_OPEN:
      return {"interface=wlan0", "ctrl_interface=/run/hostapd", "beacon_int=100", "dtim_period=1",
              "preamble=0", "wps_state=2", "ssid=" + ssid, "max_num_sta=1", "channel=1",
              "hw_mode=g", "wme_enabled=1", "wmm_enabled=1", "ieee80211n=1"};
    case AP_PROFILE_5G:
      return {"interface=wlan0", "ssid=" + ssid, "wpa_passphrase=" + pass,
              "wpa_pairwise=CCMP", "wpa_key_mgmt=WPA-PSK", "max_num_sta=1", "country_code=US",
              "auth_algs=1", "wpa=2", "wmm_enabled=1", "macaddr_acl=0", "hw_mode=a",
              "rsn_pairwise=CCMP", "require_ht=1", "ieee80211n=1", "ht_capab=[HT40+]",
              "ieee80211ac=1", "ieee80211d=1", "ieee80211h=1", "channel=36"};
    // An unknown kind falls through to the 2.4 GHz profile, which is secured, and not to the open
    // one.
    case AP_PROFILE_24G:
    default:
      return {"interface=wlan0", "hw_mode=g", "ssid=" + ssid, "wpa_passphrase=" + pass,
              "channel=10", "ieee80211d=1", "country_code=US", "ieee80211n=1", "wmm_enabled=1",
              "auth_algs=1", "wpa=2", "wpa_key_mgmt=WPA-PSK", "wpa_pairwise=TKIP CCMP",
              "max_num_sta=1"};
  }
}

// Writes `text` as `path` with mode 0600 (it may hold a pass phrase): a new file beside it,
// renamed over the old one, so a reader never sees half a file.
bool WifiWriteConfig(const char* path, const std::string& text) {
  // The new file must sit in the same directory as the target, since rename replaces a file in one
  // step only within one file system.
  const std::string tmp = std::string(path) + ".new";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open applies only when the file is created, so a ".new" file left from an
  // earlier run would keep its old mode without this.
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  // A write may take only part of the text, so the loop continues from what was accepted. An error
  // or a count of zero ends it as a failure.
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // The call stands before "&& ok" here and in the next line, so both fsync and close run even
  // after a failed write and the descriptor is released.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  // Reached with ok set only once the data is flushed. On failure the old file stays as it was and
  // the partial one is removed.
  if (!ok || rename(tmp.c_str(), path) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

namespace {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Returns the first line without its line end, or an empty string when the file cannot be read.
// The caller therefore sees a missing and an empty file alike.
std::string first_line(const char* path, int max) {
  char buf[256] = {};
  if (wifiLink.readFile(path, buf, std::min<int>(max + 1, sizeof buf)) < 0) return {};
  std::string line(buf);
  return line.substr(0, line.find_first_of("\r\n"));
}

bool going_off() { return IsWifiGoingOff() || IsModeSwitchPending(); }

// Standard base64 with padding. Three bytes give four characters: "Vex" becomes "VmV4".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(in[i + 1])) << 8 |
                       static_cast<uint8_t>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  // One or two bytes are left over. A 22-character name leaves one after seven groups, so a final
  // "B" (0x42) gives "Qg" and two padding signs; two bytes would give three characters and one
  // sign.
  if (i < in.size()) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The suffix of the access point name: the last six hexadecimal digits of the address.
std::string mac_suffix(const std::string& mac) {
  // Colons are dropped and letters raised to upper case, so "00:e0:4c:81:2a:3b" gives "812A3B". A
  // foreign character, or a count other than 12 digits, gives an empty string, which wifi_start
  // treats as a failure.
  std::string hex;
  for (char c : mac) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return hex.size() == 12 ? hex.substr(6) : std::string{};
}

// Reads a fixed-size record field that may be filled to its last byte and then has no terminating
// zero.
std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

}  // namespace

// Repeats the ifconfig command until wlan0 reports the address, for up to 50 tries at 100 ms,
// about 5 seconds. It gives up at once when Wi-Fi is going off.
int ApInterfaceUp(const char* address, const char* netmask) {
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "ifconfig wlan0 up %s netmask %s", address, netmask);
  for (int i = 0; i < 50; ++i) {
    if (going_off()) return -1;
    sh(cmd);
    char ip[INET_ADDRSTRLEN] = {};
    if (wifiLink.ifaceIp("wlan0", ip) == 0 && std::strncmp(ip, address, std::strlen(address)) == 0)
      return 0;
    sleep_ms(100);
  }
  return -1;
}

// Prepares wlan0 and /etc/hostapd.conf and returns 1 when both are ready, 0 otherwise; starting
// hostapd is left to the caller. A name file on the card selects the open profile, otherwise the
// name comes from the module's address and the profile is secured.
int wifi_start() {
  // Both callers (the machine, web request 181) may run it at once.
  static std::mutex serial;
  std::lock_guard<std::mutex> hold(serial);
  // Read again at each start; CheckWifiModulePower uses it to decide whether its wait has a limit.
  gWifiOnMarker = wifiLink.exists("/mnt/extsd/wifion.txt") ? 1 : 0;
  SetRecWifiStopDone(0);
  if (going_off()) return 0;
  if (ApInterfaceUp(WIFI_AP_ADDRESS, "255.255.255.0") != 0) return 0;
  if (IsWifiGoingOff()) return 0;

  std::vector<std::string> profile;
  std::string ssid;
  if (wifiLink.exists(kApConfigCard)) {
    // A longer name is cut to 8 characters before the check, not refused: "ABCDEFGHIJ" becomes
    // "ABCDEFGH".
    const std::string suffix = first_line(kApConfigCard, 31).substr(0, 8);
    if (!WifiApSuffixValid(suffix)) {
      BBX_ERR("network_ap.cfg: access point name refused\n");
      return 0;
    }
    ssid = WifiApSsid(suffix);
    std::printf("<%s> ############ SSID[%s] NO PASSWORD ############\n", "wifi_start",
                ssid.c_str());
    profile = WifiApProfile(AP_PROFILE_OPEN, ssid, "");
  } else {
    sh("ifconfig | grep HWaddr | awk '{print $5}' > /tmp/mac_address.txt");
    char buf[32] = {};
    if (wifiLink.readFile("/tmp/mac_address.txt", buf, 18) < 0) {
      sh("ifconfig wlan0 down");
      return 0;
    }
    std::string mac(buf);
    mac = mac.substr(0, mac.find_first_of("\r\n"));
    const std::string suffix = mac_suffix(mac);
    if (suffix.empty()) {
      sh("rm -rf /tmp/mac_address.txt");
      sh("ifconfig wlan0 down");
      return 0;
    }
    sh("rm -rf /tmp/mac_address.txt");
    ssid = WifiApSsid(suffix);
    // The field is cleared first so that no tail of a longer earlier name remains. The name goes
    // into the pending record, and CommitSetting makes it current.
    std::memset(bbx_cfg_info_last.Environment_cfg.mApName, 0,
                sizeof bbx_cfg_info_last.Environment_cfg.mApName);
    std::memcpy(bbx_cfg_info_last.Environment_cfg.mApName, suffix.data(), suffix.size());
    CommitSetting();
    wifiLink.setCloudId(ssid.c_str(), base64(ssid).c_str());

    std::string pass = field(bbx_cfg_info.Environment_cfg.mApPassword,
                             sizeof bbx_cfg_info.Environment_cfg.mApPassword);
    // An empty stored phrase means the default one and is no error, so nothing is logged for it.
    if (pass.empty()) pass = BBX_CFG_AP_PASSWORD_DEFAULT;
    if (!WifiPassphraseValid(pass)) {
      // A stored phrase hostapd would refuse must not keep Wi-Fi down: the default serves.
      BBX_ERR("access point pass phrase refused, the default one is used\n");
      pass = BBX_CFG_AP_PASSWORD_DEFAULT;
    }
    // Only a speed setting of 2 selects 5 GHz; every other value, including unknown ones, gets 2.4
    // GHz.
    profile = WifiApProfile(
        bbx_cfg_info.Environment_cfg.mWifiSpeed == 2 ? AP_PROFILE_5G : AP_PROFILE_24G, ssid, pass);
  }
  // Looked at again because the steps above take time, and a shutdown may have been requested
  // since.
  if (IsWifiGoingOff()) return 0;
  if (!WifiWriteConfig("/etc/hostapd.conf", join_lines(profile))) {
    BBX_ERR("/etc/hostapd.conf not written\n");
    return 0;
  }
  sh("sysctl -w net.core.rmem_default=\"524287\"");
  sh("sysctl -w net.core.wmem_default=\"524287\"");
  sh("sysctl -w net.core.rmem_max=\"1048575\"");
  sh("sysctl -w net.core.wmem_max=\"1048575\"");
  sh("sysctl -w net.ipv4.tcp_rmem=\"8191 65535 2097151\"");
  sh("sysctl -w net.ipv4.tcp_wmem=\"8191 65535 2097151\"");
  return 1;
}

// ---- station ---------------------------------------------------------------------------------

std::string WifiSupplicantFromTemplate(std::string_view tmpl, const std::string& ssid,
                                       const std::string& pass) {
  // An empty password is what marks an open network, so the caller must have refused unusable
  // passwords before this point.
  const bool open = pass.empty();
  std::string out;
  bool inNetwork = false, keyMgmt = false;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t end = tmpl.find('\n', pos);
    // The line keeps its newline, so copying it also copies the line end; a last line without one
    // stays without one.
    end = end == std::string_view::npos ? tmpl.size() : end + 1;
    const std::string_view line = tmpl.substr(pos, end - pos);
    pos = end;
    const size_t lead = line.find_first_not_of(" \t");
    const std::string_view body = lead == std::string_view::npos ? std::string_view{} : line.substr(lead);
    const std::string_view indent = line.substr(0, lead == std::string_view::npos ? 0 : lead);
    if (body.rfind("network={", 0) == 0) {
      inNetwork = true;
      keyMgmt = false;
    }
    if (open) {
      // An open network: no pass phrase line, and no key management.
      if (line.find("PASSWORD") != std::string_view::npos) continue;
      if (inNetwork && body.rfind("key_mgmt=", 0) == 0) {
        out.append(indent).append("key_mgmt=NONE\n");
        keyMgmt = true;
        continue;
      }
      // The template block had no key management line, so one is added just before its closing
      // brace. This has to happen before inNetwork is cleared below.
      if (inNetwork && body.rfind("}", 0) == 0 && !keyMgmt) out.append("\tkey_mgmt=NONE\n");
    }
    if (body.rfind("}", 0) == 0) inNetwork = false;
    // One pass over the template: the words are looked for in its own text only, never inside
    // the values put in for them.
    for (size_t i = 0; i < line.size();) {
      if (line.compare(i, 4, "SSID") == 0) {
        out += ssid;
        i += 4;
      } else if (line.compare(i, 8, "PASSWORD") == 0) {
        out += pass;
        i += 8;
      } else {
        out += line[i++];
      }
    }
  }
  return out;
}

// Rebuilds the card's file from scratch: a control line of its own, then the network blocks with
// only their ssid, psk and key_mgmt lines. Global settings and other keys are dropped. The result
// is empty when no block is usable, which sends station_prepare to the stored values.
std::string WifiSupplicantFromCard(std::string_view card) {
  std::string out = "ctrl_interface=/var/run/wpa_supplicant\n";
  bool inBlock = false;
  std::string block;
  int kept = 0;
  size_t pos = 0;
  while (pos < card.size()) {
    size_t end = card.find('\n', pos);
    if (end == std::string_view::npos) end = card.size();
    std::string_view line = card.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (!inBlock) {
      if (line == "network={") {
        inBlock = true;
        block.clear();
      }
      continue;
    }
    // A block is added only at its closing brace, so one cut off by the end of the file is left
    // out, as is one with none of the three keys.
    if (line == "}") {
      inBlock = false;
      if (!block.empty()) {
        out += "network={\n" + block + "}\n";
        ++kept;
      }
      continue;
    }
    bool safe = true;
    for (unsigned char c : line)
      if (c < 0x20 || c == 0x7f) safe = false;
    if (!safe) continue;
    // The key must start the line, so "scan_ssid=1" does not count as "ssid=".
    for (std::string_view key : {"ssid=", "psk=", "key_mgmt="}) {
      if (line.substr(0, key.size()) == key) {
        block += "\t";
        block += line;
        block += "\n";
      }
    }
  }
  return kept ? out : std::string{};
}

namespace {

constexpr const char* kDefaultSupplicantTemplate =
    "ctrl_interface=/var/run/wpa_supplicant\n"
    "network={\n"
    "\tssid=\"SSID\"\n"
    "\tpsk=\"PASSWORD\"\n"
    "\tkey_mgmt=WPA-PSK\n"
    "}\n";

std::string read_all(const char* path) {
  // The buffer is static and shared by all calls, so two threads must not be in here at once. The
  // returned string is a copy and survives the next call.
  static char buf[16384];
  const int n = wifiLink.readFile(path, buf, sizeof buf);
  return n < 0 ? std::string{} : std::string(buf, static_cast<size_t>(n));
}

// State 0: the file wpa_supplicant reads, from the system template (or the card's copy).
// Returns false when the stored station values are refused.
bool station_prepare(StationLocals& l) {
  // Cleared first because a retry comes through here again and the card may have changed; state 2
  // chooses its next state by this flag.
  l.cardCopy = false;
  if (wifiLink.exists(kCardSupplicant)) {
    const std::string conf = WifiSupplicantFromCard(read_all(kCardSupplicant));
    if (!conf.empty() && WifiWriteConfig(kTmpSupplicant, conf)) {
      l.cardCopy = true;
      return true;
    }
  }
  const std::string ssid = field(bbx_cfg_info.mStationSsid, sizeof bbx_cfg_info.mStationSsid);
  const std::string pass =
      field(bbx_cfg_info.mStationPassword, sizeof bbx_cfg_info.mStationPassword);
  // An empty password is an open network; any other must be a WPA pass phrase.
  if (!WifiSsidValid(ssid) || (!pass.empty() && !WifiPassphraseValid(pass))) {
    BBX_ERR("station name or pass phrase refused\n");
    // The phone app waits for the result of its connect: it is a failure, which brings the
    // previous network back.
    if (wifiLink.bleConnectPending()) wifiLink.setBleConnectFail(1);
    return false;
  }
  std::string tmpl = read_all("/usr/share/wpa_supplicant.conf");
  if (tmpl.empty()) tmpl = kDefaultSupplicantTemplate;
  return WifiWriteConfig(kTmpSupplicant, WifiSupplicantFromTemplate(tmpl, ssid, pass));
}

void station_kill() {
  sh("killall wpa_supplicant");
  sh("killall -9 udhcpc");
  sh("ifconfig wlan1 down");
}

bool wlan1_has_address() {
  char ip[INET_ADDRSTRLEN] = {};
  return wifiLink.ifaceIp("wlan1", ip) == 0;
}

}  // namespace

// Runs one pass of the station set-up; 1 asks for another pass, 0 ends the thread. The normal path
// is 0, 1, 2, then 4 and 3 (only 3 with the card's file), 5, 6 and 10. A timeout in state 5 leads
// to state 7, which retries, reports a failed connect or asks for a Wi-Fi restart.
int Station_Step(StationLocals& l) {
  // A hold freezes the state but not state 10, so a stop still gets through. At 100 ms a pass it
  // lapses by itself after about 30 seconds.
  if (GetStationHold() == 1 && WifiAPSetup != 10) {
    if (++l.held > 300) {
      SetStationHold(0);
      l.held = 0;
    }
    return 1;
  }
  l.held = 0;
  switch (WifiAPSetup.load()) {
    case 0:
      // Refused station values: nothing to connect to.
      WifiAPSetup = station_prepare(l) ? 1 : 10;
      break;
    case 1:
      // The station waits until the access point side reports that it is running.
      if (devicestatus.mWiFiStatus == WIFI_STATUS_RUNNING) WifiAPSetup = 2;
      break;
    case 2:
      // wlan1 already has an address, so a second supplicant and DHCP client are not started.
      if (wlan1_has_address()) {
        WifiAPSetup = 10;
        break;
      }
      sh("wpa_supplicant -B -i wlan1 -c /tmp/wpa_supplicant.conf");
      sh("udhcpc -t 3 -T 1 -A 10 -i wlan1 &");
      // The card's file goes straight to waiting for the first recording; with stored values,
      // state 4 first waits for the channel field to be something other than "-".
      WifiAPSetup = l.cardCopy ? 3 : 4;
      break;
    case 3:
      if (wifiLink.firstRecordDone() == 1) WifiAPSetup = 5;
      break;
    case 4:
      if (field(reinterpret_cast<const char*>(&bbx_cfg_info) + 596, 68) != "-") WifiAPSetup = 3;
      break;
    case 5:
      if (wlan1_has_address()) {
        // The info file is written before the request is sent, so it is in place when the service
        // handles the message.
        WriteWebRtcInfo();
        BBX_MSG req;
        std::memset(&req, 0, sizeof req);
        std::memcpy(req.usrData.app.file_name, reinterpret_cast<const char*>(&bbx_cfg_info) + 596,
                    67);
        Send_Request_To_CaptureService(&req, 683);
        WifiAPSetup = 6;
      } else if (++l.dhcpPasses >= 300) {
        l.dhcpPasses = 0;
        WifiAPSetup = 7;
      }
      break;
    case 6: WifiAPSetup = 10; break;
    case 7:
      // The first timeout with a phone connect pending kills the clients and starts again from
      // state 0. A second one goes to state 8, which reports the failure. Without a pending
      // connect, a Wi-Fi restart is requested instead.
      if (!l.retried) {
        if (wifiLink.bleConnectPending()) {
          station_kill();
          sleep_ms(100);
          l.retried = true;
          WifiAPSetup = 0;
        } else {
          SetWifiRestartRequest(1);
          WifiAPSetup = 10;
        }
      } else {
        l.retried = false;
        if (wifiLink.bleConnectPending()) {
          WifiAPSetup = 8;
          station_kill();
        } else {
          SetWifiRestartRequest(1);
          WifiAPSetup = 10;
        }
      }
      break;
    case 8:
      wifiLink.setBleConnectFail(1);
      WifiAPSetup = 0;
      break;
    case 9:
      station_kill();
      WifiAPSetup = 10;
      break;
    case 10:
      // The flag is cleared here, at the thread's regular end, so it stays set while the thread
      // works.
      gWiFiStaThreadFlag = 0;
      SetStationHold(0);
      return 0;
    default: break;
  }
  return 1;
}

namespace {
void* station_thread(void*) {
  // The name is 15 characters, the longest Linux keeps for a thread.
  prctl(PR_SET_NAME, "WifiAPModeSetup");
  WifiAPSetup = 0;
  StationLocals l;
  while (Station_Step(l)) sleep_ms(100);
  return nullptr;
}
}  // namespace

int StartStationModeSetupThread() {
  // Set before the thread exists: a thread that finished at once would otherwise have its cleared
  // flag overwritten with 1.
  gWiFiStaThreadFlag = 1;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins this thread, so it is detached to release its resources when it ends.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int r = pthread_create(&tid, &attr, station_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    gWiFiStaThreadFlag = 0;
    return 0;
  }
  return 1;
}

int WriteWebRtcInfo() {
  WebRtcInfo info;
  // Clearing the structure pads the short texts with zeros. A text that fills its area is stored
  // without one, so a reader has to go by the field sizes.
  std::memset(&info, 0, sizeof info);
  const char* rec = reinterpret_cast<const char*>(&bbx_cfg_info);
  std::memcpy(info.region, rec + 672, strnlen(rec + 672, sizeof info.region));
  std::memcpy(info.text2, rec + 736, strnlen(rec + 736, sizeof info.text2));
  std::memcpy(info.text3, rec + 864, strnlen(rec + 864, sizeof info.text3));
  // The channel name always ends with a zero byte.
  std::memcpy(info.channel, rec + 596, strnlen(rec + 596, sizeof info.channel - 1));
  FILE* f = std::fopen("/tmp/webrtc_info.txt", "w");
  if (!f) return -1;
  std::fwrite(&info, sizeof info, 1, f);
  // Buffered data may reach the file only at close, so the result of fclose is what reports a
  // failed write.
  return std::fclose(f);
}

int ResetApPassword() {
  // Only the pass phrase changes; the rest of the record and the file's header stay as loaded.
  auto& pass = bbx_cfg_info_last.Environment_cfg.mApPassword;
  // The whole field is cleared first, since the default may be shorter than the old phrase and
  // would leave its tail behind.
  std::memset(pass, 0, sizeof pass);
  std::memcpy(pass, BBX_CFG_AP_PASSWORD_DEFAULT, std::strlen(BBX_CFG_AP_PASSWORD_DEFAULT));
  CommitSetting();
  sleep_ms(3000);
  return Wifi_Send_Msg_To_DeviceCtrl(85);
}

// With 0 it only cuts the power. Otherwise it powers the module and waits for its USB manufacturer
// text, returning 0 when found; on giving up it cuts the power again and returns -1.
int CheckWifiModulePower(int on) {
  if (on == 0) {
    sh(kGpioOff);
    return 0;
  }
  sh(kGpioOn);
  for (int tries = 0; tries < 50;) {
    char buf[17] = {};
    if (wifiLink.readFile("sys/bus/usb/devices/usb1/1-1/manufacturer", buf, sizeof buf) >= 0 &&
        std::strncmp(buf, "Realtek", 7) == 0)
      return 0;
    sleep_ms(200);
    // Without the wifion.txt marker the wait ends after 50 tries at 200 ms, about 10 seconds. With
    // the marker the tries are not counted and the wait has no limit.
    if (gWifiOnMarker == 0) ++tries;
  }
  sh(kGpioOff);
  return -1;
}
// The thread sees this on a later pass, clears its flag and ends. Clients already started keep
// running; state 9 is the one that kills them.
void StopStationModeSetup() { WifiAPSetup = 10; }
void ResetStationSetup() { WifiAPSetup = 0; }
void SetWifiAPSetup(uint8_t v) { WifiAPSetup = v; }
uint8_t GetWiFiStaThreadFlag() { return static_cast<uint8_t>(gWiFiStaThreadFlag.load()); }

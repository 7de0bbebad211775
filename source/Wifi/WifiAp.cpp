// Module power, interface queries, the access point set-up and the station thread.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Status/status.h"
#include "Wifi/WebDevCtrl.h"
#include "dashcam/log.h"

std::atomic<int> gWiFiStaThreadFlag;
std::atomic<uint8_t> WifiAPSetup;

namespace {
void sleep_ms(int ms) { wifiLink.sleepUs(static_cast<long>(ms) * 1000); }
void sh(const char* cmd) { wifiLink.shell(cmd); }
constexpr const char* kGpioOff = "echo 0 > /sys/class/gpio/gpio226/value";
constexpr const char* kGpioOn = "echo 1 > /sys/class/gpio/gpio226/value";

// A datagram socket for the interface ioctls; -1 when none (a descriptor of 0 counts as none).
struct IfSocket {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ~IfSocket() {
    if (fd >= 0) close(fd);
  }
};

bool if_request(const char* ifname, ifreq* req) {
  if (!ifname || std::strlen(ifname) >= IFNAMSIZ) return false;
  std::memset(req, 0, sizeof *req);
  std::strncpy(req->ifr_name, ifname, IFNAMSIZ - 1);
  return true;
}
}  // namespace

int PowerCycleWifiModule() {
  sh(kGpioOff);
  sleep_ms(100);
  sh(kGpioOn);
  for (int i = 0; i < 50; ++i) {
    if (IsWifiGoingOff() || IsModeSwitchPending()) {
      sh(kGpioOff);
      return WIFI_POWER_ABANDONED;
    }
    if (wifiLink.exists("/proc/net/rtl8821cu")) return WIFI_POWER_OK;
    sleep_ms(50);
  }
  sleep_ms(2000);
  const int usb = wifiLink.scanUsb();
  sh(kGpioOff);
  return usb <= 0 ? WIFI_POWER_NO_USB : WIFI_POWER_NO_DRIVER;
}

int GetInterfaceIp(const char* ifname, char* out) {
  IfSocket s;
  ifreq req;
  if (s.fd <= 0 || !if_request(ifname, &req)) return -1;
  req.ifr_addr.sa_family = AF_INET;
  if (ioctl(s.fd, SIOCGIFADDR, &req) != 0) return -1;
  sockaddr_in sin;
  std::memcpy(&sin, &req.ifr_addr, sizeof sin);
  return inet_ntop(AF_INET, &sin.sin_addr, out, INET_ADDRSTRLEN) ? 0 : -1;
}

int DelInterfaceIp(const char* ifname) {
  char ip[INET_ADDRSTRLEN] = {};
  if (GetInterfaceIp(ifname, ip) != 0) return -1;
  char cmd[64];
  // Both words come from the kernel (a dotted address, our own interface name).
  std::snprintf(cmd, sizeof cmd, "ip address del %s dev %s", ip, ifname);
  sh(cmd);
  return 0;
}

int IsInterfaceDown(const char* ifname) {
  IfSocket s;
  ifreq req;
  if (s.fd <= 0 || !if_request(ifname, &req)) return -1;
  if (ioctl(s.fd, SIOCGIFFLAGS, &req) != 0) return -1;
  return (req.ifr_flags & IFF_UP) ? 0 : -1;
}

int ReadLinkedApNum(char* out) {
  constexpr const char* kEntry = "/proc/net/rtl8821cu/wlan0/linked_ap_num";
  if (!wifiLink.exists(kEntry)) return 1;
  // Read straight from the driver entry; the copy through "/tmp" adds nothing.
  char line[8] = {};
  if (wifiLink.readFile(kEntry, line, sizeof line) < 0) return -1;
  line[std::strcspn(line, "\r\n")] = 0;
  std::memcpy(out, line, 3);
  out[3] = 0;
  return 0;
}

int wifi_start() { return 0; }

int StartStationModeSetupThread() { return 0; }
void StopStationModeSetup() { WifiAPSetup = 10; }
void ResetStationSetup() { WifiAPSetup = 0; }
void SetWifiAPSetup(uint8_t v) { WifiAPSetup = v; }
uint8_t GetWiFiStaThreadFlag() { return static_cast<uint8_t>(gWiFiStaThreadFlag.load()); }

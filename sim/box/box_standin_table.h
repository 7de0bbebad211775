// The programs the box replaces with stand-ins, where they live and how each answers when
// the test has not set an answer. Shared by the launcher and the stand-in program.
#pragma once

#include <string_view>

enum class BoxStandinKind {
  QUIET,     // exits 0 without output (scripts and daemons that only switch hardware)
  FIXED,     // prints `out` / `err` and exits with `status`, as the real one does here
  PASSTHRU,  // the real program runs after the call is recorded
};

struct BoxStandin {
  std::string_view name;
  bool board;  // a board script in /usr/bin only; else in /usr/bin and /usr/sbin
  BoxStandinKind kind;
  std::string_view out;
  std::string_view err;
  int status;
  // A file the program leaves behind, with its text (bt_init.sh: the controller's address,
  // which the BLE unit waits for).
  std::string_view leaves = {};
  std::string_view leavesText = {};
};

// ifconfig without arguments lists the Wi-Fi module as its busybox does; hwclock fails as
// it does on a machine without an RTC it may use.
inline constexpr BoxStandin kBoxStandins[] = {
    {"gpio_ctrl.sh", true, BoxStandinKind::QUIET, "", "", 0},
    {"wifi_module.sh", true, BoxStandinKind::QUIET, "", "", 0},
    {"bt_init.sh", true, BoxStandinKind::QUIET, "", "", 0, "/tmp/bt_mac", "00:E0:4C:B8:21:80\n"},
    {"md5checkfile.sh", true, BoxStandinKind::QUIET, "", "", 0},
    {"remove_binary.sh", true, BoxStandinKind::QUIET, "", "", 0},
    {"gps_onoff.sh", true, BoxStandinKind::QUIET, "", "", 0},
    {"copy_coretemp.sh", true, BoxStandinKind::QUIET, "", "", 0},
    {"hostapd", false, BoxStandinKind::QUIET, "", "", 0},
    {"wpa_supplicant", false, BoxStandinKind::QUIET, "", "", 0},
    {"udhcpc", false, BoxStandinKind::QUIET, "", "", 0},
    {"udhcpd", false, BoxStandinKind::QUIET, "", "", 0},
    {"iwlist", false, BoxStandinKind::QUIET, "", "", 0},
    {"ifconfig", false, BoxStandinKind::FIXED,
     "wlan0     Link encap:Ethernet  HWaddr 00:E0:4C:B8:21:7F  \n"
     "          BROADCAST MULTICAST  MTU:1500  Metric:1\n\n",
     "", 0},
    {"ip", false, BoxStandinKind::QUIET, "", "", 0},
    {"hciconfig", false, BoxStandinKind::QUIET, "", "", 0},
    {"hwclock", false, BoxStandinKind::FIXED, "",
     "hwclock: Cannot access the Hardware Clock via any known method.\n", 1},
    {"reboot", false, BoxStandinKind::QUIET, "", "", 0},
    {"poweroff", false, BoxStandinKind::QUIET, "", "", 0},
    {"halt", false, BoxStandinKind::QUIET, "", "", 0},
    {"mount", false, BoxStandinKind::PASSTHRU, "", "", 0},
    {"umount", false, BoxStandinKind::PASSTHRU, "", "", 0},
    {"killall", false, BoxStandinKind::PASSTHRU, "", "", 0},
};

// Paths inside the box.
inline constexpr std::string_view BOX_CALLS_LOG = "/run/box/calls.log";
inline constexpr std::string_view BOX_ANSWERS = "/run/box/answers/";
inline constexpr std::string_view BOX_HOST = "/run/box/host";  // + original program folder
inline constexpr const char* BOX_PROGRAM_DIRS[] = {"/usr/bin", "/usr/sbin", "/bin", "/sbin"};

// PMIC watchdog: period programming and the kicks.
//
// The hub kicks on every tick it handles, and nothing else kicks for it: a hub loop that
// stops handling messages for longer than the period lets the watchdog reset the device,
// which is what the watchdog is for. A start-up step that blocks for longer feeds it from
// its own progress. One mutex orders every write to the register file: the three writes of
// a period change are never split by a kick, and once kicks are switched off no kick can
// follow. Two kicks that meet (a start-up step's and the hub's) share one register write.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "DeviceCtrl/DevHelpers.h"
#include "dashcam/log.h"

namespace {

constexpr const char* WDT_REG = "/sys/class/axp/axp_reg";

std::mutex wdt_lock;
int wdt_period;       // seconds, last programmed
bool wdt_kick_on;     // kicks enabled
std::atomic<bool> wdt_kicking;  // a KickWatchdog call is between its start and its write

int shell_run(const char* cmd) { return std::system(cmd); }

// The code and a newline straight to the register file: what "echo CODE > REG" writes, without
// a shell, which on a busy device held the hub's tick for hundreds of milliseconds.
int reg_write(const char* code) {
  char line[16];
  const int n = std::snprintf(line, sizeof line, "%s\n", code);
  const int fd = open(WDT_REG, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const bool ok = n > 0 && write(fd, line, size_t(n)) == n;
  return close(fd) == 0 && ok ? 0 : -1;
}

int wdt_echo_locked(const char* code) {
  auto* const hook = watchdog_shell.load();
  if (hook == shell_run) return reg_write(code);
  char cmd[96];
  std::snprintf(cmd, sizeof cmd, "echo %s > %s", code, WDT_REG);
  return hook(cmd);
}

void kick_locked() {
  if (wdt_kick_on) wdt_echo_locked(watchdog_kick_code(wdt_period));
}

}  // namespace

std::atomic<int (*)(const char*)> watchdog_shell{shell_run};

const char* watchdog_period_code(int sec) {
  switch (sec) {
    case 2: return "1921";
    case 4: return "1922";
    case 8: return "1923";
    case 16: return "1924";
    case 32: return "1925";
    case 64: return "1926";
    case 128: return "1927";
    default: return "1920";
  }
}

const char* watchdog_kick_code(int sec) {
  switch (sec) {
    case 2: return "1929";
    case 4: return "192a";
    case 8: return "192b";
    case 16: return "192c";
    case 32: return "192d";
    case 64: return "192e";
    case 128: return "192f";
    default: return "1928";
  }
}

int watchdog_control(int sec) {
  BBX_DBG("[watchdog_control] reset time : %d sec\n", sec);
  std::lock_guard<std::mutex> hold(wdt_lock);
  wdt_echo_locked("180a");
  wdt_period = sec;
  wdt_echo_locked(watchdog_period_code(sec));
  return wdt_echo_locked("180b");
}

void KickWatchdog() {
  // A kick started elsewhere and not yet written kicks the PMIC now either way (or, when the
  // kicks were switched off meanwhile, no kick is wanted).
  if (wdt_kicking.exchange(true)) return;
  {
    std::lock_guard<std::mutex> hold(wdt_lock);
    kick_locked();
  }
  wdt_kicking = false;
}

void SetWatchdogKick(int on) {
  std::lock_guard<std::mutex> hold(wdt_lock);
  wdt_kick_on = on != 0;
}

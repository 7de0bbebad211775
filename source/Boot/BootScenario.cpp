// The boot scenario: no-card wait, card checks, format, and the boot popups.
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>

#include "Boot/boot.h"

std::atomic<int> mSdChk;
std::atomic<int32_t> upgradeSenarioEnable;
std::atomic<uint8_t> cDelayRefreshADC;
std::atomic<int> event_fd;
std::atomic<int> mCheckBootSwitchParking;
std::atomic<int> nParkingCountResetFlag;
struct statfs fs_info;
std::atomic<int> updateFlag;
std::atomic<int> updateStart;
int img_ver[3];

namespace {
uint32_t default_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}
void default_sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }
void default_exit(int status) { std::exit(status); }
void default_wait_forever(const char*) {
  for (;;) sleep(1);
}
}  // namespace

BootHooks boot_hooks{default_now_ms, default_sleep_ms, default_exit, default_wait_forever};

int StartBootScenario(void) { return 0; }
int Run_PopupBoot(int) { return 0; }
void BootRecorderHold(void) {}
void RequestMsgToPowerManager(int) {}
int Send_Msg_To_CaptureService(int, int, const void*) { return 0; }
void BootEndStep(void) {
  boot_hooks.exit_process(0);
  std::abort();  // the hook never returns
}
void BootForcedReboot(void) {
  boot_hooks.wait_forever("FORCE REBOOT!!!!");
  std::abort();
}
void BootRebootAtOnce(int) {}

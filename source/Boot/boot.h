// Boot unit: prepares the memory card before recording can start (no-card wait, checks,
// format), installs update files found on the card and writes a firmware image to the
// internal flash. StartBootScenario blocks main until the card is ready; it does not return
// when it reboots the device.
#pragma once

#include <sys/statfs.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// --- state shared with other threads ---------------------------------------------------------
// Round counter of the no-card wait and of the format request; 3 when the key hold ended the
// format request.
extern std::atomic<int> mSdChk;
// 1 while the boot unit holds the recording process; the power manager then sends nothing to
// the hub.
extern std::atomic<int32_t> upgradeSenarioEnable;
// Set to 1 when the format starts: the power manager holds back its voltage refresh.
extern std::atomic<uint8_t> cDelayRefreshADC;
// "/dev/input/event0" while the format request watches the keys, else -1 (or 0 before).
extern std::atomic<int> event_fd;
// Written by the power manager: 1 after a switch from driving to parking or low power.
extern std::atomic<int> mCheckBootSwitchParking;
// The no-card countdown has been shortened for parking.
extern std::atomic<int> nParkingCountResetFlag;
// The card volume's statfs record of the last magic check.
extern struct statfs fs_info;
// Update state: an update is being installed / the image writer runs / the image's version.
extern std::atomic<int> updateFlag;
extern std::atomic<int> updateStart;
extern int img_ver[3];

// --- the scenario ----------------------------------------------------------------------------
// Runs the boot scenario; returns when the card is mounted and prepared (the result carries no
// meaning for the caller).
int StartBootScenario(void);
// Boot popup of a type 100..119: requests its prompts and waits for its timer, a key hold or
// SDL's quit; returns the popup's result (type 114 returns 0 at once).
int Run_PopupBoot(int type);
// Holds the recording process during a boot step (upgradeSenarioEnable and command 682).
void BootRecorderHold(void);
// Queue 1006, mtype 107: msg_id = id. Failures are only logged.
void RequestMsgToPowerManager(int id);
// Queue qid, mtype 104: the command and a copy of the 248-byte capConfig (zero when null).
int Send_Msg_To_CaptureService(int qid, int cmd, const void* capConfig);
// The end step: lets the watchdog reset the device and ends the process.
[[noreturn]] void BootEndStep(void);
// Stops the watchdog kicks at the shortest period and waits for the reset.
[[noreturn]] void BootForcedReboot(void);
// Plays prompt (not queued), tells the power manager, stops the kicks at the shortest period.
void BootRebootAtOnce(int prompt);

// --- card updates ----------------------------------------------------------------------------
// The updates on a healthy card: 0 to go on with the start-up, 1 to take the end step. Does
// not return after a forced reboot.
int BootNormalBranch(void);
// The firmware image writer: starts writing the image at path in its own thread; 0 started.
int startUpdatePkg(const char* path);
// The writer's state (0 at the start, 5, 1, 3, 6 per partition, 7 done) and its progress in
// percent (only with the card's "ENABLE_ORG_UPDATE" marker).
extern std::atomic<int> update_state;
extern std::atomic<int> update_progress;

// --- seams for tests -------------------------------------------------------------------------
struct BootHooks {
  // Milliseconds of a monotonic clock.
  uint32_t (*now_ms)();
  // Waits of the scenario and of the popup timer.
  void (*sleep_ms)(int ms);
  // Ends the process (exit); tests throw instead. Must not return.
  void (*exit_process)(int status);
  // Waits for the reset for ever; tests throw instead. Must not return.
  void (*wait_forever)(const char* why);
  // A voice prompt (AudioCtrl_PlayVoice).
  int (*play_voice)(unsigned id, int queued);
  // 1 when the window system asked to quit (SDL_QUIT), when SDL runs.
  int (*quit_requested)();
  // The hub's PMIC watchdog: kicks on (1) or off (0), and the period in seconds
  // (SetWatchdogKick, watchdog_control). The hub binds them; unbound they do nothing.
  void (*watchdog_kick)(int on);
  int (*watchdog_period)(int sec);
};
extern BootHooks boot_hooks;

// The REC and Wi-Fi key states read from the input device during the format request; they
// survive between timer ticks and popups.
struct BootKeyState {
  int rec_down;
  int wifi_down;
  int hold_count;
};
extern BootKeyState boot_keys;
// Applies the Linux input events (16 bytes each; code u16 at byte 10, value i32 at byte 12)
// in buf to the key states; a trailing partial event is ignored. Returns the REC and Wi-Fi
// transitions applied.
int BootKeyEvents(const uint8_t* buf, size_t n, BootKeyState* st);

// The boot scenario: no-card wait, card checks, format, and the boot popups that time every
// waiting step.
#include <SDL/SDL.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "AudioCtrl/AudioCtrl.h"
#include "Boot/boot.h"
#include "DiskUtil/DiskUtil.h"
#include "Led/Led.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Msg/msg_send.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Startup/Startup.h"
#include "dashcam/log.h"
#include "device/platform_mount.h"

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

constexpr const char* kCardDevice = "/dev/mmcblk0p1";
constexpr const char* kCardFolder = "/mnt/extsd";
constexpr int kTypeTrfs = 4;
constexpr long kTrfsMagic = 0x2020bab0;
constexpr int kCaptureHold = 682;
constexpr long kPmMsgType = 107;

// Prompts of the boot popups.
constexpr unsigned kPromptNotice = 1659;
constexpr unsigned kPromptNoCard = 1646;
constexpr unsigned kPromptReset = 1644;
constexpr unsigned kPromptPowerOff = 1652;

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
void no_watchdog_kick(int) {}
int no_watchdog_period(int) { return 0; }

int default_quit_requested() {
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return 0;
  int quit = 0;
  SDL_Event e;
  while (SDL_PollEvent(&e) == 1)
    if (e.type == SDL_QUIT) quit = 1;
  return quit;
}

// The model name as the card tools read it: at least 12 bytes.
struct ModelName {
  char text[16] = {};
  ModelName() { std::strncpy(text, BBX_CFG_MODEL_NAME, sizeof text - 1); }
};

// --- the boot timer --------------------------------------------------------------------------
// One process-wide timer: a thread that calls its callback after each interval; the callback
// answers the next interval, 0 stops it. It stops as well once the popup it serves is done.
using BootTimerCb = int (*)(int interval, void* param);

struct BootTimer {
  std::thread thread;
  std::atomic<bool> cancel{false};
};

std::mutex g_timer_mu;
std::unique_ptr<BootTimer> g_timer;

// The popup record and its flags, shared by the popup thread and the timer thread.
struct PopupRecord {
  int32_t type;
  int32_t interval;  // ms
  int32_t count;     // timer ticks
};

std::atomic<int> g_popup_done;
std::atomic<bool> g_rebooting;  // a reboot at once was started: only the reset follows
std::mutex g_wake_mu;
std::condition_variable g_wake;

// Events the check-progress timer hands to the popup thread.
struct BootEvent {
  int code;
  int data1;
  int data2;
};
std::mutex g_event_mu;
std::deque<BootEvent> g_events;

void wake_popup() {
  std::lock_guard lock(g_wake_mu);
  g_wake.notify_all();
}

void set_done() {
  g_popup_done = 1;
  wake_popup();
}

void push_event(int code, int data1, int data2) {
  {
    std::lock_guard lock(g_event_mu);
    g_events.push_back({code, data1, data2});
  }
  wake_popup();
}

// Waits ms in short steps so that a removal ends the wait soon; false when cancelled.
bool timer_wait(BootTimer* t, int ms) {
  constexpr int kStepMs = 50;
  while (ms > 0) {
    if (t->cancel) return false;
    const int step = ms < kStepMs ? ms : kStepMs;
    boot_hooks.sleep_ms(step);
    ms -= step;
  }
  return !t->cancel;
}

void boot_timer_remove() {
  std::unique_ptr<BootTimer> t;
  {
    std::lock_guard lock(g_timer_mu);
    t.swap(g_timer);
  }
  if (!t) return;
  t->cancel = true;
  if (t->thread.get_id() == std::this_thread::get_id()) {
    t->thread.detach();
    (void)t.release();  // the thread still runs on its record; it ends after this callback
    return;
  }
  if (t->thread.joinable()) t->thread.join();
}

void boot_timer_add(int interval, BootTimerCb cb, void* param) {
  auto t = std::make_unique<BootTimer>();
  BootTimer* raw = t.get();
  std::lock_guard lock(g_timer_mu);
  g_timer = std::move(t);
  // An interval of 0 calls the callback at once; its answer 0 stops the timer.
  raw->thread = std::thread([raw, interval, cb, param] {
    for (int next = interval;;) {
      if (g_popup_done || !timer_wait(raw, next)) break;
      next = cb(next, param);
      if (next <= 0) break;
    }
  });
}

// --- the popup callbacks ---------------------------------------------------------------------
struct FsckContext {
  uint32_t start;
  int32_t last_percent;
  int32_t first_estimate;
  int32_t last_estimate;
  int32_t unchanged;
};

int FsckTimer(int interval, void* param) {
  auto* c = static_cast<FsckContext*>(param);
  int p = 0, t = 0;
  if (GetFsckStatus(&p, &t) != 0) {
    const uint32_t now = boot_hooks.now_ms();
    std::printf("Fsck_status not ready start / cur : %u / %u\n", c->start, now);
    if (now - c->start < 5000) return interval;
    push_event(202, 0, 0);
    return 0;
  }
  if (p > 100 || p < 0) p = 0;
  if (t < 0) t = 0;
  if (p >= 100 && t <= 0) {
    if (c->first_estimate > 9999) {
      push_event(201, p, t);
      boot_hooks.sleep_ms(5000);
    }
    push_event(202, 1, 0);
    return 0;
  }
  if (c->first_estimate == 0 && t != 0) c->first_estimate = t;
  if (c->first_estimate > 9999) push_event(201, p, t);
  if (p == c->last_percent && t == c->last_estimate) {
    ++c->unchanged;
  } else {
    c->last_percent = p;
    c->last_estimate = t;
    c->unchanged = 0;
  }
  if (c->unchanged == 20) {
    std::printf("FSCK WAIT TOO LONG, sleep and check(%d)\n", c->unchanged);
    boot_hooks.sleep_ms(t + t / 60 + 2000);
    return interval;
  }
  if (c->unchanged > 20) {
    push_event(202, 0, 0);
    return 0;
  }
  return interval;
}

// The REC and Wi-Fi keys held together for three ticks end the format request early.
int CheckResetButtonTap() {
  uint8_t buf[256];
  const int fd = event_fd;
  const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
  if (n >= 16) BootKeyEvents(buf, static_cast<size_t>(n), &boot_keys);
  if (boot_keys.rec_down && boot_keys.wifi_down)
    ++boot_keys.hold_count;
  else
    boot_keys.hold_count = 0;
  if (boot_keys.hold_count > 2) {
    std::printf("CheckResetButtonTap 3 Times !! \n");
    mSdChk = 3;
    set_done();
    return 0;
  }
  return 1;
}

int Timeout(int interval, void* param) {
  auto* r = static_cast<PopupRecord*>(param);
  std::printf("Timeout interval %d count %d type %d\n", interval, r->count, r->type);
  if (r->count == 0) {
    set_done();
    return r->type == 108 || r->type == 111 ? 0 : interval;
  }
  if (mCheckBootSwitchParking == 1 && nParkingCountResetFlag == 0) {
    // Parked without a card: the countdown restarts short, and the device reboots at its end.
    nParkingCountResetFlag = 1;
    r->count = 9;
  } else {
    --r->count;
    if (r->type == 107) {
      if (CheckResetButtonTap() == 0) return 0;
    } else if (IsPartitionExist("mmcblk0p1")) {
      BootRebootAtOnce(kPromptPowerOff);
      return 0;
    }
  }
  if (mCheckBootSwitchParking == 1 && nParkingCountResetFlag == 1 && r->count == 0 && r->type != 107) {
    std::printf("sd card not exist, input parking mode, timeout 10sec, reboot system \n");
    nParkingCountResetFlag = 0;
    BootRebootAtOnce(kPromptPowerOff);
    return 0;
  }
  return interval;
}

void* PopupBootProc(void* arg) {
  auto* r = static_cast<PopupRecord*>(arg);
  std::printf("PopupBootProc type %d interval %d\n", r->type, r->interval);
  boot_timer_remove();
  {
    std::lock_guard lock(g_event_mu);
    g_events.clear();
  }
  // Cleared before the timer starts: a first tick may already end the popup.
  g_popup_done = 0;
  FsckContext fsck{};
  if (r->type == 117) {
    fsck.start = boot_hooks.now_ms();
    std::printf("FSCK Check Start %u\n", fsck.start);
    boot_timer_add(500, FsckTimer, &fsck);
  } else {
    boot_timer_add(r->interval, Timeout, r);
  }
  intptr_t result = 0;
  while (!g_popup_done && !g_rebooting) {
    if (boot_hooks.quit_requested()) {
      std::printf("SDL_QUIT\n");
      g_popup_done = 1;
    }
    std::deque<BootEvent> events;
    {
      std::lock_guard lock(g_event_mu);
      events.swap(g_events);
    }
    for (const BootEvent& e : events) {
      if (r->type != 117 || e.code == 200) continue;
      if (e.code == 201) {
        std::printf("FSCK progress %d %% time %d\n", e.data1, e.data2);
      } else if (e.code == 202) {
        result = e.data1;
        g_popup_done = 1;
      }
    }
    std::unique_lock lock(g_wake_mu);
    g_wake.wait_for(lock, std::chrono::milliseconds(30));
  }
  if (r->type == 107) result = 28;
  boot_timer_remove();
  return reinterpret_cast<void*>(result);
}

// Fills the record of a popup type and requests its prompts.
void popup_setup(int type, PopupRecord* r) {
  static int format_round = 0;
  r->type = type;
  r->interval = 100;
  r->count = 0;
  auto play = boot_hooks.play_voice;
  switch (type) {
    case 100: r->interval = 0; break;
    case 101: r->interval = 100; break;
    case 102: r->interval = 3000; break;
    case 103: r->interval = 1000; break;
    case 104: r->interval = 10000; break;
    case 105:
      r->interval = 2000;
      play(kPromptNotice, 0);
      break;
    case 106:
      r->interval = 1000;
      r->count = 5;
      play(kPromptNotice, 0);
      play(kPromptNoCard, 1);
      break;
    case 107:
      r->interval = 1000;
      r->count = 10;
      play(kPromptNotice, 0);
      ++format_round;
      play(1647, 1);
      if (format_round == 1) {
        play(1650, 1);
      } else if (format_round == 2) {
        play(1649, 1);
      } else {
        play(1648, 1);
        format_round = 0;
      }
      break;
    case 108:
      r->interval = 2000;
      play(1607, 1);
      break;
    case 109:
      r->interval = 1000;
      play(1608, 1);
      play(kPromptReset, 1);
      play(kPromptPowerOff, 1);
      break;
    case 110:
    case 116:
      r->interval = 2000;
      play(kPromptNotice, 0);
      play(kPromptPowerOff, 1);
      break;
    case 111:
      r->interval = 10000;
      play(kPromptNotice, 0);
      break;
    case 112:
      r->interval = 5000;
      play(1606, 1);
      play(kPromptPowerOff, 1);
      break;
    case 113: r->interval = 2000; break;
    case 115: r->interval = 25000; break;
    case 117: r->interval = 500; break;
    case 118:
      r->interval = 1000;
      r->count = 10;
      play(kPromptNotice, 0);
      play(kPromptNoCard, 1);
      break;
    case 119: r->interval = 6000; break;
    default: break;
  }
}

int g_status;  // the check status the end step reports

// The by-label link is udev's, not the card's: it may be missing for a moment while udev
// refreshes it after a write of the partition, or not be made yet this early in the boot.
// Before a missing link condemns the card, look again for a short while, then ask the volume
// for its label itself: 1 when either shows the model's label.
constexpr int kLabelWaitMs = 2000;
constexpr int kLabelStepMs = 500;

int label_recheck(const char* model) {
  for (int waited = 0; waited < kLabelWaitMs; waited += kLabelStepMs) {
    boot_hooks.sleep_ms(kLabelStepMs);
    if (CheckVolumeLabel(model) == 1) return 1;
  }
  return CheckVolumeLabelOnDevice(kCardDevice, model) == 1 ? 1 : 0;
}

// The folder check asks the volume just mounted: an interrupted call, or a volume still
// starting or slow to answer on a loaded device, says nothing of the card. Only the answer that
// a folder is missing condemns it at once; a volume that gives no answer is asked again for a
// while, and one that never answers is taken for one that does not mount.
constexpr int kFolderWaitMs = 30000;
constexpr int kFolderStepMs = 500;

int folders_recheck() {
  int r = CheckRecordDirs();
  for (int waited = 0; r == -1 && waited < kFolderWaitMs; waited += kFolderStepMs) {
    boot_hooks.sleep_ms(kFolderStepMs);
    r = CheckRecordDirs();
  }
  return r;
}

[[noreturn]] void wait_for_reset(const char* why) {
  boot_hooks.wait_forever(why);
  std::abort();  // the hook never returns
}

// A card the format could not prepare (refused or failed) was reported once: a restart would
// only format it again at every boot. The device stays up without it, the recorder held and
// nothing mounted, until the card is taken out; then it restarts and waits for a card as at
// any start.
[[noreturn]] void wait_card_change() {
  BBX_ERR("card not formatted: left unused until it is changed\n");
  sdcardExit = 0;
  sdcard2Exit = 0;
  while (IsPartitionExist("mmcblk0")) boot_hooks.sleep_ms(1000);
  std::printf("card removed\n");
  BootEndStep();
}

// A card whose whole device is there with a size but that has no partition 1 (no partition
// table, a file system over the whole card) is a card to format, not a missing one: the
// no-card wait would restart the device for as long as it stays in, and never say why.
bool card_without_volume() {
  return sdcardExit == 0 && access("/dev/mmcblk0", F_OK) == 0 && PartitionSectors("mmcblk0") > 0;
}

// Format branch: announce the format (shortened by a key hold), format, end.
[[noreturn]] void format_branch() {
  mSdChk = 0;
  cDelayRefreshADC = 1;
  event_fd = open("/dev/input/event0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (event_fd < 0) BBX_PRINTF("input event file open error\n");
  while (mSdChk <= 2) {
    if (mSdChk == 0) BootRecorderHold();
    Run_PopupBoot(107);
    ++mSdChk;
  }
  if (event_fd > 0) close(event_fd);
  event_fd = -1;
  change_led_status(3, 0);
  Run_PopupBoot(108);

  auto& env = bbx_cfg_info_last.Environment_cfg;
  env.mBootOption154 = 0;
  env.mBootOption290 = 0;
  env.mOption294 = 0;
  std::memset(env.mBootText278, 0, sizeof env.mBootText278);
  CommitSetting();

  const ModelName model;
  if (FormatSD(model.text, bbx_cfg_info.mMemAssign) == 1) {
    bbx_cfg_info_last.mFormatFlag = 0;
    CommitSetting();
    Run_PopupBoot(109);
    BootEndStep();
  }
  Run_PopupBoot(110);
  wait_card_change();
}

}  // namespace

BootHooks boot_hooks{default_now_ms,       default_sleep_ms,    default_exit,
                     default_wait_forever, AudioCtrl_PlayVoice, default_quit_requested,
                     no_watchdog_kick,     no_watchdog_period};

int Send_Msg_To_CaptureService(int qid, int cmd, const void* capConfig) {
  uint8_t zero[MSG_CAP_CONFIG_SIZE] = {};
  const void* cfg = capConfig ? capConfig : zero;
  const int ret = Send_Config_To_CaptureService(qid, cmd, static_cast<const CapConfig*>(cfg));
  if (ret < 0) BBX_ERR("%s Send msg - failed\n", __func__);
  return ret;
}

void RequestMsgToPowerManager(int id) {
  const int qid = msgget(MSG_KEY_POWER_MANAGER, IPC_CREAT | 0666);
  if (qid < 0) {
    BBX_ERR("msgget failed\n");
    return;
  }
  PM_MSG msg{};
  msg.mtype = kPmMsgType;
  msg.usrData.msg_id = id;
  if (msgsnd(qid, &msg, sizeof msg.usrData, IPC_NOWAIT) < 0) BBX_ERR("Send msg - failed\n");
}

void BootRecorderHold(void) {
  upgradeSenarioEnable = 1;
  const uint8_t config[MSG_CAP_CONFIG_SIZE] = {};
  const int qid = msgget(MSG_KEY_CAPTURE, IPC_CREAT | 0666);
  if (qid < 0) {
    upgradeSenarioEnable = 0;
    BBX_ERR("send upgrade message to CaptureService failed\n");
  }
  Send_Msg_To_CaptureService(qid, kCaptureHold, config);
}

void BootRebootAtOnce(int prompt) {
  boot_hooks.play_voice(static_cast<unsigned>(prompt), 0);
  RequestMsgToPowerManager(1);
  boot_hooks.watchdog_kick(0);
  boot_hooks.watchdog_period(1);
  g_rebooting = true;
  wake_popup();
}

void BootEndStep(void) {
  std::printf("RUN_BOOT(%d)\n", g_status);
  boot_timer_remove();
  // After a critical check status the device reboots through the watchdog as after any other
  // end: nothing else would kick it again, and a device left waiting never records.
  if (g_status == -1) RequestMsgToPowerManager(0);
  RequestMsgToPowerManager(1);
  boot_hooks.sleep_ms(1000);
  boot_hooks.watchdog_kick(0);
  boot_hooks.watchdog_period(1);
  boot_hooks.exit_process(0);
  std::abort();  // the hook never returns
}

void BootForcedReboot(void) {
  BBX_ERR("FORCE REBOOT!!!!\n");
  boot_hooks.watchdog_kick(0);
  boot_hooks.watchdog_period(1);
  wait_for_reset("FORCE REBOOT!!!!");
}

int Run_PopupBoot(int type) {
  if (type == 114) return 0;
  g_rebooting = false;
  static PopupRecord record;
  popup_setup(type, &record);
  prctl(PR_SET_NAME, "BootMain", 0, 0, 0);
  pthread_t tid;
  const int rc = pthread_create(&tid, nullptr, PopupBootProc, &record);
  if (rc != 0) {
    BBX_ERR("Error PopupBootProc Thread creation - failed (%d)\n", rc);
    boot_hooks.exit_process(1);
    std::abort();
  }
  void* ret = nullptr;
  pthread_join(tid, &ret);
  if (g_rebooting) wait_for_reset("reboot at once");
  return static_cast<int>(reinterpret_cast<intptr_t>(ret));
}

int StartBootScenario(void) {
  g_status = 0;
  g_rebooting = false;
  if (card_without_volume()) {
    std::printf("Card without partition 1. Set Format\n");
    format_branch();
  }
  // No card: announce it twice, then once more and reboot. A card put in meanwhile reboots
  // from the popup's timer.
  while (mSdChk <= 2 && sdcardExit == 0) {
    if (mSdChk == 0) BootRecorderHold();
    if (mSdChk > 1) {
      Run_PopupBoot(118);
      boot_hooks.play_voice(kPromptReset, 1);
      boot_hooks.play_voice(kPromptPowerOff, 1);
      BootEndStep();
    }
    Run_PopupBoot(106);
    ++mSdChk;
  }

  int format = 0;
  g_status = getFsckIsRun();
  bool mount_check = true;
  if (g_status == 1) {
    if (Run_PopupBoot(117) <= 0) {
      BBX_ERR("FSCK FAILD Set Format\n");
      forceStopFsck();
      format = 1;
      mount_check = false;
    }
  } else if (g_status == -1) {
    std::printf("##########################################\n");
    std::printf("SD Critical STATUS\n");
    std::printf("##########################################\n");
    BBX_ERR("forceStopFsck\n");
    forceStopFsck();
    if (CheckMount(kCardDevice, kCardFolder, kTypeTrfs) != 0) UmountDisk(kCardFolder);
    format = 1;
    mount_check = false;
  } else if (sdcard2Exit == 0) {
    format = 1;
    mount_check = false;
  }

  if (mount_check) {
    const int mounted = CheckMount(kCardDevice, kCardFolder, kTypeTrfs);
    if (mounted == -1) {
      std::printf("Device not mounted. go MountDisk\n");
      if (MountDisk(kCardDevice, kCardFolder, 0, kTypeTrfs) < 0) {
        std::printf("Mount failed. Set Format\n");
        format = 1;
      }
    } else if (mounted == 0) {
      std::printf("Invalid Device mount type. go Remount\n");
      UmountDisk(kCardFolder);
      if (MountDisk(kCardDevice, kCardFolder, 0, kTypeTrfs) < 0) {
        std::printf("Remount Failed\n");
        format = 1;
      } else {
        std::memset(&fs_info, 0, sizeof fs_info);
        if (platform_statfs(kCardFolder, &fs_info) != 0) {
          format = 1;
        } else if (static_cast<long>(fs_info.f_type) != kTrfsMagic) {
          std::printf("Invalid mount type spuer magic : %ld trfs super magic : %ld, Set Format\n",
                      static_cast<long>(fs_info.f_type), kTrfsMagic);
          format = 1;
        }
      }
    }
  }

  if (CheckVolumeLabel(BBX_CFG_MODEL_NAME) != 1 && format == 0 && label_recheck(BBX_CFG_MODEL_NAME) != 1) {
    std::printf("Label Check failed. Set Format\n");
    format = 1;
  }
  if ((format == 0 ? folders_recheck() : CheckRecordDirs()) != 1 && format == 0) {
    std::printf("Check folders failed. Set Format\n");
    format = 1;
  }
  if (bbx_cfg_info.mFormatFlag == 1) format = 1;
  const bool shares_ok = CheckSegmentShare(bbx_cfg_info.mMemAssign) != 0;

  if (shares_ok && format == 0) {
    if (BootNormalBranch() == 1) BootEndStep();
    return 0;
  }
  if (format == 0) std::printf("Check folders Partition failed. Set Format\n");
  format_branch();
}

// DeviceCtrl_Thread: start-up of the hub, its loop and the messages that belong to no theme
// (boot done, tick, alive, test port, reboot once).
#include "DeviceCtrl/DeviceCtrl.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DeviceCtrl/CapConfig.h"
#include "DeviceCtrl/DevHelpers.h"
#include "DeviceCtrl/HubTick.h"
#include "DeviceCtrl/hub_cloud_link.h"
#include "DeviceCtrl/hub_dispatch.h"
#include "DeviceCtrl/hub_display.h"
#include "DeviceCtrl/hub_power.h"
#include "DeviceCtrl/hub_record.h"
#include "DeviceCtrl/hub_state.h"
#include "Led/Led.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_send.h"
#include "Setting/BbxConfig.h"
#include "Startup/Startup.h"
#include "Status/status.h"
#include "Tmsg/TmsgCtrl.h"
#include "cloud/DriveLog/vexa_drive.h"
#include "dashcam/log.h"

HubState hub;

namespace {

std::atomic<int> pendingPowerOff;
// 1 once the thread's start (camera probe, capConfig, command 600, watchdog) is done.
std::atomic<int> hubStartDone;

constexpr useconds_t HUB_DOZE_SLEEP_US = 100 * 1000;
constexpr useconds_t HUB_IDLE_SLEEP_US = 1000;
constexpr useconds_t HUB_PASS_SLEEP_US = 500;

bool extsd_mounted() {
  FILE* f = std::fopen("/proc/mounts", "r");
  if (!f) return false;
  char dev[256], dir[256];
  bool found = false;
  while (!found && std::fscanf(f, "%255s %255s %*[^\n]", dev, dir) == 2)
    found = std::strcmp(dir, "/mnt/extsd") == 0;
  std::fclose(f);
  return found;
}

// Counter files of the parking mode on the card; a missing file reads as 0.
int read_card_counter(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char buf[6] = {};
  size_t n = std::fread(buf, 1, 5, f);
  std::fclose(f);
  buf[n] = '\0';
  return std::atoi(buf);
}

void hub_boot_done() {
  int count1, count2;
  if (bbx_cfg_info_last.mParkingMode == 3) {
    count1 = read_card_counter("/mnt/extsd/system/dozeevent.txt");
    count2 = 0;
  } else {
    count1 = read_card_counter("/mnt/extsd/system/pimpactgevent.txt");
    count2 = read_card_counter("/mnt/extsd/system/pmotionevent.txt");
  }
  if (count1 == 0 && count2 == 0) {
    if (bbx_cfg_info.mLcdOffAtBoot == 1) {
      gBackLightCurrStatus = 0;
    } else if (bbx_cfg_info.mLcdOffAtBoot == 0) {
      gBackLightCurrStatus = 1;
      hub_apply_led_bright_mode();
    }
    int param1 = 0;
    if ((devicestatus.mCameraBits & 2) == 0) {
      param1 = 6;
      hub.recordRun = 1;
    } else {
      StartGpsInsertThread();
      vexa_drive_table_insert(DRIVE_TABLE_DRIVE_TYPE_NORMAL);
    }
    Send_Msg_To_GUICtrl(hub.q.gui, 25, param1, 0);
    pre_wnd_id = 25;
  } else {
    gBackLightCurrStatus = 0;
    gBackLightCurrStatus = 1;
    hub_apply_led_bright_mode();
    Send_Wnd_To_GUICtrl(hub.q.gui, bbx_cfg_info_last.mParkingMode == 3 ? 59 : 24, count1, count2);
  }
}

void hub_reboot_once() {
  if (hub.resetRequested) return;
  hub.resetRequested = 1;
  hub_power_chain(MSG_ID_REBOOT_SYSTEM_PHASE_3);
}

void hub_identify_cameras() {
  for (auto& p : devicestatus.mCamPresent) p = 0;
  devicestatus.mCamCount = 0;
  const int set = CamProbe();
  devicestatus.mCameraBits = static_cast<uint8_t>(set);
  devicestatus.mCamPresent[0] = set & 1;
  devicestatus.mCamPresent[1] = (set >> 1) & 1;
  devicestatus.mCamCount = static_cast<uint8_t>((set & 1) + ((set >> 1) & 1));
}

}  // namespace

void hub_apply_led_bright_mode() {
  switch (bbx_cfg_info_last.mBrightMode) {
    case 0: SetLedBrightByTime(); break;
    case 1: SetLedBright(200); break;
    case 3: SetLedBright(100); break;
    default: g_brightness_value = 1; break;
  }
}

void hub_start() {
  if (!extsd_mounted()) MountExtsd();
  hub.testFileAbsent = access("/mnt/extsd/test.txt", F_OK) != 0;
  nACPStatus = access("/mnt/extsd/ACP_test.txt", F_OK) != 0;
  std::printf("[ACP_TEST] :: DeviceCtrl [%d]\n", nACPStatus.load());

  if (bbx_cfg_info.mVersionMajor != 1 || bbx_cfg_info.mVersionMinor != 0 ||
      bbx_cfg_info.mVersionPatch != 9) {
    bbx_cfg_info.mVersionMajor = 1;
    bbx_cfg_info.mVersionMinor = 0;
    bbx_cfg_info.mVersionPatch = 9;
  }
  std::printf("dashctl Version %d.%d.%d\n", static_cast<int>(bbx_cfg_info.mVersionMajor),
              static_cast<int>(bbx_cfg_info.mVersionMinor),
              static_cast<int>(bbx_cfg_info.mVersionPatch));
  gettimeofday(&hub.lastKeyTime, nullptr);

  hub.q.device = msg_queue_open(MSG_KEY_DEVICE_CTRL, "DeviceCtrl");
  hub.q.gui = msg_queue_open(MSG_KEY_GUI_CTRL, "DeviceCtrl");
  hub.q.capture = msg_queue_open(MSG_KEY_CAPTURE, "DeviceCtrl");
  hub.q.power = msg_queue_open(MSG_KEY_POWER_MANAGER, "DeviceCtrl");

  hub_identify_cameras();
  MakeCapConfig(&capConfig);
  if (hubStartLink.beforeRecording != nullptr) hubStartLink.beforeRecording();
  Send_Config_To_CaptureService(hub.q.capture, 600, &capConfig);

  watchdog_control(16);
  SetWatchdogKick(1);

  InformCamStatus(devicestatus.mCameraBits);
  if (sdcardExit == 1) InformTimeLapseMode(1);
}

HubCloudLink hubCloudLink{};
HubStartLink hubStartLink{};

void hub_dispatch(const BBX_MSG_DATA& msg) {
  // A cloud reply may be waiting for this recording start or stop of a relayed app request.
  const int id = msg.msg_id;
  if ((id == MSG_ID_RECORD_START_DONE || id == MSG_ID_RECORD_STOP_DONE ||
       id == MSG_ID_PARKING_RECORD_START_DONE || id == MSG_ID_PARKING_RECORD_STOP_DONE) &&
      msg.app.source == 1 && hubCloudLink.sendPendingReply != nullptr)
    hubCloudLink.sendPendingReply();
  const HubHandler handler = hub_handler_of(id);
  if (handler == HubHandler::None) return;  // no handler: dropped
  if (hub_power_chain_drops(msg)) return;
  bool handled = true;
  switch (handler) {
    case HubHandler::Core:
      switch (id) {
        case MSG_ID_BOOT_DONE: hub_boot_done(); break;
        case MSG_ID_TICK: hub_tick(); break;
        case MSG_ID_ALIVE: hub.aliveCount = 0; break;
        case MSG_ID_TMSG_START: StartTmsgCtrl(); break;
        case MSG_ID_REBOOT_ONCE: hub_reboot_once(); break;
        default: handled = false; break;
      }
      break;
    case HubHandler::Record: handled = hub_record_dispatch(msg); break;
    case HubHandler::Power: handled = hub_power_dispatch(msg); break;
    case HubHandler::Event: handled = hub_event_dispatch(msg); break;
    case HubHandler::Display: handled = hub_display_dispatch(msg); break;
    case HubHandler::Web:
    case HubHandler::Cloud: handled = hub_web_dispatch(msg); break;
    case HubHandler::None: break;
  }
  if (!handled)
    BBX_ERR("DeviceCtrl: message %d routed to the %s handler, which has no case for it\n", id,
            hub_handler_name(handler));
}

bool hub_pass(bool wait) {
  // A window change of this thread that waits for the recording to stop (messages 62, 76).
  Send_Wnd_Deferred_Poll();
  // A fresh buffer every pass: a short body must not inherit the previous message's ID,
  // parameters or request blocks, and one too short for its ID is not acted on at all.
  BBX_MSG msg;
  std::memset(&msg, 0, sizeof msg);
  // Waiting in msgrcv keeps an idle hub off the CPU. Only this thread defers window changes,
  // so with none pending nothing but a message can give the pass work. The wait leaves the
  // message queued: one that arrives while the device dozes stays there until the wake.
  const int w = wait && !Send_Wnd_Deferred_Pending()
                    ? msg_queue_wait(hub.q.device, MSG_TYPE_DEVICE_CTRL)
                    : 0;
  if (w < 0 || (w == 0 && wait && bbx_doze_mode == 1)) return false;
  // 1: the wait took an empty message.
  const ssize_t n =
      w == 1 ? 0 : msg_queue_receive(hub.q.device, &msg, sizeof msg.usrData, MSG_TYPE_DEVICE_CTRL);
  if (n < 0) return false;
  if (static_cast<size_t>(n) < sizeof msg.usrData.msg_id) {
    BBX_ERR("DeviceCtrl short message ignored (%d bytes)\n", static_cast<int>(n));
    return true;
  }
  // Before the message: it may be the next request of a window that could not be started.
  hub_display_take_reports();
  hub_dispatch(msg.usrData);
  return true;
}

void* DeviceCtrl_Thread(void*) {
  // The thread names itself: naming the starter would rename main and every thread main starts
  // later.
  prctl(PR_SET_NAME, "DeviceCtrl");
  msg_wnd_defer_here();
  hub_start();
  hubStartDone = 1;
  hubStartDone.notify_all();
  for (;;) {
    if (bbx_doze_mode == 1) {
      usleep(HUB_DOZE_SLEEP_US);
      continue;
    }
    usleep(hub_pass(true) ? HUB_PASS_SLEEP_US : HUB_IDLE_SLEEP_US);
  }
  return nullptr;
}

int StartDeviceCtrl() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const bool started = pthread_create(&tid, &attr, DeviceCtrl_Thread, nullptr) == 0;
  if (!started) BBX_ERR("Error DeviceCtrl Thread creation - failed\n");
  pthread_attr_destroy(&attr);
  // Returns once the thread runs its loop: main's recorded-file check, which comes next,
  // reads the capConfig the hub's start fills.
  if (started) hubStartDone.wait(0);
  return 0;
}

void SetPendingPowerOff(int value) { pendingPowerOff = value; }

int GetPendingPowerOff() { return pendingPowerOff; }

int SetSDCardFormatFlag(int value) {
  mSDCardForamtFlag = 1;
  return value;
}

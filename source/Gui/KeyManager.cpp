// KeyManagerThread: REC and Wi-Fi keys, short and long presses and the two-key format.
#include "Gui/KeyManager.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "Gui/Dialog.h"
#include "Gui/LiveView.h"
#include "Gui/gui_link.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Msg/msg_send.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Status/status.h"
#include "dashcam/log.h"

// Polls the input device and turns key records into actions. A pass first applies the records
// read, which set or clear the held flags here, and then runs the hold rules, which measure a hold
// by counting passes. A release performs the short-press action unless a long hold has already
// been dealt with. Results leave as hub messages, calls through guiLink and committed settings. A
// card format and a pass-phrase reset set the lock, which stops further passes until it is
// cleared.
KeyState keyState;

namespace {

constexpr const char* kInputDevice = "/dev/input/event0";
constexpr useconds_t kPassUs = 50 * 1000;
constexpr useconds_t kDozeUs = 100 * 1000;
constexpr useconds_t kRecStopPollUs = 10 * 1000;
// The limits are in passes of about 50 ms and are compared with ">", so 60 acts on pass 61 (about
// 3 s) and 30 on pass 31 (about 1.5 s). The counters are uint8_t, so a limit of 255 could never be
// exceeded.
constexpr int kComboPasses = 60;
constexpr int kRecLongPasses = 30;
constexpr int kWifiLongPasses = 60;

std::atomic<int> keyQid{-1};
std::atomic<int> keyLock;
std::atomic<int> keyRun;
pthread_t keyThread;

bool parked() { return devicestatus.mParking == 1; }

void send_hub(int id, int p1 = 0) { Send_Msg_To_DeviceCtrl(keyQid, id, p1, 0, 0); }

void commit_wifi_at_boot(uint8_t on) {
  bbx_cfg_info_last.mWifiOnAtBoot = on;
  CommitSetting();
}

void call(void (*fn)()) {
  if (fn) fn();
}

// --- Releases ---------------------------------------------------------------------------------
void rec_released() {
  BBX_PRINTF("EVENT_KEY_REC_CODE RELEASED!\n");
  KeyState& k = keyState;
  // After a two-key hold the release just cleans up. longHandled itself stays set until
  // key_hold_rules finds both keys up, so the second release is swallowed as well.
  if (k.longHandled) {
    k.recHeld = false;
    k.comboCount = 0;
    k.recCount = 0;
    return;
  }
  // Bluetooth key generation takes the press over whether or not the unit is parked or recording.
  if (guiLink.bleKeyGenEnabled && guiLink.bleKeyGenEnabled() == 1) {
    call(guiLink.bleSendAuthKey);
  } else if (!parked() && devicestatus.mRecording == DEVICE_REC_RECORDING) {
    RequestEmrRecord();
  }
  k.recHeld = false;
  k.recCount = 0;
}

// With `app` false an open dialog is closed by event 1002; with it true prompt 1636 is added. Both
// ways store Wi-Fi as off for the next boot.
void wifi_off_for_key(bool app) {
  if (!app) CloseDlgWithEvent(12, 4, 1002);
  gui_prompt(1822);
  if (app) gui_prompt(1636);
  call(guiLink.wifiRequestOff);
  // Without Wi-Fi the app cannot send its keep-alive: a running monitor would end a session
  // that is already gone.
  call(guiLink.stopAppKeepAlive);
  commit_wifi_at_boot(0);
}

void wifi_short_press() {
  // Read once, so that the branches below judge the same status even if it changes during the wait
  // for the web request.
  const int wifi = devicestatus.mWiFiStatus;
  BBX_PRINTF("KeyManager WiFi Cehck : GetEmrStatus() = %d, devicestatus.mWifiConnect = %d, "
             "devicestatus.mWiFiStatus = %d ----- 1 \n",
             GetEmrStatus(), int(devicestatus.mWifiConnect), wifi);
  // A running event recording blocks the key while driving but not while parked.
  if (!parked() && GetEmrStatus() != 0) return;
  if (devicestatus.mWifiConnect == 0) {
    gui_prompt(1659);
    gui_prompt(1640);
  } else if (wifi != 0) {
    BBX_PRINTF("KeyManager WiFi Cehck ----- 4 / %d\n", wifi);
    call(guiLink.waitWebRequestDone);
    if ((wifi >= 1 && wifi <= 4) || wifi == 13 || wifi == 14)
      wifi_off_for_key(false);
    else if (wifi == 12)
      wifi_off_for_key(true);
    else
      BBX_PRINTF("Wifi Thread is exiting !!! \n");
  } else {
    // Without the hook this is 0 and Wi-Fi stays off; the stored boot setting is then left alone
    // too.
    const int ready = guiLink.wifiCheckThreadFlag ? guiLink.wifiCheckThreadFlag() : 0;
    BBX_PRINTF("KeyManager WiFi Cehck : GetWifiCheckThreadFlag() = %d ----- 3 \n", ready);
    if (ready == 1) {
      (parked() ? devicestatus.mAppRecStopParking : devicestatus.mAppRecStopDriving) = 1;
      gui_prompt(1821);
      call(guiLink.wifiRequestOn);
      commit_wifi_at_boot(1);
    }
  }
}

void wifi_released() {
  BBX_PRINTF("EVENT_KEY_WIFI_CODE RELEASED %d !\n", GetEmrStatus());
  KeyState& k = keyState;
  if (k.longHandled) {
    k.wifiHeld = false;
    k.comboCount = 0;
    k.wifiCount = 0;
    return;
  }
  wifi_short_press();
  k.wifiHeld = false;
  k.wifiCount = 0;
}

// Value 1 is a press and 0 a release; others, such as the kernel's autorepeat 2, are just logged.
// A release counts if its key is still marked held. That is how a long press suppresses its
// release: the microphone toggle clears recHeld, so the later REC release ends in the log branch.
void key_event(int index, const KEY_INPUT_EVENT& e) {
  BBX_PRINTF("[%d] [%lds %ldms] button code : %d, value = %d\n", index, long(e.sec),
             long(e.usec / 1000), int(e.code), int(e.value));
  KeyState& k = keyState;
  if (e.value == 1) {
    if (e.code == EVENT_KEY_REC_CODE) {
      BBX_PRINTF("EVENT_KEY_REC_CODE PRESSED!\n");
      k.recHeld = true;
    } else if (e.code == EVENT_KEY_WIFI_CODE) {
      BBX_PRINTF("EVENT_KEY_WIFI_CODE PRESSED\n");
      k.wifiHeld = true;
    } else {
      BBX_PRINTF("EVENT_KEY_CODE ERROR : %d\n", int(e.code));
    }
  } else if (e.value == 0) {
    if (e.code == EVENT_KEY_REC_CODE && k.recHeld)
      rec_released();
    else if (e.code == EVENT_KEY_WIFI_CODE && k.wifiHeld)
      wifi_released();
    else
      BBX_PRINTF("EVENT_KEY_CODE or PRESSED ERROR : %d\n", int(e.code));
  } else {
    BBX_PRINTF("Unknown Value : %d\n", int(e.value));
  }
}

// --- Two-key format ----------------------------------------------------------------------------
// True once the recorder confirmed the stop within the wait.
bool wait_record_stopped() {
  // 501 polls of 10 ms give about 5 s. Without the hook the full wait passes and the result is
  // false.
  for (int i = 0; i < KEY_REC_STOP_WAIT_POLLS; ++i) {
    if (guiLink.recStopDone && guiLink.recStopDone() == 1) {
      BBX_PRINTF("RECORD STOP DONE! --> START FORMAT!(%d)\n", i);
      return true;
    }
    usleep(kRecStopPollUs);
  }
  BBX_PRINTF("record stop wait timeover!!!\n");
  return false;
}

void format_card() {
  SetKeyManagerLock(1);
  gui_prompt(1607);
  // Must come before the stop request: a confirmation left from an earlier stop would otherwise be
  // taken for this one.
  call(guiLink.recStopDoneClear);
  if (parked()) {
    BBX_PRINTF("FORMAT --> PARKING RECORD STOP REQUEST\n");
    send_hub(MSG_ID_PARKING_REC_STOP);
  } else {
    BBX_PRINTF("FORMAT --> DRIVING RECORD STOP REQUEST\n");
    send_hub(MSG_ID_REC_STOP);
  }
  // Formatting under a recorder that still writes would corrupt the new volumes: without the
  // stop confirmed, the format is left to the boot scenario (the flag below asks it to).
  bool ok = false;
  if (wait_record_stopped()) {
    CommitSetting();
    ok = guiLink.formatSD &&
         guiLink.formatSD(BBX_CFG_MODEL_NAME, bbx_cfg_info_last.mMemAssign) == 1;
  }
  if (ok) {
    BBX_PRINTF("ID_MEMORY_FORMAT_NORMAL : FormatSD Success\n");
    bbx_cfg_info_last.mFormatFlag = 0;
    CommitSetting();
    gui_prompt(1608);
    gui_prompt(1644);
  } else {
    BBX_PRINTF("ID_MEMORY_FORMAT_NORMAL : FormatSD Fail\n");
    // The flag has to be committed before the reboot request below, or the next boot would not
    // know that a format is due.
    bbx_cfg_info_last.mFormatFlag = 1;
    CommitSetting();
    gui_prompt(1659);
  }
  send_hub(MSG_ID_REBOOT_SYSTEM_PHASE_3);
  keyState.comboCount = 0;
  keyState.recCount = 0;
  keyState.wifiCount = 0;
}

void ap_password_reset() {
  BBX_PRINTF("EVENT_KEY_WIFI_CODE LONG PRESSED~~~\n");
  SetKeyManagerLock(1);
  gui_prompt(1637);
  gui_prompt(1644);
  // A reference to the array keeps sizeof at 16; a pointer would give the pointer's size.
  char (&pw)[16] = bbx_cfg_info_last.Environment_cfg.mApPassword;
  // Clearing the whole field removes the tail of a longer old phrase and supplies the terminator,
  // which the copy below leaves out.
  std::memset(pw, 0, sizeof pw);
  std::memcpy(pw, BBX_CFG_AP_PASSWORD_DEFAULT, sizeof BBX_CFG_AP_PASSWORD_DEFAULT - 1);
  CommitSetting();
  ShowDlg(0, 3);
  // With the key no longer marked held, its release can't reach wifi_short_press and switch Wi-Fi.
  keyState.wifiHeld = false;
  keyState.longHandled = false;
  keyState.wifiCount = 0;
}

}  // namespace

void key_events(const uint8_t* buf, size_t len) {
  for (size_t i = 0; i + sizeof(KEY_INPUT_EVENT) <= len; i += sizeof(KEY_INPUT_EVENT))
    key_event(int(i / sizeof(KEY_INPUT_EVENT)), key_event_load(buf + i));
}

// Both keys are tested first, so neither single-key count advances during a combination.
// longHandled then keeps the key that is let go last from starting a long press of its own.
void key_hold_rules() {
  KeyState& k = keyState;
  if (k.recHeld && k.wifiHeld) {
    BBX_PRINTF("EVENT_KEY_REC_CODE && EVENT_KEY_WIFI_CODE LONG PRESSED~~~\n");
    if (parked()) return;
    // Set on the first pass with both keys down, not when the format starts, so a combination
    // given up early triggers no short press either. The parked test above returns before this,
    // and releases then act as short ones.
    k.longHandled = true;
    if (++k.comboCount > kComboPasses) format_card();
  } else if (k.recHeld && !k.longHandled) {
    if (++k.recCount > kRecLongPasses) {
      BBX_PRINTF("EVENT_KEY_REC_CODE LONG PRESSED~~~\n");
      // Sends the new state: 1 if the setting is anything but 1, otherwise 0. Clearing recHeld
      // below makes it fire once per press.
      Key_Send_Msg_To_DeviceCtrl(keyQid, bbx_cfg_info_last.Environment_cfg.m_MicMute != 1 ? 1 : 0);
      k.recHeld = false;
      k.recCount = 0;
    }
  } else if (k.wifiHeld && !k.longHandled && !parked()) {
    if (++k.wifiCount > kWifiLongPasses) ap_password_reset();
  } else if (!k.recHeld && !k.wifiHeld) {
    if (k.longHandled) {
      k.longHandled = false;
      k.comboCount = 0;
    }
  }
}

void key_manager_queue_set(int qid) { keyQid = qid; }

void SetKeyManagerLock(int lock) { keyLock = lock; }
int GetKeyManagerLock() { return keyLock; }

int Key_Send_Msg_To_DeviceCtrl(int qid, int value) {
  return Send_Msg_To_DeviceCtrl(qid, MSG_ID_MIC, value, 0, 0);
}

void* KeyManagerThread(void*) {
  keyQid = msg_queue_open(MSG_KEY_DEVICE_CTRL, "SetupVexaCam");
  BBX_PRINTF("=================== KeyManager Thread START ===============\n");
  // Non-blocking, so that a pass without key records still reaches the hold rules and a held key
  // goes on being counted.
  const int fd = open(kInputDevice, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) BBX_ERR("input event file open error\n");
  while (keyRun) {
    if (gui_dozing()) {
      BBX_PRINTF("bbx_doze_mode == DOZE_STATE!!! --> thread suspend\n");
      usleep(kDozeUs);
      continue;
    }
    if (keyLock) {
      usleep(kPassUs);
      continue;
    }
    // Room for 16 records of 16 bytes.
    uint8_t buf[256];
    const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
    if (n > 0) key_events(buf, size_t(n));
    // Runs after the records, so that a release read in this pass ends the hold before it is
    // counted again.
    key_hold_rules();
    usleep(kPassUs);
  }
  if (fd >= 0) close(fd);
  BBX_PRINTF("=================== KeyManager Thread END ===============\n");
  return nullptr;
}

void StartKeyManagerThread() {
  if (keyRun) return;
  // Set before the thread is created, because its loop tests the flag at once.
  keyRun = 1;
  int ret = pthread_create(&keyThread, nullptr, KeyManagerThread, nullptr);
  if (ret != 0) {
    BBX_ERR("KeyManagerThread Thread exit! ret[%d]\n", ret);
    std::exit(1);
  }
}

void StopKeyManagerThread() {
  BBX_PRINTF("StopKeyManagerThread\n");
  if (!keyRun) return;
  keyRun = 0;
  pthread_join(keyThread, nullptr);
}

// Start-up steps of dashctl.
#include "Startup/Startup.h"

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "DiskUtil/DiskUtil.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_send.h"
#include "Setting/SettingFile.h"
#include "dashcam/log.h"

std::atomic<int> sdcardExit;
std::atomic<int> sdcard2Exit;
// Stays -1 until startup_send_boot_done opens the queue.
std::atomic<int> s_msgQueueKey{-1};

namespace {

constexpr char MODEL_NAME[] = "ZR50NET";

// Any stat failure counts as absent, and what kind of file it is does not matter.
bool path_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// No flash device: the card copy is all there is.
void reconcile_without_flash() {
  BBX_ERR("========================CRITICAL ERROR========================\n");
  BBX_ERR("%s is not exist\n", SETTING_FLASH_PATH);
  // A result of 0 or less covers a missing and a damaged card copy alike; both lead to defaults.
  if (LoadSetting(SETTING_CARD_PATH, &bbx_cfg_info) <= 0) {
    SetDefaultSetting(&bbx_cfg_info);
    SaveSetting(SETTING_FLASH_PATH, &bbx_cfg_info);
    SaveSetting(SETTING_CARD_PATH, &bbx_cfg_info);
  }
  ReloadSetting(SETTING_CARD_PATH);
}

void reconcile_with_flash() {
  BBX_PRINTF(">success access Sys Config File \n");
  // Static records keep their contents between calls, so both are cleared each time.
  static BBX_CONFIG_INFO flash_rec, card_rec;
  std::memset(&flash_rec, 0, sizeof flash_rec);
  std::memset(&card_rec, 0, sizeof card_rec);
  const int flash_len = LoadSetting(SETTING_FLASH_PATH, &flash_rec);
  if (flash_len > 0) {
    BBX_PRINTF("NAND CFG to SD\n");
    // A valid flash copy overwrites the card without the card being read, so differing card
    // settings are lost.
    SaveSetting(SETTING_CARD_PATH, &flash_rec);
  } else if (LoadSetting(SETTING_CARD_PATH, &card_rec) > 0) {
    BBX_PRINTF("INVALID NAND CFG\n");
    BBX_PRINTF("SD CFG to NAND\n");
    SaveSetting(SETTING_FLASH_PATH, &card_rec);
  } else {
    BBX_PRINTF("INVALID NAND CFG\n");
    BBX_PRINTF("INVALID NAND/SD CFG, RESET CFG\n");
    // Clears whatever the failed load may have left before the defaults go in.
    std::memset(&flash_rec, 0, sizeof flash_rec);
    SetDefaultSetting(&flash_rec);
    SaveSetting(SETTING_FLASH_PATH, &flash_rec);
    SaveSetting(SETTING_CARD_PATH, &flash_rec);
  }
  // In each of the three cases the good record has been saved to flash by now, so one reload
  // serves them all.
  ReloadSetting(SETTING_FLASH_PATH);
  if (strncmp(bbx_cfg_info.mModelName, MODEL_NAME, sizeof bbx_cfg_info.mModelName) != 0) {
    // The name may fill its field without a terminator; the extra zero byte ends the string for
    // %s.
    char found[sizeof bbx_cfg_info.mModelName + 1] = {};
    std::memcpy(found, bbx_cfg_info.mModelName, sizeof bbx_cfg_info.mModelName);
    BBX_PRINTF("Invalid Device Name %s(O), %s(X)\n", MODEL_NAME, found);
    ResetSetting();
    CommitSetting();
  }
}

void* system_tick_timer(void*) {
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    // The deadline moves on from the previous one, not from the current time, so sending time does
    // not add up: a start at 100.3 gives 101.3, 102.3 and so on. After a long delay the overdue
    // ticks follow at once.
    next.tv_sec += 1;
    // A signal can end the sleep early; the deadline is absolute, so the same call is simply
    // repeated.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
    Send_Msg_To_DeviceCtrl(s_msgQueueKey, MSG_ID_TICK, 0, 0, 0);
  }
  return nullptr;
}

}  // namespace

void startup_settings_reconcile() {
  if (!path_exists(SETTING_FLASH_PATH))
    reconcile_without_flash();
  else
    reconcile_with_flash();
}

void startup_load_gmt() {
  if (!path_exists(SETTING_GMT_PATH)) return;
  BBX_PRINTF("gmt setting go\n");
  // A reference into the working record: LoadGmtFile writes straight into it, so the copy below is
  // needed to undo a failed read.
  auto& env = bbx_cfg_info_last.Environment_cfg;
  const BBX_ENVIRONMENT_CFG saved = env;
  const int rc = LoadGmtFile(SETTING_GMT_PATH, &env);
  if (rc > 0) {
    BBX_PRINTF("Load gmt success %d %d -> %d %d\n", static_cast<int>(saved.mGmtHour),
               static_cast<int>(saved.mGmtMinute), static_cast<int>(env.mGmtHour),
               static_cast<int>(env.mGmtMinute));
    CommitSetting();
  } else {
    BBX_PRINTF("Load gmt failed\n");
    env = saved;
  }
}

int startup_partition_present(const char* name) { return IsPartitionExist(name); }

void startup_check_card() {
  sdcardExit = startup_partition_present("mmcblk0p1");
  if (!sdcardExit) BBX_PRINTF("BBX : SD Card Not Exist \n");
  sdcard2Exit = startup_partition_present("mmcblk0p2");
  if (!sdcard2Exit) BBX_PRINTF("BBX : SD Card2 Not Exist \n");
}

void startup_send_boot_done() {
  // Must come before StartSystemTick, whose thread sends on this key.
  s_msgQueueKey = msg_queue_open(MSG_KEY_DEVICE_CTRL, "Main");
  Send_Msg_To_DeviceCtrl(s_msgQueueKey, MSG_ID_BOOT_DONE, 0, 0, 0);
}

void StartSystemTick() {
  pthread_t tid;
  if (pthread_create(&tid, nullptr, system_tick_timer, nullptr) != 0) {
    BBX_ERR("Error SystemTick Thread creation - failed\n");
    return;
  }
  // The thread never ends and is never joined. Each call starts another one, so a second call
  // would double the ticks.
  pthread_detach(tid);
}

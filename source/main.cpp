// dashctl: brings the device from power-on to the running state, then leaves the work to the
// manager threads.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "AudioCtrl/AudioCtrl.h"
#include "Ble/BleDevCtrl.h"
#include "Boot/boot.h"
#include "DeviceCtrl/CapConfig.h"
#include "DeviceCtrl/DevHelpers.h"
#include "DeviceCtrl/DeviceCtrl.h"
#include "DiskUtil/DiskUtil.h"
#include "EventManager/EventManager.h"
#include "KvsDevCtrl/KvsDevCtrl.h"
#include "Gps/gps.h"
#include "Gps/gps_link.h"
#include "Gui/Dialog.h"
#include "Gui/GuiCtrl.h"
#include "Gui/KeyManager.h"
#include "Gui/gui_link.h"
#include "Power/BatteryLine.h"
#include "Wifi/WifiRequest.h"
#include "Gui/LiveView.h"
#include "Wifi/WebRequest.h"
#include "DeviceCtrl/HubTick.h"
#include "DeviceCtrl/hub_display.h"
#include "DeviceCtrl/hub_links.h"
#include "DeviceCtrl/hub_record.h"
#include "Led/Led.h"
#include "Power/PowerManager.h"
#include "SafeDrive/SafeDrive.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Startup/Startup.h"
#include "Status/status.h"
#include "Wifi/WebDevCtrl.h"
#include "cloud/Cloud/cloud_identity.h"
#include "cloud/Cloud/cloud_link.h"
#include "cloud/Cloud/cloud_threads.h"
#include "cloud/DriveLog/vexa_trip.h"
#include "cloud/DriveLog/vexasqlite3.h"
#include "dashcam/log.h"
#include "media/filecheck/filecheck.h"
#include "media/media_sys.h"

namespace {

constexpr int kTruckSupply = 1800;  // volts x 100: a 24-V supply

// The supply class from the battery voltage the power manager measured since its start.
void car_type_from_supply() {
  auto& cfg = bbx_cfg_info_last;
  if (gGPADC < kTruckSupply) {
    if (cfg.mSupplyClass == 2) {
      cfg.mCarType = 0;
      BBX_PRINTF("[BBX] Re Set CarType -> Default !!! \n");
    }
    cfg.mSupplyClass = 1;
    CommitSetting();
    BBX_PRINTF("[BBX] Get CarType [%d] !!! \n", int(cfg.mCarType));
  } else if (cfg.mSupplyClass != 2 || cfg.mCarType != 2) {
    cfg.mSupplyClass = 2;
    cfg.mCarType = 2;
    CommitSetting();
    BBX_PRINTF("[BBX] Set CarType -> Truck !!! \n");
  }
}

// The window threads and the key manager reach the other managers through their link table.
void gui_link_fill() {
  GuiLink& l = guiLink;
  l.dozeMode = [] { return static_cast<int>(bbx_doze_mode.load()); };
  l.playVoice = [](unsigned id) { return AudioCtrl_PlayVoice(id, 1); };
  l.recStopDone = GetRecStopDone;
  l.recStopDoneClear = [] { recStopDone = 0; };
  l.formatRequested = [] { SetSDCardFormatFlag(1); };
  l.wifiRequestOn = [] { WebDevCtrl_RequestOn(); };
  l.wifiRequestOff = [] { WebDevCtrl_RequestOff(nullptr); };
  l.bleKeyGenEnabled = [] { return gBTKeyGenEnable.load(); };
  l.bleSendAuthKey = [] { BleSendAuthKey(gBLEAuthKey); };
  l.pmParkingFlag = get_pm_parking_flag;
  l.rearCamReboot = GetRearCamReboot;
  l.setRearCamReboot = SetRearCamReboot;
  l.gpsStatus = [] { return static_cast<int>(gGpsData.status); };
  l.gpsSpeed = [] { return static_cast<int>(gGpsData.speed); };
  l.supplyVoltage = [] { return gGPADC.load(); };
  l.auxCharge = [] { return static_cast<int>(GetAuxGuiInfo().charge); };
  l.auxPower = [] { return static_cast<int>(GetAuxGuiInfo().power); };
  l.backlightOn = [] { return static_cast<int>(gBackLightCurrStatus.load()); };
  l.backlightTempOff = [] { return static_cast<int>(gLCDTempOff_flag.load()); };
  l.formatSD = FormatSD;
  l.dirLockCheck = check_dir_lock;
  l.windowStartFailed = DeviceCtrl_WindowStartFailed;
  // The speed-camera unit answers 0 when the card holds an update to install.
  l.speedCamUpdateFound = [] { return checkSpeedCamUpdateFile() == 0 ? 1 : 0; };
  l.safeDriveNotify = setSafeDriveNotify;
  l.safeDriveStop = [] { StopSafeDriveThread(); };
  l.safeDriveStart = [] { StartSafeDriveThread(); };
  l.safeDriveDlgParam = getSafeDriveDlgParam;
  l.wifiRequestApOff = [] { WebDevCtrl_RequestApOff(nullptr); };
  l.wifiCheckThreadFlag = GetWifiCheckThreadFlag;
  l.waitWebRequestDone = [] { WaitWebRequestDone(); };
  l.stopAppKeepAlive = StopAppKeepAliveMonitoring;
}

// Wi-Fi at the end of start-up: once the module probe has settled, switch it on. The probe
// may never settle (no module): the wait ends after kWifiProbeWaitPolls polls.
constexpr int kWifiProbeWaitPolls = 300;  // 30 s of 100 ms
void wifi_at_boot() {
  if (bbx_cfg_info.mWifiOnAtBoot != 1 || devicestatus.mWiFiStatus != 0) return;
  for (int i = 0; i < kWifiProbeWaitPolls && GetWifiCheckThreadFlag() != 1; ++i) usleep(100 * 1000);
  if (GetWifiCheckThreadFlag() != 1) {
    BBX_ERR("Wi-Fi module probe not ready: Wi-Fi stays off\n");
    return;
  }
  WebDevCtrl_RequestOn();
}

}  // namespace

int main() {
  // The console is read line by line (a serial console on the device, a log file in tests).
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The media platform before anything that draws or plays.
  media_sys_conf sys_conf{};
  sys_conf.align_width = 32;
  if (media_sys_set_conf(&sys_conf) != 0 || media_sys_init() != 0) BBX_ERR("media platform init failed\n");
  InitSDL();
  // The settings are complete before the first thread starts.
  startup_settings_reconcile();
  startup_load_gmt();
  std::system("/usr/bin/gpio_ctrl.sh 196 1");
  startup_check_card();
  // Where the cloud service is: the board's init may name another than the built-in one.
  cloudEndpointFromEnvironment(&cloudEndpoint);
  CloudBindDriveLog();
  // The managers' calls up into the hub (watchdog, card mount, ...) before any of them runs.
  hub_links_bind();

  // The managers, each returning once its thread runs.
  StartAudioCtrl();
  StartPowerManagerThread();
  vexa_led_init();
  StartStatusLedManagerThread(nullptr);
  // The card is checked, mounted and prepared (or formatted, or updated and the device
  // rebooted) before anything records.
  StartBootScenario();
  KvsDevCtrlInit();  // before the hub can take a cloud message
  // The hub's key and window messages switch the speed-camera alerts.
  hubDisplayLink.safeDriveNotify = setSafeDriveNotify;
  hubDisplayLink.safeDriveShortDisable = setSafeDriveShortDisable;
  // The recorder's confirmation that it stopped for the Wi-Fi tear-down (message 78).
  hubDisplayLink.recWifiStopDone = SetRecWifiStopDone;
  // The recordings a power cut left are repaired before the hub starts the recorder, so that
  // they open and play before the first recording's folder might need their room.
  static const filecheck_cap_getters cap_getters{GetCapVideoHeight, GetCapNormalFps,
                                                 GetCapParkingFps, GetCapNormalGop,
                                                 GetCapParkingGop};
  filecheck_cap_getters_set(&cap_getters);
  hubStartLink.beforeRecording = [] { RepairCutRecordings(); };
  StartDeviceCtrl();
  gui_link_fill();
  StartGUICtrl();
  if (sdcardExit == 1) {
    vexa_Delete_DBfile();
    vexa_db_create();
  }
  // The GPS unit reads the hub's flags through its link table (it is tested without the hub).
  gpsLink.coreOverTemp = GetCoreOverTempFlag;
  gpsLink.cardPresent = [] { return sdcardExit.load(); };
  gpsLink.dozeMode = [] { return static_cast<int>(bbx_doze_mode.load()); };
  gpsLink.osdSet = SetOsdGpsInfo;
  gpsLink.driveDataSet = SetGpsData;
  StartGpsManager();
  StartEventManager();
  StartKeyManagerThread();
  StartSafeDriveThread();
  // The Wi-Fi machine reaches the cloud unit's ping monitor and identity through its link.
  wifiLink.pingStop = StopPingMonitoringThread;
  wifiLink.pingReset = ResetNetworkMonitorState;
  wifiLink.pingState = GetNetworkMonitorState;
  wifiLink.pingRunning = IsPingMonitoringRunning;
  wifiLink.setCloudId = SetCloudDeviceID;
  // ... and the BLE provisioning it starts and stops.
  wifiLink.startBle = StartBle;
  wifiLink.requestBleStop = [] { RequestBleStop(1); };
  wifiLink.bleThreadRunning = GetBleThreadRunning;
  wifiLink.bleConnectPending = GetBleConnectPending;
  wifiLink.setBleConnectFail = [](int v) { SetBleConnectFail(static_cast<uint8_t>(v)); };
  // Web-app requests that act on the card, the folder locks, the speed-camera database and the
  // live view.
  webLink.formatSd = [](int mem_assign) { return FormatSD(BBX_CFG_MODEL_NAME, mem_assign); };
  webLink.setDirLock = set_dir_lock;
  webLink.updateSpeedCamDb = UpdateSpeedCamDB;
  webLink.liveCameraMode = GetLiveCameraMode;
  StartWebDevCtrlThread();

  // Every recording on the card is checked before the first dialog; this blocks.
  // The hub armed the watchdog, and its ticks start only after the check: the check keeps
  // the watchdog fed from its own progress.
  filecheck_progress_set(KickWatchdog);
  StartFileCheck();
  StartInitDlg();

  BBX_DBG("m_Select_Adas = [%d]\n", bbx_cfg_info_last.m_Select_Adas);
  BBX_DBG("m_LDWS_sel = [%d]\n", bbx_cfg_info_last.m_LDWS_sel);
  car_type_from_supply();

  // Message 1 is the first message the hub sees from main and precedes the first tick.
  startup_send_boot_done();
  StartSystemTick();
  if (bbx_cfg_info.Environment_cfg.mBootOption154 == 1 &&
      bbx_cfg_info.Environment_cfg.mBootOption290 == 1)
    std::printf("\n\n\n\n !!!!!!!!! Boot Start Five Fail Timer !!!!!!! \n\n\n");
  // The folders the user keeps from being overwritten are locked on the card.
  const int keep = bbx_cfg_info.Environment_cfg.mOverWriteVideo;
  std::printf("\n\n\n\n !!!!!!!!! bbx_cfg_info.Environment_cfg.mOverWriteVideo = [%d] !!!!!!! \n\n\n\n", keep);
  ApplyOverwriteLocks(keep);
  // A device registered with the cloud keeps the station network name it got then; "-" is none.
  const char* station = bbx_cfg_info_last.mStationSsid;
  SetCloudRegisterState(station[0] == '-' && station[1] == '\0' ? 0 : 1);

  wifi_at_boot();

  for (;;) sleep(10);
}

// The live view: the main window while the device records. Its thread keeps the status a
// screen would show, reacts to the user events of GUICtrl_Thread and to key and touch input,
// opens dialogs and sends its requests to DeviceCtrl_Thread. Its services are used by other
// threads at any time: the status record lives as long as the process.
#pragma once

#include <SDL.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// What a screen would show; Refresh_Preview compares it with the copy of the last pass.
struct LiveStatus {
  uint8_t mCameraMode;      // 0 one camera, 1 two, 2 three
  uint8_t mEventState;      // copy of devicestatus' event byte
  uint8_t mEmrState;        // 1 while a manual event recording runs
  uint8_t mEmrWatch;
  uint8_t mAdasIcon;
  uint8_t mGpsStatus;
  uint8_t mVolume;          // m_Volume
  uint8_t mMicMute;         // m_MicMute
  uint8_t mRecordMode;      // mRecordMode, 1 or 2
  uint8_t mLcdInfoStatus;   // mOption63
  uint8_t mMainMenu;        // main-menu timer active
  uint8_t mInfoView;        // information view shown
  uint8_t mInfoHideTimer;
  uint8_t mSleepPopup;
  uint8_t mChangeWnd;       // 0..4
  int8_t mButton;           // -1 none
  uint8_t mFvmaRequest;
  uint8_t mLdwsRequest;
  uint8_t mBlink;
  uint8_t mRunning;
  int32_t mGpsSpeed;
  int32_t mVoltage;         // volts x 100 / 10
  int32_t mAuxCharge;
  int32_t mAuxPower;
  uint8_t reserved36[36];
};
static_assert(sizeof(LiveStatus) == 72);

struct LiveManager {
  // Written by other threads through the services.
  std::atomic<uint8_t> cameraMode;
  std::atomic<uint8_t> emrState;
  std::atomic<uint8_t> emrWatch;
  std::atomic<uint8_t> eventState;
  std::atomic<uint8_t> adasIcon;
  // The live-view thread's own.
  LiveStatus mCrnStatus;
  LiveStatus mLastStatus;
  int blinkCount;
  int hideCount;
  int ldwsCount;
  int fvmaCount;
  int lastUserEvent;
  int rearCamAnnounced;
  int rearCamWhileApp;
  int lastMin;
  int voltageDiffer;
  int64_t lastPassMs;     // gui_now_ms of the last pass of the timers
  int64_t lastRefreshMs;  // and of the last status refresh
  std::atomic<unsigned> passes;  // passes of the loop, for those that wait for one
  unsigned changes;  // passes whose status differed from the last one
};
extern LiveManager liveManager;

extern std::atomic<int> preview_popup_type;  // 1 while a popup or dialog is shown
extern std::atomic<int> ldws_popup_flag;
extern std::atomic<int> fvma_popup_flag;

// The speed-camera and driver-assist alert of user event 1028, unpacked from its two words.
struct SafeDriveDlgData {
  uint32_t speedUnit, distanceUnit, type, distance;  // first word
  uint32_t limit, speed;                             // second word
};
SafeDriveDlgData live_safe_drive_data(uint32_t word1, uint32_t word2);

// Window code 25: starts Preview_MsgQueue_Thread with the start flag.
int Create_PreviewWindow(int start_flag);
void* Preview_MsgQueue_Thread(void* arg);
void Refresh_Preview();
// One SDL event of the live view's loop (key, touch, quit, user event): false when the window
// closes.
bool Preview_HandleEvent(const SDL_Event& ev);

// Marks a manual event recording running unless one runs, then sends message 70 with the
// state before the call (0 new, 1 already running). msgsnd's result.
int RequestEmrRecord();
int GetEmrStatus();
int GetLiveCameraMode();
void SetLiveCameraMode(int mode);
void SetAdasIconState(int flag);
// The thread ends at its next pass.
void RequestPreviewExit();
int IsPopupShown();
void ShowRecordDoneToast();
void ShowToastPopupOnly(int type);
// The speed-camera database install from the card, once per boot: 1 when it installed one.
int IsSafeUpdate();
// Forgets that the install ran (tests; a boot starts with it clear).
void live_safe_update_reset();

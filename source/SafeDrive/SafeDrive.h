// Speed-camera alerts: the thread "SafeDrive" that stages and opens the speed-camera databases,
// looks the vehicle up once a second and plays the far and near warnings; the card's update
// check; the switches the hub and the live view use; the alert popup's parameter packing.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "Gps/gps_raw.h"
#include "SpeedCam/spdcam.h"
#include "SpeedCam/spdcam_lookup.h"

constexpr char SAFEDRIVE_REPLAY_PATH[] = "/mnt/extsd/gps-log.nmea";
constexpr char SAFEDRIVE_CARD_K_BIN[] = "/mnt/extsd/speedcam_k.bin";
constexpr char SAFEDRIVE_CARD_BIN[] = "/mnt/extsd/speedcam.bin";
constexpr char SAFEDRIVE_CARD_ARCHIVE[] = "/mnt/extsd/speedcam.tar.gz";
constexpr char SAFEDRIVE_CARD_GMT[] = "/mnt/extsd/gmt.txt";
constexpr int SAFEDRIVE_REPLAY_LINE_MAX = 79;

// Prompts of the warnings.
constexpr int SAFEDRIVE_PROMPT_END = 1773;
constexpr int SAFEDRIVE_FEET_BASE = 1673;
constexpr int SAFEDRIVE_YARD_BASE = 1721;
constexpr int SAFEDRIVE_METRE_BASE = 1697;
constexpr int SAFEDRIVE_KMH_BASE = 1758;  // 10 km/h; +1 per 10 up to 130
constexpr int SAFEDRIVE_MPH_BASE = 1745;

// Settings bytes the thread writes into the working record.
constexpr size_t SAFEDRIVE_CFG_COUNTRIES = 314;  // five 4-byte country codes
constexpr size_t SAFEDRIVE_CFG_VERSIONS = 334;   // five int versions

// The thread record. A single static record: the hub and the live view may call the
// switches while a stop joins the thread, so it is never released.
struct SafeDriveThread {
  pthread_t handle;
  int result;
  int reserved0;
  std::atomic<int> s_enableNoti;    // 1: voice alerts allowed
  std::atomic<int> s_shortDisable;  // set by a key in the live view; nothing reads it
  uint8_t reserved1[8];
};

extern SafeDriveThread safeDriveThreadRecord;
extern std::atomic<int> safeDriveRunning;  // 1 from start until a stop or the thread's end
extern std::atomic<int> safeDriveQueue;    // queue 1000, for the popup messages
extern char gCountryCode[20];              // country of each opened zone, "--" when none

// The unit's seam to its neighbours; main binds the hub's flags, tests their stand-ins.
struct SafeDriveLink {
  // The GPS thread's current sample.
  void (*gpsSample)(GpsSample* sample);
  // Asks for a voice prompt, queued.
  int (*playVoice)(int id);
  // 1 while the device is parking.
  int (*parking)();
  // The thread's pauses (1 s, 300 ms); a test may shorten them.
  void (*sleepMs)(int ms);
  // Commits the working settings record.
  int (*commitSetting)();
};
extern SafeDriveLink safeDriveLink;
SafeDriveLink safeDriveLinkDefaults();

// 1 started, -1 already running or the thread could not be created.
int StartSafeDriveThread();
// Ends the thread and waits for it; the join result (0 when none ran).
int StopSafeDriveThread();
void* safeDrive_thread(void* arg);
// Voice alerts on (non-zero) or off; off also ends a short disable.
void setSafeDriveNotify(int on);
void setSafeDriveShortDisable();
// 0 when the card holds an update to install, -1 otherwise (see the update rules).
int checkSpeedCamUpdateFile();
// Installs an update from the card (the web and cloud handlers' service): the card's database
// replaces the installed one and the thread restarts on it. The commit result, 0 without an
// update.
int UpdateSpeedCamDB();
// Bits start..end-1 of word, shifted down; bits from 32 up read as 0.
uint32_t getSafeDriveDlgParam(uint32_t word, int start, int end);

// The popup senders on queue 1000: message 52 with the packed parameters (46 to close it for
// a kind above 6), and message 46. The msgsnd result.
int safedrive_show_dlg(int kind, int a2, int a3, int a4, int a5, int a6);
int safedrive_hide_dlg();

// --- the pieces of the loop, exposed for the tests ---------------------------------------------

// One replay line: 0 with *q filled, -1 when the line is not a usable $GPRMC.
int safedrive_replay_parse(const char* line, SpeedCamQuery* q);
// The prompts of one warning at distance d (kind, limit, the zone's unit and country); up to
// three in out, their count (0 for an unknown kind).
int safedrive_warning_prompts(int kind, int limit, int d, int speedUnit, const char* country,
                              int out[3]);

// The far and near flags of the current approach.
struct SafeDriveAlertState {
  int farDone;
  int nearDone;
};
// Step 5 and 6 of one loop pass: the report of the lookup (count 0 for none) plays what is due.
// kind2On: the switch for kind-2 warnings.
void safedrive_alert_step(const SpeedCamReport& report, const SpeedCamZoneInfo* zones,
                          int kind2On, SafeDriveAlertState* st);

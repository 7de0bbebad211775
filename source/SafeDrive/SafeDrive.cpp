// The speed-camera alert thread and its switches.
//
// The thread owns the zones while it runs: it stages and opens them at start, looks the
// vehicle up once a second and closes them at its end. Once its alert work is over (a stop,
// the end of a replay, a start failure) it keeps refreshing the position fields of gGpsData
// until it is joined, since other units report them and nothing else writes them.
#include "SafeDrive/SafeDrive.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "AudioCtrl/AudioCtrl.h"
#include "Gps/gps.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "SpeedCam/spdcam_io.h"
#include "Status/status.h"
#include "dashcam/log.h"

// Turns GPS samples or replay lines into voice prompts as a speed camera comes near. Each active
// pass of alert_loop builds a query, looks it up in the zones that open_zones opened and hands the
// report to safedrive_alert_step, which picks its prompts through safedrive_warning_prompts. Start
// and stop run under g_life, while the switches reach the loop through atomics. A start leaves the
// voice off until setSafeDriveNotify(1) is called. The rest packs popup messages and installs a
// database from the card, which ends in a stop and a new start.
SafeDriveThread safeDriveThreadRecord;
std::atomic<int> safeDriveRunning;
std::atomic<int> safeDriveQueue{-1};
char gCountryCode[20] = {'-', '-', 0, 0, '-', '-', 0, 0, '-', '-', 0, 0, '-', '-', 0, 0, '-', '-'};

namespace {

// The file name the update check's lines carry.
constexpr const char* kLogFile = "source/SafeDriveManager.c";

// Also guards g_joinable and the thread handle. It stays held during the join, so a start that
// comes in meanwhile waits until the old thread is gone.
std::mutex g_life;                // start and stop
bool g_joinable = false;          // a thread was created and not yet joined
std::atomic<int> g_recordLive;    // the record is in use (from a start to its stop)
std::atomic<int> g_refreshStop;   // ends the position refresh after the alert work

int link_play(int id) { return AudioCtrl_PlayVoice(unsigned(id), 1); }
int link_parking() { return devicestatus.mParking.load() == 1 ? 1 : 0; }
void link_sleep(int ms) { usleep(useconds_t(ms) * 1000); }

bool file_exists(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

uint8_t* cfg_bytes(BBX_CONFIG_INFO& cfg) { return reinterpret_cast<uint8_t*>(&cfg); }

// gGpsData's position fields, from a sample the caller took.
void gps_position_refresh(const GpsSample& s) {
  gGpsData.latitude = s.latitude;
  gGpsData.longitude = s.longitude;
  gGpsData.course = s.course;
}

void gps_position_refresh() {
  GpsSample s{};
  safeDriveLink.gpsSample(&s);
  gps_position_refresh(s);
}

const char* unit_text(int unit) { return unit == 1 ? "mp/h" : "KM/h"; }

void zone_lines(const SpeedCamZoneInfo& info) {
  std::printf("countryCode %s\n", info.country);
  std::printf("DB Speed unit %s\n", unit_text(info.speedUnit));
  std::printf("version %d\n", info.version);
}

// Records an opened zone in settings slot n, counted over the zones that opened, not over the
// files found. Slot 1 puts its country at byte 314 + 4 = 318 and its version at 334 + 4 = 338.
void settings_zone(int n, const SpeedCamZoneInfo& info) {
  BBX_CONFIG_INFO& cfg = bbx_cfg_info_last;
  // The first zone clears all five slots, so entries of an earlier, larger set do not survive. Its
  // version also becomes the one database version in the settings, so slot 0 has to be written
  // first.
  if (n == 0) {
    std::memset(cfg_bytes(cfg) + SAFEDRIVE_CFG_COUNTRIES, 0, 20);
    std::memset(cfg_bytes(cfg) + SAFEDRIVE_CFG_VERSIONS, 0, 20);
    cfg.mSafeDriveDbVersion = info.version;
  }
  // These offsets are not multiples of 4, so the fields are copied as bytes instead of being
  // accessed through an int pointer.
  std::memcpy(cfg_bytes(cfg) + SAFEDRIVE_CFG_COUNTRIES + 4 * n, info.country, 4);
  const int32_t v = info.version;
  std::memcpy(cfg_bytes(cfg) + SAFEDRIVE_CFG_VERSIONS + 4 * n, &v, 4);
  std::memcpy(gCountryCode + 4 * n, info.country, 4);
}

// Stages and opens the zones. The zone count for the lookups, or -1 when the thread must end.
int open_zones(SpeedCamZoneInfo zones[SPDCAM_ZONE_MAX]) {
  if (CopySpdcamFilesRomToRam() != 0) {
    std::printf("<%s> CopySpdcamFilesRomToRam FAIL\n", "safeDrive_thread");
    return -1;
  }
  // A single staged database takes precedence: it becomes zone 0 and the file list is not looked
  // at.
  if (file_exists(SPDCAM_TMP_BIN)) {
    const int rc = SPDCAM_OpenZone(SPDCAM_TMP_BIN, SPDCAM_ZONE_FOLDER, &zones[0], 0);
    if (rc != 0) {
      BBX_ERR("SPDCAM_OpenZone %s failed: %d\n", SPDCAM_TMP_BIN, rc);
      return -1;
    }
    zone_lines(zones[0]);
    settings_zone(0, zones[0]);
    safeDriveLink.commitSetting();
    return 1;
  }
  if (stCamDBFileList.files.empty()) {
    std::printf("NO %s in NAND or FAIL to copy %s from NAND\n", SPDCAM_TMP_BIN, SPDCAM_TMP_BIN);
    return -1;
  }
  int opened = 0, highest = -1;
  const int n = std::min<int>(int(stCamDBFileList.files.size()), SPDCAM_ZONE_MAX);
  for (int pos = 0; pos < n; ++pos) {
    const std::string& path = stCamDBFileList.files[size_t(pos)];
    std::printf("<%s> access to %s\n", "safeDrive_thread", path.c_str());
    if (!file_exists(path.c_str())) {
      std::printf("<%s> %s file not exists, DB order = %d\n", "safeDrive_thread", path.c_str(),
                  pos);
      continue;
    }
    const int rc = SPDCAM_OpenZone(path.c_str(), SPDCAM_ZONE_FOLDER, &zones[pos], pos);
    if (rc != 0) {
      BBX_ERR("SPDCAM_OpenZone %s failed: %d\n", path.c_str(), rc);
      continue;
    }
    zone_lines(zones[pos]);
    // The zone array is indexed by file position, the settings by the number opened so far. With
    // three files of which the second fails, zones 0 and 2 fill settings slots 0 and 1, and the
    // function returns 3 so that the lookup still reaches zone 2. If none opens, highest stays -1
    // and the result is 0.
    settings_zone(opened, zones[pos]);
    ++opened;
    highest = pos;
    // The unpacked copy is no longer needed; removed without a shell.
    std::printf("rm %s\n", path.c_str());
    unlink(path.c_str());
    sync();
    safeDriveLink.sleepMs(1000);
  }
  if (opened > 0) safeDriveLink.commitSetting();
  // A zone that failed to open leaves a gap; the zones after it are still looked up.
  return highest + 1;
}

// One query from the replay file: 1 with *q, 0 for a skipped line, -1 at its end.
int replay_query(FILE* f, SpeedCamQuery* q) {
  char line[SAFEDRIVE_REPLAY_LINE_MAX + 1];
  // fgets takes at most 79 characters here, so a longer line arrives in pieces and each piece is
  // parsed as a line of its own.
  if (std::fgets(line, sizeof line, f) == nullptr) return -1;
  return safedrive_replay_parse(line, q) == 0 ? 1 : 0;
}

// Builds the query from one sample and refreshes gGpsData from the same one, so both hold the same
// position. This runs before the loop checks the alert switch, which keeps the position current
// while the voice is off.
void gps_query(const SpeedCamZoneInfo& zone0, SpeedCamQuery* q) {
  GpsSample s{};
  safeDriveLink.gpsSample(&s);
  gps_position_refresh(s);
  q->valid = s.status == 2 ? 1 : 0;
  q->longitude = s.longitude;
  q->latitude = s.latitude;
  // The clamps keep the narrowing casts from wrapping: a speed of 300 becomes 255, not 44.
  q->course = uint16_t(std::clamp(s.course, 0, 0xFFFF));
  int speed = s.speed;
  // The conversion truncates and comes before the loop's speed limit of 9. With unit 1, a sample
  // speed of 16 becomes 9 and is skipped, while 17 becomes 10 and is looked up.
  if (zone0.speedUnit == 1) speed = int(speed * 0.6214);
  q->speed = uint8_t(std::clamp(speed, 0, 255));
}

void close_zones() {
  // Goes by the open flags instead of a count, because a failed zone may leave a gap. It also
  // covers a start that failed partway.
  for (int z = 0; z < SPDCAM_ZONE_MAX; ++z)
    if (g_openZones[z]) spdcam_zone_close(z);
}

void alert_loop(int zoneCount, const SpeedCamZoneInfo zones[SPDCAM_ZONE_MAX]) {
  FILE* replay = std::fopen(SAFEDRIVE_REPLAY_PATH, "r");
  if (replay == nullptr) std::printf("test.nmea open fail!\n");
  SafeDriveAlertState st{};
  spdcam_motion_reset();
  // The flag is read once per pass, so a stop takes effect after the current lookup and pause.
  while (safeDriveRunning.load() == 1) {
    // While parked or switched off, no replay line is read, so a replay resumes where it paused.
    if (safeDriveLink.parking() == 1 || bbx_cfg_info.mSpeedCamAlert == 0) {
      gps_position_refresh();
      safeDriveLink.sleepMs(1000);
      continue;
    }
    SpeedCamQuery q{};
    if (replay != nullptr) {
      const int r = replay_query(replay, &q);
      if (r < 0) break;
      // An unusable line costs no pause; the next one is read at once.
      if (r == 0) continue;
    } else {
      gps_query(zones[0], &q);
    }
    if (q.speed <= 9 || !q.valid || safeDriveThreadRecord.s_enableNoti.load() == 0) {
      safeDriveLink.sleepMs(300);
      continue;
    }
    SpeedCamReport report;
    const int rc = SPDCAM_Lookup(&q, &report, zoneCount);
    if (rc != 0) BBX_ERR("SPDCAM_Lookup failed: %d\n", rc);
    safedrive_alert_step(report, zones, bbx_cfg_info.mMobileCam, &st);
    safeDriveLink.sleepMs(1000);
  }
  if (replay != nullptr) std::fclose(replay);
  std::printf("=== oversea safeDrive_thread exit ===\n");
}

}  // namespace

SafeDriveLink safeDriveLinkDefaults() {
  return SafeDriveLink{gpsGetSample, link_play, link_parking, link_sleep, CommitSetting};
}
SafeDriveLink safeDriveLink = safeDriveLinkDefaults();

// --- prompts -------------------------------------------------------------------------------------

int safedrive_warning_prompts(int kind, int limit, int d, int speedUnit, const char* country,
                              int out[3]) {
  // Fills out with at most two prompts, the warning first and then the limit, and returns their
  // count. Unit 1 selects the mph limit prompts, but the distance unit depends on the country:
  // feet for US, yards for GB, metres for the others.
  int base = SAFEDRIVE_METRE_BASE;
  const char* family = "meter_sound_play";
  bool mph = false;
  if (speedUnit == 1) {
    mph = true;
    // Comparing three characters includes the terminating zero, so only exactly "US" matches and
    // "USA" would not.
    if (std::strncmp(country, "US", 3) == 0) {
      base = SAFEDRIVE_FEET_BASE;
      family = "feet_sound_play";
    } else if (std::strncmp(country, "GB", 3) == 0) {
      base = SAFEDRIVE_YARD_BASE;
      family = "yard_sound_play";
    }
  }
  // Each group is a run of six prompts, one per distance band. In metres, kind 0 at 850 gives 1697
  // + 0 + 5 = 1702, and kind 5 at 650 gives 1697 + 18 + 3 = 1718. The bands are strict: 500 is
  // still band 1, 501 is band 2.
  auto distance_prompt = [&](int group) {
    const int band = d > 800 ? 5 : d > 700 ? 4 : d > 600 ? 3 : d > 500 ? 2 : d > 400 ? 1 : 0;
    return base + 6 * group + band;
  };
  int n = 0;
  bool limit_prompt = false;
  const bool near = d < 300;
  switch (kind) {
    case 0: out[n++] = near ? 1666 : distance_prompt(0); limit_prompt = true; break;
    case 1: out[n++] = 1670; break;
    case 2: out[n++] = 1669; break;
    case 3: out[n++] = 1667; limit_prompt = true; break;
    case 4: out[n++] = near ? 1671 : distance_prompt(1); break;
    case 5: out[n++] = near ? 1672 : distance_prompt(3); break;
    case 6: out[n++] = near ? 1668 : distance_prompt(2); limit_prompt = true; break;
    default:
      std::printf("<%s> Unknown type %d\n", family, kind);
      return 0;
  }
  if (limit_prompt) {
    // A limit of 60 km/h gives 1758 + 6 - 1 = 1763, and 40 mph gives 1745 + 4 - 1 = 1748. A limit
    // such as 55 has no prompt, so only the warning itself is played.
    if (limit >= 10 && limit <= 130 && limit % 10 == 0)
      out[n++] = (mph ? SAFEDRIVE_MPH_BASE : SAFEDRIVE_KMH_BASE) + limit / 10 - 1;
    else
      std::printf("<%s> Unknown speed %d\n", mph ? "mile_sound_play" : "kilometer_sound_play",
                  limit);
  }
  return n;
}

void safedrive_alert_step(const SpeedCamReport& report, const SpeedCamZoneInfo* zones,
                          int kind2On, SafeDriveAlertState* st) {
  // Only the first camera of the report is used. The flags belong to an approach, not to a camera:
  // they clear only on a report without cameras, so cameras that follow each other without such a
  // gap share one far and one near warning.
  if (report.count > 0) {
    const SpeedCamReportCam& cam = report.cams[0];
    // Leaves before the flags are touched, so a muted signal camera neither starts nor ends an
    // approach.
    if (cam.kind == SPDCAM_KIND_SIGNAL && kind2On == 0) return;
    // An index at or beyond the array's size falls back to zone 0, which keeps the read inside the
    // array.
    const SpeedCamZoneInfo& zone = zones[report.zone < SPDCAM_ZONE_MAX ? report.zone : 0];
    if (zone.speedUnit != 0 && zone.speedUnit != 1) {
      std::printf("Unknown spd_unit %d\n", zone.speedUnit);
      return;
    }
    const int d = cam.distance;
    auto play = [&] {
      int prompts[3];
      const int n =
          safedrive_warning_prompts(cam.kind, cam.speedLimit, d, zone.speedUnit, zone.country,
                                    prompts);
      for (int i = 0; i < n; ++i) safeDriveLink.playVoice(prompts[i]);
    };
    // The far range ends at 301 and the near range begins at 300, so one pass plays at most one of
    // them. With a limit of 60 km/h and kind 0, a report at 850 plays 1702 and 1763, one at 290
    // plays 1666 and 1763, and the first empty report plays 1773. A camera first seen at 300 or
    // less gets the near warning alone.
    if (d >= 301 && d <= 900 && !st->farDone && cam.kind != SPDCAM_KIND_SIGNAL &&
        cam.kind != SPDCAM_KIND_SECTOR_START) {
      play();
      st->farDone = 1;
    }
    if (d <= 300 && !st->nearDone) {
      play();
      st->nearDone = 1;
    }
    return;
  }
  // The end prompt follows only an approach that was announced; further empty reports stay silent
  // because the flags are cleared below.
  if (st->farDone || st->nearDone) safeDriveLink.playVoice(SAFEDRIVE_PROMPT_END);
  st->farDone = st->nearDone = 0;
}

// --- thread ----------------------------------------------------------------------------------------

void* safeDrive_thread(void*) {
  prctl(PR_SET_NAME, "SafeDrive");
  std::printf("=== oversea safeDrive_thread start ===\n");
  SpeedCamZoneInfo zones[SPDCAM_ZONE_MAX] = {};
  const int zoneCount = open_zones(zones);
  // A count of 0 or -1 skips the alerts but still passes through the cleanup and the position
  // refresh below.
  if (zoneCount > 0) alert_loop(zoneCount, zones);
  stCamDBFileList = SpeedCamFileList{};
  close_zones();
  // Ended on its own (start failure, replay over): a new start may run again.
  int expected = 1;
  safeDriveRunning.compare_exchange_strong(expected, 0);
  while (g_refreshStop.load() == 0) {
    gps_position_refresh();
    safeDriveLink.sleepMs(1000);
  }
  return nullptr;
}

namespace {
// The caller must hold g_life and must not be the alert thread itself, which cannot join itself.
// Returns 0 when there is nothing to join.
int join_locked() {
  if (!g_joinable) return 0;
  // Must come before the join: the thread stays in its refresh loop until this is set, and the
  // join would never return.
  g_refreshStop = 1;
  const int rc = pthread_join(safeDriveThreadRecord.handle, nullptr);
  g_joinable = false;
  return rc;
}
}  // namespace

int StartSafeDriveThread() {
  std::lock_guard<std::mutex> lock(g_life);
  if (safeDriveRunning.load() == 1) {
    std::printf("============ %s Already done ============\n", __func__);
    return -1;
  }
  // That thread is still refreshing positions, so it has to be ended and joined before its handle
  // is overwritten.
  join_locked();  // a thread that ended on its own
  SafeDriveThread& r = safeDriveThreadRecord;
  r.result = 0;
  r.s_enableNoti = 0;
  r.s_shortDisable = 0;
  g_recordLive = 1;
  std::printf("============ %s ============\n", __func__);
  // Both flags are set before the thread exists, because it reads them itself: with running at 0
  // it would leave alert_loop at once, and with the refresh stop left at 1 from the join above it
  // would skip the refresh.
  safeDriveRunning = 1;
  g_refreshStop = 0;
  safeDriveQueue = msg_queue_open(MSG_KEY_DEVICE_CTRL, "Main");
  r.result = pthread_create(&r.handle, nullptr, safeDrive_thread, &r);
  if (r.result != 0) {
    std::printf("Failed to crate safedrive thread\n");
    // Undone so that a later start is not turned away as already running. g_joinable is still
    // false, so nothing tries to join the handle.
    safeDriveRunning = 0;
    g_recordLive = 0;
    return -1;
  }
  pthread_setname_np(r.handle, "SafeDrive");
  g_joinable = true;
  return 1;
}

int StopSafeDriveThread() {
  std::lock_guard<std::mutex> lock(g_life);
  // Cleared before the join, since otherwise alert_loop would run on and hold the join up. The
  // wait can last for a pause of the loop, or for the whole opening of the zones, which does not
  // check the flag.
  safeDriveRunning = 0;
  const int rc = join_locked();
  g_recordLive = 0;
  return rc;
}

void setSafeDriveNotify(int on) {
  // Without a started record the call is dropped, not remembered, so the switch has to be set
  // after the start.
  if (!g_recordLive.load()) return;
  SafeDriveThread& r = safeDriveThreadRecord;
  r.s_enableNoti = on != 0 ? 1 : 0;
  if (on == 0 && r.s_shortDisable.load() == 1) {
    std::printf("[FUN]%s [LINE]%d  s_enableNoti set 0! --> s_shortDisable reset!\n", __func__,
                __LINE__);
    r.s_shortDisable = 0;
  }
}

void setSafeDriveShortDisable() {
  if (g_recordLive.load()) safeDriveThreadRecord.s_shortDisable = 1;
}

uint32_t getSafeDriveDlgParam(uint32_t word, int start, int end) {
  uint32_t out = 0;
  // Going bit by bit allows the full range 0 to 32, where a mask made with a shift by 32 would be
  // undefined. Bits 12 to 16 of 0x3000 give 3.
  for (int bit = std::max(start, 0); bit < end && bit < 32; ++bit)
    out |= ((word >> bit) & 1u) << (bit - start);
  return out;
}

// --- popup senders -------------------------------------------------------------------------------

namespace {
// The queue is opened by StartSafeDriveThread, so a start must come before the first popup. The
// size passed covers usrData only, without mtype.
int send_dlg(int id, uint32_t p1, uint32_t p2) {
  BBX_MSG m{};
  m.mtype = MSG_TYPE_DEVICE_CTRL;
  m.usrData.msg_id = id;
  m.usrData.param1 = int32_t(p1);
  m.usrData.param2 = int32_t(p2);
  const int rc = msg_queue_send(safeDriveQueue.load(), &m, sizeof m.usrData);
  if (rc < 0) std::printf("[FUN]%s [LINE]%d  Send msg - failed\n", __func__, __LINE__);
  return rc;
}
}  // namespace

int safedrive_show_dlg(int kind, int a2, int a3, int a4, int a5, int a6) {
  if (kind > 6) return send_dlg(MSG_ID_ASSIST_CLOSE, 0x8000, 0);
  // Every field is masked, so an oversized value loses its high bits instead of spilling into its
  // neighbour. For kind 3, a2 97, a3 80, a4 250, a5 1 and a6 2, p1 is 0x1230FA and p2 is 0x5061.
  // The live view unpacks the same bit ranges, so both sides must change together.
  const uint32_t p1 = (uint32_t(a4) & 0xFFF) | (uint32_t(kind) & 0xF) << 12 |
                      (uint32_t(a6) & 0xF) << 16 | (uint32_t(a5) & 0xFFF) << 20;
  const uint32_t p2 = (uint32_t(a2) & 0xFF) | (uint32_t(a3) & 0xFFFFFF) << 8;
  return send_dlg(MSG_ID_ASSIST_START, p1, p2);
}

int safedrive_hide_dlg() { return send_dlg(MSG_ID_ASSIST_CLOSE, 0x8000, 0); }

// --- update check ----------------------------------------------------------------------------------

namespace {

// Copies src over dst (a temporary file renamed into place). 0 or -1.
int copy_file(const char* src, const char* dst) {
  SpdcamFd in(open(src, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return -1;
  // The temporary file sits beside dst, so the rename stays within one file system and dst is
  // replaced in one step. A copy that fails leaves the old dst as it was.
  const std::string tmp = std::string(dst) + ".tmp";
  SpdcamFd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return -1;
  char buf[65536];
  for (;;) {
    const ssize_t n = spdcam_read_full(in.get(), buf, sizeof buf);
    if (n < 0 || (n > 0 && spdcam_write_full(out.get(), buf, size_t(n)) != n)) {
      unlink(tmp.c_str());
      return -1;
    }
    // A block that is not full marks the end of the file; a size that is an exact multiple of the
    // buffer takes one more read, which returns 0.
    if (n < ssize_t(sizeof buf)) break;
  }
  // close is checked because a write error may only show up there; the rename must not follow one.
  if (close(out.release()) != 0 || rename(tmp.c_str(), dst) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int checkSpeedCamUpdateFile() {
  if (file_exists(SAFEDRIVE_CARD_K_BIN)) return -1;
  // "speedcam_<id>.bin" becomes "speedcam.bin": moved, or copied when the card keeps its
  // files (gmt.txt). As with a move of several files onto one name, more than one candidate
  // moves nothing.
  glob_t g{};
  if (glob("/mnt/extsd/speedcam_*.bin", 0, nullptr, &g) == 0) {
    const bool keep = file_exists(SAFEDRIVE_CARD_GMT);
    std::printf("%s /mnt/extsd/speedcam_*.bin %s\n", keep ? "cp" : "mv", SAFEDRIVE_CARD_BIN);
    if (g.gl_pathc == 1) {
      const char* src = g.gl_pathv[0];
      const int rc = keep ? copy_file(src, SAFEDRIVE_CARD_BIN) : rename(src, SAFEDRIVE_CARD_BIN);
      if (rc != 0) std::printf("%s %s failed\n", keep ? "cp" : "mv", src);
    } else {
      std::printf("%zu update files, none taken\n", g.gl_pathc);
    }
  }
  globfree(&g);
  bool good = false;
  if (file_exists(SAFEDRIVE_CARD_BIN)) {
    if (checkSpeedCamMagic(SAFEDRIVE_CARD_BIN) != 0) {
      std::printf("speedcam update fail  !!\n");
      std::printf("rm %s\n", SAFEDRIVE_CARD_BIN);
      unlink(SAFEDRIVE_CARD_BIN);
    } else {
      good = true;
    }
  } else {
    std::printf("[%s] [%d] There is no File (path : %s)\n", kLogFile, __LINE__,
                SAFEDRIVE_CARD_BIN);
  }
  // The archive's presence is enough for a result of 0, even when there was no usable
  // speedcam.bin.
  if (file_exists(SAFEDRIVE_CARD_ARCHIVE)) {
    std::printf("[%s] [%d] speedcam.tar.gz file exists\n", kLogFile, __LINE__);
    return 0;
  }
  return good ? 0 : -1;
}

// --- installing an update ---------------------------------------------------------------------------

int UpdateSpeedCamDB() {
  if (checkSpeedCamUpdateFile() != 0) {
    if (!file_exists(SAFEDRIVE_CARD_GMT)) unlink(SAFEDRIVE_CARD_BIN);
    setSafeDriveNotify(1);
    return 0;
  }
  // The installed databases are replaced; all of it without a shell.
  glob_t g{};
  // The pattern covers both the single database and the archive, so an old one of either kind does
  // not stay beside the new one.
  if (glob("/mnt/exUDISK/safety/speedcam*.*", 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) unlink(g.gl_pathv[i]);
  globfree(&g);
  if (file_exists(SAFEDRIVE_CARD_BIN)) copy_file(SAFEDRIVE_CARD_BIN, SPDCAM_INSTALLED_BIN);
  if (file_exists(SAFEDRIVE_CARD_ARCHIVE))
    copy_file(SAFEDRIVE_CARD_ARCHIVE, SPDCAM_INSTALLED_ARCHIVE);
  safeDriveLink.playVoice(AUDIO_PROMPT_NOTICE);
  // Without gmt.txt the card's files go once they are installed, since the next check would find
  // them again and repeat the update.
  if (!file_exists(SAFEDRIVE_CARD_GMT)) {
    unlink(SAFEDRIVE_CARD_BIN);
    if (unlink(SAFEDRIVE_CARD_ARCHIVE) != 0)
      std::printf("[%s:%d] remove fail /mnt/extsd/speedcam.tar.gz file\n", "source/DeviceCtrl.c",
                  __LINE__);
  }
  // The thread opens databases only when it starts, so the new one needs a restart. The staged
  // copy is removed between stop and start, because open_zones takes that file whenever it exists.
  StopSafeDriveThread();
  unlink(SPDCAM_TMP_BIN);
  StartSafeDriveThread();
  // The start has just cleared the voice switch, so this must come after it.
  setSafeDriveNotify(1);
  return safeDriveLink.commitSetting();
}

// event_thread and the senders of the event manager.
#include "EventManager/EventManager.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Gps/gps.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "SafeDrive/SafeDrive.h"
#include "Setting/BbxConfig.h"
#include "Startup/Startup.h"
#include "Status/device_flags.h"
#include "Status/status.h"
#include "dashcam/log.h"

// Samples a three-axis accelerometer in a detached thread, runs an impact detector on each sample
// and sends messages about the result. StartEventManager prepares the debug log and queues, then
// starts event_thread, which resets the state and calls event_pass until runFlag leaves 1 or
// pauses while the device dozes. A pass applies arm requests, reads the axes, feeds the cloud
// queue and the detector, and reports an impact to the device control queue. Other threads steer
// it through atomics, while the detector state and the last axis values belong to the event thread
// alone.
std::atomic<uint8_t> g_EventDebugmode;
// The value 2 means the debug log was given up after a failed write; debug_log_line then returns
// at once.
std::atomic<uint8_t> g_DebugWriteFlag;
BmaSensitivity g_bma250_sensitivity;
// Cleared once an impact has been queued and set again by an arm request, so one arming yields at
// most one report.
std::atomic<uint8_t> event_armed{1};
std::atomic<uint8_t> event_enabled{1};

namespace {

constexpr const char* kAxisPaths[3] = {
    "/sys/devices/platform/soc/twi0/i2c-0/0-0027/iio:device0/in_accel_x_raw",
    "/sys/devices/platform/soc/twi0/i2c-0/0-0027/iio:device0/in_accel_y_raw",
    "/sys/devices/platform/soc/twi0/i2c-0/0-0027/iio:device0/in_accel_z_raw",
};
constexpr const char* kOdrPath = "/sys/class/da280b_iio/odr";
constexpr const char* kDebugDir = "/mnt/extsd/";
constexpr const char* kEmptyRmc =
    "$GPRMC,000000.000,V,0000.0000,N,00000.0000,E,00.00,000.00,000000,,*3C";
constexpr useconds_t kPassSleepUs = 10 * 1000;
constexpr useconds_t kDozeSleepUs = 100 * 1000;

// A negative id means not open. queue() tries the open again on each use until it succeeds.
std::atomic<int> qDevice{-1};
std::atomic<int> qCloud{-1};
std::atomic<uint8_t> armRequest;
std::atomic<int> runFlag{1};
// Starts as driving, so no rate is written to the driver until parking mode is first seen.
std::atomic<int> lastParking{0};
std::atomic<int> gsensorState;
pthread_t* threadHandle;

// Thread-private state (event_thread is its only writer).
EventDetect detect;
// Last good raw value of each axis; a failed read leaves the old one in place.
int16_t current[3];
unsigned sampleCounter;
bool firstPass = true;
FILE* debugLog;

int64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The axis files stay open between passes: a read at offset 0 takes a fresh value from the
// driver, and at 100 passes a second the path walks of open and the closes cost more than
// the reads. A file that fails, or was removed or replaced since it was opened, is opened
// anew, so the pass sees what a fresh open would.
int axisFd[3] = {-1, -1, -1};

// Returns the raw value, or -1 for no reading, on which event_pass keeps the previous value.
int read_axis_file(int axis) {
  int& fd = axisFd[axis];
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_nlink == 0) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) fd = open(kAxisPaths[axis], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // At most 5 characters are read into 6 zeroed bytes, so atoi always finds a terminator; "-1024"
  // just fits.
  char buf[6] = {};
  const ssize_t n = pread(fd, buf, 5, 0);
  if (n < 0) {
    close(fd);
    fd = -1;
  }
  if (n <= 0) return -1;
  return std::atoi(buf);
}

int queue(std::atomic<int>& q, key_t key) {
  if (q < 0) q = msg_queue_open(key, "Main");
  return q;
}

// The clock runs in UTC; the time stamps are local.
time_t local_now(long* ms) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ms) *ms = ts.tv_nsec / 1000000;
  // The offset is already added to the seconds, so callers must split the result with gmtime_r;
  // localtime_r would apply a zone a second time.
  const auto& env = bbx_cfg_info_last.Environment_cfg;
  return ts.tv_sec + cfg_tz_offset(env.mGmtHour, env.mSummerTime,
                                   bbx_cfg_info.Environment_cfg.mGmtMinute);
}

void debug_log_open() {
  char ts[EVENT_TIMESTAMP_LEN];
  GetEventTimeStamp(ts);
  char path[128];
  std::snprintf(path, sizeof path, "%s%s_%s%s", kDebugDir, "gsensor", ts, ".txt");
  debugLog = std::fopen(path, "wb");
}

void debug_log_line(const char* ts, double m, double mean, int threshold, int flag) {
  if (!debugLog || g_DebugWriteFlag == 2) return;
  char line[1024];
  // The threshold column also carries the detector's result: with a threshold of 500, a flag of 1
  // is logged as 501.
  int n = std::snprintf(line, sizeof line, "%s\t%04d\t%04d\t%04d\t%.5f\t%.5f\t%d\t%03d\n", ts,
                        current[0], current[1], current[2], m, mean, threshold + flag,
                        int(gpsInfo.speed));
  // snprintf returns the length it wanted, so n can exceed the buffer; writing n bytes then would
  // read past line.
  if (n < 0 || n >= int(sizeof line)) {
    std::fclose(debugLog);
    debugLog = nullptr;
    g_DebugWriteFlag = 2;
    return;
  }
  size_t written = std::fwrite(line, 1, size_t(n), debugLog);
  if (written != size_t(n)) {
    std::printf("Invalid size!!!!!!! %d %d\n", int(written), n);
    std::fclose(debugLog);
    debugLog = nullptr;
    g_DebugWriteFlag = 2;
  }
}

// Sends the impact, or keeps it pending when the queue refuses it: the impact is retried
// on the next passes instead of being lost with the detector already disarmed.
void report(EventDetect& d) {
  // On failure nothing changes: pendingReport stays set and the detector stays armed, which is
  // what makes event_pass try again.
  if (Send_Impact_Event_Msg() != 1) return;
  d.pendingReport = 0;
  event_armed = 0;
  d.cooldown = EVENT_COOLDOWN_PASSES;
}

void* event_thread(void*) {
  // The thread names itself: naming the starter would rename main and every thread main starts
  // later.
  prctl(PR_SET_NAME, "EventManager");
  if (!threadHandle) return nullptr;
  event_thread_reset();
  gsensorSetState(0);
  g_bma250_sensitivity = {{700.0f, 60.0f, 1024.0f, 1024.0f}};
  std::printf("gsensor inf init  = %f \n", double(g_bma250_sensitivity.value[0]));
  std::printf("gsensor pak init  = %f \n", double(g_bma250_sensitivity.value[1]));
  while (runFlag == 1) {
    // While dozing no pass runs, so arm requests, the cooldown and a pending impact all wait until
    // the doze ends.
    if (bbx_doze_mode == 1) {
      usleep(kDozeSleepUs);
      continue;
    }
    event_pass();
    usleep(kPassSleepUs);
  }
  delete threadHandle;
  threadHandle = nullptr;
  return nullptr;
}

}  // namespace

// event_pass takes its clock and axis values only through this pair of functions, so replacing
// them drives a pass without the sensor.
EventSeam eventSeamDefaults() { return EventSeam{mono_ms, read_axis_file}; }
EventSeam eventSeam = eventSeamDefaults();

// The buffer must hold EVENT_TIMESTAMP_LEN bytes; longer text is cut. The return value packs the
// time of day as decimal digits: 13:05:09 and 42 hundredths gives 13050942.
int GetEventTimeStamp(char* text) {
  long ms;
  const time_t now = local_now(&ms);
  tm t;
  gmtime_r(&now, &t);
  const long cc = event_hundredths(ms);
  char full[96];
  std::snprintf(full, sizeof full, "%04d%02d%02d-%02dh%02dm%02ds%02ldms", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, cc);
  const size_t n = std::min(std::strlen(full), size_t(EVENT_TIMESTAMP_LEN - 1));
  std::memcpy(text, full, n);
  text[n] = '\0';
  return t.tm_hour * 1000000 + t.tm_min * 10000 + t.tm_sec * 100 + int(cc);
}

// Writes plain, unlocked variables, so it must not run alongside event_pass. An arm request still
// waiting is dropped, but the detector starts armed anyway.
void event_thread_reset() {
  event_detect_reset(&detect);
  std::memset(current, 0, sizeof current);
  sampleCounter = 0;
  firstPass = true;
  armRequest = 0;
  event_armed = 1;
}

void event_pass() {
  const int64_t now = eventSeam.nowMs();
  // Arming comes before clearing the request, so a request arriving between the two lines is not
  // lost: the detector is already armed.
  if (armRequest) {
    event_armed = 1;
    armRequest = 0;
  }
  for (int a = 0; a < 3; ++a) {
    const int v = eventSeam.readAxis(a);
    if (v != -1) current[a] = int16_t(v);
    web_bbx_status.mGsensor[a] = current[a];
  }
  float scaled[3];
  event_scale(current, scaled);
  ++sampleCounter;
  // Restarts the count before it can overflow. The last send was at 4294967292, so this one comes
  // after two passes instead of three.
  if (sampleCounter == 0xFFFFFFFEu) sampleCounter = 0;
  // The counter is 1 on the first pass, so firstPass makes the cloud get a sample at once; the
  // sends fall on passes 1, 3, 6, 9.
  if (firstPass || sampleCounter % 3 == 0) Send_Sensor_Data_To_CloudAgent(scaled[0], scaled[1], scaled[2]);
  firstPass = false;

  const int threshold = gsensorGetThreshold();
  const int parking = gsensorUpdateOdr();
  double m = 0, mean = 0;
  // Runs even when disarmed, disabled or switched off by the settings, so the detector's history
  // has no gaps when reporting resumes.
  const int flag = event_detect_sample(&detect, current, now, threshold, parking, &m, &mean);
  if (!parking && g_EventDebugmode) {
    // Only the debug log shows the time stamp: formatting it on every pass cost more than
    // the rules themselves.
    char ts[EVENT_TIMESTAMP_LEN];
    GetEventTimeStamp(ts);
    debug_log_line(ts, m, mean, threshold, flag);
  }

  // Leaving here also freezes the cooldown and holds back a pending impact while driving detection
  // is off.
  if (!parking && bbx_cfg_info.mDrivingImpactSense == 0) return;
  if (detect.cooldown > 0) --detect.cooldown;
  const bool live = event_armed && event_enabled && GetInputBlock() == 0;
  if (flag && live) {
    if (parking)
      std::printf("====== [PARKING] event_det (%d / %d) =======\n", 0, flag);
    else
      std::printf("====== event_det %d =======\n", flag);
    // A detection during the cooldown is printed but not kept. Otherwise it is latched in
    // pendingReport and sent below in this same pass, or in a later one if the queue refuses it.
    if (detect.cooldown <= 0 && !detect.pendingReport) {
      std::printf("====== impact occur! =======\n");
      detect.pendingReport = 1;
    }
  }
  if (detect.pendingReport && live) report(detect);
}

int StartEventManager() {
  std::printf("=================== StartEventManager ===============\n");
  char path[64];
  std::snprintf(path, sizeof path, "%s%s", kDebugDir, "GSENSOR_DEBUG");
  // Debug mode is decided once, by whether the marker file exists, and the log is opened before
  // the thread that writes to it starts.
  g_EventDebugmode = access(path, F_OK) == 0 ? 1 : 0;
  if (g_EventDebugmode) debug_log_open();
  threadHandle = new (std::nothrow) pthread_t;
  if (!threadHandle) {
    std::printf("[ERROR] %s::%d >>> memory error event_manager \n", __func__, __LINE__);
    return 0;
  }
  queue(qDevice, MSG_KEY_DEVICE_CTRL);
  queue(qCloud, MSG_KEY_CLOUD);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins the thread, so it frees threadHandle itself when its loop ends; the failure
  // branch below frees it because no thread was created.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int err = pthread_create(threadHandle, &attr, event_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::printf("%s:%d:: ERROR. t_event_manager Loop : TH_CREATE", __FILE_NAME__, __LINE__);
    delete threadHandle;
    threadHandle = nullptr;
    return err;
  }
  return 1;
}

namespace {
int send_bbx_id(int msg_id) {
  BBX_MSG msg{};
  msg.mtype = MSG_TYPE_DEVICE_CTRL;
  msg.usrData.msg_id = msg_id;
  if (msg_queue_send(queue(qDevice, MSG_KEY_DEVICE_CTRL), &msg, sizeof msg.usrData) < 0) {
    std::printf("Send msg - failed\n");
    return 0;
  }
  return 1;
}
}  // namespace

int Send_Impact_Event_Msg() { return send_bbx_id(MSG_ID_IMPACT_EVENT); }

int Send_Event_Count_Msg(int msg_id) {
  if (msg_id != MSG_ID_PARKING_IMPACT_COUNT && msg_id != MSG_ID_PARKING_MOTION_COUNT) return 0;
  return send_bbx_id(msg_id);
}

// Only leaves a request for the next pass. A value other than 1 withdraws a waiting request but
// does not disarm the detector.
void gsensorRequestArm(int a) { armRequest = a == 1 ? 1 : 0; }

// Disabling does not discard a pending impact; it is sent once detection is enabled again.
void gsensorSetEnable(int a) { event_enabled = a > 0 ? 1 : 0; }

void gsensorSetState(int state) {
  gsensorState = state;
  std::printf("gsensorSetState: gsensor state set[%s] mode \n", state ? "parking" : "infinite");
}

int gsensorUpdateOdr() {
  const int parking = devicestatus.mParking;
  // exchange stores the new mode and returns the old one in a single step, so the costly shell
  // command runs once per change although each pass calls this twice.
  if (parking != lastParking.exchange(parking)) {
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "echo %s > %s", parking ? "0x08" : "0x07", kOdrPath);
    std::system(cmd);
  }
  return parking;
}

int gsensorGetThreshold() {
  return event_threshold(gsensorUpdateOdr(), bbx_cfg_info.mDrivingImpactSense,
                         bbx_cfg_info.mParkingImpactSense);
}

int Send_Sensor_Data_To_CloudAgent(float x, float y, float z) {
  // Zero-filled, so without a valid fix the position, speed, course and signal fields go out as 0.
  CLOUD_MSG msg{};
  msg.mtype = MSG_TYPE_CLOUD;
  msg.usrData.msg_id = 1;
  CLOUD_SENSOR_SAMPLE& s = msg.usrData.sample;
  const GpsState& g = gpsInfo;
  s.gps_time[0] = g.hour;
  s.gps_time[1] = g.minute;
  s.gps_time[2] = g.second;
  s.gps_time[3] = g.year;
  s.gps_time[4] = g.month;
  s.gps_time[5] = g.day;
  const bool valid = g.status == 'A';
  s.gps_status = valid ? 'A' : 'V';
  s.fix_mode = uint8_t(g.fixMode);
  if (valid) {
    s.snr_mean = uint8_t(g.snrMean);
    s.snr_max = uint8_t(g.snrMax);
    s.latitude = g.latitude;
    s.longitude = g.longitude;
    s.speed = float(g.speed);
    s.course = float(g.course);
    // Clamped at both ends: a negative length would become a huge size_t in memcpy.
    const int len = g.rmcLen < 0 ? 0 : (g.rmcLen > GPS_RMC_TEXT_MAX ? GPS_RMC_TEXT_MAX : g.rmcLen);
    std::memcpy(s.rmc, g.rmcText, size_t(len));
  } else {
    std::memcpy(s.rmc, kEmptyRmc, std::strlen(kEmptyRmc));
  }
  s.accel[0] = x;
  s.accel[1] = y;
  s.accel[2] = z;
  const time_t now = local_now(nullptr);
  tm t;
  gmtime_r(&now, &t);
  s.local_time[0] = t.tm_hour;
  s.local_time[1] = t.tm_min;
  s.local_time[2] = t.tm_sec;
  s.local_time[3] = t.tm_year + 1900;
  s.local_time[4] = t.tm_mon + 1;
  s.local_time[5] = t.tm_mday;

  // This thread owns the accelerometer and settings fields of the overlay record; the GPS
  // thread writes only its own (SetOsdGpsInfo).
  g_osdInfo.accel[0] = x;
  g_osdInfo.accel[1] = y;
  g_osdInfo.accel[2] = z;
  std::memcpy(g_osdInfo.country, gCountryCode, sizeof g_osdInfo.country);
  g_osdInfo.mSafeDriveDbVersion = bbx_cfg_info.mSafeDriveDbVersion;
  g_osdInfo.mGmtHour = bbx_cfg_info.Environment_cfg.mGmtHour;
  g_osdInfo.mGmtMinute = bbx_cfg_info.Environment_cfg.mGmtMinute;
  g_osdInfo.m_Volume = bbx_cfg_info.Environment_cfg.m_Volume;
  // Copied after the fields above are set, so the message carries this sample together with the
  // latest values from the GPS thread.
  std::memcpy(&msg.usrData.osd, &g_osdInfo, sizeof g_osdInfo);
  return msg_queue_send(queue(qCloud, MSG_KEY_CLOUD), &msg, sizeof msg.usrData) < 0 ? 0 : 1;
}

// Copies field by field because assigning the whole record would overwrite the accelerometer and
// settings fields.
void SetOsdGpsInfo(const OSD_INFO* info) {
  if (!info) return;
  g_osdInfo.gps_speed = info->gps_speed;
  g_osdInfo.gps_3d_fix = info->gps_3d_fix;
  g_osdInfo.gps_state = info->gps_state;
  g_osdInfo.gps_ttff = info->gps_ttff;
  g_osdInfo.gps_monitor = info->gps_monitor;
  g_osdInfo.snr_max = info->snr_max;
  g_osdInfo.snr_mean5 = info->snr_mean5;
  std::memcpy(g_osdInfo.snr_top, info->snr_top, sizeof g_osdInfo.snr_top);
}

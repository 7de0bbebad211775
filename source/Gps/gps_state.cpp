// The shared GPS records, their resets, the per-pass publication with its messages to
// DeviceCtrl_Thread, and the system clock from GPS time.
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

#include "Gps/gps_internal.h"
#include "Gps/gps_link.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "dashcam/log.h"

// --- shared records ---------------------------------------------------------------------------
GpsState gpsInfo;
GpsSample gGpsData;
GpsMonitor gMonitorData;
// Last sentence with status 'A'. gpsUpdateData hands it out again while the receiver reports no
// valid position.
GpsSentence gpsValidInfo;
GpsUserData gUserData;

int snr[16];
float snr_avr;
int snr_cnt;
int snr_max;
int msg_num;
int gsv_num;

// Zero or below means no open port: both readers return at once without touching the descriptor.
std::atomic<int> gpsFd{0};
// Follows the status letter seen by the last gpsUpdateData and also selects the reader in
// gpsReceive. Added to gpsPlug it gives the published status 0, 1 or 2.
std::atomic<int> gpsDataStatus{0};
std::atomic<int> gpsPlug{0};

// --- driver state -----------------------------------------------------------------------------
int gpsBaud = 9600;
uint8_t gpsBaudSwitchPending;
int gpsFrameState;
char gpsRxBuf[GPS_RX_BUF];
uint32_t gpsRxFill;
uint8_t gpsIdleCount;
// Cleared at the end of each completed gpsUpdateData, so that a clock step uses a sentence that
// arrived since the previous pass, not an ageing time.
uint8_t gpsNewRmc;
// Atomic because gpsCheckTimeDiff raises it from the hub thread while gps_clock_pass consumes it.
std::atomic<uint8_t> gpsClockRequest{0};
int gpsClockCountdown;
uint8_t gpsTestMode;

namespace {

// Written by gpsCheckTimeDiff in the hub thread as well.
std::atomic<double> gpsTimeDiff{0};
int gpsMsgQueue = -1;
// Status last reported to DeviceCtrl_Thread. Messages are sent on a change against this value, not
// against gGpsData.status, which resets may overwrite in between.
int gpsLastStatus;
// Start and end of the current acquisition (steady clock), for the time to fix.
std::chrono::steady_clock::time_point gpsAcquireStart;
bool gpsFixNoted;

constexpr char GPS_DEFAULT_RMC[] = "$GPRMC,,V,3724.15627,N,12706.74008,E,,,,,,A*6E\r";
constexpr int GPS_CLOCK_FIRST_PASSES = 300;   // valid passes before the first comparison
constexpr int GPS_CLOCK_PERIOD_PASSES = 1000;  // valid passes between comparisons
constexpr double GPS_CLOCK_DRIFT_MAX = 20;     // seconds tolerated between comparisons
constexpr double GPS_CLOCK_DRIFT_ASKED = 2;    // seconds tolerated on the hub's request
constexpr double GPS_MPH_PER_KMH = 0.6214;
// A receiver with the week-number rollover fault reports a date 1024 weeks early (which a
// two-digit year can also turn into 20xx late): the clock is only stepped to years from the
// firmware's build year to 20 years after it.
constexpr int GPS_CLOCK_YEARS_AHEAD = 20;
constexpr int gps_build_year() {
  constexpr const char* date = __DATE__;  // "Mmm dd yyyy"
  return (date[7] - '0') * 1000 + (date[8] - '0') * 100 + (date[9] - '0') * 10 + (date[10] - '0');
}

// Both ends are included: a build of 2025 accepts 2025 to 2045, so a 2026 date reported 1024 weeks
// early, in 2006, is refused.
bool gps_year_plausible(int year) {
  return year >= gps_build_year() && year <= gps_build_year() + GPS_CLOCK_YEARS_AHEAD;
}

void gps_sentence_default(GpsSentence* s) {
  std::memset(s, 0, sizeof(*s));
  std::memcpy(s->text, GPS_DEFAULT_RMC, sizeof(GPS_DEFAULT_RMC) - 1);
  s->len = static_cast<int32_t>(sizeof(GPS_DEFAULT_RMC) - 1);
}

uint8_t& gps_sample_status() { return gGpsData.status; }

// The field is a plain byte in a shared record, so it is accessed through atomic_ref to let other
// threads load it without a data race.
void gps_status_store(uint8_t value) {
  std::atomic_ref<uint8_t>(gps_sample_status()).store(value);
}

// Seconds between the GPS fields and the system clock.
double gps_clock_diff() {
  return std::fabs(static_cast<double>(gpsFieldsToUtc() - static_cast<int64_t>(time(nullptr))));
}

// Clock steps of a pass with status 'A'.
void gps_clock_pass() {
  // The countdown starts at 300 and drops once per valid pass, so pass 301 makes the first
  // comparison and pass 1301 the next. It is reloaded even without a 3-D fix, which puts the next
  // attempt off by a full period.
  if (gpsClockCountdown <= 0) {
    if (gpsInfo.fixMode == 3) {
      if (gpsTimeValid() == 1) {
        gpsTimeDiff = gps_clock_diff();
        if (gpsTimeDiff >= GPS_CLOCK_DRIFT_MAX) gpsClockRequest = 1;
      } else {
        // Out-of-range fields discard the whole state. Status becomes 'V', so the step below is
        // skipped and the next pass takes the void branch of gpsUpdateData.
        gpsResetInfo();
      }
    }
    gpsClockCountdown = GPS_CLOCK_PERIOD_PASSES;
  }
  --gpsClockCountdown;
  // A request without a fresh RMC stays pending for a later pass. If the sentence is new, the
  // comparison above and the clock step happen in the same pass.
  if (gpsClockRequest == 0 || gpsNewRmc == 0) return;
  if (gpsInfo.status == 'A' && gpsInfo.fixMode == 3) {
    if (gpsTimeValid() == 1 && !gps_year_plausible(gpsInfo.year)) {
      BBX_ERR("gps time %04d-%02d-%02d %02d:%02d:%02d refused: year outside %d..%d\n",
              gpsInfo.year, gpsInfo.month, gpsInfo.day, gpsInfo.hour, gpsInfo.minute,
              gpsInfo.second, gps_build_year(), gps_build_year() + GPS_CLOCK_YEARS_AHEAD);
    } else if (gpsTimeValid() == 1) {
      // UTC through the platform's clock function, which sets the RTC too.
      if (gpsLink.clockSet(static_cast<time_t>(gpsFieldsToUtc())) != 0) {
        BBX_ERR("gps clock set failed\n");
      }
    } else {
      gpsResetInfo();
    }
  }
  // Dropped whatever the outcome, including a refused year, a lost 3-D fix or a failed set.
  // Another attempt needs a new comparison that exceeds its limit.
  gpsClockRequest = 0;
}

// The length must already be checked against GPS_RMC_TEXT_MAX, as gpsUpdateData does. Clearing
// first removes the tail of a longer earlier sentence.
void gps_copy_sentence(GpsSentence* dst, const char* text, int len) {
  std::memset(dst->text, 0, sizeof(dst->text));
  std::memcpy(dst->text, text, static_cast<size_t>(len));
  dst->len = len;
}

// The previous pass's status decides both unit and message. At 100 km/h with mph selected, the
// pass that gains the fix stores 100 silently; the next stores 62 (62.14 truncated) and sends the
// message.
void gps_publish_speed(int previous) {
  int value = gpsToInt(gpsInfo.speed);
  if (previous == 2 && gpsLink.speedUnitGet() != 0) value = gpsToInt(gpsInfo.speed * GPS_MPH_PER_KMH);
  std::atomic_ref<int32_t> speed(gGpsData.speed);
  if (value == speed.load()) return;
  speed.store(value);
  if (previous == 2) Gps_Send_Msg_To_DeviceCtrl(gpsMsgQueue, MSG_ID_GPS_SPEED);
}

void gps_publish_status() {
  const int status = gpsDataStatus + gpsPlug;
  gps_status_store(static_cast<uint8_t>(status));
  if (status == gpsLastStatus) return;
  const int before = gpsLastStatus;
  gpsLastStatus = status;
  // The steady clock keeps the time to fix unaffected when gps_clock_pass steps the system clock
  // during the acquisition.
  const auto now = std::chrono::steady_clock::now();
  // The acquisition starts at the receiver's first delivery, also when its first sentence
  // already carries a fix (0 -> 2 in one pass).
  if (before == 0 && status != 0) {
    gpsAcquireStart = now;
    gpsFixNoted = false;
  }
  switch (status) {
    case 0:
      Gps_Send_Msg_To_DeviceCtrl(gpsMsgQueue, MSG_ID_GPS_NONE);
      break;
    case 1:
      Gps_Send_Msg_To_DeviceCtrl(gpsMsgQueue, MSG_ID_GPS_CONNECTED);
      if (before == 2) {  // fix lost: a new acquisition
        gpsAcquireStart = now;
        gpsFixNoted = false;
      }
      break;
    case 2:
      Gps_Send_Msg_To_DeviceCtrl(gpsMsgQueue, MSG_ID_GPS_FIX);
      if (!gpsFixNoted) {
        gpsFixNoted = true;
        gMonitorData.timeToFix = static_cast<int32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - gpsAcquireStart).count());
      }
      break;
    default:
      break;
  }
}

}  // namespace

// Converting a NaN or an out-of-range double to int is undefined in C++, so NaN becomes 0 and
// large values stop at the int limits. Fractions are cut towards zero: 59.99 gives 59.
int gpsToInt(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);
}

// timegm reads the fields as UTC whatever the process's zone. It also normalises bad values,
// turning month 13 into January of the next year, so gpsTimeValid must pass before the result may
// set the clock.
int64_t gpsFieldsToUtc() {
  tm t{};
  t.tm_year = gpsInfo.year - 1900;
  t.tm_mon = gpsInfo.month - 1;
  t.tm_mday = gpsInfo.day;
  t.tm_hour = gpsInfo.hour;
  t.tm_min = gpsInfo.minute;
  t.tm_sec = gpsInfo.second;
  t.tm_isdst = 0;
  return static_cast<int64_t>(timegm(&t));
}

double gpsTimeDiffGet() { return gpsTimeDiff; }

// Course, time zone and hemispheres survive the reset; everything else returns to defaults with
// status 'V', which keeps clock steps off until a valid RMC is parsed.
void gpsResetInfo() {
  const double course = gpsInfo.course;
  const int32_t zone = gpsInfo.timeZone;
  const char latH = gpsInfo.latHemisphere, lonH = gpsInfo.lonHemisphere;
  std::memset(&gpsInfo, 0, sizeof(gpsInfo));
  gpsInfo.course = course;
  gpsInfo.timeZone = zone;
  gpsInfo.latHemisphere = latH;
  gpsInfo.lonHemisphere = lonH;
  gpsInfo.day = 1;
  gpsInfo.month = 1;
  gpsInfo.year = 2019;
  gpsInfo.status = 'V';
  gpsInfo.latitude = 3731.4105;  // defaults of the module's format, not degrees
  gpsInfo.longitude = 12606.0444;
  std::memcpy(gpsInfo.rmcText, GPS_DEFAULT_RMC, sizeof(GPS_DEFAULT_RMC) - 1);
  gpsInfo.rmcLen = static_cast<int32_t>(sizeof(GPS_DEFAULT_RMC) - 1);
  if (gpsDebugMode == 1) std::memset(&gMonitorData, 0, sizeof(gMonitorData));
}

void gpsInit() {
  gpsPlug = 0;
  gpsResetInfo();
  gps_sentence_default(&gpsValidInfo);
  gpsClockCountdown = GPS_CLOCK_FIRST_PASSES;
  gps_status_store(0);
  std::atomic_ref<int32_t>(gGpsData.speed).store(0);
  std::memset(&gMonitorData, 0, sizeof(gMonitorData));
  // Must follow the memset: -1 marks that no fix has been timed yet, whereas 0 is a real result
  // for a fix within the first second.
  gMonitorData.timeToFix = -1;
}

// The line reader calls this when zero bytes reveal a wrong port speed. gpsLastStatus is left
// alone, so the next gpsPublish still compares with what was last reported.
void gpsClearAll() {
  gpsResetInfo();
  std::memset(gpsRxBuf, 0, sizeof(gpsRxBuf));
  gpsRxFill = 0;
  std::memset(gpsInfo.rmcText, 0, sizeof(gpsInfo.rmcText));
  std::memset(gUserData.sentence.text, 0, sizeof(gUserData.sentence.text));
  std::memset(gpsValidInfo.text, 0, sizeof(gpsValidInfo.text));
  gps_status_store(0);
  std::atomic_ref<int32_t>(gGpsData.speed).store(0);
  gGpsData.course = 0;
  gGpsData.latitude = 0;
  gGpsData.longitude = 0;
}

// Limits are inclusive, so second 60 passes, and the zone may run from -12 to 13. The year is not
// judged here; gps_clock_pass checks it separately.
int gpsTimeValid() {
  const GpsState& g = gpsInfo;
  const bool zone = g.timeZone + 12 >= 0 && g.timeZone + 12 <= 25;
  const bool time = g.hour <= 24 && g.minute <= 60 && g.second <= 60 && g.hour >= 0 &&
                    g.minute >= 0 && g.second >= 0;
  const bool date = g.month >= 1 && g.month <= 12 && g.day >= 1 && g.day <= 31;
  return zone && g.status == 'A' && time && date ? 1 : 0;
}

void gpsSampleStatusSet(uint8_t status) { gps_status_store(status); }

void gpsGetSample(GpsSample* sample) {
  sample->status = std::atomic_ref<uint8_t>(gps_sample_status()).load();
  // Taken from gpsInfo, so it stays in km/h even when gGpsData.speed holds mph. Narrowing to float
  // first can round up to a whole number: 59.9999999 becomes 60, not 59.
  sample->speed = gpsToInt(static_cast<float>(gpsInfo.speed));
  sample->course = gpsToInt(gpsInfo.course);
  sample->latitude = static_cast<float>(gpsInfo.latitude);
  sample->longitude = static_cast<float>(gpsInfo.longitude);
}

int gpsUpdateData() {
  const int rmcLen = gpsInfo.rmcLen;
  // Bad lengths leave everything untouched, including gpsNewRmc and gpsDataStatus.
  if (rmcLen < 0 || rmcLen >= GPS_RMC_TEXT_MAX || gpsValidInfo.len < 0 ||
      gpsValidInfo.len >= GPS_RMC_TEXT_MAX) {
    return -1;
  }
  gps_copy_sentence(&gUserData.sentence, gpsInfo.rmcText, rmcLen);
  if (gpsInfo.status == 'A') {
    gps_copy_sentence(&gpsValidInfo, gpsInfo.rmcText, rmcLen);
    gps_clock_pass();
    gpsDataStatus = 1;
  } else {
    gps_copy_sentence(&gUserData.sentence, gpsValidInfo.text, gpsValidInfo.len);
    gpsDataStatus = 0;
  }
  gpsNewRmc = 0;
  return 0;
}

// Runs once per thread pass. The data must be updated first, since the status is derived from
// gpsDataStatus, and speed goes out before status, so a newly gained fix is announced before any
// speed message.
void gpsPublish() {
  const int previous = gpsLastStatus;
  gpsUpdateData();
  gps_publish_speed(previous);
  gps_publish_status();
  if (gpsLink.cardPresent() == 1) {
    const uint8_t status = std::atomic_ref<uint8_t>(gps_sample_status()).load();
    // Scaled to integers: 37.5665 becomes 3756650 and an HDOP of 0.95 becomes 95. Speed is km/h
    // here regardless of the display unit.
    gpsLink.driveDataSet(status, gpsToInt(gpsInfo.latitude * 100000),
                         gpsToInt(gpsInfo.longitude * 100000), gpsToInt(gpsInfo.speed),
                         gpsToInt(gpsInfo.hdop * 100));
  }
}

void gpsPublishReset(int queue) {
  gpsMsgQueue = queue;
  gpsLastStatus = 0;
  gpsFixNoted = false;
}

int gpsLastStatusGet() { return gpsLastStatus; }

// Repeated calls send one message, because the first sets gpsLastStatus to 0.
void gpsReportNone() {
  gps_status_store(0);
  if (gpsLastStatus == 0) return;
  gpsLastStatus = 0;
  Gps_Send_Msg_To_DeviceCtrl(gpsMsgQueue, MSG_ID_GPS_NONE);
}

// Returns -1 without a valid RMC, 0 without a 3-D fix and 1 once compared, even if the clock is
// close enough. It just raises the request; the GPS thread sets the clock on its next pass with a
// new RMC.
int gpsCheckTimeDiff() {
  if (gpsInfo.status != 'A') return -1;
  if (gpsInfo.fixMode != 3) return 0;
  gpsTimeDiff = gps_clock_diff();
  if (gpsTimeDiff >= GPS_CLOCK_DRIFT_ASKED) gpsClockRequest = 1;
  return 1;
}

int Gps_Send_Msg_To_DeviceCtrl(int queue, int msgId) {
  BBX_MSG msg{};
  msg.mtype = MSG_TYPE_DEVICE_CTRL;
  msg.usrData.msg_id = msgId;
  // The size covers the payload without mtype, as System V queues count it.
  return msg_queue_send(queue, &msg, sizeof(msg.usrData));
}

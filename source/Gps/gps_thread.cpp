// The GPS thread: start, loop and pacing, stop requests during doze, receiver loss, and the
// once-a-second OSD copy for the hub.
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Gps/gps_internal.h"
#include "Gps/gps_link.h"
#include "Msg/msg_queue.h"
#include "dashcam/log.h"

std::atomic<int> gps_thread_flag{0};
std::atomic<uint8_t> gpsDebugMode{0};
std::atomic<uint8_t> gpsLog_Stop{0};

namespace {

constexpr char GPS_DEBUG_MARKER[] = "/mnt/extsd/GPS_DEBUG";
constexpr int GPS_STOP_WAIT_MS = 10000;  // StopGpsManager waits this long for the thread

std::atomic<uint8_t> gps_stop_flag{0};
std::atomic<uint8_t> gpsReinitDone{0};
// 1 from the thread's start to its last access of the port and records.
std::atomic<int> gpsThreadAlive{0};

// The stop request's re-initialisation. What the module sent before it was switched off is
// dropped with the state: parsed after a long doze it would publish an old position and time.
void gps_reinit_once() {
  if (gpsReinitDone) return;
  std::printf(BBX_COLOR_DBG "[FUN]%s [LINE]%d  call gpsInit function~\n" BBX_COLOR_END,
              "GpsThread", __LINE__);
  gpsInit();
  gpsFlushInput();
  gpsReinitDone = 1;
}

void gps_thread_start() {
  std::memset(&gGpsData, 0, sizeof(gGpsData));
  gpsOpenPort();
  if (gpsDebugMode == 1) gpsLogStart();
  gpsInit();
  gpsPublishReset(msg_queue_open(MSG_KEY_DEVICE_CTRL, "Gps"));
}

constexpr int GPS_PASS_MS = 10;
// A silent port is waited on for at most this many passes, so that stop requests and doze
// are still seen within 100 ms, the doze pass's own period.
constexpr int GPS_QUIET_WAIT_PASSES = 10;

// The wait between two passes of the receiver-present state. The module sends one burst a
// second; the empty passes between bursts only count (gpsQuietPasses), so while the port
// stays silent the thread sleeps on it and counts the passes that went by, instead of waking
// every 10 ms for an empty read. Passes are never closer than 10 ms.
void gps_await_next_pass() {
  const int allowed = gpsQuietPassesAllowed(GPS_QUIET_WAIT_PASSES - 1);
  const int fd = gpsFd;
  if (allowed <= 0 || fd <= 0) {
    gpsSleepMs(GPS_PASS_MS);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  pollfd port{fd, POLLIN, 0};
  poll(&port, 1, (allowed + 1) * GPS_PASS_MS);
  auto waited = [start] {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
  };
  if (const int ms = waited(); ms < GPS_PASS_MS) gpsSleepMs(GPS_PASS_MS - ms);
  gpsQuietPasses(std::min(allowed, waited() / GPS_PASS_MS - 1));
}

void gps_thread_pass() {
  if (gpsLink.dozeMode() == 1) {
    if (gps_stop_flag) gps_reinit_once();
    gpsSleepMs(100);
    return;
  }
  if (gps_stop_flag) {
    std::printf(BBX_COLOR_DBG "[FUN]%s [LINE]%d  gps_stop_flag setting!!!\n" BBX_COLOR_END,
                "GpsThread", __LINE__);
    gps_reinit_once();
    gpsSleepMs(1000);
    return;
  }
  gpsReceive(0);
  if (gpsPlug == 0) {
    gpsDataStatus = 0;
    gpsClearAll();
    gpsReportNone();
    gpsSleepMs(1000);
    return;
  }
  gpsPublish();
  gps_await_next_pass();
}

}  // namespace

void* GpsThread(void*) {
  gps_thread_start();
  while (gps_thread_flag != 0) gps_thread_pass();
  gpsThreadAlive = 0;
  return nullptr;
}

void StartGpsManager() {
  int expected = 0;
  if (!gps_thread_flag.compare_exchange_strong(expected, 1)) return;
  gpsDebugMode = access(GPS_DEBUG_MARKER, F_OK) == 0 ? 1 : 0;
  gpsThreadAlive = 1;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, GpsThread, nullptr);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    BBX_ERR("GpsManager thread create failed %d\n", err);
    std::abort();
  }
  pthread_setname_np(thread, "GpsManager");
}

void StopGpsManager() {
  gps_thread_flag = 0;
  // The thread is detached; closing the port under a running read would hand its descriptor
  // number to whoever opens next, so wait until the thread is out (one pass is at most ~2 s).
  for (int waited = 0; gpsThreadAlive != 0 && waited < GPS_STOP_WAIT_MS; waited += 10) {
    gpsSleepMs(10);
  }
  if (gpsThreadAlive != 0) {
    BBX_ERR("GpsManager did not stop\n");
    return;
  }
  gpsDataStatus = 0;
  gpsClearAll();
  gpsClosePort();
  if (gpsDebugMode == 1 && gpsLog_Stop != 2) gpsLogFinish();
}

void setGpsStopFlag(int on) {
  if (on != 0) {
    gpsReinitDone = 0;
    gps_stop_flag = 1;
  } else {
    gps_stop_flag = 0;
  }
}

int gpsQuietPassesAllowed(int most) {
  // Only in the bulk reader's state after an empty read, with a valid fix (each pass then
  // runs the clock countdown and nothing else that changes).
  if (gpsIdleCount == 0 || gpsPlug != 1 || gpsDataStatus != 1 || gpsDebugMode != 0 ||
      gpsInfo.status != 'A') {
    return 0;
  }
  // The pass that declares the receiver lost and the one that compares the clock run as
  // passes of their own.
  return std::max(0, std::min({most, GPS_BULK_IDLE_READS - 1 - int(gpsIdleCount), gpsClockCountdown}));
}

void gpsQuietPasses(int n) {
  if (n <= 0) return;
  gpsIdleCount = static_cast<uint8_t>(gpsIdleCount + n);
  gpsClockCountdown -= n;
}

void gpsOsdBuild(OSD_INFO* block) {
  std::memset(block, 0, sizeof(*block));
  if (std::atomic_ref<uint8_t>(gGpsData.status).load() == 0) return;
  block->gps_speed = gpsToInt(gpsInfo.rawSpeed);
  block->gps_3d_fix = gMonitorData.fixMode == 3 ? 1 : 0;
  block->gps_state = gpsInfo.hdop;
  block->gps_ttff = gMonitorData.timeToFix;
  block->gps_monitor = gMonitorData.satsInView;
  std::array<int, GPS_MONITOR_SATS> snrs;
  for (int i = 0; i < GPS_MONITOR_SATS; ++i) snrs[i] = gMonitorData.sats[i].snr;
  std::sort(snrs.begin(), snrs.end(), [](int a, int b) { return a > b; });
  int64_t sum = 0;
  for (int i = 0; i < 5; ++i) {
    block->snr_top[i] = snrs[i];
    sum += snrs[i];
  }
  block->snr_max = snrs[0];
  block->snr_mean5 = static_cast<int32_t>(sum / 5);
}

void updateOsdGpsInfo() {
  OSD_INFO block;
  gpsOsdBuild(&block);
  gpsLink.osdSet(&block);
}

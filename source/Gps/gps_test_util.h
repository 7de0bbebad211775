// Test helpers of the GPS unit: checksummed sentences, a reset of the driver state, and fake
// neighbours that record what the unit asked of them.
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "Gps/gps.h"
#include "Gps/gps_internal.h"
#include "Gps/gps_link.h"

// "$" + body + "*hh" + CR LF (CR LF arrive as "\n\n" through the port's CR mapping).
inline std::string gpsTestSentence(const std::string& body, bool badSum = false) {
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  if (badSum) sum ^= 1;
  char tail[8];
  std::snprintf(tail, sizeof(tail), "*%02X\n\n", sum);
  return "$" + body + tail;
}

// Frames text as the readers hand it over (a writable, zero-terminated copy).
inline int gpsTestFrame(const std::string& text, int lineMode = 0) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  gpsFrameState = 0;
  return gpsFrameSentence(buf.data(), text.size(), 0, lineMode);
}

// Driver state as at thread start.
inline void gpsTestReset() {
  gpsInit();
  gpsClearAll();
  gpsInit();
  gpsInfo.course = 0;
  gpsDataStatus = 0;
  gpsFrameState = 0;
  gpsBaudSwitchPending = 0;
  gpsNewRmc = 0;
  gpsClockRequest = 0;
  gpsTestMode = 0;
  snr_avr = 0;
  snr_cnt = 0;
  snr_max = 0;
  msg_num = 0;
  gsv_num = 0;
}

// Fake neighbours; installed for the lifetime of the object.
struct GpsFakeLinks {
  static inline std::atomic<uint8_t> baud{1};
  static inline std::atomic<int> commits{0};
  static inline std::atomic<uint8_t> speedUnit{0};
  static inline std::atomic<int> overTemp{0};
  static inline std::atomic<int> card{0};
  static inline std::atomic<int> doze{0};
  static inline std::mutex lock;
  static inline std::vector<time_t> clockSets;
  static inline std::vector<OSD_INFO> osd;
  static inline std::vector<std::vector<int>> drive;

  GpsLink saved = gpsLink;

  GpsFakeLinks() {
    baud = 1;
    commits = 0;
    speedUnit = 0;
    overTemp = 0;
    card = 0;
    doze = 0;
    {
      std::lock_guard<std::mutex> g(lock);
      clockSets.clear();
      osd.clear();
      drive.clear();
    }
    gpsLink.baudSettingGet = [] { return baud.load(); };
    gpsLink.baudSettingSet = [](uint8_t v) { baud = v; };
    gpsLink.commitSetting = [] { return ++commits, 1; };
    gpsLink.speedUnitGet = [] { return speedUnit.load(); };
    gpsLink.clockSet = [](time_t t) {
      std::lock_guard<std::mutex> g(lock);
      clockSets.push_back(t);
      return 0;
    };
    gpsLink.coreOverTemp = [] { return overTemp.load(); };
    gpsLink.cardPresent = [] { return card.load(); };
    gpsLink.dozeMode = [] { return doze.load(); };
    gpsLink.osdSet = [](const OSD_INFO* b) {
      std::lock_guard<std::mutex> g(lock);
      osd.push_back(*b);
    };
    gpsLink.driveDataSet = [](uint8_t s, int lat, int lon, int speed, int hdop) {
      std::lock_guard<std::mutex> g(lock);
      drive.push_back({s, lat, lon, speed, hdop});
      return 0;
    };
  }
  ~GpsFakeLinks() { gpsLink = saved; }
  GpsFakeLinks(const GpsFakeLinks&) = delete;
  GpsFakeLinks& operator=(const GpsFakeLinks&) = delete;

  static std::vector<time_t> clocks() {
    std::lock_guard<std::mutex> g(lock);
    return clockSets;
  }
};

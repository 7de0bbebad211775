// Publication of the parsed data: fix-state and speed messages, the drive-log feed, the OSD
// block, and the clock set from GPS time. Runs in the device box (it uses a message queue).
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Gps/gps_test_util.h"
#include "Msg/msg_ids.h"

namespace {

std::string S(const std::string& body) { return gpsTestSentence(body); }

// An RMC with status A whose date and time are t (UTC) and the given speed.
std::string rmcAt(time_t t, double kmh = 0, char status = 'A') {
  tm u{};
  gmtime_r(&t, &u);
  char body[160];
  std::snprintf(body, sizeof(body),
                "GPRMC,%02d%02d%02d.000,%c,3733.990,N,12658.680,E,%.3f,90.0,%02d%02d%02d,,",
                u.tm_hour, u.tm_min, u.tm_sec, status, kmh / 1.852, u.tm_mday, u.tm_mon + 1,
                u.tm_year % 100);
  return S(body);
}

std::string gsa(int fix) {
  return S("GPGSA,A," + std::to_string(fix) + ",01,02,03,04,05,,,,,,,,1.8,0.95,1.5");
}

class GpsStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gpsTestReset();
    queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(queue, 0);
    gpsPublishReset(queue);
  }
  void TearDown() override { msgctl(queue, IPC_RMID, nullptr); }

  // Message ids waiting on the queue, oldest first.
  std::vector<int> messages() {
    std::vector<int> ids;
    struct {
      long mtype;
      unsigned char body[524];
    } m;
    while (msgrcv(queue, &m, sizeof(m.body), 0, IPC_NOWAIT) == 524) {
      EXPECT_EQ(m.mtype, 101);
      int id;
      std::memcpy(&id, m.body, sizeof(id));
      ids.push_back(id);
    }
    return ids;
  }

  // Passes of the thread with a receiver present.
  void passes(int n) {
    gpsPlug = 1;
    for (int i = 0; i < n; ++i) gpsPublish();
  }

  GpsFakeLinks links;
  int queue = -1;
};

// --- clock from GPS time -------------------------------------------------------------------

struct ClockCase {
  const char* name;
  int ahead;        // seconds the GPS is ahead of the clock
  int fix;          // GSA fix type
  bool ask;         // message 83 before the next RMC
  int checkResult;  // gpsCheckTimeDiff's result when asked
  bool set;         // the clock is set
};

TEST_F(GpsStateTest, ClockIsSetOnlyForA3DFixFarEnoughOff) {
  const ClockCase cases[] = {
      {"25 s ahead, 3-D: set at the first comparison", 25, 3, false, 0, true},
      {"25 s behind, 3-D: set at the first comparison", -25, 3, false, 0, true},
      {"5 s ahead, 3-D, not asked: left alone", 5, 3, false, 0, false},
      {"5 s ahead, 3-D, message 83: set", 5, 3, true, 1, true},
      {"2 s ahead, 3-D, message 83: set", 2, 3, true, 1, true},
      {"0 s, 3-D, message 83: left alone", 0, 3, true, 1, false},
      {"25 s ahead, 2-D: never compared", 25, 2, true, 0, false},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.name);
    gpsTestReset();
    GpsFakeLinks fresh;
    gpsTestFrame(gsa(c.fix));
    const time_t gpsTime = time(nullptr) + c.ahead;
    gpsTestFrame(rmcAt(gpsTime));
    // 300 valid passes go by before the first comparison; the RMC's "new" mark is used up.
    passes(300);
    EXPECT_TRUE(GpsFakeLinks::clocks().empty());
    if (c.ask) {
      EXPECT_EQ(gpsCheckTimeDiff(), c.checkResult);
    }
    passes(1);  // the comparison, but no new RMC since the last pass
    EXPECT_TRUE(GpsFakeLinks::clocks().empty());
    gpsTestFrame(rmcAt(gpsTime));
    passes(1);
    const auto sets = GpsFakeLinks::clocks();
    if (c.set) {
      ASSERT_EQ(sets.size(), 1u);
      EXPECT_EQ(sets[0], gpsTime);
    } else {
      EXPECT_TRUE(sets.empty());
    }
  }
}

TEST_F(GpsStateTest, FirstComparisonSetsTheClockInTheSamePass) {
  gpsTestFrame(gsa(3));
  const time_t gpsTime = time(nullptr) + 25;
  gpsTestFrame(rmcAt(gpsTime));
  passes(300);
  gpsTestFrame(rmcAt(gpsTime));
  passes(1);
  EXPECT_EQ(GpsFakeLinks::clocks(), std::vector<time_t>{gpsTime});
}

// The GPS fields are UTC: the zone of the process must not move the clock.
TEST_F(GpsStateTest, ClockIsSetInUtcWhateverTheZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "KST-9", 1);
  tzset();
  gpsTestFrame(gsa(3));
  const time_t gpsTime = time(nullptr) + 3;
  gpsTestFrame(rmcAt(gpsTime));
  EXPECT_EQ(gpsCheckTimeDiff(), 1);
  EXPECT_NEAR(gpsTimeDiffGet(), 3, 1);
  passes(1);
  EXPECT_EQ(GpsFakeLinks::clocks(), std::vector<time_t>{gpsTime});
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST_F(GpsStateTest, CheckTimeDiffResults) {
  EXPECT_EQ(gpsCheckTimeDiff(), -1);  // no valid RMC yet
  gpsTestFrame(rmcAt(time(nullptr) + 30));
  EXPECT_EQ(gpsCheckTimeDiff(), 0);   // no GSA: fix mode 0
  gpsTestFrame(gsa(3));
  EXPECT_EQ(gpsCheckTimeDiff(), 1);
  gpsTestFrame(rmcAt(time(nullptr) + 30, 0, 'V'));
  EXPECT_EQ(gpsCheckTimeDiff(), -1);
}

TEST_F(GpsStateTest, InvalidGpsDateResetsTheStateInsteadOfSettingTheClock) {
  gpsTestFrame(gsa(3));
  gpsTestFrame(S("GPRMC,120000.000,A,3733.990,N,12658.680,E,10,90.0,011326,,"));  // month 13
  passes(301);
  EXPECT_TRUE(GpsFakeLinks::clocks().empty());
  EXPECT_EQ(gpsInfo.status, 'V');
  EXPECT_EQ(gpsInfo.year, 2019);
}

// --- messages and published values -----------------------------------------------------------

TEST_F(GpsStateTest, FixStateAndSpeedMessagesInOrder) {
  GpsFakeLinks::speedUnit = 1;
  GpsFakeLinks::card = 1;
  passes(1);
  EXPECT_EQ(gGpsData.status, 1);
  gpsTestFrame(gsa(3));
  gpsTestFrame(rmcAt(time(nullptr), 100));
  passes(1);  // 100 km/h stored while the previous status was 1: no speed message
  EXPECT_EQ(gGpsData.status, 2);
  EXPECT_EQ(gGpsData.speed, 100);
  passes(5);  // now in mph: 62 once
  EXPECT_EQ(gGpsData.speed, 62);
  EXPECT_EQ(messages(), (std::vector<int>{MSG_ID_GPS_CONNECTED, MSG_ID_GPS_FIX, MSG_ID_GPS_SPEED}));
  EXPECT_GE(gMonitorData.timeToFix, 0);

  // Receiver lost: the thread reports 79 once.
  gpsReportNone();
  gpsReportNone();
  EXPECT_EQ(messages(), std::vector<int>{MSG_ID_GPS_NONE});
  EXPECT_EQ(gGpsData.status, 0);

  const auto& last = GpsFakeLinks::drive.back();
  EXPECT_EQ(last[0], 2);
  EXPECT_EQ(last[1], 3756650);  // 37.5665 degrees x 100000
  EXPECT_EQ(last[2], 12697800);
  EXPECT_EQ(last[3], 100);      // whole km/h
  EXPECT_EQ(last[4], 95);       // HDOP x 100
}

TEST_F(GpsStateTest, NoDriveFeedWithoutCard) {
  passes(3);
  EXPECT_TRUE(GpsFakeLinks::drive.empty());
}

TEST_F(GpsStateTest, VoidRmcPublishesTheLastValidSentence) {
  gpsTestFrame(rmcAt(time(nullptr)));
  passes(1);
  const std::string valid(gpsValidInfo.text, gpsValidInfo.len);
  EXPECT_EQ(valid.rfind("$GPRMC,", 0), 0u);
  gpsTestFrame(rmcAt(time(nullptr), 0, 'V'));
  passes(1);
  EXPECT_EQ(gpsDataStatus, 0);
  EXPECT_EQ(std::string(gUserData.sentence.text), valid);
}

TEST_F(GpsStateTest, OsdBlock) {
  OSD_INFO b;
  gpsOsdBuild(&b);
  for (size_t i = 0; i < sizeof(b); ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(&b)[i], 0) << i;

  gpsTestFrame(gsa(3));
  gpsTestFrame(S("GPGSV,2,1,06,01,40,083,21,02,17,308,45,03,07,344,,04,61,098,08"));
  gpsTestFrame(S("GPGSV,2,2,06,05,40,083,33,06,17,308,40"));
  gpsTestFrame(rmcAt(time(nullptr), 42.7));
  passes(1);
  gpsOsdBuild(&b);
  // The record is packed: its fields are read by value.
  EXPECT_EQ(int{b.gps_speed}, 42);
  EXPECT_EQ(int{b.gps_3d_fix}, 1);
  EXPECT_DOUBLE_EQ(double{b.gps_state}, 0.95);  // HDOP
  EXPECT_EQ(int{b.gps_monitor}, 6);              // satellites in view
  EXPECT_EQ(int{b.snr_max}, 45);
  const int top[] = {45, 40, 33, 21, 8, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(int{b.snr_top[i]}, top[i]) << i;
  EXPECT_EQ(int{b.snr_mean5}, (45 + 40 + 33 + 21 + 8) / 5);

  updateOsdGpsInfo();
  ASSERT_EQ(GpsFakeLinks::osd.size(), 1u);
  EXPECT_EQ(int{GpsFakeLinks::osd[0].snr_max}, 45);
}

TEST_F(GpsStateTest, SampleForTheSpeedCameraThread) {
  gpsTestFrame(gsa(3));
  gpsTestFrame(rmcAt(time(nullptr), 88.9));
  passes(2);
  GpsSample s{};
  gpsGetSample(&s);
  EXPECT_EQ(s.status, 2);
  EXPECT_EQ(s.speed, 88);
  EXPECT_EQ(s.course, 90);
  EXPECT_DOUBLE_EQ(s.latitude, static_cast<float>(37.5665));
}

}  // namespace

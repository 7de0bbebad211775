// Replay of receiver captures made by the track generator (sim/peers/gps) for the kinds of
// module found in the field: GP-only, single GN/GL/GA/GB/BD talkers, talkers mixed per
// sentence kind, a talker switch, no GSA, and the week-number rollover fault. Each capture is
// fed line by line through the framer with the thread's publication passes in between (100
// passes per second of track, as at the 10 ms pace). Runs in the device box (message queue).
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "Gps/gps_test_util.h"

namespace {

// Whole seconds of a wall-clock span, as the time-to-fix counts them.
int seconds_of(std::chrono::steady_clock::duration d) {
  return int(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

constexpr int PASSES_PER_SECOND = 100;
constexpr double TRACK_KMH = 60.0;

// ISO 8601 UTC of t, as the generator takes it.
std::string iso(time_t t) {
  tm u{};
  gmtime_r(&t, &u);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &u);
  return text;
}

// The bytes the generator writes for the arguments given (one burst per second).
std::string capture(const std::string& args) {
  const std::string cmd = "/usr/bin/python3 " GPS_SIM_DIR "/nmea_track.py " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct Replay {
  int lastStatus = 0;
  int fixAt = -1;       // second of track at which the status first became 2
  int maxSpeed = 0;
  std::vector<int> statusBySecond;
};

class GpsReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gpsTestReset();
    queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(queue, 0);
    gpsPublishReset(queue);
  }
  void TearDown() override { msgctl(queue, IPC_RMID, nullptr); }

  // Feeds the capture: every line framed as the line reader hands it over, one pass after
  // each line, the rest of each second's passes after its last line.
  Replay replay(const std::string& data, Replay r = {}) {
    gpsPlug = 1;
    int passes = 0;
    std::string line;
    auto pass = [&] {
      gpsPublish();
      ++passes;
      const int status = gGpsData.status;
      if (status == 2 && r.fixAt < 0) r.fixAt = static_cast<int>(r.statusBySecond.size());
      r.maxSpeed = std::max(r.maxSpeed, static_cast<int>(gGpsData.speed));
      r.lastStatus = status;
    };
    for (char c : data) {
      if (c == '\r') continue;
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      gpsTestFrame(line + "\n");
      pass();
      // A burst starts with its RMC (the generator's default order): close the second.
      if (line.find("RMC,") != std::string::npos) {
        while (passes < PASSES_PER_SECOND) pass();
        passes = 0;
        r.statusBySecond.push_back(r.lastStatus);
      }
      line.clear();
    }
    return r;
  }

  GpsFakeLinks links;
  int queue = -1;
};

struct Kind {
  const char* name;
  const char* args;   // generator arguments beyond --seconds, --cold and --start
  bool speedShown;    // the 3-D fix is known (a GSA arrives), so speed is published
  bool clockStepped;  // the receiver's time is a plausible one
  int yearsBack;      // the capture's start, this many years before now (rollover cases)
};

const Kind KINDS[] = {
    {"GP only", "--talker GP", true, true, 0},
    {"GN talker", "--talker GN --gsa-split", true, true, 0},
    {"GL talker", "--talker GL", true, true, 0},
    {"GA talker", "--talker GA", true, true, 0},
    {"GB talker", "--talker GB", true, true, 0},
    {"BD talker", "--talker BD", true, true, 0},
    {"GP RMC with GN GSA", "--talkers RMC:GP,GSA:GN,GSV:GL --gsa-split", true, true, 0},
    {"GP then GN", "--switch 12:GN", true, true, 0},
    {"no GSA", "--order RMC,GGA,GSV", false, false, 0},
    {"week rollover", "--rollover-weeks 1024", true, false, 0},
    {"week rollover of 2019", "--rollover-weeks 1024", true, false, -1},
};

TEST_F(GpsReplayTest, ReceiverKinds) {
  for (const Kind& k : KINDS) {
    SCOPED_TRACE(k.name);
    SetUp();
    GpsFakeLinks::clockSets.clear();
    const time_t now = time(nullptr);
    // One hour behind the clock: far enough off for a clock step. The 2019 case is the
    // rollover that a two-digit year turns into 2099.
    const std::string start = k.yearsBack < 0 ? "2019-08-01T10:00:00" : iso(now - 3600);
    const std::string data = capture(std::string(k.args) + " --seconds 30 --cold 4 --start " +
                                     start + " --speed " + std::to_string(TRACK_KMH));
    ASSERT_FALSE(data.empty());
    const auto replay_start = std::chrono::steady_clock::now();
    const Replay r = replay(data);
    const auto replay_took = std::chrono::steady_clock::now() - replay_start;
    EXPECT_EQ(r.lastStatus, 2);
    EXPECT_EQ(r.fixAt, 4) << "the fix is published in the second it arrives";
    // 60 km/h travel as 32.397 knots: 59.99 km/h, published as 59.
    EXPECT_EQ(r.maxSpeed, k.speedShown ? int(TRACK_KMH) - 1 : 0);
    // The published position follows the track to its end (none frozen at a stale fix).
    EXPECT_NEAR(gpsInfo.latitude, 37.5665, 1e-4);
    const double moved = (29 - 4) * TRACK_KMH / 3.6;
    EXPECT_NEAR(gpsInfo.longitude,
                126.9780 + moved / (111320.0 * std::cos(37.5665 * M_PI / 180)), 1e-4);
    const auto clocks = GpsFakeLinks::clocks();
    if (k.clockStepped) {
      ASSERT_FALSE(clocks.empty());
      EXPECT_NEAR(static_cast<double>(clocks.front()), static_cast<double>(now - 3600 + 7), 3);
    } else {
      EXPECT_TRUE(clocks.empty());
    }
    // Timed within the replay, which takes as long as a busy machine makes it.
    EXPECT_GE(gMonitorData.timeToFix, 0);
    EXPECT_LE(gMonitorData.timeToFix, seconds_of(replay_took));
    TearDown();
  }
}

TEST_F(GpsReplayTest, FixLostAfterTalkerSwitchIsNotKeptValid) {
  const std::string start = iso(time(nullptr) - 3600);
  // GP with a fix for 10 s, then the module talks GN and has lost its fix.
  const std::string gp = capture("--seconds 10 --cold 2 --start " + start);
  const std::string gn = capture("--seconds 10 --cold 100 --talker GN --start " + start);
  Replay r = replay(gp);
  EXPECT_EQ(r.lastStatus, 2);
  r = replay(gn, r);
  EXPECT_EQ(r.lastStatus, 1);
  EXPECT_EQ(gpsInfo.status, 'V');
}

TEST_F(GpsReplayTest, TimeToFixStartsAtTheFirstDelivery) {
  // The first framed line already holds a valid fix: status 0 -> 2 in one pass.
  const std::string data = capture("--seconds 3 --cold 0 --start " + iso(time(nullptr)));
  const auto replay_start = std::chrono::steady_clock::now();
  const Replay r = replay(data);
  const auto replay_took = std::chrono::steady_clock::now() - replay_start;
  EXPECT_EQ(r.fixAt, 0);
  EXPECT_GE(gMonitorData.timeToFix, 0);
  EXPECT_LE(gMonitorData.timeToFix, seconds_of(replay_took));
}

TEST_F(GpsReplayTest, GsvWithAHugeMessageNumberIsHarmless) {
  // Checksummed and framed; the message number would overflow the table index.
  EXPECT_EQ(gpsTestFrame("$GPGSV,,799281555*6C\n"), 0);
  EXPECT_EQ(gpsTestFrame(gpsTestSentence("GPGSV,3,-2147483647,10,01,45,120,30")), 0);
  for (const GpsSatellite& s : gMonitorData.sats) EXPECT_EQ(s.prn, 0);
}

}  // namespace

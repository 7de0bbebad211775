// The alert thread in the device box with its real neighbours: databases installed in
// "/mnt/exUDISK/safety", drives from the replay file on the card or from the GPS thread fed by
// the receiver simulator, and the voice player holding the prompts on queue 1002 (dozing),
// where the test reads them. Also the card's update check and the alert switches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AudioCtrl/AudioCtrl.h"
#include "DeviceCtrl/DeviceCtrl.h"
#include "Gps/gps.h"
#include "Gps/gps_link.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "SafeDrive/SafeDrive.h"
#include "Setting/BbxConfig.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kFixtures = SPDCAM_FIXTURES;

template <typename Pred>
bool wait_until(Pred pred, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The test's stand-ins: a parking gate (the thread idles until the test opens it), fast or
// fix-paced sleeps, a fixed GPS sample when asked for.
std::atomic<int> parked{1};
std::atomic<int> commits{0};
std::atomic<int> gps_paced{0};
std::atomic<int> fixed_sample{0};
GpsSample the_sample{};

void fast_sleep(int) {
  if (!gps_paced) {
    std::this_thread::sleep_for(1ms);
    return;
  }
  // One pass per fix of the GPS thread: wait until its position moves (or a while passes).
  const double lat = gpsInfo.latitude;
  wait_until([&] { return gpsInfo.latitude != lat; }, 2s);
}

class SafeDriveBox : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("BOX_DIR") == nullptr) GTEST_SKIP() << "not inside the device box";
    saved_ = safeDriveLink;
    parked = 1;
    commits = 0;
    gps_paced = 0;
    fixed_sample = 0;
    safeDriveLink.parking = [] { return parked.load(); };
    safeDriveLink.sleepMs = fast_sleep;
    safeDriveLink.commitSetting = [] { return ++commits, 0; };
    safeDriveLink.gpsSample = [](GpsSample* s) {
      if (fixed_sample)
        *s = the_sample;
      else
        gpsGetSample(s);
    };
    std::memset(&bbx_cfg_info, 0, sizeof bbx_cfg_info);
    std::memset(&bbx_cfg_info_last, 0, sizeof bbx_cfg_info_last);
    bbx_cfg_info.mSpeedCamAlert = 1;
    bbx_cfg_info_last.Environment_cfg.m_Volume = 2;
    bbx_doze_mode = 1;  // the player keeps the prompts on its queue
    ASSERT_EQ(StartAudioCtrl(), 0);
    audio_q_ = msg_queue_open(MSG_KEY_AUDIO_CTRL, "test");
    prompts();
    mkdir("/mnt/exUDISK/safety", 0755);
    run("rm -rf /mnt/exUDISK/safety/* /tmp/speedcam.bin /tmp/speedcam /mnt/extsd/*");
  }
  void TearDown() override {
    if (std::getenv("BOX_DIR") == nullptr) return;
    StopSafeDriveThread();
    StopAudioCtrl();
    bbx_doze_mode = 0;
    safeDriveLink = saved_;
  }
  std::vector<int> prompts() {
    std::vector<int> out;
    AUDIO_MSG m;
    while (msg_queue_receive(audio_q_, &m, sizeof m.usrData, MSG_TYPE_AUDIO_CTRL) >= 0)
      out.push_back(m.usrData.msg_id);
    return out;
  }
  void install(const std::string& fixture) {
    put("/mnt/exUDISK/safety/speedcam.bin", slurp(kFixtures + "/" + fixture));
  }
  // Starts the thread, waits until its zones are open, and lets it run.
  void start_and_enable() {
    ASSERT_EQ(StartSafeDriveThread(), 1);
    setSafeDriveNotify(1);
    ASSERT_TRUE(wait_until([] { return g_openZones[0] == 1 || safeDriveRunning == 0; }, 10s));
    parked = 0;
  }
  SafeDriveLink saved_;
  int audio_q_ = -1;
};

TEST_F(SafeDriveBox, ReplayDrivesPlayTheirPrompts) {
  struct Row {
    const char* db;
    const char* drive;
    std::vector<int> want;
    const char* country;
  };
  const Row rows[] = {
      {"approach_kmh.bin", "approach_kmh", {1702, 1763, 1666, 1763, 1773}, "DE"},
      {"approach_mph.bin", "approach_mph", {1674, 1748, 1666, 1748, 1773}, "US"},
      {"approach_mph55.bin", "approach_mph", {1674, 1666, 1773}, "US"},
      {"approach_south.bin", "approach_south", {1702, 1763, 1666, 1763, 1773}, "AR"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.db);
    install(r.db);
    unlink("/tmp/speedcam.bin");
    put(SAFEDRIVE_REPLAY_PATH, slurp(kFixtures + "/drives/" + r.drive + ".nmea"));
    parked = 1;
    start_and_enable();
    // The replay's end ends the alert work.
    ASSERT_TRUE(wait_until([] { return safeDriveRunning == 0; }, 60s));
    EXPECT_EQ(prompts(), r.want);
    EXPECT_STREQ(gCountryCode, r.country);
    EXPECT_EQ(g_openZones[0], 0);  // closed at the end
    EXPECT_FALSE(exists("/tmp//spdcamDB_0.dat"));
    EXPECT_EQ(StopSafeDriveThread(), 0);
  }
  // The settings of the last run: country and version of zone 0, committed.
  const uint8_t* cfg = reinterpret_cast<const uint8_t*>(&bbx_cfg_info_last);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cfg + SAFEDRIVE_CFG_COUNTRIES)), "AR");
  int32_t v = 0;
  std::memcpy(&v, cfg + SAFEDRIVE_CFG_VERSIONS, 4);
  EXPECT_EQ(v, 2601);
  EXPECT_EQ(bbx_cfg_info_last.mSafeDriveDbVersion, 2601);
  EXPECT_GE(commits.load(), 1);
}

TEST_F(SafeDriveBox, SlowOrMutedDrivesMakeNoLookups) {
  install("approach_kmh.bin");
  // The same drive at 9 knots: nothing; then at full speed with the alerts off: nothing.
  std::string slow = slurp(kFixtures + "/drives/approach_kmh.nmea");
  for (size_t at = 0; (at = slow.find(",58,", at)) != std::string::npos;) slow.replace(at, 4, ",9,,");
  put(SAFEDRIVE_REPLAY_PATH, slow);
  start_and_enable();
  ASSERT_TRUE(wait_until([] { return safeDriveRunning == 0; }, 60s));
  EXPECT_EQ(prompts(), std::vector<int>{});
  StopSafeDriveThread();

  put(SAFEDRIVE_REPLAY_PATH, slurp(kFixtures + "/drives/approach_kmh.nmea"));
  parked = 1;
  ASSERT_EQ(StartSafeDriveThread(), 1);  // alerts not enabled: the record starts with them off
  ASSERT_TRUE(wait_until([] { return g_openZones[0] == 1; }, 10s));
  parked = 0;
  ASSERT_TRUE(wait_until([] { return safeDriveRunning == 0; }, 60s));
  EXPECT_EQ(prompts(), std::vector<int>{});
}

TEST_F(SafeDriveBox, TwoZonesFromTheArchive) {
  put("/mnt/exUDISK/safety/speedcam.tar.gz", slurp(kFixtures + "/archives/two_zones.tar.gz"));
  put(SAFEDRIVE_REPLAY_PATH, "");
  start_and_enable();
  ASSERT_TRUE(wait_until([] { return safeDriveRunning == 0; }, 20s));
  // Opened in name order: speedcam_GB.bin (a US database, version 77), then speedcam_US.bin
  // (a GB database, version 2401); each unpacked file is removed once opened.
  EXPECT_STREQ(gCountryCode, "US");
  EXPECT_STREQ(gCountryCode + 4, "GB");
  EXPECT_STREQ(gCountryCode + 8, "--");
  const uint8_t* cfg = reinterpret_cast<const uint8_t*>(&bbx_cfg_info_last);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cfg + SAFEDRIVE_CFG_COUNTRIES + 4)), "GB");
  int32_t v0 = 0, v1 = 0;
  std::memcpy(&v0, cfg + SAFEDRIVE_CFG_VERSIONS, 4);
  std::memcpy(&v1, cfg + SAFEDRIVE_CFG_VERSIONS + 4, 4);
  EXPECT_EQ(v0, 77);
  EXPECT_EQ(v1, 2401);
  EXPECT_EQ(bbx_cfg_info_last.mSafeDriveDbVersion, 77);
  EXPECT_FALSE(exists("/tmp/speedcam/speedcam_GB.bin"));
  EXPECT_FALSE(exists("/tmp/speedcam/speedcam_US.bin"));
  EXPECT_EQ(g_openZones[0] + g_openZones[1], 0);
}

TEST_F(SafeDriveBox, StartStopAndTheSwitches) {
  install("approach_kmh.bin");
  ASSERT_EQ(StartSafeDriveThread(), 1);
  EXPECT_EQ(StartSafeDriveThread(), -1);  // already running
  setSafeDriveNotify(1);
  EXPECT_EQ(safeDriveThreadRecord.s_enableNoti.load(), 1);
  setSafeDriveShortDisable();
  EXPECT_EQ(safeDriveThreadRecord.s_shortDisable.load(), 1);
  testing::internal::CaptureStdout();
  setSafeDriveNotify(0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("s_enableNoti set 0! --> s_shortDisable reset!"), std::string::npos);
  EXPECT_EQ(safeDriveThreadRecord.s_enableNoti.load(), 0);
  EXPECT_EQ(safeDriveThreadRecord.s_shortDisable.load(), 0);

  // The popup messages on queue 1000, unpacked as the live view does.
  const int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
  BBX_MSG m;
  while (msg_queue_receive(q, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL) >= 0) {
  }
  ASSERT_EQ(safedrive_show_dlg(3, 97, 80, 250, 1, 2), 0);
  ASSERT_GE(msg_queue_receive(q, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL), 0);
  EXPECT_EQ(m.usrData.msg_id, MSG_ID_ASSIST_START);
  const uint32_t p1 = uint32_t(m.usrData.param1), p2 = uint32_t(m.usrData.param2);
  EXPECT_EQ(getSafeDriveDlgParam(p1, 0, 12), 250u);
  EXPECT_EQ(getSafeDriveDlgParam(p1, 12, 16), 3u);
  EXPECT_EQ(getSafeDriveDlgParam(p1, 16, 20), 2u);
  EXPECT_EQ(getSafeDriveDlgParam(p1, 20, 32), 1u);
  EXPECT_EQ(getSafeDriveDlgParam(p2, 0, 8), 97u);
  EXPECT_EQ(getSafeDriveDlgParam(p2, 8, 32), 80u);
  for (int kind : {7, -1}) {
    if (kind == 7)
      ASSERT_EQ(safedrive_show_dlg(7, 0, 0, 0, 0, 0), 0);
    else
      ASSERT_EQ(safedrive_hide_dlg(), 0);
    ASSERT_GE(msg_queue_receive(q, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL), 0);
    EXPECT_EQ(m.usrData.msg_id, MSG_ID_ASSIST_CLOSE);
    EXPECT_EQ(m.usrData.param1, 0x8000);
  }

  EXPECT_EQ(StopSafeDriveThread(), 0);
  EXPECT_EQ(safeDriveRunning.load(), 0);
  // The record is static: the switches after the stop touch nothing that was released.
  setSafeDriveNotify(1);
  setSafeDriveShortDisable();
  EXPECT_EQ(safeDriveThreadRecord.s_enableNoti.load(), 0);
  // Switches hammered from other threads while the thread starts and stops.
  std::atomic<bool> stop{false};
  std::thread hub([&] {
    while (!stop) {
      setSafeDriveShortDisable();
      setSafeDriveNotify(1);
    }
  });
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(StartSafeDriveThread(), 1);
    StopSafeDriveThread();
  }
  stop = true;
  hub.join();
}

TEST_F(SafeDriveBox, PositionStaysFreshWhileIdleAndAfterTheEnd) {
  fixed_sample = 1;
  the_sample = GpsSample{};
  the_sample.status = 2;
  the_sample.latitude = 37.5;
  the_sample.longitude = 127.0;
  the_sample.course = 45;
  // No database: the start fails and the thread ends on its own, which allows a new start.
  ASSERT_EQ(StartSafeDriveThread(), 1);
  ASSERT_TRUE(wait_until([] { return safeDriveRunning == 0; }, 10s));
  EXPECT_TRUE(wait_until([] { return gGpsData.latitude == 37.5 && gGpsData.course == 45; }, 5s));
  the_sample.latitude = 37.6;
  EXPECT_TRUE(wait_until([] { return gGpsData.latitude == 37.6; }, 5s));

  // Parked: the loop idles and still refreshes. The thread that ended on its own does not
  // hold back a new start.
  install("approach_kmh.bin");
  parked = 1;
  ASSERT_EQ(StartSafeDriveThread(), 1);
  ASSERT_TRUE(wait_until([] { return g_openZones[0] == 1; }, 10s));
  the_sample.longitude = 126.5;
  EXPECT_TRUE(wait_until([] { return gGpsData.longitude == 126.5; }, 5s));
  EXPECT_EQ(safeDriveRunning.load(), 1);
}

// --- the update check ----------------------------------------------------------------------------

std::map<std::string, std::string> card_sums() {
  std::map<std::string, std::string> out;
  std::istringstream in(run("cd /mnt/extsd && sha256sum * 2>/dev/null"));
  std::string sum, name;
  while (in >> sum >> name) out[name] = sum;
  return out;
}

TEST_F(SafeDriveBox, UpdateCheck) {
  const std::string good = slurp(kFixtures + "/approach_kmh.bin");
  std::string bad = good;
  bad[3] = 'B';
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    int want;
    std::vector<std::string> after;  // the card's files afterwards
    const char* says;
  };
  const Row rows[] = {
      {"nothing on the card", {}, -1, {}, "There is no File (path : /mnt/extsd/speedcam.bin)"},
      {"an update is moved", {{"speedcam_DE.bin", good}}, 0, {"speedcam.bin"}, nullptr},
      {"with gmt.txt it is copied",
       {{"speedcam_DE.bin", good}, {"gmt.txt", "x"}},
       0,
       {"gmt.txt", "speedcam.bin", "speedcam_DE.bin"},
       nullptr},
      {"a bad magic is removed", {{"speedcam_DE.bin", bad}}, -1, {}, "speedcam update fail  !!"},
      {"the archive alone counts", {{"speedcam.tar.gz", "gz"}}, 0, {"speedcam.tar.gz"},
       "speedcam.tar.gz file exists"},
      {"a name for a shell is only a name",
       {{"speedcam_$(touch PWNED);x.bin", good}},
       0,
       {"speedcam.bin"},
       nullptr},
      {"two updates: none taken",
       {{"speedcam_A.bin", good}, {"speedcam_B.bin", good}},
       -1,
       {"speedcam_A.bin", "speedcam_B.bin"},
       nullptr},
  };
  for (const Row& r : rows) {
    run("rm -rf /mnt/extsd/* /tmp/PWNED PWNED");
    for (const auto& [name, data] : r.files) put("/mnt/extsd/" + name, data);
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkSpeedCamUpdateFile(), r.want) << r.what;
    const std::string out = testing::internal::GetCapturedStdout();
    if (r.says) {
      EXPECT_NE(out.find(r.says), std::string::npos) << r.what << ": " << out;
    }
    std::vector<std::string> names;
    for (const auto& [name, sum] : card_sums()) names.push_back(name);
    EXPECT_EQ(names, r.after) << r.what;
    EXPECT_FALSE(exists("PWNED") || exists("/tmp/PWNED") || exists("/mnt/extsd/PWNED"));
    if (r.want == 0 && exists(SAFEDRIVE_CARD_BIN)) {
      EXPECT_EQ(slurp(SAFEDRIVE_CARD_BIN), good);
    }
  }

  // With "speedcam_k.bin" the card is left alone, byte for byte.
  run("rm -rf /mnt/extsd/*");
  put("/mnt/extsd/speedcam_k.bin", good);
  put("/mnt/extsd/speedcam_DE.bin", good);
  put("/mnt/extsd/speedcam.bin", bad);
  put("/mnt/extsd/speedcam.tar.gz", "gz");
  const auto before = card_sums();
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(checkSpeedCamUpdateFile(), -1);
  EXPECT_EQ(card_sums(), before);
}

TEST_F(SafeDriveBox, UpdateFromTheCardRestartsTheThread) {
  install("approach_mph.bin");
  put(SAFEDRIVE_REPLAY_PATH, "");
  parked = 0;
  ASSERT_EQ(StartSafeDriveThread(), 1);
  ASSERT_TRUE(wait_until([] { return safeDriveRunning == 0; }, 10s));
  EXPECT_STREQ(gCountryCode, "US");
  unlink(SAFEDRIVE_REPLAY_PATH);
  prompts();

  // No update on the card: the alerts come back on, nothing else changes.
  EXPECT_EQ(UpdateSpeedCamDB(), 0);
  EXPECT_EQ(slurp(SPDCAM_INSTALLED_BIN), slurp(kFixtures + "/approach_mph.bin"));

  const std::string update = slurp(kFixtures + "/approach_kmh.bin");
  put("/mnt/extsd/speedcam_DE.bin", update);
  put("/mnt/exUDISK/safety/speedcam_old.bin", "old");
  parked = 1;
  EXPECT_EQ(UpdateSpeedCamDB(), 0);
  EXPECT_EQ(slurp(SPDCAM_INSTALLED_BIN), update);
  EXPECT_FALSE(exists("/mnt/exUDISK/safety/speedcam_old.bin"));
  EXPECT_FALSE(exists(SAFEDRIVE_CARD_BIN));  // taken off the card
  EXPECT_EQ(prompts(), std::vector<int>{AUDIO_PROMPT_NOTICE});
  // The thread runs again on the new database, alerts on.
  ASSERT_TRUE(wait_until([] { return g_openZones[0] == 1; }, 10s));
  EXPECT_EQ(safeDriveRunning.load(), 1);
  EXPECT_STREQ(gCountryCode, "DE");
  EXPECT_EQ(safeDriveThreadRecord.s_enableNoti.load(), 1);
}

// --- the GPS thread fed by the receiver simulator ------------------------------------------------

class Sim {
 public:
  explicit Sim(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"/usr/bin/python3", GPS_SIM_DIR "/gps_receiver_sim.py",
                                     "--link", GPS_PORT_PATH};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    to_ = in[1];
  }
  ~Sim() {
    close(to_);  // the simulator ends when its input closes
    if (pid_ <= 0) return;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
};

TEST_F(SafeDriveBox, GpsReceiverDriveGivesTheReplayPrompts) {
  install("approach_kmh.bin");
  // The module and the settings agree on 38400 baud: no speed detection on the way.
  bbx_cfg_info_last.mGpsOption499 = 1;
  bbx_cfg_info.mGpsOption499 = 1;
  gps_paced = 1;
  start_and_enable();
  Sim sim({"--module-baud", "38400", "--stream", kFixtures + "/drives/approach_kmh.stream",
           "--period", "0.25"});
  ASSERT_TRUE(sim.ok());
  ASSERT_TRUE(wait_until([] { return access(GPS_PORT_PATH, F_OK) == 0; }, 10s));
  StartGpsManager();
  std::vector<int> got;
  wait_until(
      [&] {
        for (int p : prompts()) got.push_back(p);
        return !got.empty() && got.back() == SAFEDRIVE_PROMPT_END;
      },
      60s);
  StopSafeDriveThread();
  StopGpsManager();
  unlink(GPS_PORT_PATH);
  EXPECT_EQ(got, (std::vector<int>{1702, 1763, 1666, 1763, 1773}));
}

}  // namespace

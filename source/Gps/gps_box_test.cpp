// The GPS thread against the receiver simulator on a pseudo-terminal at "/dev/ttyS4": speed
// detection and switch, fix, the messages on queue 1000, receiver loss and return, stop
// requests and doze, the clock, and the debug log. Runs in the device box.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "Gps/gps_test_util.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The receiver's simulator is a Python process: at a load of 60 on eight cores its start and
// its first answers took more than 10 s. A bound well inside ctest's time-out.
constexpr auto kSimStart = 60s;

// The device box lays out /dev (with its own pts instance), /tmp and /mnt/extsd; outside it
// this test would touch the host's.
std::string boxMissing() {
  return std::getenv("BOX_DIR") != nullptr ? "" : "not inside the device box";
}

std::vector<std::string> listDir(const char* dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The receiver simulator as a child process, steered through its standard input.
class GpsSim {
 public:
  explicit GpsSim(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"/usr/bin/python3", GPS_SIM_DIR "/gps_receiver_sim.py",
                                     "--link", GPS_PORT_PATH};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    toSim_ = in[1];
    fromSim_ = out[0];
  }
  ~GpsSim() {
    close(toSim_);  // the simulator ends when its input closes
    close(fromSim_);
    if (pid_ <= 0) return;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  GpsSim(const GpsSim&) = delete;
  GpsSim& operator=(const GpsSim&) = delete;

  void send(const std::string& cmd) {
    const std::string line = cmd + "\n";
    ASSERT_EQ(write(toSim_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // Waits for an event line that starts with prefix; every line seen is kept.
  bool waitFor(const std::string& prefix, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      for (size_t i = seen_; i < events_.size(); ++i) {
        if (events_[i].rfind(prefix, 0) == 0) {
          seen_ = i + 1;
          return true;
        }
      }
      seen_ = events_.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0 || !take(static_cast<int>(left.count()))) return false;
    }
  }
  // Whether the simulator reported a line starting with prefix so far.
  bool has(const std::string& prefix) {
    while (take(0)) {
    }
    for (const auto& e : events_) {
      if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  // Reads what the simulator printed within timeoutMs; false when nothing came.
  bool take(int timeoutMs) {
    pollfd p{fromSim_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[512];
    const ssize_t n = read(fromSim_, buf, sizeof(buf));
    if (n <= 0) return false;
    partial_.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      events_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int toSim_ = -1, fromSim_ = -1;
  std::vector<std::string> events_;
  size_t seen_ = 0;
  std::string partial_;
};

class GpsBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = boxMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    queue = msg_queue_open(MSG_KEY_DEVICE_CTRL, "GpsBoxTest");
    ASSERT_GE(queue, 0);
    messages(0ms);  // drop what earlier tests left
    gpsTestReset();
  }
  void TearDown() override {
    StopGpsManager();
    EXPECT_EQ(gpsFd, 0);
    unlink(GPS_PORT_PATH);
    unlink("/mnt/extsd/GPS_DEBUG");
  }

  // Fix-state message ids (speed messages 82 left out) that arrive on queue 1000 within
  // limit, stopping early after `until`.
  std::vector<int> messages(Clock::duration limit, int until = -1) {
    std::vector<int> ids;
    const auto end = Clock::now() + limit;
    for (;;) {
      struct {
        long mtype;
        unsigned char body[524];
      } m;
      if (msgrcv(queue, &m, sizeof(m.body), 101, IPC_NOWAIT) == 524) {
        int id;
        std::memcpy(&id, m.body, sizeof(id));
        if (id == MSG_ID_GPS_SPEED) continue;  // the speed changes as the fix settles
        ids.push_back(id);
        if (id == until) return ids;
        continue;
      }
      if (Clock::now() >= end) return ids;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Waits for the message id; fails the test when something else comes first.
  double expectMessage(int id, Clock::duration limit) {
    const auto start = Clock::now();
    const auto got = messages(limit, id);
    EXPECT_EQ(got, std::vector<int>{id});
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  template <class Pred>
  static bool waitUntil(Pred pred, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  GpsFakeLinks links;
  int queue = -1;
};

// The module runs at 9600 while the settings say 38400: the thread sees garbage, finds the
// module at 9600, tells it to go to 38400, commits the setting and gets its fix.
TEST_F(GpsBoxTest, WrongStartSpeedIsFoundAndSwitchedThenLossAndReturn) {
  // The real settings store: the working record says 38400, flash holds nothing yet.
  const GpsLink real = gpsLinkDefaults();
  gpsLink.baudSettingGet = real.baudSettingGet;
  gpsLink.baudSettingSet = real.baudSettingSet;
  gpsLink.commitSetting = real.commitSetting;
  SetDefaultSetting(&bbx_cfg_info_last);
  ASSERT_EQ(bbx_cfg_info_last.mGpsOption499, 1);
  std::memset(&bbx_cfg_info, 0, sizeof(bbx_cfg_info));
  {
    std::ofstream flash(SETTING_FLASH_PATH, std::ios::binary | std::ios::trunc);
    flash << std::string(1024, '\0');
  }

  GpsSim sim({"--module-baud", "9600", "--cold", "4"});
  ASSERT_TRUE(sim.waitFor("ready", kSimStart));
  StartGpsManager();
  StartGpsManager();  // a second start starts nothing

  EXPECT_EQ(messages(40s, MSG_ID_GPS_FIX), (std::vector<int>{MSG_ID_GPS_CONNECTED, MSG_ID_GPS_FIX}));
  EXPECT_TRUE(sim.has("module 38400"));
  // The GPS-baud byte went to 0 at the detection and back to 1 with the switch, committed:
  // the committed record and the settings file in flash say 38400.
  EXPECT_EQ(bbx_cfg_info_last.mGpsOption499, 1);
  EXPECT_EQ(bbx_cfg_info.mGpsOption499, 1);
  const std::string flash = slurp(SETTING_FLASH_PATH);
  ASSERT_GE(flash.size(), 28u + 992u);
  EXPECT_EQ(flash.substr(0, 4), "VEXA");
  EXPECT_EQ(flash[28 + 499], 1);
  // The RMC that brings the fix comes before the burst's GSA.
  EXPECT_TRUE(waitUntil([] { return gpsInfo.fixMode == 3; }, 5s));
  EXPECT_EQ(gGpsData.status, 2);
  EXPECT_GE(gMonitorData.timeToFix, 0);

  // The threads named GpsManager: one.
  int named = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "GpsManager") ++named;
    }
    closedir(d);
  }
  EXPECT_EQ(named, 1);

  // The silent part of each second does not count as a loss.
  EXPECT_EQ(messages(3s), std::vector<int>{});

  // Unplugged: 180 empty passes of at least 10 ms after the last burst, so between ~0.9 s
  // (the burst ended just before) and a generous bound for a loaded machine.
  sim.send("unplug");
  const double lost = expectMessage(MSG_ID_GPS_NONE, 15s);
  EXPECT_GT(lost, 0.8);
  EXPECT_EQ(gGpsData.status, 0);
  EXPECT_EQ(messages(2s), std::vector<int>{});  // reported once

  // Plugged in again: found at the speed it was switched to, fix timed anew (4 s of cold
  // start, less up to 2 s for the thread's no-receiver pass to notice the first line). Timed
  // from the first acquisition it would be longer than the whole wait since the plug.
  const auto plugged = Clock::now();
  sim.send("plug");
  EXPECT_EQ(messages(40s, MSG_ID_GPS_FIX), (std::vector<int>{MSG_ID_GPS_CONNECTED, MSG_ID_GPS_FIX}));
  const double since_plug = std::chrono::duration<double>(Clock::now() - plugged).count();
  EXPECT_GE(gMonitorData.timeToFix, 1);
  EXPECT_LE(gMonitorData.timeToFix, since_plug + 1) << "timed from the new acquisition";
}

// Stop requests (peripherals off) re-initialise once; doze idles without reading. The module
// is powered with the peripherals, so the simulator is unplugged meanwhile.
TEST_F(GpsBoxTest, StopRequestAndDoze) {
  GpsSim sim({"--module-baud", "38400", "--cold", "3"});
  ASSERT_TRUE(sim.waitFor("ready", kSimStart));
  GpsFakeLinks::baud = 1;
  StartGpsManager();
  EXPECT_EQ(messages(30s, MSG_ID_GPS_FIX), (std::vector<int>{MSG_ID_GPS_CONNECTED, MSG_ID_GPS_FIX}));
  EXPECT_EQ(GpsFakeLinks::commits, 0);  // no switch needed, nothing to commit

  // The module goes quiet first (its power goes with the peripherals), then the stop request.
  sim.send("unplug");
  ASSERT_TRUE(sim.waitFor("unplugged", kSimStart));
  std::this_thread::sleep_for(300ms);
  GpsFakeLinks::doze = 1;
  setGpsStopFlag(1);
  ASSERT_TRUE(waitUntil([] { return gpsInfo.year == 2019 && gGpsData.status == 0; }, 5s));
  EXPECT_EQ(gMonitorData.timeToFix, -1);
  gpsInfo.year = 1234;  // gpsInit would put 2019 back
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(gpsInfo.year, 1234);
  EXPECT_EQ(messages(0ms), std::vector<int>{});

  // Awake with the stop flag still set: the thread stays off the port.
  GpsFakeLinks::doze = 0;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(gpsInfo.year, 1234);
  EXPECT_EQ(messages(0ms), std::vector<int>{});

  // Peripherals back: the silent receiver is reported lost once (what it sent before the stop
  // was flushed), then found again.
  setGpsStopFlag(0);
  EXPECT_EQ(messages(15s, MSG_ID_GPS_NONE), std::vector<int>{MSG_ID_GPS_NONE});
  sim.send("plug");
  EXPECT_EQ(messages(30s, MSG_ID_GPS_FIX), (std::vector<int>{MSG_ID_GPS_CONNECTED, MSG_ID_GPS_FIX}));
}

// gpsCheckTimeDiff (message 83) asks for a clock update only with a 3-D fix 2 s or more off;
// the update carries the GPS time as UTC.
TEST_F(GpsBoxTest, ClockUpdateOnlyForA3DFixFarEnoughOff) {
  struct Case {
    const char* offset;
    const char* fix;
    bool set;
  } cases[] = {{"5", "3", true}, {"0", "3", false}, {"5", "2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("offset ") + c.offset + " fix " + c.fix);
    GpsFakeLinks fresh;
    gpsTestReset();
    // A fix at the first second: only what follows the fix is judged here.
    GpsSim sim({"--module-baud", "38400", "--cold", "1", "--time-offset", c.offset,
                "--fix-type", c.fix});
    ASSERT_TRUE(sim.waitFor("ready", kSimStart));
    StartGpsManager();
    const int fix = std::atoi(c.fix);
    ASSERT_TRUE(waitUntil([&] { return gGpsData.status == 2 && gpsInfo.fixMode == fix; }, 30s));
    EXPECT_EQ(gpsCheckTimeDiff(), std::string(c.fix) == "3" ? 1 : 0);
    const bool set = waitUntil([] { return !GpsFakeLinks::clocks().empty(); }, 4s);
    EXPECT_EQ(set, c.set);
    if (set) {
      const double off = static_cast<double>(GpsFakeLinks::clocks()[0] - time(nullptr));
      EXPECT_NEAR(off, 5, 2.5);
    }
    StopGpsManager();
    messages(0ms);
  }
}

// The link the GPS unit uses by default reaches the platform clock function, which the box
// refuses (the right to set the clock is dropped there).
TEST_F(GpsBoxTest, ClockRequestReachesThePlatformFunction) {
  static std::atomic<int> calls{0}, result{1};
  calls = 0;
  result = 1;
  // The result is stored before the call is counted: the test reads it once it sees the count.
  gpsLink.clockSet = [](time_t t) {
    const int r = gpsLinkDefaults().clockSet(t);
    result = r;
    ++calls;
    return r;
  };
  GpsSim sim({"--module-baud", "38400", "--cold", "1", "--time-offset", "25"});
  ASSERT_TRUE(sim.waitFor("ready", kSimStart));
  StartGpsManager();
  // 25 s off: the thread's own comparison, 300 valid passes after the fix, asks for it.
  ASSERT_TRUE(waitUntil([] { return calls > 0; }, 30s));
  EXPECT_EQ(result.load(), -1);
}

// No port: the thread idles without messages and stops promptly.
TEST_F(GpsBoxTest, NoPort) {
  unlink(GPS_PORT_PATH);
  StartGpsManager();
  ASSERT_TRUE(waitUntil([] { return gpsFd == -1; }, 5s));
  EXPECT_EQ(messages(2500ms), std::vector<int>{});
  // The bound only ends a thread that never stops; a busy machine may be slow to.
  const auto start = Clock::now();
  StopGpsManager();
  EXPECT_LT(Clock::now() - start, 60s);
}

// The line reader on a bare pseudo-terminal: bounded waits, bounded lines, and the wrong-speed
// detection with and without the over-temperature flag.
TEST_F(GpsBoxTest, LineReaderNeverWaitsForEver) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(gpsSetSerial(slave, 38400), 0);
  fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
  gpsFd = slave;
  std::vector<char> buf(GPS_RX_BUF);

  for (int plug : {0, 1}) {
    SCOPED_TRACE(plug);
    gpsPlug = plug;
    const auto start = Clock::now();
    EXPECT_EQ(gpsReadLine(slave, buf.data()), 0u);
    EXPECT_LT(Clock::now() - start, 60s);  // returns at all; late only on a busy machine
    EXPECT_EQ(gpsPlug, 0);
  }

  // A line that never ends is handed on at the buffer's end.
  const std::string endless(5000, 'x');
  ASSERT_EQ(write(master, endless.data(), endless.size()), 5000);
  EXPECT_EQ(gpsReadLine(slave, buf.data()), GPS_RX_BUF - 1);
  EXPECT_EQ(gpsReadLine(slave, buf.data()), 0u);  // the unended rest goes with the silence

  // A zero byte after 49 bytes of a line: the wrong speed. Over temperature stops there.
  struct {
    int hot;
    uint8_t baudAfter;
    uint8_t pending;
  } cases[] = {{1, 1, 0}, {0, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hot);
    GpsFakeLinks::baud = 1;
    GpsFakeLinks::overTemp = c.hot;
    gpsBaud = 38400;
    gpsBaudSwitchPending = 0;
    std::string garbage(60, '\xff');
    garbage += '\0';
    garbage += "$GPGSA\n";
    ASSERT_EQ(write(master, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    const size_t len = gpsReadLine(slave, buf.data());
    EXPECT_EQ(GpsFakeLinks::baud, c.baudAfter);
    EXPECT_EQ(gpsBaudSwitchPending, c.pending);
    if (c.hot == 0) {
      EXPECT_EQ(gpsBaud, 9600);
      EXPECT_EQ(len, 0u);  // the port was reprogrammed and its input flushed: silence
    }
    tcflush(slave, TCIFLUSH);
  }
  gpsBaudSwitchPending = 0;
  gpsFd = 0;
  close(slave);
  close(master);
}

// What a pass leaves of the receiver's presence and the clock's schedule.
struct PassState {
  int idle, countdown, plug, request;
  bool operator==(const PassState&) const = default;
  friend std::ostream& operator<<(std::ostream& o, const PassState& s) {
    return o << "idle " << s.idle << " countdown " << s.countdown << " plug " << s.plug
             << " clock request " << s.request;
  }
};

// Passes let go by while the port is silent count as the empty passes they stand for: the
// loss counter and the clock countdown move as far, and the pass that declares the receiver
// lost or compares the clock is never among them.
TEST_F(GpsBoxTest, SilentPassesCountAsEmptyReads) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
  // A fix 25 s ahead of the system clock: a comparison asks for the clock to be set.
  const time_t t = time(nullptr) + 25;
  tm u{};
  gmtime_r(&t, &u);
  char rmc[128];
  std::snprintf(rmc, sizeof(rmc), "GPRMC,%02d%02d%02d.000,A,3733.990,N,12658.680,E,30.0,90.0,%02d%02d%02d,,",
                u.tm_hour, u.tm_min, u.tm_sec, u.tm_mday, u.tm_mon + 1, u.tm_year % 100);
  // The state of the case after a published fix; then `skipped` passes counted and `run`
  // passes run over the silent port, as the thread runs them.
  auto after = [&](int idle, int countdown, int skipped, int run) {
    gpsTestReset();
    gpsFd = slave;
    gpsPlug = 1;
    EXPECT_EQ(gpsTestFrame(gpsTestSentence("GPGSA,A,3,01,02,03,04,05,,,,,,,,1.8,0.95,1.5")), 0);
    EXPECT_EQ(gpsTestFrame(gpsTestSentence(rmc)), 0);
    gpsPublish();
    gpsIdleCount = static_cast<uint8_t>(idle);
    gpsClockCountdown = countdown;
    gpsQuietPasses(skipped);
    for (int i = 0; i < run; ++i) {
      gpsReceive(0);
      if (gpsPlug == 1) gpsPublish();
    }
    return PassState{gpsIdleCount, gpsClockCountdown, gpsPlug, gpsClockRequest};
  };
  struct Case {
    int idle, countdown, allowed;
  } cases[] = {
      {1, 500, 9},    // bounded by the caller
      {175, 500, 4},  // the fifth would be the 180th empty read: the loss
      {1, 3, 3},      // the fourth compares the clock
      {179, 500, 0},
      {1, 0, 0},
      {0, 500, 0},  // the last read brought bytes: a sentence may be on its way
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "idle " << c.idle << " countdown " << c.countdown);
    after(c.idle, c.countdown, 0, 0);
    EXPECT_EQ(gpsQuietPassesAllowed(9), c.allowed);
    const PassState counted = after(c.idle, c.countdown, c.allowed, 1);
    const PassState ran = after(c.idle, c.countdown, 0, c.allowed + 1);
    EXPECT_EQ(counted, ran);
  }
  // Without valid data every pass runs.
  after(1, 500, 0, 0);
  gpsDataStatus = 0;
  EXPECT_EQ(gpsQuietPassesAllowed(9), 0);
  gpsFd = 0;
  close(slave);
  close(master);
}

// With "/mnt/extsd/GPS_DEBUG" the raw output is logged under /tmp; a stop by the live view
// moves the log to the card under its own name, a second click starts a new log.
TEST_F(GpsBoxTest, DebugLogStopMoveAndRestart) {
  close(open("/mnt/extsd/GPS_DEBUG", O_CREAT | O_WRONLY, 0644));
  for (const auto& n : listDir("/tmp", "gpsLog_")) unlink(("/tmp/" + n).c_str());
  for (const auto& n : listDir("/mnt/extsd", "gpsLog_")) unlink(("/mnt/extsd/" + n).c_str());
  GpsSim sim({"--module-baud", "38400", "--cold", "3"});
  ASSERT_TRUE(sim.waitFor("ready", kSimStart));
  gpsLog_Stop = 0;
  StartGpsManager();
  EXPECT_EQ(gpsDebugMode, 1);
  EXPECT_EQ(messages(30s, MSG_ID_GPS_FIX), (std::vector<int>{MSG_ID_GPS_CONNECTED, MSG_ID_GPS_FIX}));
  auto logs = listDir("/tmp", "gpsLog_");
  ASSERT_EQ(logs.size(), 1u);
  const std::string first = logs[0];
  EXPECT_EQ(first.size(), std::string("gpsLog_20260101-12h00m00s.txt").size());

  gpsLog_Stop = 1;  // live view: clock button
  ASSERT_TRUE(waitUntil([] { return gpsLog_Stop == 2; }, 5s));
  ASSERT_TRUE(waitUntil([&] { return access(("/mnt/extsd/" + first).c_str(), F_OK) == 0; }, 5s));
  // The move copies across file systems: the card's copy is whole once the source is gone.
  EXPECT_TRUE(waitUntil([&] { return access(("/tmp/" + first).c_str(), F_OK) != 0; }, 5s));
  const std::string moved = slurp("/mnt/extsd/" + first);
  EXPECT_EQ(moved.rfind("START TIME ", 0), 0u);
  EXPECT_NE(moved.find("$GPRMC,"), std::string::npos);
  EXPECT_NE(moved.find("\n\nEND TIME "), std::string::npos);

  gpsLog_Stop = 3;  // second click
  ASSERT_TRUE(waitUntil([] { return gpsLog_Stop == 0; }, 5s));
  logs = listDir("/tmp", "gpsLog_");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0], first);  // a name in use moves on by a second
}

TEST_F(GpsBoxTest, LogMoveResults) {
  EXPECT_EQ(gpsLogMove("/mnt/extsd/x.txt"), 1);  // no log
  close(open("/mnt/extsd/GPS_DEBUG", O_CREAT | O_WRONLY, 0644));
  gpsDebugMode = 1;
  gpsLogStart();
  const std::string path = gpsLogPath();
  ASSERT_EQ(path.rfind("/tmp/gpsLog_", 0), 0u);
  EXPECT_EQ(gpsLogMove(path.c_str()), 4);
  EXPECT_EQ(gpsLogMove("/mnt/no-such-dir/x.txt"), 2);
  EXPECT_EQ(gpsLogMove("/mnt/extsd/copy.txt"), 0);
  EXPECT_EQ(slurp("/mnt/extsd/copy.txt"), slurp(path));
  gpsLog_Stop = 1;
  gpsLogControl();  // end line, close, move, remove
  EXPECT_EQ(gpsLog_Stop, 2);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  gpsDebugMode = 0;
  gpsLog_Stop = 0;
}

}  // namespace

// Window codes 24, 25 and 59 back to back, 1,000 times each, through GUICtrl_Thread while the
// key peer presses REC: never more than one window thread alive (their names in
// /proc/self/task/*/comm, leaving out threads that are exiting), and no sanitizer report.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Gui/GuiCtrl.h"
#include "Gui/KeyManager.h"
#include "Gui/gui_test_util.h"
#include "Msg/msg_queue.h"
#include "Status/status.h"

namespace {

using namespace gui_test;

// Whether the task has begun to exit (PF_EXITING in the flags of its stat line). A joined
// thread stays listed for a moment after pthread_join returns, until the kernel reaps it.
bool exiting(const std::string& task) {
  std::ifstream in(task + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return true;  // gone
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long ppid, pgrp, session, tty, tpgid;
  unsigned long flags = 0;
  rest >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags;
  return (flags & 0x4) != 0;
}

int window_threads() {
  static const std::set<std::string> names = {"ImpactEventInfo", "Preview", "Parking",
                                              "DozeEventInfo", "InitSetting"};
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(task + "/comm");
    std::string name;
    std::getline(comm, name);
    n += names.count(name) != 0 && !exiting(task);
  }
  closedir(d);
  return n;
}

TEST(WindowStress, OneWindowThreadAtATime) {
  sdl_up();
  guiLink = GuiLink{};
  devicestatus.mCamCount = 1;
  devicestatus.mRecording = 1;
  mkdir("/dev/input", 0755);
  ASSERT_EQ(mkfifo("/dev/input/event0", 0600), 0);
  StartKeyManagerThread();
  StartGUICtrl();

  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread monitor([&] {
    while (!done) {
      const int n = window_threads();
      if (n > most) most = n;
      hub_msgs();  // the windows' requests: nobody else reads queue 1000 here
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const char* src = std::getenv("DASHCAM_SOURCE");
  const std::string tap = std::string("/usr/bin/python3 ") + (src ? src : DASHCAM_SOURCE_DIR) +
                          "/sim/peers/key_peer.py tap rec 0.1";
  std::thread keys([&] {
    while (!done) EXPECT_EQ(std::system(tap.c_str()), 0);
  });

  const int gui = msg_queue_open(MSG_KEY_GUI_CTRL, "test");
  const char* env = std::getenv("WINDOW_STRESS_ROUNDS");
  const int rounds = env ? std::atoi(env) : 1000;
  for (int i = 0; i < rounds; ++i) {
    for (int code : {24, 25, 59}) {
      while (msg_queue_waiting(gui) > 8) std::this_thread::sleep_for(std::chrono::microseconds(200));
      send_gui(gui_msg(WND_CLOSE));
      send_gui(gui_msg(code, 0, 0));
    }
  }
  while (msg_queue_waiting(gui) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  send_gui(gui_msg(WND_CLOSE));
  EXPECT_TRUE(wait_for([] { return window_threads() == 0; }));
  done = true;
  monitor.join();
  keys.join();
  StopKeyManagerThread();
  EXPECT_EQ(most, 1);
}

}  // namespace

// StartEventManager with the real thread: the debug log that "GSENSOR_DEBUG" on the card asks
// for, and the samples the running thread sends. The thread runs for the rest of the process,
// so it has a binary of its own.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "EventManager/EventManager.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Setting/BbxConfig.h"

namespace {

std::string debug_log_path() {
  DIR* d = opendir("/mnt/extsd");
  if (!d) return {};
  std::string found;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("gsensor_", 0) == 0 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".txt") == 0)
      found = "/mnt/extsd/" + name;
  }
  closedir(d);
  return found;
}

TEST(EventStart, DebugMarkerStartsTheLogAndTheThreadSamples) {
  mkdir("/mnt/extsd", 0755);
  std::FILE* marker = std::fopen("/mnt/extsd/GSENSOR_DEBUG", "w");
  ASSERT_NE(marker, nullptr);
  std::fclose(marker);
  bbx_cfg_info.mDrivingImpactSense = 2;

  ASSERT_EQ(StartEventManager(), 1);
  EXPECT_EQ(g_EventDebugmode, 1);
  const int cloud = msg_queue_open(MSG_KEY_CLOUD, "test");
  CLOUD_MSG m;
  bool sampled = false;
  for (int i = 0; i < 6000 && !sampled; ++i) {
    sampled = msg_queue_receive(cloud, &m, sizeof m.usrData, MSG_TYPE_CLOUD) >= 0;
    if (!sampled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sampled);
  EXPECT_EQ(g_bma250_sensitivity.value[0], 700.0f);

  const std::string path = debug_log_path();
  ASSERT_FALSE(path.empty());
  std::string line;
  for (int i = 0; i < 6000 && line.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(path);
    std::getline(in, line);
  }
  // time stamp, x, y, z, change, mean, threshold plus flag, speed: the box's axes read 0.
  std::istringstream fields(line);
  std::string stamp, x, y, z, m_text, mean, threshold, speed;
  fields >> stamp >> x >> y >> z >> m_text >> mean >> threshold >> speed;
  EXPECT_EQ(stamp.size(), 22u) << line;
  EXPECT_EQ(x + y + z, "000000000000") << line;
  EXPECT_EQ(threshold, "900") << line;
  EXPECT_EQ(speed, "000") << line;
}

}  // namespace

// Helpers shared by the drive-log tests: a clean database folder on the box's card path, an
// independent way to look into a database (the sqlite3 program), and a fake clock that the
// GpsInsert thread and the trip logger sleep on.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/DriveLog/drivelog_link.h"
#include "cloud/DriveLog/vexasqlite3.h"

namespace dl_test {

// Output of the sqlite3 program on a file, trailing newline removed.
inline std::string sql(const std::string& path, const std::string& query) {
  std::string cmd = "sqlite3 '" + path + "' \"" + query + "\" 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline int count(const std::string& path, const std::string& table) {
  return std::atoi(sql(path, "SELECT COUNT(*) FROM " + table + ";").c_str());
}

// An empty "/mnt/extsd/vexaDB".
inline void fresh_db_dir() {
  std::system("rm -rf /mnt/extsd/vexaDB");
  ASSERT_EQ(mkdir("/mnt/extsd/vexaDB", 0777), 0);
}

// The fake clock: each sleep of the GpsInsert thread or the trip logger moves time one second
// and takes a step of that thread's budget. A test hands out steps and waits until the
// thread sleeps again, so every pass runs whole between two checks.
struct FakeTime {
  std::mutex m;
  std::condition_variable cv;
  time_t now = 1700000000;
  int gps_budget = 0, trip_budget = 0;
  int gps_waiting = 0, trip_waiting = 0;
  bool free_run = false;                 // sleeps return at once (after a short real pause)
  std::function<void(time_t)> on_second;  // the GPS feed, run after each step
};

inline FakeTime& fake_clock() {
  static FakeTime f;
  return f;
}

inline time_t fake_now() {
  std::lock_guard l(fake_clock().m);
  return fake_clock().now;
}

inline bool on_gps_thread() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::strcmp(name, "GpsInsert") == 0;
}

inline void fake_sleep() {
  FakeTime& f = fake_clock();
  std::unique_lock l(f.m);
  // The GpsInsert thread gets its name from its starter, after it may have begun its first
  // sleep: which thread it is is looked at again at every wake (run_gps wakes it).
  bool gps = on_gps_thread();
  int* waiting = gps ? &f.gps_waiting : &f.trip_waiting;
  ++*waiting;
  f.cv.notify_all();
  f.cv.wait(l, [&] {
    if (const bool now_gps = on_gps_thread(); now_gps != gps) {
      --*waiting;
      gps = now_gps;
      waiting = gps ? &f.gps_waiting : &f.trip_waiting;
      ++*waiting;
      f.cv.notify_all();
    }
    return (gps ? f.gps_budget : f.trip_budget) > 0 || f.free_run;
  });
  int& budget = gps ? f.gps_budget : f.trip_budget;
  --*waiting;
  if (budget > 0) --budget;
  ++f.now;
  if (f.on_second) f.on_second(f.now);
  const bool pace = f.free_run;
  f.cv.notify_all();
  l.unlock();
  if (pace) usleep(200);
}

// Lets the GpsInsert thread (or the trip logger) run n passes and waits until it sleeps again.
inline void run_gps(int n) {
  FakeTime& f = fake_clock();
  std::unique_lock l(f.m);
  f.gps_budget += n;
  f.cv.notify_all();
  f.cv.wait(l, [&] { return f.gps_budget == 0 && f.gps_waiting > 0; });
}
inline void run_trip(int n) {
  FakeTime& f = fake_clock();
  std::unique_lock l(f.m);
  f.trip_budget += n;
  f.cv.notify_all();
  f.cv.wait(l, [&] { return f.trip_budget == 0 && f.trip_waiting > 0; });
}
// Moves time for the hub's own calls (no thread involved).
inline void advance(int seconds) {
  std::lock_guard l(fake_clock().m);
  fake_clock().now += seconds;
}
inline void set_free_run(bool on) {
  std::lock_guard l(fake_clock().m);
  fake_clock().free_run = on;
  fake_clock().cv.notify_all();
}

// Pushes and uploads seen by the fake cloud side.
struct CloudSeen {
  std::mutex m;
  std::vector<int> pushes;
  int trip_uploads = 0, parking_uploads = 0;
};
inline CloudSeen& cloud() {
  static CloudSeen c;
  return c;
}

inline void install_fakes() {
  {
    std::lock_guard l(fake_clock().m);
    fake_clock().gps_budget = fake_clock().trip_budget = 0;
    fake_clock().free_run = false;
    fake_clock().on_second = nullptr;
  }
  {
    std::lock_guard l(cloud().m);
    cloud().pushes.clear();
    cloud().trip_uploads = cloud().parking_uploads = 0;
  }
  driveLogLink.now = fake_now;
  driveLogLink.sleepSecond = fake_sleep;
  driveLogLink.pushEvent = [](int code, int, int, int) {
    std::lock_guard l(cloud().m);
    cloud().pushes.push_back(code);
  };
  driveLogLink.tripUploadStart = [] {
    std::lock_guard l(cloud().m);
    ++cloud().trip_uploads;
  };
  driveLogLink.parkingTripUploadStart = [] {
    std::lock_guard l(cloud().m);
    ++cloud().parking_uploads;
  };
}

// The whole start-up of the databases, as main runs it with the card present.
inline void start_up() {
  vexa_Delete_DBfile();
  vexa_db_create();
}

}  // namespace dl_test

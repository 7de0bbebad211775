// A drive change (final row write, the merges, the count check of the GPS history and the
// flush) on a hub thread that also takes a peer's message every 10 ms, over a GPS history of
// 1,000,000 rows. Prints the time of each drive change and the hub's message latency, beside
// the latency of the same hub without drive changes, the time of the full count of the
// history that the start-up makes (the prune follows it from there) and the time of one
// sync() of every file system. Goal: p99 latency at most 100 ms, printed with met or not met;
// with no drive change or no message taken it is not judged and the bench ends with 1.
// Run in a device box, from the checkout, on the Release build
// (cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel):
//   build-rel/sim/box/box -- build-rel/bench/drivelog/drivelog_hub_bench [drive changes, default 20]
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "cloud/DriveLog/drivelog_link.h"
#include "cloud/DriveLog/vexa_drive.h"
#include "cloud/DriveLog/vexa_trip.h"
#include "cloud/DriveLog/vexasqlite3.h"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point t0 = Clock::now();

int now_us() {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
}

constexpr int MSG_PEER = 999;  // no handler: the hub only takes it off the queue

std::mutex lock;
std::vector<double> latency_ms, change_ms;
std::atomic<bool> hub_run{true}, peer_run{true};

void send(int q, int id, int param1) {
  BBX_MSG m{};
  m.mtype = MSG_TYPE_DEVICE_CTRL;
  m.usrData.msg_id = id;
  m.usrData.param1 = param1;
  msg_queue_send(q, &m, sizeof m.usrData);
}

// The drive change of messages 84 and 83, as the hub's handlers make it.
void drive_change(int off_type, int next_type) {
  vexa_drive_table_off_type_set(off_type);
  vexa_drive_table_update();
  SyncDBFiles();
  vexa_drive_table_insert(next_type);
}

// The hub's loop: one message per pass, 1 ms idle, 500 us after a message.
void hub(int q) {
  BBX_MSG m;
  while (hub_run) {
    if (msg_queue_receive(q, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL) < 0) {
      usleep(1000);
      continue;
    }
    const int id = m.usrData.msg_id;
    if (id == MSG_PEER) {
      std::lock_guard l(lock);
      latency_ms.push_back((now_us() - m.usrData.param1) / 1000.0);
    } else {
      const int start = now_us();
      if (id == MSG_ID_DRIVING_TO_PARKING) drive_change(1, 2);
      if (id == MSG_ID_PARKING_TO_DRIVING) drive_change(2, 1);
      std::lock_guard l(lock);
      change_ms.push_back((now_us() - start) / 1000.0);
    }
    usleep(500);
  }
}

void peer(int q) {
  while (peer_run) {
    send(q, MSG_PEER, now_us());
    usleep(10000);
  }
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * v.size()))];
}

void exec(const char* path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path, &db);
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

double count_ms() {
  sqlite3* db = nullptr;
  sqlite3_open(VEXA_GPS_DB, &db);
  const int start = now_us();
  sqlite3_exec(db, "SELECT COUNT(*) FROM GPS;", nullptr, nullptr, nullptr);
  const double ms = (now_us() - start) / 1000.0;
  sqlite3_close(db);
  return ms;
}

// One GpsInsert batch in the temp file, as the track thread leaves it between drive changes.
void gps_batch(int base) {
  exec(VEXA_TEMP_GPS_DB,
       "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x+1 FROM c WHERE x<59) "
       "INSERT INTO GPS SELECT " + std::to_string(base) + "+2*x, 3756650, 12697800 FROM c;");
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::atoi(argv[1]) : 20;
  if (access("/mnt/extsd", F_OK) != 0) {
    std::fprintf(stderr, "run inside the device box: BUILD/sim/box/box -- %s\n", argv[0]);
    return 1;
  }
  // The drive-log units log every step on stdout; the figures go to the original stdout.
  const int out = dup(1);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  std::system("rm -rf /mnt/extsd/vexaDB");
  mkdir("/mnt/extsd/vexaDB", 0777);
  vexa_db_create();
  exec(VEXA_GPS_DB,
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1000000) "
       "INSERT INTO GPS SELECT x, 3756650, 12697800 FROM c;");
  // The device's start-up over that history, as main runs it.
  vexa_Delete_DBfile();
  vexa_db_create();
  driveLogLink.pushEvent = [](int, int, int, int) {};

  const int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, "bench");
  std::thread h(hub, q), p(peer, q);
  // The peer alone.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<double> idle;
  {
    std::lock_guard l(lock);
    idle.swap(latency_ms);
  }
  // Drive changes every 500 ms, each after a GPS batch.
  vexa_drive_table_insert(1);
  for (int i = 0; i < changes; ++i) {
    gps_batch(2000000 + i * 120);
    send(q, i % 2 == 0 ? MSG_ID_DRIVING_TO_PARKING : MSG_ID_PARKING_TO_DRIVING, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  peer_run = false;
  p.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  hub_run = false;
  h.join();
  StopTripInsertThread();

  sqlite3* db = nullptr;
  sqlite3_open(VEXA_GPS_DB, &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM GPS;", -1, &st, nullptr);
  sqlite3_step(st);
  const int rows = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);

  dprintf(out, "GPS history after the run: %d rows\n", rows);
  dprintf(out, "drive change (final write, merges, count check, sync), %zu runs: median %.1f ms, "
               "max %.1f ms\n",
          change_ms.size(), pct(change_ms, 50), pct(change_ms, 100));
  dprintf(out, "hub message latency during drive changes: median %.2f ms, p99 %.2f ms, max %.2f ms "
               "(%zu messages; target p99 <= 100 ms)\n",
          pct(latency_ms, 50), pct(latency_ms, 99), pct(latency_ms, 100), latency_ms.size());
  dprintf(out, "peer, the same hub without drive changes: median %.2f ms, p99 %.2f ms\n",
          pct(idle, 50), pct(idle, 99));
  dprintf(out,
          "peer, a full COUNT(*) of the history (the start-up's count, which the prune follows): "
          "%.1f ms\n",
          count_ms());
  const int sync_start = now_us();
  sync();
  dprintf(out, "peer, one sync() of every file system (in place of flushing the drive-log files): "
               "%.1f ms\n",
          (now_us() - sync_start) / 1000.0);
  // Without a drive change, or without a message taken during them, there is nothing to judge.
  if (change_ms.empty() || latency_ms.empty()) {
    dprintf(out, "hub p99 latency during drive changes NOT JUDGED: no %s\n",
            change_ms.empty() ? "drive change ran" : "message was taken");
    return 1;
  }
  dprintf(out, "hub p99 latency during drive changes %.2f ms (goal <= 100 ms): %s; load %s\n",
          pct(latency_ms, 99), pct(latency_ms, 99) <= 100 ? "met" : "not met", bench_report::loadavg().c_str());
  return 0;
}

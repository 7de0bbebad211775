// FIFO recorders: device outputs whose write sequence matters are FIFOs; one thread of the
// box reads them all and appends every write, in order, to a record file per FIFO. The
// recorder holds a record's lock from reading a FIFO until the bytes are in the record, so
// a reader that takes the lock and finds the FIFO empty sees every write made before.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "box.h"

namespace {

// Write-only device outputs: PMIC registers (watchdog, power-off), LED controller, camera
// decoder power and LED, g-sensor output data rate.
const char* const kDefaultFifos[] = {
    "/sys/class/axp/axp_reg",
    "/sys/class/leds_et6326_control/set_blink",
    "/sys/class/leds_et6326_control/led0_onoff",
    "/sys/class/leds_et6326_control/led1_onoff",
    "/sys/class/leds_et6326_control/led2_onoff",
    "/sys/class/leds_et6326_control/all_on",
    "/sys/class/leds_et6326_control/brightness",
    "/sys/class/leds_et6326_control/all_off",
    "/sys/class/tp2863_sensor/led",
    "/sys/class/tp2863_sensor/power",
    "/sys/class/da280b_iio/odr",
};

struct Recorder {
  int fifo;
  int record;
};

struct Recorders {
  std::vector<Recorder> list;
  int stop_fd = -1;
  std::thread thread;
} g_rec;

void box_recorder_drain(const Recorder& r) {
  flock(r.record, LOCK_EX);
  char buf[4096];
  ssize_t n;
  while ((n = read(r.fifo, buf, sizeof buf)) > 0)
    if (write(r.record, buf, static_cast<size_t>(n)) != n) break;
  flock(r.record, LOCK_UN);
}

void box_recorders_loop() {
  std::vector<pollfd> fds;
  for (const Recorder& r : g_rec.list) fds.push_back({r.fifo, POLLIN, 0});
  fds.push_back({g_rec.stop_fd, POLLIN, 0});
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t i = 0; i < g_rec.list.size(); ++i)
      if (fds[i].revents & POLLIN) box_recorder_drain(g_rec.list[i]);
    if (fds.back().revents & POLLIN) return;
  }
}

}  // namespace

std::string box_record_path(const std::string& device_path) {
  return std::string(BOX_DIR) + "/records" + device_path;
}

std::vector<std::string> box_fifo_paths(const BoxOptions& opt) {
  std::vector<std::string> paths(std::begin(kDefaultFifos), std::end(kDefaultFifos));
  for (const std::string& p : opt.fifos)
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
  return paths;
}

// Opened read-write: writers never block for want of a reader, and the FIFO never shows
// end-of-file between two writers.
void box_recorders_open(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    int fifo = open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) box_die("open FIFO %s", p.c_str());
    std::string rec = box_record_path(p);
    box_mkdirs(rec.substr(0, rec.rfind('/')));
    int record = open(rec.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (record < 0) box_die("create %s", rec.c_str());
    g_rec.list.push_back({fifo, record});
  }
  g_rec.stop_fd = eventfd(0, EFD_CLOEXEC);
  if (g_rec.stop_fd < 0) box_die("eventfd");
}

void box_recorders_start() { g_rec.thread = std::thread(box_recorders_loop); }

void box_recorders_stop() {
  uint64_t one = 1;
  if (write(g_rec.stop_fd, &one, sizeof one) != sizeof one) return;
  if (g_rec.thread.joinable()) g_rec.thread.join();
  for (const Recorder& r : g_rec.list) box_recorder_drain(r);
}

// Time and instructions of one speed-camera lookup (SPDCAM_Lookup) per GPS fix, over the
// largest databases: five zones covering the same ground, each with 262,143 links (0x3FFFF, the
// most an 18-bit index addresses) packed about a hundred to a cell. The drives follow generated
// approach roads towards their cameras, 15 m a fix. The peer, measured in the same run: a linear
// scan of every link of the five zones for the points within the candidate radius.
// From the checkout, on the Release build
// (cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel):
//   build-rel/bench/speedcam/spdcam_lookup_bench [folder, default /tmp] [fixes, default 3000]
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "SpeedCam/spdcam.h"
#include "SpeedCam/spdcam_lookup.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int ZONES = 5;
constexpr uint32_t LINKS = 0x3FFFF;
constexpr uint32_t PER = 4;                 // links of an approach road
constexpr uint32_t NODES = LINKS / PER;     // 65535; the last node takes the 3 extra links
constexpr int32_t SCALE = 1000, CELL = 200;  // 200 units = 370 m of latitude
constexpr int32_t MIN_A = 2880000, MIN_B = 660000, SPAN = 10000;  // 48 N, 11 E; 18.5 km
constexpr uint32_t COLS = SPAN / CELL + 2;

void put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = uint8_t(x), v[at + 1] = uint8_t(x >> 8);
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

struct Road {
  int32_t a[PER + 3], b[PER + 3];
  uint32_t n;
};

// The container and the roads it holds.
std::vector<uint8_t> make_db(std::mt19937& rng, std::vector<Road>* roads) {
  struct Link {
    uint32_t cell, offA, offB, cls;
  };
  std::vector<Link> links;
  links.reserve(LINKS);
  for (uint32_t n = 0; n < NODES; ++n) {
    const uint32_t count = n == NODES - 1 ? LINKS - PER * (NODES - 1) : PER;
    const int32_t a = MIN_A + 4 * CELL + int32_t(rng() % (SPAN - 8 * CELL)),
                  b = MIN_B + 4 * CELL + int32_t(rng() % (SPAN - 8 * CELL));
    const double ang = (rng() % 360) * M_PI / 180;
    Road r{};
    r.n = count;
    for (uint32_t k = 0; k < count; ++k) {
      // 50 units (about 90 m) between points, ending at the camera (a, b).
      const int32_t pa = a - int32_t(std::lround(50.0 * (count - 1 - k) * std::cos(ang))),
                    pb = b - int32_t(std::lround(50.0 * (count - 1 - k) * std::sin(ang) / 0.67));
      r.a[k] = pa, r.b[k] = pb;
      links.push_back({uint32_t((pa - MIN_A) / CELL) * (COLS - 1) + uint32_t((pb - MIN_B) / CELL),
                       uint32_t((pa - MIN_A) % CELL), uint32_t((pb - MIN_B) % CELL),
                       k == count - 1 ? 12u : 4u});
    }
    roads->push_back(r);
  }
  // Coalesced chains: home slot when free, else the highest free slot at the chain's end.
  std::vector<uint32_t> slot_of(LINKS), owner(LINKS, UINT32_MAX), chain(LINKS, SPDCAM_NO_LINK);
  uint32_t free_slot = LINKS - 1;
  for (uint32_t i = 0; i < LINKS; ++i) {
    uint32_t home = links[i].cell % LINKS;
    if (owner[home] == UINT32_MAX) {
      owner[home] = i, slot_of[i] = home;
      continue;
    }
    while (chain[home] != SPDCAM_NO_LINK) home = chain[home];
    while (owner[free_slot] != UINT32_MAX) --free_slot;
    owner[free_slot] = i, slot_of[i] = free_slot, chain[home] = free_slot;
  }
  const size_t total = 56 + 4 * size_t(NODES) + 12 * size_t(LINKS);
  std::vector<uint8_t> db(total, 0);
  put32(db, 0, uint32_t(total)), put32(db, 4, 1), put16(db, 20, CELL), put16(db, 22, CELL);
  put32(db, 24, MIN_A), put32(db, 28, MIN_B), put32(db, 32, SPAN / CELL + 1), put32(db, 36, COLS);
  put32(db, 40, MIN_A + SPAN), put32(db, 44, MIN_B + SPAN), put16(db, 48, SCALE),
      put16(db, 50, NODES), put32(db, 52, LINKS);
  for (uint32_t n = 0; n < NODES; ++n)
    put32(db, 56 + 4 * n, slot_of[n * PER] | (6u << 18) | (9u << 24));
  for (uint32_t i = 0; i < LINKS; ++i) {
    const uint32_t s = slot_of[i], n = std::min(i / PER, NODES - 1);
    const bool last = i == LINKS - 1 || (i / PER < NODES - 1 && i % PER == PER - 1);
    const uint32_t next = last ? n : slot_of[i + 1];
    uint8_t* p = &db[56 + 4 * size_t(NODES) + 12 * size_t(s)];
    p[0] = uint8_t(next), p[1] = uint8_t(next >> 8),
    p[2] = uint8_t((last ? 0 : (next >> 16) & 3) | links[i].cls);
    const uint32_t c = chain[s];
    p[3] = uint8_t(c), p[4] = uint8_t(c >> 8),
    p[5] = uint8_t((c >> 16) & 3) | (8 << 2) | (last ? 0x40 : 0);
    const uint32_t cell = links[i].cell;
    p[6] = uint8_t(cell), p[7] = uint8_t(cell >> 8), p[8] = uint8_t(cell >> 16),
    p[11] = uint8_t((cell >> 24) & 0x3F);
    p[9] = uint8_t(links[i].offA), p[10] = uint8_t(links[i].offB);
  }
  uint32_t sum = 1;
  for (size_t w = 0; w < total / 2; ++w) sum += uint32_t(db[2 * w] | db[2 * w + 1] << 8);
  put16(db, 8, uint16_t(-sum));
  std::vector<uint8_t> file(36, 0);
  std::memcpy(file.data(), "VEXADE", 6);
  put32(file, 16, uint32_t(total));
  file.insert(file.end(), db.begin(), db.end());
  return file;
}

// Instructions retired in user space, when the machine lets this process count them.
struct Counter {
  int fd = -1;
  Counter() {
    perf_event_attr pe{};
    pe.type = PERF_TYPE_HARDWARE;
    pe.size = sizeof pe;
    pe.config = PERF_COUNT_HW_INSTRUCTIONS;
    pe.exclude_kernel = 1;
    pe.exclude_hv = 1;
    fd = int(syscall(SYS_perf_event_open, &pe, 0, -1, -1, 0));
    if (fd >= 0) ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
  }
  ~Counter() {
    if (fd >= 0) close(fd);
  }
  long long read_now() const {
    long long v = 0;
    if (fd < 0 || ::read(fd, &v, sizeof v) != sizeof v) return -1;
    return v;
  }
};

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

template <typename T>
T pct(std::vector<T> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const int fixes = argc > 2 ? std::atoi(argv[2]) : 3000;
  std::mt19937 rng(7);
  std::vector<Road> roads;
  const std::vector<uint8_t> file = make_db(rng, &roads);
  const std::string path = dir + "/spdcam_lookup_bench_" + std::to_string(getpid()) + ".bin";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
  }
  for (int z = 0; z < ZONES; ++z) {
    SpeedCamZoneInfo info{};
    const int rc = SPDCAM_OpenZone(path.c_str(), dir.c_str(), &info, z);
    if (rc != 0) {
      std::printf("zone %d open failed: %d\n", z, rc);
      return 1;
    }
  }
  unlink(path.c_str());

  // The fixes: approaches along randomly chosen roads, from 200 m before the first point to
  // the camera, 15 m apart, heading along the road.
  const double per_deg = SCALE * 60.0;
  std::vector<SpeedCamQuery> qs;
  while (int(qs.size()) < fixes) {
    spdcam_motion_reset();
    const Road& r = roads[rng() % roads.size()];
    const double da = r.a[r.n - 1] - r.a[0], db = (r.b[r.n - 1] - r.b[0]) * 0.67;
    const double len = std::hypot(da, db), hdg = std::atan2(db, da) * 180 / M_PI;
    for (double u = -110; u <= len && int(qs.size()) < fixes; u += 8.1) {  // 8.1 units = 15 m
      const double a = r.a[0] + da * u / len, b = r.b[0] + (db / 0.67) * u / len;
      qs.push_back({1, b / per_deg, a / per_deg, uint16_t(std::lround(hdg + 360) % 360), 60});
    }
  }

  // The lookups print their reports: to /dev/null while timed.
  std::fflush(stdout);
  const int saved = dup(1), null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  Counter ctr;
  std::vector<double> us, cpu;
  std::vector<long long> ins;
  int reported = 0;
  for (const SpeedCamQuery& q : qs) {
    SpeedCamReport rep;
    const long long i0 = ctr.read_now();
    const double c0 = thread_cpu_us();
    const auto t0 = Clock::now();
    SPDCAM_Lookup(&q, &rep, ZONES);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    cpu.push_back(thread_cpu_us() - c0);
    const long long i1 = ctr.read_now();
    if (i0 >= 0 && i1 >= 0) ins.push_back(i1 - i0);
    reported += rep.count > 0;
  }
  // The peer: every link of every zone against the vehicle (the points within 228 m).
  std::vector<double> scan_us;
  for (size_t k = 0; k < qs.size(); k += qs.size() / 20 + 1) {
    const int32_t a = int32_t(qs[k].latitude * per_deg), b = int32_t(qs[k].longitude * per_deg);
    const auto t0 = Clock::now();
    size_t near = 0;
    for (int z = 0; z < ZONES; ++z)
      for (uint32_t l = 0; l < g_spdcamZones[z].hdr.linkCount; ++l)
        near += spdcam_flat_distance(a, b, int(spdcam_link_a(g_spdcamZones[z], l)),
                                     int(spdcam_link_b(g_spdcamZones[z], l)), SCALE) >= 0;
    scan_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    reported += near == 0;
  }
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(null);

  const double med = pct(us, 0.5), worst = *std::max_element(us.begin(), us.end());
  const double scan = pct(scan_us, 0.5);
  std::printf("%d zones x %u links (%u nodes), cells of about %u links; %zu fixes, %d with a "
              "reported camera\n",
              ZONES, LINKS, NODES, LINKS / ((SPAN / CELL + 1) * (COLS - 1)), qs.size(), reported);
  std::printf("SPDCAM_Lookup per fix: median %.1f us, p99 %.1f us, worst %.1f us (target < 1000 us)\n",
              med, pct(us, 0.99), worst);
  // On a shared machine the wall time of a fix also holds waits for a core; the thread's CPU
  // time does not.
  std::printf("  CPU time per fix: median %.1f us, p99 %.1f us, worst %.1f us (worst wall fix #%ld)\n",
              pct(cpu, 0.5), pct(cpu, 0.99), *std::max_element(cpu.begin(), cpu.end()),
              long(std::max_element(us.begin(), us.end()) - us.begin()));
  if (!ins.empty())
    std::printf("  instructions per fix: median %lld, worst %lld\n", pct(ins, 0.5),
                *std::max_element(ins.begin(), ins.end()));
  else
    std::printf(
        "  instructions per fix: not countable here (perf_event_open refused); the mean from\n"
        "  valgrind --tool=callgrind --toggle-collect='SPDCAM_Lookup*' spdcam_lookup_bench DIR N:\n"
        "  the collected Ir divided by N\n");
  std::printf("  peer, linear scan of all links: median %.0f us; lookup is %.0fx faster\n", scan,
              scan / med);
  std::printf("  again: spdcam_lookup_bench %s %d\n", dir.c_str(), fixes);
  SPDCAM_CloseZones(ZONES);
  return 0;
}

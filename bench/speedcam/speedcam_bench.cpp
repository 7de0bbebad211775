// Opening and lookup times of the largest speed-camera databases the formats allow, next to
// their peers in the same run: a plain read of the same file for the opens, a linear scan of
// every record for the lookups.
// From the checkout, on the Release build
// (cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel):
//   build-rel/bench/speedcam/speedcam_bench [folder, default /tmp]
// Zone: 65535 nodes (the 16-bit node count) of four links each, 262140 links. Grid file:
// 65535 cameras (the grid's 16-bit indexes). 100,000 positions along generated roads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "Setting/BbxConfig.h"
#include "SpeedCam/sfdriv.h"
#include "SpeedCam/spdcam.h"

namespace {

using Clock = std::chrono::steady_clock;
// Lookups timed in each of the two benches. The peer scan runs on every 1000th of them, which
// gives 100 samples.
constexpr int POSITIONS = 100000;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// CPU time of this process: on a shared machine the wall time of an open also holds the waits
// for a core, so both are printed.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Writes the low 16 bits, low byte first, and drops higher bits. The vector must already reach
// past at + 1, since nothing here grows it.
void put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = uint8_t(x), v[at + 1] = uint8_t(x >> 8);
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

// The second field of statm is the resident set in pages, so 1000 pages of 4096 bytes give 4000
// KiB. A file that can't be opened or parsed yields 0.
long rss_kib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr && std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  if (f != nullptr) std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// The peer of both opens: its time takes in the open, the 1 MiB buffer and the close as well as
// the reads.
double read_file_ms(const std::string& path) {
  const auto t = Clock::now();
  FILE* f = std::fopen(path.c_str(), "rb");
  std::vector<uint8_t> buf(1 << 20);
  while (std::fread(buf.data(), 1, buf.size(), f) > 0) {
  }
  std::fclose(f);
  return ms_since(t);
}

struct Stats {
  double median, p99;
};
// Sorts its own copy, so the caller's samples keep their order. The samples must not be empty.
// With 100,000 of them p99 is element 99,000; with the 100 of a peer scan it is element 99, the
// slowest one.
Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// --- zone -----------------------------------------------------------------------------------

struct Zone {
  std::vector<uint8_t> file;                      // the container
  std::vector<std::pair<int32_t, int32_t>> road;  // positions to look up (A, B)
};

// Builds the file in three passes: generate the links node by node, give each one a slot in the
// hash table, then write the records by slot. Slots have to be settled before any record is
// written, because nodes and links refer to each other by slot and not by order of generation.
Zone make_zone(std::mt19937& rng) {
  constexpr uint32_t N = 0xFFFF, PER = 4, L = N * PER;
  constexpr int32_t CELL = 200, MIN_A = 2000000, MIN_B = 7500000, SPAN = 600000;  // scale 1000
  constexpr uint32_t COLS = SPAN / CELL + 2;
  struct Link {
    uint32_t cell, offA, offB, chain = SPDCAM_NO_LINK;
  };
  std::vector<Link> links(L);
  std::vector<uint32_t> slot_of(L), owner(L, UINT32_MAX);
  Zone z;
  for (uint32_t n = 0; n < N; ++n) {
    // The margins keep a whole road inside the grid. Its points reach at most 90 units from the
    // start, so the offset from MIN_A or MIN_B stays between 110 and 599,489, and the divisions
    // and remainders below never see a negative number.
    const int32_t a = MIN_A + CELL + int32_t(rng() % (SPAN - 4 * CELL)),
                  b = MIN_B + CELL + int32_t(rng() % (SPAN - 4 * CELL));
    const double ang = (rng() % 360) * M_PI / 180;
    for (uint32_t k = 0; k < PER; ++k) {
      const int32_t pa = a + int32_t(std::lround(30.0 * k * std::cos(ang))),
                    pb = b + int32_t(std::lround(30.0 * k * std::sin(ang)));
      Link& ln = links[n * PER + k];
      // Rows follow A and columns follow B, with COLS - 1 = 3001 cells to a row. A point 450 units
      // up in A and 30 along in B falls in cell 2 * 3001 + 0 = 6002, with offsets 50 and 30.
      ln.cell = uint32_t((pa - MIN_A) / CELL) * (COLS - 1) + uint32_t((pb - MIN_B) / CELL);
      ln.offA = uint32_t((pa - MIN_A) % CELL), ln.offB = uint32_t((pb - MIN_B) % CELL);
      z.road.push_back({pa, pb});
    }
  }
  // Coalesced chains: home slot when free, else the highest free slot at the chain's end.
  std::vector<uint32_t> chain(L, SPDCAM_NO_LINK);
  // Only ever moves down: a filled slot is never freed, so the slots above it needn't be searched
  // again. There are as many slots as links, so a free one is left for each link.
  uint32_t free_slot = L - 1;
  for (uint32_t i = 0; i < L; ++i) {
    // Several cells can share a home slot: cells 5 and 262,145 both give 5. Chains therefore mix
    // cells, and each record carries its full cell number.
    uint32_t home = links[i].cell % L;
    if (owner[home] == UINT32_MAX) {
      owner[home] = i, slot_of[i] = home;
      continue;
    }
    while (chain[home] != SPDCAM_NO_LINK) home = chain[home];
    while (owner[free_slot] != UINT32_MAX) --free_slot;
    // By now home is the last slot of the chain, so the new link is appended there and the earlier
    // ones stay reachable.
    owner[free_slot] = i, slot_of[i] = free_slot, chain[home] = free_slot;
  }
  // A 56-byte header, 4 bytes per node and 12 per link: 56 + 262,140 + 3,145,680 = 3,407,876
  // bytes. The total is even, so the checksum's 16-bit words cover all of it.
  const size_t total = 56 + 4 * size_t(N) + 12 * size_t(L);
  std::vector<uint8_t> db(total, 0);
  put32(db, 0, uint32_t(total)), put32(db, 4, 1), put16(db, 20, CELL), put16(db, 22, CELL);
  put32(db, 24, MIN_A), put32(db, 28, MIN_B), put32(db, 32, SPAN / CELL + 1), put32(db, 36, COLS);
  put32(db, 40, MIN_A + SPAN), put32(db, 44, MIN_B + SPAN), put16(db, 48, 1000), put16(db, 50, N),
      put32(db, 52, L);
  // The low 18 bits hold the slot of the node's first link, from which the rest of its road is
  // followed.
  for (uint32_t n = 0; n < N; ++n)
    put32(db, 56 + 4 * n, slot_of[n * PER] | (5u << 18) | (7u << 24));
  for (uint32_t i = 0; i < L; ++i) {
    const uint32_t s = slot_of[i], n = i / PER;
    const bool last = i % PER == PER - 1;
    // Links of a road are joined by slot; the last one holds its node's number instead, and bit
    // 0x40 of byte 5 tells the two apart. Slot 200,000 (0x30D40) is stored as 0x40, 0x0D and the
    // low two bits 3 of byte 2.
    const uint32_t next = last ? n : slot_of[i + 1];
    uint8_t* p = &db[56 + 4 * size_t(N) + 12 * size_t(s)];
    p[0] = uint8_t(next), p[1] = uint8_t(next >> 8),
    p[2] = uint8_t(last ? 0 : (next >> 16) & 3) | 4;
    // The hash chain's next slot, split like the road's: 16 bits in bytes 3 and 4, the top two in
    // byte 5 below the other fields.
    const uint32_t c = chain[s];
    p[3] = uint8_t(c), p[4] = uint8_t(c >> 8),
    p[5] = uint8_t((c >> 16) & 3) | (6 << 2) | (last ? 0x40 : 0);
    // Up to 30 bits, the top six in byte 11. The largest cell here is below 9 million and fits in
    // 24 bits, so byte 11 stays 0.
    const uint32_t cell = links[i].cell;
    p[6] = uint8_t(cell), p[7] = uint8_t(cell >> 8), p[8] = uint8_t(cell >> 16),
    p[11] = uint8_t((cell >> 24) & 0x3F);
    p[9] = uint8_t(links[i].offA), p[10] = uint8_t(links[i].offB);
  }
  // Has to come after every other field is written and while bytes 8 and 9 are still zero. With
  // the start value of 1, storing the negated sum makes all 16-bit words of the database add up to
  // 0xFFFF modulo 65,536.
  uint32_t sum = 1;
  for (size_t w = 0; w < total / 2; ++w) sum += uint32_t(db[2 * w] | db[2 * w + 1] << 8);
  put16(db, 8, uint16_t(-sum));
  z.file.assign(36, 0);
  std::memcpy(z.file.data(), "VEXAKR", 6);
  put32(z.file, 16, uint32_t(total));
  z.file.insert(z.file.end(), db.begin(), db.end());
  return z;
}

void bench_zone(const std::string& dir, std::mt19937& rng) {
  Zone gen = make_zone(rng);
  const std::string path = dir + "/speedcam_bench_" + std::to_string(getpid()) + ".bin";
  write_file(path, gen.file);
  const double read_ms = read_file_ms(path);
  // Taken after the generator and the plain read, so that their memory belongs to the baseline and
  // not to the growth reported for the open.
  const long rss0 = rss_kib();
  SpeedCamZoneInfo info{};
  const auto t = Clock::now();
  const double c0 = cpu_ms();
  const int rc = SPDCAM_OpenZone(path.c_str(), dir.c_str(), &info, 0);
  const double open_ms = ms_since(t), open_cpu = cpu_ms() - c0;
  const long rss1 = rss_kib();
  // Comes before the check of rc, so the temporary file goes away on a failed open too.
  unlink(path.c_str());
  if (rc != 0) {
    std::printf("zone open failed: %d\n", rc);
    return;
  }
  // Refers to the opened zone's own tables, so the figures have to be printed before
  // SPDCAM_CloseZones.
  const SpeedCamZone& z = g_spdcamZones[0];
  std::vector<double> cell_us, scan_us;
  std::vector<uint32_t> out(50);
  size_t found = 0;
  const int64_t cols = z.hdr.gridCols;
  for (int i = 0; i < POSITIONS; ++i) {
    auto [a, b] = gen.road[rng() % gen.road.size()];
    // Moves the position by -10 to 10 units in A, so it is near a link's point but seldom exactly
    // on it.
    a += int32_t(rng() % 21) - 10;
    auto t0 = Clock::now();
    // The candidate search of a lookup: the vehicle's cell and its eight neighbours, 50 links.
    const int64_t c = spdcam_cell_of(z, a, b);
    size_t n = 0;
    // gridCols is one more than the cells in a row, so c + cols - 1 is the cell one row up and c -
    // cols + 1 the one below. For c = 6002 and cols = 3002 these are 9003 and 3001. Negative
    // numbers lie off the grid and are skipped. Each cell fills the span behind the links already
    // found, and the search ends once 50 are held.
    for (int64_t d : {c + cols - 2, c + cols - 1, c + cols, c + 1, c - cols + 2, c - cols + 1,
                      c - cols, c - 1, c})
      if (d >= 0 && n < out.size())
        n += spdcam_cell_links(z, uint32_t(d), std::span(out).subspan(n));
    cell_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    found += n;
    if (i % 1000 == 0) {  // the peer: every link's point against the vehicle, without the grid
      t0 = Clock::now();
      size_t near = 0;
      for (uint32_t k = 0; k < z.hdr.linkCount; ++k)
        near +=
            std::llabs(spdcam_link_a(z, k) - a) < 200 && std::llabs(spdcam_link_b(z, k) - b) < 200;
      scan_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      found += near == 0;
    }
  }
  const Stats s = stats(cell_us), p = stats(scan_us);
  std::printf("zone: %u nodes, %u links, %zu bytes\n", unsigned(z.hdr.nodeCount), z.hdr.linkCount,
              gen.file.size());
  std::printf(
      "  open %.1f ms, cpu %.1f ms (peer: plain read of the file %.1f ms); tables held %zu KiB, "
      "RSS +%ld KiB\n",
      open_ms, open_cpu, read_ms, z.data.capacity() / 1024, rss1 - rss0);
  std::printf(
      "  candidate links, per position: median %.2f us, p99 %.2f us (peer: linear scan median %.0f "
      "us, p99 %.0f us); %zu found\n",
      s.median, s.p99, p.median, p.p99, found);
  SPDCAM_CloseZones(1);
}

// --- grid file ----------------------------------------------------------------------------------

void put_point(std::vector<uint8_t>& v, double lat, double lon, int hdg) {
  // Ten bytes: latitude and longitude as signed 1e-7 degrees, then the heading. 33.1 degrees
  // becomes 331,000,000, and even 180 degrees fits in 32 bits.
  const size_t at = v.size();
  v.resize(at + 10);
  put32(v, at, uint32_t(int32_t(std::lround(lat * 1e7))));
  put32(v, at + 4, uint32_t(int32_t(std::lround(lon * 1e7))));
  put16(v, at + 8, uint32_t(hdg));
}

void bench_grid(const std::string& dir, std::mt19937& rng) {
  constexpr int CAMS = 0xFFFF;
  struct Cam {
    double lat, lon;
    int hdg;
  };
  std::vector<Cam> cams;
  std::vector<uint8_t> f(36, 0);
  std::memcpy(f.data(), "VEXA", 4);
  // The 77 must equal the mSafeDriveDbVersion set before the load, or the load would no longer
  // count as the same version.
  put32(f, 4, 77), put32(f, 8, CAMS);
  // Metres in one degree of latitude, about 111,120.
  const double per_deg = 6366692.0724 * M_PI / 180;
  for (int i = 0; i < CAMS; ++i) {
    // The braces fix the order of the random draws from left to right, so the seed gives the same
    // cameras each time.
    Cam c{33.1 + (rng() % 5500000) / 1e6, 125.3 + (rng() % 5500000) / 1e6, int(rng() % 360)};
    cams.push_back(c);
    const size_t at = f.size();
    f.resize(at + 2);
    f[at] = "ABST"[rng() % 4], f[at + 1] = 60;
    // Degrees per metre along the heading. Meridians close up away from the equator, hence the
    // cosine of the latitude for the longitude.
    const double r = c.hdg * M_PI / 180, dlat = std::cos(r) / per_deg,
                 dlon = std::sin(r) / (per_deg * std::cos(c.lat * M_PI / 180));
    put_point(f, c.lat, c.lon, c.hdg);
    put_point(f, c.lat - 150 * dlat, c.lon - 150 * dlon, c.hdg);
    put_point(f, c.lat - 300 * dlat, c.lon - 300 * dlon, c.hdg);
  }
  const size_t body = f.size();
  f.resize(body + 28, 0);
  // Computed once the body is complete; a later change to any of its bytes would need a new
  // checksum. The 28-byte trailer lies outside it.
  put32(f, body, sfdriv_crc32(uint32_t(body), f.data()));
  put32(f, body + 4, uint32_t(f.size()));
  std::memcpy(&f[body + 24], "VEXA", 4);
  const std::string path = dir + "/sfdriv_bench_" + std::to_string(getpid()) + ".bin";
  write_file(path, f);
  const double read_ms = read_file_ms(path);
  bbx_cfg_info_last.mSafeDriveDbVersion = 77;  // the same version: nothing to commit
  const long rss0 = rss_kib();
  const auto t = Clock::now();
  const double c0 = cpu_ms();
  const int rc = sfdriv_load(path.c_str(), nullptr);
  const double open_ms = ms_since(t), open_cpu = cpu_ms() - c0;
  const long rss1 = rss_kib();
  unlink(path.c_str());
  if (rc != 0) {
    std::printf("grid load failed: %d\n", rc);
    return;
  }
  std::vector<double> us, scan_us;
  int warned = 0;
  for (int i = 0; i < POSITIONS; ++i) {
    // Drives of 20 positions, 20 m apart, towards a camera from 400 m before it.
    const Cam& c = cams[size_t(i / 20 * 7919 % CAMS)];
    // Runs from 400 m down to 20 m over the 20 positions of a drive. The factor 7919 shares no
    // divisor with 65,535, so the 5000 drives go to 5000 different cameras.
    const double m = 400 - 20.0 * (i % 20), r = c.hdg * M_PI / 180;
    SpeedCamQuery q{1, c.lon - m * std::sin(r) / (per_deg * std::cos(c.lat * M_PI / 180)),
                    c.lat - m * std::cos(r) / per_deg, uint16_t(c.hdg), 60};
    SfdrivResult res{};
    auto t0 = Clock::now();
    sfdriv_cam_lookup(&q, &res);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    warned += res.phase != 0;
    if (i % 1000 == 0) {  // the peer: the great-circle distance to every camera
      t0 = Clock::now();
      int near = 0;
      for (const SfdrivCamera& k : sfdriv_db.cams)
        near += sfdriv_distance(q.latitude, q.longitude, k.pt[2].lat, k.pt[2].lon) < 250;
      scan_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      warned += near < 0;
    }
  }
  const Stats s = stats(us), p = stats(scan_us);
  const size_t held =
      sfdriv_db.cams.capacity() * sizeof(SfdrivCamera) + sizeof(sfdriv_db.camGrid) * 2;
  std::printf("grid file: %d cameras, %zu bytes\n", CAMS, f.size());
  std::printf(
      "  load %.1f ms, cpu %.1f ms (peer: plain read of the file %.1f ms); arrays held %zu KiB, "
      "RSS +%ld KiB\n",
      open_ms, open_cpu, read_ms, held / 1024, rss1 - rss0);
  std::printf(
      "  camera lookup, per position: median %.2f us, p99 %.2f us (peer: linear scan median %.0f "
      "us, p99 %.0f us); %d warnings\n",
      s.median, s.p99, p.median, p.p99, warned);
  sfdriv_unload();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  // A fixed seed repeats the same data on every run. Both benches draw from this one generator, so
  // a change in the zone bench's draws also changes the grid's cameras.
  std::mt19937 rng(1);
  // The loaders print a line per file; the figures follow them.
  bench_zone(dir, rng);
  bench_grid(dir, rng);
  // The targets are printed for comparison only and don't affect the exit status.
  std::printf("targets: open < 100 ms, p99 lookup < 1 ms\n");
  return 0;
}

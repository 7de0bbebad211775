// Lookups of the grid-indexed reader: the camera warning, followed from the first approach
// point through the second to the camera point, and the parking records.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "SpeedCam/sfdriv.h"

namespace {

constexpr double SFDRIV_EARTH_M = 6366692.0724;
constexpr double SFDRIV_RAD = 0.017453292519444445;

// Current point of the warning.
enum : int { PT_NONE = 0, PT_APPROACH1 = 1, PT_APPROACH2 = 2, PT_CAMERA = 3, PT_SCHOOL = 4 };

struct LookupState {
  int rec = -1;  // camera or school-zone index
  int point = PT_NONE;
  int32_t phase = 0;
  uint32_t last = 0;  // metres: the smallest distance to the current point so far
  bool pending = false;
};
LookupState st;

// Differences up to t degrees, or from 360 - t, pass.
bool angle_ok(int a, int b, int t) {
  const int d = std::abs(a - b) % 360;
  return d <= t || d >= 360 - t;
}

int deviation(int a, int b) {
  const int d = std::abs(a - b) % 360;
  return std::min(d, 360 - d);
}

struct Vehicle {
  double lat, lon;
  int course;
  int speed;
};

// A point qualifies when it points along the course, lies within `range` and ahead of the
// vehicle (bearing within t of the course), and the road there leads to it.
bool point_ok(const Vehicle& v, const SfdrivPoint& p, int t, uint32_t range, int* dev) {
  if (!angle_ok(p.heading, v.course, t)) return false;
  if (sfdriv_distance(v.lat, v.lon, p.lat, p.lon) > range) return false;
  const int bearing = sfdriv_bearing(v.lat, v.lon, p.lat, p.lon);
  if (!angle_ok(bearing, v.course, t) || !angle_ok(bearing, p.heading, t)) return false;
  *dev = deviation(bearing, p.heading);
  return true;
}

int32_t phase_of_type(uint8_t type) {
  switch (type) {
    case 'T':
      return 1;
    case 'S':
      return 2;
    case 'A':
      return 3;
    case 'B':
      return 4;
    default:
      return 0;
  }
}

const SfdrivPoint& current_point() {
  if (st.point == PT_SCHOOL) return sfdriv_db.schools[size_t(st.rec)];
  return sfdriv_db.cams[size_t(st.rec)].pt[st.point - 1];
}

uint32_t distance_to(const Vehicle& v, const SfdrivPoint& p) {
  return sfdriv_distance(v.lat, v.lon, p.lat, p.lon);
}

// Records [begin, end) of one grid cell.
std::pair<size_t, size_t> cell_range(const uint16_t grid[SFDRIV_GRID][SFDRIV_GRID], int row,
                                     int col) {
  const int cell = row * SFDRIV_GRID + col;
  const size_t begin = cell == 0 ? 0 : grid[(cell - 1) / SFDRIV_GRID][(cell - 1) % SFDRIV_GRID];
  return {begin, grid[row][col]};
}

// Looks for a camera to warn of in the vehicle's cell and its eight neighbours: at most four
// candidates, the one whose road leads most straight to its point wins; else a school zone.
void search(const Vehicle& v, int row, int col) {
  struct Cand {
    int rec, point, dev;
  } cand[4];
  int n = 0;
  for (int r = std::max(row - 1, 0); r <= std::min(row + 1, SFDRIV_GRID - 1); ++r) {
    for (int c = std::max(col - 1, 0); c <= std::min(col + 1, SFDRIV_GRID - 1); ++c) {
      auto [begin, end] = cell_range(sfdriv_db.camGrid, r, c);
      for (size_t i = begin; i < end && n < 4; ++i) {
        const SfdrivCamera& cam = sfdriv_db.cams[i];
        if (phase_of_type(cam.type) == 0) continue;
        int dev;
        if (point_ok(v, cam.pt[0], 15, 150, &dev))
          cand[n++] = {int(i), PT_APPROACH1, dev};
        else if (point_ok(v, cam.pt[1], 15, 150, &dev))
          cand[n++] = {int(i), PT_APPROACH2, dev};
        else if (point_ok(v, cam.pt[2], 10, 250, &dev))
          cand[n++] = {int(i), PT_CAMERA, dev};
      }
    }
  }
  if (n > 0) {
    const Cand* best = std::min_element(cand, cand + n,
                                        [](const Cand& a, const Cand& b) { return a.dev < b.dev; });
    st.rec = best->rec;
    st.point = best->point;
    st.phase = phase_of_type(sfdriv_db.cams[size_t(st.rec)].type);
    st.last = distance_to(v, current_point());
    return;
  }
  for (int r = std::max(row - 1, 0); r <= std::min(row + 1, SFDRIV_GRID - 1); ++r) {
    for (int c = std::max(col - 1, 0); c <= std::min(col + 1, SFDRIV_GRID - 1); ++c) {
      auto [begin, end] = cell_range(sfdriv_db.schoolGrid, r, c);
      for (size_t i = begin; i < end; ++i) {
        int dev;
        if (!point_ok(v, sfdriv_db.schools[i], 15, 100, &dev)) continue;
        st.rec = int(i);
        st.point = PT_SCHOOL;
        st.phase = SFDRIV_PHASE_SCHOOL;
        st.last = distance_to(v, current_point());
        return;
      }
    }
  }
}

void end_warning() { st = LookupState{}; }

void report(const Vehicle& v, SfdrivResult* r) {
  r->phase = st.phase;
  if (st.point == PT_SCHOOL) {
    r->distance = int16_t(std::min<uint32_t>(distance_to(v, current_point()), INT16_MAX));
    return;
  }
  const SfdrivCamera& cam = sfdriv_db.cams[size_t(st.rec)];
  if (st.phase >= 1 && st.phase <= 4) r->limit = cam.limit;
  r->distance = int16_t(std::min<uint32_t>(distance_to(v, cam.pt[2]), INT16_MAX));
}

// Follows the current warning one step: shrinking distance, the move to the next point,
// the pass, and the two ends (left the approach, far past the camera).
void follow(const Vehicle& v, SfdrivResult* r) {
  const uint32_t d = distance_to(v, current_point());
  if (st.phase == SFDRIV_PHASE_PASSED) {
    if (d > 200) {
      end_warning();
      return;
    }
    report(v, r);
    return;
  }
  const double reach = std::max(v.speed * 2.8 / 10, 30.0);
  if (d >= reach) {
    if (d < st.last) {
      st.last = d;
    } else if (d > st.last + 30) {
      report(v, r);
      r->phase = SFDRIV_PHASE_LEFT;
      r->limit = 0;
      end_warning();
      return;
    }
  } else if (st.point == PT_APPROACH1 || st.point == PT_APPROACH2) {
    ++st.point;
    st.last = distance_to(v, current_point());
  } else {
    st.phase = SFDRIV_PHASE_PASSED;
  }
  report(v, r);
}

}  // namespace

uint32_t sfdriv_distance(double lat1, double lon1, double lat2, double lon2) {
  const double p1 = lat1 * SFDRIV_RAD, p2 = lat2 * SFDRIV_RAD;
  // Rounding can push the cosine of a zero angle past 1, where acos has no value.
  const double c =
      std::clamp(std::sin(p1) * std::sin(p2) +
                     std::cos(p1) * std::cos(p2) * std::cos((lon1 - lon2) * SFDRIV_RAD),
                 -1.0, 1.0);
  if (std::isnan(c)) return UINT32_MAX;  // a position that is not a number is out of reach
  return uint32_t(std::acos(c) * SFDRIV_EARTH_M);
}

int sfdriv_bearing(double lat1, double lon1, double lat2, double lon2) {
  const double p1 = lat1 * SFDRIV_RAD, p2 = lat2 * SFDRIV_RAD, dl = (lon2 - lon1) * SFDRIV_RAD;
  const double y = std::sin(dl) * std::cos(p2);
  const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
  double deg = std::atan2(y, x) / SFDRIV_RAD;
  if (std::isnan(deg)) return 0;
  if (deg < 0) deg += 360;
  const int b = int(deg);
  return b >= 360 ? b - 360 : b;
}

void sfdriv_cam_lookup_reset() { end_warning(); }

int sfdriv_cam_lookup(const SpeedCamQuery* q, SfdrivResult* r) {
  if (!sfdriv_db.loaded || q == nullptr || r == nullptr) return -1;
  *r = {};
  if (!q->valid) {
    if (st.phase >= 1 && st.phase <= 3) st.pending = true;
    return 0;
  }
  if (!(q->latitude >= 33.0 && q->latitude <= 38.7 && q->longitude >= 125.2 &&
        q->longitude <= 130.9))
    return -1;
  const Vehicle v{q->latitude, q->longitude, q->course % 360, q->speed};
  if (st.pending) {
    st.pending = false;
    int dev;
    if (st.rec >= 0 && st.point != PT_SCHOOL &&
        point_ok(v, sfdriv_db.cams[size_t(st.rec)].pt[2], 10, 250, &dev)) {
      st.point = PT_CAMERA;
      st.last = distance_to(v, current_point());
    }
  }
  if (st.point == PT_NONE) {
    if (v.speed <= 3) return 0;
    const int row = int((std::llround(q->latitude * 1e7) - SFDRIV_LAT0_E7) / SFDRIV_STEP_E7);
    const int col = int((std::llround(q->longitude * 1e7) - SFDRIV_LON0_E7) / SFDRIV_STEP_E7);
    search(v, std::min(row, SFDRIV_GRID - 1), std::min(col, SFDRIV_GRID - 1));
    if (st.point == PT_NONE) return 0;
  }
  follow(v, r);
  return 0;
}

int sfdriv_park_lookup(const SpeedCamQuery* q, SfdrivResult* r) {
  if (!sfdriv_db.loaded || q == nullptr || r == nullptr) return -1;
  *r = {};
  if (!q->valid) return 0;
  for (const SfdrivPoint& p : sfdriv_db.parks) {
    const uint32_t d = sfdriv_distance(q->latitude, q->longitude, p.lat, p.lon);
    if (d <= 50 && angle_ok(p.heading, q->course % 360, 30)) {
      r->phase = SFDRIV_PHASE_PARKING;
      r->distance = int16_t(d);
      return 0;
    }
  }
  return 0;
}

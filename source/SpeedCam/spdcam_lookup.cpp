// Speed-camera matching: the vehicle's recent movement, the shape points around it, the
// approach groups of every nearby site with their heading and side tests, one event per site,
// the per-site warning state machine, the ranking, and the report with the distances the
// thread turns into prompts.
//
// All walks over a zone's tables are bounded by the link count (a chain or list may loop in a
// damaged database) and every index was checked when the zone was opened.
#include "SpeedCam/spdcam_lookup.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dashcam/log.h"

// Turns one position fix into the cameras worth announcing. SPDCAM_Lookup tries each open zone
// whose box holds the fix: spdcam_match_zone updates procVehicleData, ticks the zone's slots,
// feeds them one event per nearby site, frees ended slots and ranks the rest. The lookup then
// compares the ranked warnings with cam_distance to decide which to report, and stops at the first
// zone that reports something. Slots, vehicle, movement and candidate cache are globals that carry
// over between fixes without a lock, so calls must not overlap, and the reset functions are needed
// before an unrelated drive.
ProcVehicleData procVehicleData;
SpeedCamSlot stateMachine[SPDCAM_SLOT_TABLES][SPDCAM_SLOTS];
// Indexed by a slot's level; a larger number ranks higher, so level 3 comes first, then 2, 1 and
// 0, then 5 and 6. Levels 4 and 7 have 0 but never get here, because spdcam_rank drops them before
// reading the table.
const int warning_priority[8] = {3, 4, 5, 6, 0, 2, 1, 0};
// Degrees per entry of cosDegInt; the 121 entries therefore cover 0 to 360 degrees, both ends
// included.
const int trigFuncDegRes = 3;
const int trigFuncDegScaler = 127;
// cos(3k degrees) x 127, truncated, k = 0..120.
const int8_t cosDegInt[121] = {
    127,  126,  126,  125,  124,  122,  120,  118,  116,  113,  109,  106,  102,  98,   94,
    89,   84,   79,   74,   69,   63,   57,   51,   45,   39,   32,   26,   19,   13,   6,
    0,    -6,   -13,  -19,  -26,  -32,  -39,  -45,  -51,  -57,  -63,  -69,  -74,  -79,  -84,
    -89,  -94,  -98,  -102, -106, -109, -113, -116, -118, -120, -122, -124, -125, -126, -126,
    -127, -126, -126, -125, -124, -122, -120, -118, -116, -113, -109, -106, -102, -98,  -94,
    -89,  -84,  -79,  -74,  -69,  -63,  -57,  -51,  -45,  -39,  -32,  -26,  -19,  -13,  -6,
    0,    6,    13,   19,   26,   32,   39,   45,   51,   57,   63,   69,   74,   79,   84,
    89,   94,   98,   102,  106,  109,  113,  116,  118,  120,  122,  124,  125,  126,  126,
    127};
// One entry per position in the ranked list, not per site. When the order of warnings changes, an
// entry may still describe another node, which is why SPDCAM_Lookup compares the node before it
// trusts a stored distance.
SpeedCamMemory cam_distance[SPDCAM_ZONE_MAX][SPDCAM_WARNINGS_MAX];

namespace {

constexpr double kDegToRad = 0.017453292519444445;
// Earth radius in metres; spdcam_gc_distance multiplies it by an angle in radians.
constexpr double kEarthM = 6366692.0724;
// A heading counts as along a road when it is within 30 degrees of it, in either sense.
constexpr float kCos30 = 0.8660254f;
// Shape points farther than this from the vehicle are dropped before they are grouped by site.
constexpr int kCandidateRadiusM = 228;
constexpr int kLeaveRadiusM = 500;

// Movement memory.
int moveState;
// The fix from which the current move is measured, in database units (degrees x 60 x scale).
// moveState is 0 with no anchor, 1 with an anchor only, and 2 once a movement vector exists.
int anchorA, anchorB;
// The last accepted move in metres; vehicle_update takes the heading from it when the speed is too
// low to use the reported course.
int16_t moveEast, moveNorth;

// The one-entry candidate cache.
struct CandidateCache {
  // -1 matches no zone, so a fresh or reset cache is always refilled.
  int zone = -1;
  int64_t cell = -1;
  int count = 0;
  uint32_t links[SPDCAM_CANDIDATES_MAX];
} cache;

// Keeps the low 16 bits of the difference and reads them as signed. The result is exact from
// -32768 to 32767 and wraps beyond that: 70000 comes out as 4464. The flat metrics built on it are
// therefore only for points near each other.
int16_t diff16(int64_t to, int64_t from) { return int16_t(uint16_t(uint64_t(to - from))); }

uint32_t link_point_a(const SpeedCamZone& z, uint32_t link) {
  return uint32_t(spdcam_link_a(z, link));
}
int point_a(const SpeedCamZone& z, uint32_t link) { return int(link_point_a(z, link)); }
int point_b(const SpeedCamZone& z, uint32_t link) { return int(uint32_t(spdcam_link_b(z, link))); }

// The offset runs from the point to the vehicle, so a negative product with the heading means the
// point is still in front. Heading north (cos 1, sin 0) and 50 m south of the point, north is -50
// and the point is ahead.
bool dot_ahead(const SpdcamOffset& vehicle_from_point) {
  const ProcVehicleData& v = procVehicleData;
  return double(vehicle_from_point.north) * v.headingCos +
             double(vehicle_from_point.east) * v.headingSin <
         0;
}
// Both tests are strict: exactly abeam, or on the point itself, neither dot_ahead nor dot_passed
// holds, and callers that test only one of them must expect that.
bool dot_passed(const SpdcamOffset& vehicle_from_point) {
  const ProcVehicleData& v = procVehicleData;
  return double(vehicle_from_point.north) * v.headingCos +
             double(vehicle_from_point.east) * v.headingSin >
         0;
}

}  // namespace

// The strings are static, so the caller must not free them; a kind outside 0 to 8 gives an empty
// string rather than a null pointer.
const char* spdcam_kind_label(int kind) {
  static const char* const labels[] = {"Normal",     "SPEED LIMIT", "SIGNAL SPEED LIMIT",
                                       "SECTOR START", "SECTOR END", "CHILD AREA",
                                       "NO PARK",    "PASS",        "DEVIATE"};
  return kind >= 0 && kind <= 8 ? labels[kind] : "";
}

// --- distances -----------------------------------------------------------------------------------

int spdcam_cos_at(int a1, int a2, int scale) {
  // Southern latitudes take the cosine of their absolute value; beyond the table (only a
  // damaged header gets there) the last entry.
  const double deg = (a1 * 0.5 + a2 * 0.5) / (double(scale) * 60);
  // Works on whole degrees of the mean latitude. For 37.5 degrees this is 37, the index is 37 / 3
  // = 12 and the result 102, that is 127 x cos 36 truncated.
  const double whole = std::fabs(std::trunc(deg));
  // The comparison is made before the conversion to int, because converting a double too large for
  // int is undefined.
  const int idx = whole >= 360 ? 120 : int(whole) / trigFuncDegRes;
  return cosDegInt[std::min(idx, 120)];
}

// Vector from point 1 to point 2 in metres. A unit is 1/scale of a minute of arc and a minute is
// 1852 m, so 50 units at scale 100 are 926 m north; with c = 102 the same 50 units east shrink to
// 743 m. The products are formed in 64 bits and divided last to keep precision. The scale must not
// be 0.
SpdcamOffset spdcam_offset(int a1, int b1, int a2, int b2, int scale, int c) {
  SpdcamOffset o;
  o.north = int64_t(diff16(a2, a1)) * 1852 / scale;
  o.east = int64_t(c) * (int64_t(diff16(b2, b1)) * 1852) / (int64_t(trigFuncDegScaler) * scale);
  return o;
}

// Returns -1 when the distance is over 32767 m, so callers have to treat a negative result as too
// far and not as very near.
int spdcam_flat_distance(int a1, int b1, int a2, int b2, int scale) {
  const SpdcamOffset o = spdcam_offset(a1, b1, a2, b2, scale, spdcam_cos_at(a1, a2, scale));
  const double d = std::sqrt(double(o.north * o.north + o.east * o.east));
  return d > 32767 ? -1 : int(d);
}

// The same metric without truncating the two components, and without the -1 limit; reference_point
// uses it so that points less than a metre apart are still ordered.
double spdcam_flat_distance_f(int a1, int b1, int a2, int b2, int scale) {
  const int c = spdcam_cos_at(a1, a2, scale);
  const double north = double(diff16(a2, a1)) * 1852 / scale;
  const double east = c * (double(diff16(b2, b1)) * 1852) / (double(trigFuncDegScaler) * scale);
  return std::sqrt(north * north + east * east);
}

// For v = 10 the steps go 10, 5, 3 and stay at 3, which is the floor. Zero and negative input give
// 0, which also keeps the divisions below away from a zero x.
int64_t spdcam_isqrt(int64_t v) {
  if (v <= 0) return 0;
  // Newton from a start at or above the root; stops when a step moves by at most 1.
  int64_t x = v;
  if (x > 3037000499) x = 3037000499;  // above sqrt of the largest int64 no square fits
  for (;;) {
    const int64_t y = (x + v / x) / 2;
    // Integer steps may stop one above the root: for v = 8 they go 8, 4, 3, and the first loop
    // after this one takes 3 down to 2. Those loops compare x with v / x instead of squaring x, so
    // they cannot overflow.
    if (std::llabs(y - x) <= 1) {
      x = std::min(x, y);
      break;
    }
    x = y;
  }
  // The step rule stops within one of the root: settle on its floor.
  while (x > 0 && x > v / x) --x;
  while ((x + 1) <= v / (x + 1)) ++x;
  return x;
}

namespace {
// |(north, east)| with the Newton root started from the larger magnitude.
int64_t magnitude(const SpdcamOffset& o) {
  const int64_t sq = o.north * o.north + o.east * o.east;
  // Without this exit the start value would be 0 and the first step would divide by it.
  if (sq == 0) return 0;
  int64_t x = std::max(std::llabs(o.north), std::llabs(o.east));
  for (;;) {
    const int64_t y = (x + sq / x) / 2;
    // Returns the last step without settling on the floor, so the result can be one too large: (3,
    // 4) gives 5, but (2, 2) gives 3 where the floor is 2. That is close enough for the metre
    // tests that use it.
    if (std::llabs(y - x) <= 1) return y;
    x = y;
  }
}
}  // namespace

// Projects the vehicle on the line from s to e and returns its distance from that line, or -1 when
// the foot falls outside the segment. side becomes 3 within 20 m of the line, 2 when the heading
// leads away from it and 1 otherwise; it is written even when -1 is returned.
int spdcam_segment_distance(int vA, int vB, int sA, int sB, int eA, int eB, int scale,
                            float hsin, float hcos, int* side) {
  // One cosine serves both vectors; two different ones would stretch them differently and spoil
  // the products below.
  const int c = spdcam_cos_at(sA, eA, scale);
  const SpdcamOffset s = spdcam_offset(sA, sB, eA, eB, scale, c);
  const SpdcamOffset v = spdcam_offset(sA, sB, vA, vB, scale, c);
  const int64_t vl = magnitude(v);
  if (vl == 0) {
    *side = 3;
    return 0;
  }
  const int64_t sl = magnitude(s);
  // A segment without length has no direction and would divide by zero below, so it is treated as
  // a point, with the same 20 m rule and the sign of the heading product choosing the side.
  if (sl == 0) {
    if (vl < 20)
      *side = 3;
    else
      *side = double(v.north) * hcos + double(v.east) * hsin > 0 ? 2 : 1;
    return int(std::min<int64_t>(vl, INT32_MAX));
  }
  // o is the signed distance across the segment, positive to the left of its direction, and a the
  // distance along it. With s = 100 m north and the vehicle 40 m north and 30 m west of the start,
  // o is 30 and a is 40, so the result is 30.
  const int64_t o = (s.east * v.north - s.north * v.east) / sl;
  const int64_t a = (s.north * v.north + s.east * v.east) / sl;
  // Positive when the heading points to the left of the segment. The same sign as o means the
  // vehicle is moving away from the line: 50 m east of a northward segment and driving east, both
  // are negative and side is 2.
  const double cross = double(s.east) * hcos - double(s.north) * hsin;
  if (std::llabs(o) < 20)
    *side = 3;
  else
    *side = (o > 0 && cross > 0) || (o < 0 && cross < 0) ? 2 : 1;
  if (a < 0 || a > sl) return -1;
  return int(std::min<int64_t>(std::llabs(o), INT32_MAX));
}

// Great-circle distance in metres from degrees, by the spherical law of cosines, truncated to
// whole metres; one degree along a meridian gives about 111119. Unlike the flat metric it needs no
// scale and has no range limit, so SPDCAM_Lookup uses it for the reported distance.
uint32_t spdcam_gc_distance(double lat1, double lon1, double lat2, double lon2) {
  const double p1 = lat1 * kDegToRad, p2 = lat2 * kDegToRad;
  const double dl = (lon1 - lon2) * kDegToRad;
  double x = std::sin(p1) * std::sin(p2) + std::cos(p1) * std::cos(p2) * std::cos(dl);
  // The test is written as a negation because every comparison with NaN is false. Such a query
  // ends up with a distance of 0.
  if (!(x <= 1)) x = 1;  // rounding above 1, and NaN from a wild query
  if (x < -1) x = -1;
  return uint32_t(std::acos(x) * kEarthM);
}

// --- heading tests -------------------------------------------------------------------------------

namespace {

// ok is false when the two points coincide, since no direction can be taken from them; north and
// east must not be used then.
struct Dir {
  double north, east;
  bool ok;
};

// Unit direction from link p to link q, east scaled by the cosine of p's latitude.
Dir unit_dir(const SpeedCamZone& z, uint32_t p, uint32_t q) {
  const double scale = z.hdr.scale;
  const double lat = double(point_a(z, p)) / (scale * 60);
  // Widened to 64 bits before subtracting, so that two coordinates at opposite ends of the int
  // range cannot overflow.
  const double north = double(int64_t(point_a(z, q)) - point_a(z, p));
  const double east = double(int64_t(point_b(z, q)) - point_b(z, p)) * std::cos(lat * kDegToRad);
  const double len = std::sqrt(north * north + east * east);
  if (!(len > 0) || !std::isfinite(len)) return {0, 0, false};
  return {north / len, east / len, true};
}

// Compares the link's direction code with the way the vehicle drives: b above 0 is along the list
// order. Code 0x00 matches along it, 0x20 against it, 0x40 both ways and 0x60 neither. Returns 0
// for a match and 1 for opposite, the values kept in Entry::result.
int code_result(uint32_t dir, double b) {
  switch (dir) {
    case 0x40: return 0;
    case 0x00: return b > 0 ? 0 : 1;
    case 0x20: return b < 0 ? 0 : 1;
    default: return 1;  // 0x60
  }
}

}  // namespace

// Compares the heading with the road at one shape point: 0 match, 1 opposite, 2 not aligned or no
// direction known. A point with both neighbours uses the bisector of its two legs, an end point
// its single leg.
int spdcam_point_heading(const SpeedCamZone& z, uint32_t prev, uint32_t at, uint32_t next,
                         float hsin, float hcos) {
  Dir d{0, 0, false};
  double tol = kCos30;
  if (prev != SPDCAM_NO_LINK && next != SPDCAM_NO_LINK) {
    const Dir in = unit_dir(z, prev, at);
    const Dir out = unit_dir(z, at, next);
    if (in.ok && out.ok) {
      // The sum of two unit vectors points along the bisector. If the road turns straight back the
      // sum has no length, d stays unset and the result is 2.
      const double n = in.north + out.north, e = in.east + out.east;
      const double len = std::sqrt(n * n + e * e);
      if (len > 0) {
        d = {n / len, e / len, true};
        const double c = std::clamp(d.north * in.north + d.east * in.east, -1.0, 1.0);
        // This is cos(half the bend + 30 degrees). With a bend of 40 degrees c is cos 20 and tol
        // cos 50, about 0.64, so a vehicle within 30 degrees of either leg still passes. From a
        // bend of 120 degrees on, tol is no longer positive and no heading is refused.
        tol = c * kCos30 - std::sqrt(1 - c * c) * 0.5;
      }
    } else {
      // One leg has no length because its points coincide; the other gives the direction alone,
      // with the plain 30 degree tolerance.
      d = in.ok ? in : out;
    }
  } else if (next != SPDCAM_NO_LINK) {
    d = unit_dir(z, at, next);
  } else if (prev != SPDCAM_NO_LINK) {
    d = unit_dir(z, prev, at);
  }
  if (!d.ok) return 2;
  // Cosine of the angle between heading and road; its size tells whether they are aligned, its
  // sign which way the vehicle drives.
  const double b = d.north * hcos + d.east * hsin;
  if (std::fabs(b) < tol) return 2;
  return code_result(spdcam_link_dir(spdcam_link_get(z, at)), b);
}

int spdcam_segment_heading(const SpeedCamZone& z, uint32_t s, uint32_t e, float hsin,
                           float hcos, uint32_t* chosen) {
  const Dir d = unit_dir(z, s, e);
  const double b = d.ok ? d.north * hcos + d.east * hsin : 0;
  // The sign of b picks the end whose link speaks for the segment: s when driving from s to e,
  // otherwise e. The caller reads the class from that chosen link.
  if (std::fabs(b) >= kCos30) {
    if (b > 0) {
      *chosen = s;
      const uint32_t dir = spdcam_link_dir(spdcam_link_get(z, s));
      return dir == 0x00 || dir == 0x40 ? 0 : 1;
    }
    *chosen = e;
    return spdcam_link_dir(spdcam_link_get(z, e)) == 0x00 ? 1 : 0;
  }
  // Not aligned, so the link is chosen by class. The end e is taken only if it alone has class 8
  // or 16, because site_event can still make an event from those classes when the heading does not
  // fit.
  const uint32_t cs = spdcam_link_class(spdcam_link_get(z, s));
  const uint32_t ce = spdcam_link_class(spdcam_link_get(z, e));
  *chosen = (cs != 8 && cs != 16 && (ce == 8 || ce == 16)) ? e : s;
  return 2;
}

// --- slots ---------------------------------------------------------------------------------------

namespace {

void slot_clear(SpeedCamSlot* s) {
  std::memset(s, 0, sizeof *s);
  // Zero would be a real level and, for next, a real slot index, so the fields whose empty value
  // is not zero are set after the memset. Level 7 keeps the slot out of the ranking.
  s->level = 7;
  s->node = SPDCAM_SLOT_FREE;
  s->next = SPDCAM_SLOT_END;
}

// The first SPDCAM_SLOT_BUCKETS slots are chain heads, chosen by the node number modulo their
// count; the slots after them are shared by all chains and reached through next. The step limit
// ends the walk even if a chain were to loop.
SpeedCamSlot* slot_find(SpeedCamSlot* t, uint32_t node) {
  uint8_t i = uint8_t(node % SPDCAM_SLOT_BUCKETS);
  for (int step = 0; i < SPDCAM_SLOTS && step < SPDCAM_SLOTS; ++step) {
    if (t[i].node == node) return &t[i];
    i = t[i].next;
  }
  return nullptr;
}

// Call only after slot_find has returned null, since it does not look for an existing slot of the
// node. Returns null when the head is taken and no shared slot is free; zone_pass then passes over
// the site for this cycle.
SpeedCamSlot* slot_create(SpeedCamSlot* t, uint32_t node) {
  const uint8_t head = uint8_t(node % SPDCAM_SLOT_BUCKETS);
  SpeedCamSlot* s = nullptr;
  if (t[head].node == SPDCAM_SLOT_FREE) {
    s = &t[head];
  } else {
    uint8_t tail = head;
    for (int step = 0; t[tail].next < SPDCAM_SLOTS && step < SPDCAM_SLOTS; ++step)
      tail = t[tail].next;
    for (uint8_t i = SPDCAM_SLOT_BUCKETS; i < SPDCAM_SLOTS; ++i) {
      if (t[i].node == SPDCAM_SLOT_FREE) {
        // The new slot is hung on the tail of its chain, otherwise slot_find would never reach it.
        t[tail].next = i;
        s = &t[i];
        break;
      }
    }
    if (s == nullptr) return nullptr;
  }
  // slot_clear overwrites next, so a head that is reused keeps its successor here; a shared slot
  // always becomes the end of the chain.
  const uint8_t keep_next = s == &t[head] ? t[head].next : SPDCAM_SLOT_END;
  slot_clear(s);
  s->next = keep_next;
  s->node = uint16_t(node);
  return s;
}

// Frees every slot in state 1; a freed bucket head takes over its chain successor.
void slots_sweep(SpeedCamSlot* t) {
  for (uint8_t head = 0; head < SPDCAM_SLOT_BUCKETS; ++head) {
    // Collision slots of the chain first, then the head.
    uint8_t prev = head;
    for (int step = 0; t[prev].next < SPDCAM_SLOTS && step < SPDCAM_SLOTS; ++step) {
      const uint8_t i = t[prev].next;
      if (t[i].node != SPDCAM_SLOT_FREE && t[i].state == 1) {
        // Unlinked before it is cleared, because clearing wipes next. prev stays where it is, so
        // the slot that moved up is tested in the next step too.
        t[prev].next = t[i].next;
        slot_clear(&t[i]);
      } else {
        prev = i;
      }
    }
    if (t[head].node != SPDCAM_SLOT_FREE && t[head].state == 1) {
      const uint8_t succ = t[head].next;
      if (succ < SPDCAM_SLOTS) {
        // The chain behind a freed head must stay reachable, so the successor is copied into the
        // head together with its next and its old place is freed. The loop above has already
        // removed ended slots, so the successor is a live one.
        t[head] = t[succ];
        slot_clear(&t[succ]);
      } else {
        slot_clear(&t[head]);
      }
    }
  }
}

// Among the node's links of class 12 or 16, the one nearest the vehicle.
void reference_point(const SpeedCamZone& z, SpeedCamSlot* s) {
  const ProcVehicleData& v = procVehicleData;
  const uint32_t count = z.hdr.linkCount;
  if (s->node >= z.hdr.nodeCount) return;
  uint32_t i = spdcam_node_first_link(spdcam_node_get(z, s->node));
  // Negative means none found yet. If the node has no link of these classes, camA and camB stay as
  // they were.
  double best = -1;
  for (uint32_t step = 0; i < count && step < count; ++step) {
    const uint8_t* p = spdcam_link_get(z, i);
    const uint32_t cls = spdcam_link_class(p);
    if (cls == 12 || cls == 16) {
      const double d =
          spdcam_flat_distance_f(v.curA, v.curB, point_a(z, i), point_b(z, i), z.hdr.scale);
      if (best < 0 || d < best) {
        best = d;
        s->camA = point_a(z, i);
        s->camB = point_b(z, i);
      }
    }
    if (spdcam_link_last(p)) break;
    i = spdcam_link_next(p);
  }
}

void point_from_link(const SpeedCamZone& z, SpeedCamSlot* s, uint32_t link) {
  // Leaves the stored point unchanged when the link is not in the table.
  if (link >= z.hdr.linkCount) return;
  s->camA = point_a(z, link);
  s->camB = point_b(z, link);
}

// The point is the origin, which is the order that dot_ahead and dot_passed expect; swapping the
// two would turn ahead into passed.
SpdcamOffset vehicle_from_cam(const SpeedCamZone& z, const SpeedCamSlot& s) {
  const ProcVehicleData& v = procVehicleData;
  const int c = spdcam_cos_at(s.camA, v.curA, z.hdr.scale);
  return spdcam_offset(s.camA, s.camB, v.curA, v.curB, z.hdr.scale, c);
}

int cam_distance_m(const SpeedCamZone& z, const SpeedCamSlot& s) {
  const ProcVehicleData& v = procVehicleData;
  return spdcam_flat_distance(s.camA, s.camB, v.curA, v.curB, z.hdr.scale);
}

// Both ends count. A lower bound of 0 also refuses the -1 that the flat metric returns for too
// far.
bool within(int d, int lo, int hi) { return d >= lo && d <= hi; }

// --- the slot state machine: one handler per state -----------------------------------------------

void slot_seen(SpeedCamSlot* s) { s->seen = 1; }

void slot_go(SpeedCamSlot* s, int level, int state) {
  s->level = level;
  s->state = state;
}

// The section follows from the point of the event's link.
void slot_to_section(const SpeedCamZone& z, SpeedCamSlot* s, uint32_t link) {
  s->state = 5;
  point_from_link(z, s, link);
}

// The approach warning by distance to the point: near, far, or left as it is beyond that.
void slot_level_by_distance(const SpeedCamZone& z, SpeedCamSlot* s) {
  const int d = cam_distance_m(z, *s);
  if (within(d, 0, 182))
    s->level = 3;
  else if (within(d, 183, 273))
    s->level = 2;
}

// What every event does first: state 0 finds its reference point, a matching event records
// where the vehicle was, and a vehicle gone beyond the leave radius (or event 1) ends the slot.
// True when the slot was ended and the event goes no further.
bool slot_event_prepare(const SpeedCamZone& z, SpeedCamSlot* s, int event) {
  const ProcVehicleData& v = procVehicleData;
  // camA of 0 stands for no point chosen yet, the value slot_clear leaves behind.
  if (s->state == 0 && s->camA == 0) reference_point(z, s);
  // Events 0, 1 and 17 go to every slot whether or not its site was matched. They must not move
  // the last position, or the leave radius would be measured from the vehicle itself and never be
  // reached.
  if (event != 0 && event != 1 && event != 17) {
    s->lastA = v.curA;
    s->lastB = v.curB;
    s->lastValid = 1;
  }
  if (event == 1 ||
      (s->lastValid && [&] {
        const int d = spdcam_flat_distance(s->lastA, s->lastB, v.curA, v.curB, z.hdr.scale);
        // A negative distance means beyond the flat metric's reach and so counts as having left.
        return d < 0 || d > kLeaveRadiusM;
      }())) {
    // State 1 marks the slot for slots_sweep, which runs after the pass; level 4 keeps it out of
    // the ranking.
    s->state = 1;
    s->level = 4;
    return true;
  }
  return false;
}

// Event 17, the end of a cycle: a slot no event matched in it falls back (state 0 ends), and
// the seen flag is cleared for the next cycle.
void slot_end_of_cycle(SpeedCamSlot* s) {
  switch (s->state) {
    case 0: case 2: case 3: case 4: case 5: case 7: case 8:
      // Losing a site takes two cycles: an unmatched slot in state 3 first returns to state 0 with
      // its warning off, and is ended only if the next cycle does not match it either. One missed
      // fix therefore does not free the slot. State 6 is spared, as it ends by its own counter.
      if (!s->seen) slot_go(s, 4, s->state == 0 ? 1 : 0);
      s->seen = 0;
      return;
    case 6: s->seen = 0; return;
    default: return;
  }
}

// State 0: no warning yet; the first matching event decides which approach this is.
void slot_state_0(const SpeedCamZone& z, SpeedCamSlot* s, int event, uint32_t link) {
  const bool flag_a = s->flagA != 0;
  const bool class20 = s->class20 != 0;
  switch (event) {
    case 2: slot_seen(s); slot_go(s, 0, 2); break;
    case 3: slot_seen(s); reference_point(z, s); slot_go(s, 1, 3); break;
    case 4: case 5: case 7: case 11: case 13: case 15: case 16: slot_seen(s); s->level = 4; break;
    case 6:
      slot_seen(s);
      reference_point(z, s);
      // Event 6 comes from a heading that does not fit the road, so the site is accepted only
      // within 182 m; farther out the slot remains in state 0 without a warning.
      if (within(cam_distance_m(z, *s), 0, 182))
        slot_go(s, 3, 4);
      else
        s->level = 4;
      break;
    case 8:
      slot_seen(s);
      // The point is stored even if no branch below changes the state, so that it is there for
      // later events.
      point_from_link(z, s, link);
      if (flag_a)
        slot_go(s, 6, 7);
      else if (dot_passed(vehicle_from_cam(z, *s)))
        slot_go(s, 3, 5);
      break;
    case 9:
      slot_seen(s);
      point_from_link(z, s, link);
      if (flag_a && dot_passed(vehicle_from_cam(z, *s)) && !class20) slot_go(s, 6, 5);
      break;
    case 10: slot_seen(s); slot_go(s, 6, 7); break;
    case 12: slot_seen(s); slot_go(s, 3, 8); break;
    case 14:
      slot_seen(s);
      point_from_link(z, s, link);
      // Goes on to the section only while the point is still in front; otherwise the slot is
      // marked as seen and stays in state 0.
      if (dot_ahead(vehicle_from_cam(z, *s))) slot_go(s, 6, 5);
      break;
    default: break;
  }
}

// State 2.
void slot_state_2(const SpeedCamZone& z, SpeedCamSlot* s, int event, uint32_t link) {
  switch (event) {
    case 2: slot_seen(s); break;
    case 3: slot_seen(s); reference_point(z, s); slot_go(s, 1, 3); break;
    case 8:
      slot_seen(s);
      if (s->flagA != 0)
        s->state = 7;
      else
        slot_to_section(z, s, link);
      break;
    case 10: slot_seen(s); slot_go(s, 6, 7); break;
    default: break;
  }
}

// Events 8 and 10 of states 3 and 4 (approaching the point): both lead on the same way.
void slot_approach_onward(const SpeedCamZone& z, SpeedCamSlot* s, int event, uint32_t link) {
  slot_seen(s);
  if (event == 8 && s->flagA == 0)
    slot_to_section(z, s, link);
  else
    slot_go(s, 6, 7);
}

// State 3: approaching the reference point; each tick sets the warning by distance.
void slot_state_3(const SpeedCamZone& z, SpeedCamSlot* s, int event, uint32_t link) {
  switch (event) {
    case 0: {
      const SpdcamOffset o = vehicle_from_cam(z, *s);
      if (dot_ahead(o))
        slot_level_by_distance(z, s);
      else if (dot_passed(o))
        s->level = 1;
      break;
    }
    case 3: slot_seen(s); break;
    case 8: case 10: slot_approach_onward(z, s, event, link); break;
    default: break;
  }
}

// State 4: near the point, found by event 6; event 3 moves on to state 3.
void slot_state_4(const SpeedCamZone& z, SpeedCamSlot* s, int event, uint32_t link) {
  switch (event) {
    case 3: slot_seen(s); s->state = 3; break;
    case 6: slot_seen(s); slot_level_by_distance(z, s); break;
    case 7: slot_seen(s); break;
    case 8: case 10: slot_approach_onward(z, s, event, link); break;
    default: break;
  }
}

// State 5: in the section before the point; passing it by 29 m starts the count of state 6.
void slot_state_5(const SpeedCamZone& z, SpeedCamSlot* s, int event) {
  const bool flag_a = s->flagA != 0;
  const bool class20 = s->class20 != 0;
  switch (event) {
    case 0: {
      const SpdcamOffset o = vehicle_from_cam(z, *s);
      const int d = cam_distance_m(z, *s);  // -1: beyond the flat metric's reach
      // A negative distance also counts as passed, so a far jump cannot hold the slot in this
      // state.
      if (dot_passed(o) && (d < 0 || d >= 29)) {
        s->counter = 0;
        slot_go(s, 5, 6);
      }
      break;
    }
    case 8:
      slot_seen(s);
      // Without flagA the slot simply stays in its section. With flagA, a site that has no
      // class-20 point moves to the level 6 warning and one that has such a point starts over.
      if (flag_a && !class20)
        slot_go(s, 6, 7);
      else if (flag_a && class20)
        slot_go(s, 4, 0);
      break;
    case 9:
      slot_seen(s);
      if (!(flag_a && !class20)) slot_go(s, 4, 0);
      break;
    case 14: slot_seen(s); break;
    default: break;
  }
}

// State 6: just past the point; after 20 ticks, or once the point is no longer behind and
// near, the slot starts over.
void slot_state_6(const SpeedCamZone& z, SpeedCamSlot* s, int event) {
  switch (event) {
    case 0: {
      // Event 0 comes once per cycle with a valid vehicle, so this counts fixes, not time.
      ++s->counter;
      const int d = cam_distance_m(z, *s);
      if (s->counter >= 21 || !dot_passed(vehicle_from_cam(z, *s)) || d < 0 || d > 183)
        slot_go(s, 4, 0);
      break;
    }
    case 8: case 9: case 14: slot_seen(s); break;
    default: break;
  }
}

// Event 9 of states 7 and 8: a site with a class-20 point starts over, any other one goes on
// to its section.
void slot_opposite_to_section(const SpeedCamZone& z, SpeedCamSlot* s, uint32_t link) {
  slot_seen(s);
  if (s->class20 != 0)
    slot_go(s, 4, 0);
  else
    slot_to_section(z, s, link);
}

// State 7: the site's own warning (level 6) on every tick.
void slot_state_7(const SpeedCamZone& z, SpeedCamSlot* s, int event, uint32_t link) {
  switch (event) {
    case 0: s->level = 6; break;
    case 8: case 10: slot_seen(s); break;
    case 9: slot_opposite_to_section(z, s, link); break;
    case 14: slot_seen(s); slot_to_section(z, s, link); break;
    default: break;
  }
}

// State 8: entered by event 12.
void slot_state_8(const SpeedCamZone& z, SpeedCamSlot* s, int event, uint32_t link) {
  switch (event) {
    case 9: slot_opposite_to_section(z, s, link); break;
    case 10: slot_seen(s); slot_go(s, 6, 7); break;
    case 12: case 13: slot_seen(s); break;
    case 14: slot_seen(s); slot_to_section(z, s, link); break;
    default: break;
  }
}

}  // namespace

void spdcam_slot_event(const SpeedCamZone& z, SpeedCamSlot* s, int event, uint32_t link) {
  // Runs before any state handler, so a slot that was just left or cancelled never sees the event
  // as a match. A slot already in state 1 has no handler below and waits for the sweep.
  if (slot_event_prepare(z, s, event)) return;
  if (event == 17) {
    slot_end_of_cycle(s);
    return;
  }
  switch (s->state) {
    case 0: slot_state_0(z, s, event, link); break;
    case 2: slot_state_2(z, s, event, link); break;
    case 3: slot_state_3(z, s, event, link); break;
    case 4: slot_state_4(z, s, event, link); break;
    case 5: slot_state_5(z, s, event); break;
    case 6: slot_state_6(z, s, event); break;
    case 7: slot_state_7(z, s, event, link); break;
    case 8: slot_state_8(z, s, event, link); break;
    default: break;
  }
}

// --- the zone pass -------------------------------------------------------------------------------

namespace {

// The shape point nearest to the vehicle on one polyline of a site, with its neighbours there and
// what entry_tests found out about it.
struct Entry {
  int poly;
  uint32_t link, prev, next;
  int dist;
  SpdcamOffset off;  // vehicle from the point
  int pA, pB;
  int result;  // 0 match, 1 opposite, 2 not aligned, 3 undecided
  uint32_t cls;
  int side;
};

// All entries of one site in this cycle, at most one per polyline; site_event reduces them to a
// single event.
struct Group {
  uint32_t node;
  int n;
  Entry e[SPDCAM_GROUP_POLYLINES];
};

void vehicle_update(const SpeedCamZone& z, const SpeedCamQuery& q) {
  ProcVehicleData& v = procVehicleData;
  const bool was_valid = v.valid != 0;
  const int scale = z.hdr.scale;
  // The multiplication is done in float and in this order, as in in_box, so both get the same
  // integers from the same query.
  const double a = double(float(scale) * 60.0f * float(q.latitude));
  const double b = double(float(scale) * 60.0f * float(q.longitude));
  // Written as negated comparisons so that NaN is refused too; the limit of 2e9 keeps the
  // conversions to int below within range.
  if (!q.valid || !(std::fabs(a) < 2e9) || !(std::fabs(b) < 2e9)) {
    v.valid = 0;
    return;
  }
  const int A = int(a), B = int(b);
  if (moveState == 0) {
    anchorA = A;
    anchorB = B;
    moveState = 1;
  } else {
    const int d = spdcam_flat_distance(anchorA, anchorB, A, B, scale);
    // A move of 31 to 99 m is long enough to give a course; it is stored and the anchor moves up.
    // Below 31 m the anchor stays, so slow driving adds up over several fixes. From 100 m on it is
    // taken as a jump, and the next fix sets a new anchor.
    if (d >= 31 && d <= 99) {
      const SpdcamOffset o =
          spdcam_offset(anchorA, anchorB, A, B, scale, spdcam_cos_at(anchorA, A, scale));
      moveEast = int16_t(o.east);
      moveNorth = int16_t(o.north);
      anchorA = A;
      anchorB = B;
      moveState = 2;
    } else if (d >= 100) {
      moveState = 0;
    }
  }
  if (was_valid) {
    // Extends the last step by the same amount: from 1000 to 1010 the prediction is 1020. curA
    // must still hold the previous fix here, so this has to come before the assignment further
    // down.
    v.predA = int(int64_t(2) * A - v.curA);
    v.predB = int(int64_t(2) * B - v.curB);
    v.predicted = 1;
  } else {
    v.predA = A;
    v.predB = B;
    v.predicted = 0;
  }
  v.curA = A;
  v.curB = B;
  v.speed = q.speed;
  // The speed plus 15 percent in whole numbers: 60 becomes 69.
  v.speedHigh = uint8_t(q.speed * 23 / 20);
  v.heading = q.course;
  // At a speed of 7 or less the reported course is not used; the heading then comes from the
  // stored move. Without such a move the vehicle is marked invalid, and spdcam_match_zone ends all
  // slots of the zone.
  if (q.speed > 7) {
    v.valid = 1;
  } else if (moveState == 2) {
    // East is the first argument, so the angle runs clockwise from north like a compass course. A
    // move due west gives -89 after truncation and becomes 271.
    int h = int(std::atan2(double(moveEast), double(moveNorth)) * 57.29);
    if (h < 0) h += 360;
    v.heading = uint16_t(h);
    v.valid = 1;
  } else {
    v.valid = 0;
  }
  if (v.valid) {
    v.headingSin = float(std::sin(v.heading / 57.296));
    v.headingCos = float(std::cos(v.heading / 57.296));
  }
}

// The upper limit keeps the later conversion to a 32-bit cell number exact.
bool cell_ok(int64_t cell) { return cell >= 0 && cell < (int64_t(1) << 30); }

int candidates(int zone, const SpeedCamZone& z, const uint32_t** out) {
  const ProcVehicleData& v = procVehicleData;
  const int64_t c = spdcam_cell_of(z, v.curA, v.curB);
  *out = cache.links;
  if (c < 0) return 0;
  // The key is zone and cell only, so a database replaced in the same zone goes unnoticed.
  // spdcam_lookup_reset or spdcam_motion_reset has to run after such a change.
  if (cache.zone == zone && cache.cell == c) return cache.count;
  const int64_t g = z.hdr.gridCols;
  const int64_t rows = z.hdr.gridRows;
  // A row is g - 1 cells wide. With g = 11 and c = 25 the list is 34, 35, 36, 26, 16, 15, 14, 24
  // and at last 25 itself; the skip flags below use these positions.
  std::array<int64_t, 9> cells = {c + g - 2, c + g - 1, c + g, c + 1, c - g + 2,
                                  c - g + 1, c - g,     c - 1, c};
  std::array<bool, 9> skip{};
  // In the first column the left neighbours would be the last cells of other rows, so they are
  // left out; the next line does the same for the right neighbours of the last column.
  if (c % (g - 1) == 0) skip[0] = skip[6] = skip[7] = true;
  if ((c + 1) % (g - 1) == 0) skip[2] = skip[3] = skip[4] = true;
  if (c == g - 1)
    skip[4] = skip[5] = skip[6] = true;
  else if (__int128(c) - 1 + rows >= __int128(rows) * g)
    skip[0] = skip[1] = skip[2] = true;
  int n = 0;
  for (int i = 0; i < 9 && n < SPDCAM_CANDIDATES_MAX; ++i) {
    // The first grid row's lower neighbours (negative) and cells past any index do not exist.
    if (skip[i] || !cell_ok(cells[i])) continue;
    // Each cell is given only the room that is left, and the loop stops when the array is full.
    n += int(spdcam_cell_links(
        z, uint32_t(cells[i]),
        std::span<uint32_t>(cache.links + n, size_t(SPDCAM_CANDIDATES_MAX - n))));
  }
  cache.zone = zone;
  cache.cell = c;
  cache.count = n;
  return n;
}

// Position of `link` in its node's list: polyline number, prev and next links.
bool link_place(const SpeedCamZone& z, uint32_t node, uint32_t link, int* poly, uint32_t* prev,
                uint32_t* next) {
  const uint32_t count = z.hdr.linkCount;
  uint32_t i = spdcam_node_first_link(spdcam_node_get(z, node));
  uint32_t before = SPDCAM_NO_LINK;
  // Counts the polylines closed before the current link. In a list A, B (end), C, D (end), link C
  // is on polyline 1, has no prev because B closes its own polyline, and has D as next.
  int ends = 0;
  for (uint32_t step = 0; i < count && step < count; ++step) {
    const uint8_t* p = spdcam_link_get(z, i);
    if (i == link) {
      *poly = ends;
      *prev = before != SPDCAM_NO_LINK && !spdcam_link_poly_end(spdcam_link_get(z, before))
                  ? before
                  : SPDCAM_NO_LINK;
      *next = !spdcam_link_poly_end(p) && !spdcam_link_last(p) ? spdcam_link_next(p)
                                                              : SPDCAM_NO_LINK;
      // The index comes straight from the record, so one beyond the table is dropped here, before
      // the heading tests follow it.
      if (*next != SPDCAM_NO_LINK && *next >= count) *next = SPDCAM_NO_LINK;
      return true;
    }
    // Counted after the comparison, so a closing link still belongs to the polyline it ends.
    if (spdcam_link_poly_end(p)) ++ends;
    if (spdcam_link_last(p)) break;
    before = i;
    i = spdcam_link_next(p);
  }
  return false;
}

bool has_class20(const SpeedCamZone& z, uint32_t node) {
  const uint32_t count = z.hdr.linkCount;
  uint32_t i = spdcam_node_first_link(spdcam_node_get(z, node));
  // Looks at no more than SPDCAM_CLASS20_SCAN links; a class-20 link farther down the list is not
  // noticed.
  for (uint32_t step = 0; i < count && step < count && step < SPDCAM_CLASS20_SCAN; ++step) {
    const uint8_t* p = spdcam_link_get(z, i);
    if (spdcam_link_class(p) == 20) return true;
    if (spdcam_link_last(p)) break;
    i = spdcam_link_next(p);
  }
  return false;
}

void entry_tests(const SpeedCamZone& z, uint32_t node, Entry* e) {
  const ProcVehicleData& v = procVehicleData;
  const int scale = z.hdr.scale;
  // The link stores its radius in steps of 5 m: a value of 10 means 50 m.
  const int radius = 5 * int(spdcam_link_radius(spdcam_link_get(z, e->link)));
  // The point itself is tested first and the segments on both sides only if it does not settle the
  // matter. If nothing decides, the result stays 3, or the 2 the point test left.
  if (e->dist <= radius) {
    int r = spdcam_point_heading(z, e->prev, e->link, e->next, v.headingSin, v.headingCos);
    const uint32_t cls = spdcam_link_class(spdcam_link_get(z, e->link));
    // Class 28 matches whatever the heading; the segment test below applies the same rule.
    if (cls == 28) r = 0;
    e->result = r;
    e->cls = cls;
    // A point of class 12 or 20 whose heading does not fit is not final: the neighbouring segments
    // get a chance to replace the result.
    if (!((cls == 12 || cls == 20) && r == 2)) {
      if (e->dist <= 20)
        e->side = 3;
      else
        e->side = double(e->off.north) * v.headingCos + double(e->off.east) * v.headingSin < 0
                      ? 1
                      : 2;
      return;
    }
  }
  bool decided = false;
  auto segment = [&](uint32_t s, uint32_t t) {
    int side = 0;
    const int d = spdcam_segment_distance(v.curA, v.curB, point_a(z, s), point_b(z, s),
                                          point_a(z, t), point_b(z, t), scale, v.headingSin,
                                          v.headingCos, &side);
    // False means the vehicle is not beside this segment or is too far from it; the entry is then
    // left untouched for the next attempt.
    if (d < 0 || d > radius) return false;
    uint32_t chosen = s;
    int r = spdcam_segment_heading(z, s, t, v.headingSin, v.headingCos, &chosen);
    const uint32_t cls = spdcam_link_class(spdcam_link_get(z, chosen));
    if (cls == 28) r = 0;
    e->result = r;
    e->cls = cls;
    e->side = side;
    return true;
  };
  if (e->prev != SPDCAM_NO_LINK) decided = segment(e->prev, e->link);
  if (!decided && e->next != SPDCAM_NO_LINK) decided = segment(e->link, e->next);
  // Beside a segment only, a class 12 match is not enough for a site without flag A. Result 3
  // makes site_event ignore the entry until the vehicle comes within the point's own radius.
  if (decided && e->cls == 12 && e->result == 0 && !spdcam_node_flag_a(spdcam_node_get(z, node)))
    e->result = 3;
}

// Event for a link class whose direction fits the vehicle. Class 24 is missing because site_event
// handles it first; -1 means the class gives no event.
int event_match(uint32_t cls) {
  switch (cls) {
    case 12: return 8;
    case 4: return 2;
    case 8: return 3;
    case 16: case 28: return 10;
    case 20: return 14;
    default: return -1;
  }
}
// Class 28 is missing because entry_tests never leaves it with an opposite result.
int event_opposite(uint32_t cls) {
  switch (cls) {
    case 12: return 9;
    case 4: return 4;
    case 8: return 5;
    case 16: return 11;
    case 20: return 15;
    default: return -1;
  }
}

// One event for a site from its entries, with the deciding entry; -1 for none.
int site_event(const Group& g, const Entry** decider) {
  int event = -1;
  bool final = false, took0 = false;
  for (int i = 0; i < g.n; ++i) {
    const Entry& e = g.e[i];
    // A match of class 24 beats everything found so far and ends the search with event 16.
    if (e.result == 0 && e.cls == 24) {
      *decider = &e;
      return 16;
    }
    // A match replaces any opposite result and earlier matches, until one on polyline 0 or of
    // class 28 settles it. A class 8 match on polyline 2 gives event 3, a class 12 match on
    // polyline 0 after it changes that to 8, and later entries no longer count.
    if (e.result == 0 && !final) {
      const int ev = event_match(e.cls);
      if (ev >= 0) {
        event = ev;
        *decider = &e;
        took0 = true;
        if (e.poly == 0 || e.cls == 28) final = true;
      }
    } else if (e.result == 1 && !took0 && !final) {
      const int ev = event_opposite(e.cls);
      if (ev >= 0) {
        event = ev;
        *decider = &e;
      }
    }
  }
  if (event >= 0) return event;
  for (int i = 0; i < g.n; ++i) {
    const Entry& e = g.e[i];
    // With no match and no opposite, only the entry of polyline 0 can still give an event, and
    // only if its heading did not fit. Side 1 means the point lies ahead, side 3 that it is within
    // 20 m.
    if (e.poly != 0 || e.result != 2) continue;
    int ev = -1;
    if (e.side == 1 && (e.cls == 8 || e.cls == 12))
      ev = 6;
    else if (e.side == 1 && e.cls == 16)
      ev = 12;
    else if (e.side == 3 && e.cls == 8)
      ev = 7;
    else if (e.side == 3 && e.cls == 16)
      ev = 13;
    if (ev >= 0) *decider = &e;
    return ev;
  }
  return -1;
}

void all_slots(const SpeedCamZone& z, SpeedCamSlot* t, int event) {
  for (int i = 0; i < SPDCAM_SLOTS; ++i)
    if (t[i].node != SPDCAM_SLOT_FREE) spdcam_slot_event(z, &t[i], event, SPDCAM_NO_LINK);
}

// The order matters: event 0 lets each slot react to the new position, then every nearby site
// sends its event, and event 17 at the end drops back the slots that none of them marked as seen.
void zone_pass(int zone, const SpeedCamZone& z) {
  const ProcVehicleData& v = procVehicleData;
  SpeedCamSlot* t = stateMachine[zone];
  all_slots(z, t, 0);

  static Group groups[SPDCAM_GROUP_SITES];
  int n_groups = 0;
  const uint32_t* cand = nullptr;
  const int n_cand = candidates(zone, z, &cand);
  for (int k = 0; k < n_cand; ++k) {
    const uint32_t link = cand[k];
    const int pA = point_a(z, link), pB = point_b(z, link);
    const int d = spdcam_flat_distance(v.curA, v.curB, pA, pB, z.hdr.scale);
    // A negative distance is beyond the flat metric, not close, and must be dropped as well.
    if (d < 0 || d > kCandidateRadiusM) continue;
    const int32_t node = spdcam_link_node_find(z, link);
    if (node < 0 || uint32_t(node) >= z.hdr.nodeCount) continue;
    int poly = 0;
    uint32_t prev = SPDCAM_NO_LINK, next = SPDCAM_NO_LINK;
    if (!link_place(z, uint32_t(node), link, &poly, &prev, &next)) continue;
    Group* g = nullptr;
    for (int i = 0; i < n_groups; ++i)
      if (groups[i].node == uint32_t(node)) g = &groups[i];
    if (g == nullptr) {
      // The table is full: new sites are passed over, but the loop goes on because later links may
      // belong to sites already in it.
      if (n_groups == SPDCAM_GROUP_SITES) continue;
      g = &groups[n_groups++];
      g->node = uint32_t(node);
      g->n = 0;
    }
    Entry* e = nullptr;
    for (int i = 0; i < g->n; ++i)
      if (g->e[i].poly == poly) e = &g->e[i];
    if (e == nullptr) {
      if (g->n == SPDCAM_GROUP_POLYLINES) continue;
      e = &g->e[g->n++];
      *e = Entry{};
      e->poly = poly;
      // Larger than any real distance, so the first link always fills the new entry; after that
      // only a nearer one replaces it.
      e->dist = INT32_MAX;
    }
    if (d < e->dist) {
      e->link = link;
      e->dist = d;
      e->off = spdcam_offset(pA, pB, v.curA, v.curB, z.hdr.scale, spdcam_cos_at(pA, v.curA, z.hdr.scale));
      e->pA = pA;
      e->pB = pB;
      e->prev = prev;
      e->next = next;
      e->result = 3;
      e->cls = 0;
      e->side = 0;
    }
  }

  // Tested only after all candidates are in, since a later link may still replace the nearest
  // point of a polyline.
  for (int i = 0; i < n_groups; ++i) {
    Group& g = groups[i];
    for (int k = 0; k < g.n; ++k) entry_tests(z, g.node, &g.e[k]);
    const Entry* decider = nullptr;
    const int event = site_event(g, &decider);
    if (event < 0) continue;
    SpeedCamSlot* s = slot_find(t, g.node);
    if (s == nullptr) {
      // Event 16 only keeps an existing slot alive; it is no reason to start one.
      if (event == 16) continue;
      s = slot_create(t, g.node);
      if (s == nullptr) continue;
      const uint32_t nv = spdcam_node_get(z, g.node);
      // The node stores the limit in tens plus a flag for five more: 8 with the flag set gives 85.
      s->speedLimit = uint8_t(spdcam_node_limit_tens(nv) * 10 + (spdcam_node_plus5(nv) ? 5 : 0));
      s->flagA = spdcam_node_flag_a(nv) ? 0x40 : 0;
      s->flagB = spdcam_node_flag_b(nv) ? 0x80 : 0;
      s->camType = uint8_t(spdcam_node_cam_type(nv));
      s->class20 = has_class20(z, g.node) ? 1 : 0;
    }
    spdcam_slot_event(z, s, event, decider->link);
  }
  all_slots(z, t, 17);
}

// The camera type decides where it is listed. For other types the flags and the limit do: both
// flags give 2, flag A alone 3, flag B alone 1 with a limit and 4 without, no flag 0 with a limit
// and 5 without.
int kind_of(const SpeedCamSlot& s) {
  switch (s.camType) {
    case 5: return 2;
    case 7: return 1;
    case 8: return 5;
    case 9: return 0;
    case 10: return 3;
    case 11: return 4;
    case 12: return 6;
    default: break;
  }
  if (s.flagA) return s.flagB ? 2 : 3;
  if (s.flagB) return s.speedLimit ? 1 : 4;
  return s.speedLimit ? 0 : 5;
}

}  // namespace

int spdcam_rank(int zone, SpeedCamWarning out[SPDCAM_WARNINGS_MAX]) {
  const SpeedCamZone& z = g_spdcamZones[zone];
  const SpeedCamSlot* t = stateMachine[zone];
  struct Ranked {
    int prio;
    const SpeedCamSlot* s;
  };
  Ranked r[SPDCAM_SLOTS];
  int n = 0;
  for (int i = 0; i < SPDCAM_SLOTS; ++i) {
    const SpeedCamSlot& s = t[i];
    if (s.node == SPDCAM_SLOT_FREE || s.level < 0 || s.level > 7) continue;
    if (s.level == 4 || s.level == 7) continue;
    // A site with both flags is shown only through its own warning of level 6, not during the
    // approach.
    if (s.flagA && s.flagB && s.level != 6) continue;
    // The level counts in thousands and the limit only within them, so a lower limit comes first
    // among equal levels: level 3 gives 6195 with a limit of 60 and 6175 with 80. The limit is at
    // most 255, so it cannot outweigh a level.
    r[n++] = {warning_priority[s.level] * 1000 - s.speedLimit + 255, &s};
  }
  // Stable, so equal priorities keep their slot order and do not swap places between fixes; the
  // memory in cam_distance goes by position.
  std::stable_sort(r, r + n, [](const Ranked& a, const Ranked& b) { return a.prio > b.prio; });
  const double per_degree = double(z.hdr.scale) * 60;
  for (int i = 0; i < n; ++i) {
    const SpeedCamSlot& s = *r[i].s;
    SpeedCamWarning& w = out[i];
    w = SpeedCamWarning{};
    w.node = s.node;
    w.kind = kind_of(s);
    w.camType = s.camType;
    w.speedLimit = s.speedLimit;
    w.latitude = float(s.camA / per_degree);
    w.longitude = float(s.camB / per_degree);
    w.level = s.level;
  }
  // Only the first warning carries the count; the others keep the value from their reset.
  if (n > 0) out[0].count = n;
  return n;
}

// Forgets every zone's slots and the cached cell. With valid at 0 the next fix starts without a
// prediction, but the movement anchor is kept; spdcam_motion_reset clears that.
void spdcam_lookup_reset() {
  for (auto& table : stateMachine)
    for (auto& s : table) slot_clear(&s);
  procVehicleData.valid = 0;
  cache = CandidateCache{};
}

void spdcam_memory_clear(int zone) {
  if (zone < 0 || zone >= SPDCAM_ZONE_MAX) return;
  for (auto& m : cam_distance[zone]) {
    m = SpeedCamMemory{};
    // Marks the entry as empty, so that the next warning at this position counts as new.
    m.node = -1;
  }
}

void spdcam_motion_reset() {
  moveState = 0;
  anchorA = anchorB = 0;
  moveEast = moveNorth = 0;
  procVehicleData = ProcVehicleData{};
  cache = CandidateCache{};
}

// Returns -1 for a zone out of range or not open, and 0 otherwise, even when nothing matched. The
// sweep runs before the ranking, so slots ended in this cycle are already gone from the list.
int spdcam_match_zone(int zone, const SpeedCamQuery& q, SpeedCamWarning out[SPDCAM_WARNINGS_MAX],
                      int* count) {
  *count = 0;
  if (zone < 0 || zone >= SPDCAM_ZONE_MAX || !g_openZones[zone]) return -1;
  const SpeedCamZone& z = g_spdcamZones[zone];
  // Every metric divides by the scale: a database without one matches nothing.
  if (z.hdr.scale == 0) return 0;
  vehicle_update(z, q);
  if (procVehicleData.valid)
    zone_pass(zone, z);
  else
    all_slots(z, stateMachine[zone], 1);
  slots_sweep(stateMachine[zone]);
  *count = spdcam_rank(zone, out);
  return 0;
}

namespace {

// Borders count as inside. A position that is NaN or too large for the units is in no box.
bool in_box(const SpeedCamZone& z, const SpeedCamQuery& q) {
  const double a = double(float(z.hdr.scale) * 60.0f * float(q.latitude));
  const double b = double(float(z.hdr.scale) * 60.0f * float(q.longitude));
  if (!(std::fabs(a) < 2e9) || !(std::fabs(b) < 2e9)) return false;
  const int A = int(a), B = int(b);
  return A >= z.hdr.minA && A <= z.hdr.maxA && B >= z.hdr.minB && B <= z.hdr.maxB;
}

}  // namespace

// Returns -1 for a null argument, otherwise 0 or the result noted for closed zones. The report is
// cleared first, so a count of 0 means nothing to announce.
int SPDCAM_Lookup(const SpeedCamQuery* query, SpeedCamReport* report, int zoneCount) {
  if (query == nullptr || report == nullptr) return -1;
  std::memset(report, 0, sizeof *report);
  const SpeedCamQuery& q = *query;
  const float vlat = float(q.latitude), vlon = float(q.longitude);
  int rc = 0;
  zoneCount = std::min(zoneCount, int(SPDCAM_ZONE_MAX));
  for (int zone = 0; zone < zoneCount; ++zone) {
    SpeedCamWarning w[SPDCAM_WARNINGS_MAX];
    int n = 0;
    if (!g_openZones[zone]) {
      std::printf("SPDCAM_Lookup(ERROR) Lookup fail result=%d\n", -1);
      // A closed zone is skipped. It turns the return value into -1 only when it is the last one
      // asked for and no earlier zone has reported.
      if (zone == zoneCount - 1) rc = -1;
      continue;
    }
    if (!in_box(g_spdcamZones[zone], q)) continue;
    spdcam_match_zone(zone, q, w, &n);
    SpeedCamMemory* mem = cam_distance[zone];
    if (n == 0) {
      // With no warning left the stored distances are dropped, so that coming back to the same
      // site is announced again.
      spdcam_memory_clear(zone);
      continue;
    }
    int reported = 0;
    for (int i = 0; i < n; ++i) {
      SpeedCamMemory& m = mem[i];
      const int t = int(spdcam_gc_distance(vlat, vlon, w[i].latitude, w[i].longitude));
      const int16_t node = int16_t(w[i].node);
      bool report_it = false;
      int dist = t;
      // This kind is reported on every fix, with distance 0 instead of the real one.
      if (w[i].kind == SPDCAM_KIND_SIGNAL) {
        m.node = node;
        m.distance = 0;
        dist = 0;
        report_it = true;
      } else if (w[i].kind == SPDCAM_KIND_SECTOR_START) {
        if (m.node == node) {
          // Once accepted, a sector start is reported while it gets nearer. When the distance
          // grows it is reported only as long as the section is active.
          if (t < m.distance) {
            report_it = true;
            m.distance = t;
            // The same node with other coordinates means the slot has moved on to another point of
            // the site. The section flag is dropped, so the reports stop once the distance to that
            // point grows.
            if (m.sectionActive == 1 &&
                (m.latitude != w[i].latitude || m.longitude != w[i].longitude)) {
              std::printf(
                  "SPDCAM_Lookup(LOOKUP RESULTS):at %d DBzone, near to end camera id %d\n", zone,
                  int(node));
              m.sectionActive = 0;
            }
          } else if (m.sectionActive == 1) {
            report_it = true;
            m.distance = t;
          } else {
            std::printf(
                "SPDCAM_Lookup(LOOKUP RESULTS):at %d DBzone, average camera id %d is passed\n",
                zone, int(node));
          }
        } else {
          bool accept = false;
          // A new site is taken up within 1000 m. With exactly two warnings an active section at
          // the first position is enough, whatever the distance.
          if (n == 2 ? (mem[0].sectionActive == 1 || t <= 1000) : t <= 1000) {
            std::printf(
                "SPDCAM_Lookup(LOOKUP RESULTS):at %d DBzone, new average camera id %d found\n",
                zone, int(node));
            accept = true;
          } else if (n == 1 && mem[1].sectionActive == 1 && mem[1].node == node) {
            std::printf(
                "SPDCAM_Lookup(LOOKUP RESULTS):at %d DBzone, saved average camera id %d found\n",
                zone, int(node));
            accept = true;
          }
          if (accept) {
            m.sectionActive = 1;
            m.node = node;
            m.latitude = w[i].latitude;
            m.longitude = w[i].longitude;
            m.distance = t;
            report_it = true;
          }
        }
      } else if (m.node != node || t < m.distance) {
        m.node = node;
        m.latitude = w[i].latitude;
        m.longitude = w[i].longitude;
        m.distance = t;
        report_it = true;
      }
      if (report_it && reported < SPDCAM_WARNINGS_MAX) {
        SpeedCamReportCam& c = report->cams[reported++];
        c.kind = w[i].kind;
        c.speedLimit = uint8_t(w[i].speedLimit);
        c.distance = dist;
      }
    }
    // The first zone with something to report ends the search, so lower zone numbers take
    // precedence where boxes overlap.
    if (reported > 0) {
      report->zone = uint8_t(zone);
      report->count = reported;
      std::printf(
          "SPDCAM_Lookup(REPORT CAM): at %d DBzone, Car[%f][%f] Cam[%f][%f][%d], %d camera "
          "found, speed[%3d], speedLimit[%03d], distance[%03d], foundCamType=%d\n",
          zone, double(vlon), double(vlat), double(w[0].longitude), double(w[0].latitude),
          int(w[0].node), reported, int(q.speed), int(report->cams[0].speedLimit),
          int(report->cams[0].distance), int(report->cams[0].kind));
      return 0;
    }
  }
  return rc;
}

// Matching and lookup over databases of the independent generator: the metrics, the heading
// tests, the slot state machine, the ranking, and drives through generated approaches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SpeedCam/spdcam.h"
#include "SpeedCam/spdcam_exercise.h"
#include "SpeedCam/spdcam_lookup.h"

namespace {

constexpr double kDegPerM = 1 / 111195.0;  // latitude degrees per metre

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Puts a generated container into `zone` as the thread's open step would.
void load_zone(const std::string& name, int zone = 0) {
  std::vector<uint8_t> c = read_file(std::string(SPDCAM_FIXTURES) + "/" + name);
  ASSERT_GT(c.size(), sizeof(SpeedCamContainer)) << name;
  g_spdcamZones[zone] = SpeedCamZone{};
  ASSERT_EQ(spdcam_db_decode(std::span<const uint8_t>(c).subspan(sizeof(SpeedCamContainer)),
                             &g_spdcamZones[zone]),
            0)
      << name;
  g_openZones[zone] = 1;
  spdcam_lookup_reset();
  spdcam_memory_clear(zone);
  spdcam_motion_reset();
}

// Database units exactly `m` metres (the flat metric) from (a0, b0), along the line of
// (north, east) units a step; where the metric's whole metres skip `m` on that line, the
// nearest line beside it (an east step aside a northward line, a north step aside an eastward
// one) that reaches it.
bool units_at(const SpeedCamZone& z, int a0, int b0, int m, int north, int east, int* a, int* b) {
  for (int side = 0; side <= 64; ++side) {
    const int sa = north != 0 ? 0 : side, sb = north != 0 ? side : 0;
    for (int k = 0; k <= 4000; ++k) {
      const int pa = a0 + sa + k * north, pb = b0 + sb + k * east;
      const int d = spdcam_flat_distance(a0, b0, pa, pb, z.hdr.scale);
      if (d == m) {
        *a = pa;
        *b = pb;
        return true;
      }
      if (d > m) break;
    }
  }
  return false;
}

// The vehicle at database units (a, b), heading north and valid, as a zone pass leaves it.
void vehicle_at(int a, int b) {
  procVehicleData.curA = a;
  procVehicleData.curB = b;
  procVehicleData.heading = 0;
  procVehicleData.headingSin = 0;
  procVehicleData.headingCos = 1;
  procVehicleData.valid = 1;
}

class Lookup : public testing::Test {
 protected:
  void TearDown() override {
    for (int z = 0; z < SPDCAM_ZONE_MAX; ++z) {
      g_openZones[z] = 0;
      g_spdcamZones[z] = SpeedCamZone{};
    }
  }
  // One fix `m` metres north of (lat0, lon0), heading `course`.
  SpeedCamReport fix(double lat0, double lon0, double m, int course = 0, int speed = 100,
                     int zones = 1) {
    SpeedCamQuery q{1, lon0, lat0 + m * kDegPerM, uint16_t(course), uint8_t(speed)};
    SpeedCamReport r;
    EXPECT_EQ(SPDCAM_Lookup(&q, &r, zones), 0);
    return r;
  }
  // One fix at database units (a, b) of zone 0; the vehicle lands there exactly.
  SpeedCamReport fix_units(int a, int b, int course = 0, int speed = 100) {
    const double per = g_spdcamZones[0].hdr.scale * 60.0;
    SpeedCamQuery q{1, (b + 0.5) / per, (a + 0.5) / per, uint16_t(course), uint8_t(speed)};
    SpeedCamReport r;
    EXPECT_EQ(SPDCAM_Lookup(&q, &r, 1), 0);
    EXPECT_EQ(procVehicleData.curA, a);
    EXPECT_EQ(procVehicleData.curB, b);
    return r;
  }
};

// --- metrics -------------------------------------------------------------------------------------

TEST(SpeedCamMetric, CosineTableIsTruncated) {
  EXPECT_EQ(trigFuncDegRes, 3);
  EXPECT_EQ(trigFuncDegScaler, 127);
  const int head[] = {127, 126, 126, 125};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(cosDegInt[k], head[k]) << k;
  EXPECT_EQ(cosDegInt[30], 0);
  EXPECT_EQ(cosDegInt[20], 63);  // cos 60 x 127 = 63.5, truncated
}

TEST(SpeedCamMetric, FlatDistances) {
  struct Row {
    const char* what;
    int a1, b1, a2, b2, scale, want;
  };
  // scale 1000: one minute of latitude is 1000 units = 1852 m.
  const Row rows[] = {
      {"north one minute", 0, 0, 1000, 0, 1000, 1852},
      {"east one minute at 60 N", 3600000, 0, 3600000, 1000, 1000, 918},
      {"east one minute at 60 S: absolute latitude", -3600000, 0, -3600000, 1000, 1000, 918},
      {"east at the equator", 0, 0, 0, 1000, 1000, 1852},
      {"diagonal (each leg truncated)", 0, 0, 300, 400, 1000, 925},
      {"beyond 32767 m", 0, 0, 18000, 0, 1000, -1},
      {"16-bit wrap of the difference", 0, 0, 65536 + 100, 0, 1000, 185},
  };
  for (const Row& r : rows)
    EXPECT_EQ(spdcam_flat_distance(r.a1, r.b1, r.a2, r.b2, r.scale), r.want) << r.what;
  EXPECT_NEAR(spdcam_flat_distance_f(0, 0, 18000, 0, 1000), 33336, 1);
}

TEST(SpeedCamMetric, SegmentDistanceAndSide) {
  // Segment north along B = 0 from A = 0 to A = 1000 (1852 m), at the equator, scale 1000.
  struct Row {
    const char* what;
    int vA, vB;
    float hdg;  // degrees
    int want, side;
  };
  const Row rows[] = {
      {"on the start point", 0, 0, 0, 0, 3},
      {"beside, 50 m east, heading north", 500, 27, 0, 50, 1},
      {"beside, 50 m east, heading south", 500, 27, 180, 50, 2},
      {"within 20 m", 500, 5, 0, 9, 3},
      {"beyond the end", 1200, 27, 0, -1, 1},
      {"behind the start", -50, 27, 0, -1, 1},
  };
  for (const Row& r : rows) {
    int side = 0;
    const float h = r.hdg / 57.296f;
    EXPECT_EQ(spdcam_segment_distance(r.vA, r.vB, 0, 0, 1000, 0, 1000, std::sin(h), std::cos(h),
                                      &side),
              r.want)
        << r.what;
    EXPECT_EQ(side, r.side) << r.what;
  }
  // A segment of no length: the distance to its point; side by the heading past 20 m.
  int side = 0;
  EXPECT_EQ(spdcam_segment_distance(100, 0, 0, 0, 0, 0, 1000, 0, 1, &side), 185);
  EXPECT_EQ(side, 2);
}

TEST(SpeedCamMetric, GreatCircleAndRoot) {
  EXPECT_NEAR(double(spdcam_gc_distance(48.0, 11.0, 48.001, 11.0)), 111.1, 1.0);
  EXPECT_EQ(spdcam_gc_distance(48.0, 11.0, 48.0, 11.0), 0u);
  EXPECT_EQ(spdcam_gc_distance(NAN, 0, 0, 0), 0u);  // a wild query gives a number, not UB
  for (int64_t v : {0LL, 1LL, 2LL, 3LL, 8LL, 99LL, 100LL, 1000001LL, 4000000000000LL}) {
    const int64_t r = spdcam_isqrt(v);
    EXPECT_LE(r * r, v) << v;
    EXPECT_GT((r + 1) * (r + 1), v) << v;
  }
}

// --- heading tests -------------------------------------------------------------------------------

class Heading : public Lookup {
 protected:
  std::vector<uint32_t> node_links(uint32_t node) {
    std::vector<uint32_t> out(64);
    out.resize(spdcam_node_links(g_spdcamZones[0], node, out));
    return out;
  }
  // Road direction at point k (degrees), from the decoded points.
  double road_at(const std::vector<uint32_t>& l, size_t k) {
    const SpeedCamZone& z = g_spdcamZones[0];
    auto dir = [&](uint32_t p, uint32_t q) {
      const double lat = double(spdcam_link_a(z, p)) / (z.hdr.scale * 60.0);
      return std::atan2(double(spdcam_link_b(z, q) - spdcam_link_b(z, p)) *
                            std::cos(lat * M_PI / 180),
                        double(spdcam_link_a(z, q) - spdcam_link_a(z, p)));
    };
    const double in = dir(l[k - 1], l[k]), out = dir(l[k], l[k + 1]);
    return std::atan2(std::sin(in) + std::sin(out), std::cos(in) + std::cos(out)) * 180 / M_PI;
  }
  int test_at(const std::vector<uint32_t>& l, size_t k, double heading_deg) {
    const double h = heading_deg * M_PI / 180;
    return spdcam_point_heading(g_spdcamZones[0], l[k - 1], l[k], l[k + 1], float(std::sin(h)),
                                float(std::cos(h)));
  }
};

TEST_F(Heading, StraightRoadToleratesThirtyDegreesBendSixty) {
  struct Row {
    const char* fixture;
    size_t point;
    double off;  // degrees off the road direction
    int want;
  };
  const Row rows[] = {
      {"straight_approach.bin", 2, 0, 0},  {"straight_approach.bin", 2, 29, 0},
      {"straight_approach.bin", 2, -29, 0}, {"straight_approach.bin", 2, 31, 2},
      {"straight_approach.bin", 2, -31, 2}, {"straight_approach.bin", 2, 180, 1},
      {"straight_approach.bin", 2, 150, 1}, {"bend_60.bin", 2, 59, 0},
      {"bend_60.bin", 2, -59, 0},           {"bend_60.bin", 2, 61, 2},
      {"bend_60.bin", 2, 0, 0},             {"bend_60.bin", 2, 180, 1},
  };
  for (const Row& r : rows) {
    load_zone(r.fixture);
    const auto l = node_links(0);
    ASSERT_GT(l.size(), r.point + 1);
    EXPECT_EQ(test_at(l, r.point, road_at(l, r.point) + r.off), r.want)
        << r.fixture << " point " << r.point << " off " << r.off;
  }
}

TEST_F(Heading, SegmentTestByDirectionCode) {
  load_zone("one_and_two_way.bin");
  const SpeedCamZone& z = g_spdcamZones[0];
  // Every node's first segment, travelled along and against: the result follows the code of
  // the point the test takes (start along, end against).
  for (uint32_t n = 0; n < z.hdr.nodeCount; ++n) {
    const auto l = node_links(n);
    if (l.size() < 2 || spdcam_link_poly_end(spdcam_link_get(z, l[0]))) continue;
    const SpeedCamZone& zz = z;
    const double lat = double(spdcam_link_a(zz, l[0])) / (zz.hdr.scale * 60.0);
    const double road =
        std::atan2(double(spdcam_link_b(zz, l[1]) - spdcam_link_b(zz, l[0])) *
                       std::cos(lat * M_PI / 180),
                   double(spdcam_link_a(zz, l[1]) - spdcam_link_a(zz, l[0])));
    for (int against = 0; against < 2; ++against) {
      const double h = road + (against ? M_PI : 0);
      uint32_t chosen = 0;
      const int r = spdcam_segment_heading(z, l[0], l[1], float(std::sin(h)), float(std::cos(h)),
                                           &chosen);
      const uint32_t code = spdcam_link_dir(spdcam_link_get(z, chosen));
      EXPECT_EQ(chosen, against ? l[1] : l[0]);
      const int want = against ? (code == 0x00 ? 1 : 0) : (code == 0x00 || code == 0x40 ? 0 : 1);
      EXPECT_EQ(r, want) << "node " << n << " against " << against << " code " << code;
    }
    uint32_t chosen = 0;
    const double across = road + M_PI / 2;
    EXPECT_EQ(spdcam_segment_heading(z, l[0], l[1], float(std::sin(across)),
                                     float(std::cos(across)), &chosen),
              2);
  }
}

// --- slots ---------------------------------------------------------------------------------------

TEST_F(Lookup, RankingByPriorityThenLowerLimit) {
  load_zone("approach_kmh.bin");
  struct S {
    uint16_t node;
    int level;
    uint8_t limit, flagA, flagB, type;
  };
  struct Row {
    const char* what;
    std::vector<S> slots;
    std::vector<uint16_t> order;
  };
  const Row rows[] = {
      {"level 3 before level 1", {{1, 1, 50, 0, 0, 9}, {2, 3, 50, 0, 0, 9}}, {2, 1}},
      {"equal levels: lower limit first", {{1, 3, 80, 0, 0, 9}, {2, 3, 30, 0, 0, 9}}, {2, 1}},
      {"levels 4 and 7 are not warnings", {{1, 4, 50, 0, 0, 9}, {2, 7, 50, 0, 0, 9}}, {}},
      {"both flags: only level 6",
       {{1, 3, 50, 0x40, 0x80, 9}, {2, 6, 50, 0x40, 0x80, 9}, {3, 0, 50, 0, 0, 9}},
       {3, 2}},
      {"level 3, 2, 1, 0, 5, 6 in this order",
       {{1, 1, 0, 0, 0, 9}, {2, 6, 0, 0, 0, 9}, {3, 5, 0, 0, 0, 9}, {6, 2, 0, 0, 0, 9},
        {7, 3, 0, 0, 0, 9}, {8, 0, 0, 0, 0, 9}},
       {7, 6, 1, 8, 3, 2}},
  };
  for (const Row& r : rows) {
    spdcam_lookup_reset();
    int i = 0;
    for (const S& s : r.slots) {
      SpeedCamSlot& slot = stateMachine[0][i++];
      slot.node = s.node;
      slot.level = s.level;
      slot.speedLimit = s.limit;
      slot.flagA = s.flagA;
      slot.flagB = s.flagB;
      slot.camType = s.type;
    }
    SpeedCamWarning w[SPDCAM_WARNINGS_MAX];
    const int n = spdcam_rank(0, w);
    std::vector<uint16_t> got;
    for (int k = 0; k < n; ++k) got.push_back(w[k].node);
    EXPECT_EQ(got, r.order) << r.what;
  }
}

TEST_F(Lookup, KindsFromTypeAndFlags) {
  load_zone("approach_kmh.bin");
  struct Row {
    uint8_t type, flagA, flagB, limit;
    int kind;
  };
  const Row rows[] = {
      {5, 0, 0, 50, 2},    {7, 0, 0, 50, 1},    {8, 0, 0, 50, 5},    {9, 0, 0, 50, 0},
      {10, 0, 0, 50, 3},   {11, 0, 0, 50, 4},   {12, 0, 0, 50, 6},   {1, 0x40, 0, 50, 3},
      {1, 0x40, 0x80, 0, 2}, {1, 0, 0x80, 50, 1}, {1, 0, 0x80, 0, 4}, {1, 0, 0, 50, 0},
      {1, 0, 0, 0, 5},
  };
  for (const Row& r : rows) {
    spdcam_lookup_reset();
    SpeedCamSlot& s = stateMachine[0][0];
    s.node = 0;
    s.level = 6;
    s.camType = r.type;
    s.flagA = r.flagA;
    s.flagB = r.flagB;
    s.speedLimit = r.limit;
    SpeedCamWarning w[SPDCAM_WARNINGS_MAX];
    ASSERT_EQ(spdcam_rank(0, w), 1);
    EXPECT_EQ(w[0].kind, r.kind) << int(r.type) << " " << int(r.flagA) << " " << int(r.flagB);
  }
}

TEST_F(Lookup, SlotStateMachine) {
  load_zone("approach_kmh.bin");
  const SpeedCamZone& z = g_spdcamZones[0];
  // The vehicle 500 m south of the camera, heading north.
  SpeedCamQuery q{1, 11.0, 48.0 - 500 * kDegPerM, 0, 100};
  SpeedCamWarning w[SPDCAM_WARNINGS_MAX];
  int n = 0;
  spdcam_match_zone(0, q, w, &n);
  // The camera: the site's class-12 point at the end of its road.
  std::vector<uint32_t> links(64);
  links.resize(spdcam_node_links(z, 0, links));
  ASSERT_FALSE(links.empty());
  const int camA = int(spdcam_link_a(z, links.back())), camB = int(spdcam_link_b(z, links.back()));
  ASSERT_EQ(camA, 2880000);  // 48 degrees north
  struct Row {
    const char* what;
    int state, level;
    uint8_t seen, lastValid;
    std::vector<int> events;
    int wantState, wantLevel;
    // The vehicle this many metres north of the camera (negative: south of it, the camera
    // ahead); 0 leaves it where it is. States other than 0 hold the camera as their point.
    int camM = 0;
  };
  const Row rows[] = {
      {"unseen at the end of a cycle in state 0: removal", 0, 7, 0, 0, {17}, 1, 4},
      {"seen in state 0: kept, flag cleared", 0, 0, 1, 0, {17}, 0, 0},
      {"unseen in state 3: back to 0", 3, 1, 0, 0, {17}, 0, 4},
      {"unseen in state 6: only the flag", 6, 5, 0, 0, {17}, 6, 5},
      {"invalid vehicle", 2, 0, 1, 0, {1}, 1, 4},
      {"0 -> 2 on event 2", 0, 7, 0, 0, {2}, 2, 0},
      {"0 -> 3 on event 3", 0, 7, 0, 0, {3}, 3, 1},
      {"0 -> 8 on event 12, then 10 -> 7", 0, 7, 0, 0, {12, 10}, 7, 6},
      {"state 7 tick: level 6", 7, 2, 0, 0, {0}, 7, 6},
      {"opposing events leave level 4", 0, 7, 0, 0, {4}, 0, 4},
      {"state 5 tick: passed by 28 m stays", 5, 3, 0, 0, {0}, 5, 3, 28},
      {"state 5 tick: passed by 29 m goes to 6", 5, 3, 0, 0, {0}, 6, 5, 29},
      {"state 0 event 6 within 182 m: level 3, state 4", 0, 7, 0, 0, {6}, 4, 3, -182},
      {"state 0 event 6 at 183 m: level 4", 0, 7, 0, 0, {6}, 0, 4, -183},
  };
  const ProcVehicleData start = procVehicleData;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    procVehicleData = start;
    SpeedCamSlot s{};
    s.node = 0;
    s.state = r.state;
    s.level = r.level;
    s.seen = r.seen;
    s.lastValid = r.lastValid;
    s.next = SPDCAM_SLOT_END;
    if (r.camM != 0) {
      int a = 0, b = 0;
      ASSERT_TRUE(units_at(z, camA, camB, std::abs(r.camM), r.camM > 0 ? 1 : -1, 0, &a, &b));
      ASSERT_EQ(spdcam_flat_distance(camA, camB, a, b, z.hdr.scale), std::abs(r.camM));
      vehicle_at(a, b);
      if (r.state != 0) {
        s.camA = camA;
        s.camB = camB;
      }
    }
    for (int e : r.events) spdcam_slot_event(z, &s, e, SPDCAM_NO_LINK);
    EXPECT_EQ(s.state, r.wantState);
    EXPECT_EQ(s.level, r.wantLevel);
  }
  procVehicleData = start;

  // More than 500 m from the last matching event: removal on the next tick.
  SpeedCamSlot s{};
  s.node = 0;
  s.state = 2;
  s.level = 0;
  s.next = SPDCAM_SLOT_END;
  spdcam_slot_event(z, &s, 2, SPDCAM_NO_LINK);
  EXPECT_EQ(s.lastValid, 1);
  q.latitude += 600 * kDegPerM;
  spdcam_match_zone(0, q, w, &n);  // moves the vehicle on
  spdcam_slot_event(z, &s, 0, SPDCAM_NO_LINK);
  EXPECT_EQ(s.state, 1);
  EXPECT_EQ(s.level, 4);

  // State 6 leaves on its 21st tick while the camera is passed and near.
  SpeedCamSlot p{};
  p.node = 0;
  p.state = 6;
  p.level = 5;
  p.camA = procVehicleData.curA - 20;  // 37 m behind
  p.camB = procVehicleData.curB;
  p.next = SPDCAM_SLOT_END;
  for (int t = 1; t <= 20; ++t) {
    spdcam_slot_event(z, &p, 0, SPDCAM_NO_LINK);
    ASSERT_EQ(p.state, 6) << t;
  }
  spdcam_slot_event(z, &p, 0, SPDCAM_NO_LINK);
  EXPECT_EQ(p.state, 0);
  EXPECT_EQ(p.level, 4);
}

// --- drives --------------------------------------------------------------------------------------

TEST_F(Lookup, StraightApproachReportsShrinkingDistances) {
  load_zone("approach_kmh.bin");
  std::vector<int> dist;
  for (int m = -1000; m <= -20; m += 30) {
    const SpeedCamReport r = fix(48.0, 11.0, m);
    if (r.count == 0) continue;
    EXPECT_EQ(int(r.zone), 0);
    EXPECT_EQ(int(r.count), 1);
    EXPECT_EQ(int(r.cams[0].kind), SPDCAM_KIND_NORMAL);
    EXPECT_EQ(int(r.cams[0].speedLimit), 60);
    EXPECT_NEAR(int(r.cams[0].distance), -m, 3) << m;
    dist.push_back(int(r.cams[0].distance));
  }
  ASSERT_GE(dist.size(), 25u);
  for (size_t i = 1; i < dist.size(); ++i) EXPECT_LT(dist[i], dist[i - 1]);
  // Once the vehicle is farther from it than at the last report, nothing more is reported,
  // and the slot leaves the table.
  for (int m = 40; m <= 400; m += 30) EXPECT_EQ(int(fix(48.0, 11.0, m).count), 0) << m;
  for (const SpeedCamSlot& s : stateMachine[0]) EXPECT_EQ(s.node, SPDCAM_SLOT_FREE);
}

TEST_F(Lookup, RememberedCameraIsNotReportedFartherAway) {
  load_zone("approach_kmh.bin");
  for (int m = -400; m <= -250; m += 30) fix(48.0, 11.0, m);
  const SpeedCamReport at250 = fix(48.0, 11.0, -250);
  ASSERT_EQ(int(at250.count), 0);  // same distance as the remembered one (-250 was reported)
  const SpeedCamReport at260 = fix(48.0, 11.0, -260);
  EXPECT_EQ(int(at260.count), 0);
  const SpeedCamReport at240 = fix(48.0, 11.0, -240);
  ASSERT_EQ(int(at240.count), 1);
  EXPECT_NEAR(int(at240.cams[0].distance), 240, 3);
}

TEST_F(Lookup, SouthernWesternZoneMatchesLikeANorthernOne) {
  load_zone("approach_south.bin");
  int reports = 0;
  for (int m = -1000; m <= 300; m += 30) {
    const SpeedCamReport r = fix(-34.6, -58.4, m);
    if (r.count == 0) continue;
    ++reports;
    EXPECT_EQ(int(r.cams[0].kind), SPDCAM_KIND_NORMAL);
    EXPECT_EQ(int(r.cams[0].speedLimit), 60);
    EXPECT_NEAR(int(r.cams[0].distance), -m, 3);
  }
  EXPECT_GE(reports, 25);
}

TEST_F(Lookup, DrivingAgainstTheCameraGivesEventNine) {
  load_zone("approach_kmh.bin");
  // Heading south through the camera point (class 12, code 0x00, road running north).
  fix(48.0, 11.0, 60, 180);
  fix(48.0, 11.0, 30, 180);
  const SpeedCamReport r = fix(48.0, 11.0, 5, 180);
  EXPECT_EQ(int(r.count), 0);
  // The site got a slot (event 9 creates one) that raises no warning.
  int slots = 0;
  for (const SpeedCamSlot& s : stateMachine[0])
    if (s.node != SPDCAM_SLOT_FREE) {
      ++slots;
      EXPECT_EQ(s.state, 0);
      EXPECT_EQ(s.level, 7);
    }
  EXPECT_EQ(slots, 1);
}

TEST_F(Lookup, StandingStillKeepsTheHeadingOfTheLastMovement) {
  load_zone("approach_kmh.bin");
  const SpeedCamZone& z = g_spdcamZones[0];
  // Slow (speed 5): the first fixes set the anchor and then the movement (40 m north).
  fix(48.0, 11.0, -500, 0, 5);
  EXPECT_EQ(procVehicleData.valid, 0);
  fix(48.0, 11.0, -460, 90, 5);
  EXPECT_EQ(procVehicleData.valid, 1);
  EXPECT_EQ(procVehicleData.heading, 0);  // from the movement, not the course
  const int anchorA = procVehicleData.curA, anchorB = procVehicleData.curB;
  fix(48.0, 11.0, -455, 90, 5);
  EXPECT_EQ(procVehicleData.valid, 1);
  EXPECT_EQ(procVehicleData.heading, 0);
  // Fixes east of the anchor (the point of the 40 m move): up to 30 m the anchor and the
  // heading stay; 31 m is a movement of its own, to the east.
  struct Row {
    int eastM;
    bool turned;  // the heading follows the new movement, about 90 degrees
  };
  const Row rows[] = {{5, false}, {30, false}, {31, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.eastM);
    int a = 0, b = 0;
    ASSERT_TRUE(units_at(z, anchorA, anchorB, r.eastM, 0, 1, &a, &b));
    ASSERT_EQ(spdcam_flat_distance(anchorA, anchorB, a, b, z.hdr.scale), r.eastM);
    fix_units(a, b, 180, 5);
    EXPECT_EQ(procVehicleData.valid, 1);
    if (r.turned) {
      EXPECT_NEAR(procVehicleData.heading, 90, 6);
    } else {
      EXPECT_EQ(procVehicleData.heading, 0);
    }
  }
}

// Candidates reach 228 m: a site whose only point near the vehicle is its camera, at the end
// of a road more than a kilometre long, is matched (and warned of) while the camera is within
// 228 m, and not at 229 m.
TEST_F(Lookup, CandidatesReachTwoHundredTwentyEightMetres) {
  struct Row {
    int metres;
    int count;
  };
  const Row rows[] = {{227, 1}, {228, 1}, {229, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.metres);
    load_zone("lone_segment.bin");
    const SpeedCamZone& z = g_spdcamZones[0];
    std::vector<uint32_t> links(8);
    links.resize(spdcam_node_links(z, 0, links));
    ASSERT_EQ(links.size(), 2u);
    const int camA = int(spdcam_link_a(z, links[1])), camB = int(spdcam_link_b(z, links[1]));
    int a = 0, b = 0;
    ASSERT_TRUE(units_at(z, camA, camB, r.metres, -1, 0, &a, &b));
    const SpeedCamReport rep = fix_units(a, b);
    ASSERT_EQ(int(rep.count), r.count);
    if (r.count) {
      EXPECT_NEAR(int(rep.cams[0].distance), r.metres, 2);
    }
  }
}

TEST_F(Lookup, ErrorsAndZonesOutsideTheBox) {
  SpeedCamQuery q{1, 11.0, 48.0, 0, 100};
  SpeedCamReport r;
  EXPECT_EQ(SPDCAM_Lookup(nullptr, &r, 1), -1);
  EXPECT_EQ(SPDCAM_Lookup(&q, nullptr, 1), -1);
  EXPECT_EQ(SPDCAM_Lookup(&q, &r, 1), -1);  // zone 0 not open
  load_zone("approach_kmh.bin", 1);
  EXPECT_EQ(SPDCAM_Lookup(&q, &r, 2), 0);  // only the last zone's error counts
  // Zone 0 lies elsewhere (southern); the camera of zone 1 is found behind it.
  load_zone("approach_south.bin", 0);
  load_zone("approach_kmh.bin", 1);
  const SpeedCamReport got = fix(48.0, 11.0, -600, 0, 100, 2);
  ASSERT_EQ(int(got.count), 1);
  EXPECT_EQ(int(got.zone), 1);
}

// Hostile databases that open (looping chains, odd lengths), and every generated fixture with a
// drive across its box in four headings: every lookup returns.
TEST_F(Lookup, HostileAndGeneratedDatabasesAlwaysReturn) {
  std::vector<std::string> names = {"hostile/looping_chain_0.bin", "hostile/odd_total_length_0.bin",
                                    "dense_town.bin", "grid_border.bin", "section_start_end.bin",
                                    "signal_camera.bin", "one_and_two_way.bin", "bend_60.bin"};
  for (const std::string& name : names) {
    load_zone(name);
    const SpeedCamZone& z = g_spdcamZones[0];
    const double per = z.hdr.scale * 60.0;
    for (int course : {0, 90, 180, 270}) {
      spdcam_motion_reset();
      for (int i = 0; i <= 40; ++i) {
        const double a = z.hdr.minA + (z.hdr.maxA - z.hdr.minA) * i / 40.0;
        const double b = z.hdr.minB + (z.hdr.maxB - z.hdr.minB) * (40 - i) / 40.0;
        SpeedCamQuery q{1, b / per, a / per, uint16_t(course), 60};
        SpeedCamReport r;
        EXPECT_EQ(SPDCAM_Lookup(&q, &r, 1), 0) << name;
        EXPECT_LE(int(r.count), SPDCAM_WARNINGS_MAX);
      }
    }
  }
  // A database whose scale is 0 (every metric divides by it) matches nothing.
  std::vector<uint8_t> c = read_file(std::string(SPDCAM_FIXTURES) + "/approach_kmh.bin");
  std::vector<uint8_t> db(c.begin() + sizeof(SpeedCamContainer), c.end());
  db[48] = db[49] = 0;
  spdcam_seal_db(db);
  g_spdcamZones[0] = SpeedCamZone{};
  ASSERT_EQ(spdcam_db_decode(db, &g_spdcamZones[0]), 0);
  g_openZones[0] = 1;
  EXPECT_EQ(int(fix(0, 0, 0).count), 0);
}

}  // namespace

// Matching of the vehicle against the road geometry of the open zones, the warning state
// machine of every nearby camera site, and the ranked report of the cameras ahead. Runs once a
// second in the speed-camera thread; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SpeedCam/spdcam.h"

constexpr int SPDCAM_SLOT_TABLES = 10;  // one per zone; zones 0..4 are used
constexpr int SPDCAM_SLOTS = 10;        // 0..4 buckets (node mod 5), 5..9 collisions
constexpr int SPDCAM_SLOT_BUCKETS = 5;
constexpr uint8_t SPDCAM_SLOT_END = 10;
constexpr uint16_t SPDCAM_SLOT_FREE = 0xFFFF;
constexpr int SPDCAM_WARNINGS_MAX = 10;
constexpr int SPDCAM_CANDIDATES_MAX = 50;
constexpr int SPDCAM_GROUP_SITES = 20;
constexpr int SPDCAM_GROUP_POLYLINES = 10;
constexpr int SPDCAM_CLASS20_SCAN = 500;

// Kinds of a reported camera.
enum SpeedCamKind : int {
  SPDCAM_KIND_NORMAL = 0,
  SPDCAM_KIND_SPEED_LIMIT = 1,
  SPDCAM_KIND_SIGNAL = 2,
  SPDCAM_KIND_SECTOR_START = 3,
  SPDCAM_KIND_SECTOR_END = 4,
  SPDCAM_KIND_CHILD_AREA = 5,
  SPDCAM_KIND_NO_PARK = 6,
  SPDCAM_KIND_PASS = 7,
};

struct ProcVehicleData {
  int curA, curB;  // database units
  uint8_t reserved[8];
  int predA, predB;    // 2 x current - previous
  uint8_t predicted;   // 1 when a previous position existed
  uint8_t speed;
  uint8_t speedHigh;   // speed x 23 / 20
  uint16_t heading;    // degrees
  float headingSin, headingCos;
  uint8_t valid;
};

struct SpeedCamSlot {
  int state;       // 0..8
  int camA, camB;  // reference point, 0 until found
  int lastA, lastB;  // vehicle at the last matching event
  uint16_t counter;
  uint8_t speedLimit;
  uint8_t flagA;  // node bit 22, as 0x40
  uint8_t camType;
  uint8_t flagB;  // node bit 23, as 0x80
  uint8_t seen;
  uint8_t lastValid;
  int level;      // 0..7
  uint16_t node;  // SPDCAM_SLOT_FREE: free
  uint8_t next;   // SPDCAM_SLOT_END ends a chain
  uint8_t class20;
};

struct SpeedCamMemory {
  int16_t node;  // -1: none
  int sectionActive;
  float latitude, longitude;
  int distance;  // metres
};

struct SpeedCamWarning {
  int count;  // meaningful in the first record
  uint16_t node;
  int kind;
  int camType;
  int speedLimit;
  float latitude, longitude;
  int level;
};

// The report of one lookup: the zone, then the cameras ahead (kind, limit, metres).
struct __attribute__((packed)) SpeedCamReportCam {
  int32_t kind;
  uint8_t speedLimit;
  int32_t distance;
};
struct __attribute__((packed)) SpeedCamReport {
  uint8_t zone;
  int32_t count;
  SpeedCamReportCam cams[SPDCAM_WARNINGS_MAX];
};
static_assert(sizeof(SpeedCamReportCam) == 9);
static_assert(sizeof(SpeedCamReport) == 95);
static_assert(offsetof(SpeedCamReport, count) == 1 && offsetof(SpeedCamReport, cams) == 5);
static_assert(offsetof(SpeedCamReportCam, speedLimit) == 4);
static_assert(offsetof(SpeedCamReportCam, distance) == 5);

extern ProcVehicleData procVehicleData;
extern SpeedCamSlot stateMachine[SPDCAM_SLOT_TABLES][SPDCAM_SLOTS];
extern const int warning_priority[8];
extern const int8_t cosDegInt[121];
extern const int trigFuncDegRes;
extern const int trigFuncDegScaler;
extern SpeedCamMemory cam_distance[SPDCAM_ZONE_MAX][SPDCAM_WARNINGS_MAX];

// Label of a kind, "DEVIATE" for 8, "" beyond.
const char* spdcam_kind_label(int kind);

// Runs the matcher over zones 0..zoneCount-1 and fills *report with the cameras of the first
// zone that reports any. 0, -1 missing argument, or the matcher's -1 when the last zone is not
// open.
int SPDCAM_Lookup(const SpeedCamQuery* query, SpeedCamReport* report, int zoneCount);

// The per-zone matcher: vehicle update, zone pass and ranking. 0 with the ranked warnings in
// out[0..count), or -1 when the zone is not open.
int spdcam_match_zone(int zone, const SpeedCamQuery& q, SpeedCamWarning out[SPDCAM_WARNINGS_MAX],
                      int* count);

// The zone's reportable slots as warnings, highest priority (then lowest limit) first.
int spdcam_rank(int zone, SpeedCamWarning out[SPDCAM_WARNINGS_MAX]);

// Every slot table reset (state 0, level 7, free) and the vehicle invalid; zone opening.
void spdcam_lookup_reset();
// The zone's ten remembered cameras forgotten.
void spdcam_memory_clear(int zone);
// The movement memory and the candidate cache forgotten (tests and thread start).
void spdcam_motion_reset();

// --- distances (database units; scale = units per minute) ------------------------------------
// Offsets of p2 from p1 in metres, as the flat metric computes them (16-bit differences),
// east scaled by c / 127; c = spdcam_cos_at of the two latitudes the caller names.
struct SpdcamOffset {
  int64_t north, east;
};
int spdcam_cos_at(int a1, int a2, int scale);
SpdcamOffset spdcam_offset(int a1, int b1, int a2, int b2, int scale, int c);
// Flat distance from p1 to p2, truncated metres; -1 above 32767.
int spdcam_flat_distance(int a1, int b1, int a2, int b2, int scale);
// The same without the limit, keeping fractions.
double spdcam_flat_distance_f(int a1, int b1, int a2, int b2, int scale);
// Distance of v to the segment s->e with the side (1 approaching, 2 passed, 3 within 20 m);
// -1 when v is not beside the segment.
int spdcam_segment_distance(int vA, int vB, int sA, int sB, int eA, int eB, int scale,
                            float hsin, float hcos, int* side);
// Great-circle metres.
uint32_t spdcam_gc_distance(double lat1, double lon1, double lat2, double lon2);
// Newton integer square root.
int64_t spdcam_isqrt(int64_t v);

// Heading tests (0 match, 1 opposite, 2 not aligned): at the point of link `at` with its
// neighbours (SPDCAM_NO_LINK when none), and along the segment s->e (*chosen: s or e).
int spdcam_point_heading(const SpeedCamZone& z, uint32_t prev, uint32_t at, uint32_t next,
                         float hsin, float hcos);
int spdcam_segment_heading(const SpeedCamZone& z, uint32_t s, uint32_t e, float hsin,
                           float hcos, uint32_t* chosen);

// One event to one slot (the vehicle as in procVehicleData); `link` is the event's link.
void spdcam_slot_event(const SpeedCamZone& z, SpeedCamSlot* slot, int event, uint32_t link);

// The grid-indexed speed-camera reader: one file of camera, school-zone and parking records
// with a CRC-32 tail, indexed in a 0.1-degree grid, and its per-second lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "SpeedCam/spdcam.h"

constexpr char SFDRIV_FLASH_PATH[] = "/dev/nandf";
constexpr uint32_t SFDRIV_FLASH_MAX = 0xA00000;  // largest file the loaders take
constexpr int SFDRIV_GRID = 58;                  // rows and columns of the grid
constexpr int32_t SFDRIV_LAT0_E7 = 330000000;    // grid origin, degrees x 10^7
constexpr int32_t SFDRIV_LON0_E7 = 1252000000;
constexpr int32_t SFDRIV_STEP_E7 = 1000000;  // 0.1 degrees

// --- file records (little-endian) ------------------------------------------------------------
struct __attribute__((packed)) SfdrivHeader {
  char magic[4];         // 0: "VEXA"
  int32_t version;       // 4
  int32_t spcamDataNum;  // 8: camera records
  int32_t childDataNum;  // 12: school-zone records
  int32_t parkDataNum;   // 16: parking records
  uint8_t reserved[16];  // 20
};
static_assert(sizeof(SfdrivHeader) == 36);
static_assert(offsetof(SfdrivHeader, version) == 4 && offsetof(SfdrivHeader, spcamDataNum) == 8);
static_assert(offsetof(SfdrivHeader, childDataNum) == 12 &&
              offsetof(SfdrivHeader, parkDataNum) == 16);

struct __attribute__((packed)) SfdrivPointRaw {
  int32_t lat;  // degrees x 10^7
  int32_t lon;
  uint16_t heading;  // degrees
};
static_assert(sizeof(SfdrivPointRaw) == 10 && offsetof(SfdrivPointRaw, heading) == 8);

struct __attribute__((packed)) SfdrivCameraRaw {
  uint8_t type;  // 'A', 'B', 'S' or 'T'
  uint8_t limit;
  SfdrivPointRaw cam;        // 2: the camera point
  SfdrivPointRaw approach2;  // 12: the second approach point
  SfdrivPointRaw approach1;  // 22: the first approach point
};
static_assert(sizeof(SfdrivCameraRaw) == 32);
static_assert(offsetof(SfdrivCameraRaw, cam) == 2 && offsetof(SfdrivCameraRaw, approach2) == 12 &&
              offsetof(SfdrivCameraRaw, approach1) == 22);

struct __attribute__((packed)) SfdrivTail {
  uint32_t crc;       // CRC-32 of every byte before the tail
  uint32_t totalLen;  // bytes of the whole file
  uint8_t reserved[16];
  char magic[4];  // "VEXA"
};
static_assert(sizeof(SfdrivTail) == 28);
static_assert(offsetof(SfdrivTail, totalLen) == 4 && offsetof(SfdrivTail, magic) == 24);

// --- in memory ---------------------------------------------------------------------------------
struct SfdrivPoint {
  double lat, lon;   // degrees
  uint16_t heading;  // degrees, 0..359
};

struct SfdrivCamera {
  uint8_t type;
  uint8_t limit;
  SfdrivPoint pt[3];  // [0] first approach, [1] second approach, [2] camera point
};

struct SfdrivDb {
  int loaded;
  int32_t version;
  int32_t camCount, schoolCount, parkCount;
  std::vector<SfdrivCamera> cams;    // sorted by grid row, then longitude
  std::vector<SfdrivPoint> schools;  // the same order
  std::vector<SfdrivPoint> parks;    // file order
  // Per row, the index one past the last record of each longitude column.
  uint16_t camGrid[SFDRIV_GRID][SFDRIV_GRID];
  uint16_t schoolGrid[SFDRIV_GRID][SFDRIV_GRID];
};
extern SfdrivDb sfdriv_db;

// Lookup result, 7 bytes.
struct __attribute__((packed)) SfdrivResult {
  int32_t phase;     // 0 none; 1 'T', 2 'S', 3 'A', 4 'B', 5 school zone, 6 parking,
                     // 7 passed, 8 left the approach
  uint8_t limit;     // the camera's limit in phases 1 to 4, else 0
  int16_t distance;  // metres
};
static_assert(sizeof(SfdrivResult) == 7 && offsetof(SfdrivResult, distance) == 5);

constexpr int32_t SFDRIV_PHASE_SCHOOL = 5;
constexpr int32_t SFDRIV_PHASE_PARKING = 6;
constexpr int32_t SFDRIV_PHASE_PASSED = 7;
constexpr int32_t SFDRIV_PHASE_LEFT = 8;

// Loads file `path` into sfdriv_db. 0; -4 already loaded (*version still set); -1 stat, open,
// memory or read failure; -2 magic, length or CRC wrong (the size must be exactly header,
// records and tail, and the grid's 16-bit indexes must reach every record); -3 no memory for
// the arrays. A version other than the working settings' database version is stored there and
// committed.
int sfdriv_load(const char* path, int32_t* version);
// Frees the arrays: 0, or 255 when nothing is loaded.
int sfdriv_unload();

// Checks and decodes a whole file held in memory into *db (not marked loaded): 0, -2 or -3.
int sfdriv_parse(std::span<const uint8_t> file, SfdrivDb* db);

// Camera lookup once a second: 0 with *r, or -1 when nothing is loaded or a valid position
// lies outside latitude 33 to 38.7 and longitude 125.2 to 130.9 degrees.
int sfdriv_cam_lookup(const SpeedCamQuery* q, SfdrivResult* r);
// Forgets the current warning (the lookup starts afresh).
void sfdriv_cam_lookup_reset();
// Parking lookup: 0 with *r (phase 6 for the first parking record within 50 m whose heading
// is within 30 degrees of the course, else zero), -1 when nothing is loaded.
int sfdriv_park_lookup(const SpeedCamQuery* q, SfdrivResult* r);

// IEEE CRC-32 (reflected, initial 0xFFFFFFFF, complemented); prints "CRC 0x%x\n".
uint32_t sfdriv_crc32(uint32_t len, const uint8_t* data);

// Reads the file stored on "/dev/nandf" behind its u32 size and checks it. The size with
// *version, -2 when the stored file is wrong (magic, size, CRC), -1 for read problems.
int sfdriv_flash_read(int32_t* version);

// Great-circle distance in metres and initial bearing in whole degrees 0..359.
uint32_t sfdriv_distance(double lat1, double lon1, double lat2, double lon2);
int sfdriv_bearing(double lat1, double lon1, double lat2, double lon2);

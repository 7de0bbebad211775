// Speed-camera databases: staging of the installed databases into "/tmp", the zones (one
// open road-geometry database each), the walks over their node lists and cell chains, and the
// query record of the lookups. Everything runs in the speed-camera thread; nothing is locked.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "SpeedCam/spdcam_raw.h"

constexpr int SPDCAM_ZONE_MAX = 5;
constexpr int SPDCAM_KEY_SIZE = 10;  // PC1 zone key, 80 bits

constexpr char SPDCAM_SAFETY_DIR[] = "/mnt/exUDISK/safety";
constexpr char SPDCAM_INSTALLED_BIN[] = "/mnt/exUDISK/safety/speedcam.bin";
constexpr char SPDCAM_INSTALLED_ARCHIVE[] = "/mnt/exUDISK/safety/speedcam.tar.gz";
constexpr char SPDCAM_TMP_BIN[] = "/tmp/speedcam.bin";
constexpr char SPDCAM_STAGE_DIR[] = "/tmp/speedcam/";
constexpr char SPDCAM_ZONE_FOLDER[] = "/tmp";

// Query of the lookups, built once a second from the GPS state.
struct SpeedCamQuery {
  uint8_t valid;     // 1 with a valid fix
  double longitude;  // degrees
  double latitude;
  uint16_t course;  // degrees
  uint8_t speed;    // whole units of the database's speed unit
};

// The database header as decoded (host integers).
struct SpeedCamDbInfo {
  uint32_t totalLen;
  int32_t version;
  uint16_t cellA, cellB;  // coordinate units
  int32_t minA, minB, maxA, maxB;
  uint32_t gridRows, gridCols;
  uint16_t scale;  // units per minute of arc
  uint16_t nodeCount;
  uint32_t linkCount;
};

// One zone: an open database with its tables in memory.
struct SpeedCamZone {
  uint8_t key[SPDCAM_KEY_SIZE] = {};  // all zero (no system supplies a key): read as stored
  SpeedCamDbInfo hdr = {};
  int fd = -1;                // the database file, open while the zone is
  std::string path;           // removed when the zone closes
  std::vector<uint8_t> data;  // the database up to its link table's end, as read
  size_t linksAt = 0;         // link table offset in data; the node table is at 56
  int32_t version = 0;
};

// Filled by SPDCAM_OpenZone from the container header.
struct SpeedCamZoneInfo {
  char country[5];    // ASCII, terminated
  int32_t speedUnit;  // 1 miles per hour, 0 km/h
  int32_t version;
};

// The unpacked databases: the folder and the sorted names matching "<folder>/*".
struct SpeedCamFileList {
  std::string folder;
  std::vector<std::string> files;
};

extern SpeedCamZone g_spdcamZones[SPDCAM_ZONE_MAX];
extern int g_openZones[SPDCAM_ZONE_MAX];  // 1 while the zone is open
extern int32_t dbVersion[SPDCAM_ZONE_MAX];
extern SpeedCamFileList stCamDBFileList;

// --- staging (spdcam_stage.cpp) ----------------------------------------------------------------

// Stages the installed database: "speedcam.bin" is copied to "/tmp/speedcam.bin"; an installed
// "speedcam.tar.gz" is unpacked in-process into "/tmp/speedcam/" (a folder only root can
// enter) and listed with getSpeedCamFileList. Only regular members named "speedcam_<id>.bin"
// are accepted; any other member (other names, folders, links, absolute or ".." paths) refuses
// the whole archive before anything is written. 0, or -1 (archive unreadable or refused, or
// the listing failed).
int CopySpdcamFilesRomToRam();

// Records folder and the sorted names matching "<folder>/*" in stCamDBFileList. 0, -1 when the
// folder cannot be scanned, -2 when a name lacks "bin" (each is printed).
int getSpeedCamFileList(const char* folder);

// 0 when the file starts with "VEXA"; -9 no path, -10 open failure, -11 short read, -12 other.
int checkSpeedCamMagic(const char* path);

// --- zones (spdcam_db.cpp) -----------------------------------------------------------------------

// Opens container `path` as zone `zone` (0..4): checks the container, writes its payload to
// "<folder>//spdcamDB_<zone>.dat" and opens that as the zone's database. 0, or:
// -8 already open (the open zone is kept), -9 missing argument or zone out of range,
// -10 container cannot be opened, -11 short header, -12 wrong magic, -13 payload larger
// than any database, -14 payload shorter than its length, -15 database file not created,
// -16 write failed, or a result of spdcam_db_open (-2 to -6). On failure the zone stays closed
// and the database file is removed.
int SPDCAM_OpenZone(const char* path, const char* folder, SpeedCamZoneInfo* info, int zone);

// Closes zones 0..count-1 in order, removing each one's database file; stops with -1 at the
// first zone that is not open. Returns the last removal's result (0 or -1), -1 for count < 1.
int SPDCAM_CloseZones(int count);
// Closes one open zone and removes its database file: 0, or -1 (not open, or not removed).
int spdcam_zone_close(int zone);

// The version of an open zone's database, 0 for a closed or unknown zone.
int32_t spdcam_version_get(int zone);

// Opens database file `path` into *z (zone key z->key). 0, or -6 cannot be opened, -2 shorter
// than its header, -3 the tables do not fit the header (total length, a link count above
// 0x3FFFF, a grid without columns or cells, an index outside its table), -4 shorter than its
// total length, -5 checksum.
int spdcam_db_open(const char* path, SpeedCamZone* z);

// The checks and the decoding of spdcam_db_open on a database held in memory (copied), or
// taken over by the zone without a copy.
int spdcam_db_decode(std::span<const uint8_t> db, SpeedCamZone* z);
int spdcam_db_adopt(std::vector<uint8_t>&& db, SpeedCamZone* z);

// --- tables -------------------------------------------------------------------------------------

inline uint32_t spdcam_node_get(const SpeedCamZone& z, uint32_t node) {
  return spdcam_le32(&z.data[sizeof(SpeedCamDb) + size_t(node) * SPDCAM_NODE_SIZE]);
}
inline const uint8_t* spdcam_link_get(const SpeedCamZone& z, uint32_t link) {
  return &z.data[z.linksAt + size_t(link) * SPDCAM_LINK_SIZE];
}
// Point of a link in database units (64-bit: the cell field reaches 2^30).
int64_t spdcam_link_a(const SpeedCamZone& z, uint32_t link);
int64_t spdcam_link_b(const SpeedCamZone& z, uint32_t link);

// Cell of a position in database units, or -1 outside the zone's box.
int64_t spdcam_cell_of(const SpeedCamZone& z, int64_t a, int64_t b);

// The links of cell `cell`, in chain order from its home slot (cell mod link count), at most
// out.size() of them. The walk ends after link count steps, so a looping chain ends too.
size_t spdcam_cell_links(const SpeedCamZone& z, uint32_t cell, std::span<uint32_t> out);

// The links of node `node`, in list order, at most out.size(); bounded like the cell walk.
size_t spdcam_node_links(const SpeedCamZone& z, uint32_t node, std::span<uint32_t> out);

// The node whose list holds `link` (found at the end of the list), or -1.
int32_t spdcam_link_node_find(const SpeedCamZone& z, uint32_t link);

// --- PC1 (spdcam_pc1.cpp) ------------------------------------------------------------------------

// The PC1 stream cipher with an 80-bit key, over `data` in place.
void spdcam_pc1_encipher(const uint8_t key[SPDCAM_KEY_SIZE], std::span<uint8_t> data);
void spdcam_pc1_decipher(const uint8_t key[SPDCAM_KEY_SIZE], std::span<uint8_t> data);

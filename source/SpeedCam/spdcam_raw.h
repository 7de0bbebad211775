// Byte layouts of the speed-camera database files: the container that is installed from the
// card and the road-geometry database it carries. Both are little-endian and read only through
// the load helpers and field accessors below, never by casting file bytes to these structs.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint16_t spdcam_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t spdcam_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

constexpr char SPDCAM_MAGIC[4] = {'V', 'E', 'X', 'A'};

// Container ("speedcam.bin", the members of "speedcam.tar.gz", "speedcam_*.bin" on the card).
struct __attribute__((packed)) SpeedCamContainer {
  char magic[4];         // 0: "VEXA"
  char country[4];       // 4: ASCII, zero-padded ("US", "GB")
  int32_t speedUnit;     // 8: 1 miles per hour, 0 km/h
  int32_t version;       // 12
  uint32_t payloadLen;   // 16: bytes of the SpeedCamDb that follows
  uint8_t reserved[16];  // 20
};
static_assert(sizeof(SpeedCamContainer) == 36);
static_assert(offsetof(SpeedCamContainer, country) == 4);
static_assert(offsetof(SpeedCamContainer, speedUnit) == 8);
static_assert(offsetof(SpeedCamContainer, version) == 12);
static_assert(offsetof(SpeedCamContainer, payloadLen) == 16);

// Database header; the node table follows at 56, the link table after it.
struct __attribute__((packed)) SpeedCamDb {
  uint32_t totalLen;     // 0: bytes of the whole database
  int32_t version;       // 4
  uint8_t reserved[12];  // 8
  uint16_t cellA;        // 20: cell size along A (latitude), coordinate units
  uint16_t cellB;        // 22: cell size along B (longitude)
  int32_t minA;          // 24
  int32_t minB;          // 28
  uint32_t gridRows;     // 32: only the neighbour-cell filter uses it
  uint32_t gridCols;     // 36: cells along B, plus one
  int32_t maxA;          // 40
  int32_t maxB;          // 44
  uint16_t scale;        // 48: coordinate units per minute of arc
  uint16_t nodeCount;    // 50
  uint32_t linkCount;    // 52
};
static_assert(sizeof(SpeedCamDb) == 56);
static_assert(offsetof(SpeedCamDb, version) == 4 && offsetof(SpeedCamDb, cellA) == 20);
static_assert(offsetof(SpeedCamDb, cellB) == 22 && offsetof(SpeedCamDb, minA) == 24);
static_assert(offsetof(SpeedCamDb, minB) == 28 && offsetof(SpeedCamDb, gridRows) == 32);
static_assert(offsetof(SpeedCamDb, gridCols) == 36 && offsetof(SpeedCamDb, maxA) == 40);
static_assert(offsetof(SpeedCamDb, maxB) == 44 && offsetof(SpeedCamDb, scale) == 48);
static_assert(offsetof(SpeedCamDb, nodeCount) == 50 && offsetof(SpeedCamDb, linkCount) == 52);

// One camera or warning site: a little-endian u32 of bit fields.
struct SpeedCamNode {
  uint8_t raw[4];
};
static_assert(sizeof(SpeedCamNode) == 4);

// One shape point of a road approaching a node; the fields overlap byte boundaries.
struct SpeedCamLink {
  uint8_t raw[12];
};
static_assert(sizeof(SpeedCamLink) == 12);

constexpr uint32_t SPDCAM_NO_LINK = 0x3FFFF;   // "no link" in every 18-bit index
constexpr uint32_t SPDCAM_LINK_MAX = 0x3FFFF;  // most links an 18-bit index can address
constexpr size_t SPDCAM_NODE_SIZE = sizeof(SpeedCamNode);
constexpr size_t SPDCAM_LINK_SIZE = sizeof(SpeedCamLink);
// The largest database the counts allow (node count is 16-bit), plus an odd length's byte.
constexpr size_t SPDCAM_DB_MAX_SIZE =
    sizeof(SpeedCamDb) + 0xFFFF * SPDCAM_NODE_SIZE + SPDCAM_LINK_MAX * SPDCAM_LINK_SIZE + 1;

// --- node fields -----------------------------------------------------------------------------
inline uint32_t spdcam_node_first_link(uint32_t n) { return n & 0x3FFFF; }
inline uint32_t spdcam_node_limit_tens(uint32_t n) { return (n >> 18) & 0xF; }
inline bool spdcam_node_flag_a(uint32_t n) { return (n >> 22) & 1; }
inline bool spdcam_node_flag_b(uint32_t n) { return (n >> 23) & 1; }
inline uint32_t spdcam_node_cam_type(uint32_t n) { return (n >> 24) & 0x7F; }
inline bool spdcam_node_plus5(uint32_t n) { return (n >> 31) & 1; }

// --- link fields (p points at the link's 12 bytes) ----------------------------------------------
// Next link of the same node; only meaningful unless spdcam_link_last().
inline uint32_t spdcam_link_next(const uint8_t* p) {
  return (p[0] | p[1] << 8 | p[2] << 16) & 0x3FFFF;
}
// In a node's last link bytes 0-1 hold the node index instead.
inline uint32_t spdcam_link_node(const uint8_t* p) { return spdcam_le16(p); }
inline uint32_t spdcam_link_class(const uint8_t* p) { return p[2] & 0x1C; }  // 0, 4 ... 28
inline uint32_t spdcam_link_dir(const uint8_t* p) { return p[2] & 0x60; }    // 0x00 ... 0x60
inline bool spdcam_link_poly_end(const uint8_t* p) { return p[2] & 0x80; }
// Next link of the same cell chain (SPDCAM_NO_LINK ends it).
inline uint32_t spdcam_link_chain(const uint8_t* p) {
  return (p[3] | p[4] << 8 | p[5] << 16) & 0x3FFFF;
}
inline uint32_t spdcam_link_radius(const uint8_t* p) { return (p[5] >> 2) & 0xF; }  // x 5 m
inline bool spdcam_link_last(const uint8_t* p) { return p[5] & 0x40; }
inline uint32_t spdcam_link_cell(const uint8_t* p) {
  return uint32_t(p[6]) | uint32_t(p[7]) << 8 | uint32_t(p[8]) << 16 | uint32_t(p[11] & 0x3F) << 24;
}
inline uint32_t spdcam_link_off_a(const uint8_t* p) { return p[9]; }
inline uint32_t spdcam_link_off_b(const uint8_t* p) { return p[10]; }

// What the fuzz targets and the mutation test do with one input: every parser of the unit,
// and on what a parser accepts, the walks and lookups that follow its indexes.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "SpeedCam/sfdriv.h"
#include "SpeedCam/spdcam.h"
#include "SpeedCam/spdcam_lookup.h"
#include "SpeedCam/spdcam_stage.h"

inline void spdcam_put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Makes a database's 16-bit sum zero again through its first reserved word, so that a
// mutated file reaches the table checks behind the sum.
inline void spdcam_seal_db(std::vector<uint8_t>& d) {
  size_t at =
      d.size() >= 4 && std::memcmp(d.data(), "VEXA", 4) == 0 ? sizeof(SpeedCamContainer) : 0;
  if (d.size() < at + sizeof(SpeedCamDb)) return;
  uint8_t* db = &d[at];
  db[8] = db[9] = 0;
  const size_t words = std::min<size_t>(spdcam_le32(db) / 2, (d.size() - at) / 2);
  uint32_t sum = 1;
  for (size_t w = 0; w < words; ++w) sum += spdcam_le16(db + 2 * w);
  const uint16_t fix = uint16_t(-sum);
  db[8] = uint8_t(fix);
  db[9] = uint8_t(fix >> 8);
}

// Sets a grid file's tail (CRC, length, magic) to match its body, for the same reason.
inline void spdcam_seal_grid(std::vector<uint8_t>& d) {
  if (d.size() < sizeof(SfdrivHeader) + sizeof(SfdrivTail)) return;
  uint8_t* tail = &d[d.size() - sizeof(SfdrivTail)];
  spdcam_put_le32(tail + 4, uint32_t(d.size()));
  std::memcpy(tail + 24, "VEXA", 4);
  spdcam_put_le32(tail, uint32_t(crc32(0, d.data(), uInt(d.size() - sizeof(SfdrivTail)))));
}

// The lookups over an accepted database as zone 0: a drive across its box, corner to corner,
// in two headings, and one fix on every link of its first node.
inline void spdcam_exercise_lookups(SpeedCamZone& z) {
  std::swap(z, g_spdcamZones[0]);
  const int was_open = g_openZones[0];
  g_openZones[0] = 1;
  spdcam_lookup_reset();
  spdcam_memory_clear(0);
  spdcam_motion_reset();
  const SpeedCamZone& zz = g_spdcamZones[0];
  const double per = zz.hdr.scale ? zz.hdr.scale * 60.0 : 1.0;
  SpeedCamReport r;
  for (int course : {0, 225}) {
    for (int i = 0; i <= 6; ++i) {
      const double a = zz.hdr.minA + (double(zz.hdr.maxA) - zz.hdr.minA) * i / 6.0;
      const double b = zz.hdr.minB + (double(zz.hdr.maxB) - zz.hdr.minB) * i / 6.0;
      SpeedCamQuery q{1, b / per, a / per, uint16_t(course), 60};
      SPDCAM_Lookup(&q, &r, 1);
    }
  }
  std::vector<uint32_t> links(16);
  if (zz.hdr.nodeCount > 0) links.resize(spdcam_node_links(zz, 0, links));
  else links.clear();
  for (uint32_t l : links) {
    SpeedCamQuery q{1, double(spdcam_link_b(zz, l)) / per, double(spdcam_link_a(zz, l)) / per, 90,
                    40};
    SPDCAM_Lookup(&q, &r, 1);
  }
  g_openZones[0] = was_open;
  std::swap(z, g_spdcamZones[0]);
}

// A container (its payload) or a bare database; then node lists, cell chains and points.
// Each returns whether the parser accepted the input.
inline bool spdcam_exercise_db(std::span<const uint8_t> in) {
  if (in.size() >= sizeof(SpeedCamContainer) && std::memcmp(in.data(), SPDCAM_MAGIC, 4) == 0)
    in = in.subspan(sizeof(SpeedCamContainer));
  SpeedCamZone z;
  if (spdcam_db_decode(in, &z) != 0) return false;
  std::vector<uint32_t> out(64);
  const uint32_t n_links = std::min<uint32_t>(z.hdr.linkCount, 64);
  for (uint32_t n = 0; n < std::min<uint32_t>(z.hdr.nodeCount, 64); ++n)
    spdcam_node_links(z, n, out);
  for (uint32_t i = 0; i < n_links; ++i) {
    spdcam_cell_links(z, spdcam_link_cell(spdcam_link_get(z, i)), out);
    spdcam_link_node_find(z, i);
    spdcam_cell_of(z, spdcam_link_a(z, i), spdcam_link_b(z, i));
  }
  spdcam_cell_of(z, z.hdr.maxA, z.hdr.maxB);
  spdcam_exercise_lookups(z);
  return true;
}

// A gzip stream or a bare tar archive; the member list only (nothing is written). The product
// unpacks up to 32 MiB; a few bytes of deflate make that much, and unpacking it would hold each
// such input for a third of a second. The limit's own path is the same at 256 KiB, far above
// what a tar header needs.
inline bool spdcam_exercise_archive(std::span<const uint8_t> in) {
  std::vector<uint8_t> tar;
  if (in.size() >= 2 && in[0] == 0x1F && in[1] == 0x8B) {
    if (spdcam_gunzip(in, &tar, 256u << 10) != 0) return false;
    in = tar;
  }
  std::vector<SpdcamTarMember> members;
  return spdcam_tar_list(in, &members) == 0 && !members.empty();
}

// A grid-reader file; when it loads, a drive past its first camera and parking lookups.
inline bool spdcam_exercise_grid(std::span<const uint8_t> in) {
  static SfdrivDb db;
  if (sfdriv_parse(in, &db) != 0) return false;
  std::swap(db, sfdriv_db);
  sfdriv_db.loaded = 1;
  sfdriv_cam_lookup_reset();
  SfdrivResult r;
  if (!sfdriv_db.cams.empty()) {
    const SfdrivCamera& c = sfdriv_db.cams.front();
    for (int k = 0; k <= 12; ++k) {
      const double t = k / 10.0;
      SpeedCamQuery q{uint8_t(k != 6), c.pt[0].lon + (c.pt[2].lon - c.pt[0].lon) * t,
                      c.pt[0].lat + (c.pt[2].lat - c.pt[0].lat) * t, c.pt[0].heading, 50};
      sfdriv_cam_lookup(&q, &r);
      sfdriv_park_lookup(&q, &r);
    }
  }
  for (const SfdrivPoint& p : sfdriv_db.schools) {
    SpeedCamQuery q{1, p.lon, p.lat, p.heading, 40};
    sfdriv_cam_lookup(&q, &r);
    break;
  }
  sfdriv_unload();
  std::swap(db, sfdriv_db);
  return true;
}

// Test tool: prints what the reader makes of a database, for the cross-check against the
// generator's decoder (spdcam_cross_test.py).
//   spdcam_dump zone <container> <folder>   result of SPDCAM_OpenZone and every table, as JSON
//   spdcam_dump grid <file>                 the grid reader's arrays and grid, as JSON
//   spdcam_dump track <file>                camera lookups for the query lines on stdin
//                                           ("valid lat lon course speed"), one result a line
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "SpeedCam/sfdriv.h"
#include "SpeedCam/spdcam.h"

namespace {

// Prints decoded databases as text, with one mode for each of the two formats and one for lookups.
// The zone mode opens a container as zone 0 and reads it back through the same accessors and walks
// the library offers, so the output shows their results and not just the raw bytes. The grid and
// track modes both load a file into the global sfdriv_db first; one prints its arrays, the other
// runs each query from stdin against it. The load must succeed before either uses the data.
void print_zone(const SpeedCamZone& z, const SpeedCamZoneInfo& info) {
  const SpeedCamDbInfo& h = z.hdr;
  std::printf("{\"container\": {\"country\": \"%s\", \"unit\": %d, \"version\": %d},\n",
              info.country, info.speedUnit, info.version);
  std::printf(
      " \"header\": {\"total\": %u, \"version\": %d, \"cellA\": %u, \"cellB\": %u, \"minA\": %d, "
      "\"minB\": %d, \"gridRows\": %u, \"gridCols\": %u, \"maxA\": %d, \"maxB\": %d, \"scale\": "
      "%u, "
      "\"nodeCount\": %u, \"linkCount\": %u},\n",
      h.totalLen, h.version, h.cellA, h.cellB, h.minA, h.minB, h.gridRows, h.gridCols, h.maxA,
      h.maxB, h.scale, h.nodeCount, h.linkCount);
  // The walks report at most linkCount entries, so this holds the longest result; the extra one
  // keeps the buffer from being empty when there are no links.
  std::vector<uint32_t> buf(h.linkCount + 1);
  std::printf(" \"nodes\": [");
  for (uint32_t n = 0; n < h.nodeCount; ++n) {
    const uint32_t v = spdcam_node_get(z, n);
    std::printf(
        "%s\n  {\"first\": %u, \"limit\": %u, \"flag_a\": %d, \"flag_b\": %d, \"type\": %u, "
        "\"plus5\": %d, "
        "\"links\": [",
        n ? "," : "", spdcam_node_first_link(v), spdcam_node_limit_tens(v), spdcam_node_flag_a(v),
        spdcam_node_flag_b(v), spdcam_node_cam_type(v), spdcam_node_plus5(v));
    const size_t k = spdcam_node_links(z, n, buf);
    for (size_t i = 0; i < k; ++i) std::printf("%s%u", i ? ", " : "", buf[i]);
    // buf is reused for each node, so with an empty list buf[0] may still be a link of an earlier
    // node; the test on k gives -1 instead.
    std::printf("], \"owner\": %d}", k ? spdcam_link_node_find(z, buf[0]) : -1);
  }
  std::printf("],\n \"links\": [");
  std::vector<uint32_t> cells;
  for (uint32_t i = 0; i < h.linkCount; ++i) {
    const uint8_t* p = spdcam_link_get(z, i);
    const bool last = spdcam_link_last(p);
    std::printf(
        "%s\n  {\"next\": %u, \"cls\": %u, \"dir\": %u, \"end\": %d, \"chain\": %u, \"radius\": "
        "%u, "
        "\"last\": %d, \"cell\": %u, \"off_a\": %u, \"off_b\": %u, \"a\": %lld, \"b\": %lld, "
        "\"cell_of\": %lld}",
        i ? "," : "", last ? spdcam_link_node(p) : spdcam_link_next(p), spdcam_link_class(p),
        spdcam_link_dir(p), spdcam_link_poly_end(p), spdcam_link_chain(p), spdcam_link_radius(p),
        last, spdcam_link_cell(p), spdcam_link_off_a(p), spdcam_link_off_b(p),
        (long long)spdcam_link_a(z, i), (long long)spdcam_link_b(z, i),
        (long long)spdcam_cell_of(z, spdcam_link_a(z, i), spdcam_link_b(z, i)));
    cells.push_back(spdcam_link_cell(p));
  }
  std::printf("],\n \"cells\": {");
  // unique only removes equal neighbours, hence the sort: 7, 3, 7 becomes 3, 7, 7 and then 3, 7.
  // Each cell is thus a key of the JSON object just once.
  std::sort(cells.begin(), cells.end());
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  for (size_t c = 0; c < cells.size(); ++c) {
    const size_t k = spdcam_cell_links(z, cells[c], buf);
    std::printf("%s\"%u\": [", c ? ", " : "", cells[c]);
    for (size_t i = 0; i < k; ++i) std::printf("%s%u", i ? ", " : "", buf[i]);
    std::printf("]");
  }
  std::printf("}}\n");
}

bool read_file(const char* path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void print_point(const SfdrivPoint& p) { std::printf("[%.7f, %.7f, %u]", p.lat, p.lon, p.heading); }

int grid_load(const char* path) {
  std::vector<uint8_t> data;
  if (!read_file(path, &data)) return -1;
  const int rc = sfdriv_parse(data, &sfdriv_db);
  // Raised only after a parse that returned 0. An unreadable file gives -1, anything else the
  // parser's own code.
  if (rc == 0) sfdriv_db.loaded = 1;
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "zone") == 0) {
    SpeedCamZoneInfo info{};
    const int rc = SPDCAM_OpenZone(argv[2], argv[3], &info, 0);
    // Pushes out what is already on stdout, so that it comes before the result line when both
    // streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "result %d\n", rc);
    if (rc == 0) {
      std::printf("JSON\n");
      print_zone(g_spdcamZones[0], info);
      // Must follow the printing, since closing clears the tables; it also deletes the database
      // file from the folder.
      SPDCAM_CloseZones(1);
    }
    // Keeps the failure codes apart in the exit status: -5 becomes 15 and -14 becomes 24.
    return rc == 0 ? 0 : 10 - rc;  // 10 + |result|
  }
  if (argc == 3 && std::strcmp(argv[1], "grid") == 0) {
    const int rc = grid_load(argv[2]);
    // Printed on failure too, where the object holds nothing but the result.
    std::printf("JSON\n{\"result\": %d", rc);
    if (rc == 0) {
      std::printf(", \"version\": %d, \"cams\": [", sfdriv_db.version);
      for (size_t i = 0; i < sfdriv_db.cams.size(); ++i) {
        const SfdrivCamera& c = sfdriv_db.cams[i];
        std::printf("%s[%u, %u, ", i ? ", " : "", c.type, c.limit);
        // The comma operator prints each point and then its separator; after the third point that
        // is the bracket closing the camera's array.
        for (int k = 0; k < 3; ++k) print_point(c.pt[k]), std::printf(k < 2 ? ", " : "]");
      }
      std::printf("], \"schools\": [");
      for (size_t i = 0; i < sfdriv_db.schools.size(); ++i)
        std::printf(i ? ", " : ""), print_point(sfdriv_db.schools[i]);
      std::printf("], \"parks\": [");
      for (size_t i = 0; i < sfdriv_db.parks.size(); ++i)
        std::printf(i ? ", " : ""), print_point(sfdriv_db.parks[i]);
      std::printf("], \"cam_grid\": [");
      // The grid is flattened row by row: the entry for r, c is at r * SFDRIV_GRID + c. Only the
      // very first one has no comma before it.
      for (int r = 0; r < SFDRIV_GRID; ++r)
        for (int c = 0; c < SFDRIV_GRID; ++c)
          std::printf("%s%u", r || c ? ", " : "", sfdriv_db.camGrid[r][c]);
      std::printf("], \"school_grid\": [");
      for (int r = 0; r < SFDRIV_GRID; ++r)
        for (int c = 0; c < SFDRIV_GRID; ++c)
          std::printf("%s%u", r || c ? ", " : "", sfdriv_db.schoolGrid[r][c]);
      std::printf("]");
    }
    std::printf("}\n");
    return rc == 0 ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "track") == 0) {
    if (grid_load(argv[2]) != 0) return 1;
    int valid, course, speed;
    double lat, lon;
    // Ends at the end of input, but also at the first line that does not yield five numbers; later
    // lines are then not read.
    while (std::scanf("%d %lf %lf %d %d", &valid, &lat, &lon, &course, &speed) == 5) {
      // The input line has lat before lon, the query the other way round. The casts keep only the
      // low bits, so a speed of 300 would arrive as 44.
      SpeedCamQuery q{uint8_t(valid), lon, lat, uint16_t(course), uint8_t(speed)};
      SfdrivResult r{};
      const int rc = sfdriv_cam_lookup(&q, &r);
      // A second result, so that the park lookup does not overwrite the camera's phase and
      // distance before they are printed.
      SfdrivResult pr{};
      sfdriv_park_lookup(&q, &pr);
      std::printf("RESULT %d %d %u %d %d %d\n", rc, r.phase, r.limit, r.distance, pr.phase,
                  pr.distance);
    }
    return 0;
  }
  std::fprintf(stderr,
               "usage: spdcam_dump zone <container> <folder> | grid <file> | track <file>\n");
  return 2;
}

// The grid-indexed speed-camera reader: loading and checking the file, the grid, the CRC-32
// and the reader of the copy on "/dev/nandf".
//
// The file is outside input. Its size must be exactly what its counts say before any record
// is read, and the counts of the two gridded tables must fit the grid's 16-bit indexes.
#include "SpeedCam/sfdriv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>

#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "SpeedCam/spdcam_io.h"
#include "dashcam/log.h"

// Loads a speed-camera file into one shared in-memory database and validates the copy kept on
// flash. sfdriv_load reads the file and passes it to sfdriv_parse, which runs sfdriv_check before
// decoding cameras and school points in grid order and parks in file order. The loaded flag guards
// the shared database: it is set only after a complete parse, and a second load is refused until
// sfdriv_unload clears it. sfdriv_flash_read applies the same check but leaves the database alone.
SfdrivDb sfdriv_db;

namespace {

constexpr uint32_t SFDRIV_INDEX_MAX = 0xFFFF;  // what a u16 grid index can end at

int32_t le_i32(const uint8_t* p) { return int32_t(spdcam_le32(p)); }

// Coordinates are stored as integers in degrees x 10^7, so 375000000 becomes 37.5. The heading is
// reduced to 0..359: 360 becomes 0 and 725 becomes 5.
SfdrivPoint point_decode(const uint8_t* p) {
  return {le_i32(p + offsetof(SfdrivPointRaw, lat)) / 1e7,
          le_i32(p + offsetof(SfdrivPointRaw, lon)) / 1e7,
          uint16_t(spdcam_le16(p + offsetof(SfdrivPointRaw, heading)) % 360)};
}

// Grid cell (row * 58 + column) of a position in degrees x 10^7, or 58 * 58 outside.
int cell_of_e7(int64_t lat, int64_t lon) {
  // Tested before dividing, because integer division truncates toward zero and a position just
  // below the origin would otherwise fall into row or column 0.
  if (lat < SFDRIV_LAT0_E7 || lon < SFDRIV_LON0_E7) return SFDRIV_GRID * SFDRIV_GRID;
  const int64_t row = (lat - SFDRIV_LAT0_E7) / SFDRIV_STEP_E7;
  const int64_t col = (lon - SFDRIV_LON0_E7) / SFDRIV_STEP_E7;
  if (row >= SFDRIV_GRID || col >= SFDRIV_GRID) return SFDRIV_GRID * SFDRIV_GRID;
  return int(row * SFDRIV_GRID + col);
}

// Sort key of a record: its grid cell (58 * 58 outside the grid: after every cell, never
// indexed), then its longitude, then its place in the file (so equal keys keep file order).
struct GridKey {
  // The defaulted comparison goes member by member in declaration order, so reordering these
  // fields changes the sort.
  int cell;
  int32_t lon;
  uint32_t index;
  auto operator<=>(const GridKey&) const = default;
};

// The records' keys in grid order, and each cell's end index in `grid`.
std::vector<GridKey> grid_order(const uint8_t* first, size_t stride, size_t count,
                                uint16_t grid[SFDRIV_GRID][SFDRIV_GRID]) {
  // Each record must have latitude and longitude as its first two 32-bit values at `first`, which
  // is why cameras are passed in from their cam point. Sorting keys rather than records lets the
  // caller decode each record once, directly into its final place.
  std::vector<GridKey> keys(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = first + i * stride;
    keys[i] = {cell_of_e7(le_i32(p), le_i32(p + 4)), le_i32(p + 4), uint32_t(i)};
  }
  std::sort(keys.begin(), keys.end());
  // r only moves forward, so each cell's end is also the next cell's start. Records in cells 0, 0
  // and 2 give ends 2, 2, 3: cell 1 is empty because its end equals that of cell 0. Records
  // outside the grid sort last and lie beyond the final end.
  size_t r = 0;
  for (int cell = 0; cell < SFDRIV_GRID * SFDRIV_GRID; ++cell) {
    while (r < keys.size() && keys[r].cell <= cell) ++r;
    grid[cell / SFDRIV_GRID][cell % SFDRIV_GRID] = uint16_t(r);  // r <= SFDRIV_INDEX_MAX
  }
  return keys;
}

bool magic_ok(const uint8_t* p) { return std::memcmp(p, SPDCAM_MAGIC, sizeof SPDCAM_MAGIC) == 0; }

// The header, the size equation and the tail of a whole file: 0 or -2 with its message.
int sfdriv_check(std::span<const uint8_t> f) {
  // This minimum keeps the header and tail reads below inside the buffer.
  if (f.size() < sizeof(SfdrivHeader) + sizeof(SfdrivTail)) {
    BBX_PRINTF("file size error\n");
    return -2;
  }
  if (!magic_ok(f.data())) {
    std::printf("header magic code error\n");
    return -2;
  }
  const int32_t cams = le_i32(&f[offsetof(SfdrivHeader, spcamDataNum)]);
  const int32_t schools = le_i32(&f[offsetof(SfdrivHeader, childDataNum)]);
  const int32_t parks = le_i32(&f[offsetof(SfdrivHeader, parkDataNum)]);
  // Summed in 64 bits so that large counts cannot wrap around to a plausible size. Negative counts
  // are refused separately, since a negative one could cancel out a positive one and still match
  // the file size.
  const int64_t want = int64_t(sizeof(SfdrivHeader)) + int64_t(sizeof(SfdrivCameraRaw)) * cams +
                       int64_t(sizeof(SfdrivPointRaw)) * (int64_t(schools) + parks) +
                       int64_t(sizeof(SfdrivTail));
  if (cams < 0 || schools < 0 || parks < 0 || want != int64_t(f.size())) {
    BBX_PRINTF("file size error\n");
    std::printf("counts %d %d %d need %lld bytes, file has %zu\n", cams, schools, parks,
                (long long)want, f.size());
    return -2;
  }
  // Parks are not limited here because they have no grid.
  if (uint32_t(cams) > SFDRIV_INDEX_MAX || uint32_t(schools) > SFDRIV_INDEX_MAX) {
    std::printf("counts %d %d above the grid's %u\n", cams, schools, SFDRIV_INDEX_MAX);
    return -2;
  }
  const uint8_t* tail = &f[f.size() - sizeof(SfdrivTail)];
  if (spdcam_le32(tail + offsetof(SfdrivTail, totalLen)) != f.size()) {
    BBX_PRINTF("file size error\n");
    return -2;
  }
  // The CRC covers everything ahead of the tail, while totalLen above counts the tail as well.
  const uint32_t crc = sfdriv_crc32(uint32_t(f.size() - sizeof(SfdrivTail)), f.data());
  if (crc != spdcam_le32(tail + offsetof(SfdrivTail, crc))) {
    BBX_PRINTF("CRC error\n");
    return -2;
  }
  if (!magic_ok(tail + offsetof(SfdrivTail, magic))) {
    BBX_PRINTF("tail magic code error\n");
    return -2;
  }
  return 0;
}

}  // namespace

// Standard reflected CRC-32, one table lookup per byte. The table is built on the first call and
// reused afterwards; zero length yields 0. Every call also prints the result.
uint32_t sfdriv_crc32(uint32_t len, const uint8_t* data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < len; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  crc = ~crc;
  std::printf("CRC 0x%x\n", crc);
  return crc;
}

// Returns 0, the -2 of sfdriv_check, or -3 when memory runs out. A failed check leaves db
// untouched, but -3 can leave it partly filled, so the caller has to empty it. The loaded flag is
// left to the caller too.
int sfdriv_parse(std::span<const uint8_t> f, SfdrivDb* db) {
  if (int rc = sfdriv_check(f); rc != 0) return rc;
  db->version = le_i32(&f[offsetof(SfdrivHeader, version)]);
  db->camCount = le_i32(&f[offsetof(SfdrivHeader, spcamDataNum)]);
  db->schoolCount = le_i32(&f[offsetof(SfdrivHeader, childDataNum)]);
  db->parkCount = le_i32(&f[offsetof(SfdrivHeader, parkDataNum)]);
  // The three tables follow the header back to back. The size equation has already been verified,
  // so these offsets stay within f.
  const uint8_t* cams = &f[sizeof(SfdrivHeader)];
  const uint8_t* schools = cams + sizeof(SfdrivCameraRaw) * size_t(db->camCount);
  const uint8_t* parks = schools + sizeof(SfdrivPointRaw) * size_t(db->schoolCount);
  try {
    // Decoded straight into grid order: one pass, no second copy of the arrays.
    const auto cam_keys = grid_order(cams + offsetof(SfdrivCameraRaw, cam), sizeof(SfdrivCameraRaw),
                                     size_t(db->camCount), db->camGrid);
    db->cams.clear();
    db->cams.reserve(cam_keys.size());
    for (const GridKey& k : cam_keys) {
      const uint8_t* p = cams + sizeof(SfdrivCameraRaw) * k.index;
      db->cams.push_back({p[offsetof(SfdrivCameraRaw, type)],
                          p[offsetof(SfdrivCameraRaw, limit)],
                          {point_decode(p + offsetof(SfdrivCameraRaw, approach1)),
                           point_decode(p + offsetof(SfdrivCameraRaw, approach2)),
                           point_decode(p + offsetof(SfdrivCameraRaw, cam))}});
    }
    const auto school_keys =
        grid_order(schools, sizeof(SfdrivPointRaw), size_t(db->schoolCount), db->schoolGrid);
    db->schools.clear();
    db->schools.reserve(school_keys.size());
    for (const GridKey& k : school_keys)
      db->schools.push_back(point_decode(schools + sizeof(SfdrivPointRaw) * k.index));
    db->parks.clear();
    db->parks.reserve(size_t(db->parkCount));
    for (int32_t i = 0; i < db->parkCount; ++i)
      db->parks.push_back(point_decode(parks + sizeof(SfdrivPointRaw) * size_t(i)));
  } catch (const std::bad_alloc&) {
    return -3;
  }
  return 0;
}

int sfdriv_load(const char* path, int32_t* version) {
  // The version is still reported here, so a caller receiving -4 learns which database is in use.
  if (sfdriv_db.loaded) {
    if (version != nullptr) *version = sfdriv_db.version;
    return -4;
  }
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0) {
    std::printf("stat error\n");
    return -1;
  }
  // Bounds the allocation below before any content is read.
  if (uint64_t(st.st_size) > SFDRIV_FLASH_MAX) {
    BBX_PRINTF("file size error\n");
    return -2;
  }
  SpdcamFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    std::printf("file open error\n");
    return -1;
  }
  std::vector<uint8_t> data;
  try {
    data.resize(size_t(st.st_size));
  } catch (const std::bad_alloc&) {
    std::printf("data alloc fail\n");
    return -1;
  }
  // A short read counts as a failure, for example when the file shrinks after the stat.
  if (spdcam_read_full(fd.get(), data.data(), data.size()) != ssize_t(data.size())) {
    std::printf("fp read error\n");
    return -1;
  }
  SfdrivDb& db = sfdriv_db;
  if (int rc = sfdriv_parse(data, &db); rc != 0) {
    db.cams = {};
    db.schools = {};
    db.parks = {};
    return rc;
  }
  db.loaded = 1;
  // The lookup is reset whenever the tables are replaced or emptied, here and in sfdriv_unload.
  sfdriv_cam_lookup_reset();
  if (version != nullptr) *version = db.version;
  // Settings are committed only when the version differs, so loading the same database again does
  // not rewrite them.
  if (bbx_cfg_info_last.mSafeDriveDbVersion != db.version) {
    bbx_cfg_info_last.mSafeDriveDbVersion = db.version;
    CommitSetting();
  }
  return 0;
}

int sfdriv_unload() {
  // 255 means there was nothing to unload.
  if (!sfdriv_db.loaded) return 255;
  sfdriv_db.loaded = 0;
  sfdriv_db.cams = {};
  sfdriv_db.schools = {};
  sfdriv_db.parks = {};
  sfdriv_db.camCount = sfdriv_db.schoolCount = sfdriv_db.parkCount = 0;
  sfdriv_cam_lookup_reset();
  return 0;
}

// Returns the size of the stored file, -1 if it cannot be opened or read in full, or -2 if its
// contents are refused. The flash copy starts with a 4-byte little-endian length, followed by the
// file itself.
int sfdriv_flash_read(int32_t* version) {
  SpdcamFd fd(open(SFDRIV_FLASH_PATH, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  uint8_t size_le[4];
  if (spdcam_read_full(fd.get(), size_le, sizeof size_le) != 4) return -1;
  const uint32_t size = spdcam_le32(size_le);
  // The length comes from flash, so it is bounded before it sizes the buffer; the lower limit
  // keeps the header and tail dumps in range.
  if (size > SFDRIV_FLASH_MAX || size < sizeof(SfdrivHeader) + sizeof(SfdrivTail)) {
    BBX_PRINTF("file size error\n");
    return -2;
  }
  std::vector<uint8_t> f(size);
  if (spdcam_read_full(fd.get(), f.data(), size) != ssize_t(size)) return -1;
  if (!magic_ok(f.data())) {
    std::printf("header magic code error\n");
    return -2;
  }
  std::printf("=== Header Info ===\n");
  std::printf("magic_code : %c %c %c %c\n", f[0], f[1], f[2], f[3]);
  std::printf("version : %d\n", le_i32(&f[offsetof(SfdrivHeader, version)]));
  std::printf("spcam_data_num : %d\n", le_i32(&f[offsetof(SfdrivHeader, spcamDataNum)]));
  std::printf("child_data_num : %d\n", le_i32(&f[offsetof(SfdrivHeader, childDataNum)]));
  std::printf("park_data_num : %d\n", le_i32(&f[offsetof(SfdrivHeader, parkDataNum)]));
  const uint8_t* tail = &f[size - sizeof(SfdrivTail)];
  std::printf("=== Tail Info ===\n");
  std::printf("CRC : 0x%x\n", spdcam_le32(tail + offsetof(SfdrivTail, crc)));
  std::printf("size : %d\n", int(spdcam_le32(tail + offsetof(SfdrivTail, totalLen))));
  // The full check comes after the dump, so the header and tail are printed even for a copy with
  // bad counts or CRC. The version is handed out only once it passes.
  if (int rc = sfdriv_check(f); rc != 0) return rc;
  if (version != nullptr) *version = le_i32(&f[offsetof(SfdrivHeader, version)]);
  return int(size);
}

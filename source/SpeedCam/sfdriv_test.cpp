// The grid-indexed reader on files from tests/speedcam/sfdriv_gen.py: load and unload with the
// settings' database version, damaged files, the "/dev/nandf" reader, the CRC and the lookups.
// Runs in the device box (the commit writes "/dev/nandg", the flash reader reads "/dev/nandf").
#include "SpeedCam/sfdriv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Setting/BbxConfig.h"

namespace {

namespace fs = std::filesystem;

std::string grid(const std::string& name) { return std::string(SPDCAM_FIXTURES) + "/grid/" + name; }

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The point `m` metres from (lat, lon) along `bearing` (flat approximation, enough for tests).
SpeedCamQuery at(double lat, double lon, int bearing, double m, int speed = 60) {
  const double rad = M_PI / 180, per_deg = 6366692.0724 * rad;
  return {1, lon + m * std::sin(bearing * rad) / (per_deg * std::cos(lat * rad)),
          lat + m * std::cos(bearing * rad) / per_deg, uint16_t(bearing), uint8_t(speed)};
}

class GridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("BOX_DIR"), nullptr) << "runs inside the device box";
    sfdriv_unload();
  }
  void TearDown() override { sfdriv_unload(); }
};

TEST_F(GridTest, LoadStoresANewVersionInTheSettingsAndUnloads) {
  bbx_cfg_info_last.mSafeDriveDbVersion = 1;
  int32_t version = 0;
  ASSERT_EQ(sfdriv_load(grid("approach.bin").c_str(), &version), 0);
  EXPECT_EQ(version, 2405);
  EXPECT_EQ(sfdriv_db.loaded, 1);
  EXPECT_EQ(sfdriv_db.camCount, 4);
  EXPECT_EQ(sfdriv_db.parkCount, 2);
  EXPECT_EQ(+bbx_cfg_info_last.mSafeDriveDbVersion, 2405);
  EXPECT_EQ(+bbx_cfg_info.mSafeDriveDbVersion, 2405);  // committed

  version = 0;
  EXPECT_EQ(sfdriv_load(grid("empty.bin").c_str(), &version), -4);
  EXPECT_EQ(version, 2405);
  EXPECT_EQ(sfdriv_unload(), 0);
  EXPECT_EQ(sfdriv_unload(), 255);
  ASSERT_EQ(sfdriv_load(grid("empty.bin").c_str(), &version), 0);
  EXPECT_EQ(version, 3);
}

TEST_F(GridTest, DamagedFilesAreRefused) {
  int32_t version = 0;
  for (const char* name : {"flipped.bin", "inflated.bin", "huge_count.bin", "tail_length.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sfdriv_load(grid(name).c_str(), &version), -2);
    EXPECT_EQ(sfdriv_db.loaded, 0);
  }
  EXPECT_EQ(sfdriv_load("/tmp/none.bin", &version), -1);
  // Cut anywhere, the file no longer adds up.
  const std::vector<uint8_t> good = read_bytes(grid("approach.bin"));
  SfdrivDb db{};
  for (size_t n : {size_t(0), size_t(35), size_t(64), good.size() - 1})
    EXPECT_EQ(sfdriv_parse(std::span(good).first(n), &db), -2) << n;
}

TEST(GridCrc, StandardCheckValue) {
  const uint8_t text[] = "123456789";
  EXPECT_EQ(sfdriv_crc32(9, text), 0xCBF43926u);
  EXPECT_EQ(sfdriv_crc32(0, text), 0u);
}

TEST_F(GridTest, FlashReaderChecksTheStoredFile) {
  ASSERT_NE(std::getenv("BOX_DIR"), nullptr);
  std::vector<uint8_t> file = read_bytes(grid("approach.bin"));
  auto store = [](const std::vector<uint8_t>& f, uint32_t size) {
    std::ofstream out(SFDRIV_FLASH_PATH, std::ios::binary | std::ios::trunc);
    const uint8_t le[4] = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16),
                           uint8_t(size >> 24)};
    out.write(reinterpret_cast<const char*>(le), 4);
    out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
  };
  int32_t version = 0;
  store(file, uint32_t(file.size()));
  EXPECT_EQ(sfdriv_flash_read(&version), int(file.size()));
  EXPECT_EQ(version, 2405);
  store(file, uint32_t(file.size() + 100));
  EXPECT_EQ(sfdriv_flash_read(&version), -1);  // shorter than its size
  store(file, SFDRIV_FLASH_MAX + 1);
  EXPECT_EQ(sfdriv_flash_read(&version), -2);
  std::vector<uint8_t> bad = file;
  bad[50] ^= 0x80;
  store(bad, uint32_t(bad.size()));
  EXPECT_EQ(sfdriv_flash_read(&version), -2);
  bad = file;
  bad[0] = 'X';
  store(bad, uint32_t(bad.size()));
  EXPECT_EQ(sfdriv_flash_read(&version), -2);
}

TEST_F(GridTest, LookupsNeedALoadedFileAndAPositionInTheArea) {
  SfdrivResult r{};
  SpeedCamQuery q = at(37.5, 127.0, 0, 0);
  EXPECT_EQ(sfdriv_cam_lookup(&q, &r), -1);
  EXPECT_EQ(sfdriv_park_lookup(&q, &r), -1);
  ASSERT_EQ(sfdriv_load(grid("approach.bin").c_str(), nullptr), 0);
  EXPECT_EQ(sfdriv_cam_lookup(&q, &r), 0);
  for (auto [lat, lon] :
       {std::pair{32.99, 127.0}, {38.71, 127.0}, {37.0, 125.19}, {37.0, 130.91}}) {
    q = at(lat, lon, 0, 0);
    EXPECT_EQ(sfdriv_cam_lookup(&q, &r), -1) << lat << " " << lon;
  }
}

// The camera 'A' (limit 60) at 37.5665, 126.9780 on a road travelled north, approach points
// 300 and 150 m before it.
TEST_F(GridTest, ApproachWarnsThenPassesThenEnds) {
  ASSERT_EQ(sfdriv_load(grid("approach.bin").c_str(), nullptr), 0);
  SfdrivResult r{};
  std::vector<int32_t> phases;
  for (int m = -500; m <= 400; m += 10) {
    SpeedCamQuery q = at(37.5665, 126.9780, 0, m);
    ASSERT_EQ(sfdriv_cam_lookup(&q, &r), 0);
    if (phases.empty() || phases.back() != r.phase) phases.push_back(r.phase);
    if (r.phase == 3) {
      EXPECT_EQ(r.limit, 60);
      EXPECT_NEAR(r.distance, -m, 2);
    }
  }
  EXPECT_EQ(phases, (std::vector<int32_t>{0, 3, 7, 0}));
}

TEST_F(GridTest, WrongWayOrSlowGivesNoWarning) {
  ASSERT_EQ(sfdriv_load(grid("approach.bin").c_str(), nullptr), 0);
  SfdrivResult r{};
  for (int m = -400; m <= 0; m += 20) {
    SpeedCamQuery q = at(37.5665, 126.9780, 0, m);
    q.course = 180;  // against the road
    ASSERT_EQ(sfdriv_cam_lookup(&q, &r), 0);
    EXPECT_EQ(r.phase, 0);
    q = at(37.5665, 126.9780, 0, m, 3);  // speed 3 starts nothing
    ASSERT_EQ(sfdriv_cam_lookup(&q, &r), 0);
    EXPECT_EQ(r.phase, 0);
  }
}

TEST_F(GridTest, TurningAwayFromTheApproachGivesPhase8) {
  ASSERT_EQ(sfdriv_load(grid("approach.bin").c_str(), nullptr), 0);
  SfdrivResult r{};
  SpeedCamQuery q = at(37.5665, 126.9780, 0, -320);
  ASSERT_EQ(sfdriv_cam_lookup(&q, &r), 0);
  ASSERT_EQ(r.phase, 3);
  // Off to the east at a right angle: the first approach point falls behind.
  int32_t last = 0;
  for (int m = 10; m <= 400 && last != 8; m += 10) {
    SpeedCamQuery off = at(q.latitude, q.longitude, 90, m);
    ASSERT_EQ(sfdriv_cam_lookup(&off, &r), 0);
    last = r.phase;
  }
  EXPECT_EQ(last, 8);
  q = at(37.5665, 126.9780, 0, -600);
  ASSERT_EQ(sfdriv_cam_lookup(&q, &r), 0);
  EXPECT_EQ(r.phase, 0);
}

TEST_F(GridTest, AnInvalidFixDuringTheWarningRechecksTheCameraPoint) {
  ASSERT_EQ(sfdriv_load(grid("approach.bin").c_str(), nullptr), 0);
  SfdrivResult r{};
  SpeedCamQuery q = at(37.5665, 126.9780, 0, -290);
  ASSERT_EQ(sfdriv_cam_lookup(&q, &r), 0);
  ASSERT_EQ(r.phase, 3);
  q.valid = 0;
  ASSERT_EQ(sfdriv_cam_lookup(&q, &r), 0);
  EXPECT_EQ(r.phase, 0);
  // Back with a fix 200 m before the camera: it is taken at once as the current point.
  q = at(37.5665, 126.9780, 0, -200);
  ASSERT_EQ(sfdriv_cam_lookup(&q, &r), 0);
  EXPECT_EQ(r.phase, 3);
  EXPECT_NEAR(r.distance, 200, 2);
}

TEST_F(GridTest, ParkingRecordsWithinFiftyMetresAndThirtyDegrees) {
  ASSERT_EQ(sfdriv_load(grid("approach.bin").c_str(), nullptr), 0);
  SfdrivResult r{};
  SpeedCamQuery q = at(37.5000, 127.0000, 0, -40);
  q.course = 35;  // record heading 10: 25 degrees off
  ASSERT_EQ(sfdriv_park_lookup(&q, &r), 0);
  EXPECT_EQ(r.phase, 6);
  EXPECT_NEAR(r.distance, 40, 2);
  q.course = 45;  // 35 degrees off; the second record (heading 200) does not fit either
  ASSERT_EQ(sfdriv_park_lookup(&q, &r), 0);
  EXPECT_EQ(r.phase, 0);
  q = at(37.5000, 127.0000, 0, -60);
  ASSERT_EQ(sfdriv_park_lookup(&q, &r), 0);
  EXPECT_EQ(r.phase, 0);
  q = at(37.5001, 127.0001, 0, 0);
  q.course = 190;
  ASSERT_EQ(sfdriv_park_lookup(&q, &r), 0);
  EXPECT_EQ(r.phase, 6);
  q.latitude = NAN;  // a broken fix is far from everything
  ASSERT_EQ(sfdriv_park_lookup(&q, &r), 0);
  EXPECT_EQ(r.phase, 0);
  EXPECT_EQ(sfdriv_cam_lookup(&q, &r), -1);
}

// The heading rule on its bounds: less than 31 degrees off the course (or more than 329),
// against the record 40 m away with heading 10.
TEST_F(GridTest, ParkingRecordHeadingBounds) {
  ASSERT_EQ(sfdriv_load(grid("approach.bin").c_str(), nullptr), 0);
  const struct {
    int course, phase;
  } rows[] = {{40, 6}, {41, 0}, {340, 6}, {339, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.course);
    SfdrivResult r{};
    SpeedCamQuery q = at(37.5000, 127.0000, 0, -40);
    q.course = row.course;
    ASSERT_EQ(sfdriv_park_lookup(&q, &r), 0);
    EXPECT_EQ(r.phase, row.phase);
  }
}

TEST(GridGeometry, DistanceAndBearing) {
  EXPECT_EQ(sfdriv_distance(37.5, 127.0, 37.5, 127.0), 0u);  // no NaN from acos
  EXPECT_EQ(sfdriv_distance(NAN, 127.0, 37.5, 127.0), UINT32_MAX);
  EXPECT_EQ(sfdriv_bearing(NAN, 127.0, 37.5, 127.0), 0);
  EXPECT_NEAR(sfdriv_distance(37.0, 127.0, 38.0, 127.0), 111120, 50);
  EXPECT_EQ(sfdriv_bearing(37.0, 127.0, 38.0, 127.0), 0);
  EXPECT_EQ(sfdriv_bearing(37.0, 127.0, 37.0, 127.1), 89);
  EXPECT_EQ(sfdriv_bearing(37.0, 127.0, 36.0, 127.0), 180);
  EXPECT_EQ(sfdriv_bearing(37.0, 127.0, 37.0, 126.9), 270);
}

}  // namespace

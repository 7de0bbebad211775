// Zones of the road-geometry database, on fixtures from the independent generator
// (tests/speedcam/spdcam_gen.py): open and close, every result code, the hostile corpus
// with bounded walks, and the PC1-keyed header. Runs in the device box ("/tmp" is its own).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SpeedCam/spdcam.h"

namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) { return std::string(SPDCAM_FIXTURES) + "/" + name; }

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), data.size());
}

class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("BOX_DIR"), nullptr) << "runs inside the device box";
  }
  // Close stops at the first zone that is not open: fill the gaps, then close all.
  void TearDown() override {
    for (int i = 0; i < SPDCAM_ZONE_MAX; ++i)
      if (!g_openZones[i]) SPDCAM_OpenZone(fixture("bend_60.bin").c_str(), "/tmp", &info, i);
    EXPECT_EQ(SPDCAM_CloseZones(SPDCAM_ZONE_MAX), 0);
  }
  SpeedCamZoneInfo info{};
};

TEST_F(ZoneTest, OpensAGeneratedContainerAndRemovesItsFileAtClose) {
  ASSERT_EQ(SPDCAM_OpenZone(fixture("straight_approach.bin").c_str(), SPDCAM_ZONE_FOLDER, &info, 0),
            0);
  EXPECT_STREQ(info.country, "GB");
  EXPECT_EQ(info.speedUnit, 1);
  EXPECT_EQ(info.version, 2401);
  EXPECT_EQ(g_openZones[0], 1);
  EXPECT_EQ(spdcam_version_get(0), 7);
  EXPECT_TRUE(fs::exists("/tmp/spdcamDB_0.dat"));
  const SpeedCamZone& z = g_spdcamZones[0];
  EXPECT_EQ(z.hdr.nodeCount, 1);
  EXPECT_EQ(z.hdr.linkCount, 5u);

  ASSERT_EQ(SPDCAM_OpenZone(fixture("signal_camera.bin").c_str(), SPDCAM_ZONE_FOLDER, &info, 1), 0);
  EXPECT_STREQ(info.country, "US");
  EXPECT_EQ(SPDCAM_CloseZones(2), 0);
  EXPECT_FALSE(fs::exists("/tmp/spdcamDB_0.dat"));
  EXPECT_FALSE(fs::exists("/tmp/spdcamDB_1.dat"));
  EXPECT_EQ(g_openZones[0] + g_openZones[1], 0);
  EXPECT_EQ(spdcam_version_get(0), 0);
}

TEST_F(ZoneTest, OpeningTwiceKeepsTheFirst) {
  ASSERT_EQ(SPDCAM_OpenZone(fixture("straight_approach.bin").c_str(), "/tmp", &info, 2), 0);
  EXPECT_EQ(SPDCAM_OpenZone(fixture("dense_town.bin").c_str(), "/tmp", &info, 2), -8);
  EXPECT_STREQ(info.country, "GB");
  EXPECT_EQ(g_spdcamZones[2].hdr.linkCount, 5u);
}

TEST_F(ZoneTest, CloseStopsAtTheFirstZoneThatIsNotOpen) {
  ASSERT_EQ(SPDCAM_OpenZone(fixture("bend_60.bin").c_str(), "/tmp", &info, 0), 0);
  ASSERT_EQ(SPDCAM_OpenZone(fixture("bend_60.bin").c_str(), "/tmp", &info, 2), 0);
  EXPECT_EQ(SPDCAM_CloseZones(3), -1);  // zone 1 was never opened
  EXPECT_EQ(g_openZones[0], 0);
  EXPECT_EQ(g_openZones[2], 1);
  EXPECT_EQ(SPDCAM_CloseZones(0), -1);
}

TEST_F(ZoneTest, ArgumentAndFileErrors) {
  const std::string good = fixture("straight_approach.bin");
  EXPECT_EQ(SPDCAM_OpenZone(nullptr, "/tmp", &info, 0), -9);
  EXPECT_EQ(SPDCAM_OpenZone(good.c_str(), nullptr, &info, 0), -9);
  EXPECT_EQ(SPDCAM_OpenZone(good.c_str(), "/tmp", nullptr, 0), -9);
  EXPECT_EQ(SPDCAM_OpenZone(good.c_str(), "/tmp", &info, SPDCAM_ZONE_MAX), -9);
  EXPECT_EQ(SPDCAM_OpenZone(good.c_str(), "/tmp", &info, -1), -9);
  EXPECT_EQ(SPDCAM_OpenZone("/tmp/no-such.bin", "/tmp", &info, 0), -10);
  EXPECT_EQ(SPDCAM_OpenZone(good.c_str(), "/tmp/no-such-folder", &info, 0), -15);
  for (int i = 0; i < SPDCAM_ZONE_MAX; ++i) EXPECT_EQ(g_openZones[i], 0);
}

TEST_F(ZoneTest, AFailedWriteGivesMinus16AndLeavesNoFile) {
  // A file-size limit below the payload makes the write fail as a full flash would.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int rc = SPDCAM_OpenZone(fixture("dense_town.bin").c_str(), "/tmp", &info, 0);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(rc, -16);
  EXPECT_FALSE(fs::exists("/tmp/spdcamDB_0.dat"));
  EXPECT_EQ(g_openZones[0], 0);
}

// Every file of the hostile corpus carries its expected result in its name
// ("flipped_payload_byte_-5.bin"); open and a full walk of every chain stay well below 1 s.
// Walks over hostile tables are bounded by their counts (ALoopingChainEndsAfterLinkCountSteps shows
// the bound); here every walk must end and give the file's expected result.
TEST_F(ZoneTest, HostileCorpusGivesItsResults) {
  int files = 0;
  for (const auto& e : fs::directory_iterator(fixture("hostile"))) {
    const std::string name = e.path().stem();
    const int want = std::stoi(name.substr(name.rfind('_') + 1));
    SCOPED_TRACE(name);
    EXPECT_EQ(SPDCAM_OpenZone(e.path().c_str(), "/tmp", &info, 0), want);
    if (g_openZones[0]) {
      const SpeedCamZone& z = g_spdcamZones[0];
      std::vector<uint32_t> out(z.hdr.linkCount + 1);
      size_t seen = 0;
      for (uint32_t cell = 0; cell < 4096; ++cell) seen += spdcam_cell_links(z, cell, out);
      for (uint32_t n = 0; n < z.hdr.nodeCount; ++n) seen += spdcam_node_links(z, n, out);
      for (uint32_t i = 0; i < z.hdr.linkCount; ++i) EXPECT_GE(spdcam_link_node_find(z, i), 0);
      EXPECT_GT(seen, 0u);
      EXPECT_EQ(SPDCAM_CloseZones(1), 0);
    }
    EXPECT_FALSE(fs::exists("/tmp/spdcamDB_0.dat"));
    ++files;
  }
  EXPECT_GE(files, 15);
}

TEST_F(ZoneTest, ALoopingChainEndsAfterLinkCountSteps) {
  ASSERT_EQ(SPDCAM_OpenZone(fixture("hostile/looping_chain_0.bin").c_str(), "/tmp", &info, 0), 0);
  const SpeedCamZone& z = g_spdcamZones[0];
  std::vector<uint32_t> out(1000);
  // The chain from slot 0 loops back to 0: the walk still visits each slot once at most.
  const size_t n = spdcam_cell_links(z, spdcam_link_cell(spdcam_link_get(z, 0)), out);
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, size_t(z.hdr.linkCount));
}

TEST_F(ZoneTest, CellsOfPositionsFollowTheBox) {
  ASSERT_EQ(SPDCAM_OpenZone(fixture("grid_border.bin").c_str(), "/tmp", &info, 0), 0);
  const SpeedCamZone& z = g_spdcamZones[0];
  const int64_t cols = z.hdr.gridCols - 1;
  EXPECT_EQ(spdcam_cell_of(z, z.hdr.minA, z.hdr.minB), 0);
  EXPECT_EQ(spdcam_cell_of(z, z.hdr.minA + z.hdr.cellA, z.hdr.minB + z.hdr.cellB - 1), cols);
  EXPECT_EQ(spdcam_cell_of(z, z.hdr.maxA + 1, z.hdr.minB), -1);  // just outside maxA
  EXPECT_EQ(spdcam_cell_of(z, z.hdr.minA, z.hdr.minB - 1), -1);
  EXPECT_GE(spdcam_cell_of(z, z.hdr.maxA, z.hdr.maxB), 0);
  // Every link's point lies in the cell it is filed under.
  for (uint32_t i = 0; i < z.hdr.linkCount; ++i)
    EXPECT_EQ(spdcam_cell_of(z, spdcam_link_a(z, i), spdcam_link_b(z, i)),
              int64_t(spdcam_link_cell(spdcam_link_get(z, i))));
}

TEST(SpeedCamMagic, ResultCodes) {
  ASSERT_NE(std::getenv("BOX_DIR"), nullptr);
  write_bytes("/tmp/short.bin", {'V', 'E'});
  write_bytes("/tmp/other.bin", {'V', 'E', 'X', 'B', 0});
  EXPECT_EQ(checkSpeedCamMagic(fixture("straight_approach.bin").c_str()), 0);
  EXPECT_EQ(checkSpeedCamMagic(nullptr), -9);
  EXPECT_EQ(checkSpeedCamMagic("/tmp/none.bin"), -10);
  EXPECT_EQ(checkSpeedCamMagic("/tmp/short.bin"), -11);
  EXPECT_EQ(checkSpeedCamMagic("/tmp/other.bin"), -12);
}

// The database file itself: codes of the open that the container cannot reach.
TEST(SpeedCamDbFile, OpenResults) {
  ASSERT_NE(std::getenv("BOX_DIR"), nullptr);
  SpeedCamZone z;
  EXPECT_EQ(spdcam_db_open("/tmp/none.dat", &z), -6);
  std::vector<uint8_t> c = read_bytes(fixture("dense_town.bin"));
  const std::vector<uint8_t> db(c.begin() + sizeof(SpeedCamContainer), c.end());
  write_bytes("/tmp/db.dat", db);
  ASSERT_EQ(spdcam_db_open("/tmp/db.dat", &z), 0);
  EXPECT_GE(z.fd, 0);
  EXPECT_EQ(z.hdr.nodeCount, 60);
  close(z.fd);
  // Trailing bytes beyond the total length are not the database's: ignored.
  std::vector<uint8_t> padded = db;
  padded.resize(db.size() + 100, 0xEE);
  SpeedCamZone z2;
  EXPECT_EQ(spdcam_db_decode(padded, &z2), 0);
  EXPECT_EQ(spdcam_db_decode(std::span(db).first(55), &z2), -2);
}

TEST(SpeedCamPc1, KeyedHeaderIsDecipheredBeforeItIsChecked) {
  const uint8_t key[SPDCAM_KEY_SIZE] = {'d', 'a', 's', 'h', 'c', 'a', 'm', 'k', 'e', 'y'};
  std::vector<uint8_t> c = read_bytes(fixture("straight_approach.bin"));
  std::vector<uint8_t> db(c.begin() + sizeof(SpeedCamContainer), c.end());
  std::vector<uint8_t> keyed = db;
  spdcam_pc1_encipher(key, std::span(keyed).first(sizeof(SpeedCamDb)));
  EXPECT_NE(std::memcmp(keyed.data(), db.data(), sizeof(SpeedCamDb)), 0);
  EXPECT_EQ(std::memcmp(keyed.data() + 56, db.data() + 56, db.size() - 56), 0);

  SpeedCamZone plain;
  EXPECT_NE(spdcam_db_decode(keyed, &plain), 0);  // without the key it is garbage
  SpeedCamZone z;
  std::memcpy(z.key, key, sizeof key);
  ASSERT_EQ(spdcam_db_decode(keyed, &z), 0);
  EXPECT_EQ(z.hdr.linkCount, 5u);
  EXPECT_EQ(z.version, 7);

  // The stream depends on every byte before it: a changed plain byte changes what follows.
  std::vector<uint8_t> a(32, 0), b(32, 0);
  b[3] = 1;
  spdcam_pc1_encipher(key, a);
  spdcam_pc1_encipher(key, b);
  EXPECT_NE(std::memcmp(a.data() + 4, b.data() + 4, 28), 0);
  spdcam_pc1_decipher(key, b);
  EXPECT_EQ(b[3], 1);
  EXPECT_EQ(b[4], 0);
}

}  // namespace

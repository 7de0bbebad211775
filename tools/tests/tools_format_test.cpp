// The volume format on image files, compiled for each build: the worked geometry, the
// layout of the default folder table, the refusals, and the core's user-space mount of
// the result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fmt_config.h"
#include "trfs_ucore.h"
#include "ubd.h"

namespace TRFS_NS {
namespace {

#define SUITE(name) TRFS_PICK(name##V1, name##V2)
constexpr int kPart = TRFS_PICK(0, 1);
const std::string kSizes =
    "MaxSize.N = 100\nMaxSize.E = 100\nMaxSize.P = 100\nMaxSize.M = 100\nMaxSize.C = 100\n";

struct Image {
  std::string path;
  explicit Image(u64 sectors) {
    char name[] = "/tmp/trfs_fmtXXXXXX";
    const int fd = mkstemp(name);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(sectors * 512)), 0);
    close(fd);
    path = name;
  }
  ~Image() { unlink(path.c_str()); }
  std::vector<u8> Read(u64 sector, u32 count = 1) const {
    std::vector<u8> out(size_t{count} * 512);
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, out.data(), out.size(), static_cast<off_t>(sector * 512)),
              static_cast<ssize_t>(out.size()));
    close(fd);
    return out;
  }
  void Write(u64 offset, const void *data, size_t n) const {
    const int fd = open(path.c_str(), O_WRONLY);
    EXPECT_EQ(pwrite(fd, data, n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
    close(fd);
  }
};

// Parses the configuration text and formats the image as the format program does.
int Format(const Image &img, const std::string &config, std::string *out = nullptr) {
  fmt_config_reset();
  if (parse_format_config_text(config.data(), static_cast<u32>(config.size())) != 0) return -1;
  g_dev_path = img.path.c_str();
  testing::internal::CaptureStdout();
  int rc = ::bd_init() == 0 && trfs2_init() == 0 && ::bd_open(TRFS_DRIVE) == 0 ? 0 : -1;
  if (rc == 0) rc = trfs2_format_vol(TRFS_DRIVE, kPart, fmt_cfg.cluster_size, fmt_cfg.volume_label);
  ::bd_close(TRFS_DRIVE);
  trfs2_shutdown(1);
  const std::string text = testing::internal::GetCapturedStdout();
  if (out) *out = text;
  return rc;
}

// The user-space core mounts the image (steps built so far); the volume record or null.
struct Mount {
  struct super_block *sb = nullptr;
  int rc;
  explicit Mount(const Image &img) {
    g_dev_path = img.path.c_str();
    ::bd_init();
    trfs2_init();
    testing::internal::CaptureStdout();
    rc = ucore_mount(kPart, &sb);
    log = testing::internal::GetCapturedStdout();
  }
  ~Mount() {
    if (sb != nullptr) ucore_umount(sb);
    trfs2_shutdown(1);
  }
  trfs2_volume *vol() const { return vol_of(sb); }
  std::string log;
};

TEST(SUITE(Format), WorkedGeometry) {
  // v2: a 16 GiB partition, 64 KiB clusters. v1: 31,108,096 sectors, 32 KiB clusters.
  const u64 sectors = TRFS_PICK(31108096, 31116288);
  const u32 cluster = TRFS_PICK(32768, 65536);
  Image img(sectors);
  std::string out;
  ASSERT_EQ(Format(img, kSizes + "ClusterSize = " + std::to_string(cluster) + "\n", &out), 0) << out;
  const std::vector<u8> s = img.Read(0, 7);
  const u8 *b = s.data();
  if constexpr (TRFS_VARIANT == 2) {
    EXPECT_EQ(std::memcmp(b, "TRFS2   ", 8), 0);
    const u32 want[] = {9, 16, 31116288, 243002, 0, 8192, 10240, 12288, 2048};
    for (u32 k = 0; k < 9; k++) EXPECT_EQ(le32_load(b + 8 + 4 * k), want[k]) << "field " << k;
    EXPECT_EQ(std::memcmp(b + 44, "NO NAME    ", 11), 0);
    EXPECT_EQ(le16_load(b + 510), 0x4992);
  } else {
    EXPECT_EQ(std::memcmp(b, "\xEB\x58\x90MSWIN4.1", 11), 0);
    EXPECT_EQ(b[13], 64);
    EXPECT_EQ(le16_load(b + 14), 8192);
    EXPECT_EQ(le32_load(b + 36), 4096u);
    EXPECT_EQ(le32_load(b + 32), 31108096u);
    EXPECT_EQ(std::memcmp(b + 82, "FAT32   ", 8), 0);
    EXPECT_EQ(le16_load(b + 510), 0xAA55);
  }
  EXPECT_EQ(std::memcmp(b + 512, "RRaA", 4), 0);
  EXPECT_EQ(std::memcmp(b + 512 + 484, "rrAa", 4), 0);
  EXPECT_EQ(le16_load(b + 512 + 510), TRFS_END_SIGNATURE);
  EXPECT_EQ(std::memcmp(b, b + 6 * 512, 512), 0);
  EXPECT_NE(out.find(TRFS_PICK(" ROOT=16384\r\n", " ROOT=12288\r\n")), std::string::npos) << out;
}

TEST(SUITE(Format), JumpOfTheBootSector) {
  // v1 keeps a jump that began with 0xE9; anything else becomes EB 58 90.
  for (const u8 first : {u8{0xE9}, u8{0xEB}, u8{0x00}}) {
    Image img(u64{4} << 21);
    const u8 old[3] = {first, 0x12, 0x34};
    img.Write(0, old, 3);
    ASSERT_EQ(Format(img, kSizes), 0);
    const std::vector<u8> b = img.Read(0);
    if constexpr (TRFS_VARIANT == 1) {
      const std::vector<u8> want = first == 0xE9 ? std::vector<u8>{0xE9, 0x12, 0x34}
                                                 : std::vector<u8>{0xEB, 0x58, 0x90};
      EXPECT_EQ(std::vector<u8>(b.begin(), b.begin() + 3), want);
    } else {
      EXPECT_EQ(std::memcmp(b.data(), "TRFS2   ", 8), 0);
    }
  }
}

TEST(SUITE(Format), LargeVolumeTakesTheBigReservedArea) {
  Image img(u64{40} << 21);  // 40 GiB
  ASSERT_EQ(Format(img, kSizes), 0);
  const std::vector<u8> b = img.Read(0);
  EXPECT_EQ(TRFS_PICK(le16_load(&b[14]), le32_load(&b[28])), 32768u);
}

TEST(SUITE(Format), DefaultTableOnAClassOneCardMountsWithTheWorkedLayout) {
  Image img(u64{12} << 21);  // 12 GiB: class 1, 500 files per folder
  ASSERT_EQ(Format(img, kSizes + "VolumeLabel = car\n"), 0);
  Mount m(img);
  ASSERT_EQ(m.rc, TRFS_OK) << m.log;
  const trfs2_volume *vol = m.vol();
  // e = 3, one directory cluster per recording folder: S = 5, n2 = 2, h = 10, A = 16.
  ASSERT_EQ(vol->num_seg, 8u);
  EXPECT_EQ(vol->seg[0].first_clu, 2u);
  EXPECT_EQ(vol->seg[0].last_clu, 17u);
  EXPECT_EQ(vol->seg[1].first_clu, 18u);
  ASSERT_EQ(vol->num_flds, 8u);
  EXPECT_EQ(vol->fld[0].dir_clu, 2u);
  EXPECT_EQ(vol->fld[0].num_dir_clus, 8u);
  EXPECT_EQ(vol->fld[1].dir_clu, 3u);
  EXPECT_EQ(vol->fld[2].dir_clu, 11u);
  for (u32 k = 3; k <= 7; k++) {
    EXPECT_EQ(vol->seg[k].first_ent, 2u) << k;
    EXPECT_EQ(vol->seg[k].last_ent, 1966u) << k;
    EXPECT_EQ(vol->seg[k].first_clu, vol->seg[k - 1].last_clu + 1) << k;
  }
  EXPECT_EQ(vol->seg[2].fld, &vol->fld[7]);  // "/myfolder"
  EXPECT_EQ(vol->seg[2].dir_clu, vol->fld[7].dir_clu);
  // The segments fill the volume up to the last whole alignment unit.
  EXPECT_LT(vol->num_clusters - 1 - vol->seg[7].last_clu, 8u);
  EXPECT_STREQ(trfs2_dummy_vmap, "CAR        ");
}

TEST(SUITE(Format), SharesSplitTheRestAndTheUserSegmentTakesTheSlack) {
  Image img(u64{12} << 21);
  const std::string shares = "Proportion.N = 45\nProportion.E = 20\nProportion.P = 15\nProportion.M = 20\n";
  ASSERT_EQ(Format(img, kSizes + shares), 0);
  Mount m(img);
  ASSERT_EQ(m.rc, TRFS_OK) << m.log;
  const trfs2_volume *vol = m.vol();
  const u32 g = 8;
  const u32 A = 16, U = 1024 * 16, M = 1024 * 16, C = 1024 * 16;
  const u32 W = vol->num_clusters - 2 - A - U - M - C;
  const u32 share[] = {45, 20, 15, 20};
  for (u32 k = 0; k < 4; k++) EXPECT_EQ(vol->seg[3 + k].num_clus, W * share[k] / 100 / g * g) << k;
  EXPECT_EQ(vol->seg[7].num_clus, C);
  u32 used = 0;
  for (u32 k = 3; k < 8; k++) used += vol->seg[k].num_clus;
  EXPECT_EQ(vol->seg[1].num_clus, (vol->num_clusters - 2 - A - M - used) / g * g);
}

TEST(SUITE(Format), SegmentSizesOfA256GiBCardIn64Bits) {
  // W x share passes 32 bits with the whole share on one folder (W is about 62 million).
  const struct {
    std::string config;
    u32 share[4];
  } cases[] = {
      {"", {50, 20, 20, 10}},
      {"Proportion.N = 100\nProportion.E = 0\nProportion.P = 0\nProportion.M = 0\n", {100, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    Image img(u64{256} << 21);
    ASSERT_EQ(Format(img, kSizes + "ClusterSize = 4096\n" + c.config), 0) << c.config;
    Mount m(img);
    ASSERT_EQ(m.rc, TRFS_OK) << m.log;
    const trfs2_volume *vol = m.vol();
    const u32 g = 32;
    const u64 A = vol->seg[0].num_clus;
    const u64 U = u64{16384} << 8, M = u64{1024} << 8, C = M;
    const u64 W = vol->num_clusters - 2 - A - U - M - C;
    for (u32 k = 0; k < 4; k++)
      EXPECT_EQ(vol->seg[3 + k].num_clus, W * c.share[k] / 100 / g * g) << c.config << k;
  }
}

TEST(SUITE(Format), RefusalsLeaveNoBootRecord) {
  const struct {
    std::string config;
    int rc;
  } cases[] = {
      {kSizes + "ClusterSize = 262144\n", -1},            // refused by the parser already
      {kSizes + "VolumeLabel = A*B\n", TRFS_E_NAME},
      {kSizes + "SegmentSize.Camcorder = 0\n", TRFS_E_INVAL},
      {kSizes + "SegmentSize.User = 20480\nSegmentSize.Myfolder = 20480\n", TRFS_E_INVAL},
      {kSizes + "ClusterSize = 512\nMaxFilesPerDir = 1\n", TRFS_E_INVAL},  // no room for 5 files
      {kSizes + "Add.UserDir = /normal\n", TRFS_E_EXISTS},
      {kSizes + "Add.UserDir = /no/parent\n", TRFS_E_BAD_FOLDER},
      // The same folder named twice in another spelling of its path.
      {kSizes + "Add.UserDir = //dup\nAdd.UserDir = /dup\n", TRFS_E_EXISTS},
      {kSizes + "Add.UserDir = /dup\nAdd.UserDir = /dup.\n", TRFS_E_EXISTS},
      // An error log named like a system file would have the core log into the journal.
      {kSizes + "ErrorLogFile = $vxc_log.fl$\n", TRFS_E_EXISTS},
      // "." and ".." name the folder itself and its parent, never a new entry.
      {kSizes + "Add.UserDir = /..\n", TRFS_E_NAME},
      {kSizes + "Add.UserDir = /.\n", TRFS_E_NAME},
      {kSizes + "ErrorLogFile = ..\n", TRFS_E_NAME},
  };
  for (const auto &c : cases) {
    Image img(u64{4} << 21);
    EXPECT_EQ(Format(img, c.config), c.rc) << c.config;
    const std::vector<u8> b = img.Read(0);
    EXPECT_EQ(std::vector<u8>(512), b) << c.config;
  }
  // A cluster of more than 255 sectors, given to the format directly.
  Image img(u64{4} << 21);
  g_dev_path = img.path.c_str();
  fmt_config_reset();
  ASSERT_EQ(parse_format_config_text(kSizes.data(), static_cast<u32>(kSizes.size())), 0);
  ::bd_init();
  trfs2_init();
  ASSERT_EQ(::bd_open(TRFS_DRIVE), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(trfs2_format_vol(TRFS_DRIVE, kPart, 262144, ""), TRFS_E_INVAL);
  EXPECT_EQ(trfs2_format_vol(TRFS_DRIVE, 4, 65536, ""), TRFS_E_INVAL);
  EXPECT_EQ(trfs2_format_vol(TRFS_DRIVE, kPart, 3000, ""), TRFS_E_INVAL);
  testing::internal::GetCapturedStdout();
  ::bd_close(TRFS_DRIVE);
  trfs2_shutdown(1);
}

TEST(SUITE(Format), ClusterNumbersStayBelowTheReservedFatValues) {
  // 136 GiB in 512-byte clusters: some 280 million clusters, numbers that a FAT entry
  // cannot hold apart from its bad and end marks (0x0FFFFFF7 and above).
  Image img(u64{136} << 21);
  EXPECT_EQ(Format(img, kSizes + "ClusterSize = 512\n"), TRFS_E_INVAL);
  EXPECT_EQ(std::vector<u8>(512), img.Read(0));
}

TEST(SUITE(Format), TwoMyfolderRowsAreRefused) {
  Image img(u64{4} << 21);
  fmt_config_reset();
  ASSERT_EQ(parse_format_config_text(kSizes.data(), static_cast<u32>(kSizes.size())), 0);
  std::strcpy(dir_struct[6].name, "/myfolder2");
  dir_struct[6].key = REC_TYPE_USER_FOLDER;
  g_dev_path = img.path.c_str();
  ::bd_init();
  trfs2_init();
  ASSERT_EQ(::bd_open(TRFS_DRIVE), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(trfs2_format_vol(TRFS_DRIVE, kPart, 65536, ""), TRFS_E_INVAL);
  testing::internal::GetCapturedStdout();
  ::bd_close(TRFS_DRIVE);
  trfs2_shutdown(1);
}

TEST(SUITE(Format), WithoutLabelTheRootStartsWithSystem) {
  Image img(u64{4} << 21);
  ASSERT_EQ(Format(img, kSizes + "Add.UserDir = /a long folder name\nErrorLogFile = filesystem.log\n"), 0);
  Mount m(img);
  ASSERT_EQ(m.rc, TRFS_OK) << m.log;
  const std::vector<u8> b = img.Read(0);
  const u32 data = TRFS_PICK(le16_load(&b[14]) + 2 * le32_load(&b[36]), le32_load(&b[36]));
  const std::vector<u8> first = img.Read(data);
  EXPECT_EQ(std::memcmp(first.data(), "SYSTEM     ", 11), 0);
  EXPECT_EQ(first[11], 0x12);
}

TEST(SUITE(Format), TheReaderRefusesMoreThanSixteenFolders) {
  Image img(u64{4} << 21);
  ASSERT_EQ(Format(img, kSizes), 0);
  u32 fld_sector = 0;
  // Find "$VXC_FLD.FL$" through the folder "system" and set its count to 17.
  const std::vector<u8> b = img.Read(0);
  const u32 data = TRFS_PICK(le16_load(&b[14]) + 2 * le32_load(&b[36]), le32_load(&b[36]));
  const u32 spc = 128;  // 64 KiB clusters
  const std::vector<u8> sys = img.Read(data + spc, 1);
  for (u32 off = 0; off < 512; off += 32)
    if (std::memcmp(&sys[off], "$VXC_FLDFL$", 11) == 0) {
      const u32 clu = le16_load(&sys[off + 26]) | le16_load(&sys[off + 20]) << 16;
      fld_sector = data + (clu - 2) * spc;
    }
  ASSERT_NE(fld_sector, 0u);
  const u8 count = 17;
  img.Write(u64{fld_sector} * 512, &count, 1);
  Mount m(img);
  EXPECT_EQ(m.rc, TRFS_E_CHECKSUM) << m.log;
}

}  // namespace
}  // namespace TRFS_NS

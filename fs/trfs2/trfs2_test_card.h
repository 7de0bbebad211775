// Test equipment shared by the core's tests: cards from the independent image builder
// (tests/trfs/trfs_image.py) and a card on a crash-test device under a super block, as the
// glue would set it up. Compiled into each variant's tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "crash_bd.h"
#include "trfs2_core.h"
#include "trfs2_test_tool.h"

namespace TRFS_NS {
namespace {

#define SUITE(name) TRFS_PICK(name##V1, name##V2)
// The extra level expands the variant's suite name before gtest pastes it.
#define INSTANTIATE(prefix, suite, ...) INSTANTIATE_TEST_SUITE_P(prefix, suite, __VA_ARGS__)

constexpr int kVariant = TRFS_PICK(1, 2);

// The ways power is lost in the core's power-loss sweeps: a clean cut, the last write torn
// after three sectors, and writes not yet flushed from the card's cache kept by chance
// (several draws).
inline std::vector<kstub::CrashBlockDevice::Cut> PowerLossModes(u32 draws = 3) {
  std::vector<kstub::CrashBlockDevice::Cut> modes = {{}, {.tear_sectors = 3}};
  for (u32 seed = 1; seed <= draws; seed++) modes.push_back({.subset_seed = seed});
  return modes;
}
inline std::string ModeName(const kstub::CrashBlockDevice::Cut &cut) {
  if (cut.tear_sectors) return "torn after " + std::to_string(*cut.tear_sectors) + " sectors";
  if (cut.subset_seed) return "unflushed writes kept by draw " + std::to_string(*cut.subset_seed);
  return "cut";
}

std::string Run(const std::string &cmd) {
  std::string out;
  int status = 0;
  if (trfs_test::Tools().Run(cmd, &out, &status)) {
    EXPECT_EQ(status, 0) << cmd;
    return out;
  }
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// Copies a sparse image: its data runs only, the rest left as holes.
inline bool CopySparse(const std::string &from, const std::string &to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  struct stat st;
  bool ok = out >= 0 && ::fstat(in, &st) == 0 && ::ftruncate(out, st.st_size) == 0;
  std::vector<char> buf(1 << 20);
  for (off_t at = 0; ok && at < st.st_size;) {
    const off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) break;  // holes to the end
    const off_t hole = ::lseek(in, data, SEEK_HOLE);
    ok = hole > data;
    for (at = data; ok && at < hole;) {
      const ssize_t n = ::pread(in, buf.data(), static_cast<size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buf.size()))), at);
      ok = n > 0 && ::pwrite(out, buf.data(), static_cast<size_t>(n), at) == n;
      at += n > 0 ? n : 0;
    }
  }
  ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

// The builder makes the same bytes of the same options: it runs once a test process for each
// (a run is a forked Python process, far costlier than a copy), later cards copy its image.
struct CardTemplates {
  struct Built {
    std::string path, report;
  };
  std::map<std::string, Built> built;
  const pid_t owner = getpid();
  ~CardTemplates() {
    if (getpid() != owner) return;  // a forked child of a test leaves them to the test
    for (const auto &[key, b] : built) unlink(b.path.c_str());
  }
  static CardTemplates &Get() {
    static CardTemplates templates;
    return templates;
  }
};

// A card image made by the builder, with the geometry it intended; removed at the end.
struct Card {
  std::string path;
  std::map<std::string, std::string> geo;

  explicit Card(const std::string &options, int variant = kVariant) {
    char name[] = "/tmp/trfs_cardXXXXXX";
    int fd = mkstemp(name);
    close(fd);
    path = name;
    const std::string args = " build --variant " + std::to_string(variant) + " --out ";
    CardTemplates &templates = CardTemplates::Get();
    const std::string key = std::to_string(variant) + " " + options;
    auto it = templates.built.find(key);
    if (it == templates.built.end() || !CopySparse(it->second.path, path)) {
      std::string report = Run(std::string("/usr/bin/python3 ") + TRFS_IMAGE_TOOL + args + path + " " + options);
      char kept[] = "/tmp/trfs_card_builtXXXXXX";
      fd = mkstemp(kept);
      if (fd >= 0) {
        close(fd);
        if (getpid() == templates.owner && !report.empty() && CopySparse(path, kept)) {
          templates.built[key] = {kept, report};
        } else {
          unlink(kept);
        }
      }
      Parse(report);
    } else {
      Parse(it->second.report);
    }
  }
  void Parse(const std::string &report) {
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) geo[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~Card() { unlink(path.c_str()); }
  u32 Get(const std::string &key) const { return static_cast<u32>(std::stoul(geo.at(key))); }
  void Patch(u64 offset, const void *bytes, size_t len) const {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(static_cast<const char *>(bytes), static_cast<std::streamsize>(len));
  }
  void PatchLe32(u64 offset, u32 value) const {
    u8 b[4];
    le32_store(b, value);
    Patch(offset, b, 4);
  }
  std::string Tool(const std::string &args) const {
    return Run(std::string("/usr/bin/python3 ") + TRFS_IMAGE_TOOL + " " + args);
  }
  // File of the folder "system" as the builder's reader sees it on an image.
  std::string Cat(const std::string &image, const std::string &name) const {
    return Tool("cat --image " + image + " --variant " + std::to_string(kVariant) + " " + name);
  }
};

// Volume records are large (their tables and caches inline), and the power-loss sweeps mount
// thousands of cards: under the address sanitizer each fresh allocation of that size is new
// memory to fault in. A released record is kept for the next mount, zeroed as a new one is.
inline std::vector<std::unique_ptr<trfs2_volume>> &SpareVolumes() {
  static std::vector<std::unique_ptr<trfs2_volume>> spare;
  return spare;
}
inline std::unique_ptr<trfs2_volume> TakeVolume() {
  static_assert(std::is_trivially_default_constructible_v<trfs2_volume>, "a zeroed record is a new one");
  auto &spare = SpareVolumes();
  if (spare.empty()) return std::make_unique<trfs2_volume>();
  std::unique_ptr<trfs2_volume> vol = std::move(spare.back());
  spare.pop_back();
  std::memset(static_cast<void *>(vol.get()), 0, sizeof(trfs2_volume));
  return vol;
}

// The card on a crash-test device under a super block, as the glue would set it up.
struct Mounted {
  std::unique_ptr<kstub::CrashBlockDevice> owned;
  kstub::CrashBlockDevice *dev;
  block_device *bdev;
  super_block sb;
  std::unique_ptr<trfs2_volume> vol = TakeVolume();

  explicit Mounted(const std::string &image)
      : owned(std::make_unique<kstub::CrashBlockDevice>(image)), dev(owned.get()),
        bdev(kstub_bdev_open(dev)) {
    sb.s_bdev = bdev;
    sb.s_fs_info = vol.get();
  }
  // A card on a device the caller keeps (a power-loss sweep's).
  explicit Mounted(kstub::CrashBlockDevice &device) : dev(&device), bdev(kstub_bdev_open(dev)) {
    sb.s_bdev = bdev;
    sb.s_fs_info = vol.get();
  }
  ~Mounted() {
    errlog_close();
    alloc_bitmap_free(&sb);
    EXPECT_EQ(kstub_bdev_close(bdev), 0) << "buffer references leaked";
    if (vol && SpareVolumes().size() < 2) SpareVolumes().push_back(std::move(vol));
  }
  // First mount step in 512-byte blocks, then the second in 4096 up to its caches and bitmap.
  int MountToGeometry() {
    EXPECT_EQ(sb_set_blocksize(&sb, 512), 512);
    int slot = -1;
    int rc = trfs2_mount_1_vol(&sb, &slot);
    if (rc != TRFS_OK) return rc;
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(sb_set_blocksize(&sb, 4096), 4096);
    int capa = -1;
    rc = mount_2_geometry(&sb, &capa);
    if (rc != TRFS_OK) return rc;
    return mount_2_caches(&sb);
  }
};

}  // namespace
}  // namespace TRFS_NS

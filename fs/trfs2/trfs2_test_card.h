// Test fixtures of the segment and journal tests: a card made by the independent image
// builder (tests/trfs/trfs_image.py) with its system files, and the card mounted on a
// crash-test device up to the tables and the journal.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "crash_bd.h"
#include "trfs2_core.h"

namespace TRFS_NS {
namespace test {

inline constexpr int kVariant = TRFS_PICK(1, 2);

inline std::string RunTool(const std::string &args) {
  std::string cmd = std::string("/usr/bin/python3 ") + TRFS_IMAGE_TOOL + " " + args;
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

inline std::map<std::string, std::string> ParseLines(const std::string &text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// A card with system files; removed at the end.
struct SysCard {
  std::string path;
  std::map<std::string, std::string> geo;

  explicit SysCard(const std::string &options = "") {
    char name[] = "/tmp/trfs_syscardXXXXXX";
    int fd = mkstemp(name);
    close(fd);
    path = name;
    geo = ParseLines(RunTool("build --sysfiles --variant " + std::to_string(kVariant) + " --out " +
                             path + " " + options));
  }
  ~SysCard() { unlink(path.c_str()); }
  u32 Get(const std::string &key) const { return static_cast<u32>(std::stoul(geo.at(key))); }
  // First 512-byte sector of a cluster.
  u64 ClusterSector(u32 clu) const {
    return Get("data") + u64{clu - 2} * ((1u << Get("cluster_bits")) / 512);
  }
};

// The card on a crash-test device under a super block, as the glue would set it up.
struct SysMount {
  std::unique_ptr<kstub::CrashBlockDevice> owned;
  kstub::CrashBlockDevice *dev;
  block_device *bdev;
  super_block sb{};
  std::unique_ptr<trfs2_volume> vol = std::make_unique<trfs2_volume>();

  explicit SysMount(const std::string &image)
      : owned(std::make_unique<kstub::CrashBlockDevice>(image)), dev(owned.get()),
        bdev(kstub_bdev_open(dev)) {
    sb.s_bdev = bdev;
    sb.s_fs_info = vol.get();
  }
  // Mounts an existing device (after a power cut) without owning it.
  explicit SysMount(kstub::CrashBlockDevice &d) : dev(&d), bdev(kstub_bdev_open(dev)) {
    sb.s_bdev = bdev;
    sb.s_fs_info = vol.get();
  }
  ~SysMount() {
    bd_close(&sb);
    fs_init();
    EXPECT_EQ(kstub_bdev_close(bdev), 0) << "buffer references leaked";
  }
  // Both mount steps up to the system files.
  int MountTables() {
    EXPECT_EQ(sb_set_blocksize(&sb, 512), 512);
    int slot = -1;
    int rc = trfs2_mount_1_vol(&sb, &slot);
    if (rc != TRFS_OK) return rc;
    EXPECT_EQ(sb_set_blocksize(&sb, 4096), 4096);
    int capa = -1;
    if ((rc = mount_2_geometry(&sb, &capa)) != TRFS_OK) return rc;
    return mount_2_system_files(&sb, capa);
  }
  // Tables, then the journal state: the result of log_read.
  int MountJournal(u32 *fsck_flag) {
    int rc = MountTables();
    if (rc != TRFS_OK) return rc;
    return log_read(&sb, fsck_flag);
  }
  // What the mount does with an intact journal and a clean check state: replay the record
  // (a pending check record too, as the mount's replay after its partial check does).
  int MountAndReplay() {
    u32 flag = 99;
    int rc = MountJournal(&flag);
    if (rc != TRFS_OK && rc != TRFS_E_PENDING_CHECK) return rc;
    if (flag != 0) return TRFS_E_CHECK;
    u32 out = 0;
    if ((rc = log_rewrite(&sb, LOG_FLAG_KEEP, &out)) != TRFS_OK) return rc;
    return log_replay(&sb);
  }
};

}  // namespace test
}  // namespace TRFS_NS

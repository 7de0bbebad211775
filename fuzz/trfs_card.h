// The card of the file-system fuzz targets: an image from the independent image builder
// (tests/trfs/trfs_image.py), made once per process, and per input a v2 volume on a fresh
// in-memory crash-test device over it, under a super block as the glue sets it up.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "crash_bd.h"
#include "kstub/module.h"
#include "trfs2_core.h"

namespace fuzz_trfs {

using namespace TRFS_NS;

struct BaseCard {
  std::string path;
  std::map<std::string, std::string> geo;
  u64 get(const std::string& key) const { return std::stoull(geo.at(key)); }
};

// Builds the image with the builder's options; aborts when it cannot (the target is useless
// without its card). The image is removed when the process ends.
inline const BaseCard& base_card(const char* options) {
  static const BaseCard card = [options] {
    if (kstub_module_load("trfs2_core") != 0) std::abort();
    BaseCard c;
    char name[] = "/tmp/fuzz_trfs_cardXXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    c.path = name;
    static std::string remove_at_exit = c.path;
    std::atexit([] { unlink(remove_at_exit.c_str()); });
    const std::string cmd = std::string("/usr/bin/python3 ") + TRFS_IMAGE_TOOL +
                            " build --variant 2 --out " + c.path + " " + options;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) std::abort();
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      std::string s(line);
      const auto eq = s.find('=');
      if (eq != std::string::npos) c.geo[s.substr(0, eq)] = s.substr(eq + 1, s.find('\n') - eq - 1);
    }
    if (pclose(p) != 0) std::abort();
    return c;
  }();
  return card;
}

struct Volume {
  kstub::CrashBlockDevice dev;
  block_device* bdev;
  super_block sb{};
  std::unique_ptr<trfs2_volume> vol = std::make_unique<trfs2_volume>();

  explicit Volume(const BaseCard& card) : dev(card.path), bdev(kstub_bdev_open(&dev)) {
    sb.s_bdev = bdev;
    sb.s_fs_info = vol.get();
  }
  ~Volume() {
    errlog_close();
    alloc_bitmap_free(&sb);
    if (kstub_bdev_close(bdev) != 0) std::abort();  // a leaked buffer reference is a finding
  }
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // The first mount step in 512-byte blocks, then the geometry, caches and bitmap of the
  // second in 4096-byte blocks. 0 or the step's error.
  int mount_to_geometry() {
    if (sb_set_blocksize(&sb, 512) != 512) std::abort();
    int slot = -1;
    int rc = trfs2_mount_1_vol(&sb, &slot);
    if (rc != TRFS_OK) return rc;
    if (sb_set_blocksize(&sb, 4096) != 4096) std::abort();
    int capa = -1;
    if ((rc = mount_2_geometry(&sb, &capa)) != TRFS_OK) return rc;
    return mount_2_caches(&sb);
  }
  // Up to the system files; the device stays open on success (closed by close()).
  int mount_tables() {
    int rc = mount_to_geometry();
    if (rc != TRFS_OK) return rc;
    return mount_2_system_files(&sb, 0);
  }
  void close() { bd_close(&sb); }
};

}  // namespace fuzz_trfs

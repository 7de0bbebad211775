// The card of the file-system fuzz targets: an image from the independent image builder
// (tests/trfs/trfs_image.py), made once per process at the size the target's input needs,
// held in memory and reused: each input starts from the builder's image again, and only the
// sectors the last input wrote are dropped. Per input a v2 volume over it, under a super
// block as the glue sets it up.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "kstub/blkdev.h"
#include "kstub/module.h"
#include "kstub/printk.h"
#include "trfs2_core.h"

// Freed memory waits in the sanitizer's quarantine before reuse; at its default size every
// input of these targets (a buffer per block read, a record per write) touches fresh pages,
// which cost more than the file system's own work. A smaller quarantine keeps the memory warm
// and still holds each input's frees until well after that input.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "quarantine_size_mb=16"; }

#if defined(__clang__)
#define TRFS_FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define TRFS_FUZZ_NO_COVERAGE
#endif

namespace fuzz_trfs {

using namespace TRFS_NS;

// The card in memory: the image mapped read-only, and the sectors written since the last
// reset in a pool indexed by sector (no allocation once the pool has grown to what an input
// writes).
class MemCard final : public kstub::BlockStore {
 public:
  explicit MemCard(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
    size_ = static_cast<u64>(st.st_size) & ~u64{kstub::kSectorSize - 1};
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) std::abort();
    base_ = static_cast<const u8*>(map);
    slot_.assign(size_ / kstub::kSectorSize, 0);
  }
  MemCard(const MemCard&) = delete;
  MemCard& operator=(const MemCard&) = delete;

  u64 size_bytes() const override { return size_; }
  // The card's own code is not what the targets explore: no coverage hooks in it.
  TRFS_FUZZ_NO_COVERAGE int read(u64 sector, void* buf, u32 count) override {
    if (!inside(sector, count)) return -EIO;
    auto* out = static_cast<u8*>(buf);
    // Runs of sectors no input wrote come from the image in one copy.
    for (u32 i = 0; i < count;) {
      const u32 s = slot_[sector + i];
      if (s != 0) {
        std::memcpy(out + size_t{i} * kstub::kSectorSize, pool_[s - 1].data(), kstub::kSectorSize);
        i++;
        continue;
      }
      u32 n = 1;
      while (i + n < count && slot_[sector + i + n] == 0) n++;
      std::memcpy(out + size_t{i} * kstub::kSectorSize, base_ + (sector + i) * kstub::kSectorSize,
                  size_t{n} * kstub::kSectorSize);
      i += n;
    }
    return 0;
  }
  TRFS_FUZZ_NO_COVERAGE int write(u64 sector, const void* buf, u32 count) override {
    if (!inside(sector, count)) return -EIO;
    const auto* in = static_cast<const u8*>(buf);
    for (u32 i = 0; i < count; i++, in += kstub::kSectorSize) {
      u32& s = slot_[sector + i];
      if (s == 0) {
        if (used_ == pool_.size()) pool_.emplace_back();
        s = ++used_;
        touched_.push_back(sector + i);
      }
      std::memcpy(pool_[s - 1].data(), in, kstub::kSectorSize);
    }
    writes_++;
    return 0;
  }
  int flush() override { return 0; }

  // Back to the builder's image.
  TRFS_FUZZ_NO_COVERAGE void reset() {
    for (const u64 sector : touched_) slot_[sector] = 0;
    touched_.clear();
    used_ = 0;
    writes_ = 0;
  }
  u64 writes() const { return writes_; }

 private:
  TRFS_FUZZ_NO_COVERAGE bool inside(u64 sector, u32 count) const {
    return sector <= size_ / kstub::kSectorSize && count <= size_ / kstub::kSectorSize - sector;
  }

  u64 size_ = 0;
  const u8* base_ = nullptr;
  std::vector<u32> slot_;  // per sector: 0 the image's bytes, else pool index + 1
  std::vector<std::array<u8, kstub::kSectorSize>> pool_;
  std::vector<u64> touched_;
  u32 used_ = 0;
  u64 writes_ = 0;
};

struct BaseCard {
  std::string path;
  std::map<std::string, std::string> geo;
  MemCard* store = nullptr;
  u64 get(const std::string& key) const { return std::stoull(geo.at(key)); }
};

// Builds the image with the builder's options once; aborts when it cannot (the target is
// useless without its card). The image file is removed when the process ends. The mount
// takes cards above 512 MiB only; a target whose work grows with the volume (the check walks
// the whole FAT) puts a volume of the size its input needs in a partition of the sparse card.
inline BaseCard& base_card(const char* options) {
  static BaseCard card = [options] {
    if (kstub_module_load("trfs2_core") != 0) std::abort();
    // The console's lines (some twenty an input) would cost more than the file system's
    // work, and so would an allocation for each of an input's hundred block buffers.
    kstub_printk_silence(true);
    kstub_keep_buffers(true);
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
    c.store = new MemCard(c.path);
    return c;
  }();
  return card;
}

// The volume's state, allocated once and cleared for each input: the state is megabytes of
// tables and caches, and a fresh allocation per input (page faults, the sanitizer's poisoning)
// cost more than the mount itself. The two caches' block areas (1.5 MiB) keep the last
// input's bytes: the mount's cache setup marks every block empty, and a block is read from
// the card before it is used.
inline trfs2_volume* fresh_volume_state() {
  static_assert(std::is_trivial_v<trfs2_volume> && std::is_standard_layout_v<trfs2_volume>);
  static void* storage = ::operator new(sizeof(trfs2_volume), std::align_val_t{alignof(trfs2_volume)});
  auto* bytes = static_cast<u8*>(storage);
  const size_t fat_area = offsetof(trfs2_volume, fat_cache.area), dir_area = offsetof(trfs2_volume, dir_cache.area);
  static_assert(offsetof(trfs2_volume, fat_cache.area) < offsetof(trfs2_volume, dir_cache.area));
  const size_t fat_end = fat_area + sizeof(trfs2_volume::fat_cache.area);
  const size_t dir_end = dir_area + sizeof(trfs2_volume::dir_cache.area);
  std::memset(bytes, 0, fat_area);
  std::memset(bytes + fat_end, 0, dir_area - fat_end);
  std::memset(bytes + dir_end, 0, sizeof(trfs2_volume) - dir_end);
  return static_cast<trfs2_volume*>(storage);
}

struct Volume {
  MemCard& dev;
  block_device* bdev;
  super_block sb{};
  trfs2_volume* vol = fresh_volume_state();

  explicit Volume(BaseCard& card) : dev(*card.store), bdev((dev.reset(), kstub_bdev_open(&dev))) {
    sb.s_bdev = bdev;
    sb.s_fs_info = vol;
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

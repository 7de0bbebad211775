// Mount of sparse v2 volumes of 32 and 256 GiB whose FAT is full: the time and the bytes the
// core reads to build its allocation bitmap, next to one plain sequential read of the same FAT
// region in the same run. Target: the build takes at most 1.2 x that read.
//   trfs_mount_bench [folder, default /tmp]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "trfs2_core.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace trfs_v2;

// The card image as a block device that counts what is read from it.
class CountingFile final : public kstub::BlockStore {
 public:
  explicit CountingFile(const std::string &path) : fd_(open(path.c_str(), O_RDONLY)) {
    size_ = static_cast<u64>(lseek(fd_, 0, SEEK_END));
  }
  ~CountingFile() override { close(fd_); }
  u64 size_bytes() const override { return size_; }
  int read(u64 sector, void *buf, u32 count) override {
    const ssize_t n = pread(fd_, buf, u64{count} * 512, static_cast<off_t>(sector * 512));
    bytes_read += n > 0 ? static_cast<u64>(n) : 0;
    return n == static_cast<ssize_t>(u64{count} * 512) ? 0 : -5;
  }
  int write(u64, const void *, u32) override { return -5; }
  int flush() override { return 0; }
  u64 bytes_read = 0;

 private:
  int fd_;
  u64 size_ = 0;
};

std::map<std::string, std::string> build_card(const std::string &path, u32 gib) {
  const std::string cmd = std::string("/usr/bin/python3 ") + TRFS_IMAGE_TOOL + " build --variant 2 --out " + path +
                          " --card-mib " + std::to_string(gib * 1024);
  std::map<std::string, std::string> geo;
  FILE *p = popen(cmd.c_str(), "r");
  char line[256];
  while (p && fgets(line, sizeof line, p)) {
    std::string l(line);
    const auto eq = l.find('=');
    if (eq != std::string::npos) geo[l.substr(0, eq)] = l.substr(eq + 1, l.size() - eq - 2);
  }
  if (p) pclose(p);
  return geo;
}

// Every FAT entry from cluster 2 on taken (each cluster its own one-cluster chain).
bool fill_fat(const std::string &path, u64 fat_sector, u32 num_clusters) {
  const int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  std::vector<u8> buf(1 << 20);
  for (size_t k = 0; k < buf.size(); k += 4) le32_store(&buf[k], FAT_EOC);
  const u64 start = fat_sector * 512 + 8, bytes = u64{num_clusters} * 4 - 8;
  for (u64 done = 0; done < bytes;) {
    const size_t n = static_cast<size_t>(std::min<u64>(buf.size(), bytes - done));
    if (pwrite(fd, buf.data(), n, static_cast<off_t>(start + done)) != static_cast<ssize_t>(n)) return false;
    done += n;
  }
  fsync(fd);
  return close(fd) == 0;
}

double plain_read(const std::string &path, u64 first, u64 bytes) {
  const int fd = open(path.c_str(), O_RDONLY);
  std::vector<u8> buf(TRFS_FAT_SCAN_BYTES);
  const auto t0 = Clock::now();
  for (u64 done = 0; done < bytes;) {
    const ssize_t n = pread(fd, buf.data(), std::min<u64>(buf.size(), bytes - done), static_cast<off_t>(first + done));
    if (n <= 0) break;
    done += static_cast<u64>(n);
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  if (kstub_module_load("trfs2_core") != 0) return 1;
  std::printf("%-8s %12s %12s %12s %12s %8s\n", "card", "fat MiB", "bitmap s", "read s", "bytes read", "ratio");
  for (u32 gib : {32u, 256u}) {
    const std::string path = folder + "/trfs_mount_bench_" + std::to_string(gib) + ".img";
    auto geo = build_card(path, gib);
    if (geo.empty()) return 1;
    const u32 clusters = static_cast<u32>(std::stoul(geo["num_clusters"]));
    const u64 fat1 = std::stoull(geo["fat1"]);
    if (!fill_fat(path, fat1, clusters)) return 1;
    CountingFile store(path);
    block_device *bdev = kstub_bdev_open(&store);
    super_block sb;
    sb.s_bdev = bdev;
    auto vol = std::make_unique<trfs2_volume>();
    sb.s_fs_info = vol.get();
    sb_set_blocksize(&sb, 512);
    int slot = -1, capa = 0;
    if (trfs2_mount_1_vol(&sb, &slot) != TRFS_OK) return 1;
    sb_set_blocksize(&sb, 4096);
    if (mount_2_geometry(&sb, &capa) != TRFS_OK || mount_2_caches(&sb) != TRFS_OK) return 1;
    // The bitmap is the mount's one pass over the FAT; its segments are not there to count.
    const u64 before = store.bytes_read;
    const auto t0 = Clock::now();
    u32 free = 0;
    const int rc = fat_count_free_clus(&sb, &free);
    const double build = std::chrono::duration<double>(Clock::now() - t0).count();
    const u64 bytes = store.bytes_read - before;
    const double read = plain_read(path, fat1 * 512, u64{vol->fat_sectors} << SECTOR_BITS);
    std::printf("%4u GiB %12.1f %12.3f %12.3f %12llu %8.2f%s\n", gib,
                static_cast<double>(u64{vol->fat_sectors} << SECTOR_BITS) / (1 << 20), build, read,
                static_cast<unsigned long long>(bytes), build / read, rc == TRFS_OK ? "" : " (failed)");
    alloc_bitmap_free(&sb);
    bd_close(&sb);
    kstub_bdev_close(bdev);
    unlink(path.c_str());
  }
  kstub_module_unload("trfs2_core");
  return 0;
}

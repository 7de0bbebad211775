// Full check (check-only mode) of a sparse 256 GiB v2 volume holding 4,000 recordings of 64
// clusters: its time and the metadata bytes the core reads, next to fsck.fat -n on a FAT32
// image of the same size, cluster size and file count, in the same run. Target: the check
// takes at most 1.0 x fsck.fat -n.
//   trfs_fsck_bench [folder, default /tmp]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "trfs_bench.h"

namespace {

using namespace trfs_v2;
using namespace trfs_bench;

constexpr u32 kGiB = 256;
constexpr u32 kFolders = 2;
constexpr u32 kFilesPerFolder = 2000;
constexpr u32 kClustersPerFile = 64;

// Our card: the builder's volume with its folders, then the recordings' entries and chains.
bool build_trfs(const std::string &path) {
  const std::string py = "/usr/bin/python3 ";
  return sh(py + TRFS_TESTS_DIR "/trfs_image.py build --variant 2 --sysfiles --out " + path +
            " --card-mib " + std::to_string(kGiB * 1024) + " --files-per-folder " +
            std::to_string(kFilesPerFolder) + " > /dev/null") &&
         sh(py + TRFS_TESTS_DIR "/trfs_corrupt.py populate --variant 2 --no-data --image " + path +
            " --recordings " + std::to_string(kFilesPerFolder) + " --user-files 0 --file-clus " +
            std::to_string(kClustersPerFile));
}

bool build_fat32(const std::string &path) {
  unlink(path.c_str());
  return sh("mkfs.fat -F 32 -s 64 -C " + path + " " + std::to_string(u64{kGiB} << 20) + " > /dev/null") &&
         sh("/usr/bin/python3 " TRFS_BENCH_DIR "/fat32_fill.py " + path + " " + std::to_string(kFolders) +
            " " + std::to_string(kFilesPerFolder) + " " + std::to_string(kClustersPerFile));
}

// Mounts up to the check and runs it in check-only mode: seconds, bytes read, result.
bool run_check(const std::string &path, double *secs, u64 *bytes, int *rc) {
  CountingFile store(path);
  block_device *bdev = kstub_bdev_open(&store);
  super_block sb;
  sb.s_bdev = bdev;
  auto vol = std::make_unique<trfs2_volume>();
  sb.s_fs_info = vol.get();
  sb_set_blocksize(&sb, 512);
  int slot = -1, capa = 0;
  if (trfs2_mount_1_vol(&sb, &slot) != TRFS_OK) return false;
  sb_set_blocksize(&sb, 4096);
  if (mount_2_geometry(&sb, &capa) != TRFS_OK || mount_2_caches(&sb) != TRFS_OK ||
      mount_2_system_files(&sb, capa) != TRFS_OK)
    return false;
  u32 flag = 0;
  if (log_read(&sb, &flag) != TRFS_OK) return false;
  vol->log_ready = 1;
  const u64 before = store.bytes_read;
  const auto t0 = Clock::now();
  *rc = fs_check(&sb, FSCK_MODE_CHECK);
  *secs = seconds_since(t0);
  *bytes = store.bytes_read - before;
  alloc_bitmap_free(&sb);
  bd_close(&sb);
  kstub_bdev_close(bdev);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string ours = folder + "/trfs_fsck_bench.img", peer = folder + "/trfs_fsck_bench_fat32.img";
  if (kstub_module_load("trfs2_core") != 0) return 1;
  if (!build_trfs(ours) || !build_fat32(peer)) return 1;
  double secs = 0;
  u64 bytes = 0;
  int rc = -1;
  if (!run_check(ours, &secs, &bytes, &rc)) return 1;
  const auto t0 = Clock::now();
  const bool peer_ok = sh("fsck.fat -n " + peer + " > /dev/null");
  const double peer_secs = seconds_since(t0);
  std::printf("%-26s %10s %14s %8s\n", "check", "seconds", "metadata bytes", "result");
  std::printf("%-26s %10.3f %14llu %8d\n", "fs_check (mode 1)", secs, static_cast<unsigned long long>(bytes), rc);
  std::printf("%-26s %10.3f %14s %8s\n", "fsck.fat -n (FAT32 peer)", peer_secs, "-", peer_ok ? "0" : "errors");
  std::printf("ratio %.2f (target <= 1.00); %u GiB, %u recordings of %u clusters\n", secs / peer_secs, kGiB,
              kFolders * kFilesPerFolder, kClustersPerFile);
  unlink(ours.c_str());
  unlink(peer.c_str());
  kstub_module_unload("trfs2_core");
  return rc == TRFS_OK ? 0 : 1;
}

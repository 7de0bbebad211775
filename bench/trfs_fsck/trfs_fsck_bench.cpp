// The check tool against the check tools of the peers, program against program: the whole
// fsck.trfs2 (mount included, check only) on a sparse 256 GiB v2 volume with 4,000 recordings
// of 64 clusters, next to fsck.fat -n on a FAT32 image and fsck.exfat -n on an exFAT image of
// the same size, cluster size and file count, in the same run. Each time is the median of the
// rounds (this machine's disk and processor drift). Target: <= 0.3 x fsck.fat -n.
// Run in a device box from a Release build:
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DDASHCAM_BENCH=ON
//   cmake --build build-rel -j3 --target trfs_fsck_bench fsck.trfs2 box
//   build-rel/sim/box/box -- build-rel/bench/trfs_fsck/trfs_fsck_bench [FOLDER [ROUNDS]]
// FOLDER (default /var/tmp) should be on a disk; ROUNDS defaults to 3.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "trfs_bench.h"

namespace {

using namespace trfs_bench;

constexpr unsigned kGiB = 256;
constexpr unsigned kFolders = 2;
constexpr unsigned kFilesPerFolder = 2000;
constexpr unsigned kClustersPerFile = 64;

const std::string kPy = "/usr/bin/python3 ";

// Our card: the builder's volume with its folders, then the recordings' entries and chains.
// The cluster size in bytes, 0 when the build failed.
unsigned build_trfs(const std::string &path) {
  auto geo = build_card(TRFS_TESTS_DIR "/trfs_image.py",
                        "--variant 2 --sysfiles --out " + path + " --card-mib " + std::to_string(kGiB * 1024) +
                            " --files-per-folder " + std::to_string(kFilesPerFolder));
  if (geo.empty() || !sh(kPy + TRFS_TESTS_DIR "/trfs_corrupt.py populate --variant 2 --no-data --image " + path +
                         " --recordings " + std::to_string(kFilesPerFolder) + " --user-files 0 --file-clus " +
                         std::to_string(kClustersPerFile)))
    return 0;
  return 1u << std::stoul(geo["cluster_bits"]);
}

bool build_fat32(const std::string &path, unsigned cluster) {
  unlink(path.c_str());
  return sh("mkfs.fat -F 32 -s " + std::to_string(cluster / 512) + " -C " + path + " " +
            std::to_string(static_cast<unsigned long long>(kGiB) << 20) + " > /dev/null") &&
         sh(kPy + TRFS_BENCH_DIR "/fat32_fill.py " + path + " " + std::to_string(kFolders) + " " +
            std::to_string(kFilesPerFolder) + " " + std::to_string(kClustersPerFile));
}

bool build_exfat(const std::string &path, unsigned cluster) {
  unlink(path.c_str());
  return sh("truncate -s " + std::to_string(kGiB) + "G " + path) &&
         sh("mkfs.exfat -c " + std::to_string(cluster / 1024) + "K " + path + " > /dev/null") &&
         sh(kPy + TRFS_BENCH_DIR "/exfat_fill.py " + path + " " + std::to_string(kFolders) + " " +
            std::to_string(kFilesPerFolder) + " " + std::to_string(kClustersPerFile));
}

struct Timed {
  double seconds = 0;
  bool ok = true;  // every round exited 0
};

Timed median_run(const std::string &cmd, int rounds) {
  std::vector<double> secs;
  Timed t;
  for (int r = 0; r < rounds; r++) {
    const auto t0 = Clock::now();
    t.ok = sh(cmd + " > /dev/null 2>&1") && t.ok;
    secs.push_back(seconds_since(t0));
  }
  std::sort(secs.begin(), secs.end());
  t.seconds = secs[secs.size() / 2];
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string folder = argc > 1 ? argv[1] : "/var/tmp";
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
  const std::string ours = folder + "/trfs_fsck_bench.img", fat = folder + "/trfs_fsck_bench_fat32.img",
                    exfat = folder + "/trfs_fsck_bench_exfat.img";
  const unsigned cluster = build_trfs(ours);
  if (cluster == 0 || !build_fat32(fat, cluster) || !build_exfat(exfat, cluster)) return 1;
  const std::map<std::string, Timed> runs = {
      {"fsck.trfs2", median_run(std::string(FSCK_TRFS2) + " " + ours, rounds)},
      {"fsck.fat -n", median_run("fsck.fat -n " + fat, rounds)},
      {"fsck.exfat -n", median_run("fsck.exfat -n " + exfat, rounds)},
  };
  std::printf("%u GiB, %u KiB clusters, %u files of %u clusters in %u folders; medians of %d rounds\n", kGiB,
              cluster >> 10, kFolders * kFilesPerFolder, kClustersPerFile, kFolders, rounds);
  std::printf("%-16s %10s %8s\n", "program", "seconds", "result");
  for (const char *name : {"fsck.trfs2", "fsck.fat -n", "fsck.exfat -n"})
    std::printf("%-16s %10.3f %8s\n", name, runs.at(name).seconds, runs.at(name).ok ? "clean" : "errors");
  const double vs_fat = runs.at("fsck.trfs2").seconds / runs.at("fsck.fat -n").seconds;
  const double vs_exfat = runs.at("fsck.trfs2").seconds / runs.at("fsck.exfat -n").seconds;
  std::printf("ratios: trfs2/fat %.2f (target <= 0.30), trfs2/exfat %.2f\n", vs_fat, vs_exfat);
  std::printf("Target %s.\n", vs_fat <= 0.3 ? "met" : "NOT met");
  unlink(ours.c_str());
  unlink(fat.c_str());
  unlink(exfat.c_str());
  return runs.at("fsck.trfs2").ok ? 0 : 1;
}

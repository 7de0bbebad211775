// The check tool against the check tools of the peers, program against program: the whole
// fsck.trfs2 (mount included, check only) on a sparse 256 GiB v2 volume with 4,000 recordings
// of 64 clusters, next to fsck.fat -n on a FAT32 image and fsck.exfat -n on an exFAT image of
// the same size, cluster size and file count, in the same run. The three take turns within each
// round (the first of the round changes from round to round), each run cold (the image's and
// the program's pages dropped from the page cache first) and then warm (again at once); each
// time is the median of its runs (this machine's disk and processor drift). Goals, cold and
// warm: <= 0.3 x fsck.fat -n and <= 1.0 x fsck.exfat -n.
// Run in a device box, from the checkout, on the Release build
// (cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel):
//   build-rel/sim/box/box -- build-rel/bench/trfs_fsck/trfs_fsck_bench [FOLDER [ROUNDS]]
// FOLDER (default /var/tmp) should be on a disk; ROUNDS defaults to 5.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_report.h"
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

// One run of a check: its time and whether it found the volume clean.
struct Run {
  double seconds = 0;
  bool ok = true;
};

Run timed(const std::string &program, const std::string &args, const std::string &image, bool cold) {
  if (cold) {
    bench_report::drop_cache(image);
    bench_report::drop_cache(program);
  }
  const auto t0 = Clock::now();
  Run r;
  r.ok = sh(program + " " + args + " > /dev/null 2>&1");
  r.seconds = seconds_since(t0);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string folder = argc > 1 ? argv[1] : "/var/tmp";
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  const std::string ours = folder + "/trfs_fsck_bench.img", fat = folder + "/trfs_fsck_bench_fat32.img",
                    exfat = folder + "/trfs_fsck_bench_exfat.img";
  const unsigned cluster = build_trfs(ours);
  if (cluster == 0 || !build_fat32(fat, cluster) || !build_exfat(exfat, cluster)) return 1;
  struct Tool {
    const char *name;
    std::string program, args, image;
    std::vector<double> secs[2];  // cold, warm
    bool ok = true;
  } tools[] = {
      {"fsck.trfs2", FSCK_TRFS2, ours, ours, {}},
      {"fsck.fat -n", "/sbin/fsck.fat", "-n " + fat, fat, {}},
      {"fsck.exfat -n", "/sbin/fsck.exfat", "-n " + exfat, exfat, {}},
  };
  std::printf("%u GiB, %u KiB clusters, %u files of %u clusters in %u folders; medians of %d interleaved "
              "rounds\nLoad at the start: %s\n",
              kGiB, cluster >> 10, kFolders * kFilesPerFolder, kClustersPerFile, kFolders, rounds,
              bench_report::loadavg().c_str());
  for (int r = 0; r < rounds; r++)
    for (int k = 0; k < 3; k++) {
      Tool &t = tools[(r + k) % 3];
      for (int warm = 0; warm < 2; warm++) {
        const Run run = timed(t.program, t.args, t.image, warm == 0);
        t.secs[warm].push_back(run.seconds);
        t.ok = t.ok && run.ok;
      }
    }
  std::printf("%-16s %10s %10s %8s\n", "program", "cold s", "warm s", "result");
  for (const Tool &t : tools)
    std::printf("%-16s %10.3f %10.3f %8s\n", t.name, bench_report::median(t.secs[0]),
                bench_report::median(t.secs[1]), t.ok ? "clean" : "errors");
  // A check that failed or found errors timed something else than a clean volume's check.
  bool met = true;
  for (int warm = 0; warm < 2; warm++) {
    const double ours_s = bench_report::median(tools[0].secs[warm]);
    const std::string at = warm ? "warm: " : "cold: ";
    for (int k = 1; k < 3; k++) {
      const std::string what = at + "fsck.trfs2 / " + tools[k].name;
      if (!tools[0].ok || !tools[k].ok) {
        bench_report::not_judged(what, std::string(tools[tools[0].ok ? k : 0].name) + " failed or found errors");
        met = false;
      } else {
        met = bench_report::verdict(what, ours_s / bench_report::median(tools[k].secs[warm]), k == 1 ? 0.3 : 1.0) &&
              met;
      }
    }
  }
  std::printf("Load at the end: %s\nGoals: %s.\n", bench_report::loadavg().c_str(), met ? "all met" : "not all met");
  unlink(ours.c_str());
  unlink(fat.c_str());
  unlink(exfat.c_str());
  return bench_report::exit_status();
}

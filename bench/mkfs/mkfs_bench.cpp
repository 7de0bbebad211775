// mkfs.trfs2 beside mkfs.fat -F 32 and mkfs.exfat, both with mkfs.trfs2's cluster size, on
// fresh sparse images of 32, 128 and 256 GiB, in the same run: wall time, bytes the program
// wrote (write calls, from /proc/<pid>/io) and bytes the image holds afterwards; beside them,
// for scale only, one dd of as many bytes as mkfs.trfs2 wrote, with its fsync. The programs
// take turns within each round (the first of the round changes from round to round), each run
// cold (the program's and the image's pages dropped from the page cache first) and then warm
// (again at once); each figure is the median of its runs, since this machine's disk drifts.
// Goals at every size, cold and warm: <= 0.5 x mkfs.fat and <= 1.0 x mkfs.exfat.
// Run in a device box, from the checkout, on the Release build
// (cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel):
//   build-rel/sim/box/box -- build-rel/bench/mkfs/mkfs_bench [FOLDER [ROUNDS]]
// FOLDER (default: the current folder) must be on a disk, not on the box's tmpfs; ROUNDS
// defaults to 5.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_report.h"

namespace {

struct Figures {
  double seconds = 0;
  unsigned long long written = 0;    // wchar of the process
  unsigned long long allocated = 0;  // bytes the image holds
  int status = -1;
};

unsigned long long io_field(pid_t pid, const char *field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  unsigned long long value;
  while (in >> key >> value)
    if (key == std::string(field) + ":") return value;
  return 0;
}

void fresh_image(const std::string &image, unsigned long long bytes) {
  unlink(image.c_str());
  const int fd = open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    std::perror(image.c_str());
    std::exit(1);
  }
  close(fd);
  sync();
}

// Runs the program on a fresh sparse image; the image is kept for a look at what was made.
Figures run(const std::vector<std::string> &argv, const std::string &image, unsigned long long bytes,
            bool cold) {
  fresh_image(image, bytes);
  if (cold) {
    bench_report::drop_cache(argv[0]);
    bench_report::drop_cache(image);
  }
  Figures f;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // Wait without reaping, so that the exited process's I/O counters can still be read.
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.written = io_field(pid, "wchar");
  waitpid(pid, &f.status, 0);
  struct stat st;
  if (stat(image.c_str(), &st) == 0) f.allocated = static_cast<unsigned long long>(st.st_blocks) * 512;
  return f;
}

bool ok(const Figures &f) { return WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0; }

uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The cluster size of the volume mkfs.trfs2 made: from its boot record at the image's start,
// or at the first partition's when the image begins with a partition table. 0 when unknown.
uint32_t trfs2_cluster_bytes(const std::string &image) {
  const int fd = open(image.c_str(), O_RDONLY);
  unsigned char sec[512];
  uint32_t bytes = 0;
  for (uint64_t at = 0, tries = 0; fd >= 0 && tries < 2; tries++) {
    if (pread(fd, sec, sizeof sec, static_cast<off_t>(at)) != sizeof sec) break;
    if (std::memcmp(sec, "TRFS2   ", 8) == 0) {
      bytes = 1u << le32(sec + 12);
      break;
    }
    at = uint64_t{le32(sec + 454)} * 512;  // the first partition's start
  }
  if (fd >= 0) close(fd);
  return bytes;
}

// The runs in which the program succeeded: a failed format's time says nothing.
std::vector<Figures> succeeded(const std::vector<Figures> &runs) {
  std::vector<Figures> out;
  for (const auto &f : runs)
    if (ok(f)) out.push_back(f);
  return out;
}

double median_seconds(const std::vector<Figures> &runs) {
  std::vector<double> s;
  for (const auto &f : runs) s.push_back(f.seconds);
  return bench_report::median(s);
}

const Figures &median_run(const std::vector<Figures> &runs) {
  const double m = median_seconds(runs);
  const Figures *best = &runs.front();
  for (const auto &f : runs)
    if (std::abs(f.seconds - m) < std::abs(best->seconds - m)) best = &f;
  return *best;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  std::printf("Medians of %d interleaved rounds, cold and warm. mkfs.fat and mkfs.exfat use mkfs.trfs2's\n"
              "cluster size; dd (for scale, no goal) writes as many bytes as mkfs.trfs2 wrote, in 1 MiB\n"
              "blocks, then fsyncs. Load at the start: %s\n",
              rounds, bench_report::loadavg().c_str());
  std::printf("%-8s %-12s %-5s %8s %10s %16s %16s\n", "card", "program", "cache", "cluster", "seconds",
              "bytes written", "bytes on image");
  bool all_met = true;
  const char *names[] = {"mkfs.trfs2", "mkfs.fat", "mkfs.exfat", "dd"};
  for (const unsigned gib : {32u, 128u, 256u}) {
    const unsigned long long bytes = static_cast<unsigned long long>(gib) << 30;
    const std::string image = folder + "/mkfs_bench_" + std::to_string(gib) + "g.img";
    // [program][0 cold, 1 warm]
    std::vector<Figures> runs[4][2];
    uint32_t cluster = 0;
    // The cluster size comes from a first format, which is not timed.
    run({MKFS_TRFS2, "-f", MKFS_CONFIG, image}, image, bytes, false);
    cluster = trfs2_cluster_bytes(image);
    if (cluster == 0) {
      std::fprintf(stderr, "%s: no volume made by mkfs.trfs2\n", image.c_str());
      return 1;
    }
    unsigned long long trfs_written = 0;
    for (int r = 0; r < rounds; r++) {
      for (int k = 0; k < 4; k++) {
        const int p = (r + k) % 4;
        for (int warm = 0; warm < 2; warm++) {
          std::vector<std::string> argv;
          switch (p) {
            case 0: argv = {MKFS_TRFS2, "-f", MKFS_CONFIG, image}; break;
            case 1: argv = {"/sbin/mkfs.fat", "-F", "32", "-s", std::to_string(cluster / 512), image}; break;
            case 2: argv = {"/sbin/mkfs.exfat", "-c", std::to_string(cluster / 1024) + "K", image}; break;
            default: {
              const unsigned long long mib = (std::max(trfs_written, 1ull << 20) + (1 << 20) - 1) >> 20;
              argv = {"/bin/dd", "if=/dev/zero", "of=" + image, "bs=1M", "count=" + std::to_string(mib),
                      "conv=notrunc,fsync"};
            }
          }
          runs[p][warm].push_back(run(argv, image, bytes, warm == 0));
          if (p == 0) trfs_written = runs[p][warm].back().written;
        }
      }
    }
    unlink(image.c_str());
    for (int warm = 0; warm < 2; warm++)
      for (int p = 0; p < 4; p++) {
        runs[p][warm] = succeeded(runs[p][warm]);
        const size_t failed = static_cast<size_t>(rounds) - runs[p][warm].size();
        if (runs[p][warm].empty()) {
          std::printf("%4u GiB %-12s %-5s %7uK   every run FAILED\n", gib, names[p], warm ? "warm" : "cold",
                      cluster >> 10);
          continue;
        }
        const Figures &fig = median_run(runs[p][warm]);
        std::printf("%4u GiB %-12s %-5s %7uK %10.3f %16llu %16llu", gib, names[p], warm ? "warm" : "cold",
                    cluster >> 10, median_seconds(runs[p][warm]), fig.written, fig.allocated);
        if (failed) std::printf("  (%zu runs FAILED, left out)", failed);
        std::printf("\n");
      }
    for (int warm = 0; warm < 2; warm++) {
      const std::string at = std::to_string(gib) + " GiB " + (warm ? "warm" : "cold");
      for (int p = 1; p < 4; p++) {
        const std::string what = at + ": mkfs.trfs2 / " + names[p];
        if (runs[0][warm].empty() || runs[p][warm].empty()) {
          if (p < 3) {
            bench_report::not_judged(what, std::string("no run of ") + names[runs[0][warm].empty() ? 0 : p]);
            all_met = false;
          }
          continue;
        }
        const double ratio = median_seconds(runs[0][warm]) / median_seconds(runs[p][warm]);
        if (p < 3)
          all_met = bench_report::verdict(what, ratio, p == 1 ? 0.5 : 1.0) && all_met;
        else
          std::printf("%-52s %6.2f  (for scale, no goal)\n", what.c_str(), ratio);
      }
    }
  }
  std::printf("Load at the end: %s\n", bench_report::loadavg().c_str());
  std::printf("Goals: %s.\n", all_met ? "all met" : "not all met");
  return bench_report::exit_status();
}

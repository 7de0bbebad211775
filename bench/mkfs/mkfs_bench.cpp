// mkfs.trfs2 beside mkfs.fat -F 32 and mkfs.exfat, both with mkfs.trfs2's cluster size, on
// fresh sparse images of 32, 128 and 256 GiB, in the same run: wall time (the median of the
// rounds, since this machine's disk drifts), bytes the program wrote (write calls, from
// /proc/<pid>/io) and bytes the image holds afterwards; beside them one dd of as many bytes as
// mkfs.trfs2 wrote, with its fsync (what the format's writes cost at least). Targets at 256 GiB:
// <= 0.5 x mkfs.fat and <= 1.0 x mkfs.exfat, or within 1.5 x of that dd.
// Run in a device box from a Release build:
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DDASHCAM_BENCH=ON
//   cmake --build build-rel -j3 --target mkfs_bench box
//   build-rel/sim/box/box -- build-rel/bench/mkfs/mkfs_bench [FOLDER [ROUNDS]]
// FOLDER (default: the current folder) must be on a disk, not on the box's tmpfs; ROUNDS
// defaults to 3.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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
Figures run(const std::vector<std::string> &argv, const std::string &image, unsigned long long bytes) {
  fresh_image(image, bytes);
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

Figures median(std::vector<Figures> runs) {
  std::sort(runs.begin(), runs.end(), [](const Figures &a, const Figures &b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
  std::printf("Medians of %d rounds. mkfs.fat and mkfs.exfat use mkfs.trfs2's cluster size; dd writes\n"
              "as many bytes as mkfs.trfs2 wrote, in 1 MiB blocks, then fsyncs.\n", rounds);
  std::printf("%-8s %-12s %8s %10s %16s %16s\n", "card", "program", "cluster", "seconds", "bytes written",
              "bytes on image");
  bool met = true;
  for (const unsigned gib : {32u, 128u, 256u}) {
    const unsigned long long bytes = static_cast<unsigned long long>(gib) << 30;
    const std::string image = folder + "/mkfs_bench_" + std::to_string(gib) + "g.img";
    std::vector<Figures> trfs, fat, exfat, dd;
    uint32_t cluster = 0;
    for (int r = 0; r < rounds; r++) {
      trfs.push_back(run({MKFS_TRFS2, "-f", MKFS_CONFIG, image}, image, bytes));
      if (cluster == 0) cluster = trfs2_cluster_bytes(image);
      if (cluster == 0) {
        std::fprintf(stderr, "%s: no volume made by mkfs.trfs2\n", image.c_str());
        return 1;
      }
      fat.push_back(run({"/sbin/mkfs.fat", "-F", "32", "-s", std::to_string(cluster / 512), image}, image, bytes));
      exfat.push_back(run({"/sbin/mkfs.exfat", "-c", std::to_string(cluster / 1024) + "K", image}, image, bytes));
      const unsigned long long mib = (trfs.back().written + (1 << 20) - 1) >> 20;
      dd.push_back(run({"/bin/dd", "if=/dev/zero", "of=" + image, "bs=1M", "count=" + std::to_string(mib),
                        "conv=notrunc,fsync"},
                       image, bytes));
    }
    unlink(image.c_str());
    const Figures t = median(trfs), f = median(fat), e = median(exfat), d = median(dd);
    for (const auto &[name, fig] : {std::pair{"mkfs.trfs2", t}, std::pair{"mkfs.fat", f},
                                    std::pair{"mkfs.exfat", e}, std::pair{"dd", d}}) {
      std::printf("%4u GiB %-12s %7uK %10.3f %16llu %16llu%s\n", gib, name, cluster >> 10, fig.seconds, fig.written,
                  fig.allocated, ok(fig) ? "" : "  (failed)");
    }
    const double vs_fat = t.seconds / f.seconds, vs_exfat = t.seconds / e.seconds, vs_dd = t.seconds / d.seconds;
    std::printf("%4u GiB ratios: trfs2/fat %.2f (target <= 0.5), trfs2/exfat %.2f (<= 1.0), trfs2/dd %.2f (<= 1.5)\n",
                gib, vs_fat, vs_exfat, vs_dd);
    if (gib == 256) met = (vs_fat <= 0.5 && vs_exfat <= 1.0) || vs_dd <= 1.5;
  }
  std::printf("Target at 256 GiB %s.\n", met ? "met" : "NOT met");
  return 0;
}

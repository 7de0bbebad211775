// mkfs.trfs2 beside mkfs.fat -F 32 on fresh sparse images of 32, 128 and 256 GiB, formatted
// in the same run: wall time, bytes the program wrote (write calls, from /proc/<pid>/io) and
// bytes the image holds afterwards. Run in a device box from a Release build:
//   sim/box/box -- build-rel/bench/mkfs/mkfs_bench [FOLDER]
// FOLDER (default: the current folder) must be on a disk, not on the box's tmpfs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

Figures run(const std::vector<std::string> &argv, const std::string &image, unsigned long long bytes) {
  unlink(image.c_str());
  const int fd = open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    std::perror(image.c_str());
    std::exit(1);
  }
  close(fd);
  sync();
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
  unlink(image.c_str());
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  std::printf("%-8s %-12s %10s %16s %16s\n", "card", "program", "seconds", "bytes written",
              "bytes on image");
  for (const unsigned gib : {32u, 128u, 256u}) {
    const unsigned long long bytes = static_cast<unsigned long long>(gib) << 30;
    const std::string image = folder + "/mkfs_bench_" + std::to_string(gib) + "g.img";
    const Figures trfs = run({MKFS_TRFS2, "-f", MKFS_CONFIG, image}, image, bytes);
    const Figures fat = run({"/sbin/mkfs.fat", "-F", "32", image}, image, bytes);
    for (const auto &[name, f] : {std::pair{"mkfs.trfs2", trfs}, std::pair{"mkfs.fat", fat}}) {
      std::printf("%4u GiB %-12s %10.3f %16llu %16llu%s\n", gib, name, f.seconds, f.written,
                  f.allocated, WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0 ? "" : "  (failed)");
    }
    std::printf("%4u GiB ratio trfs2/fat: %.2f\n", gib, fat.seconds > 0 ? trfs.seconds / fat.seconds : 0.0);
  }
  return 0;
}

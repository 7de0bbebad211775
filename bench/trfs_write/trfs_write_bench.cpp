// Three camera channels (front, back, USB) record through the VFS glue in this process: each
// writes its recordings of the folder "normal" in 64 KiB write() calls, one event after the
// other through the write gates, until the ring has wrapped; without and with the write
// thread (io_sched). Beside each: the same bytes written with plain pwrite() to the image file
// in 128 KiB pieces, in the same run. Prints MB/s and CPU seconds of each (after the module's
// console lines).
// From the checkout, on the Release build
// (cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel):
//   build-rel/bench/trfs_write/trfs_write_bench [folder for the image, default /tmp] [MiB per channel, default 96]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dashcam/trfs_ioctl.h"
#include "kstub/module.h"
#include "kstub/vfs.h"
#include "trfs2_core.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace trfs_v2;

double cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double seconds, cpu;
};

// The channels' recordings through the glue; false when something failed.
bool record(const std::string &image, const char *options, size_t per_channel, Figures *out) {
  int err = 0;
  auto store = kstub::open_file_store(image, true, &err);
  if (!store) return false;
  const std::string dev = "/dev/mmcblk0p2", mnt = "/mnt/extsd";
  if (kstub::register_block_device(dev, store.get(), makedev(179, 2)) != 0) return false;
  bool ok = kstub::vfs_mount(dev, mnt, "trfs2", 0, options) == 0;
  if (ok) {
    int dfd = kstub::vfs_open(mnt + "/normal", O_RDONLY);
    trfs_ioctl::cam_status cam{};
    cam.front = cam.back = cam.usb = 1;
    ok = dfd >= 0 && kstub::vfs_ioctl(dfd, trfs_ioctl::SET_CAM_STATUS(trfs_ioctl::kBaseV2),
                                      reinterpret_cast<unsigned long>(&cam)) == 0;
    kstub::vfs_close(dfd);
  }
  const size_t file_bytes = 2u << 20;  // the card's pre-sized recording
  const char letters[3] = {'F', 'R', 'S'};
  std::vector<char> chunk(64 * 1024);
  for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>(i * 7);
  std::atomic<bool> failed{false};
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::vector<std::thread> channels;
  for (int c = 0; ok && c < 3; c++)
    channels.emplace_back([&, c] {
      for (size_t n = 0; n * file_bytes < per_channel && !failed; n++) {
        char name[64];
        std::snprintf(name, sizeof name, "/normal/2024_0101_%06zu_A_%c_N.mp4", n + 1, letters[c]);
        const int fd = kstub::vfs_open(mnt + name, O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) {
          std::fprintf(stderr, "open %s: %d\n", name, fd);
          failed = true;
          return;
        }
        for (size_t done = 0; done < file_bytes; done += chunk.size())
          if (kstub::vfs_write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) failed = true;
        if (kstub::vfs_close(fd) != 0) failed = true;
      }
    });
  for (auto &t : channels) t.join();
  out->seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out->cpu = cpu_seconds() - cpu0;
  if (kstub::vfs_umount(mnt) != 0) ok = false;
  kstub::unregister_block_device(dev);
  return ok && !failed;
}

// The same bytes with plain pwrite(), sequentially from the image's middle on, then fsync.
Figures plain(const std::string &image, size_t bytes) {
  const int fd = open(image.c_str(), O_WRONLY);
  std::vector<char> piece(128 * 1024, 'p');
  const off_t base = lseek(fd, 0, SEEK_END) / 2;
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  for (size_t done = 0; done < bytes; done += piece.size())
    if (pwrite(fd, piece.data(), piece.size(), base + static_cast<off_t>(done)) < 0) break;
  fsync(fd);
  Figures f{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - cpu0};
  close(fd);
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const size_t per_channel = (argc > 2 ? std::stoul(argv[2]) : 96) << 20;
  const std::string image = folder + "/trfs_write_bench.img";
  const std::string build = std::string("/usr/bin/python3 ") + TRFS_IMAGE_TOOL +
                            " build --variant 2 --card-mib 1024 --sysfiles --files-per-folder 48 --out " + image +
                            " > /dev/null";
  if (kstub_module_load("trfs2_core") != 0 || kstub_module_load("trfs2_fs") != 0) return 1;
  std::string table;
  char line[160];
  std::snprintf(line, sizeof line, "%-34s %10s %10s %8s\n", ("3 channels x " + std::to_string(per_channel >> 20) + " MiB").c_str(),
                "MB/s", "CPU s", "wall s");
  table += line;
  for (const char *options : {"io_sched=n", "io_sched=y"}) {
    if (std::system(build.c_str()) != 0) return 1;
    Figures glue{}, raw{};
    if (!record(image, options, per_channel, &glue)) {
      std::fprintf(stderr, "recording failed (%s)\n", options);
      return 1;
    }
    raw = plain(image, 3 * per_channel);
    const double mb = 3.0 * static_cast<double>(per_channel) / 1e6;
    std::snprintf(line, sizeof line, "glue, %-28s %10.1f %10.2f %8.2f\n", options, mb / glue.seconds, glue.cpu,
                  glue.seconds);
    table += line;
    std::snprintf(line, sizeof line, "%-34s %10.1f %10.2f %8.2f\n", "plain pwrite of the same bytes", mb / raw.seconds,
                  raw.cpu, raw.seconds);
    table += line;
  }
  std::printf("\n%s", table.c_str());
  unlink(image.c_str());
  kstub_module_unload("trfs2_fs");
  kstub_module_unload("trfs2_core");
  return 0;
}

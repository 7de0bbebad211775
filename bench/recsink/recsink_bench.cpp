// Three channels of 1080p30 H.264 at about 12 Mbit/s (recorded x264 output), 48 kHz AAC and a
// GPS packet per second, fed as fast as the sinks take them through recording sinks and the
// MP4 writer into 15-second files (they fit the card's 32 MB recording slots) in a folder;
// then dd writes the same number of bytes into one file at the top of the same mount. Prints,
// per round and as medians: CPU
// seconds per recorded minute in user mode (writer, sink and the owner's packet generation;
// the file system's work is system time), the writer's share of the write time (user CPU over
// wall time), and the sinks' rate next to dd's.
//   recsink_bench FOLDER H264 AAC [minutes per channel, default 1] [rounds, default 3]
// FOLDER/normal is used when it exists (a card volume), else FOLDER.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dashcam/trfs_ioctl.h"
#include "sink_owner.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Cpu {
  double user, sys;
};
Cpu cpu_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6,
          double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void no_sleep(int) {}

struct Round {
  double user_per_min, sys_per_min, writer_share, sink_mbs, dd_mbs;
};

Round one_round(const sinkowner::Media& media, const std::string& dir, const std::string& top, int minutes) {
  static const char kLetters[] = "FRS";
  std::vector<std::unique_ptr<sinkowner::Owner>> owners;
  for (int c = 0; c < 3; ++c) {
    sinkowner::OwnerSetup s;
    s.cameras = 1;
    s.seconds_ms = int64_t(minutes) * 60000;
    s.max_duration_ms = 15000;
    s.channel = c;
    s.dir = dir;
    s.prefix = "2024_0101_000";
    s.suffix = std::string("_A_") + kLetters[c] + "_N.mp4";
    s.queue_at_start = false;
    owners.push_back(std::make_unique<sinkowner::Owner>(media, s));
  }
  const Cpu c0 = cpu_now();
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (auto& o : owners) threads.emplace_back([&o] { o->run(); });
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const Cpu c1 = cpu_now();
  uintmax_t bytes = 0;
  int lost = 0;  // files a card's recording ring took back: their bytes would go uncounted
  // (each channel's last file, handed over as the recording ends, stays empty)
  for (auto& o : owners) {
    for (const auto& e : o->events())
      if (e.event == recsink::RECSINK_EVENT_ERROR || e.event == recsink::RECSINK_EVENT_WRITE_ERROR)
        std::fprintf(stderr, "recsink_bench: event %u %u\n", e.event, e.data1);
    for (const auto& f : o->files) {
      std::error_code ec;
      const uintmax_t n = fs::file_size(f, ec);
      if (ec) ++lost;
      else bytes += n;
      fs::remove(f, ec);
    }
  }
  if (lost) std::printf("warning: %d files gone; the rates below undercount\n", lost);
  const std::string dd_file = top + "/dd.bin";
  const uintmax_t mib = bytes >> 20;
  const std::string dd = "dd if=/dev/zero of='" + dd_file + "' bs=1M count=" + std::to_string(mib) + " 2>/dev/null";
  const auto d0 = Clock::now();
  // A card volume keeps files outside its recording folders small (128 MiB on the v2
  // volume): dd stops with ENOSPC there, and its rate is that of the bytes it did write.
  (void)std::system(dd.c_str());
  const double dd_wall = std::chrono::duration<double>(Clock::now() - d0).count();
  std::error_code dd_ec;
  uintmax_t dd_bytes = fs::file_size(dd_file, dd_ec);
  if (dd_ec) dd_bytes = 0;
  if (dd_bytes < (uintmax_t(1) << 20)) std::fprintf(stderr, "recsink_bench: dd wrote nothing\n");
  fs::remove(dd_file, dd_ec);
  const double recorded = minutes;  // minutes of the three-channel recording
  Round r{(c1.user - c0.user) / recorded, (c1.sys - c0.sys) / recorded, (c1.user - c0.user) / wall,
          double(bytes) / 1048576 / wall, double(dd_bytes) / 1048576 / dd_wall};
  std::printf("round: %.1f MiB in %.2f s, user %.3f s/min, sys %.3f s/min, writer share %.1f %%, sinks %.1f MiB/s, "
              "dd %.1f MiB in %.2f s = %.1f MiB/s\n",
              double(bytes) / 1048576, wall, r.user_per_min, r.sys_per_min, 100 * r.writer_share, r.sink_mbs,
              double(dd_bytes) / 1048576, dd_wall, r.dd_mbs);
  std::fflush(stdout);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: recsink_bench FOLDER H264 AAC [minutes] [rounds]\n");
    return 2;
  }
  const std::string top = argv[1];
  std::string dir = top;
  const int minutes = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  sinkowner::Media media;
  if (!sinkowner::load_media(argv[2], 1920, 1080, argv[3], &media)) {
    std::fprintf(stderr, "recsink_bench: cannot load %s / %s\n", argv[2], argv[3]);
    return 2;
  }
  size_t video_bytes = 0;
  for (const auto& f : media.video) video_bytes += f.data.size();
  std::printf("media: %zu frames, %.1f Mbit/s at 30 fps, %zu AAC frames\n", media.video.size(),
              double(video_bytes) * 8 * 30 / double(media.video.size()) / 1e6, media.aac.size());
  if (fs::is_directory(dir + "/normal")) {
    dir += "/normal";
    // A card volume sizes its recording rings by the channels that record.
    const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    trfs_ioctl::cam_status cam{1, 1, 0, 0, 1};
    if (d >= 0 && ioctl(d, trfs_ioctl::SET_CAM_STATUS(trfs_ioctl::kBaseV2), &cam) != 0)
      std::perror("recsink_bench: channel status");
    if (d >= 0) close(d);
  }
  recsink::gRecSinkPlatform.sleep_ms = no_sleep;  // the close's 30 ms grace is no work
  // The volume's first large file costs dd several times what it does later (the
  // recordings' ring slots are laid out at format time): one untimed dd first, so that the
  // rounds compare steady states.
  const std::string warm = "dd if=/dev/zero of='" + top + "/dd.bin' bs=1M count=128 2>/dev/null";
  (void)std::system(warm.c_str());
  std::error_code warm_ec;
  fs::remove(top + "/dd.bin", warm_ec);
  std::vector<double> user, sys, share, ratio, sink, ddr;
  for (int i = 0; i < rounds; ++i) {
    const Round r = one_round(media, dir, top, minutes);
    user.push_back(r.user_per_min);
    sys.push_back(r.sys_per_min);
    share.push_back(r.writer_share);
    sink.push_back(r.sink_mbs);
    ddr.push_back(r.dd_mbs);
    ratio.push_back(r.sink_mbs / r.dd_mbs);
  }
  std::printf("%s: medians of %d rounds of %d min x 3 channels:\n"
              "  writer + sink CPU %.3f s per recorded minute = %.2f %% of one core (target <= 1 %%)\n"
              "  file system (system time) %.3f s per recorded minute\n"
              "  writer's share of the write time %.1f %%\n"
              "  sinks %.1f MiB/s, dd %.1f MiB/s, ratio %.2f (target >= 0.9)\n",
              dir.c_str(), rounds, minutes, median(user), 100 * median(user) / 60, median(sys), 100 * median(share),
              median(sink), median(ddr), median(ratio));
  return 0;
}
